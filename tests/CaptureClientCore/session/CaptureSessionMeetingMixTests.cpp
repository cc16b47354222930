// Meeting-mix sessions on fake sources: the checkpoint saved before every
// mixed append, windows rendered into the spool, a failing or full spool,
// restoration with fresh epochs, and a relaunch after every window with the
// real mixer and the real encrypted spool, compared byte for byte.

#include <gtest/gtest.h>

#include "CaptureClientCore/pilot/LaneRecorderFactory.h"
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Operation = InMemorySpoolState::Operation;

// Builds 1600 identical 16-bit samples, low byte first; the chunks that use it are stamped 100 ms
// apart and each fills one mixer window. The casts through uint16_t keep the sign bits out of the
// byte split: -500 is 0xFE0C, so the bytes are 0x0C, then 0xFE. Constant samples let a test state
// the expected mix as one number.
std::vector<uint8_t> pcm(int16_t sample) {
    std::vector<uint8_t> data(3200);
    for (size_t i = 0; i < data.size(); i += 2) {
        data[i] = static_cast<uint8_t>(static_cast<uint16_t>(sample) & 0xff);
        data[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
    }
    return data;
}

// Timestamps are given as multiples of 100, so a chunk covers exactly one window and never
// straddles two.
CaptureAudioChunk chunkAt(int64_t timestampMs, int16_t sample) {
    CaptureAudioChunk chunk;
    chunk.data = pcm(sample);
    chunk.sourceTimestampMs = timestampMs;
    return chunk;
}

// Must run before the controller starts, once for each start the test will make: the relaunch test
// calls it twice on one bundle.
void scriptHandshake(CaptureSessionTestBundle& bundle, bool twoLane) { scriptMixLaneHandshakes(bundle, twoLane); }

// One meeting-mix controller on the bundle's clocks.
class MixSession {
public:
    explicit MixSession(Spool spool = Spool::gapTracking)
        : bundle({CaptureSourcePlan::microphoneAndApplication, spool}) {
        // The flag and the scripted handshake have to be in place before startedController(),
        // which returns a controller that has already started.
        bundle.configuration.meetingMixEnabled = true;
        scriptHandshake(bundle, false);
        controller = bundle.startedController();
    }
    // Finishes the controller while the bundle's runtime, spool and sources still exist; members
    // are destroyed only after this body returns.
    ~MixSession() { bundle.finish(controller); }

    // Both lanes of the window at `startMs`, then the drain runs.
    void window(int64_t startMs, int16_t microphone = 1000, int16_t meeting = 2000) {
        // Both lanes are queued before the runtime turns, so a single drain finds the window
        // complete. The defaults give a mixed sample of 1000 + 2000 = 3000. A failed ASSERT leaves
        // only this helper, not the calling test.
        ASSERT_TRUE(bundle.microphone->deliver(chunkAt(startMs, microphone)));
        ASSERT_TRUE(bundle.meetingAudio->deliver(chunkAt(startMs, meeting)));
        bundle.runtime().runUntilIdle();
    }
    std::vector<CaptureSpoolRecord> mixed() const {
        std::vector<CaptureSpoolRecord> found;
        // Returns copies in append order, so a result taken earlier does not change when a later
        // window is spooled. Records of another kind are skipped here, which is why a test that
        // wants to rule them out must look at the whole appended list.
        for (const auto& record : bundle.spool->appended) {
            if (record.sourceKind == CaptureSourceKind::meetingAudio) found.push_back(record);
        }
        return found;
    }
    CaptureClientSnapshot snapshot() {
        // The controller answers through a coroutine, so the call is run on the bundle's runtime
        // and hands back a value. Reading it can therefore let other queued work proceed.
        return bundle.run([this]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
    }
    size_t mixerWindowCount() { return Probe::mixerWindowCount(bundle, controller); }
    int64_t mixerCommittedEndMs() { return Probe::mixerCommittedEndMs(bundle, controller); }
    std::map<std::string, int64_t> issuedSequences() {
        return bundle.run([this]() -> awaitable<std::map<std::string, int64_t>> {
            co_return co_await controller->issuedSequencesValue();
        });
    }

    // Declared before the controller so that it is built first and destroyed last; the constructor
    // body needs it to create the controller.
    CaptureSessionTestBundle bundle;
    std::shared_ptr<CaptureSessionController> controller;
};

// Follows the normal path for two windows. The start must leave a checkpoint at sequence 0 before
// any audio, and each rendered window must then take the next sequence, carry the window's own
// start time and reach the spool only after a state save.
TEST(CaptureSessionMeetingMixTests, StartSavesTheCheckpointAndEachWindowIsSpooledAfterTheLaneSave) {
    MixSession session;
    ASSERT_EQ(session.snapshot().lifecycle, CaptureClientLifecycle::active) << "a meeting-mix session starts and runs";
    ASSERT_EQ(session.bundle.spool->mixerStates.count("session-1"), 1u);
    const CaptureMeetingMixState initial = session.bundle.spool->mixerStates.at("session-1");
    EXPECT_EQ(initial.sourceId, "meeting-1");
    EXPECT_EQ(initial.sourceEpoch, 1);
    EXPECT_EQ(initial.committedSequence, 0);

    session.window(0);
    session.window(100, -500, 700);
    const auto records = session.mixed();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].sequence, 1);
    EXPECT_EQ(records[0].eventId, "session-1:meeting-1:e1:s1");
    EXPECT_EQ(records[0].sourceTimestampMs, 0);
    EXPECT_EQ(records[0].audio.bytes(), pcm(3000)) << "the two lanes are summed";
    EXPECT_EQ(records[1].sequence, 2);
    EXPECT_EQ(records[1].sourceTimestampMs, 100);
    // Signed lanes add as signed numbers: -500 + 700 = 200.
    EXPECT_EQ(records[1].audio.bytes(), pcm(200));
    EXPECT_FALSE(records[1].echoVerified.has_value());
    EXPECT_FALSE(records[1].hostTimeMs.has_value());
    // Every mixed append follows a save of the state that holds its window.
    EXPECT_EQ(session.bundle.spool->mixerJournal,
              (std::vector<std::string>{"state:0", "state:0", "mixed:1", "state:1", "mixed:2"}));
    // The last journaled save was state:1, yet the stored checkpoint says 2. The append of
    // sequence 2 carried its own post state, so frame and checkpoint move forward together without
    // a further save.
    EXPECT_EQ(session.bundle.spool->mixerStates.at("session-1").committedSequence, 2);
    EXPECT_EQ(session.issuedSequences().at("meeting-1"), 2);
    // mixed() filters by kind, so equal sizes mean that nothing but mixed frames was appended,
    // neither microphone audio nor anything else.
    EXPECT_TRUE(session.bundle.spool->appended.size() == records.size()) << "no lane frame is spooled in a mix";
}

