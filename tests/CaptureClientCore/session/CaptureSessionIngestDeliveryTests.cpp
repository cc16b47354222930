// Per-source ingest and the delivery pipeline on the virtual clock: the
// admission and sequence rules, the continued timeline across a restart,
// the spool-error table, acknowledgement validation, the single-frame and
// pipelined drains against the fake transport, and the delivery watchdog.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/Json.h"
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

// The gateway's first answer: the given capabilities and acknowledgements.
void scriptHandshake(CaptureSessionTestBundle& bundle, std::optional<CaptureGatewayCapabilities> capabilities,
                     std::map<std::string, int64_t> acknowledgements = {}) {
    // The lambda copies both arguments, because it runs only when the client sends its handshake,
    // after this function has returned. Call this before startedController(), which performs the
    // start's handshake.
    bundle.transport->handshakes.enqueue([capabilities, acknowledgements](const CaptureHandshakeRequest& request,
                                                                          const std::string&, const int64_t&) {
        return activeHandshake(request, capabilities, acknowledgements);
    });
}

// Dual watermarks, durable ingress, frame batches and gap reconciliation on
// both sides; the gateway accepts every batch without making it durable.
void scriptAcceptingBatchGateway(CaptureSessionTestBundle& bundle) {
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    // The client's own switches are part of the configuration, so both users of this helper call
    // it before the controller is started.
    bundle.configuration.enabledClientCapabilities = enabled;
    CaptureGatewayCapabilities capabilities;
    capabilities.dualWatermarkVersion = 1;
    capabilities.durableIngress = true;
    capabilities.frameBatchVersion = 1;
    capabilities.gapReconciliationVersion = 1;
    scriptHandshake(bundle, capabilities);
    bundle.transport->batches.setDefault([](const CaptureIngestFrameBatch& batch, const std::string&) {
        // A batch is answered by its last frame: sequence and event id both come from back(), so
        // the batch must not be empty.
        const CaptureIngestFrame& last = batch.frames.back();
        // Here the accepted watermark moves to the end of the batch while the acknowledged and
        // durable ones stay at 0. A batch of sequences 1 to 8 is answered with accepted 8 and
        // durable 0, so the client may send on but must keep all eight records in its spool.
        return CaptureGatewayMessage::acknowledgement(CaptureIngestAck(
            "ack", 1, last.sessionId, last.sourceId, last.sequence, 0, last.eventId,
            CaptureIngestAcknowledgementPhase::accepted, last.sequence, 0));
    });
}

// One chunk counts as 100 ms of audio: a single lost chunk stamped 0 becomes a gap from 0 to 100
// in SpoolErrorTable. The fill is not zero by default, so that audio silenced by the client can be
// told from audio passed through unchanged. Without a timestamp the client has to stamp the chunk
// itself.
CaptureAudioChunk chunk(std::optional<int64_t> timestampMs, uint8_t fill = 7) {
    CaptureAudioChunk value;
    value.data = std::vector<uint8_t>(3200, fill);
    value.sourceTimestampMs = timestampMs;
    return value;
}

// The controller's snapshot is an awaitable. bundle.run drives it on the virtual runtime and hands
// back its value, so a test body can read the state as a plain call between two steps.
CaptureClientSnapshot snapshotOf(CaptureSessionTestBundle& bundle, const std::shared_ptr<CaptureSessionController>& c) {
    return bundle.run([c]() -> awaitable<CaptureClientSnapshot> { co_return co_await c->snapshot(); });
}

// Builds a record that the tests place straight into the spool before the controller starts, as a
// backlog to be drained. No source has to deliver it. The creation time decides whether a live
// policy treats the record as old.
CaptureSpoolRecord pendingRecord(const std::string& sourceId, CaptureSourceKind kind, int64_t sequence,
                                 int64_t createdAtMs) {
    return pendingSpoolRecord(sourceId, kind, sequence, {.audioBytes = 3200, .timestamped = true, .createdAtMs = createdAtMs});
}

// This is the legacy form of an acknowledgement, with no phase and no watermarks. The sequence and
// event id say which frame is answered, and `through` says how far the source is acknowledged. The
// two are separate, so a test can answer frame 8 with a watermark of 20.
CaptureIngestAck ackOf(const CaptureIngestFrame& frame, int64_t through) {
    return CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, through, frame.eventId);
}

// ---- ingest ------------------------------------------------------------------------

