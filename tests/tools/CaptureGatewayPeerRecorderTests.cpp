// What the gateway peer writes of what it received: audio placed by
// sequence (repeats once, holes and gaps as silence), the counts of the
// summary, and the protocol violations it notices.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "CaptureClientCore/model/CaptureAudioFormat.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTools;
namespace json = CaptureFoundation::json;

// Feeds a gateway peer's recorder by direct calls, without a stream, and reads back what it made
// of them. The note calls for handshakes, frames, gaps, watermarks and finalization build up state
// per session; samples(), summaries(), unaccounted() and write() then derive audio, counts, lost
// ranges and files from it. Tests that record frames note a handshake first. kFrame is the number
// of samples in a frame: at 16 kHz and 16 bits, 100 ms or 3200 bytes. Frames are marked by one
// sample value, so their place in the result can be seen.
constexpr size_t kFrame = 1600;

// One frame whose samples all hold `value`.
CaptureIngestFrame frame(int64_t sequence, int16_t value, std::string source = "mic", std::string session = "s-1") {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < kFrame; ++i) {
        // Low byte first, matching the two-byte samples read back from the wave file: -100 is
        // stored as 9c ff.
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xff));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
    }
    CaptureIngestFrame out;
    out.sessionId = std::move(session);
    out.writerGeneration = 1;
    out.sourceId = std::move(source);
    out.sourceEpoch = 1;
    out.sequence = sequence;
    // The source is part of the id, so mic and app frames with one sequence do not share an event
    // id; "mic-1" is the id of the first mic frame.
    out.eventId = out.sourceId + "-" + std::to_string(sequence);
    out.audioBase64 = CaptureFoundation::base64::encode(bytes);
    out.audioFormat = CaptureAudioFormat::engineFormat();
    return out;
}

// Both ends belong to the run: gap(4, 5) covers two frames.
CaptureGapRequest gap(int64_t first, int64_t last, std::string source = "mic") {
    CaptureGapRequest out;
    out.sessionId = "s-1";
    out.writerGeneration = 1;
    out.sourceId = std::move(source);
    out.sourceEpoch = 1;
    out.startSequence = first;
    out.endSequence = last;
    out.reason = CaptureGapReason::spoolFull;
    return out;
}

// Declares mic and app at epoch 1, the epoch that frame() and gap() use.
CaptureHandshakeRequest handshake(std::string session = "s-1") {
    CaptureHandshakeRequest out;
    out.sessionId = std::move(session);
    out.meetingId = "m-1";
    out.sources = {CaptureSourceDescriptor{"mic", CaptureSourceKind::microphone, 1},
                   CaptureSourceDescriptor{"app", CaptureSourceKind::meetingAudio, 1}};
    return out;
}

// Looks in the first session and returns a reference into the given vector, so callers keep the
// summaries in a local variable first. A missing source throws and fails the test with its id.
const CaptureGatewayPeerRecorder::SourceSummary& sourceOf(const std::vector<CaptureGatewayPeerRecorder::SessionSummary>& all,
                                                          const std::string& id) {
    for (const auto& source : all.at(0).sources) {
        if (source.sourceId == id) return source;
    }
    throw std::out_of_range(id);
}

TEST(GatewayPeerRecorderTest, RepeatsAreWrittenOnceAndHolesAndGapsAreSilenceOfTheirLength) {
    CaptureGatewayPeerRecorder recorder(1);
    recorder.noteHandshake(handshake(), false);
    // Out of order, one repeat, a declared gap (4-5) and a hole (6).
    for (int64_t sequence : {1, 3, 2, 2}) recorder.noteFrame("s-1", frame(sequence, static_cast<int16_t>(100 * sequence)));
    recorder.noteGap("s-1", gap(4, 5));
    recorder.noteFrame("s-1", frame(7, 700));
    // The accepted watermark passes the gap and stops at 5, before the hole; the durable one stays
    // at 3.
    recorder.noteWatermarks("s-1", "mic", 5, 3);

    const auto samples = recorder.samples("s-1", "mic");
    // The length follows the highest sequence received, 7, not the four frames that hold audio.
    ASSERT_EQ(samples.size(), 7 * kFrame);
    const std::vector<int16_t> expected = {100, 200, 300, 0, 0, 0, 700};
    for (size_t f = 0; f < expected.size(); ++f) {
        for (size_t i = 0; i < kFrame; ++i) ASSERT_EQ(samples[f * kFrame + i], expected[f]) << "frame " << f + 1;
    }

    const auto summaries = recorder.summaries();
    const auto& mic = sourceOf(summaries, "mic");
    EXPECT_EQ(mic.framesOffered, 5);
    EXPECT_EQ(mic.framesAccepted, 4);
    EXPECT_EQ(mic.framesRepeated, 1);
    EXPECT_EQ(mic.framesDurable, 3);  // 1, 2, 3 at or below the durable watermark
    EXPECT_EQ(mic.gapFrames, 2);
    // 4 and 5 were declared, so 6 is the one sequence that nothing explains.
    EXPECT_EQ(mic.missing, (std::vector<CaptureSequenceRange>{{6, 6}}));
    EXPECT_EQ(mic.resentRanges, (std::vector<CaptureSequenceRange>{{2, 2}}));
    EXPECT_EQ(mic.file, "mic.wav");
    // A repeat with the same audio, frames out of order and a hole are all allowed.
    EXPECT_EQ(recorder.violationCount(), 0);
}

