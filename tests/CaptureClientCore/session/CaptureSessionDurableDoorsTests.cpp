// Every way the gateway can make a source's audio durable, seen from one
// restored session: a handshake's acknowledgements (start, reconnect,
// source replacement, the stopped session's connection and the stop control
// it answers with), a gap acknowledgement and unsolicited durable progress.
// Whichever way the durable watermark passes a record held as accepted but
// not durable, the record leaves the session and the saved record at once,
// and the source no longer reads as repairing.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Acknowledged = std::map<std::string, int64_t>;

constexpr CaptureSourcePlan bothSources = CaptureSourcePlan::microphoneAndApplication;

// The last two numbers before the reason come from the sequences, at 100 a frame: frames 1-3 give
// 0 and 300, frames 1-2 give 0 and 200. The owed gap over frames 1-3 further down uses the same 0
// and 300, so keep the two in step.
CaptureAudioRepairRecord repairRecord(const std::string& sourceId, CaptureSourceKind kind, int64_t start, int64_t end,
                                      CaptureAudioRepairReason reason) {
    return CaptureAudioRepairRecord{"session-1", sourceId, kind, 1, start, end, (start - 1) * 100, end * 100, reason};
}

// Each record as "source start-end reason", so that a difference reads.
std::vector<std::string> described(const std::vector<CaptureAudioRepairRecord>& records) {
    std::vector<std::string> lines;
    for (const CaptureAudioRepairRecord& record : records) {
        lines.push_back(record.sourceId + " " + std::to_string(record.startSequence) + "-" +
                        std::to_string(record.endSequence) + " " + std::string(toString(record.reason)));
    }
    return lines;
}

// The microphone's frames 1-3 were accepted and not yet durable when the
// process ended. The meeting audio's record of another kind stays whatever
// the watermark does.
const CaptureAudioRepairRecord microphoneNotDurable =
    repairRecord("mic-1", CaptureSourceKind::microphone, 1, 3, CaptureAudioRepairReason::acceptedNotDurable);
// Where a handshake moves the meeting audio's watermark to 2, this record is passed through its
// whole range and must still stay. That shows the reason decides what is retired, not the range
// alone.
const CaptureAudioRepairRecord meetingTooOld =
    repairRecord("meeting-1", CaptureSourceKind::meetingAudio, 1, 2, CaptureAudioRepairReason::liveAgeExceeded);

// What the gateway holds durably once the door has passed: the microphone
// through 3, the meeting audio through 2 (both records' ends).
const Acknowledged throughTheRecords{{"mic-1", 3}, {"meeting-1", 2}};
// Answers the opening handshake in the live rows whose door comes later. With a 3 here the restore
// would already retire the microphone's record, and the door under test would prove nothing.
const Acknowledged nothingYet{{"mic-1", 0}, {"meeting-1", 0}};

CaptureGatewayCapabilities granted() {
    CaptureGatewayCapabilities capabilities;
    capabilities.dualWatermarkVersion = 1;
    capabilities.durableIngress = true;
    capabilities.sourceFreshnessVersion = 1;
    capabilities.gapReconciliationVersion = 1;
    return capabilities;
}

// Queues the answer to one handshake, so the reconnect and replacement rows call it twice: once
// for the restore and once for the door. The acknowledgements are captured by value because the
// answer is built later, after this function has returned.
void answerHandshake(CaptureSessionTestBundle& bundle, Acknowledged acknowledged) {
    bundle.transport->handshakes.enqueue(
        [acknowledged](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            return activeHandshake(request, granted(), acknowledged);
        });
}

// The stopped session's connection answered by a gateway that waits for the
// client's stop, with a stop control whose acknowledgement makes the
// microphone durable through 3.
void answerStoppedWithStopControl(CaptureSessionTestBundle& bundle) {
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        // Leaves the microphone out of the handshake's own acknowledgements, so that its 3 can
        // come from the stop control alone. Adding mic-1 to this map would let the row pass even
        // if the control's acknowledgement were ignored.
        CaptureHandshakeResponse response = activeHandshake(request, granted(), {{"meeting-1", 2}});
        response.state = CaptureSessionState::stopping;
        response.stopRequested = true;
        CaptureStopControlMessage control;
        control.type = "control";
        control.protocolVersion = 1;
        control.command = "stop";
        control.sessionId = "session-1";
        control.finalization = CaptureStopFinalization::awaitingClientStop;
        // Accepted and durable both stand at 3, and the event id names the same frame: epoch 1,
        // sequence 3. The durable progress row delivers an acknowledgement with the same values.
        control.acknowledgement = CaptureIngestAck("ack", 1, "session-1", "mic-1", 3, 3, "session-1:mic-1:e1:s3",
                                                   CaptureIngestAcknowledgementPhase::durable, 3, 3);
        response.control = control;
        return response;
    });
}