TEST(CaptureSessionIngestTests, SequencesEventIdsMuteAndTheStampedTimeline) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    // The gateway reports 40 as already acknowledged for mic-1 and says nothing about the meeting
    // source. The first microphone frame must therefore be 41, while the meeting audio starts at
    // 1.
    scriptHandshake(bundle, CaptureGatewayCapabilities{}, {{"mic-1", 40}});
    auto controller = bundle.startedController();
    // No virtual time passes between here and the first two deliveries, so the records' creation
    // time can be compared with this value exactly.
    const int64_t startedAt = bundle.clocks.wallClock()->nowMilliseconds();

    ASSERT_TRUE(bundle.microphone->deliver(chunk(1000)));
    // The stamp 6000 lies well above the small stamps delivered after the restart below, so a
    // timeline that fell back to the source's own numbers would show at once.
    ASSERT_TRUE(bundle.meetingAudio->deliver(chunk(6000)));
    bundle.runtime().runUntilIdle();
    bundle.run([&]() -> awaitable<void> { co_await controller->setMicrophoneMuted(true); });
    // This chunk still holds bytes of 7. The zeros expected below can come only from the client's
    // muting, not from the input.
    ASSERT_TRUE(bundle.microphone->deliver(chunk(std::nullopt)));
    bundle.runtime().runUntilIdle();

    // The size is asserted before the records are indexed. The references taken from the list
    // below are last read before the next delivery, as a further append could move the records.
    ASSERT_EQ(bundle.spool->appended.size(), 3u);
    const CaptureSpoolRecord& first = bundle.spool->appended[0];
    EXPECT_EQ(first.sequence, 41) << "continues after the acknowledged sequence of the session";
    EXPECT_EQ(first.eventId, "session-1:mic-1:e1:s41");
    EXPECT_EQ(first.sourceTimestampMs, 1000);
    EXPECT_EQ(first.createdAtMs, startedAt);
    EXPECT_EQ(first.audio.bytes(), std::vector<uint8_t>(3200, 7));
    const CaptureSpoolRecord& meeting = bundle.spool->appended[1];
    EXPECT_EQ(meeting.sequence, 1) << "a new source id starts at 1";
    EXPECT_EQ(meeting.sourceKind, CaptureSourceKind::meetingAudio);
    const CaptureSpoolRecord& muted = bundle.spool->appended[2];
    EXPECT_EQ(muted.sequence, 42);
    EXPECT_EQ(muted.audio.bytes(), std::vector<uint8_t>(3200, 0)) << "a muted chunk is spooled as zeros";
    EXPECT_GE(muted.sourceTimestampMs, 0) << "a chunk without a timestamp is stamped from the session start";

    // A restart gives the meeting audio epoch 2: its timeline continues from
    // the last frame plus the wall time since, and keeps that offset.
    bundle.clocks.advance(500);
    // restartSource returns the new epoch of the source. The half second advanced just before it
    // is the wall time that the continued timeline has to include.
    const int64_t epoch = bundle.run([&]() -> awaitable<int64_t> {
        co_return co_await controller->restartSource(CaptureSourceKind::meetingAudio);
    });
    EXPECT_EQ(epoch, 2);
    ASSERT_TRUE(bundle.meetingAudio->deliver(chunk(200)));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(bundle.meetingAudio->deliver(chunk(300)));
    bundle.runtime().runUntilIdle();
    ASSERT_EQ(bundle.spool->appended.size(), 5u);
    EXPECT_EQ(bundle.spool->appended[3].sourceEpoch, 2);
    EXPECT_EQ(bundle.spool->appended[3].sequence, 2) << "a restarted source continues its sequences";
    // The last meeting frame was stamped 6000 and 500 ms have passed since, so the first chunk of
    // epoch 2 lands on 6500. Its own stamp is 200, which fixes the offset at 6300.
    EXPECT_EQ(bundle.spool->appended[3].sourceTimestampMs, 6500);
    // The offset of 6300 is kept and not worked out again: the chunk's own 300 plus 6300 gives
    // 6600.
    EXPECT_EQ(bundle.spool->appended[4].sourceTimestampMs, 6600);
    // The event id is built from session, source, epoch and sequence. After the restart the epoch
    // part changes to e2 while the sequence runs on to 3, so ids stay distinct across epochs.
    EXPECT_EQ(bundle.spool->appended[4].eventId, "session-1:meeting-1:e2:s3");
    bundle.finish(controller);
}

struct SpoolErrorRow {
    const char* name;
    CaptureSpoolError::Case error;
    // Used twice: as the number of appends told to fail and as the number of chunks delivered, so
    // that each of these chunks meets a failing append.
    int failures;
    CaptureClientLifecycle lifecycle;
    std::vector<CaptureSessionGap> sessionGaps;  // of the microphone
    int64_t savesDuringRun;                      // record saves while the appends fail
    // Also chooses the second half of the check. Where the error line is expected, the session is
    // fenced and no further frame is tried. Otherwise a next chunk must be accepted.
    bool appendFailedLine;
};

TEST(CaptureSessionIngestTests, SpoolErrorTable) {
    // Three chunks stamped 0, 100 and 200 are lost. The gap covers sequences 1 to 3 in epoch 1 and
    // runs from 0 to the end of the last chunk, 200 + 100 = 300.
    const CaptureSessionGap merged{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 1, 3, 0, 300,
                                   CaptureGapReason::spoolFull};
    const CaptureSessionGap single{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 1, 1, 0, 100,
                                   CaptureGapReason::spoolFull};
    const SpoolErrorRow rows[] = {
        // The drain each gap schedules finds nothing left to send and puts
        // the lifecycle back from health.
        {"one full append: a one-frame gap", CaptureSpoolError::Case::capacityExceeded, 1,
         CaptureClientLifecycle::active, {single}, 1, false},
        {"a full spool for three frames: one merged gap, one save", CaptureSpoolError::Case::capacityExceeded, 3,
         CaptureClientLifecycle::active, {merged}, 1, false},
        {"a full disk fences the session", CaptureSpoolError::Case::diskFull, 1, CaptureClientLifecycle::error, {}, 0,
         true},
    };
    for (const SpoolErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        scriptHandshake(bundle, CaptureGatewayCapabilities{});
        auto held = bundle.transport->messages.enqueueSuspended();  // nothing is acknowledged meanwhile
        auto controller = bundle.startedController();
        // The failures are armed after the start, so that they fall on the chunks delivered below
        // and not on work done while starting.
        bundle.spool->failNext(Operation::append, CaptureSpoolError(row.error), row.failures);
        // Starting the session may save the record too, so the test counts the difference from
        // here and not the total.
        const int64_t savesBefore = bundle.persistence->saveCount();
        for (int at = 0; at < row.failures; ++at) {
            // The stamps are 100 ms apart, the length of a chunk, so the lost frames adjoin in
            // time as well as in sequence and can form one gap. The runtime is run to idle after
            // each chunk, so each append fails on its own and the merge has to happen across
            // separate failures.
            ASSERT_TRUE(bundle.microphone->deliver(chunk(at * 100)));
            bundle.runtime().runUntilIdle();
        }
        EXPECT_EQ(bundle.persistence->saveCount() - savesBefore, row.savesDuringRun);
        const CaptureClientSnapshot snapshot = snapshotOf(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, row.lifecycle);
        ASSERT_TRUE(snapshot.session.has_value());
        // For a full disk the expected list is empty: that error ends the run with the error
        // lifecycle and is not booked as lost audio.
        EXPECT_EQ(snapshot.session->gaps, row.sessionGaps);
        EXPECT_EQ(bundle.diagnostics->count("spool_append_failed"), row.appendFailedLine ? 1u : 0u);
        if (row.appendFailedLine) {
            EXPECT_EQ(bundle.diagnostics->details("spool_append_failed")[0], "kind=microphone code=domain=CaptureClientCore.CaptureSpoolError code=3");
        } else {
            // The next frame takes the next sequence, after the gap.
            ASSERT_TRUE(bundle.microphone->deliver(chunk(1000)));
            bundle.runtime().runUntilIdle();
            ASSERT_FALSE(bundle.spool->appended.empty());
            // A frame lost to a full spool still uses up its number. After three failures the gap
            // holds 1 to 3 and this frame is 4, so the gateway sees no number that neither a gap
            // nor a frame explains.
            EXPECT_EQ(bundle.spool->appended.back().sequence, row.failures + 1);
        }
        // Settles the suspended answer before finish, so that a frame sent in the meantime is not
        // left waiting on the transport.
        held.fail(CaptureClientError::invalidState());
        bundle.finish(controller);
    }
}

