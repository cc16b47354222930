// The lanes of two-lane and meeting-mix sessions: placement of each admitted
// chunk (repeats, short advances, drift and streaks, the floor and the
// cross-lane lookback), two-lane spool records, and the epoch and instance
// admission of callbacks, seen through the spooled lane frames.

#include <gtest/gtest.h>

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionPipelineSetup.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Kind = CaptureSourceKind;

// Builds 3200 bytes, which is 1600 equal 16-bit samples with the low byte first. Going through
// uint16_t gives the two's-complement bits of a negative sample: -100 is 0xff9c, stored as 9c ff.
// The length matters as much as the content, because the lanes count one such chunk as 100 ms, and
// the expected placements, gap ends and "ms=" values in this file rest on that.
std::vector<uint8_t> pcm(int16_t sample) {
    std::vector<uint8_t> data(3200);
    for (size_t i = 0; i < data.size(); i += 2) {
        data[i] = static_cast<uint8_t>(static_cast<uint16_t>(sample) & 0xff);
        data[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
    }
    return data;
}

// Passing nullopt leaves the chunk without a source timestamp, so the lane has to take its stamp
// from the callback instead. The chunk carries no host time and no echo flag unless a test sets
// one afterwards.
CaptureAudioChunk chunkAt(std::optional<int64_t> timestampMs, int16_t sample = 100) {
    CaptureAudioChunk chunk;
    chunk.data = pcm(sample);
    chunk.sourceTimestampMs = timestampMs;
    return chunk;
}

void scriptHandshakes(CaptureSessionTestBundle& bundle, bool twoLane, int count) {
    scriptMixLaneHandshakes(bundle, twoLane, count);
}

// Holds one started session over fake sources and an in-memory spool, and reads the results back
// from the appended records, the probe's counters and the recorded diagnostics. It runs the
// runtime to idle after each delivered chunk, so one chunk is placed before the next arrives.
// Tests that need chunks to pile up call the fake source directly instead.
class LaneSession {
public:
    // Sets exactly one of the two modes: two separate lanes by default, or one mixed stream when
    // passed false. The flags and the scripted handshakes have to be in place before
    // startedController(), because starting the session reads the configuration and performs the
    // handshake.
    explicit LaneSession(bool twoLane = true)
        : bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking}) {
        bundle.configuration.twoLaneEnabled = twoLane;
        bundle.configuration.meetingMixEnabled = !twoLane;
        scriptHandshakes(bundle, twoLane, 4);
        controller = bundle.startedController();
    }
    // Finishing in the destructor shuts the session down even when a fatal assertion makes the
    // test return early.
    ~LaneSession() { bundle.finish(controller); }

    void deliver(Kind kind, CaptureAudioChunk chunk) {
        FakeCaptureAudioSource& source = kind == Kind::microphone ? *bundle.microphone : *bundle.meetingAudio;
        // A fatal assertion here leaves just this helper, not the calling test. The test then goes
        // on, and its later checks on placements or counters fail as well.
        ASSERT_TRUE(source.deliver(std::move(chunk)));
        bundle.runtime().runUntilIdle();
    }
    // Returns copies in the order the spool appended them. In a meeting-mix session the mixed
    // stream is spooled under the meeting-audio kind, so records(Kind::meetingAudio) then gives
    // the mixed windows and not a lane of its own.
    std::vector<CaptureSpoolRecord> records(Kind kind) const {
        std::vector<CaptureSpoolRecord> found;
        for (const auto& record : bundle.spool->appended) {
            if (record.sourceKind == kind) found.push_back(record);
        }
        return found;
    }
    std::vector<int64_t> placements(Kind kind) const {
        std::vector<int64_t> found;
        for (const auto& record : records(kind)) found.push_back(record.sourceTimestampMs);
        return found;
    }
    CaptureLaneRepairCounters repair(Kind kind = Kind::microphone) {
        return Probe::laneRepairCounters(bundle, controller, kind);
    }
    std::optional<int64_t> epoch(Kind kind) { return Probe::laneEpoch(bundle, controller, kind); }
    CaptureClientSnapshot snapshot() {
        return bundle.run([this]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
    }

    // The bundle is declared before the controller, so it is destroyed after this reference to the
    // controller is released. Keep that order when adding members.
    CaptureSessionTestBundle bundle;
    std::shared_ptr<CaptureSessionController> controller;
};

