// The chaos engine's ledger: every kind of line written and read back, a
// line torn by a kill, damage anywhere else, and a writer that cannot write.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "CaptureClientCore/delivery/CaptureSpoolAcknowledgement.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/engine/CaptureChaosLedger.h"

namespace {

using namespace CaptureTools;
using CaptureClientCore::CaptureGapReason;
using Kind = CaptureChaosLedgerEntry::Kind;

// Checks the ledger's text format from both ends: entries go through CaptureChaosLedgerWriter into
// a file in a temporary directory, and are then read back with readCaptureChaosLedger or compared
// as raw text. Several tests take their entries from everyKind by index, so its order is part of
// what they rely on. Damaged and torn files are made with writeFile, which bypasses the writer and
// its checks. The fixture's clock moves by a fixed step, which makes the stamp of each line
// predictable.
const std::string kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // sha256("abc")

// Replaces whatever the file held, so a loop can reuse one path for many cases. The stream closes
// on return, which flushes the text before a reader opens the file.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// One entry of every kind, with every field the kind has set.
std::vector<CaptureChaosLedgerEntry> everyKind() {
    // Tests address these entries by position: 0 launch, 1 position, 2 to 8 the phases, 9 spooled,
    // 10 gap, 11 released, 12 finalized, 13 error, 14 and 15 capture, 16 refused. An entry
    // inserted before the end shifts those indexes and the stamps expected in the text.
    std::vector<CaptureChaosLedgerEntry> entries;
    CaptureChaosLedgerEntry launch;
    launch.kind = Kind::launch;
    launch.pid = 4242;
    launch.launchKind = CaptureChaosLaunchKind::relaunch;
    // The fractional times in this list are exact in binary, so they can be compared for equality
    // after a trip through text.
    launch.fromSeconds = 3.25;
    entries.push_back(launch);
    CaptureChaosLedgerEntry position;
    position.kind = Kind::position;
    position.meetingSeconds = 17.5;
    entries.push_back(position);
    for (const CaptureChaosPhase phase :
         {CaptureChaosPhase::starting, CaptureChaosPhase::restoring, CaptureChaosPhase::capturing, CaptureChaosPhase::stopping,
          CaptureChaosPhase::draining, CaptureChaosPhase::finalizing, CaptureChaosPhase::finalized}) {
        CaptureChaosLedgerEntry entry;
        entry.kind = Kind::phase;
        entry.phase = phase;
        entries.push_back(entry);
    }
    CaptureChaosLedgerEntry spooled;
    spooled.kind = Kind::spooled;
    spooled.sessionId = "chaos-1";
    spooled.sourceId = "microphone";
    spooled.epoch = 2;
    spooled.sequence = 77;
    spooled.eventId = "chaos-1:microphone:e2:s77";
    spooled.sourceTimestampMs = 7700;
    spooled.sha256 = kDigest;
    entries.push_back(spooled);
    CaptureChaosLedgerEntry gap;
    gap.kind = Kind::gap;
    gap.sessionId = "chaos-1";
    gap.sourceId = "meeting-audio";
    gap.epoch = 3;
    gap.first = 10;
    gap.last = 14;
    gap.reason = CaptureGapReason::spoolFull;
    entries.push_back(gap);
    CaptureChaosLedgerEntry released;
    released.kind = Kind::released;
    released.sessionId = "chaos-1";
    released.sourceId = "microphone";
    released.epoch = 2;
    released.sequence = 70;
    released.eventId = "chaos-1:microphone:e2:s70";
    entries.push_back(released);
    CaptureChaosLedgerEntry finalized;
    finalized.kind = Kind::finalized;
    finalized.sessionId = "chaos-1";
    entries.push_back(finalized);
    CaptureChaosLedgerEntry error;
    error.kind = Kind::error;
    error.text = "the stop failed: spool unavailable (disk full)";
    entries.push_back(error);
    CaptureChaosLedgerEntry capturing;
    capturing.kind = Kind::capture;
    capturing.meetingSeconds = 12.25;
    capturing.lifecycle = "active";
    capturing.capturing = {"microphone", "meeting_audio"};
    entries.push_back(capturing);
    // Starts as a copy of the active capture entry, then changes every field that differs. The
    // empty source list is the point: it has to be written as "-", since an empty field would not
    // read back.
    CaptureChaosLedgerEntry fenced = capturing;
    fenced.meetingSeconds = 79.75;
    fenced.lifecycle = "error";
    fenced.capturing = {};
    entries.push_back(fenced);
    CaptureChaosLedgerEntry refused;
    refused.kind = Kind::refused;
    refused.meetingSeconds = 3600;
    entries.push_back(refused);
    return entries;
}

// Each test gets a fresh fixture, so the ledger does not exist until the test creates it and the
// stamps start over.
class CaptureChaosLedgerTest : public ::testing::Test {
protected:
    // Must stay declared before path, whose initializer uses it; members are initialized in
    // declaration order.
    CaptureTestSupport::TemporaryDirectory directory{"chaos-ledger"};
    std::filesystem::path path = directory.path() / "ledger.txt";
    int64_t now = 1000;
    // Steps before returning, so the first stamp is 1005 and the entry at index n of a fresh
    // ledger gets 1005 + 5n. It captures the fixture and must not outlive it.
    CaptureChaosLedgerWriter::MonotonicClock clock = [this] { return now += 5; };
};

TEST_F(CaptureChaosLedgerTest, EveryKindOfLineReadsBackAsWrittenWithItsStampInFileOrder) {
    std::vector<CaptureChaosLedgerEntry> written;
    {
        CaptureChaosLedgerWriter writer(path, clock);
        for (const auto& entry : everyKind()) {
            const auto stamped = writer.write(entry);
            ASSERT_TRUE(stamped);
            // The returned entry carries the clock's latest reading. The stamps expected in the
            // text below, 5 apart, also show that each write reads the clock once.
            EXPECT_EQ(stamped->mono, now);
            written.push_back(*stamped);
        }
        EXPECT_EQ(writer.failure(), "");
    }
    // Compares whole entries, stamps included, so a field lost in either direction shows up here.
    EXPECT_EQ(readCaptureChaosLedger(path), written);

    // The lines as the runner reads them, field by field.
    std::istringstream lines(CaptureTestSupport::fileContents(path));
    std::vector<std::string> text;
    for (std::string line; std::getline(lines, line);) text.push_back(line);
    // Asserted rather than expected, because the indexing below would run past the end of a
    // shorter file.
    ASSERT_EQ(text.size(), written.size());
    EXPECT_EQ(text[0], "launch 1005 4242 relaunch 3.25");
    EXPECT_EQ(text[1], "position 1010 17.5");
    // Draining is the fifth phase, and the phases start at index 2, so it sits at index 6 with
    // stamp 1005 + 6 * 5 = 1035.
    EXPECT_EQ(text[6], "phase 1035 draining");
    EXPECT_EQ(text[9], "spooled 1050 chaos-1 microphone 2 77 chaos-1:microphone:e2:s77 7700 " + kDigest);
    EXPECT_EQ(text[10], "gap 1055 chaos-1 meeting-audio 3 10 14 spoolFull");
    EXPECT_EQ(text[11], "released 1060 chaos-1 microphone 2 70 chaos-1:microphone:e2:s70");
    EXPECT_EQ(text[12], "finalized 1065 chaos-1");
    EXPECT_EQ(text[13], "error 1070 the stop failed: spool unavailable (disk full)");
    EXPECT_EQ(text[14], "capture 1075 12.25 active microphone,meeting_audio");
    EXPECT_EQ(text[15], "capture 1080 79.75 error -");
    EXPECT_EQ(text[16], "refused 1085 3600");
}

TEST_F(CaptureChaosLedgerTest, TheWriterAppendsToTheLedgerOfEarlierLaunchesWithAPrivateMode) {
    { CaptureChaosLedgerWriter(path, clock).phase(CaptureChaosPhase::starting); }
    { CaptureChaosLedgerWriter(path, clock).phase(CaptureChaosPhase::restoring); }
    // Each writer above is destroyed at the end of its own block, so the second opened a file that
    // already had a line. Finding both entries shows that opening does not truncate.
    const auto entries = readCaptureChaosLedger(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].phase, CaptureChaosPhase::starting);
    EXPECT_EQ(entries[1].phase, CaptureChaosPhase::restoring);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CaptureChaosLedgerTest, TheNamedLinesCarryTheRecordGapAndAcknowledgementTheyDescribe) {
    CaptureClientCore::CaptureSpoolRecord record;
    record.sessionId = "s";
    record.sourceId = "meeting-audio";
    record.sourceEpoch = 4;
    record.sequence = 9;
    record.eventId = "s:meeting-audio:e4:s9";
    record.sourceTimestampMs = 900;
    // These three bytes are the input whose SHA-256 is kDigest, which lets the expected spooled
    // line name its digest in advance.
    record.audio = CaptureClientCore::CaptureSpoolAudio(std::vector<uint8_t>{'a', 'b', 'c'});
    CaptureClientCore::CaptureSessionGap gap;
    gap.sessionId = "s";
    gap.sourceId = "microphone";
    gap.sourceEpoch = 2;
    gap.startSequence = 5;
    gap.endSequence = 8;
    gap.reason = CaptureGapReason::transportUnavailable;
    // Positional values in the order session, source, epoch, sequence, event id, as the released
    // line below shows.
    const CaptureClientCore::CaptureSpoolAcknowledgement acknowledgement{"s", "microphone", 2, 4, "s:microphone:e2:s4"};
    {
        CaptureChaosLedgerWriter writer(path, clock);
        writer.launch(77, CaptureChaosLaunchKind::first, 0);
        writer.position(0.25);
        writer.spooled(record);
        writer.gap(gap);
        writer.released(acknowledgement);
        writer.finalized("s");
        // The line break has to come out as a space: written as it is, it would split the entry in
        // two and leave "lines" as a damaged line of its own.
        writer.error("two\nlines");
        writer.refused(12.5);
    }
    EXPECT_EQ(CaptureTestSupport::fileContents(path), "launch 1005 77 first 0\n"
                              "position 1010 0.25\n"
                              "spooled 1015 s meeting-audio 4 9 s:meeting-audio:e4:s9 900 " + kDigest + "\n"
                              "gap 1020 s microphone 2 5 8 transportUnavailable\n"
                              "released 1025 s microphone 2 4 s:microphone:e2:s4\n"
                              "finalized 1030 s\n"
                              "error 1035 two lines\n"
                              "refused 1040 12.5\n");
}