// ---- the single-frame drain and acknowledgement validation --------------------------

struct AckRow {
    const char* name;
    // The answer is built from the frame really sent, so each refused row differs from a valid
    // acknowledgement in just one field and shows that this field alone is enough for a refusal.
    std::function<CaptureIngestAck(const CaptureIngestFrame&)> answer;
    bool applied;
};

TEST(CaptureSessionDeliveryTests, AcknowledgementValidationTable) {
    const AckRow rows[] = {
        {"a matching acknowledgement", [](const CaptureIngestFrame& f) { return ackOf(f, f.sequence); }, true},
        {"another event id",
         [](const CaptureIngestFrame& f) {
             CaptureIngestAck ack = ackOf(f, f.sequence);
             // Session, source and sequence still match, and only the epoch inside the id differs.
             // An acknowledgement of another epoch's frame must not release this one.
             ack.eventId = "session-1:mic-1:e9:s1";
             return ack;
         },
         false},
        {"another sequence",
         [](const CaptureIngestFrame& f) {
             CaptureIngestAck ack = ackOf(f, f.sequence);
             // The answer names sequence 2 while its event id and its watermark still belong to
             // frame 1, so the two ways of naming the frame disagree.
             ack.sequence += 1;
             return ack;
         },
         false},
        {"legacy acknowledgement beyond what was offered",
         [](const CaptureIngestFrame& f) { return ackOf(f, f.sequence + 4); }, false},
        {"legacy acknowledgement below the frame", [](const CaptureIngestFrame& f) { return ackOf(f, 0); }, false},
    };
    for (const AckRow& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        scriptHandshake(bundle, CaptureGatewayCapabilities{});  // no frame batches: one frame at a time
        // A copy of the row's function for the handler below to capture by value, so the queued
        // answer does not hold a reference into the table.
        auto answer = row.answer;
        bundle.transport->messages.enqueue([answer](const CaptureIngestFrame& frame, const std::string&) {
            return CaptureGatewayMessage::acknowledgement(answer(frame));
        });
        auto controller = bundle.startedController();
        ASSERT_TRUE(bundle.microphone->deliver(chunk(0)));
        bundle.runtime().runUntilIdle();
        // At least one call, not exactly one: only the first send is looked at, so a further send
        // after a refused answer does not fail the test.
        ASSERT_GE(bundle.transport->messages.callCount(), 1u);
        // The call is copied out as a whole, so the frame and token stay valid whatever the client
        // sends later.
        const auto [frame, token] = bundle.transport->messages.calls().front();
        EXPECT_EQ(token, "token");
        EXPECT_EQ(frame.sequence, 1);
        // The capture time on the wire is the creation time of the spooled record, not the moment
        // of sending. A frame that waited in the spool therefore keeps its age.
        EXPECT_EQ(frame.capturedAtMs, bundle.spool->appended.front().createdAtMs);
        EXPECT_FALSE(frame.replay.has_value());
        const CaptureClientSnapshot snapshot = snapshotOf(bundle, controller);
        const auto heldToken = Probe::gatewaySessionToken(bundle, controller);
        if (row.applied) {
            EXPECT_TRUE(bundle.spool->records.empty()) << "the durable frame is released";
            EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active);
            EXPECT_EQ(heldToken, "token");
            // The acknowledgement must reach the persisted session as well as the memory, since
            // numbering continues from acknowledged sequences.
            EXPECT_EQ(bundle.persistence->stored()->session.acknowledgements.at("mic-1"), 1);
        } else {
            EXPECT_EQ(bundle.spool->records.size(), 1u) << "nothing is released on a refused answer";
            // A refused answer is a fault of the connection, not of the session: the lifecycle
            // falls to degraded, the token is given up and the record is kept, so the frame can be
            // sent again later.
            EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::degraded);
            EXPECT_FALSE(heldToken.has_value()) << "the answer's connection is dropped";
        }
        bundle.finish(controller);
    }
}

TEST(CaptureSessionDeliveryTests, UnreconcilableGapEndsTheRunAndKeepsTheToken) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    // Sequence 1 was lost through an interruption of the source, and sequence 2 waits behind it.
    // Gap reconciliation is granted, yet this reason is not one it takes, so the frame behind the
    // gap is blocked as well.
    bundle.spool->unreportedGaps.push_back(
        CaptureSessionGap{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 1, 1, 0, 100,
                          CaptureGapReason::sourceInterrupted});
    bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 2, 0));
    CaptureGatewayCapabilities capabilities;
    capabilities.gapReconciliationVersion = 1;
    scriptHandshake(bundle, capabilities);  // a reason the gateway does not reconcile
    auto controller = bundle.startedController();
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.transport->gaps.callCount(), 0u);
    EXPECT_EQ(bundle.transport->messages.callCount(), 0u) << "no frame passes an unsent gap";
    // Unlike a refused acknowledgement, which leaves the client degraded and without a token, this
    // ends in error with the token still held. The connection itself did nothing wrong, and
    // opening a new one would meet the same gap again.
    EXPECT_EQ(snapshotOf(bundle, controller).lifecycle, CaptureClientLifecycle::error);
    const auto token = Probe::gatewaySessionToken(bundle, controller);
    EXPECT_EQ(token, "token");
    EXPECT_TRUE(bundle.retrySleeper->waits().empty()) << "no retry of a gap the gateway cannot take";
    bundle.finish(controller);
}