TEST(GatewayPeerRecorderTest, WhatARunLostIsWhatIsNeitherDurableNorADeclaredGap) {
    CaptureGatewayPeerRecorder recorder(1);
    recorder.noteHandshake(handshake(), false);
    for (int64_t sequence : {1, 2, 3, 6, 7}) recorder.noteFrame("s-1", frame(sequence, 1));
    recorder.noteGap("s-1", gap(4, 4));
    recorder.noteWatermarks("s-1", "mic", 4, 3);
    // 5 never came; 6 and 7 came but are not durable yet; 8-9 were captured and never sent.
    EXPECT_EQ(recorder.unaccounted("s-1", "mic", 9), (std::vector<CaptureSequenceRange>{{5, 9}}));
    // The durable watermark now stands above the hole at 5, yet 5 stays on the list: a watermark
    // does not stand in for a frame that did not come.
    recorder.noteWatermarks("s-1", "mic", 7, 7);
    EXPECT_EQ(recorder.unaccounted("s-1", "mic", 9), (std::vector<CaptureSequenceRange>{{5, 5}, {8, 9}}));
    EXPECT_TRUE(recorder.unaccounted("s-1", "mic", 4).empty());
    // No app frame came, so the whole range up to the last captured sequence is open.
    EXPECT_EQ(recorder.unaccounted("s-1", "app", 2), (std::vector<CaptureSequenceRange>{{1, 2}}));
    EXPECT_EQ(recorder.unaccounted("nobody", "mic", 0), std::vector<CaptureSequenceRange>{});
}

TEST(GatewayPeerRecorderTest, TheSummaryCountsHandshakesReplaysAndFinalization) {
    CaptureGatewayPeerRecorder recorder(1);
    recorder.noteHandshake(handshake(), false);
    recorder.noteStreamOpened("s-1");
    recorder.noteHandshake(handshake(), false);
    recorder.noteStreamOpened("s-1");
    CaptureIngestFrameBatch batch;
    for (int64_t sequence = 1; sequence <= 4; ++sequence) {
        auto f = frame(sequence, 1);
        // Sets replay on 2, 3 and 4, which the summary gathers into the repair range 2-4.
        if (sequence >= 2) f.replay = true;
        batch.frames.push_back(f);
    }
    recorder.noteBatch("s-1", batch);
    recorder.noteFrame("s-1", frame(1, 5, "app"));
    // For mic alone, so the accepted app frame is still not durable in the summary.
    recorder.noteWatermarks("s-1", "mic", 4, 4);
    recorder.noteFinalizationJob("s-1");
    recorder.noteFinalization("s-1", 1234);

    const auto summary = recorder.summaryJson();
    const auto& session = summary.at("sessions").at(0);
    EXPECT_EQ(session.at("handshakes"), 2);
    EXPECT_EQ(session.at("streamsOpened"), 2);
    EXPECT_EQ(session.at("finalized"), true);
    EXPECT_EQ(session.at("finalizations"), CaptureFoundation::JsonValue::array({1234}));
    EXPECT_EQ(session.at("finalizationJobs"), 1);
    EXPECT_EQ(session.at("meetingMix"), false);
    EXPECT_EQ(summary.at("violationCount"), 0);
    const auto summaries = recorder.summaries();
    EXPECT_EQ(sourceOf(summaries, "mic").repairRanges, (std::vector<CaptureSequenceRange>{{2, 4}}));
    EXPECT_EQ(sourceOf(summaries, "mic").framesDurable, 4);
    EXPECT_EQ(sourceOf(summaries, "app").framesAccepted, 1);
    EXPECT_EQ(sourceOf(summaries, "app").framesDurable, 0);
    const std::string text = recorder.summaryText();
    EXPECT_NE(text.find("offered 4, accepted 4, durable 4"), std::string::npos) << text;
    EXPECT_NE(text.find("protocol violations: 0"), std::string::npos) << text;
}

// act runs on a recorder that has seen a handshake and mic frame 1 with value 10; mentions is a
// part of the message it must cause.
struct ViolationCase {
    const char* name;
    std::function<void(CaptureGatewayPeerRecorder&)> act;
    const char* mentions;
};