// Makes three windows ready at once, so one drain has to commit them in turn. The good run checks
// that each append commits only its own window; the failing run checks that a refused first append
// commits none of the three.
TEST(CaptureSessionMeetingMixTests, FlushOfThreeReadyWindowsAndAFailingAppend) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the first append fails" : "three windows");
        MixSession session;
        // The microphone lane alone completes no window while the clock stands still, so after
        // this drain three windows are open and nothing has been appended.
        for (int64_t start : {0, 100, 200}) ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(start, 10)));
        session.bundle.runtime().runUntilIdle();
        // Armed only after the microphone drain, so the fault meets the append of the first
        // window. diskFull ends the mix, whereas capacityExceeded in the next test costs only one
        // window.
        if (failing) session.bundle.spool->failNext(Operation::append, CaptureSpoolError::diskFull());
        for (int64_t start : {0, 100, 200}) ASSERT_TRUE(session.bundle.meetingAudio->deliver(chunkAt(start, 20)));
        session.bundle.runtime().runUntilIdle();
        const auto records = session.mixed();
        if (!failing) {
            ASSERT_EQ(records.size(), 3u);
            const auto& posts = session.bundle.spool->mixedPostStates;
            ASSERT_EQ(posts.size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(records[i].sequence, static_cast<int64_t>(i) + 1);
                EXPECT_EQ(records[i].sourceTimestampMs, static_cast<int64_t>(i) * 100);
                EXPECT_EQ(posts[i].committedSequence, records[i].sequence) << "each append carries its own post state";
                // The post state ends where its own window ends, not where the flush ends: the
                // appends carry 100, 200 and 300. A post state taken from the whole flush would
                // show 300 in all three and skip windows after a crash between appends.
                EXPECT_EQ(posts[i].mixer.committedEndMs(), static_cast<int64_t>(i + 1) * 100);
            }
            EXPECT_EQ(session.mixerWindowCount(), 0u);
            continue;
        }
        EXPECT_TRUE(records.empty());
        // Accepts either a missing entry or a zero, since both say that no sequence was issued for
        // the refused frame.
        EXPECT_EQ(session.issuedSequences().count("meeting-1") ? session.issuedSequences().at("meeting-1") : 0, 0);
        // The count is still three because the failed append removed nothing and the two later
        // windows were not committed past it. Going on after the first failure would have left a
        // hole in the sequence.
        EXPECT_EQ(session.mixerWindowCount(), 3u) << "the live mixer keeps the window the spool refused";
        EXPECT_EQ(session.snapshot().lifecycle, CaptureClientLifecycle::error);
        EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_failure"),
                  std::vector<std::string>{"kind=CaptureSpoolError"});
        EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_failed"),
                  std::vector<std::string>{"type=CaptureSpoolError"});
        EXPECT_FALSE(session.bundle.microphone->isCapturing()) << "the sources are fenced";
        EXPECT_FALSE(session.bundle.meetingAudio->isCapturing());
    }
}