TEST(CaptureSessionDeliveryTests, GapGoesOutBeforeFramesAndReleasesWhatItCovers) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    // The gap covers sequences 1 and 2 and the spool holds 3, so together they form an unbroken
    // run. Only the reason differs in kind from the test above: a gap from a full spool can be
    // reconciled.
    bundle.spool->unreportedGaps.push_back(
        CaptureSessionGap{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 1, 2, 0, 200, CaptureGapReason::spoolFull});
    bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 3, 0));
    CaptureGatewayCapabilities capabilities;
    capabilities.gapReconciliationVersion = 1;
    scriptHandshake(bundle, capabilities);
    auto controller = bundle.startedController();
    bundle.runtime().runUntilIdle();
    ASSERT_EQ(bundle.transport->gaps.callCount(), 1u);
    // The gap must be sent first, because a frame with sequence 3 would otherwise reach the
    // gateway with 1 and 2 unexplained.
    EXPECT_EQ(std::get<0>(bundle.transport->gaps.calls()[0]).endSequence, 2);
    ASSERT_EQ(bundle.transport->messages.callCount(), 1u);
    EXPECT_EQ(std::get<0>(bundle.transport->messages.calls()[0]).sequence, 3);
    EXPECT_TRUE(bundle.spool->unreportedGaps.empty());
    EXPECT_TRUE(bundle.spool->records.empty());
    const auto stored = bundle.persistence->stored();
    ASSERT_TRUE(stored.has_value());
    // The stored value reaches 3 in two steps: the reconciled gap accounts for 1 and 2, and the
    // frame for 3. A gap that was not counted would leave a hole below the frame.
    EXPECT_EQ(stored->session.acknowledgements.at("mic-1"), 3);
    EXPECT_EQ(snapshotOf(bundle, controller).lifecycle, CaptureClientLifecycle::active);
    bundle.finish(controller);
}

// ---- the pipelined drain -------------------------------------------------------------

TEST(CaptureSessionDeliveryTests, PipelinedWindowAndOutOfOrderCompletion) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    for (int64_t sequence = 1; sequence <= 20; ++sequence) {
        bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, sequence, 0));
    }
    CaptureGatewayCapabilities capabilities;
    // Frame batches without dual watermarks select the pipelined drain, where several batches may
    // be in flight at once. With dual watermarks granted, batches go out one after another
    // instead.
    capabilities.frameBatchVersion = 1;
    capabilities.gapReconciliationVersion = 1;
    scriptHandshake(bundle, capabilities);
    // Each handle holds back the answer to one batch, in the order of the calls. They are queued
    // before the start so that no batch can be answered early, and they are resolved out of order
    // below.
    auto first = bundle.transport->batches.enqueueSuspended();
    auto second = bundle.transport->batches.enqueueSuspended();
    auto third = bundle.transport->batches.enqueueSuspended();
    auto controller = bundle.startedController();
    EXPECT_EQ(bundle.transport->batches.callCount(), 0u) << "the pipeline waits 100 ms before it sends";
    bundle.clocks.advance(100);
    bundle.runtime().runUntilIdle();
    const auto calls = bundle.transport->batches.calls();
    // None of the three answers has arrived yet, so three calls show that the batches overlap. A
    // drain that waited for each answer would have made one call here.
    ASSERT_EQ(calls.size(), 3u) << "20 frames on an idle connection: 8, 8 and 4 at once";
    EXPECT_EQ(std::get<0>(calls[0]).frames.size(), 8u);
    EXPECT_EQ(std::get<0>(calls[1]).frames.size(), 8u);
    EXPECT_EQ(std::get<0>(calls[2]).frames.size(), 4u);
    EXPECT_EQ(std::get<0>(calls[2]).frames.front().sequence, 17);
    // The last batch answers first: applied to its own frames.
    const auto& lastFrames = std::get<0>(calls[2]).frames;
    // The third batch holds 17 to 20, but a legacy watermark covers everything up to its value.
    // Acknowledging through 20 therefore also releases 1 to 16, whose own answers are still
    // outstanding.
    third.resolve(CaptureGatewayMessage::acknowledgement(ackOf(lastFrames.back(), 20)));
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(bundle.spool->records.empty()) << "a legacy acknowledgement through 20 releases everything";
    // The earlier batches' answers carry the gateway's watermark as it is now.
    first.resolve(CaptureGatewayMessage::acknowledgement(ackOf(std::get<0>(calls[0]).frames.back(), 20)));
    // Frame 16 is answered with a watermark of 20, beyond its own batch. This is valid because 20
    // has been offered on this connection, unlike the table above, where the watermark passes the
    // last frame offered.
    second.resolve(CaptureGatewayMessage::acknowledgement(ackOf(std::get<0>(calls[1]).frames.back(), 20)));
    // Twice the 100 ms the pipeline waits before sending, so a batch wrongly queued again by the
    // late answers would have gone out by now.
    bundle.clocks.advance(200);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.transport->batches.callCount(), 3u) << "no frame is sent twice";
    EXPECT_EQ(snapshotOf(bundle, controller).lifecycle, CaptureClientLifecycle::active);
    bundle.finish(controller);
}

// ---- the delivery watchdog -----------------------------------------------------------

