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

#include <functional>
#include <sstream>

#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/evidence/CaptureEvidenceTestSupport.h"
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

// Both watermarks and freshness updates; audio older than the live policy's
// ages is deferred for repair.
void configureDoorBundle(CaptureSessionTestBundle& bundle) {
    bundle.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
        5000, 3000, 10000, CaptureOldAudioDisposition::deferForRepair,
        CaptureAmbiguousConsumptionDisposition::deferForRepair);
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    enabled.sourceFreshnessVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
}

DoorRun runDoor(Door door) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    configureDoorBundle(bundle);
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

// ---- the order of the steps ----------------------------------------------------------
//
// The same stream, each door called as its caller calls it, and the steps
// it takes seen from inside the fakes the controller calls while the door
// runs: each spool release and each save is a step, and at each of them (and
// once more when the door returns) the probe reads the stream's cursors, the
// delivery failure, the transport stall, the durable-progress waiter and
// whether a drain is due, and the evidence observer gives what it recorded
// since. Changes seen together are listed in the release step's own order.
// Order is what decides what a crash or a failing step leaves, so a row that
// moves one step shows here where the end state does not.

// The stream before each door: a restored live session whose microphone
// sent frames 1-3 (spooled, accepted, not durable) and owes a gap over 4-6
// that waits for them, the delivery failed and the transport stalled.
enum class OrderDoor { frameSingle, frameBatch, durableProgress, handshake, handshakeStopControl, gapAcknowledgement };
// Whether the spooled frames are of the source's current epoch, or of the
// one before it (a source restarted while its older audio waits).
enum class PendingEpoch { current, previous };
// Whether the spool's releases go through, or the first one fails.
enum class SpoolReleases { succeed, firstFails };

struct OrderRow {
    const char* name;
    OrderDoor door;
    PendingEpoch pending = PendingEpoch::current;
    SpoolReleases releases = SpoolReleases::succeed;
    std::vector<std::string> steps;
    bool throws = false;
};

// What the door did, step by step, and what it saved.
struct OrderRun {
    std::vector<std::string> steps;
    bool threw = false;
    std::string saved;  // each saved record's bytes, one a line
};

class StepRecorder {
public:
    StepRecorder(std::shared_ptr<CaptureSessionController> controller,
                 std::shared_ptr<CaptureNativeEvidenceObserver> observer)
        : controller_(std::move(controller)), observer_(std::move(observer)) {}

    void open() {
        last_ = Probe::durableStepStateInPlace(controller_, "mic-1");
        (void)observer_->drainBufferedEvidence();
        open_ = true;
    }
    void close() {
        catchUp();
        open_ = false;
    }
    void released(int64_t sequence) {
        if (!open_) return;
        const bool changed = catchUp();
        const std::string step = "spool.acknowledge ";
        if (!changed && !steps_.empty() && steps_.back().rfind(step, 0) == 0) {
            steps_.back() += "," + std::to_string(sequence);
        } else {
            steps_.push_back(step + std::to_string(sequence));
        }
    }
    void saved(const CaptureSessionPersistenceRecord& record) {
        if (!open_) return;
        catchUp();
        steps_.push_back("save " + text(valueOr(record.session.acknowledgements, "mic-1")));
        savedRecords_ += CaptureFoundation::json::encode(record.toJson()) + "\n";
    }
    const std::vector<std::string>& steps() const { return steps_; }
    const std::string& savedRecords() const { return savedRecords_; }

private:
    static std::optional<int64_t> valueOr(const std::map<std::string, int64_t>& map, const std::string& key) {
        auto found = map.find(key);
        return found == map.end() ? std::nullopt : std::optional<int64_t>(found->second);
    }
    // The changes since the last look, as steps; true when there were any.
    bool catchUp() {
        const Probe::DurableStepState now = Probe::durableStepStateInPlace(controller_, "mic-1");
        const size_t before = steps_.size();
        if (now.cursors.durable() != last_.cursors.durable() || now.cursors.accepted() != last_.cursors.accepted()) {
            steps_.push_back("cursors " + text(now.cursors.durable()) + "/" + text(now.cursors.accepted()));
        }
        if (now.acknowledged != last_.acknowledged) steps_.push_back("acknowledged " + text(now.acknowledged));
        if (last_.deliveryFailed && !now.deliveryFailed) steps_.push_back("failure clear");
        for (const CaptureEvidenceEnvelope& envelope : observer_->drainBufferedEvidence().envelopes) {
            const CaptureEvidenceEvent& event = envelope.event;
            if (event.eventName != CaptureEvidenceEventName::nativeSpoolState || !event.sourceKind) continue;
            steps_.push_back("evidence " + std::string(toString(*event.sourceKind)) + "/" + text(event.sourceEpoch));
        }
        if (last_.transportStalled && !now.transportStalled) steps_.push_back("health");
        if (last_.awaitsDurableProgress && !now.awaitsDurableProgress) steps_.push_back("waiter");
        if (!last_.drainScheduled && now.drainScheduled) steps_.push_back("gap drain");
        last_ = now;
        return steps_.size() != before;
    }