// The start, gap and both stopped doors are passed while the controller opens the session, so the
// switch after the opening has at most a check for them. The reconnect, replacement and progress
// doors are driven from that switch. A new door needs its answers queued before the opening and a
// case there.
enum class Door {
    startHandshake,
    reconnectHandshake,
    replacementHandshake,
    stoppedTransportHandshake,
    stoppedTransportStopControl,
    gapAcknowledgement,
    durableProgress,
};

struct DoorRow {
    const char* name;
    Door door;
    // The microphone's freshness once its audio is durable: live in a live
    // session; a stopped session reads terminal, which outranks repairing.
    CaptureFreshnessCode freshness;
};

// Each row builds its own bundle, stores a session with both repair records, scripts the gateway's
// answers, opens the session, passes the door and then compares the live session with the saved
// record. A failing ASSERT leaves the whole test, so the rows after it do not run; a failing
// EXPECT lets them go on.
TEST(CaptureSessionDurableDoorsTests, EveryDurableAdvanceRetiresTheNotDurableRecordsItPasses) {
    const DoorRow rows[] = {
        {"start handshake", Door::startHandshake, CaptureFreshnessCode::live},
        {"reconnect handshake", Door::reconnectHandshake, CaptureFreshnessCode::live},
        {"source replacement handshake", Door::replacementHandshake, CaptureFreshnessCode::live},
        {"stopped session's handshake", Door::stoppedTransportHandshake, CaptureFreshnessCode::terminal},
        {"stop control of the stopped session's handshake", Door::stoppedTransportStopControl,
         CaptureFreshnessCode::terminal},
        {"gap acknowledgement", Door::gapAcknowledgement, CaptureFreshnessCode::live},
        {"durable progress", Door::durableProgress, CaptureFreshnessCode::live},
    };
    for (const DoorRow& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        bundle.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
            5000, 3000, 10000, CaptureOldAudioDisposition::deferForRepair,
            CaptureAmbiguousConsumptionDisposition::deferForRepair);
        // The client's side of the dual watermark and freshness versions, matching the 1s the
        // gateway grants in its handshake answers.
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        enabled.sourceFreshnessVersion = 1;
        bundle.configuration.enabledClientCapabilities = enabled;
        // Decides three things below: the state the session is stored in, which call opens it, and
        // whether that call can finish before the checks.
        const bool stopped = row.door == Door::stoppedTransportHandshake || row.door == Door::stoppedTransportStopControl;
        CaptureSession stored = stoppedSession(bothSources, stopped ? CaptureSessionState::ended : CaptureSessionState::active);
        // Must come before either branch stores the session, since the controller learns of these
        // records from what was stored.
        stored.repairRecords = {microphoneNotDurable, meetingTooOld};
        // Holds a value in the stopped rows only; the check before it is resolved at the end
        // relies on that.
        std::optional<FakeSuspendedAnswer<void>> finalization;
        if (stopped) {
            storeStoppedSession(bundle, stored, stopIntentOf(CaptureTerminationReason::explicitStop));
            // The microphone owes exactly the frames the door's watermark covers, 1 through 3, so
            // none is left to send before the finalization is asked.
            owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
            if (row.door == Door::stoppedTransportHandshake) {
                answerHandshake(bundle, throughTheRecords);
            } else {
                answerStoppedWithStopControl(bundle);
            }
            // The finalization waits, so that the session is read as the door left it.
            finalization = bundle.transport->finalizations.enqueueSuspended();
        } else {
            CaptureSessionPersistenceRecord record;
            record.session = stored;
            record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
            bundle.persistence->store(record);
            // The start row's door is this very answer, so it carries the full watermarks.
            answerHandshake(bundle, row.door == Door::startHandshake ? throughTheRecords : nothingYet);
        }
        if (row.door == Door::gapAcknowledgement) {
            // Frames 1-3 also went over the spool's capacity: the gap standing in for them is owed.
            bundle.spool->unreportedGaps.push_back(CaptureSessionGap{"session-1", "mic-1", CaptureSourceKind::microphone,
                                                                     1, 1, 3, 0, 300, CaptureGapReason::spoolFull});
        }
        if (row.door == Door::durableProgress) {
            // Frames 1-3 are still spooled: sent again, the gateway accepts
            // them, and makes them durable later by itself.
            const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
            for (int64_t sequence = 1; sequence <= 3; ++sequence) {
                // The frames are stamped with the bundle's own clock, so they count as fresh.
                // Frames older than the live policy allows would be deferred for repair instead of
                // being sent.
                bundle.spool->records.push_back(pendingSpoolRecord(
                    "mic-1", CaptureSourceKind::microphone, sequence,
                    {.audioBytes = 3200, .timestamped = true, .createdAtMs = now}));
            }
            // A default answer rather than a queued one, because three frames are sent. Frame 2,
            // for example, is answered with accepted 2 and durable 0, so the watermark under test
            // stays at 0 until the progress arrives.
            bundle.transport->messages.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
                return CaptureGatewayMessage::acknowledgement(
                    CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, 0, frame.eventId,
                                     CaptureIngestAcknowledgementPhase::accepted, frame.sequence, 0));
            });
        }

        // Made once the configuration, the stored session and the opening's answers are in place,
        // as the opening below runs on them.
        auto controller = bundle.makeController();
        auto opened = bundle.runtime().spawn([controller, stopped]() -> awaitable<void> {
            if (stopped) {
                co_await controller->finalizeStoppedSession(CaptureSessionTestBundle::handoff());
            } else {
                co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
            }
        });
        // In a stopped row this goes idle with the opening still suspended on the finalization,
        // which is why the next check is for live rows only.
        bundle.runtime().runUntilIdle();
        if (!stopped) {
            ASSERT_TRUE(opened.isFinished());
            ASSERT_FALSE(opened.error());
        }
        switch (row.door) {
            case Door::reconnectHandshake: {
                // Queued before the reconnect is spawned, so that its handshake finds this answer
                // waiting.
                answerHandshake(bundle, throughTheRecords);
                auto reconnect = spawnReconnect(bundle, controller);
                bundle.runtime().runUntilIdle();
                ASSERT_TRUE(reconnect.isFinished());
                ASSERT_FALSE(reconnect.error());
                break;
            }
            case Door::replacementHandshake: {
                answerHandshake(bundle, throughTheRecords);
                auto restart = bundle.runtime().spawn([controller]() -> awaitable<int64_t> {
                    co_return co_await controller->restartSource(CaptureSourceKind::microphone);
                });
                bundle.runtime().runUntilIdle();
                ASSERT_TRUE(restart.isFinished());
                ASSERT_FALSE(restart.error());
                break;
            }
            case Door::durableProgress: {
                // Guards the starting point: without three accepted frames, the progress below
                // would not be the step from accepted to durable.
                ASSERT_EQ(bundle.transport->messages.callCount(), 3u) << "the spooled frames went out, accepted only";
                const CaptureIngestAck durable("ack", 1, "session-1", "mic-1", 3, 3, "session-1:mic-1:e1:s3",
                                               CaptureIngestAcknowledgementPhase::durable, 3, 3);
                auto transport = bundle.transport;
                // A true result means the delivery was taken; the run to idle after it lets the
                // work it set off settle before the session is read.
                ASSERT_TRUE(bundle.run([transport, durable]() -> awaitable<bool> {
                    co_return co_await transport->deliverDurableProgress(durable, std::nullopt);
                }));
                bundle.runtime().runUntilIdle();
                break;
            }
            // The opening has already sent the gap. Its acknowledgement moves the watermark to the
            // gap's end, 3, although no frame was spooled in this row.
            case Door::gapAcknowledgement:
                ASSERT_EQ(bundle.transport->gaps.callCount(), 1u) << "the owed gap went out and was acknowledged";
                break;
            case Door::stoppedTransportHandshake:
            case Door::stoppedTransportStopControl:
                ASSERT_TRUE(finalization->isWaiting()) << "the owed frames were released, the finalization asked";
                break;
            case Door::startHandshake: break;
        }

        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        ASSERT_TRUE(snapshot.session.has_value());
        EXPECT_EQ(snapshot.session->acknowledgements.at("mic-1"), 3) << "the door made the microphone durable through 3";
        const std::vector<std::string> kept = described({meetingTooOld});
        // Compares the whole list, so a leftover microphone record fails, and so does a lost
        // meeting record.
        EXPECT_EQ(described(snapshot.session->repairRecords), kept);
        // The saved record is checked apart from the live session: a record dropped only in memory
        // would come back at the next restore.
        const auto saved = bundle.persistence->stored();
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->session.acknowledgements.at("mic-1"), 3);
        EXPECT_EQ(described(saved->session.repairRecords), kept) << "the saved record holds none either";
        const auto freshness = Probe::sourceFreshness(bundle, controller, "mic-1", CaptureSourceKind::microphone);
        ASSERT_TRUE(freshness.has_value());
        EXPECT_EQ(toString(*freshness), toString(row.freshness));

        // Has to precede the run to idle, or a stopped row's opening would stay suspended and the
        // check that it finished would fail.
        if (finalization) finalization->resolve();
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(opened.isFinished());
        EXPECT_FALSE(opened.error());
        bundle.finish(controller);
    }
}

}  // namespace
