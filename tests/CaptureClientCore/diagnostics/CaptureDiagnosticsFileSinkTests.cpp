/*
 * Checks a diagnostics log that buffers stamped lines on a queue and writes them to one file per
 * UTC day. A test usually builds a sink over a temporary folder with a hand-set clock, appends
 * lines, forces them out and compares the day file byte for byte with text built by the helpers
 * here. Since appends are queued, a test must call flush, appendSynchronously or statistics before
 * it looks at the disk. The parameterised suites walk the edges of the daily cap, the age limit
 * and the total size budget. Others cover file modes, unusable paths, release of the sink and
 * appends from several threads.
 */
#include "CaptureClientCore/diagnostics/CaptureDiagnosticsFileSink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ManualCaptureClock.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using CaptureClientCore::CaptureDiagnosticsFileSink;
using Level = CaptureDiagnosticsFileSink::Level;
using Statistics = CaptureDiagnosticsFileSink::Statistics;
namespace fs = std::filesystem;

// Clock values here are milliseconds since 1970 in UTC, so adding kDay lands on the same time of
// the next UTC date.
constexpr int64_t kDay = 86'400'000;
// 2025-03-01T00:00:00.000Z
constexpr int64_t kMarchFirst = 1'740'787'200'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kNever = 3'600'000;  // a timed write that no test outlasts
constexpr size_t kCapLineBytes = 24 + std::string_view(" warn diagnostics cap reached\n").size();

// A file that cannot be opened reads as an empty string, so comparing with "" does not tell a
// missing file from an empty one. Binary mode keeps the bytes as they are on disk.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces what the file held. The parent folder has to exist already, which is why tests call
// create_directories before seeding files; a failed open goes unreported here.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Splits at newlines and drops them. A last piece without a newline still counts as a line, so
// "a\nb" gives two lines, just as "a\nb\n" does.
std::vector<std::string> linesOf(const std::string& content) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(content);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Bytes of a line at the info level with this message.
int64_t infoLineBytes(const std::string& message) { return 24 + 1 + 4 + 1 + static_cast<int64_t>(message.size()) + 1; }

// The argument is the moment of the refused append that triggered the warning, because the cap
// line carries that line's stamp.
std::string capLine(int64_t milliseconds) {
    return CaptureDiagnosticsFileSink::timestamp(milliseconds) + " warn diagnostics cap reached\n";
}

// Expected bytes of one written line. With a 24-byte stamp the fixed part is 24 + 1 + 4 + 1 + 1 =
// 31 bytes, so a nine-character message makes a 40-byte line; the limits chosen in the cap tests
// rest on that sum.
std::string infoLine(int64_t milliseconds, const std::string& message) {
    return CaptureDiagnosticsFileSink::timestamp(milliseconds) + " info " + message + "\n";
}

// directory_iterator gives entries in no fixed order; collecting them into a set lets tests
// compare whole folders with one equality.
std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// lstat looks at the entry itself and would not follow a link. The mask keeps the permission bits
// and drops the file type, so the result compares directly with values such as 0600. If lstat
// fails, the check is recorded and the zeroed struct gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat attributes {};
    EXPECT_EQ(::lstat(path.c_str(), &attributes), 0) << path;
    return attributes.st_mode & 07777;
}