    std::shared_ptr<CaptureSessionController> controller_;
    std::shared_ptr<CaptureNativeEvidenceObserver> observer_;
    Probe::DurableStepState last_;
    bool open_ = false;
    std::vector<std::string> steps_;
    std::string savedRecords_;
};

// The bundle's spool, each release also handed to `onRelease` before it is
// made (a failure injected for it still throws).
class ReleaseWatchingSpool final : public CaptureAudioSpool, public CaptureAudioGapTracking {
public:
    explicit ReleaseWatchingSpool(std::shared_ptr<InMemoryGapTrackingSpool> inner) : inner_(std::move(inner)) {}
    std::function<void(const CaptureSpoolAcknowledgement&)> onRelease;

    void append(const CaptureSpoolRecord& record) override { inner_->append(record); }
    std::vector<CaptureSpoolRecord> pending(const std::string& sessionId,
                                            const std::optional<std::string>& sourceId) override {
        return inner_->pending(sessionId, sourceId);
    }
    void acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) override {
        if (onRelease) onRelease(acknowledgement);
        inner_->acknowledge(acknowledgement);
    }
    void recordGap(const CaptureSessionGap& gap) override { inner_->recordGap(gap); }
    std::vector<CaptureSessionGap> gaps(const std::string& sessionId) override { return inner_->gaps(sessionId); }
    void markStop(const CaptureStopIntent& intent) override { inner_->markStop(intent); }
    std::optional<CaptureStopIntent> stopIntent(const std::string& sessionId) override {
        return inner_->stopIntent(sessionId);
    }
    std::vector<CaptureSpoolRecord> pruneExpired(const std::string& sessionId, int64_t nowMilliseconds) override {
        return inner_->pruneExpired(sessionId, nowMilliseconds);
    }
    std::vector<CaptureSpoolRecord> pruneExpired(int64_t nowMilliseconds) override {
        return inner_->pruneExpired(nowMilliseconds);
    }
    int64_t byteCount() override { return inner_->byteCount(); }
    CaptureSpoolStatus status() override { return inner_->status(); }
    std::vector<CaptureSessionGap> pendingGaps(const std::string& sessionId,
                                               const std::optional<std::string>& sourceId) override {
        return inner_->pendingGaps(sessionId, sourceId);
    }
    void acknowledgeGap(const CaptureSessionGap& gap) override { inner_->acknowledgeGap(gap); }

private:
    std::shared_ptr<InMemoryGapTrackingSpool> inner_;
};

// The bundle's persistence, each record it saved also handed to `onSave`.
class SaveWatchingPersistence final : public CaptureSessionPersistence {
public:
    explicit SaveWatchingPersistence(std::shared_ptr<ScriptedSessionPersistence> inner) : inner_(std::move(inner)) {}
    std::function<void(const CaptureSessionPersistenceRecord&)> onSave;

    std::optional<CaptureSessionPersistenceRecord> load() override { return inner_->load(); }
    void save(const CaptureSessionPersistenceRecord& record) override {
        inner_->save(record);
        if (onSave) onSave(record);
    }
    void clear() override { inner_->clear(); }

private:
    std::shared_ptr<ScriptedSessionPersistence> inner_;
};

CaptureSpoolRecord spooledFrame(int64_t sequence, int64_t epoch, int64_t createdAtMs) {
    CaptureSpoolRecord record = pendingSpoolRecord("mic-1", CaptureSourceKind::microphone, sequence,
                                                   {.audioBytes = 3200, .timestamped = true, .createdAtMs = createdAtMs});
    record.sourceEpoch = epoch;
    record.eventId = "session-1:mic-1:e" + std::to_string(epoch) + ":s" + std::to_string(sequence);
    return record;
}

CaptureIngestAck durableThroughThree(int64_t epoch) {
    return CaptureIngestAck("ack", 1, "session-1", "mic-1", 3, 3, "session-1:mic-1:e" + std::to_string(epoch) + ":s3",
                            CaptureIngestAcknowledgementPhase::durable, 3, 3);
}