TEST(CaptureSessionMixLaneTests, PlacementTable) {
    // The zero defaults let a row name just the counters it expects to move. The loop compares all
    // of the fields, so a counter left out of a row is asserted to be zero.
    struct Counters {
        int64_t overlapDrops = 0;
        int64_t duplicateDrops = 0;
        int64_t overlapShifts = 0;
        int64_t overlapShiftedMs = 0;
        int64_t overlapShiftDriftMs = 0;
        int64_t overlapReanchors = 0;
        int64_t invalidTimestampDrops = 0;
        int64_t laneReanchors = 0;
    };
    struct Row {
        const char* name;
        std::vector<std::optional<int64_t>> raw;  // microphone chunks in order; none: no timestamp
        std::vector<int64_t> placed;
        Counters counters;
        std::vector<std::string> dropLines;
        // The end of a run of drops counts the frames it lost; a re-anchor
        // over an overlap streak keeps its frame and is not one of them.
        std::vector<std::string> dropEndLines;
    };
    // The drift row shows most of the rules. After 1000, raw 1010 overlaps by 90 and is shifted to
    // 1100; raw 1020 overlaps by 90 again, reaches 1200 and brings the drift to 180. Another 90
    // would make 270, over 200, so 1030, 1040 and 1050 are dropped, and 1060 is placed at 1300 as
    // a re-anchor. That clears the drift, which is why the row expects two shifts and 180 ms
    // shifted but a final drift of zero.
    const Row rows[] = {
        {"full advances", {1000, 1100, 1200}, {1000, 1100, 1200}, {}, {}},
        {"an overlap of 50 is shifted to the lane's end", {1000, 1050}, {1000, 1100},
         {.overlapShifts = 1, .overlapShiftedMs = 50, .overlapShiftDriftMs = 50, .laneReanchors = 1}, {}},
        {"exact repeats are dropped", {1000, 1000, 1000, 1100}, {1000, 1100},
         {.overlapDrops = 2, .duplicateDrops = 2},
         {"lane=microphone epoch=1 kind=duplicate raw_delta_ms=0 expected_ms=100 overlap_ms=100"},
         {"lane=microphone epoch=1 kind=duplicate dropped=2 ms=200"}},
        {"drift over 200 drops three, then re-anchors",
         {1000, 1010, 1020, 1030, 1040, 1050, 1060},
         {1000, 1100, 1200, 1300},
         {.overlapDrops = 3, .overlapShifts = 2, .overlapShiftedMs = 180, .overlapReanchors = 1, .laneReanchors = 1},
         {"lane=microphone epoch=1 kind=overlap raw_delta_ms=10 expected_ms=100 overlap_ms=90",
          "lane=microphone epoch=1 kind=overlap_streak reanchor=1"},
         {"lane=microphone epoch=1 kind=overlap dropped=3 ms=300"}},
        {"an advance of 99 is no overlap but lifted by 1", {1000, 1099}, {1000, 1100}, {.laneReanchors = 1}, {}},
        {"a negative timestamp is an invalid frame", {-5, 1000}, {1000}, {.invalidTimestampDrops = 1},
         {"lane=microphone epoch=1 kind=invalidFrame"},
         {"lane=microphone epoch=1 kind=invalidFrame dropped=1 ms=100"}},
        {"stamps from the callback are never repeats", {std::nullopt, std::nullopt}, {0, 100}, {.laneReanchors = 1}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new session for each row starts the counters, the epoch and the diagnostics afresh, so
        // no row sees the lane end or the drift of the one before it.
        LaneSession session;
        for (const auto& raw : row.raw) session.deliver(Kind::microphone, chunkAt(raw));
        EXPECT_EQ(session.placements(Kind::microphone), row.placed);
        const CaptureLaneRepairCounters repair = session.repair();
        // An exact repeat counts in both overlapDrops and duplicateDrops, so two repeats give 2
        // and 2. An overlap dropped for too much drift counts in overlapDrops alone.
        EXPECT_EQ(repair.overlapDrops, row.counters.overlapDrops);
        EXPECT_EQ(repair.duplicateDrops, row.counters.duplicateDrops);
        EXPECT_EQ(repair.overlapShifts, row.counters.overlapShifts);
        EXPECT_EQ(repair.overlapShiftedMs, row.counters.overlapShiftedMs);
        EXPECT_EQ(repair.overlapShiftDriftMs, row.counters.overlapShiftDriftMs);
        EXPECT_EQ(repair.overlapReanchors, row.counters.overlapReanchors);
        EXPECT_EQ(repair.invalidTimestampDrops, row.counters.invalidTimestampDrops);
        EXPECT_EQ(repair.laneReanchors, row.counters.laneReanchors);
        // The whole list is compared, so an extra line fails the row. A run of drops logs one line
        // at its first frame and one end line, with the total, once a frame is placed again:
        // repeats at 1000 and 1000 followed by 1100 give a single "dropped=2 ms=200".
        EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_drop"), row.dropLines);
        EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_drop_end"), row.dropEndLines);
    }
}

TEST(CaptureSessionMixLaneTests, FloorFollowsTheOtherLaneWithinTheLookback) {
    // The third chunk is a full advance within its own lane (8900 to 9000), so nothing but the
    // other lane can move it. The floor is the higher of the lane's own end, 9000, and the other
    // lane's end less 500, here 10000 - 500 = 9500. The microphone chunk at 9900 stays where it
    // is, because the meeting lane's end lies well below it.
    LaneSession session;
    session.deliver(Kind::meetingAudio, chunkAt(8900));
    session.deliver(Kind::microphone, chunkAt(9900));
    session.deliver(Kind::meetingAudio, chunkAt(9000));
    EXPECT_EQ(session.placements(Kind::meetingAudio), (std::vector<int64_t>{8900, 9500}))
        << "the meeting lane's own end is 9000, the microphone's 10000: the floor is 9500";
    EXPECT_EQ(session.placements(Kind::microphone), (std::vector<int64_t>{9900}));
}

TEST(CaptureSessionMixLaneTests, TwoLaneRecordsCarryTheirLaneFacts) {
    // Both chunks claim verified echo cancellation, so the different results come from the lane
    // and not from the input. The microphone chunk without a timestamp follows the meeting chunk,
    // which also shows that each lane numbers its frames separately: it gets sequence 2, not 3.
    LaneSession session;
    CaptureAudioChunk microphone = chunkAt(1000);
    microphone.echoCancellationVerified = true;
    session.deliver(Kind::microphone, microphone);
    CaptureAudioChunk meeting = chunkAt(1000);
    meeting.echoCancellationVerified = true;
    session.deliver(Kind::meetingAudio, meeting);
    CaptureAudioChunk fallback = chunkAt(std::nullopt);
    session.deliver(Kind::microphone, fallback);
    const auto mic = session.records(Kind::microphone);
    const auto meet = session.records(Kind::meetingAudio);
    ASSERT_EQ(mic.size(), 2u);
    ASSERT_EQ(meet.size(), 1u);
    EXPECT_EQ(mic[0].sequence, 1);
    // The event id is built from the session, the source, the epoch and the sequence, so two
    // frames of one source differ in it even when their audio and timestamps are equal.
    EXPECT_EQ(mic[0].eventId, "session-1:mic-1:e1:s1");
    EXPECT_EQ(mic[0].echoVerified, std::optional<bool>(true));
    EXPECT_EQ(mic[0].hostTimeMs, std::optional<int64_t>(1000)) << "a real stamp is carried";
    EXPECT_FALSE(meet[0].echoVerified.has_value()) << "a meeting-audio frame never carries echo verification";
    EXPECT_FALSE(mic[1].hostTimeMs.has_value()) << "a fallback stamp is not carried";
    EXPECT_EQ(mic[1].sequence, 2);
}

TEST(CaptureSessionMixLaneTests, TwoLaneSpoolFullLeavesAOneFrameGapAndTheNextSequence) {
    LaneSession session;
    session.deliver(Kind::microphone, chunkAt(1000));
    // The failure is armed after the first chunk is stored, so it hits the append of the second
    // one. That frame has already taken sequence 2 and the span 1100 to 1200 when the append is
    // refused, and neither is given back: the gap covers exactly that sequence and span, and the
    // next frame is number 3.
    session.bundle.spool->failNext(InMemorySpoolState::Operation::append, CaptureSpoolError::capacityExceeded());
    session.deliver(Kind::microphone, chunkAt(1100));
    session.deliver(Kind::microphone, chunkAt(1200));
    const auto mic = session.records(Kind::microphone);
    ASSERT_EQ(mic.size(), 2u);
    EXPECT_EQ(mic[1].sequence, 3);
    EXPECT_EQ(mic[1].sourceTimestampMs, 1200) << "the next chunk is judged against the last placed one";
    ASSERT_EQ(session.bundle.spool->recordedGaps.size(), 1u);
    EXPECT_EQ(session.bundle.spool->recordedGaps[0],
              (CaptureSessionGap{"session-1", "mic-1", Kind::microphone, 1, 2, 2, 1100, 1200, CaptureGapReason::spoolFull}));
}

TEST(CaptureSessionMixLaneTests, ARunOfFramesLostToAFullSpoolIsOneGap) {
    LaneSession session;
    session.deliver(Kind::microphone, chunkAt(1000));
    // Three refused appends take sequences 2, 3 and 4 for the chunks at 1100, 1200 and 1300. The
    // chunk at 1400 is stored as 5, so two records remain around one gap from 2 to 4. The gaps are
    // read from the session snapshot here, which holds the merged view.
    session.bundle.spool->failNext(InMemorySpoolState::Operation::append, CaptureSpoolError::capacityExceeded(), 3);
    for (int64_t t : {1100, 1200, 1300, 1400}) session.deliver(Kind::microphone, chunkAt(t));
    const auto mic = session.records(Kind::microphone);
    ASSERT_EQ(mic.size(), 2u);
    EXPECT_EQ(mic[1].sequence, 5);
    const auto gaps = session.snapshot().session->gaps;
    ASSERT_EQ(gaps.size(), 1u) << "merged, not one gap per frame";
    EXPECT_EQ(gaps[0].startSequence, 2);
    EXPECT_EQ(gaps[0].endSequence, 4);
    EXPECT_EQ(gaps[0].reason, CaptureGapReason::spoolFull);
}

TEST(CaptureSessionMixLaneTests, MixFloorIsNeverBelowTheCommittedEnd) {
    // Uses the mix mode, where both lanes feed windows of 100 ms. The first four chunks complete
    // the windows at 0 and 100, so 200 is the committed end: time before it has already been
    // spooled and can't be rendered again.
    LaneSession session(false);
    session.deliver(Kind::microphone, chunkAt(0));
    session.deliver(Kind::meetingAudio, chunkAt(0));
    session.deliver(Kind::microphone, chunkAt(100));
    session.deliver(Kind::meetingAudio, chunkAt(100));
    ASSERT_EQ(session.records(Kind::meetingAudio).size(), 2u) << "two windows rendered";
    // The meeting lane restarts under a new epoch and starts its stamps anew.
    ASSERT_TRUE(session.bundle.meetingAudio->reportRestart(
        CaptureSourceRestartEvent{"meeting-1", Kind::meetingAudio, 2, true, "device_changed", false}));
    session.bundle.runtime().runUntilIdle();
    // Raw 0 lies 200 ms behind the committed end. The restart lets the lane begin its stamps anew,
    // and the floor lifts the chunk to 200, where it meets the microphone chunk delivered next.
    // Without the floor it would land in windows that are already written.
    session.deliver(Kind::meetingAudio, chunkAt(0));
    session.deliver(Kind::microphone, chunkAt(200));
    const auto mixed = session.records(Kind::meetingAudio);
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(mixed[2].sourceTimestampMs, 200) << "pushed forward to the committed end, not refused as late";
    EXPECT_EQ(session.repair(Kind::meetingAudio).overlapDrops, 0);
    EXPECT_EQ(mixed[2].sourceEpoch, 1) << "the mixed stream keeps its first epoch";
}

// ---- admission ----------------------------------------------------------------------

TEST(CaptureSessionMixLaneTests, ANewerEpochOfTheRunningInstanceRepairsTheLane) {
    // The fake stamps its audio with epoch 5 while the session still expects 1, because the
    // session refuses a report for a source id it does not know. The audio itself is then the one
    // sign that the source restarted.
    LaneSession session;
    // The report is lost (it names no source of the session) but the source
    // stamps its audio with the new epoch from now on.
    ASSERT_TRUE(session.bundle.microphone->reportRestart(
        CaptureSourceRestartEvent{"mic-9", Kind::microphone, 5, true, "device_changed", false}));
    session.bundle.runtime().runUntilIdle();
    session.deliver(Kind::microphone, chunkAt(1000));
    session.deliver(Kind::microphone, chunkAt(1100));
    // The first chunk raises the expected epoch from 1 to 5, and the second already matches it.
    // Two chunks therefore give one divergence and one repair, and both records carry epoch 5.
    EXPECT_EQ(session.epoch(Kind::microphone), 5);
    const CaptureLaneRepairCounters repair = session.repair();
    EXPECT_EQ(repair.epochDivergences, 1);
    EXPECT_EQ(repair.epochRepairs, 1);
    const auto mic = session.records(Kind::microphone);
    ASSERT_EQ(mic.size(), 2u);
    EXPECT_EQ(mic[0].sourceEpoch, 5);
    // The line shows the state found before the repair, hence expectedEpoch=1. The field
    // runningInstance=true is what permits the repair: the same newer epoch from a superseded
    // instance is dropped.
    EXPECT_EQ(session.bundle.diagnostics->details("mix_lane_epoch_divergence"),
              std::vector<std::string>{
                  "kind=microphone callbackEpoch=5 expectedEpoch=1 lifecycle=active runningInstance=true"});
    const auto refused = session.bundle.diagnostics->details("source_restart_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "kind=microphone restartEpoch=5 expectedEpoch=1 lifecycle=active reason=unknown_source deferred=false");
}

TEST(CaptureSessionMixLaneTests, OlderEpochsAreStaleUnlessTheStrandedInstanceSendsThem) {
    for (const bool stranded : {false, true}) {
        SCOPED_TRACE(stranded ? "the stranded instance keeps flowing" : "an older instance is stale");
        LaneSession session;
        // A replacement raises the microphone to epoch 2; its start fails when stranding.
        if (stranded) session.bundle.microphone->starts.enqueueError(CaptureFoundation::PlatformError("hal", -50));
        auto restart = session.bundle.runtime().spawn([&session]() -> awaitable<int64_t> {
            co_return co_await session.controller->restartSource(Kind::microphone);
        });
        session.bundle.runtime().runUntilIdle();
        // Checks that the restart has ended and not that it succeeded, because in the stranded
        // case it ends after the failed start.
        ASSERT_TRUE(restart.isFinished());
        ASSERT_EQ(session.epoch(Kind::microphone), 2);
        // Results are counted from here, so the check does not depend on what was spooled before
        // the old instance delivers.
        const size_t before = session.records(Kind::microphone).size();
        for (int64_t t : {1000, 1100}) {
            // Delivers through the callback handed over at the first start (index 0), as an
            // instance would whose audio keeps arriving after the session has moved on to another
            // one.
            ASSERT_TRUE(session.bundle.microphone->deliverThroughStart(0, chunkAt(t)));
            session.bundle.runtime().runUntilIdle();
        }
        const CaptureLaneRepairCounters repair = session.repair();
        if (stranded) {
            EXPECT_EQ(session.records(Kind::microphone).size(), before + 2) << "admitted";
            // Each admitted chunk diverges and is repaired again, since the stranded instance goes
            // on sending epoch 1. Two chunks count two of each, while the log keeps one line for
            // the episode.
            EXPECT_EQ(repair.epochDivergences, 2);
            EXPECT_EQ(repair.epochRepairs, 2);
            EXPECT_EQ(session.bundle.diagnostics->count("mix_lane_epoch_divergence"), 1u) << "once per episode";
        } else {
            EXPECT_EQ(session.records(Kind::microphone).size(), before);
            EXPECT_EQ(repair.staleEpochDrops, 2);
            EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_drop"),
                      std::vector<std::string>{"lane=microphone epoch=1 kind=staleEpoch"});
        }
    }
}

TEST(CaptureSessionMixLaneTests, CallbacksOfASupersededInstanceAreDroppedOncePerEpisode) {
    // Epoch 2 equals the expected one and epoch 5 is newer, so neither could be refused for being
    // old. Both are dropped, because the instance that delivers decides whether a callback belongs
    // to the lane, before its epoch can lead to a repair.
    for (const int64_t oldEpoch : {int64_t{2}, int64_t{5}}) {
        SCOPED_TRACE(oldEpoch == 2 ? "the expected epoch from an instance that no longer owns the lane"
                                   : "a newer epoch from an instance that no longer owns the lane");
        LaneSession session;
        // The handler has to be taken before the restart, since afterwards the fake holds the one
        // belonging to the replacement. Calling the old handler later changes the epoch stamped by
        // the first instance and not that of the running one.
        const CaptureSourceRestartHandler firstStart = session.bundle.microphone->onSourceRestart();
        auto restart = session.bundle.runtime().spawn([&session]() -> awaitable<int64_t> {
            co_return co_await session.controller->restartSource(Kind::microphone);
        });
        session.bundle.runtime().runUntilIdle();
        ASSERT_TRUE(restart.isFinished());
        ASSERT_EQ(session.epoch(Kind::microphone), 2);
        // The first instance stamps a later epoch (its report names no source of the session).
        firstStart(CaptureSourceRestartEvent{"mic-9", Kind::microphone, oldEpoch, true, "device_changed", false});
        session.bundle.runtime().runUntilIdle();
        const size_t before = session.records(Kind::microphone).size();
        for (int64_t t : {1000, 1100}) {
            ASSERT_TRUE(session.bundle.microphone->deliverThroughStart(0, chunkAt(t)));
            session.bundle.runtime().runUntilIdle();
        }
        EXPECT_EQ(session.records(Kind::microphone).size(), before);
        const CaptureLaneRepairCounters repair = session.repair();
        // Both chunks are counted, though they share one log line. The zero repairs and the
        // unchanged epoch matter most for epoch 5: a repair there would raise the lane to 5 and
        // make the running instance's own epoch 2 look stale.
        EXPECT_EQ(repair.supersededInstanceDrops, 2);
        EXPECT_EQ(repair.epochRepairs, 0);
        EXPECT_EQ(session.epoch(Kind::microphone), 2) << "no repair from an instance that is not running";
        EXPECT_EQ(session.bundle.diagnostics->details("mix_lane_callback_dropped"),
                  std::vector<std::string>{"kind=microphone reason=superseded_instance callbackEpoch=" +
                                           std::to_string(oldEpoch) + " expectedEpoch=2 lifecycle=active"});
        // The running instance's callbacks still flow.
        session.deliver(Kind::microphone, chunkAt(1200));
        EXPECT_EQ(session.records(Kind::microphone).size(), before + 1);
    }
}

// A start opens a new diagnostic episode: a superseded instance's callbacks
// right after a second restart (well within the quiet time that ends an
// episode) are logged and counted again.
TEST(CaptureSessionMixLaneTests, AStartOpensANewDiagnosticEpisode) {
    // The two passes restart the lane to epochs 2 and 3. In each pass the replaced instance stamps
    // the epoch that is expected at that moment, so its callbacks are dropped for their instance
    // and not as stale, and the log lines of the two episodes differ just in their epochs.
    LaneSession session;
    // Restarts the microphone, then has the instance it replaced stamp the
    // new epoch (its report names no source of the session) and deliver.
    const auto restartAndHearTheOldInstance = [&session](size_t oldStart) {
        // Takes the handler of the instance that is about to be replaced, so it has to run before
        // the restart. The index oldStart must name that same instance: 0 on the first pass, and 1
        // on the second, when the first replacement is replaced in turn.
        const CaptureSourceRestartHandler oldInstance = session.bundle.microphone->onSourceRestart();
        auto task = session.bundle.runtime().spawn([&session]() -> awaitable<int64_t> {
            co_return co_await session.controller->restartSource(Kind::microphone);
        });
        session.bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // A fatal assertion returns from the lambda alone. The checks after each call would then
        // fail on the epoch or on the episode count.
        ASSERT_FALSE(task.error());
        const int64_t epoch = *session.epoch(Kind::microphone);
        oldInstance(CaptureSourceRestartEvent{"mic-9", Kind::microphone, epoch, true, "device_changed", false});
        session.bundle.runtime().runUntilIdle();
        ASSERT_TRUE(session.bundle.microphone->deliverThroughStart(oldStart, chunkAt(1000)));
        session.bundle.runtime().runUntilIdle();
    };
    restartAndHearTheOldInstance(0);
    ASSERT_EQ(session.repair().diagnosticEpisodes, 1);
    session.bundle.clocks.advance(1000);
    restartAndHearTheOldInstance(1);
    ASSERT_EQ(session.epoch(Kind::microphone), 3);
    const CaptureLaneRepairCounters repair = session.repair();
    EXPECT_EQ(repair.supersededInstanceDrops, 2);
    EXPECT_EQ(repair.diagnosticEpisodes, 2) << "one episode before the second start, one after it";
    EXPECT_EQ(session.bundle.diagnostics->details("mix_lane_callback_dropped"),
              (std::vector<std::string>{
                  "kind=microphone reason=superseded_instance callbackEpoch=2 expectedEpoch=2 lifecycle=active",
                  "kind=microphone reason=superseded_instance callbackEpoch=3 expectedEpoch=3 lifecycle=active"}));
}

TEST(CaptureSessionMixLaneTests, MailboxOverflowIsCountedOnceAndItsLostChunksBecomeAGap) {
    LaneSession session;
    // Calls the fake source directly and runs the runtime afterwards, so the callbacks queue up.
    // Going through LaneSession::deliver would empty the mailbox after each chunk, and it would
    // never fill. The mailbox takes 128 of the 130 chunks, yet deliver() returns true for the last
    // two as well, so the loss shows in the counter, the log line and the gap.
    for (int64_t i = 0; i < 130; ++i) {
        ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(1000 + i * 100)));
    }
    session.bundle.runtime().runUntilIdle();
    EXPECT_EQ(session.records(Kind::microphone).size(), 128u);
    // Two chunks were lost but one overflow is counted, because the count is of the episode and
    // not of its chunks.
    EXPECT_EQ(Probe::mixRepairSessionCounts(session.bundle, session.controller).mailboxOverflows, 1);
    EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_drop"),
              std::vector<std::string>{"kind=mailboxCapacityExceeded"});
    ASSERT_EQ(session.bundle.spool->recordedGaps.size(), 1u);
    // The gap names the numbers the lost chunks would have had, 129 and 130, without using them
    // up. This differs from a spoolFull gap, where the frame had its number before the append
    // failed: there the frame after gap 2 is number 3, while here the next frame is 129 again.
    const CaptureSessionGap gap = session.bundle.spool->recordedGaps[0];
    EXPECT_EQ(gap.startSequence, 129);
    EXPECT_EQ(gap.endSequence, 130);
    EXPECT_EQ(gap.reason, CaptureGapReason::sourceInterrupted);
    session.deliver(Kind::microphone, chunkAt(1000 + 130 * 100));
    EXPECT_EQ(session.records(Kind::microphone).back().sequence, 129)
        << "the mark takes no numbers: the next frame follows the last one spooled";
}

