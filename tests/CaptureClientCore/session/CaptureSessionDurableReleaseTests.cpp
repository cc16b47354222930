// What each way of making a source's audio durable does, step by step, from
// one starting stream: a restored session whose microphone owes frames 1-3
// (spooled, or for the gap a gap over 1-3), with a repair record held as
// accepted but not durable over 1-3 and a meeting-audio record of another
// kind. Each door then makes the microphone durable through 3, and the row
// says what moved: the cursors, the session's acknowledgement, the repair
// records, which spool records were released and what stays, the gaps still
// owed, whether a durable-progress waiter remains, and how many times the
// persistence record was saved over the whole run.
//
// Whichever door the durable watermark passes the record held as accepted
// but not durable through, the record leaves the session and the saved
// record at once, and the source no longer reads as repairing.
//
// The rows follow each door's own list of steps; where two doors differ
// (every record released or only the last, the handshake's release checked
// against the session, the stop control's release before the cursors), the
// row shows it, so that a change of shape that moves a step shows here.

#include <gtest/gtest.h>

#include <sstream>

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

CaptureAudioRepairRecord repairRecord(const std::string& sourceId, CaptureSourceKind kind, int64_t start, int64_t end,
                                      CaptureAudioRepairReason reason) {
    return CaptureAudioRepairRecord{"session-1", sourceId, kind, 1, start, end, (start - 1) * 100, end * 100, reason};
}

const CaptureAudioRepairRecord microphoneNotDurable =
    repairRecord("mic-1", CaptureSourceKind::microphone, 1, 3, CaptureAudioRepairReason::acceptedNotDurable);
const CaptureAudioRepairRecord meetingTooOld =
    repairRecord("meeting-1", CaptureSourceKind::meetingAudio, 1, 2, CaptureAudioRepairReason::liveAgeExceeded);

const Acknowledged throughTheRecords{{"mic-1", 3}, {"meeting-1", 2}};
const Acknowledged nothingYet{{"mic-1", 0}, {"meeting-1", 0}};

CaptureGatewayCapabilities granted() {
    CaptureGatewayCapabilities capabilities;
    capabilities.dualWatermarkVersion = 1;
    capabilities.durableIngress = true;
    capabilities.sourceFreshnessVersion = 1;
    capabilities.gapReconciliationVersion = 1;
    return capabilities;
}

void answerHandshake(CaptureSessionTestBundle& bundle, Acknowledged acknowledged) {
    bundle.transport->handshakes.enqueue(
        [acknowledged](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            return activeHandshake(request, granted(), acknowledged);
        });
}

void answerStoppedWithStopControl(CaptureSessionTestBundle& bundle) {
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        CaptureHandshakeResponse response = activeHandshake(request, granted(), {{"meeting-1", 2}});
        response.state = CaptureSessionState::stopping;
        response.stopRequested = true;
        CaptureStopControlMessage control;
        control.type = "control";
        control.protocolVersion = 1;
        control.command = "stop";
        control.sessionId = "session-1";
        control.finalization = CaptureStopFinalization::awaitingClientStop;
        control.acknowledgement = CaptureIngestAck("ack", 1, "session-1", "mic-1", 3, 3, "session-1:mic-1:e1:s3",
                                                   CaptureIngestAcknowledgementPhase::durable, 3, 3);
        response.control = control;
        return response;
    });
}

void answerFrames(CaptureSessionTestBundle& bundle, CaptureIngestAcknowledgementPhase phase) {
    bundle.transport->messages.setDefault([phase](const CaptureIngestFrame& frame, const std::string&) {
        const int64_t durable = phase == CaptureIngestAcknowledgementPhase::durable ? frame.sequence : 0;
        return CaptureGatewayMessage::acknowledgement(CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId,
                                                                       frame.sequence, durable, frame.eventId, phase,
                                                                       frame.sequence, durable));
    });
}

enum class Door {
    startHandshake,
    reconnectHandshake,
    replacementHandshake,
    stoppedTransportHandshake,
    stoppedTransportStopControl,
    stoppedDrainFrames,
    gapAcknowledgement,
    durableProgress,
    frameAcknowledgement,
};

// One door's effect, each step as text, so that a row that differs reads.
struct Effect {
    std::string cursors;         // "durable/accepted" of the microphone
    int64_t acknowledged = -1;   // the session's acknowledgement of the microphone
    int64_t savedAcknowledged = -1;  // the saved record's acknowledgement of the microphone
    std::string repairRecords;   // the session's repair records, by source
    std::string savedRecords;    // the saved record's repair records, by source
    std::string released;        // the microphone's spool releases, in order
    std::string pending;         // the microphone's spool records still held
    size_t gapsOwed = 0;         // the microphone's gaps the spool still owes
    bool waiterLeft = false;     // someone still waits for the microphone's durable progress
    int64_t saves = 0;           // persistence saves over the whole run
    std::string freshness;       // the microphone's freshness afterwards