TEST(CaptureSessionDeliveryTests, WatchdogStallsAfterTheThresholdWithoutDurableProgress) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    // The watchdog needs something undelivered to measure. This one record stays pending
    // throughout, as its send is never answered.
    bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 1, 0));
    scriptHandshake(bundle, CaptureGatewayCapabilities{});
    auto held = bundle.transport->messages.enqueueSuspended();  // the gateway never answers
    auto controller = bundle.startedController();
    // First tick at 5 s opens the window; no policy: the threshold is 35 s.
    for (int tick = 1; tick <= 7; ++tick) {
        // The window opens on the tick at 5 s, so after seven ticks, at 35 s, only 30 s count. The
        // eighth tick, at 40 s, is the first to see 35 s without durable progress. The runtime
        // must go idle after each step so that a tick finishes before the clock moves on.
        bundle.clocks.advance(5000);
        bundle.runtime().runUntilIdle();
    }
    EXPECT_EQ(bundle.diagnostics->count("delivery_stall"), 0u) << "30 s without progress is below the threshold";
    bundle.clocks.advance(5000);
    bundle.runtime().runUntilIdle();
    const auto stalls = bundle.diagnostics->details("delivery_stall");
    ASSERT_EQ(stalls.size(), 1u);
    // rfind with position 0 finds a match only at the start of the text, which makes this a prefix
    // test. The fields between this prefix and the part checked next are left open.
    EXPECT_EQ(stalls[0].rfind("reason=no_progress source=microphone ", 0), 0u) << stalls[0];
    // 35000 is the time since the window opened at 5 s, not the 40 s since the start. The
    // lifecycle is still active because a frame without an answer is not in itself an error.
    EXPECT_NE(stalls[0].find(" since_durable_ms=35000 pending=1 accepted=0 durable=0 stalls=1 lifecycle=active"),
              std::string::npos)
        << stalls[0];
    EXPECT_EQ(bundle.transport->closes.callCount(), 1u) << "a stalled connection is closed";
    EXPECT_EQ(bundle.diagnostics->count("delivery_watchdog"), 0u) << "only a failed reconnect is logged here";
    EXPECT_EQ(bundle.diagnostics->details("gateway_reconnect").back(), "outcome=success flight=1 source=none")
        << "the watchdog reconnects over a new connection";
    // One handshake for the start and one for the reconnect: the stall leads to a single new
    // connection, not to a series of attempts.
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 2u);
    held.fail(CaptureClientError::invalidState());
    bundle.finish(controller);
}

TEST(CaptureSessionDeliveryTests, WatchdogWakeGraceRestartsWindows) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 1, 0));
    scriptHandshake(bundle, CaptureGatewayCapabilities{});
    auto held = bundle.transport->messages.enqueueSuspended();
    auto controller = bundle.startedController();
    // The first tick opens the watchdog's window, so there is a running window for the sleep to
    // disturb.
    bundle.clocks.advance(5000);
    bundle.runtime().runUntilIdle();
    // A minute is well above the 35 s threshold. If the time asleep counted as time without
    // progress, the next tick would report a stall, although the gateway had no chance to answer.
    bundle.clocks.sleep(60'000);  // the host clock stops while the machine sleeps
    bundle.clocks.advance(5000);
    bundle.runtime().runUntilIdle();
    const auto lines = bundle.diagnostics->details("delivery_watchdog");
    ASSERT_FALSE(lines.empty());
    // Only the start of the line is checked, so the exact number of milliseconds measured is left
    // open.
    EXPECT_EQ(lines[0].rfind("phase=wake_grace asleep_ms=", 0), 0u) << lines[0];
    EXPECT_EQ(bundle.diagnostics->count("delivery_stall"), 0u) << "a sleep is no stall";
    held.fail(CaptureClientError::invalidState());
    bundle.finish(controller);
}

}  // namespace

namespace {

// ---- freshness ----------------------------------------------------------------------

TEST(CaptureSessionFreshnessTests, SendsCoalesceWhileOneIsInFlight) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    grantSourceFreshness(bundle, 3000, 10000);
    // The start itself sends the first update, so this suspended answer must be queued before the
    // controller is started.
    auto firstSend = bundle.transport->freshness.enqueueSuspended();  // the start's update stays in flight
    auto controller = bundle.startedController();
    ASSERT_EQ(bundle.transport->freshness.callCount(), 1u);
    const auto [startUpdate, token] = bundle.transport->freshness.calls()[0];
    EXPECT_EQ(token, "token");
    // One update carries the state of both sources, so one waiting update can stand in for any
    // number of older ones without losing a source.
    ASSERT_EQ(startUpdate.sources.size(), 2u);
    EXPECT_EQ(startUpdate.sources[0].code, CaptureSourceFreshnessWireCode::live);

    // Two heartbeats while the first send is in flight: only the newest waits.
    bundle.clocks.advance(3000);
    bundle.runtime().runUntilIdle();
    bundle.clocks.advance(3000);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.transport->freshness.callCount(), 1u) << "one send in flight at a time";
    // The transport reports a cancellation of its own: the send completes anyway.
    firstSend.fail(CaptureFoundation::CancellationError());
    bundle.runtime().runUntilIdle();
    // Two heartbeats passed during the first send but only one call follows, because the second
    // update replaced the first while both were waiting. Without that, stale states would queue up
    // behind a slow connection.
    ASSERT_EQ(bundle.transport->freshness.callCount(), 2u) << "the waiting update goes out, once";
    const auto [latest, latestToken] = bundle.transport->freshness.calls()[1];
    EXPECT_EQ(latest.sources.size(), 2u);
    // The update must carry the state after 6 s of silence. Had the older state been sent, the
    // gateway would learn too late that the microphone has stopped.
    EXPECT_EQ(latest.sources[0].code, CaptureSourceFreshnessWireCode::nativeStalled)
        << "the microphone has been silent for the live age limit";
    EXPECT_EQ(bundle.diagnostics->count("capture_freshness_send"), 1u);
    bundle.finish(controller);
}