const CaptureSessionGap owedGap{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 4, 6, 300, 600,
                                CaptureGapReason::spoolFull};

constexpr int64_t liveMicrophoneEpoch = 2;

OrderRun runInOrder(const OrderRow& row) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    configureDoorBundle(bundle);
    CaptureEvidenceProcessContext context;
    context.sessionAlias = "ve1_AAAAAAAAAAAAAAAAAAAAAA";
    auto observer = std::make_shared<CaptureNativeEvidenceObserver>(
        context, std::make_shared<CaptureEvidenceTestSupport::ManualEvidenceClock>(), 256);
    bundle.configuration.evidenceObserver = observer;
    auto spool = std::make_shared<ReleaseWatchingSpool>(std::static_pointer_cast<InMemoryGapTrackingSpool>(bundle.spool));
    auto persistence = std::make_shared<SaveWatchingPersistence>(bundle.persistence);
    bundle.configuration.spool = spool;
    bundle.configuration.persistence = persistence;

    // The stored session's microphone is in its second epoch; the frames
    // spooled are of the epoch the restored session runs in, or of the one
    // before it.
    CaptureSession stored = stoppedSession(bothSources, CaptureSessionState::active, 2);
    const int64_t storedEpoch = row.pending == PendingEpoch::current ? liveMicrophoneEpoch : liveMicrophoneEpoch - 1;
    CaptureSessionPersistenceRecord record;
    record.session = stored;
    record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
    bundle.persistence->store(record);
    answerHandshake(bundle, nothingYet);
    const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
    for (int64_t sequence = 1; sequence <= 3; ++sequence) {
        bundle.spool->records.push_back(spooledFrame(sequence, storedEpoch, now));
    }
    bundle.spool->unreportedGaps.push_back(owedGap);
    answerFrames(bundle, CaptureIngestAcknowledgementPhase::accepted);

    auto controller = bundle.makeController();
    auto opened = bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
    });
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(opened.isFinished());
    EXPECT_FALSE(opened.error());
    EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "the spooled frames went out, accepted only";
    EXPECT_EQ(Probe::laneEpoch(bundle, controller, CaptureSourceKind::microphone), liveMicrophoneEpoch);

    std::optional<CaptureFoundation::CaptureTask<bool>> waiter;
    if (row.door == OrderDoor::durableProgress) {
        waiter = Probe::awaitDurableProgress(bundle, controller, "mic-1");
        bundle.runtime().runUntilIdle();
    }
    Probe::markDeliveryTrouble(bundle, controller, "mic-1");

    StepRecorder recorder(controller, observer);
    spool->onRelease = [&recorder](const CaptureSpoolAcknowledgement& released) {
        if (released.sourceId == "mic-1") recorder.released(released.sequence);
    };
    persistence->onSave = [&recorder](const CaptureSessionPersistenceRecord& saved) { recorder.saved(saved); };
    if (row.releases == SpoolReleases::firstFails) {
        bundle.spool->failNext(InMemorySpoolState::Operation::acknowledge, CaptureSpoolError(CaptureSpoolError::Case::corrupt));
    }
    const Probe::DoorTurn turn{.before = [&recorder] { recorder.open(); }, .after = [&recorder] { recorder.close(); }};
    const int64_t epoch = storedEpoch;
    std::exception_ptr error;
    switch (row.door) {
        case OrderDoor::frameSingle:
            error = Probe::applyFrameAcknowledgement(bundle, controller, durableThroughThree(epoch), 3,
                                                     Probe::FrameAnswer::single, turn);
            break;
        case OrderDoor::frameBatch:
            error = Probe::applyFrameAcknowledgement(bundle, controller, durableThroughThree(epoch), 1,
                                                     Probe::FrameAnswer::batch, turn);
            break;
        case OrderDoor::durableProgress:
            error = Probe::applyDurableProgress(bundle, controller, durableThroughThree(epoch), turn);
            break;
        case OrderDoor::handshake: {
            CaptureHandshakeRequest request;
            request.sessionId = "session-1";
            error = Probe::applyHandshakeAnswer(bundle, controller, activeHandshake(request, granted(), {{"mic-1", 3}}),
                                                turn);
            break;
        }
        case OrderDoor::handshakeStopControl: {
            CaptureHandshakeRequest request;
            request.sessionId = "session-1";
            CaptureHandshakeResponse response = activeHandshake(request, granted());
            CaptureStopControlMessage control;
            control.type = "control";
            control.protocolVersion = 1;
            control.command = "stop";
            control.sessionId = "session-1";
            control.finalization = CaptureStopFinalization::awaitingClientStop;
            control.acknowledgement = durableThroughThree(epoch);
            response.control = control;
            error = Probe::applyHandshakeAnswer(bundle, controller, response, turn);
            break;
        }
        case OrderDoor::gapAcknowledgement:
            error = Probe::applyGapAcknowledgement(bundle, controller, owedGap, turn);
            break;
    }
    spool->onRelease = nullptr;
    persistence->onSave = nullptr;
    if (waiter) {
        bundle.runtime().runUntilIdle();
        EXPECT_TRUE(waiter->isFinished());
    }
    bundle.runtime().runUntilIdle();
    bundle.finish(controller);
    return {recorder.steps(), error != nullptr, recorder.savedRecords()};
}