    bool operator==(const Effect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Effect& e) {
    return out << "{cursors " << e.cursors << ", acknowledged " << e.acknowledged << ", saved acknowledged "
               << e.savedAcknowledged << ", repair [" << e.repairRecords
               << "], saved repair [" << e.savedRecords << "], released [" << e.released << "], pending ["
               << e.pending << "], gaps owed " << e.gapsOwed << ", waiter " << e.waiterLeft << ", saves " << e.saves
               << ", freshness " << e.freshness << "}";
}

std::string sources(const std::vector<CaptureAudioRepairRecord>& records) {
    std::string text;
    for (const CaptureAudioRepairRecord& record : records) {
        if (!text.empty()) text += ",";
        text += record.sourceId + ":" + std::to_string(record.startSequence) + "-" + std::to_string(record.endSequence);
    }
    return text;
}

template <class Items, class Pick>
std::string sequencesOf(const Items& items, Pick pick) {
    std::string text;
    for (const auto& item : items) {
        if (item.sourceId != "mic-1") continue;
        if (!text.empty()) text += ",";
        text += std::to_string(pick(item));
    }
    return text;
}

std::string text(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "-"; }

struct Row {
    const char* name;
    Door door;
    Effect expected;
};

// A door's effect, and the diagnostics lines the run gave (kept with the
// test's XML output, so that two builds' runs can be compared line by line).
struct DoorRun {
    Effect effect;
    std::string log;
};

DoorRun runDoor(Door door) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    bundle.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
        5000, 3000, 10000, CaptureOldAudioDisposition::deferForRepair,
        CaptureAmbiguousConsumptionDisposition::deferForRepair);
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    enabled.sourceFreshnessVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    const bool stopped = door == Door::stoppedTransportHandshake || door == Door::stoppedTransportStopControl ||
                         door == Door::stoppedDrainFrames;
    CaptureSession stored = stoppedSession(bothSources, stopped ? CaptureSessionState::ended : CaptureSessionState::active);
    stored.repairRecords = {microphoneNotDurable, meetingTooOld};
    std::optional<FakeSuspendedAnswer<void>> finalization;
    if (stopped) {
        storeStoppedSession(bundle, stored, stopIntentOf(CaptureTerminationReason::explicitStop));
        owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
        if (door == Door::stoppedTransportHandshake) {
            answerHandshake(bundle, throughTheRecords);
        } else if (door == Door::stoppedDrainFrames) {
            answerHandshake(bundle, nothingYet);
            answerFrames(bundle, CaptureIngestAcknowledgementPhase::durable);
        } else {
            answerStoppedWithStopControl(bundle);
        }
        finalization = bundle.transport->finalizations.enqueueSuspended();
    } else {
        CaptureSessionPersistenceRecord record;
        record.session = stored;
        record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
        bundle.persistence->store(record);
        answerHandshake(bundle, door == Door::startHandshake ? throughTheRecords : nothingYet);
        if (door == Door::gapAcknowledgement) {
            bundle.spool->unreportedGaps.push_back(CaptureSessionGap{"session-1", "mic-1", CaptureSourceKind::microphone,
                                                                     1, 1, 3, 0, 300, CaptureGapReason::spoolFull});
        } else {
            const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
            for (int64_t sequence = 1; sequence <= 3; ++sequence) {
                bundle.spool->records.push_back(
                    pendingSpoolRecord("mic-1", CaptureSourceKind::microphone, sequence,
                                       {.audioBytes = 3200, .timestamped = true, .createdAtMs = now}));
            }
        }
        // The frame door's gateway makes each frame durable in its answer;
        // every other door's only accepts them.
        answerFrames(bundle, door == Door::frameAcknowledgement ? CaptureIngestAcknowledgementPhase::durable
                                                                : CaptureIngestAcknowledgementPhase::accepted);
    }

    auto controller = bundle.makeController();
    auto opened = bundle.runtime().spawn([controller, stopped]() -> awaitable<void> {
        if (stopped) {
            co_await controller->finalizeStoppedSession(CaptureSessionTestBundle::handoff());
        } else {
            co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
        }
    });
    bundle.runtime().runUntilIdle();
    if (!stopped) {
        EXPECT_TRUE(opened.isFinished());
        EXPECT_FALSE(opened.error());
    }
    switch (door) {
        case Door::reconnectHandshake: {
            answerHandshake(bundle, throughTheRecords);
            auto reconnect = spawnReconnect(bundle, controller);
            bundle.runtime().runUntilIdle();
            EXPECT_TRUE(reconnect.isFinished());
            EXPECT_FALSE(reconnect.error());
            break;
        }
        case Door::replacementHandshake: {
            answerHandshake(bundle, throughTheRecords);
            auto restart = bundle.runtime().spawn([controller]() -> awaitable<int64_t> {
                co_return co_await controller->restartSource(CaptureSourceKind::microphone);
            });
            bundle.runtime().runUntilIdle();
            EXPECT_TRUE(restart.isFinished());
            EXPECT_FALSE(restart.error());
            break;
        }
        case Door::durableProgress: {
            EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "the spooled frames went out, accepted only";
            const CaptureIngestAck durable("ack", 1, "session-1", "mic-1", 3, 3, "session-1:mic-1:e1:s3",
                                           CaptureIngestAcknowledgementPhase::durable, 3, 3);
            auto transport = bundle.transport;
            EXPECT_TRUE(bundle.run([transport, durable]() -> awaitable<bool> {
                co_return co_await transport->deliverDurableProgress(durable, std::nullopt);
            }));
            bundle.runtime().runUntilIdle();
            break;
        }
        case Door::frameAcknowledgement:
            EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "the spooled frames went out, durable at once";
            break;
        case Door::gapAcknowledgement:
            EXPECT_EQ(bundle.transport->gaps.callCount(), 1u) << "the owed gap went out and was acknowledged";
            break;
        case Door::stoppedTransportHandshake:
        case Door::stoppedTransportStopControl:
            EXPECT_TRUE(finalization->isWaiting()) << "the owed frames were released, the finalization asked";
            break;
        case Door::stoppedDrainFrames:
            EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "the stopped drain sent the owed frames one by one";
            EXPECT_TRUE(finalization->isWaiting()) << "the owed frames were released, the finalization asked";
            break;
        case Door::startHandshake: break;
    }

    Effect effect;
    const CaptureStreamCursors cursors = Probe::streamCursors(bundle, controller, "mic-1");
    effect.cursors = text(cursors.durable()) + "/" + text(cursors.accepted());
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    if (snapshot.session) {
        auto held = snapshot.session->acknowledgements.find("mic-1");
        if (held != snapshot.session->acknowledgements.end()) effect.acknowledged = held->second;
        effect.repairRecords = sources(snapshot.session->repairRecords);
    }
    if (const auto saved = bundle.persistence->stored()) {
        auto held = saved->session.acknowledgements.find("mic-1");
        if (held != saved->session.acknowledgements.end()) effect.savedAcknowledged = held->second;
        effect.savedRecords = sources(saved->session.repairRecords);
    }
    effect.released = sequencesOf(bundle.spool->acknowledgements,
                                  [](const CaptureSpoolAcknowledgement& a) { return a.sequence; });
    effect.pending = sequencesOf(bundle.spool->records, [](const CaptureSpoolRecord& r) { return r.sequence; });
    for (const CaptureSessionGap& gap : bundle.spool->unreportedGaps) effect.gapsOwed += gap.sourceId == "mic-1";
    effect.waiterLeft = Probe::awaitsDurableProgress(bundle, controller, "mic-1");
    effect.saves = bundle.persistence->saveCount();
    if (const auto freshness = Probe::sourceFreshness(bundle, controller, "mic-1", CaptureSourceKind::microphone)) {
        effect.freshness = std::string(toString(*freshness));
    }

    if (finalization) finalization->resolve();
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(opened.isFinished());
    EXPECT_FALSE(opened.error());
    bundle.finish(controller);
    std::string log;
    for (const RecordedDiagnostics::Line& line : bundle.diagnostics->lines()) {
        log += line.stage + (line.isError ? " ! " : " ") + line.detail + "\n";
    }
    return {effect, log};
}