// Waits for every holder of a released sink (its queued work) to let go.
bool waitForRelease(const std::weak_ptr<CaptureDiagnosticsFileSink>& sink) {
    // Real time is used here, not the manual clock, as the queue runs in real time. The 20 seconds
    // only bound a failing run; a passing one leaves as soon as the last owner is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sink.expired()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Defaults are wide enough that a test can set just the limit it is about: an hour between timed
// writes, 1000 buffered lines, 1 MiB a day, 16 MiB in total and 30 days. Designated initialisers
// must follow the order of these fields.
struct SinkLimits {
    int64_t flushIntervalMs = kNever;
    int64_t bufferLineLimit = 1000;
    int64_t dailyByteLimit = 1 << 20;
    int64_t totalByteLimit = 1 << 24;
    int64_t retainedDays = 30;
};

class CaptureDiagnosticsFileSinkTest : public testing::Test {
protected:
    // Reads the fixture's directory and clock at the time of the call, so a test that wants
    // another folder has to assign it first.
    std::shared_ptr<CaptureDiagnosticsFileSink> makeSink(SinkLimits limits = {}) {
        return CaptureDiagnosticsFileSink::create(directory, clock, limits.flushIntervalMs, limits.bufferLineLimit,
                                                  limits.dailyByteLimit, limits.totalByteLimit, limits.retainedDays);
    }
    // The first ten characters of a stamp are its UTC date. Noon on the start day gives
    // "2025-03-01", and so the name "capture-2025-03-01.log".
    fs::path dayFile(int64_t milliseconds) const {
        return directory / CaptureDiagnosticsFileSink::fileName(
                               CaptureDiagnosticsFileSink::timestamp(milliseconds).substr(0, 10));
    }

    // Must stay declared ahead of directory, whose initialiser calls temporary.path(); members are
    // initialised in declaration order.
    CaptureTestSupport::TemporaryDirectory temporary{"capture-sink"};
    fs::path directory = temporary.path() / "logs";
    // Starting at noon leaves twelve hours on both sides, so advancing by a few milliseconds
    // cannot slip into another day file.
    std::shared_ptr<CaptureTestSupport::ManualCaptureClock> clock =
        std::make_shared<CaptureTestSupport::ManualCaptureClock>(kMarchFirst + 12 * kHour);
};

struct TimestampCase {
    int64_t milliseconds;
    const char* expected;
};

class CaptureDiagnosticsFileSinkTimestampTest : public testing::TestWithParam<TimestampCase> {};

TEST_P(CaptureDiagnosticsFileSinkTimestampTest, FormatsUtc) {
    EXPECT_EQ(CaptureDiagnosticsFileSink::timestamp(GetParam().milliseconds), GetParam().expected);
}

// The values sit where calendar arithmetic tends to break: the last second of 29 February in 2000
// and 2024, the start of 2100, and the first and last years that fit four digits. For -1 the
// second must be rounded down to -1 with 999 ms left over; rounding towards zero would give second
// 0 and a negative remainder.
INSTANTIATE_TEST_SUITE_P(
    Instants, CaptureDiagnosticsFileSinkTimestampTest,
    testing::Values(TimestampCase{0, "1970-01-01T00:00:00.000Z"},
                    TimestampCase{1'234'567'890'123, "2009-02-13T23:31:30.123Z"},
                    TimestampCase{1'709'251'199'999, "2024-02-29T23:59:59.999Z"},
                    TimestampCase{1'740'787'200'000, "2025-03-01T00:00:00.000Z"},
                    TimestampCase{951'868'799'000, "2000-02-29T23:59:59.000Z"},
                    TimestampCase{4'102'444'800'000, "2100-01-01T00:00:00.000Z"},
                    TimestampCase{253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
                    // Before 1970 a stamp stays in the second that holds it.
                    TimestampCase{-1, "1969-12-31T23:59:59.999Z"},
                    TimestampCase{-86'400'000, "1969-12-31T00:00:00.000Z"},
                    TimestampCase{-62'135'596'800'000, "0001-01-01T00:00:00.000Z"}));

TEST_F(CaptureDiagnosticsFileSinkTest, WritesStampedLinesIntoTheDayFile) {
    auto sink = makeSink();
    clock->set(kMarchFirst + 12 * kHour + 34 * 60'000 + 56'789);
    sink->append(Level::info, "capture event stage=a");
    sink->append(Level::error, "capture event stage=b");
    // The synchronous append also brings the two queued lines to disk, so the file can be read
    // without a flush.
    sink->appendSynchronously(Level::warn, "w");
    EXPECT_EQ(readFile(directory / "capture-2025-03-01.log"),
              "2025-03-01T12:34:56.789Z info capture event stage=a\n"
              "2025-03-01T12:34:56.789Z error capture event stage=b\n"
              "2025-03-01T12:34:56.789Z warn w\n");
    // The first number counts lines refused by the cap, the second failed steps of file work; the
    // cap and unusable-directory tests below move them separately.
    EXPECT_EQ(sink->statistics(), (Statistics{0, 0}));
}

TEST_F(CaptureDiagnosticsFileSinkTest, StampsEachLineWhenItIsAppended) {
    auto sink = makeSink();
    const int64_t first = kMarchFirst + 1;
    const int64_t second = kMarchFirst + 2'000;
    clock->set(first);
    sink->append(Level::info, "one");
    // Moving the clock between appends tells the two possible behaviours apart: stamps taken at
    // write time would both read 09:00, while the expected ones are 00:00:00.001 and 00:00:02.000.
    clock->set(second);
    sink->append(Level::info, "two");
    clock->set(kMarchFirst + 9 * kHour);  // the flush itself stamps nothing
    sink->flush();
    EXPECT_EQ(readFile(dayFile(first)), infoLine(first, "one") + infoLine(second, "two"));
}

TEST_F(CaptureDiagnosticsFileSinkTest, CreatingTouchesNoFileAndFlushWithoutLinesDoesNothing) {
    auto sink = makeSink();
    sink->flush();
    EXPECT_EQ(sink->statistics(), (Statistics{0, 0}));
    // The sink was given this path at creation, yet the folder must still be missing: neither
    // creation nor an empty flush may make it.
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(CaptureDiagnosticsFileSinkTest, FlushWithNothingBufferedKeepsTheOpenFile) {
    auto sink = makeSink();
    sink->appendSynchronously(Level::info, "x");
    // The line is already on disk, so these two flushes have an empty buffer. The exact comparison
    // below fails if either of them writes "x" a second time or counts a failure.
    sink->flush();
    sink->flush();
    EXPECT_EQ(sink->statistics(), (Statistics{0, 0}));
    EXPECT_EQ(readFile(dayFile(clock->nowMilliseconds())), infoLine(clock->nowMilliseconds(), "x"));
}

TEST_F(CaptureDiagnosticsFileSinkTest, LinesWaitInTheBufferUntilTheLineLimit) {
    // With the timed write an hour away, only the count of three or an explicit flush can bring
    // lines to disk in this test.
    auto sink = makeSink({.flushIntervalMs = kNever, .bufferLineLimit = 3});
    const fs::path file = dayFile(clock->nowMilliseconds());
    sink->append(Level::info, "1");
    sink->append(Level::info, "2");
    sink->statistics();  // every queued append has run
    EXPECT_EQ(readFile(file), "");
    sink->append(Level::info, "3");
    sink->statistics();
    EXPECT_EQ(linesOf(readFile(file)).size(), 3u);
    // After the batch of three the count has to start again from zero. The fourth line therefore
    // waits, and the file stays at three lines until the flush.
    sink->append(Level::info, "4");
    sink->statistics();
    EXPECT_EQ(linesOf(readFile(file)).size(), 3u);
    sink->flush();
    EXPECT_EQ(linesOf(readFile(file)).size(), 4u);
}

TEST_F(CaptureDiagnosticsFileSinkTest, TimedWriteRunsAfterTheLastOwnerLetsGo) {
    auto sink = makeSink({.flushIntervalMs = 5});
    const int64_t now = clock->nowMilliseconds();
    sink->append(Level::info, "late");
    // A weak pointer watches the sink without keeping it alive. Once reset drops the test's own
    // reference, whatever still holds the sink is its queued work, so expiry means that work is
    // over.
    std::weak_ptr<CaptureDiagnosticsFileSink> watcher = sink;
    sink.reset();
    // Waiting comes before reading: the file could still be incomplete while the pending write
    // holds the sink.
    ASSERT_TRUE(waitForRelease(watcher));
    EXPECT_EQ(readFile(dayFile(now)), infoLine(now, "late"));
}

TEST_F(CaptureDiagnosticsFileSinkTest, SynchronousAppendWritesEarlierQueuedLinesFirst) {
    auto sink = makeSink({.flushIntervalMs = kNever});
    const int64_t now = clock->nowMilliseconds();
    sink->append(Level::info, "e1");
    sink->append(Level::error, "e2");
    // Neither the timer nor the line limit is near, so this call alone has to write e1 and e2, and
    // in front of its own line.
    sink->appendSynchronously(Level::error, "failure");
    const std::string stamp = CaptureDiagnosticsFileSink::timestamp(now);
    EXPECT_EQ(readFile(dayFile(now)), stamp + " info e1\n" + stamp + " error e2\n" + stamp + " error failure\n");
}

// One step around the limit; the test adds limitDelta to the exact size of its two lines.
struct CapBoundaryCase {
    int64_t limitDelta;  // daily limit minus the bytes of both lines
    bool secondAdmitted;
};

class CaptureDiagnosticsFileSinkCapTest : public CaptureDiagnosticsFileSinkTest,
                                          public testing::WithParamInterface<CapBoundaryCase> {};

TEST_P(CaptureDiagnosticsFileSinkCapTest, AdmitsUpToTheDailyLimitExactly) {
    // Multi-byte text: the cap measures bytes, not characters.
    const std::string first = "first";
    // The literal is split after \xA9 because a hex escape takes in all hex digits that follow,
    // and the "c" of "cond" is one. The text is 8 characters but 11 bytes long.
    const std::string second = "s\xC3\xA9" "cond \xE2\x9C\x93";
    const int64_t both = infoLineBytes(first) + infoLineBytes(second);
    auto sink = makeSink({.dailyByteLimit = both + GetParam().limitDelta});
    const int64_t now = clock->nowMilliseconds();
    sink->appendSynchronously(Level::info, first);
    sink->appendSynchronously(Level::info, second);
    if (GetParam().secondAdmitted) {
        EXPECT_EQ(readFile(dayFile(now)), infoLine(now, first) + infoLine(now, second));
        EXPECT_EQ(sink->statistics(), (Statistics{0, 0}));
    } else {
        // The cap line is not itself held to the limit: 36 bytes plus its 54 make 90, which is
        // more than the 77 allowed.
        EXPECT_EQ(readFile(dayFile(now)), infoLine(now, first) + capLine(now));
        EXPECT_EQ(sink->statistics(), (Statistics{1, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, CaptureDiagnosticsFileSinkCapTest,
                         testing::Values(CapBoundaryCase{0, true}, CapBoundaryCase{1, true},
                                         CapBoundaryCase{-1, false}));

TEST_F(CaptureDiagnosticsFileSinkTest, WritesOneCapLineAndNothingMoreThatDay) {
    const std::string first(9, 'a');      // 40 bytes
    const std::string refused(170, 'b');  // 201 bytes: over the limit
    // The first line brings the day to 40 bytes; the second would make 241, so it is refused and
    // the cap line takes its place. The later "x" would reach only 40 + 54 + 32 = 126 bytes, which
    // shows that the refusal lasts once the cap is hit.
    auto sink = makeSink({.dailyByteLimit = 200});
    const int64_t start = clock->nowMilliseconds();
    sink->append(Level::info, first);
    clock->advance(1);
    sink->append(Level::info, refused);
    clock->advance(1);
    // Short enough to fit beside the cap line, still refused: the warning is
    // the day's last line.
    sink->append(Level::info, "x");
    sink->append(Level::info, refused);
    sink->flush();
    EXPECT_EQ(readFile(dayFile(start)), infoLine(start, first) + capLine(start + 1));
    // Three refusals are counted, both long lines and the short "x", although just one cap line
    // stands for them.
    EXPECT_EQ(sink->statistics(), (Statistics{3, 0}));

    // The next day starts afresh.
    clock->set(kMarchFirst + kDay);
    sink->appendSynchronously(Level::info, "x");
    EXPECT_EQ(readFile(dayFile(kMarchFirst + kDay)), infoLine(kMarchFirst + kDay, "x"));
}

TEST_F(CaptureDiagnosticsFileSinkTest, DailyLimitOfOneLeavesOnlyTheCapLinePerDay) {
    // Even an empty message needs 31 bytes, so under this limit no line is admitted on either day.
    auto sink = makeSink({.dailyByteLimit = 1});
    const int64_t dayOne = clock->nowMilliseconds();
    const int64_t dayTwo = dayOne + kDay;
    for (int i = 0; i < 3; ++i) sink->append(Level::info, "line");
    clock->set(dayTwo);
    for (int i = 0; i < 2; ++i) sink->append(Level::error, "line");
    // The flush comes on the second day, yet the first day's warning must land in the first day's
    // file with its own stamp. The count runs on across days: 3 + 2 = 5.
    sink->flush();
    EXPECT_EQ(readFile(dayFile(dayOne)), capLine(dayOne));
    EXPECT_EQ(readFile(dayFile(dayTwo)), capLine(dayTwo));
    EXPECT_EQ(sink->statistics(), (Statistics{5, 0}));
}

TEST_F(CaptureDiagnosticsFileSinkTest, ContinuesTodaysFileAndCountsItsBytes) {
    const int64_t now = clock->nowMilliseconds();
    fs::create_directories(directory);
    const std::string earlier(59, 'e');
    writeFile(dayFile(now), earlier + "\n");  // 60 bytes
    const std::string fits(9, 'f');           // 40 bytes: exactly 100
    // The sink has to start from the 60 bytes found on disk. The 40-byte line then reaches 100
    // exactly and is admitted, and "over" is refused; a count starting at zero would admit both.
    auto sink = makeSink({.dailyByteLimit = 100});
    sink->appendSynchronously(Level::info, fits);
    sink->appendSynchronously(Level::info, "over");
    EXPECT_EQ(readFile(dayFile(now)), earlier + "\n" + infoLine(now, fits) + capLine(now));
    EXPECT_EQ(sink->statistics(), (Statistics{1, 0}));
}

TEST_F(CaptureDiagnosticsFileSinkTest, RestartOnAFullDayWritesOneMoreCapLine) {
    const int64_t now = clock->nowMilliseconds();
    {
        // The first line takes 40 of 50 bytes, the second is refused and leaves the cap line, and
        // the third is just counted. The file ends at 40 + 54 = 94 bytes.
        auto sink = makeSink({.dailyByteLimit = 50});
        sink->appendSynchronously(Level::info, std::string(9, 'a'));
        sink->appendSynchronously(Level::info, std::string(9, 'b'));
        sink->appendSynchronously(Level::info, std::string(9, 'c'));
        EXPECT_EQ(sink->statistics(), (Statistics{2, 0}));
    }
    clock->advance(1000);
    // A new sink knows the day only by its file size. It finds 94 bytes, refuses "d", and writes a
    // second cap line since nothing tells it that one is there; "e" adds no third. Its statistics
    // start again from zero.
    auto restarted = makeSink({.dailyByteLimit = 50});
    restarted->appendSynchronously(Level::info, "d");
    restarted->appendSynchronously(Level::info, "e");
    EXPECT_EQ(readFile(dayFile(now)), infoLine(now, std::string(9, 'a')) + capLine(now) + capLine(now + 1000));
    EXPECT_EQ(restarted->statistics(), (Statistics{2, 0}));
}

TEST_F(CaptureDiagnosticsFileSinkTest, DayChangeWritesTheOldDaysLinesIntoItsOwnFile) {
    auto sink = makeSink();
    // The two stamps are one millisecond apart, 23:59:59.999 and 00:00:00.000. The day comes from
    // the stamp of the line, so both can be appended before the flush and still go to separate
    // files.
    const int64_t lastMoment = kMarchFirst + kDay - 1;
    const int64_t midnight = kMarchFirst + kDay;
    clock->set(lastMoment);
    sink->append(Level::info, "old day");
    clock->set(midnight);
    sink->append(Level::info, "new day");
    sink->flush();
    EXPECT_EQ(readFile(directory / "capture-2025-03-01.log"), infoLine(lastMoment, "old day"));
    EXPECT_EQ(readFile(directory / "capture-2025-03-02.log"), infoLine(midnight, "new day"));
}

TEST_F(CaptureDiagnosticsFileSinkTest, MessagesAreWrittenUnchanged) {
    auto sink = makeSink();
    const int64_t now = clock->nowMilliseconds();
    // No escaping is applied, so a message with a newline spans two physical lines in the file,
    // and only the first of them carries a stamp.
    sink->appendSynchronously(Level::info, "two\nlines \x01 \"quoted\" \\ done");
    EXPECT_EQ(readFile(dayFile(now)), infoLine(now, "two\nlines \x01 \"quoted\" \\ done"));
}

struct RetentionCase {
    int64_t retainedDays;
    std::set<std::string> survivingDays;
};

// Deriving from the fixture and WithParamInterface gives these tests both the temporary folder and
// a parameter; the cap, budget and limits suites do the same.
class CaptureDiagnosticsFileSinkRetentionTest : public CaptureDiagnosticsFileSinkTest,
                                                public testing::WithParamInterface<RetentionCase> {};

TEST_P(CaptureDiagnosticsFileSinkRetentionTest, RemovesDayFilesPastTheRetention) {
    fs::create_directories(directory);
    const std::vector<std::string> days = {"2025-02-26", "2025-02-27", "2025-02-28"};
    for (const auto& day : days) writeFile(directory / CaptureDiagnosticsFileSink::fileName(day), "old\n");
    // Each name misses the exact day-file pattern in one way: no date, unpadded month and day, a
    // suffix, a capital letter or an extra digit. Clean-up has to leave them all, even those dated
    // 2020.
    const std::set<std::string> foreign = {"capture-latest.log", "capture-2025-3-1.log", "notes.txt",
                                           "capture-2020-01-01.log.1", "Capture-2020-01-01.log",
                                           "capture-2020-01-011.log"};
    for (const auto& name : foreign) writeFile(directory / name, "keep\n");

    auto sink = makeSink({.retainedDays = GetParam().retainedDays});
    clock->set(kMarchFirst + 5);  // first line of 2025-03-01
    // Old files are removed when the first line of a day is handled, so the folder is inspected
    // after this call and not after makeSink.
    sink->appendSynchronously(Level::info, "today");

    std::set<std::string> expected = foreign;
    for (const auto& day : GetParam().survivingDays) expected.insert(CaptureDiagnosticsFileSink::fileName(day));
    expected.insert("capture-2025-03-01.log");
    EXPECT_EQ(namesIn(directory), expected);
    for (const auto& name : foreign) EXPECT_EQ(readFile(directory / name), "keep\n") << name;
    EXPECT_EQ(sink->statistics(), (Statistics{0, 0}));
}

// The retention counts days before today, and today's file comes on top. With today at 2025-03-01,
// one day keeps 2025-02-28 and two days reach back to 2025-02-27, so the subtraction has to cross
// the month's end.
INSTANTIATE_TEST_SUITE_P(
    Days, CaptureDiagnosticsFileSinkRetentionTest,
    testing::Values(RetentionCase{0, {}}, RetentionCase{1, {"2025-02-28"}},
                    RetentionCase{2, {"2025-02-27", "2025-02-28"}},
                    RetentionCase{3, {"2025-02-26", "2025-02-27", "2025-02-28"}},
                    RetentionCase{-4, {}},  // taken as 0
                    // Too long a retention to subtract from the stamp keeps everything.
                    RetentionCase{std::numeric_limits<int64_t>::max(), {"2025-02-26", "2025-02-27", "2025-02-28"}}));

TEST_F(CaptureDiagnosticsFileSinkTest, ZeroRetentionRemovesYesterdayAtTheFirstLineAfterMidnight) {
    auto sink = makeSink({.retainedDays = 0});
    // The same sink lives through midnight, so the removal must come from the change of day and
    // not from a fresh start. Before midnight the file is today's and stays, even with a retention
    // of zero.
    clock->set(kMarchFirst + kDay - 10);
    sink->appendSynchronously(Level::info, "before midnight");
    EXPECT_TRUE(fs::exists(directory / "capture-2025-03-01.log"));
    clock->set(kMarchFirst + kDay);
    sink->appendSynchronously(Level::info, "after midnight");
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"capture-2025-03-02.log"}));
}

struct BudgetCase {
    int64_t totalByteLimit;
    std::set<std::string> survivingDays;
};

class CaptureDiagnosticsFileSinkBudgetTest : public CaptureDiagnosticsFileSinkTest,
                                             public testing::WithParamInterface<BudgetCase> {};

// Three old files of 100 bytes and a reserve of 50 for today need 350 bytes. At 349 the oldest
// goes, leaving 250; at 200 a second must go, leaving 150; at 149 the last goes too.
TEST_P(CaptureDiagnosticsFileSinkBudgetTest, RemovesOldestFilesUntilWithinBudget) {
    fs::create_directories(directory);
    for (const char* day : {"2025-02-26", "2025-02-27", "2025-02-28"}) {
        writeFile(directory / CaptureDiagnosticsFileSink::fileName(day), std::string(99, 'o') + "\n");
    }
    // At 5000 bytes this file alone exceeds all budgets tried. It must be neither counted nor
    // removed, or the larger budgets could not keep any old day.
    writeFile(directory / "notes.txt", std::string(5000, 'n'));
    // No file for today yet: the reserve is the whole daily limit of 50.
    auto sink = makeSink({.dailyByteLimit = 50, .totalByteLimit = GetParam().totalByteLimit});
    clock->set(kMarchFirst);
    sink->append(Level::info, "x");
    // Waits for the queued append. The line itself is still buffered, but today's file already
    // exists and belongs in the expected names.
    sink->statistics();

    std::set<std::string> expected = {"notes.txt", "capture-2025-03-01.log"};
    for (const auto& day : GetParam().survivingDays) expected.insert(CaptureDiagnosticsFileSink::fileName(day));
    EXPECT_EQ(namesIn(directory), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, CaptureDiagnosticsFileSinkBudgetTest,
    testing::Values(BudgetCase{400, {"2025-02-26", "2025-02-27", "2025-02-28"}},
                    BudgetCase{350, {"2025-02-26", "2025-02-27", "2025-02-28"}},
                    BudgetCase{349, {"2025-02-27", "2025-02-28"}},
                    BudgetCase{250, {"2025-02-27", "2025-02-28"}},
                    BudgetCase{200, {"2025-02-28"}},
                    BudgetCase{150, {"2025-02-28"}},
                    BudgetCase{149, {}},
                    // Smaller than the room reserved for today: every older file goes.
                    BudgetCase{10, {}}));

TEST_F(CaptureDiagnosticsFileSinkTest, TodaysFileIsNeverRemovedForTheBudget) {
    fs::create_directories(directory);
    const std::string big(499, 't');
    writeFile(directory / "capture-2025-03-01.log", big + "\n");
    writeFile(directory / "capture-2025-02-28.log", std::string(99, 'y') + "\n");
    // Today's 500 bytes exceed the total of 100 on their own, so the budget cannot be met. The
    // older file goes, today's stays.
    auto sink = makeSink({.dailyByteLimit = 50, .totalByteLimit = 100});
    clock->set(kMarchFirst + kHour);
    sink->appendSynchronously(Level::info, "x");
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"capture-2025-03-01.log"}));
    // Today's file is already past its daily limit: the line is refused.
    EXPECT_EQ(readFile(directory / "capture-2025-03-01.log"), big + "\n" + capLine(kMarchFirst + kHour));
}

TEST_F(CaptureDiagnosticsFileSinkTest, CreatesThePrivateDirectoryAndFile) {
    // Has to be set before makeSink. Three levels are missing here, and the parents made on the
    // way must be as private as the last folder.
    directory = temporary.path() / "a" / "b" / "logs";
    auto sink = makeSink();
    sink->appendSynchronously(Level::info, "x");
    EXPECT_EQ(modeOf(temporary.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(temporary.path() / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(dayFile(clock->nowMilliseconds())), 0600u);
}

TEST_F(CaptureDiagnosticsFileSinkTest, TightensModesOfAnExistingDirectoryAndFile) {
    fs::create_directories(directory);
    // The modes are set explicitly because those given at creation depend on the umask of the
    // process running the tests.
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    writeFile(dayFile(clock->nowMilliseconds()), "");
    ASSERT_EQ(::chmod(dayFile(clock->nowMilliseconds()).c_str(), 0666), 0);
    auto sink = makeSink();
    sink->appendSynchronously(Level::info, "x");
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(dayFile(clock->nowMilliseconds())), 0600u);
}

TEST_F(CaptureDiagnosticsFileSinkTest, UnusableDirectoryIsCountedOncePerDayAndPerWrite) {
    // A path below an ordinary file cannot be created whatever the user's rights, so this failure
    // also occurs for root, which permission bits would not stop.
    writeFile(temporary.path() / "blocker", "a file where a folder should be\n");
    directory = temporary.path() / "blocker" / "logs";
    auto sink = makeSink({.dailyByteLimit = 100});
    sink->appendSynchronously(Level::info, "a");  // directory + write
    EXPECT_EQ(sink->statistics(), (Statistics{0, 2}));
    sink->appendSynchronously(Level::info, "b");  // write (the day is not retried)
    sink->flush();                                // nothing buffered, no handle
    EXPECT_EQ(sink->statistics(), (Statistics{0, 3}));
    // Admission still counts bytes, so the cap line appears (and is lost).
    sink->appendSynchronously(Level::info, std::string(60, 'c'));
    // The lost lines "a" and "b" still count 32 bytes each. Adding the 91 of this line gives 155,
    // over the limit of 100, so it is refused; alone it would have fitted. The fourth failure is
    // the cap line that could not be written.
    EXPECT_EQ(sink->statistics(), (Statistics{1, 4}));
    clock->advance(kDay);
    sink->appendSynchronously(Level::info, "d");  // new day: directory + write
    EXPECT_EQ(sink->statistics(), (Statistics{1, 6}));
}

TEST_F(CaptureDiagnosticsFileSinkTest, RefusesToFollowALinkAtTheDayFilesName) {
    fs::create_directories(directory);
    const fs::path target = temporary.path() / "elsewhere.txt";
    writeFile(target, "untouched\n");
    fs::create_symlink(target, dayFile(clock->nowMilliseconds()));
    auto sink = makeSink();
    sink->appendSynchronously(Level::info, "x");
    // Two failures, as with an unusable folder: the day file could not be opened, and then the
    // line had nowhere to go.
    EXPECT_EQ(sink->statistics(), (Statistics{0, 2}));
    EXPECT_EQ(readFile(target), "untouched\n");
}

// Two expected results are needed since the minimum differs: the retention may be 0, the other
// four limits are raised to at least 1.
struct LimitCase {
    int64_t given;
    int64_t stored;
    int64_t storedDays;
};

class CaptureDiagnosticsFileSinkLimitsTest : public CaptureDiagnosticsFileSinkTest,
                                             public testing::WithParamInterface<LimitCase> {};

TEST_P(CaptureDiagnosticsFileSinkLimitsTest, RaisesLimitsBelowTheMinimum) {
    const int64_t v = GetParam().given;
    // One value goes to all five limits, and the getters show what the sink made of it. For -5
    // that is 1 for the first four and 0 for the days.
    auto sink = CaptureDiagnosticsFileSink::create(directory, clock, v, v, v, v, v);
    EXPECT_EQ(sink->flushIntervalMs(), GetParam().stored);
    EXPECT_EQ(sink->bufferLineLimit(), GetParam().stored);
    EXPECT_EQ(sink->dailyByteLimit(), GetParam().stored);
    EXPECT_EQ(sink->totalByteLimit(), GetParam().stored);
    EXPECT_EQ(sink->retainedDays(), GetParam().storedDays);
    EXPECT_EQ(sink->directory(), directory);
}

INSTANTIATE_TEST_SUITE_P(Limits, CaptureDiagnosticsFileSinkLimitsTest,
                         testing::Values(LimitCase{0, 1, 0}, LimitCase{-5, 1, 0},
                                         LimitCase{std::numeric_limits<int64_t>::min(), 1, 0}, LimitCase{1, 1, 1},
                                         LimitCase{7, 7, 7}));

TEST_F(CaptureDiagnosticsFileSinkTest, LineLimitOfOneWritesEveryLineAtOnce) {
    // A limit of 0 is raised to 1, so a single line already fills the buffer and is written
    // without a flush.
    auto sink = makeSink({.bufferLineLimit = 0});
    const fs::path file = dayFile(clock->nowMilliseconds());
    sink->append(Level::info, "1");
    sink->statistics();
    EXPECT_EQ(linesOf(readFile(file)).size(), 1u);
}

TEST_F(CaptureDiagnosticsFileSinkTest, KeepsEachThreadsLinesInOrder) {
    // The small limit forces many writes while threads are still appending: 1000 lines make 62
    // batches of 16 and leave 8 for the flush.
    auto sink = makeSink({.bufferLineLimit = 16});
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // run; sink and the rest are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                sink->append(Level::info, "t" + std::to_string(t) + " n" + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    sink->flush();
    const auto lines = linesOf(readFile(dayFile(clock->nowMilliseconds())));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto fields = line.substr(line.find(" info ") + 6);
        const int t = std::stoi(fields.substr(1, fields.find(' ') - 1));
        const int n = std::stoi(fields.substr(fields.find(" n") + 2));
        // Lines of different threads may mix freely. What must hold is that the numbers of one
        // thread rise by one without a gap or a repeat.
        ASSERT_EQ(n, next[t]) << line;
        next[t] += 1;
    }
}

TEST_F(CaptureDiagnosticsFileSinkTest, WritesTheQueueLabel) {
    // These strings are compared as literals because they are visible outside the class: the level
    // words stand in the written lines.
    EXPECT_EQ(CaptureDiagnosticsFileSink::queueLabel, "com.kelbrin.capture.diagnostics-log");
    EXPECT_EQ(CaptureDiagnosticsFileSink::toString(Level::info), "info");
    EXPECT_EQ(CaptureDiagnosticsFileSink::toString(Level::warn), "warn");
    EXPECT_EQ(CaptureDiagnosticsFileSink::toString(Level::error), "error");
}

}  // namespace