TEST_F(CaptureChaosLedgerTest, ALastLineCutShortByAKillIsSkipped) {
    const std::string whole = "launch 1 10 first 0\nposition 2 0.25\n";
    // The last case would parse as a complete position, yet it is skipped too. Without a newline
    // there is no telling whether digits are missing: "position 4 0.5" may be the start of
    // "position 4 0.53".
    for (const std::string& torn : {std::string("spooled 3 s microphone 1 1 s:microphone:e1:s1 0 ba78"),
                                    std::string("pos"), std::string("position 4 0.5")}) {
        SCOPED_TRACE(torn);
        writeFile(path, whole + torn);
        const auto entries = readCaptureChaosLedger(path);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].kind, Kind::position);
    }
}

TEST_F(CaptureChaosLedgerTest, ADamagedLineAnywhereButAtTheTornEndIsAnErrorNamingIt) {
    // Each of these breaks one rule of the format. The digest in capitals is among them: hex
    // digits are accepted in lower case only, even though the value is the same.
    const std::vector<std::string> damaged = {
        "",                                                              // an empty line
        "stopped 2",                                                     // an unknown kind
        "position 2",                                                    // a field missing
        "position 2 0.5 extra",                                          // a field too many
        "position  2 0.5",                                               // two spaces
        "position -2 0.5",                                               // a negative stamp
        "position 2 -0.5",                                               // a negative meeting time
        "position 2 nan",                                                // not a time
        "launch 2 0 first 0",                                            // no process
        "launch 2 10 second 0",                                          // no such launch
        "phase 2 resting",                                               // no such phase
        "spooled 2 s microphone 1 1 s:microphone:e1:s1 0 BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
        "spooled 2 s microphone 1 1 s:microphone:e1:s1 0 ba78",          // a short digest
        "spooled 2 s microphone 0 1 s:microphone:e0:s1 0 " + kDigest,    // epoch 0
        "spooled 2 s microphone 1 x s:microphone:e1:s1 0 " + kDigest,    // not a sequence
        "gap 2 s microphone 1 5 4 spoolFull",                            // ends before it starts
        "gap 2 s microphone 1 4 5 diskFull",                             // no such reason
        "released 2 s microphone 1 0 s:microphone:e1:s0",                // sequence 0
        "finalized 2",                                                   // no session
        "capture 2 active microphone",                                   // no meeting time
        "capture 2 1.5 active microphone,,meeting_audio",                // an empty source
        "capture 2 1.5 error -,microphone",                              // "-" among sources
        "capture 2 1.5 error",                                           // no sources
        "error",                                                         // no stamp
        "refused 2",                                                     // no meeting time
        "refused 2 -1",                                                  // a negative meeting time
        "refused 2 inf",                                                 // not a time
        "refused 2 1.5 x",                                               // a field too many
        // Meeting times past the longest meeting (3600 s): a count of
        // tenths of one would not fit in an integer.
        "position 2 1e18",
        "position 2 3600.25",
        "launch 2 10 first 1e300",
        "capture 2 9.3e17 active microphone",
        "refused 2 1.8e308",
    };
    for (const std::string& line : damaged) {
        SCOPED_TRACE(line);
        // The line under test ends in a newline and has a good line after it, so it cannot pass
        // for a torn end. It is the second line of the file, which is the number the error has to
        // give.
        writeFile(path, "launch 1 10 first 0\n" + line + "\nposition 3 0.25\n");
        try {
            readCaptureChaosLedger(path);
            // Records the failure without leaving the loop, so the remaining lines are still
            // tried.
            ADD_FAILURE() << "read without an error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("line 2"), std::string::npos) << error.what();
        }
    }
}