// The frames of one source the gateway received, by sequence, each counted
// as often as it was sent.
std::map<int64_t, int> framesSent(FakeCaptureGatewayTransport& transport, const std::string& sourceId) {
    std::map<int64_t, int> sent;
    // Frames can leave by three ways: single sends, messages and batches. All three are added up,
    // so a frame sent once alone and once in a batch shows a count of 2 and fails against
    // eachOnce().
    auto add = [&](const CaptureIngestFrame& frame) {
        if (frame.sourceId == sourceId) sent[frame.sequence] += 1;
    };
    for (const auto& call : transport.sends.calls()) add(std::get<0>(call));
    for (const auto& call : transport.messages.calls()) add(std::get<0>(call));
    for (const auto& call : transport.batches.calls()) {
        for (const auto& frame : std::get<0>(call).frames) add(frame);
    }
    return sent;
}

// Sequences from..to, each sent once.
std::map<int64_t, int> eachOnce(int64_t from, int64_t to) {
    std::map<int64_t, int> sent;
    // Both ends are included, so eachOnce(1, 67) has 67 entries. Comparing whole maps reveals a
    // missing, an extra or a repeated sequence in one check.
    for (int64_t sequence = from; sequence <= to; ++sequence) sent[sequence] = 1;
    return sent;
}