TEST(CaptureSessionFreshnessTests, AudioKeepsTheArmedWatchdogAndAStallIsStillFoundOnTime) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    grantSourceFreshness(bundle, 3000, 10000);
    bundle.transport->handshakes.setDefault([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        CaptureGatewayCapabilities capabilities;
        capabilities.dualWatermarkVersion = 1;
        capabilities.durableIngress = true;
        capabilities.sourceFreshnessVersion = 1;
        return activeHandshake(request, capabilities, {});
    });
    bundle.transport->sends.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
        return CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                                CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence);
    });
    // The freshness watchdog gets a sleeper of its own, so its recorded waits are not mixed with
    // those of other retries. It has to be set before the controller starts, as the watchdog is
    // armed from then on.
    auto watchdogSleeper = std::make_shared<RecordingRetrySleeper>(bundle.runtime());
    bundle.configuration.freshnessWatchdogSleeper = watchdogSleeper;
    auto controller = bundle.startedController();
    bundle.runtime().runUntilIdle();
    const int64_t liveAge = bundle.configuration.liveTransportPolicy->maximumLiveAgeMilliseconds();
    const auto watchdogSleeps = [&] { return watchdogSleeper->waits().size(); };
    // The sleep armed by the start is already recorded, so the loop below is measured against this
    // number.
    const auto sleepsBefore = watchdogSleeps();
    // Twenty chunks of each source, 100 ms apart: each is activity, none
    // may cost the watchdog a new sleep.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(bundle.microphone->deliver(chunk(100 * i)));
        ASSERT_TRUE(bundle.meetingAudio->deliver(chunk(100 * i)));
        bundle.clocks.advance(100);
        bundle.runtime().runUntilIdle();
    }
    // Forty chunks arrived and the count did not move: activity updates what the watchdog compares
    // when it wakes and leaves the sleep already running alone. The checks below show that this
    // does not delay the finding of a stall.
    EXPECT_EQ(watchdogSleeps(), sleepsBefore) << "no watchdog sleep per chunk";
    // Both stall once the live age limit has passed since their last chunk.
    const auto stalled = [&] {
        size_t lanes = 0;
        for (CaptureSourceKind kind : {CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio}) {
            if (Probe::laneNativelyStalled(bundle, controller, kind)) lanes += 1;
        }
        return lanes;
    };
    // The loop advanced 100 ms after the last chunks, so that much of the limit is already spent.
    // With a limit of 3000, for example, 100 + 2899 = 2999, which is 1 ms short of it.
    bundle.clocks.advance(liveAge - 100 - 1);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(stalled(), 0u) << "1 ms before the limit";
    bundle.clocks.advance(1);
    bundle.runtime().runUntilIdle();
    // The step of 1 ms reaches the limit for both lanes together, since their last chunks came at
    // the same virtual time. The limit itself already counts as stalled.
    EXPECT_EQ(stalled(), 2u) << "at the limit";
    bundle.finish(controller);
}

}  // namespace

namespace {

TEST(CaptureSessionDeliveryTests, MixedSingleFramesAndBatchesKeepTheBatchTurnInStep) {
    // Epoch changes cut the backlog into batches of 3, 1, 8 and 1 frames:
    // each batch lines the transport's turn up with its own first frame, as
    // everything before it was offered on this connection, so no batch
    // waits for a turn that a single frame already took.
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    // Pairs of sequence and epoch. Epoch 1 holds 1 to 3, epoch 2 holds 4 alone and epoch 3 holds 5
    // to 13. The last run has nine frames, one more than a batch takes, so it is cut by size as
    // well.
    const std::vector<std::pair<int64_t, int64_t>> backlog = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 3}, {7, 3},
                                                              {8, 3}, {9, 3}, {10, 3}, {11, 3}, {12, 3}, {13, 3}};
    for (const auto& [sequence, epoch] : backlog) {
        CaptureSpoolRecord record = pendingRecord("mic-1", CaptureSourceKind::microphone, sequence, 0);
        record.sourceEpoch = epoch;
        // The event id names the epoch, so it is rebuilt after the epoch is changed. Otherwise the
        // record would carry an id that contradicts its own fields.
        record.eventId = "session-1:mic-1:e" + std::to_string(epoch) + ":s" + std::to_string(sequence);
        bundle.spool->records.push_back(record);
    }
    scriptAcceptingBatchGateway(bundle);
    auto controller = bundle.startedController();
    // The serialized drain under dual watermarks sends without the 100 ms wait of the pipelined
    // one, so running to idle is enough to see all four batches.
    bundle.runtime().runUntilIdle();  // no virtual time passes

    std::vector<std::pair<int64_t, size_t>> sent;
    for (const auto& call : bundle.transport->batches.calls()) {
        sent.emplace_back(std::get<0>(call).frames.front().sequence, std::get<0>(call).frames.size());
    }
    // Each pair is the first sequence and the size. A batch holds one epoch and at most eight
    // frames: 5 to 12 fill the third batch and 13 is left for the fourth.
    EXPECT_EQ(sent, (std::vector<std::pair<int64_t, size_t>>{{1, 3}, {4, 1}, {5, 8}, {13, 1}}));
    std::vector<int64_t> resynced;
    for (const auto& resync : bundle.transport->resyncs()) {
        EXPECT_EQ(resync.sourceId, "mic-1");
        EXPECT_EQ(resync.sessionToken, "token");
        resynced.push_back(resync.nextSequence);
    }
    // The numbers are the first sequences of the four batches, in the same order. A resync to any
    // other number would leave the transport waiting for a frame that is not coming.
    EXPECT_EQ(resynced, (std::vector<int64_t>{1, 4, 5, 13}));
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 1u) << "no reconnect";
    bundle.finish(controller);
}