TEST_F(CaptureChaosLedgerTest, ANewWriterCutsOffALineAnEarlierOneLeftWithoutItsNewline) {
    // Three leftovers: a fragment after a whole line, a fragment that is the only line, and 9000
    // bytes with no newline at all, where the cut has to reach back to the start of the file.
    for (const std::string& earlier : {std::string("launch 1 10 first 0\nspooled 3 s microphone 1 1 s:mic"),
                                       std::string("spooled 3 s microphone 1 1 s:mic"), std::string(9000, 'x')}) {
        SCOPED_TRACE(earlier.substr(0, 40));
        writeFile(path, earlier);
        { CaptureChaosLedgerWriter(path, clock).phase(CaptureChaosPhase::restoring); }
        // Had the fragment stayed, the new phase line would have been joined to it and the two
        // would read as one damaged line.
        const auto entries = readCaptureChaosLedger(path);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().phase, CaptureChaosPhase::restoring);
        // The rfind call is a prefix test. Only the first case begins with a whole launch line,
        // which survives the cut and makes two entries; in the others the new line stands alone.
        EXPECT_EQ(entries.size(), earlier.rfind("launch", 0) == 0 ? 2u : 1u);
    }
    // A whole last line stays.
    writeFile(path, "launch 1 10 first 0\n");
    { CaptureChaosLedgerWriter(path, clock).phase(CaptureChaosPhase::restoring); }
    EXPECT_EQ(readCaptureChaosLedger(path).size(), 2u);
}