// A full mailbox over the encrypted spool, which refuses a frame that does
// not follow its source's last sequence: the window the mailbox dropped
// leaves a mark in a two-lane session, and the lanes go on spooling after
// it with no frame lost or refused.
TEST(CaptureSessionMixLaneTests, AfterAMailboxDropTheLanesGoOnSpoolingOverTheEncryptedSpool) {
    struct Row {
        const char* name;
        bool twoLane;
    };
    const Row rows[] = {{"two lanes", true}, {"meeting mix", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared first so that it is destroyed last: the spool keeps its files in this directory
        // for as long as the bundle and the spool object exist.
        TemporaryDirectory directory("mailbox-drop");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::none});
        bundle.configuration.twoLaneEnabled = row.twoLane;
        bundle.configuration.meetingMixEnabled = !row.twoLane;
        const std::shared_ptr<CaptureEncryptedSpool> spool = fileSpool(directory.path());
        // The encrypted spool has to be set before the controller is started. It enforces the
        // sequence order that the in-memory spool of the other tests isn't relied on to check, so
        // a mark that used up a number would surface here as a refused append.
        bundle.configuration.spool = spool;
        scriptHandshakes(bundle, row.twoLane, 1);
        auto controller = bundle.startedController();
        // 65 windows of both lanes queued before the controller takes any:
        // the mailbox holds 128 callbacks, so window 64 of each lane is dropped.
        for (int64_t window = 0; window < 65; ++window) {
            // Both lanes share one mailbox, so 65 windows make 130 callbacks. The first 128 are
            // windows 0 to 63 of both lanes, and the last two, window 64 of each lane, find it
            // full.
            ASSERT_TRUE(bundle.microphone->deliver(chunkAt(1000 + window * 100)));
            ASSERT_TRUE(bundle.meetingAudio->deliver(chunkAt(1000 + window * 100, -100)));
        }
        bundle.runtime().runUntilIdle();
        ASSERT_EQ(Probe::mixRepairSessionCounts(bundle, controller).mailboxOverflows, 1);
        // Then three windows taken one at a time.
        for (int64_t window = 65; window < 68; ++window) {
            EXPECT_TRUE(bundle.microphone->deliver(chunkAt(1000 + window * 100))) << "window " << window;
            EXPECT_TRUE(bundle.meetingAudio->deliver(chunkAt(1000 + window * 100, -100))) << "window " << window;
            bundle.runtime().runUntilIdle();
        }
        // A refused append fails the mix and with it the session.
        EXPECT_EQ(bundle.diagnostics->details("meeting_mix_failed"), std::vector<std::string>{});
        EXPECT_EQ(bundle.diagnostics->details("spool_append_failed"), std::vector<std::string>{});
        const CaptureClientSnapshot snapshot = bundle.run(
            [&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active);
        if (row.twoLane) {
            // Each lane: 64 frames, the mark of the dropped window, then the
            // three windows after it under the next sequences.
            for (const char* sourceId : {"mic-1", "meeting-1"}) {
                SCOPED_TRACE(sourceId);
                // Windows 0 to 63 take sequences 1 to 64, and windows 65 to 67 take 65 to 67. The
                // dropped window leaves no hole in the numbers sent.
                EXPECT_EQ(framesSent(*bundle.transport, sourceId), eachOnce(1, 67));
            }
            std::vector<std::pair<std::string, CaptureGapReason>> marks;
            for (const CaptureSessionGap& gap : spool->gaps("session-1")) {
                marks.emplace_back(gap.sourceId, gap.reason);
                // The mark names 65 on both lanes, the number the dropped window would have had,
                // and the next stored frame carries 65 too. The mark records lost time and does
                // not reserve a sequence.
                EXPECT_EQ(gap.startSequence, 65);
                EXPECT_EQ(gap.endSequence, 65);
            }
            EXPECT_EQ(marks, (std::vector<std::pair<std::string, CaptureGapReason>>{
                                 {"meeting-1", CaptureGapReason::sourceInterrupted},
                                 {"mic-1", CaptureGapReason::sourceInterrupted}}));
        } else {
            // The mix spools each window that reached it, 67 of the 68, under
            // the next sequence; it marks nothing.
            EXPECT_TRUE(spool->gaps("session-1").empty());
            EXPECT_EQ(framesSent(*bundle.transport, "meeting-1"), eachOnce(1, 67));
        }
        bundle.finish(controller);
    }
}

}  // namespace