class GatewayPeerRecorderViolationTest : public ::testing::TestWithParam<ViolationCase> {};

TEST_P(GatewayPeerRecorderViolationTest, IsCountedOnceAndNamed) {
    CaptureGatewayPeerRecorder recorder(1);
    // Turns the mix on for that one case. Comparing with a std::string compares the text; two char
    // pointers would compare addresses.
    recorder.noteHandshake(handshake(), GetParam().name == std::string("SecondStreamInAMix"));
    recorder.noteFrame("s-1", frame(1, 10));
    // Shows that the setup causes no violation, so the one counted below comes from act.
    ASSERT_EQ(recorder.violationCount(), 0);
    GetParam().act(recorder);
    EXPECT_EQ(recorder.violationCount(), 1);
    const auto summaries = recorder.summaries();
    ASSERT_EQ(summaries.at(0).violations.size(), 1u);
    EXPECT_NE(summaries.at(0).violations[0].find(GetParam().mentions), std::string::npos) << summaries.at(0).violations[0];
}

// Each row breaks one rule and keeps the rest: frames use the unused sequence 2 where the sequence
// is not the point, and the repeat of 1 differs in its sample value, 11 against 10.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayPeerRecorderViolationTest,
    ::testing::Values(
        ViolationCase{"RepeatWithOtherAudio", [](auto& r) { r.noteFrame("s-1", frame(1, 11)); }, "other audio"},
        ViolationCase{"ShortAudio",
                      [](auto& r) {
                          auto f = frame(2, 1);
                          // Decodes to 3 bytes where a frame has 3200.
                          f.audioBase64 = "AAAA";
                          r.noteFrame("s-1", f);
                      },
                      "not one frame"},
        ViolationCase{"OtherFormat",
                      [](auto& r) {
                          auto f = frame(2, 1);
                          f.audioFormat.sampleRateHz = 48000;
                          r.noteFrame("s-1", f);
                      },
                      "audio format"},
        ViolationCase{"OtherSessionOnTheStream", [](auto& r) { r.noteFrame("s-1", frame(2, 1, "mic", "s-2")); },
                      "names session \"s-2\""},
        ViolationCase{"OtherWriterGeneration",
                      [](auto& r) {
                          auto f = frame(2, 1);
                          f.writerGeneration = 2;
                          r.noteFrame("s-1", f);
                      },
                      "writer generation 2"},
        ViolationCase{"SequenceZero", [](auto& r) { r.noteFrame("s-1", frame(0, 1)); }, "below 1"},
        ViolationCase{"FrameInsideADeclaredGap",
                      [](auto& r) {
                          r.noteGap("s-1", gap(2, 3));
                          r.noteFrame("s-1", frame(3, 1));
                      },
                      "inside a declared gap"},
        ViolationCase{"GapOverReceivedFrames", [](auto& r) { r.noteGap("s-1", gap(1, 2)); }, "already received"},
        ViolationCase{"GapBackwards", [](auto& r) { r.noteGap("s-1", gap(5, 4)); }, "not a run"},
        ViolationCase{"EventIdOfAnotherFrame",
                      [](auto& r) {
                          auto f = frame(2, 1);
                          // The id that mic frame 1 already carries; the sequence itself is new.
                          f.eventId = "mic-1";
                          r.noteFrame("s-1", f);
                      },
                      "event id of frame 1"},
        ViolationCase{"FrameAfterFinalization",
                      [](auto& r) {
                          r.noteFinalization("s-1", 1);
                          r.noteFrame("s-1", frame(2, 1));
                      },
                      "after finalization"},
        ViolationCase{"SecondStreamInAMix", [](auto& r) { r.noteFrame("s-1", frame(1, 1, "app")); }, "second stream"},
        ViolationCase{"BatchOutOfOrder",
                      [](auto& r) {
                          CaptureIngestFrameBatch batch;
                          // Both sequences are new, so the descending order is what is reported.
                          batch.frames = {frame(3, 1), frame(2, 1)};
                          r.noteBatch("s-1", batch);
                      },
                      "ascending"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened gives an empty vector, which the caller's size check or JSON parse
// then shows.
std::vector<uint8_t> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The top byte is widened to unsigned first, since shifting a byte of 0x80 or more by 24 would
// overflow an int. 16000 is stored as 80 3e 00 00. The caller makes sure that at + 3 is inside the
// vector.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    // lstat reports on the entry itself and not on the target of a link; the mask below keeps the
    // permission bits and drops the file type.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(GatewayPeerRecorderTest, WritesPrivateWaveFilesAndSummariesAndNoFileForAnUnsafeId) {
    CaptureTestSupport::TemporaryDirectory temporary;
    CaptureGatewayPeerRecorder recorder(1);
    recorder.noteHandshake(handshake(), false);
    recorder.noteFrame("s-1", frame(1, 100));
    recorder.noteFrame("s-1", frame(2, -100));
    recorder.noteFrame("s-1", frame(1, 7, "app"));
    // A mix session: its one stream is the mix.
    recorder.noteHandshake(handshake("mix-1"), true);
    auto mixed = frame(1, 50, "app", "mix-1");
    recorder.noteFrame("mix-1", mixed);
    // An id that would climb out of the folder.
    recorder.noteHandshake(handshake("../escape"), false);
    recorder.noteFrame("../escape", frame(1, 1, "mic", "../escape"));

    const auto folder = temporary.path() / "out";
    const auto written = recorder.write(folder);
    // The session named ../escape adds no path: its audio cannot be written under that name.
    EXPECT_EQ(written.size(), 5u);  // mic.wav, app.wav, mix.wav, summary.json, summary.txt
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "s-1"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "escape"));

    const auto wav = readAll(folder / "s-1" / "mic.wav");
    EXPECT_EQ(modeOf(folder / "s-1" / "mic.wav"), 0600u);
    ASSERT_EQ(wav.size(), 44 + 2 * 2 * kFrame);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_EQ(le32(wav, 24), 16000u);           // sample rate
    EXPECT_EQ(wav[22], 1);                      // mono
    EXPECT_EQ(wav[34], 16);                     // bits per sample
    EXPECT_EQ(le32(wav, 40), 2 * 2 * kFrame);   // data bytes
    EXPECT_EQ(static_cast<int16_t>(wav[44] | wav[45] << 8), 100);
    // The second frame starts at byte 44 + 3200 = 3244; the cast turns 0xff9c back into -100.
    EXPECT_EQ(static_cast<int16_t>(wav[44 + 2 * kFrame] | wav[45 + 2 * kFrame] << 8), -100);
    EXPECT_TRUE(std::filesystem::exists(folder / "s-1" / "app.wav"));
    EXPECT_TRUE(std::filesystem::exists(folder / "mix-1" / "mix.wav"));
    EXPECT_FALSE(std::filesystem::exists(folder / "mix-1" / "app.wav"));

    const auto summaryBytes = readAll(folder / "summary.json");
    const auto summary = json::parse(std::string(summaryBytes.begin(), summaryBytes.end()));
    // Without this flag the loop would pass when the session is absent from the summary.
    bool sawEscape = false;
    for (const auto& session : summary.at("sessions")) {
        if (session.at("sessionId") == "../escape") {
            sawEscape = true;
            EXPECT_NE(session.at("violations").dump().find("cannot name a file"), std::string::npos);
            // The session and its source are still summarised, just without a file name.
            EXPECT_FALSE(session.at("sources").at(0).contains("file"));
        }
    }
    EXPECT_TRUE(sawEscape);
    EXPECT_EQ(modeOf(folder / "summary.txt"), 0600u);
    // Written again over the old files: the same result, no temporaries left.
    recorder.write(folder);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder / "s-1")) ++entries;
    // mic.wav and app.wav; a leftover temporary would make it three or more.
    EXPECT_EQ(entries, 2u);
}