// A spool without room is a loss the session can describe, not an error. The lost window gives up
// its sequence and its time range to a recorded gap, and the frames after it carry on with the
// next number.
TEST(CaptureSessionMeetingMixTests, AFullSpoolLosesOneWindowAsAGapAndTheMixGoesOn) {
    MixSession session;
    session.window(0);
    session.bundle.spool->failNext(Operation::append, CaptureSpoolError::capacityExceeded());
    ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(100, 1000)));
    ASSERT_TRUE(session.bundle.meetingAudio->deliver(chunkAt(100, 2000)));
    session.bundle.runtime().runUntilIdle();
    EXPECT_EQ(session.snapshot().session->gaps.size(), 1u) << "the session announces the gap";
    EXPECT_EQ(session.bundle.diagnostics->count("meeting_mix_failure"), 0u) << "a full spool does not end the mix";
    ASSERT_EQ(session.bundle.spool->recordedGaps.size(), 1u);
    // Reads as epoch 1, sequences 2 to 2, time 100 to 200: exactly the one window whose append was
    // refused, right after sequence 1 at time 0.
    const CaptureSessionGap gap = session.bundle.spool->recordedGaps[0];
    EXPECT_EQ(gap, (CaptureSessionGap{"session-1", "meeting-1", CaptureSourceKind::meetingAudio, 1, 2, 2, 100, 200,
                                      CaptureGapReason::spoolFull}));
    EXPECT_EQ(session.mixerCommittedEndMs(), 200) << "the lost window left the mixer";

    // The state save is held back by the full spool as well: the next mixed
    // append that finds room is preceded by the full save.
    ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(200, 1)));
    session.bundle.runtime().runUntilIdle();
    // Armed after the microphone chunk has been drained, so the refused save is one made while the
    // meeting chunk completes the window.
    session.bundle.spool->failNext(Operation::saveMixerState, CaptureSpoolError::capacityExceeded());
    ASSERT_TRUE(session.bundle.meetingAudio->deliver(chunkAt(200, 2)));
    session.bundle.runtime().runUntilIdle();
    const auto records = session.mixed();
    ASSERT_EQ(records.size(), 2u);
    // Sequence 2 belongs to the gap and is not used again, so the second frame in the spool is
    // number 3.
    EXPECT_EQ(records[1].sequence, 3);
    const auto& journal = session.bundle.spool->mixerJournal;
    ASSERT_GE(journal.size(), 2u);
    // The save before the append already counts the lost window as committed, hence state:2
    // although no frame with that number was spooled. A restore from it would not render the lost
    // window again.
    EXPECT_EQ(journal[journal.size() - 2], "state:2");
    EXPECT_EQ(journal.back(), "mixed:3");
    EXPECT_NE(session.snapshot().lifecycle, CaptureClientLifecycle::error);
}

