/*
 * Builds the state a stopped capture session leaves behind and starts the controller operations
 * that pick it up again. The helpers are joined only by shared literals: session, stop intent,
 * spooled records and control snapshot carry the same "session-1", and the descriptors use the
 * source names "mic-1" and "meeting-1", so a changed id has to change everywhere. Tests store the
 * session and the owed frames first, then create the controller and spawn finalization or
 * reconnect as a task, which lets them act while it runs. Further helpers script handshake
 * answers, take snapshots, record saved state and filter diagnostic lines.
 */
#pragma once

// Fixtures for the stop and finalization tests: a session stopped on disk
// (the persisted record and the spool's stop journal, as a relaunch finds
// them), spooled frames and gaps it still owes, a persistence that keeps
// every record it saved. The controller's private state is read through
// CaptureSessionControllerProbe.
//
//     CaptureSessionTestBundle bundle({plan, Spool::gapTracking});
//     storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
//     owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
//     auto controller = bundle.makeController();
//     auto task = spawnFinalize(bundle, controller);

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/model/CaptureSessionPersistence.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace CaptureTestSupport {

// The bundle's two sources as a session's descriptors, at the given epochs.
inline std::vector<CaptureClientCore::CaptureSourceDescriptor> bundleDescriptors(
    CaptureClientCore::CaptureSourcePlan plan, int64_t microphoneEpoch = 1, int64_t meetingEpoch = 1) {
    // The microphone comes first whatever the plan, so index 0 is a stable way to reach it.
    std::vector<CaptureClientCore::CaptureSourceDescriptor> descriptors{
        {"mic-1", CaptureClientCore::CaptureSourceKind::microphone, microphoneEpoch}};
    // With a microphone-only plan `meetingEpoch` has no effect.
    if (plan == CaptureClientCore::CaptureSourcePlan::microphoneAndApplication) {
        descriptors.push_back({"meeting-1", CaptureClientCore::CaptureSourceKind::meetingAudio, meetingEpoch});
    }
    return descriptors;
}

// A session of the bundle's handoff, in the given state.
inline CaptureClientCore::CaptureSession stoppedSession(
    CaptureClientCore::CaptureSourcePlan plan = CaptureClientCore::CaptureSourcePlan::microphoneAndApplication,
    CaptureClientCore::CaptureSessionState state = CaptureClientCore::CaptureSessionState::ended,
    int64_t microphoneEpoch = 1, int64_t meetingEpoch = 1) {
    CaptureClientCore::CaptureSession session;
    session.sessionId = "session-1";
    session.meetingId = "meeting-1";
    session.installationId = "installation-1";
    // Lies before the default stop time of 5000 and fits the spooled frames, whose source times
    // count from the same 1000: sequence 1 is stamped 1100.
    session.startedAtMs = 1000;
    session.writerGeneration = 1;
    session.state = state;
    // Only the microphone-only plan is written here. For the other plan the field keeps the value
    // a new CaptureSession has, while the descriptors below follow `plan` in both cases.
    if (plan == CaptureClientCore::CaptureSourcePlan::microphoneOnly) {
        session.sourcePlan = CaptureClientCore::CaptureSourcePlan::microphoneOnly;
    }
    session.sources = bundleDescriptors(plan, microphoneEpoch, meetingEpoch);
    return session;
}

// The intent names the same session as stoppedSession(), which lets the two be passed together to
// storeStoppedSession().
inline CaptureClientCore::CaptureStopIntent stopIntentOf(CaptureClientCore::CaptureTerminationReason reason,
                                                         int64_t requestedAtMs = 5000) {
    return CaptureClientCore::CaptureStopIntent{"session-1", requestedAtMs, reason};
}

// The stop as both journals hold it once the stop was journaled.
inline void storeStoppedSession(CaptureSessionTestBundle& bundle, const CaptureClientCore::CaptureSession& session,
                                const CaptureClientCore::CaptureStopIntent& intent,
                                std::optional<CaptureClientCore::CaptureFinalizationJobRecovery> job = std::nullopt,
                                std::optional<int64_t> firstFailureAtMs = std::nullopt) {
    CaptureClientCore::CaptureSessionPersistenceRecord record;
    record.session = session;
    record.restorePolicy = CaptureClientCore::CaptureSessionRestorePolicy::crashRecovery;
    record.stopIntent = intent;
    // Taken from the intent, so the record's termination and its stop reason cannot disagree.
    record.termination = intent.reason;
    // Both finalization fields stay empty unless the test passes them, which describes a stop with
    // no job and no failure recorded yet.
    record.finalizationJob = job;
    record.finalizationFirstFailureAtMs = firstFailureAtMs;
    bundle.persistence->store(record);
    // The spool's journal is keyed by the intent's session id, not the session's, so both
    // arguments must name one session. A bundle without this spool gets the persisted record
    // alone.
    if (bundle.spool) bundle.spool->stops[intent.sessionId] = intent;
}

inline CaptureClientCore::CaptureSpoolRecord spooledRecord(const std::string& sourceId,
                                                           CaptureClientCore::CaptureSourceKind kind, int64_t epoch,
                                                           int64_t sequence) {
    CaptureClientCore::CaptureSpoolRecord record;
    record.sessionId = "session-1";
    record.meetingId = "meeting-1";
    record.sourceId = sourceId;
    record.sourceKind = kind;
    record.sourceEpoch = epoch;
    record.sequence = sequence;
    // The event id is derived from the same session, source, epoch and sequence the record
    // carries, so building a record twice with equal arguments describes the same event.
    record.eventId = CaptureClientCore::CaptureEventIdentity::make("session-1", sourceId, epoch, sequence);
    record.sourceTimestampMs = 1000 + sequence * 100;
    // Creation trails the source time by a fixed 1000 ms: sequence 3 has source time 1300 and
    // creation time 2300.
    record.createdAtMs = 2000 + sequence * 100;
    record.audio = std::vector<uint8_t>(3200, 1);
    return record;
}

// Frames the session still owes for one source.
inline void owe(CaptureSessionTestBundle& bundle, const std::string& sourceId,
                CaptureClientCore::CaptureSourceKind kind, int64_t epoch, const std::vector<int64_t>& sequences) {
    // Records are appended in the order given, without sorting or removing duplicates, so {1, 3}
    // leaves a hole at 2 and {2, 1} stores them out of order. The bundle must have its spool, as
    // the pointer is not checked here.
    for (int64_t sequence : sequences) bundle.spool->records.push_back(spooledRecord(sourceId, kind, epoch, sequence));
}

inline CaptureFoundation::CaptureTask<void> spawnFinalize(CaptureSessionTestBundle& bundle,
                                                          const std::shared_ptr<CaptureClientCore::CaptureSessionController>& controller,
                                                          CaptureClientCore::CaptureHandoff handoff = CaptureSessionTestBundle::handoff()) {
    // Controller and handoff are captured by value because the coroutine can outlive this call;
    // references to the parameters would dangle.
    return bundle.runtime().spawn([controller, handoff]() -> boost::asio::awaitable<void> {
        co_await controller->finalizeStoppedSession(handoff);
    });
}

inline CaptureClientCore::CaptureClientSnapshot snapshotNow(
    CaptureSessionTestBundle& bundle, const std::shared_ptr<CaptureClientCore::CaptureSessionController>& controller) {
    // Runs the coroutine through the bundle and hands back the snapshot itself, where the spawn
    // helpers return a task.
    return bundle.run([controller]() -> boost::asio::awaitable<CaptureClientCore::CaptureClientSnapshot> {
        co_return co_await controller->snapshot();
    });
}

// A persistence that keeps every record it saved, in order, and can refuse.
class RecordingSessionPersistence final : public CaptureClientCore::CaptureSessionPersistence {
public:
    std::optional<CaptureClientCore::CaptureSessionPersistenceRecord> load() override {
        std::lock_guard guard(mutex_);
        return record_;
    }
    void save(const CaptureClientCore::CaptureSessionPersistenceRecord& record) override {
        std::lock_guard guard(mutex_);
        // History and current record change under one lock, so a reader never sees one without the
        // other.
        history_.push_back(record);
        record_ = record;
    }
    void clear() override {
        std::lock_guard guard(mutex_);
        // Only the current record goes; the history stays. After two saves and a clear, load()
        // gives none and history() still has two entries.
        record_.reset();
    }
    std::vector<CaptureClientCore::CaptureSessionPersistenceRecord> history() const {
        std::lock_guard guard(mutex_);
        // Returns a copy made under the lock, so a test can walk it while further saves arrive.
        return history_;
    }

private:
    // Mutable so that the const history() can lock it.
    mutable std::mutex mutex_;
    std::optional<CaptureClientCore::CaptureSessionPersistenceRecord> record_;
    std::vector<CaptureClientCore::CaptureSessionPersistenceRecord> history_;
};

// The lines that start with `prefix`.
inline std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        // Searching backwards from position 0 can match only at the start: "stop" keeps "stop
        // sent" and drops "no stop". An empty prefix keeps each line.
        if (line.rfind(prefix, 0) == 0) kept.push_back(line);
    }
    return kept;
}