TEST(GatewayPeerRecorderTest, OutagesAreIntervalsEvenWhenToldTwice) {
    CaptureGatewayPeerRecorder recorder;
    recorder.noteOutage(5, false);  // not down: nothing ends
    recorder.noteOutage(10, true);
    recorder.noteOutage(12, true);  // already down
    recorder.noteOutage(40, false);
    recorder.noteOutage(50, true);
    using Outage = CaptureGatewayPeerRecorder::Outage;
    // The interval opens at the first report, 10, and not at the repeated 12; the last one is
    // still running and has no end.
    EXPECT_EQ(recorder.outages(), (std::vector<Outage>{{10, 40}, {50, std::nullopt}}));
    const auto outages = recorder.summaryJson().at("outages");
    ASSERT_EQ(outages.size(), 2u);
    EXPECT_EQ(outages[0].at("endMs"), 40);
    EXPECT_FALSE(outages[1].contains("endMs"));
}

TEST(GatewayPeerRecorderTest, PlainFileNames) {
    for (const char* good : {"s-1", "A_b.c", "0123456789abcdef"}) EXPECT_TRUE(isPlainFileName(good)) << good;
    // The last entry is the UTF-8 form of one accented letter, so bytes outside ASCII are refused.
    // A dot is refused at the start but allowed inside, as in A_b.c.
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "a\nb", "\xc3\xa9"}) {
        EXPECT_FALSE(isPlainFileName(bad)) << bad;
    }
    EXPECT_FALSE(isPlainFileName(std::string(129, 'a')));
}

}  // namespace