// Muting reaches back into audio that was accepted but not yet rendered. The open window holds
// microphone samples of 1200 when the mute arrives, and they must be zero both in the saved
// checkpoint and in the frame.
TEST(CaptureSessionMeetingMixTests, MuteSilencesTheOpenMicrophoneLaneAndSavesTheCheckpoint) {
    MixSession session;
    ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(0, 1200)));
    session.bundle.runtime().runUntilIdle();
    session.bundle.run([&]() -> awaitable<void> { co_await session.controller->setMicrophoneMuted(true); });
    const CaptureMeetingMixState saved = session.bundle.spool->mixerStates.at("session-1");
    EXPECT_TRUE(saved.microphoneMuted);
    ASSERT_NE(saved.mixer.window(0), nullptr);
    // The checkpoint is read before the meeting lane arrives, so the zeros come from the mute
    // itself and not from the later render.
    for (int32_t sample : saved.mixer.window(0)->microphone) ASSERT_EQ(sample, 0);
    ASSERT_TRUE(session.bundle.meetingAudio->deliver(chunkAt(0, 400)));
    session.bundle.runtime().runUntilIdle();
    const auto records = session.mixed();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].audio.bytes(), pcm(400)) << "only the meeting lane is heard";
}


TEST(CaptureSessionMeetingMixTests, TheDrainTimerRendersAWindowThatNoCallbackCompletes) {
    MixSession session;
    // The controller may hold timers of its own, so the test compares against this count instead
    // of against zero.
    const size_t idleTimers = session.bundle.runtime().pendingTimerCount();
    ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(0, 700)));
    session.bundle.runtime().runUntilIdle();
    EXPECT_EQ(session.bundle.runtime().pendingTimerCount(), idleTimers + 1) << "one 50 ms timer while a window is open";
    // Advancing by 450 ms and then by 100 ms brackets the age limit: the window is still held at
    // 450 and has been rendered by 550, with the absent meeting lane adding nothing to the
    // microphone's 700.
    session.bundle.clocks.advance(450);
    EXPECT_TRUE(session.mixed().empty()) << "the window waits for the meeting lane";
    session.bundle.clocks.advance(100);
    const auto records = session.mixed();
    ASSERT_EQ(records.size(), 1u) << "rendered on age by a timer turn";
    EXPECT_EQ(records[0].audio.bytes(), pcm(700));
    session.bundle.clocks.advance(1000);
    EXPECT_EQ(session.bundle.runtime().pendingTimerCount(), idleTimers) << "no timer while no window is open";
}


// A mute whose mixer save fails stays in force in the live mixer while the
// spool still holds the window unmuted: the state is saved again before the
// next mixed frame, so the frame is the render of the state the spool holds.
TEST(CaptureSessionMeetingMixTests, AMuteWhoseSaveFailedIsSavedBeforeTheNextMixedFrame) {
    MixSession session;
    ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(0, 700)));
    session.bundle.runtime().runUntilIdle();
    session.bundle.spool->failNext(Operation::saveMixerState, CaptureSpoolError::capacityExceeded());
    // Spawned as a task because the mute is expected to fail and the test reads the error from the
    // finished task.
    auto mute = session.bundle.runtime().spawn(
        [&session]() -> awaitable<void> { co_await session.controller->setMicrophoneMuted(true); });
    session.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(mute.error()) << "the mute fails closed";
    // A copy of the journal so far. The test then asks for exactly two more entries, one save and
    // one append in that order, whatever was saved earlier.
    std::vector<std::string> expected = session.bundle.spool->mixerJournal;
    session.bundle.clocks.advance(550);
    const auto records = session.mixed();
    ASSERT_EQ(records.size(), 1u) << "rendered on age by a timer turn";
    EXPECT_EQ(records[0].audio.bytes(), pcm(0)) << "the muted microphone is not heard";
    // Still state:0, because no window has been committed yet: this save changes the lane's
    // content and the mute flag, not the sequence.
    expected.push_back("state:0");
    expected.push_back("mixed:1");
    EXPECT_EQ(session.bundle.spool->mixerJournal, expected);
}