std::string joined(const std::vector<std::string>& steps) {
    std::string text;
    for (const std::string& step : steps) text += (text.empty() ? "" : " | ") + step;
    return text;
}

TEST(CaptureSessionDurableReleaseTests, EachDoorTakesItsStepsInItsOrder) {
    const OrderRow rows[] = {
        // One live frame's answer: the failure clears (the frame is of the
        // current epoch) before each record it stood for is released.
        {.name = "frame acknowledgement",
         .door = OrderDoor::frameSingle,
         .steps = {"cursors 3/3", "acknowledged 3", "failure clear", "spool.acknowledge 1,2,3", "evidence microphone/2",
                   "health", "save 3"}},
        // A batch's answer releases its last record only.
        {.name = "frame batch acknowledgement",
         .door = OrderDoor::frameBatch,
         .steps = {"cursors 3/3", "acknowledged 3", "failure clear", "spool.acknowledge 3", "evidence microphone/2",
                   "health", "save 3"}},
        // An answer for the epoch before the source's current one clears no
        // failure: it says nothing of the current epoch.
        {.name = "frame acknowledgement of the previous epoch's frames",
         .door = OrderDoor::frameSingle,
         .pending = PendingEpoch::previous,
         .steps = {"cursors 3/3", "acknowledged 3", "spool.acknowledge 1,2,3", "evidence microphone/1", "health",
                   "save 3"}},
        {.name = "frame batch acknowledgement of the previous epoch's frames",
         .door = OrderDoor::frameBatch,
         .pending = PendingEpoch::previous,
         .steps = {"cursors 3/3", "acknowledged 3", "spool.acknowledge 3", "evidence microphone/1", "health", "save 3"}},
        // Durable progress leaves the failure, wakes the waiter and drains the
        // gap its progress made due, after the save.
        {.name = "durable progress",
         .door = OrderDoor::durableProgress,
         .steps = {"cursors 3/3", "acknowledged 3", "spool.acknowledge 3", "evidence microphone/2", "health", "save 3",
                   "waiter", "gap drain"}},
        // Its evidence is in the terms of the record released, not the
        // source's current epoch.
        {.name = "durable progress over the previous epoch's audio",
         .door = OrderDoor::durableProgress,
         .pending = PendingEpoch::previous,
         .steps = {"cursors 3/3", "acknowledged 3", "spool.acknowledge 3", "evidence microphone/1", "health", "save 3",
                   "waiter", "gap drain"}},
        // The handshake releases every record, and its one save comes once
        // the working copy is the live session.
        {.name = "handshake",
         .door = OrderDoor::handshake,
         .steps = {"cursors 3/3", "spool.acknowledge 1,2,3", "acknowledged 3", "save 3"}},
        // After the handshake's own save (it acknowledges nothing here), the
        // stop control releases before its cursors move.
        {.name = "handshake stop control",
         .door = OrderDoor::handshakeStopControl,
         .steps = {"save 0", "spool.acknowledge 1,2,3", "cursors 3/3", "acknowledged 3", "save 3"}},
        // So a failing release leaves the cursors where they were.
        {.name = "handshake stop control whose release fails",
         .door = OrderDoor::handshakeStopControl,
         .releases = SpoolReleases::firstFails,
         .steps = {"save 0", "spool.acknowledge 1"},
         .throws = true},
        // The gap is saved before the failure clears and health follows.
        {.name = "gap acknowledgement",
         .door = OrderDoor::gapAcknowledgement,
         .steps = {"cursors 6/6", "acknowledged 6", "save 6", "failure clear", "health"}},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(row.name);
        const OrderRun run = runInOrder(row);
        EXPECT_EQ(joined(run.steps), joined(row.steps));
        EXPECT_EQ(run.threw, row.throws);
        ::testing::Test::RecordProperty(std::string(row.name) + " saved records", run.saved);
    }
}

}  // namespace