TEST(CaptureSessionDurableReleaseTests, EachDoorTakesItsStepsOverTheSameStream) {
    // Every door leaves the microphone durable and accepted through 3, the
    // session and the saved record acknowledging 3, and only the meeting
    // audio's record of another kind; no door leaves a gap owed.
    const auto effect = [](const char* released, int64_t saves, const char* freshness) {
        return Effect{"3/3", 3, 3, "meeting-1:1-2", "meeting-1:1-2", released, "", 0, false, saves, freshness};
    };
    const Row rows[] = {
        // The restore's own handshake releases each record it acknowledges.
        {"start handshake", Door::startHandshake, effect("1,2,3", 3, "live")},
        // Accepted frames wait; the next handshake's acknowledgements release each one.
        {"reconnect handshake", Door::reconnectHandshake, effect("1,2,3", 8, "live")},
        {"source replacement handshake", Door::replacementHandshake, effect("1,2,3", 8, "live")},
        // A stopped session reads terminal (which outranks repairing) whatever is durable.
        {"stopped session's handshake", Door::stoppedTransportHandshake, effect("1,2,3", 3, "terminal")},
        // The stop control's acknowledgement releases each record through its point.
        {"stop control of the stopped session's handshake", Door::stoppedTransportStopControl,
         effect("1,2,3", 4, "terminal")},
        // A gap stands for no spooled frame: nothing released, the gap no longer owed.
        // A stopped drain without frame batches sends frame by frame, and each
        // answer releases its own record.
        {"frame acknowledgement from the stopped drain", Door::stoppedDrainFrames, effect("1,2,3", 6, "terminal")},
        {"gap acknowledgement", Door::gapAcknowledgement, effect("", 4, "live")},
        // Durable progress releases the last record only; the spool releases those below with it.
        {"durable progress", Door::durableProgress, effect("3", 7, "live")},
        // Each frame of the drain is its own batch, and each answer releases its last record.
        {"frame acknowledgement from the drain", Door::frameAcknowledgement, effect("1,2,3", 6, "live")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DoorRun run = runDoor(row.door);
        EXPECT_EQ(run.effect, row.expected);
        ::testing::Test::RecordProperty(std::string(row.name) + " diagnostics", run.log);
    }
}

}  // namespace