// Counts the bytes written to each file of a recording; called from the
// recorder's queue.
class CountingLaneRecordingSink final : public LaneRecordingSink {
public:
    std::filesystem::path prepare() override { return "/memory/recording"; }
    // Bytes passed at creation count too, so a file can have a size before any audio arrives. The
    // two overrides take name and data in opposite order.
    void create(const std::string& name, std::span<const uint8_t> data) override { add(name, data.size()); }
    void append(std::span<const uint8_t> data, const std::string& name) override { add(name, data.size()); }
    void close() override {}
    size_t bytes(const std::string& name) const {
        // Locked because the test polls while the recorder's queue writes. Looking up with find
        // keeps the method const, and a file that was never written counts as 0 instead of gaining
        // an entry.
        std::lock_guard guard(mutex_);
        auto found = bytes_.find(name);
        return found == bytes_.end() ? 0 : found->second;
    }

private:
    void add(const std::string& name, size_t size) {
        std::lock_guard guard(mutex_);
        bytes_[name] += size;
    }
    mutable std::mutex mutex_;
    std::map<std::string, size_t> bytes_;
};

TEST(CaptureSessionMeetingMixTests, TheLaneRecordingGetsBothLanesAndTheMixedFrame) {
    static const P256PrivateKey recipient = P256PrivateKey::generate();
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.meetingMixEnabled = true;
    auto sink = std::make_shared<CountingLaneRecordingSink>();
    auto hub = std::make_shared<LaneRecorderHub>([] { return int64_t{1000}; });
    // The last argument replaces the file-backed recording with the counting sink. It ignores the
    // path and name it is given and hands out the same shared object, so the test sees what the
    // recorder writes.
    bundle.configuration.laneRecorderFactory = std::make_shared<LaneRecorderFactory>(
        LaneRecorderConfiguration(recipient.publicKey(), "1.0", "100"), "/memory", hub, LaneRecorder::defaultCapacity,
        [] { return int64_t{1000}; }, [sink](const std::filesystem::path&, const std::string&) { return sink; });
    scriptHandshake(bundle, false);
    auto controller = bundle.startedController();
    ASSERT_TRUE(hub->isRecording());
    // Taken after the start and before any audio, so that bytes written when the file was created
    // are not mistaken for a mixed frame.
    const size_t mixedBefore = sink->bytes("mixed.rec");
    ASSERT_TRUE(bundle.microphone->deliver(chunkAt(0, 10)));
    ASSERT_TRUE(bundle.meetingAudio->deliver(chunkAt(0, 20)));
    bundle.runtime().runUntilIdle();
    // The recorder writes on its own queue.
    EXPECT_TRUE(bundle.runtime().runUntil([&] {
        return sink->bytes("mixed.rec") > mixedBefore && sink->bytes("mic.rec") > 0 && sink->bytes("meeting.rec") > 0;
    }));
    bundle.finish(controller);
}


// Fills the mixer by feeding only one lane. With no meeting audio and no passage of time, no
// window can be rendered on completeness or on age, so each chunk opens another one until the
// limit is passed.
TEST(CaptureSessionMeetingMixTests, AMixerOutOfWindowsEndsTheMixWithItsKind) {
    MixSession session;
    // The meeting lane stays silent and the clock stands still: no window
    // is ready, and the 161st would exceed the mixer's 160.
    for (int64_t window = 0; window <= 160; ++window) {
        // Runs 161 times, with timestamps 0 to 16000. Even the last chunk is accepted by the
        // source; the limit is met afterwards, when the session drains it into the mixer.
        ASSERT_TRUE(session.bundle.microphone->deliver(chunkAt(window * 100, 5)));
        session.bundle.runtime().runUntilIdle();
    }
    EXPECT_EQ(session.snapshot().lifecycle, CaptureClientLifecycle::error);
    EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_failure"),
              std::vector<std::string>{"kind=capacityExceeded"});
    EXPECT_EQ(session.bundle.diagnostics->details("meeting_mix_failed"), std::vector<std::string>{"type=Failure"});
    EXPECT_EQ(session.bundle.spool->mixerStates.at("session-1").mixer.windowCount(), 160u)
        << "the checkpoint was saved before the failure went up";
}