// The detail lines of a stage that start with `prefix`.
inline std::vector<std::string> linesStartingWith(const CaptureSessionTestBundle& bundle, const std::string& stage,
                                                  const std::string& prefix) {
    return withPrefix(bundle.diagnostics->details(stage), prefix);
}

// ---- the connection authority's tests -------------------------------------------------

inline CaptureClientCore::CaptureGatewayWireErrorCode wire(const char* code) {
    return CaptureClientCore::CaptureGatewayWireErrorCode(code);
}

// An active answer with `token`, acknowledging nothing yet of each source.
inline CaptureClientCore::CaptureHandshakeResponse activeResponse(
    const CaptureClientCore::CaptureHandshakeRequest& request, const std::string& token,
    std::optional<CaptureClientCore::CaptureGatewayCapabilities> capabilities =
        CaptureClientCore::CaptureGatewayCapabilities{}) {
    CaptureClientCore::CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = request.sessionId;
    // Equals the writer generation stoppedSession() sets.
    response.writerGeneration = 1;
    response.sessionToken = token;
    response.state = CaptureClientCore::CaptureSessionState::active;
    // Passing nullopt leaves capabilities out of the answer, whereas the default sends a
    // default-constructed set.
    response.capabilities = capabilities;
    for (const CaptureClientCore::CaptureSourceDescriptor& source : request.sources) {
        // Each requested source gets an explicit 0 rather than no entry, which is below a first
        // frame of sequence 1.
        response.acknowledgements[source.sourceId] = 0;
    }
    return response;
}