TEST(CaptureSessionDeliveryTests, DualWatermarksBatchThenDurableProgressReleases) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    for (int64_t sequence = 1; sequence <= 10; ++sequence) {
        bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, sequence, 0));
    }
    // The gateway accepts each batch; nothing is durable yet.
    scriptAcceptingBatchGateway(bundle);
    auto controller = bundle.startedController();
    bundle.runtime().runUntilIdle();
    const auto calls = bundle.transport->batches.calls();
    // The second batch goes out although the first is only accepted. Acceptance is enough to
    // continue the drain, while the release of records waits for durability.
    ASSERT_EQ(calls.size(), 2u) << "serialized batches of at most 8 under dual watermarks";
    EXPECT_EQ(std::get<0>(calls[0]).frames.size(), 8u);
    EXPECT_EQ(std::get<0>(calls[1]).frames.size(), 2u);
    EXPECT_EQ(bundle.spool->records.size(), 10u) << "accepted is not durable: nothing released";

    // Durable progress on the stream releases through its watermark.
    const CaptureSpoolRecord& seventh = bundle.spool->records[6];
    // The acknowledgement names frame 7, at index 6 of the spool, with accepted at 10 and durable
    // at 7. The reference to that record is not read again after this, as the release removes it.
    CaptureIngestAck durable("ack", 1, "session-1", "mic-1", 7, 7, seventh.eventId,
                             CaptureIngestAcknowledgementPhase::durable, 10, 7);
    const bool delivered = bundle.run([&]() -> awaitable<bool> {
        co_return co_await bundle.transport->deliverDurableProgress(durable, std::string("token"));
    });
    EXPECT_TRUE(delivered);
    bundle.runtime().runUntilIdle();
    std::vector<int64_t> left;
    for (const auto& record : bundle.spool->records) left.push_back(record.sequence);
    // The durable watermark of 7 decides what is released, not the accepted one of 10. Frames 8 to
    // 10 must stay, since the gateway could still lose them.
    EXPECT_EQ(left, (std::vector<int64_t>{8, 9, 10}));
    EXPECT_EQ(bundle.persistence->stored()->session.acknowledgements.at("mic-1"), 7);

    // From a replaced stream it is fenced and changes nothing.
    CaptureIngestAck stale = durable;
    // The second message is made to fit the spool in its other fields: it names frame 10, carries
    // that record's own event id and claims durability through 10. Only the token differs, so the
    // refusal rests on the connection alone.
    stale.sequence = 10;
    stale.acknowledgedSequence = 10;
    stale.durableThrough = 10;
    stale.eventId = bundle.spool->records.back().eventId;
    bundle.run([&]() -> awaitable<void> {
        co_await bundle.transport->deliverDurableProgress(stale, std::string("old-token"));
    });
    bundle.runtime().runUntilIdle();
    // The three records remain, although the message would have released them had it come with the
    // current token.
    EXPECT_EQ(bundle.spool->records.size(), 3u);
    const auto fences = bundle.diagnostics->details("delivery_fence");
    ASSERT_EQ(fences.size(), 1u);
    EXPECT_EQ(fences[0], "reason=replaced_connection kind=durable_progress sequence=10");
    bundle.finish(controller);
}

// Without a spool and without a connection a frame cannot go out, but the
// source that delivers it is live: its lane is not marked natively stalled,
// and the freshness update sent on reconnect says so. The frames dropped
// meanwhile take no sequence: the gateway acknowledges a source up to its
// first missing number, so the first frame after the reconnect follows the
// last one sent.
TEST(CaptureSessionIngestTests, WithoutASpoolALaneDeliveringWhileDisconnectedStaysLive) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneOnly, Spool::none});
    constexpr int64_t liveAge = 1500;
    // The second value is the live age limit, 1500 ms here. Deliveries below come every 100 ms,
    // well inside it.
    bundle.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
        5000, liveAge, 10000, CaptureOldAudioDisposition::deferForRepair,
        CaptureAmbiguousConsumptionDisposition::deferForRepair);
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    enabled.sourceFreshnessVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    // Makes a handshake answer with or without the capabilities this session needs. The inner
    // lambda captures `granted` by value, because it runs after the outer call has returned.
    const auto answer = [](bool granted) {
        return [granted](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            CaptureGatewayCapabilities capabilities;
            if (granted) {
                capabilities.microphoneOnlyVersion = 1;
                capabilities.dualWatermarkVersion = 1;
                capabilities.durableIngress = true;
                capabilities.sourceFreshnessVersion = 1;
            }
            return activeHandshake(request, capabilities);
        };
    };
    bundle.transport->handshakes.enqueue(answer(true));
    bundle.transport->messages.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
        return CaptureGatewayMessage::acknowledgement(
            CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                             CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence));
    });
    auto controller = bundle.startedController();
    int64_t timestampMs = 0;
    // Delivers one chunk per 100 ms of virtual time and lets the runtime go idle both before and
    // after the clock moves, so a chunk is handled at its own time and timers due at the new time
    // run too. A failing ASSERT_TRUE leaves only this lambda, not the test.
    const auto deliverFor = [&](int64_t milliseconds) {
        for (int64_t spent = 0; spent < milliseconds; spent += 100) {
            ASSERT_TRUE(bundle.microphone->deliver(chunk(timestampMs)));
            timestampMs += 100;
            bundle.runtime().runUntilIdle();
            bundle.clocks.advance(100);
            bundle.runtime().runUntilIdle();
        }
    };
    // The reconnect is spawned as a task, so that a failure can be read from the task as a value.
    // The result is empty on success and otherwise the case of the client error.
    const auto reconnect = [&]() {
        auto task = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->reconnect(); });
        bundle.runtime().runUntilIdle();
        EXPECT_TRUE(task.isFinished());
        return task.error() ? clientErrorCase(task.error()) : std::nullopt;
    };
    // 300 ms makes three chunks, which take sequences 1 to 3 and are sent as they come.
    deliverFor(300);
    ASSERT_EQ(bundle.transport->messages.callCount(), 3u);

    // A reconnect whose answer lacks what the session needs leaves it
    // without a connection.
    bundle.transport->handshakes.enqueue(answer(false));
    // The answer without the capabilities is refused as a protocol mismatch. That leaves the
    // controller running but without a token, which is the state the next deliveries need.
    EXPECT_EQ(reconnect(), CaptureClientError::Case::transportProtocolMismatch);
    ASSERT_FALSE(Probe::gatewaySessionToken(bundle, controller)) << "disconnected";
    // Three times the limit is 4500 ms, so 45 chunks are dropped. A lane judged by what was sent,
    // and not by what was delivered, would be marked stalled long before the end.
    deliverFor(3 * liveAge);
    EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "nothing goes out while disconnected";
    EXPECT_FALSE(Probe::laneNativelyStalled(bundle, controller, CaptureSourceKind::microphone))
        << "the microphone delivered all along";

    // Connected again.
    bundle.transport->handshakes.enqueue(answer(true));
    // Updates may have been sent earlier, so the count taken here is also the index of the first
    // update that the reconnect sends.
    const size_t updatesBefore = bundle.transport->freshness.callCount();
    EXPECT_EQ(reconnect(), std::nullopt);
    const auto updates = bundle.transport->freshness.calls();
    ASSERT_GT(updates.size(), updatesBefore) << "the reconnect reports freshness";
    const CaptureSourceFreshnessUpdate& update = std::get<0>(updates[updatesBefore]);
    ASSERT_EQ(update.sources.size(), 1u);
    // The check excludes the stalled state and does not ask for one particular code, since what
    // matters is that the gateway is not told the source has stopped.
    EXPECT_NE(update.sources[0].code, CaptureSourceFreshnessWireCode::nativeStalled);
    deliverFor(100);
    const auto sent = bundle.transport->messages.calls();
    ASSERT_EQ(sent.size(), 4u);
    // Had the 45 dropped chunks taken numbers, this frame would be 49. The gateway would then wait
    // for 4 and acknowledge nothing after 3.
    EXPECT_EQ(std::get<0>(sent[3]).sequence, 4) << "the frames dropped while disconnected took no number";
    bundle.finish(controller);
}