// ---- restoration -------------------------------------------------------------------

CaptureSessionPersistenceRecord mixRecord() {
    CaptureSessionPersistenceRecord record;
    record.session.sessionId = "session-1";
    record.session.meetingId = "meeting-1";
    record.session.installationId = "installation-1";
    // Ten seconds before the mixer time used in checkpoint(). The restore test expects this value
    // again as the capture time of the placeholder clock.
    record.session.startedAtMs = 1'699'999'990'000;
    record.session.writerGeneration = 1;
    record.session.state = CaptureSessionState::active;
    record.session.meetingMixVersion = 1;
    // The numbers are the journaled epochs: 2 for the microphone and 1 for meeting audio. They
    // differ from the checkpoint's clocks on purpose, so that the restore has to compare both.
    record.session.sources = {{"mic-1", CaptureSourceKind::microphone, 2}, {"meeting-1", CaptureSourceKind::meetingAudio, 1}};
    record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
    return record;
}

CaptureMeetingMixState checkpoint(bool muted) {
    CaptureMeetingMixState state;
    state.sessionId = "session-1";
    state.meetingId = "meeting-1";
    state.sourceId = "meeting-1";
    state.sourceEpoch = 1;
    // Seven windows are already committed, so the open window below must come out as sequence 8.
    state.committedSequence = 7;
    // Only the flag follows the argument; the window below keeps its 900 samples either way. With
    // muted set, the silence in the restored frame must therefore come from the restore.
    state.microphoneMuted = muted;
    MeetingAudioMixer mixer;
    CaptureAudioChunk lane;
    lane.data = pcm(900);
    lane.sourceTimestampMs = 800;
    // Only the microphone lane is added, which leaves the window from 800 to 900 open in the saved
    // mixer.
    mixer.append(lane, CaptureSourceKind::microphone, 1'700'000'000'000, MixLaneProvenance{});
    state.mixer = mixer;
    // The microphone clock names epoch 4, above the descriptor's 2, and the meeting-audio source
    // has no clock, so both ways of choosing a fresh epoch are exercised.
    state.clocks["mic-1"] = CaptureMeetingMixState::SourceClock{4, 800, 1'699'999'999'000, 0};
    return state;
}