TEST_F(CaptureChaosLedgerTest, LinesWrittenFromSeveralThreadsAtOnceStayWholeInStampOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    {
        std::atomic<int64_t> stamps{0};
        // Counts 1, 2, 3 and so on across all threads, so a stamp can be checked against its
        // line's place in the file. It captures stamps by reference, which is why stamps is
        // declared before the writer.
        CaptureChaosLedgerWriter writer(path, [&] { return ++stamps; });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing t while the
            // threads run. The writer is the one object they share; each builds its own record.
            threads.emplace_back([&writer, t] {
                CaptureClientCore::CaptureSpoolRecord record;
                record.sessionId = "s";
                record.sourceId = "source-" + std::to_string(t);
                record.sourceEpoch = 1;
                record.audio = CaptureClientCore::CaptureSpoolAudio(std::vector<uint8_t>(3200, static_cast<uint8_t>(t)));
                for (int i = 1; i <= kLines; ++i) {
                    record.sequence = i;
                    record.eventId = "s:" + record.sourceId + ":e1:s" + std::to_string(i);
                    writer.spooled(record);
                }
            });
        }
        // All threads must be done before failure() is checked and before the block ends, since
        // they hold a reference to the writer.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(writer.failure(), "");
    }
    const auto entries = readCaptureChaosLedger(path);
    // 4 threads with 300 lines each make 1200 entries; a lost or merged line would change the
    // count or fail the read.
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kLines));
    std::map<std::string, int64_t> lastOf;
    for (size_t i = 0; i < entries.size(); ++i) {
        // This holds only if taking the stamp and appending the line happen as one step. Otherwise
        // a thread could take stamp 5, be overtaken by stamp 6, and write its line second.
        EXPECT_EQ(entries[i].mono, static_cast<int64_t>(i) + 1) << "the stamps follow the file";
        // A source not seen before starts at 0 in the map, so the first sequence expected from it
        // is 1, matching the writing loop.
        EXPECT_EQ(entries[i].sequence, ++lastOf[entries[i].sourceId]) << "each thread's lines in its order";
    }
}