TEST(CaptureSessionIngestTests, WithoutASpoolFramesGoOutAtOnce) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::none});
    scriptHandshake(bundle, CaptureGatewayCapabilities{});
    auto controller = bundle.startedController();
    ASSERT_TRUE(bundle.microphone->deliver(chunk(300)));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(bundle.microphone->deliver(chunk(400)));
    bundle.runtime().runUntilIdle();
    const auto calls = bundle.transport->messages.calls();
    ASSERT_EQ(calls.size(), 2u);
    const CaptureIngestFrame& frame = std::get<0>(calls[0]);
    EXPECT_EQ(frame.sequence, 1);
    EXPECT_EQ(frame.eventId, "session-1:mic-1:e1:s1");
    EXPECT_EQ(frame.sourceTimestampMs, 300);
    EXPECT_EQ(frame.audioFormat.encoding, "pcm_s16le");
    // Encoding and decoding must give an equal frame, so a field that is written but not read
    // back, or the reverse, shows up here.
    EXPECT_EQ(CaptureIngestFrame::fromJson(frame.toJson()), frame) << "the frame's JSON reads back";
    EXPECT_EQ(std::get<0>(calls[1]).sequence, 2);
    const auto next = bundle.run([&]() -> awaitable<std::map<std::string, int64_t>> {
        co_return co_await controller->issuedSequencesValue();
    });
    // The map holds the last number issued for each source, not the next one to use: two frames
    // were sent, so the value is 2.
    EXPECT_EQ(next.at("mic-1"), 2);
    EXPECT_EQ(snapshotOf(bundle, controller).lifecycle, CaptureClientLifecycle::active);
    bundle.finish(controller);
}

}  // namespace

namespace {

// Records older than the live age limit, with dual watermarks and a live
// policy: the plan's disposition is booked, the gap goes out before any
// frame, and only the live records are sent.
struct DispositionRow {
    const char* name;
    CaptureOldAudioDisposition disposition;
    CaptureGapReason gapReason;
    // With deferral the three old frames are kept together as one repair record. When they are
    // discarded there is none, and the gap is all that tells of them.
    size_t repairRecords;  // in the session after the booking
};

TEST(CaptureSessionDeliveryTests, OldAudioIsBookedBeforeLiveFramesGoOut) {
    const DispositionRow rows[] = {
        {"deferred for repair", CaptureOldAudioDisposition::deferForRepair, CaptureGapReason::liveAgeExceeded, 1},
        {"discarded with a gap", CaptureOldAudioDisposition::discardWithGap, CaptureGapReason::liveAgeExceeded, 0},
    };
    for (const DispositionRow& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::repairDisposition});
        // Read before the start, so that the ages of the backlog are set against the clock the
        // controller will see.
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        for (int64_t sequence = 1; sequence <= 3; ++sequence) {
            // These three records are 60 s old against a limit of 3000 ms. They are neighbours in
            // sequence, so they can be booked as one gap. The record added after the loop has age
            // 0 and counts as live.
            bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, sequence, now - 60'000));
        }
        bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 4, now));
        bundle.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
            5000, 3000, 10000, row.disposition, CaptureAmbiguousConsumptionDisposition::deferForRepair);
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        bundle.configuration.enabledClientCapabilities = enabled;
        CaptureGatewayCapabilities capabilities;
        capabilities.dualWatermarkVersion = 1;
        capabilities.durableIngress = true;
        capabilities.gapReconciliationVersion = 1;
        scriptHandshake(bundle, capabilities);
        bundle.transport->messages.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
            return CaptureGatewayMessage::acknowledgement(CaptureIngestAck(
                "ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence));
        });
        auto controller = bundle.startedController();
        bundle.runtime().runUntilIdle();
        ASSERT_EQ(bundle.transport->gaps.callCount(), 1u);
        // The same request is expected in both rows: whether the audio is deferred or discarded,
        // the gateway must learn that 1 to 3 will not arrive on the live stream before it is given
        // 4.
        const CaptureGapRequest gap = std::get<0>(bundle.transport->gaps.calls()[0]);
        EXPECT_EQ(gap.startSequence, 1);
        EXPECT_EQ(gap.endSequence, 3);
        EXPECT_EQ(gap.reason, row.gapReason);
        const auto frames = bundle.transport->messages.calls();
        ASSERT_EQ(frames.size(), 1u) << "only the live record is sent";
        EXPECT_EQ(std::get<0>(frames[0]).sequence, 4);
        const CaptureClientSnapshot snapshot = snapshotOf(bundle, controller);
        ASSERT_TRUE(snapshot.session.has_value());
        EXPECT_EQ(snapshot.session->repairRecords.size(), row.repairRecords);
        ASSERT_EQ(snapshot.session->gaps.size(), 1u) << "one gap, booked once";
        // The records leave the spool by two routes: 1 to 3 when their disposition is booked, and
        // 4 through its durable acknowledgement.
        EXPECT_TRUE(bundle.spool->records.empty());
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active);
        bundle.finish(controller);
    }
}

}  // namespace