// Each row plants a session record and a checkpoint, then restores. A checkpoint whose meeting,
// source or source epoch does not match the record must fail the restore before any source starts;
// a matching one resumes with higher lane epochs and renders the open window.
TEST(CaptureSessionMeetingMixTests, RestoreTakesTheCheckpointWithFreshEpochsOrRefusesAForeignOne) {
    struct Row {
        const char* name;
        std::function<void(CaptureMeetingMixState&)> change;
        bool muted;
        bool restores;
    };
    const Row rows[] = {
        {"fresh epochs above every journaled one", {}, false, true},
        {"a checkpoint saved while muted silences the open microphone lane", {}, true, true},
        {"another epoch of the meeting-audio source", [](auto& s) { s.sourceEpoch = 3; }, false, false},
        {"another meeting", [](auto& s) { s.meetingId = "meeting-9"; }, false, false},
        {"another source", [](auto& s) { s.sourceId = "meeting-9"; }, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        bundle.configuration.meetingMixEnabled = true;
        bundle.persistence->store(mixRecord());
        CaptureMeetingMixState state = checkpoint(row.muted);
        // The first two rows hold an empty function, and calling an empty std::function throws,
        // hence the test.
        if (row.change) row.change(state);
        bundle.spool->mixerStates["session-1"] = state;
        scriptHandshake(bundle, false);
        auto controller = bundle.makeController();
        // Spawned so that a refused restore ends as an error the row can inspect; the shared
        // pointer passed to the lambda is a copy.
        auto task = bundle.runtime().spawn([controller]() -> awaitable<void> {
            co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
        });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        if (!row.restores) {
            EXPECT_TRUE(task.error());
            EXPECT_TRUE(bundle.microphone->startedEpochs().empty()) << "nothing starts on a foreign checkpoint";
            bundle.finish(controller);
            continue;
        }
        ASSERT_FALSE(task.error());
        EXPECT_EQ(Probe::laneEpoch(bundle, controller, CaptureSourceKind::microphone), 5)
            << "1 + max(descriptor 2, clock 4)";
        EXPECT_EQ(Probe::laneEpoch(bundle, controller, CaptureSourceKind::meetingAudio), 2)
            << "1 + descriptor 1, no clock";
        EXPECT_EQ(bundle.microphone->startedEpochs(), std::vector<int64_t>{5});
        EXPECT_EQ(bundle.meetingAudio->startedEpochs(), std::vector<int64_t>{2});
        // The open window is force-rendered at the start as sequence 8.
        std::vector<CaptureSpoolRecord> mixed;
        // Takes the records of every kind, so the size check also shows that the restore spooled
        // nothing besides the one mixed frame.
        for (const auto& record : bundle.spool->appended) mixed.push_back(record);
        ASSERT_EQ(mixed.size(), 1u);
        EXPECT_EQ(mixed[0].sequence, 8);
        EXPECT_EQ(mixed[0].sourceTimestampMs, 800);
        EXPECT_EQ(mixed[0].audio.bytes(), pcm(row.muted ? 0 : 900));
        // The placeholder clock of the meeting-audio source: timestamp 0, captured at the session's start.
        const CaptureMeetingMixState saved = bundle.spool->mixerStates.at("session-1");
        ASSERT_EQ(saved.clocks.count("meeting-1"), 1u);
        EXPECT_EQ(saved.clocks.at("meeting-1").sourceTimestampMs, 0);
        EXPECT_EQ(saved.clocks.at("meeting-1").capturedAtMs, 1'699'999'990'000);
        // The lane now runs under epoch 5, but no chunk of that epoch has arrived, so the clock
        // still describes the last audio taken, from epoch 4.
        EXPECT_EQ(saved.clocks.at("mic-1").sourceEpoch, 4);
        bundle.finish(controller);
    }
}

// ---- relaunch with the real encrypted spool ---------------------------------------

class FixedSpoolKey final : public CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        CaptureFoundation::SecureBytes key(32);
        // The same 32 bytes on each call, running from 1 to 218 without wrapping. A spool opened
        // anew must get the key its predecessor used, or it could not decrypt the file.
        for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
        return key;
    }
};