// The control plane's answer for the bundle's live session: active, no stop.
inline CaptureClientCore::CaptureSessionControlSnapshot activeSnapshot() {
    CaptureClientCore::CaptureSessionControlSnapshot snapshot;
    snapshot.protocolVersion = 1;
    snapshot.sessionId = "session-1";
    snapshot.meetingId = "meeting-1";
    snapshot.state = CaptureClientCore::CaptureSessionState::active;
    snapshot.controlPollAfterMs = 5000;
    return snapshot;
}

// Every handshake answers active with "token-<n>", n counting handshakes.
inline void scriptNumberedHandshakes(CaptureSessionTestBundle& bundle,
                                     std::optional<CaptureClientCore::CaptureGatewayCapabilities> capabilities =
                                         CaptureClientCore::CaptureGatewayCapabilities{}) {
    // Shared ownership keeps the count alive after this function returns, and copies of the
    // handler go on counting together. Calling the function again starts a new count.
    auto counter = std::make_shared<int>(0);
    bundle.transport->handshakes.setDefault(
        [counter, capabilities](const CaptureClientCore::CaptureHandshakeRequest& request, const std::string&,
                                const int64_t&) {
            *counter += 1;
            // The count is raised before use, so the first token is "token-1".
            return activeResponse(request, "token-" + std::to_string(*counter), capabilities);
        });
}

inline CaptureFoundation::CaptureTask<void> spawnReconnect(
    CaptureSessionTestBundle& bundle, const std::shared_ptr<CaptureClientCore::CaptureSessionController>& controller) {
    // The captured shared pointer keeps the controller alive until the reconnect has finished,
    // even if the test drops its own.
    return bundle.runtime().spawn([controller]() -> boost::asio::awaitable<void> { co_await controller->reconnect(); });
}

}  // namespace CaptureTestSupport