TEST_F(CaptureChaosLedgerTest, ALedgerNotYetWrittenIsEmpty) {
    // A missing file is not an error to the reader; it gives the same result as the zero-length
    // file tried next.
    EXPECT_TRUE(readCaptureChaosLedger(path).empty());
    writeFile(path, "");
    EXPECT_TRUE(readCaptureChaosLedger(path).empty());
}

TEST_F(CaptureChaosLedgerTest, AnEntryThatWouldNotReadBackIsRefused) {
    const auto base = everyKind();
    // Each function spoils one entry, found by its index in everyKind. Setting e[10].last to 9,
    // for instance, puts the gap's end before its first sequence of 10.
    const std::vector<std::pair<std::string, std::function<void(std::vector<CaptureChaosLedgerEntry>&)>>> cases = {
        {"a session id with a space", [](auto& e) { e[9].sessionId = "a b"; }},
        {"an empty source id", [](auto& e) { e[9].sourceId = ""; }},
        {"an event id with a tab", [](auto& e) { e[11].eventId = "a\tb"; }},
        {"an upper-case digest", [](auto& e) { e[9].sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"; }},
        {"sequence 0", [](auto& e) { e[11].sequence = 0; }},
        {"a gap that ends before it starts", [](auto& e) { e[10].last = 9; }},
        {"a negative meeting time", [](auto& e) { e[1].meetingSeconds = -1; }},
        {"no process", [](auto& e) { e[0].pid = 0; }},
        {"a capturing source with a comma", [](auto& e) { e[14].capturing = {"microphone,meeting_audio"}; }},
        {"a capturing source named -", [](auto& e) { e[14].capturing = {"-"}; }},
        {"a lifecycle with a space", [](auto& e) { e[15].lifecycle = "in error"; }},
        {"a meeting time past the longest meeting", [](auto& e) { e[1].meetingSeconds = 3600.5; }},
        {"a launch past the longest meeting", [](auto& e) { e[0].fromSeconds = 1e18; }},
        {"a refusal at no meeting time", [](auto& e) { e[16].meetingSeconds = std::nan(""); }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        // A fresh copy for each case keeps one case's damage out of the next.
        auto entries = base;
        spoil(entries);
        bool refused = false;
        // Formats the whole list, so the loop needs no record of which entry was spoiled. The
        // unspoiled entries are ones the first ledger test writes successfully.
        for (const auto& entry : entries) {
            try {
                formatCaptureChaosLedgerEntry(entry);
            } catch (const std::invalid_argument&) {
                refused = true;
            }
        }
        EXPECT_TRUE(refused);
    }
    // The named writers never throw: a refused line fails the writer, and
    // nothing after it is written.
    CaptureChaosLedgerWriter writer(path, clock);
    // The space would split the id into two fields when read back. The problem shows up in
    // failure() instead of as an exception.
    writer.finalized("a session");
    EXPECT_NE(writer.failure(), "");
    // This line would be valid by itself; it is left out because the writer has already failed.
    // The file exists, since the constructor made it, but stays empty.
    writer.phase(CaptureChaosPhase::finalized);
    EXPECT_EQ(CaptureTestSupport::fileContents(path), "");
}

TEST_F(CaptureChaosLedgerTest, AWriteThatFailsLeavesTheWriterFailedWithoutThrowing) {
    // Every write to /dev/full fails with ENOSPC.
    CaptureChaosLedgerWriter writer("/dev/full", clock);
    // Opening the device succeeds, so the failure first appears here: write returns no stamped
    // entry, and failure() holds the reason.
    EXPECT_EQ(writer.write(everyKind()[1]), std::nullopt);
    EXPECT_NE(writer.failure().find("could not be written"), std::string::npos) << writer.failure();
    // A call on a writer that has already failed must not throw either, and the failure stays set.
    writer.position(1);
    EXPECT_NE(writer.failure(), "");
}

TEST_F(CaptureChaosLedgerTest, ALedgerThatIsASymbolicLinkIsNotOpened) {
    // The link's target does not exist. An open that followed the link and was allowed to create
    // files would make elsewhere.txt, which is what the last check rules out.
    std::filesystem::create_symlink(directory.path() / "elsewhere.txt", path);
    // Unlike a failed write, a ledger that cannot be opened is reported by an exception from the
    // constructor, so no writer exists afterwards.
    EXPECT_THROW(CaptureChaosLedgerWriter(path, clock), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "elsewhere.txt"));
}

}  // namespace