std::shared_ptr<CaptureEncryptedSpool> openSpool(const std::filesystem::path& directory) {
    static FixedSpoolKey key;
    // Two calls with the same directory open the same file, which is how the relaunch finds what
    // the first controller spooled.
    return std::make_shared<CaptureEncryptedSpool>(std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool"),
                                                   key, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                                   CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
}

// A different voice per window and lane, so that a frame out of place shows.
int16_t sampleOf(CaptureSourceKind kind, int64_t window) {
    // Window 2 gives 374 and -126, so its mixed sample is 248. The sum is 100 + 74 per window,
    // different for each and far from the 16-bit limits, so neither a swapped nor a repeated
    // window can pass unnoticed.
    return static_cast<int16_t>((kind == CaptureSourceKind::microphone ? 300 : -200) + window * 37);
}

void deliverWindows(CaptureSessionTestBundle& bundle, int64_t from, int64_t to) {
    // The range is half-open and the window number is absolute: after delivering 0 to n, a
    // relaunched session continues with n at the timestamp and sample values the uninterrupted run
    // had.
    for (int64_t window = from; window < to; ++window) {
        ASSERT_TRUE(bundle.microphone->deliver(chunkAt(window * 100, sampleOf(CaptureSourceKind::microphone, window))));
        ASSERT_TRUE(bundle.meetingAudio->deliver(chunkAt(window * 100, sampleOf(CaptureSourceKind::meetingAudio, window))));
        bundle.runtime().runUntilIdle();
    }
}

// The mixed frames the gateway received, by sequence; a frame sent twice
// (replayed after the relaunch) must be the same both times.
std::map<int64_t, CaptureIngestFrame> mixedFramesSent(FakeCaptureGatewayTransport& transport) {
    std::map<int64_t, CaptureIngestFrame> frames;
    auto add = [&frames](const CaptureIngestFrame& frame) {
        if (frame.sourceId != "meeting-1") return;
        // emplace keeps the first copy and leaves it untouched when the sequence is already held,
        // so a replayed frame is compared with the one sent before it.
        auto [held, inserted] = frames.emplace(frame.sequence, frame);
        if (!inserted) {
            EXPECT_EQ(held->second.audioBase64, frame.audioBase64) << "sequence " << frame.sequence;
        }
    };
    // A frame may leave by any of three calls on the transport, alone or within a batch, so all
    // three records are merged before the frames are compared.
    for (const auto& call : transport.sends.calls()) add(std::get<0>(call));
    for (const auto& call : transport.messages.calls()) add(std::get<0>(call));
    for (const auto& call : transport.batches.calls()) {
        for (const auto& frame : std::get<0>(call).frames) add(frame);
    }
    return frames;
}

// One uninterrupted run supplies the reference frames. Then, for each cut from 1 to 5, a second
// controller restores from the same spool file and delivers the rest, and the union of frames sent
// before and after the cut must equal the reference.
TEST(CaptureSessionMeetingMixTests, RelaunchAfterEveryWindowReRendersTheLiveFramesByteForByte) {
    constexpr int64_t windows = 6;
    std::map<int64_t, CaptureIngestFrame> live;
    {
        // Declared before the bundle so that the directory outlives the spool whose file lies in
        // it. The frames are copied to live, which survives this block.
        TemporaryDirectory directory("mix-live");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::none});
        bundle.configuration.meetingMixEnabled = true;
        bundle.configuration.spool = openSpool(directory.path());
        scriptHandshake(bundle, false);
        auto controller = bundle.startedController();
        deliverWindows(bundle, 0, windows);
        bundle.finish(controller);
        live = mixedFramesSent(*bundle.transport);
    }
    ASSERT_EQ(live.size(), static_cast<size_t>(windows));

    for (int64_t relaunchAfter = 1; relaunchAfter < windows; ++relaunchAfter) {
        SCOPED_TRACE("relaunch after window " + std::to_string(relaunchAfter));
        TemporaryDirectory directory("mix-relaunch");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::none});
        bundle.configuration.meetingMixEnabled = true;
        bundle.configuration.spool = openSpool(directory.path());
        scriptHandshake(bundle, false);
        scriptHandshake(bundle, false);
        auto first = bundle.startedController();
        deliverWindows(bundle, 0, relaunchAfter);
        // The process ends here: nothing is stopped, the spool is read anew.
        bundle.finish(first);
        // Drops the first controller before the spool file is opened again. The bundle stays, so
        // the second controller meets the same persistence record and the transport gathers the
        // frames of both launches.
        first.reset();
        bundle.configuration.spool = openSpool(directory.path());
        auto second = bundle.makeController();
        bundle.run([second]() -> awaitable<void> {
            co_await second->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
        });
        // The list also holds the first launch's start, so the last entry is the one that belongs
        // to the relaunch.
        EXPECT_EQ(bundle.microphone->startedEpochs().back(), 2) << "the relaunched lanes run under fresh epochs";
        deliverWindows(bundle, relaunchAfter, windows);
        bundle.finish(second);
        const std::map<int64_t, CaptureIngestFrame> relaunched = mixedFramesSent(*bundle.transport);
        ASSERT_EQ(relaunched.size(), live.size());
        for (const auto& [sequence, frame] : live) {
            ASSERT_EQ(relaunched.count(sequence), 1u) << "sequence " << sequence;
            const CaptureIngestFrame& again = relaunched.at(sequence);
            EXPECT_EQ(again.audioBase64, frame.audioBase64) << "sequence " << sequence;
            EXPECT_EQ(again.eventId, frame.eventId);
            EXPECT_EQ(again.sourceTimestampMs, frame.sourceTimestampMs);
            // The mixed stream keeps its epoch although the lanes beneath it moved to epoch 2. The
            // epoch is part of the event id, so a change here would make a replayed frame look
            // like a new one.
            EXPECT_EQ(again.sourceEpoch, frame.sourceEpoch);
        }
    }
}

}  // namespace
