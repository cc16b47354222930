#pragma once

// The session controller's test harness: fake sources with scripted
// readiness, start and stop, an in-memory spool with injectable failures, a
// persistence that can refuse, an identity store, recorded diagnostics and
// one bundle that builds a controller on the virtual clocks with the fake
// gateway transport.
//
//     CaptureSessionTestBundle bundle;                 // two fake sources, no spool
//     auto controller = bundle.makeController();
//     bundle.run([&]() -> awaitable<void> { co_await controller->start(bundle.handoff(), policy); });
//     ...
//     bundle.finish(controller);                       // shutdown, then nothing pending

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/delivery/CaptureMeetingMixSpool.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"
#include "CaptureClientCore/model/CaptureAudioSource.h"
#include "CaptureClientCore/model/CaptureInstallationIdentity.h"
#include "CaptureClientCore/model/InMemoryCaptureSessionPersistence.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "tests/support/clocks/CaptureTestClocks.h"
#include "tests/support/transport/FakeCaptureGatewayTransport.h"

namespace CaptureTestSupport {

// Every diagnostics event and failure while installed.
class RecordedDiagnostics final : public CaptureClientCore::CaptureDiagnosticsReporting {
public:
    struct Line {
        std::string stage;
        std::string detail;
        bool isError = false;
    };

    static std::shared_ptr<RecordedDiagnostics> install();
    static void uninstall();

    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr error) override;
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override;

    std::vector<Line> lines() const;
    // Both wait for the reporter calls queued so far.
    std::vector<std::string> details(const std::string& stage) const;
    size_t count(const std::string& stage) const { return details(stage).size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// A source of one kind whose readiness, start and stop the test scripts.
// Optionally offers rebinding and default-device fallback.
class FakeCaptureAudioSource : public CaptureClientCore::CaptureAudioSource,
                               public CaptureClientCore::CaptureSourceSelectionRebinding,
                               public CaptureClientCore::CaptureSourceFallbackReporting,
                               public CaptureClientCore::CaptureSourceRestartReporting,
                               public CaptureClientCore::CaptureSourceSelfRestarting {
public:
    FakeCaptureAudioSource(std::string sourceId, CaptureClientCore::CaptureSourceKind kind);

    std::string sourceId() const override { return sourceId_; }
    CaptureClientCore::CaptureSourceKind kind() const override { return kind_; }
    boost::asio::awaitable<CaptureClientCore::CaptureSourceReadiness> readiness() override;
    boost::asio::awaitable<void> start(int64_t epoch, CaptureClientCore::CaptureAudioChunkHandler onChunk) override;
    boost::asio::awaitable<void> stop() override;

    std::optional<CaptureClientCore::CaptureSourceRebindSelection> committedSelection() const override;
    boost::asio::awaitable<void> rebind(CaptureClientCore::CaptureSourceRebindSelection selection, int64_t epoch,
                                        CaptureClientCore::CaptureAudioChunkHandler onChunk) override;
    bool restoreCommittedSelection(const std::optional<CaptureClientCore::CaptureSourceRebindSelection>& selection) override;
    bool isUsingDefaultFallback() const override { return fallback_.load(); }
    CaptureClientCore::CaptureSourceRestartHandler onSourceRestart() const override;
    void setOnSourceRestart(CaptureClientCore::CaptureSourceRestartHandler handler) override;
    boost::asio::awaitable<void> requestRestart(CaptureClientCore::CaptureSourceSelfRestartReason reason) override;
    // Scripts the restart requests (values or suspensions).
    FakeCallScript<void, CaptureClientCore::CaptureSourceSelfRestartReason> restartRequests{
        [](const CaptureClientCore::CaptureSourceSelfRestartReason&) { return std::monostate{}; }};
    // Hands an event to the installed restart handler; false without one.
    bool reportRestart(CaptureClientCore::CaptureSourceRestartEvent event);
    // Hands a chunk to the handler of the start numbered `start` (0 the
    // first), whether or not that start still captures: a late callback of
    // an earlier instance.
    bool deliverThroughStart(size_t start, CaptureClientCore::CaptureAudioChunk chunk);

    void setReadiness(bool ready, std::optional<std::string> reason = std::nullopt);
    void setFallback(bool fallback) { fallback_ = fallback; }
    // Starts (and rebinds) or stops take this long on the runtime's timers.
    void delayStarts(CaptureFoundation::CaptureRuntime& runtime, int64_t milliseconds);
    void delayStops(CaptureFoundation::CaptureRuntime& runtime, int64_t milliseconds);
    // Scripts of start (and rebind) and stop: values, errors or suspensions.
    FakeCallScript<void, int64_t> starts{[](const int64_t&) { return std::monostate{}; }};
    FakeCallScript<void> stops{[]() { return std::monostate{}; }};
    // Called by readiness() on the caller's thread; set before use.
    std::function<void()> readinessProbe;

    // Hands a chunk to the installed handler as the source's thread would.
    bool deliver(CaptureClientCore::CaptureAudioChunk chunk);
    bool isCapturing() const;
    std::vector<int64_t> startedEpochs() const;
    size_t stopCount() const { return stops.callCount(); }

private:
    const std::string sourceId_;
    const CaptureClientCore::CaptureSourceKind kind_;
    mutable std::mutex mutex_;
    CaptureClientCore::CaptureSourceReadiness readiness_;
    CaptureClientCore::CaptureAudioChunkHandler handler_;
    std::vector<CaptureClientCore::CaptureAudioChunkHandler> handlerHistory_;
    CaptureClientCore::CaptureSourceRestartHandler restartHandler_;
    bool capturing_ = false;
    std::vector<int64_t> startedEpochs_;
    std::optional<CaptureClientCore::CaptureSourceRebindSelection> committed_;
    std::atomic<bool> fallback_{false};
    CaptureFoundation::CaptureRuntime* delayRuntime_ = nullptr;
    int64_t startDelayMs_ = 0;
    int64_t stopDelayMs_ = 0;
};

// A fake source that also reports its worker's admissions.
class AdmittingFakeCaptureAudioSource final : public FakeCaptureAudioSource,
                                              public CaptureClientCore::CaptureSourceTimingReporting {
public:
    using FakeCaptureAudioSource::FakeCaptureAudioSource;

    CaptureClientCore::CaptureSourceTimingHandler onTimingObservation() const override;
    void setOnTimingObservation(CaptureClientCore::CaptureSourceTimingHandler handler) override;

    // Reports one admission as the source's worker would; false without a handler.
    bool admit();

private:
    mutable std::mutex timingMutex_;
    CaptureClientCore::CaptureSourceTimingHandler timingHandler_;
};

// A plain source: no rebinding, no fallback report.
class PlainFakeCaptureAudioSource final : public CaptureClientCore::CaptureAudioSource {
public:
    PlainFakeCaptureAudioSource(std::string sourceId, CaptureClientCore::CaptureSourceKind kind)
        : sourceId_(std::move(sourceId)), kind_(kind) {}
    std::string sourceId() const override { return sourceId_; }
    CaptureClientCore::CaptureSourceKind kind() const override { return kind_; }
    boost::asio::awaitable<CaptureClientCore::CaptureSourceReadiness> readiness() override;
    boost::asio::awaitable<void> start(int64_t epoch, CaptureClientCore::CaptureAudioChunkHandler onChunk) override;
    boost::asio::awaitable<void> stop() override;

private:
    const std::string sourceId_;
    const CaptureClientCore::CaptureSourceKind kind_;
};

// The spool's tables in memory, with a failure to inject per operation.
class InMemorySpoolState {
public:
    enum class Operation { append, pending, acknowledge, recordGap, gaps, markStop, stopIntent, pruneExpired, status,
                           pendingGaps, mixerState, saveMixerState };

    void failNext(Operation operation, std::exception_ptr error, int times = 1);
    template <class E>
    void failNext(Operation operation, E error, int times = 1) {
        failNext(operation, std::make_exception_ptr(std::move(error)), times);
    }
    void failAlways(Operation operation, std::exception_ptr error) { failNext(operation, std::move(error), -1); }

    std::vector<CaptureClientCore::CaptureSpoolRecord> records;
    // Every record appended, in order, whether released since or not.
    std::vector<CaptureClientCore::CaptureSpoolRecord> appended;
    std::vector<CaptureClientCore::CaptureSessionGap> recordedGaps;
    std::vector<CaptureClientCore::CaptureSessionGap> unreportedGaps;
    std::map<std::string, CaptureClientCore::CaptureStopIntent> stops;
    std::map<std::string, CaptureClientCore::CaptureMeetingMixState> mixerStates;
    // The post state of every mixed append, in order.
    std::vector<CaptureClientCore::CaptureMeetingMixState> mixedPostStates;
    // Mixer-journal writes in order: "state:<committedSequence>" for a save,
    // "mixed:<sequence>" for a mixed append.
    std::vector<std::string> mixerJournal;
    std::vector<CaptureClientCore::CaptureSpoolAcknowledgement> acknowledgements;
    int64_t pruneCalls = 0;

protected:
    void check(Operation operation);

private:
    std::map<Operation, std::pair<std::exception_ptr, int>> failures_;
};

// The spool interface alone.
class InMemoryCaptureAudioSpool : public CaptureClientCore::CaptureMeetingMixSpool, public InMemorySpoolState {
public:
    void append(const CaptureClientCore::CaptureSpoolRecord& record) override;
    std::vector<CaptureClientCore::CaptureSpoolRecord> pending(const std::string& sessionId,
                                                               const std::optional<std::string>& sourceId) override;
    void acknowledge(const CaptureClientCore::CaptureSpoolAcknowledgement& acknowledgement) override;
    void recordGap(const CaptureClientCore::CaptureSessionGap& gap) override;
    std::vector<CaptureClientCore::CaptureSessionGap> gaps(const std::string& sessionId) override;
    void markStop(const CaptureClientCore::CaptureStopIntent& intent) override;
    std::optional<CaptureClientCore::CaptureStopIntent> stopIntent(const std::string& sessionId) override;
    std::vector<CaptureClientCore::CaptureSpoolRecord> pruneExpired(const std::string& sessionId,
                                                                    int64_t nowMilliseconds) override;
    std::vector<CaptureClientCore::CaptureSpoolRecord> pruneExpired(int64_t nowMilliseconds) override;
    int64_t byteCount() override { return static_cast<int64_t>(records.size()) * 3200; }
    CaptureClientCore::CaptureSpoolStatus status() override;
    std::optional<CaptureClientCore::CaptureMeetingMixState> mixerState(const std::string& sessionId) override;
    void saveMixerState(const CaptureClientCore::CaptureMeetingMixState& state,
                        CaptureClientCore::CaptureMixerStateSave save) override;
    void appendMixed(const CaptureClientCore::CaptureSpoolRecord& record,
                     const CaptureClientCore::CaptureMeetingMixState& postState) override;
};

// The spool with gap tracking.
class InMemoryGapTrackingSpool final : public InMemoryCaptureAudioSpool,
                                       public CaptureClientCore::CaptureAudioGapTracking {
public:
    std::vector<CaptureClientCore::CaptureSessionGap> pendingGaps(const std::string& sessionId,
                                                                  const std::optional<std::string>& sourceId) override;
    void acknowledgeGap(const CaptureClientCore::CaptureSessionGap& gap) override;
};

// The spool with gap tracking and the repair dispositions: deferred ranges
// and discarded records are kept for the test to read.
class InMemoryRepairDispositionSpool final : public InMemoryCaptureAudioSpool,
                                             public CaptureClientCore::CaptureAudioRepairDispositionSpool {
public:
    std::vector<CaptureClientCore::CaptureSessionGap> pendingGaps(const std::string& sessionId,
                                                                  const std::optional<std::string>& sourceId) override;
    void acknowledgeGap(const CaptureClientCore::CaptureSessionGap& gap) override;
    void discard(const CaptureClientCore::CaptureSessionGap& recording) override;
    void deferForRepair(const CaptureClientCore::CaptureAudioRepairRecord& repair,
                        const CaptureClientCore::CaptureSessionGap& recording) override;
    std::vector<CaptureClientCore::CaptureDeferredAudioRange> pendingRepairRanges(
        const std::string& sessionId, const std::optional<std::string>& sourceId) override;

    std::vector<CaptureClientCore::CaptureAudioRepairRecord> deferred;
    std::vector<CaptureClientCore::CaptureSessionGap> discarded;
};

// A persistence that can refuse loads and saves.
class ScriptedSessionPersistence final : public CaptureClientCore::CaptureSessionPersistence {
public:
    std::optional<CaptureClientCore::CaptureSessionPersistenceRecord> load() override;
    void save(const CaptureClientCore::CaptureSessionPersistenceRecord& record) override;
    void clear() override;

    void store(std::optional<CaptureClientCore::CaptureSessionPersistenceRecord> record);
    std::optional<CaptureClientCore::CaptureSessionPersistenceRecord> stored() const;
    // The next `times` saves (or loads) fail; -1: every one.
    void failSaves(int times = 1);
    // Lets `skip` saves through, then fails the next `times`.
    void failSavesAfter(int skip, int times = 1);
    void failLoads(int times = 1);
    int64_t saveCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<CaptureClientCore::CaptureSessionPersistenceRecord> record_;
    int failSaves_ = 0;
    int skipSaves_ = 0;
    int failLoads_ = 0;
    int64_t saves_ = 0;
};

class FakeIdentityStore final : public CaptureClientCore::CaptureInstallationIdentityStore {
public:
    std::string installationId = "installation-1";
    bool fails = false;
    CaptureClientCore::CaptureInstallationIdentity loadOrCreate() override;
    std::vector<uint8_t> sign(const std::vector<uint8_t>& payload) override { return payload; }
};

// Sleeps on the virtual timers and records every wait.
class RecordingRetrySleeper final : public CaptureClientCore::CaptureRetrySleeper {
public:
    explicit RecordingRetrySleeper(CaptureFoundation::CaptureRuntime& runtime) : inner_(runtime) {}
    boost::asio::awaitable<void> sleep(int64_t milliseconds) override;
    std::vector<int64_t> waits() const;

private:
    CaptureClientCore::TaskCaptureRetrySleeper inner_;
    mutable std::mutex mutex_;
    std::vector<int64_t> waits_;
};

// A network path the test reports on: `report` calls the handler the
// controller installed, on the test's thread, as the platform would on its
// queue. Reports the initial path once at start when one is set.
class ScriptedNetworkPathMonitor final : public CaptureClientCore::CaptureNetworkPathMonitoring {
public:
    explicit ScriptedNetworkPathMonitor(std::optional<bool> initial = true) : initial_(initial) {}
    void start(std::function<void(bool)> onChange) override;
    void cancel() override;
    // False when no handler is installed.
    bool report(bool satisfied);
    int64_t starts() const;
    int64_t cancels() const;

private:
    mutable std::mutex mutex_;
    std::optional<bool> initial_;
    std::function<void(bool)> handler_;
    int64_t starts_ = 0;
    int64_t cancels_ = 0;
};

// The credential rotator and recoverer, each answering from a script
// (unscripted calls fail with a transport failure of the web API).
class ScriptedCredentialAuthority final : public CaptureClientCore::CaptureCredentialRotating,
                                          public CaptureClientCore::CaptureCredentialRecovering {
public:
    ScriptedCredentialAuthority();
    boost::asio::awaitable<CaptureClientCore::CaptureScopedCredential> rotate() override;
    boost::asio::awaitable<CaptureClientCore::CaptureScopedCredential> refresh(std::string sessionId) override;

    FakeCallScript<CaptureClientCore::CaptureScopedCredential> rotations;
    FakeCallScript<CaptureClientCore::CaptureScopedCredential, std::string> refreshes;

    // A credential that passes the controller's checks for the bundle's
    // session: a new token, "handshake", "stream", "rotate" and "stop".
    static CaptureClientCore::CaptureScopedCredential renewed(std::string token, int64_t expiresAtMs);
};

// A controller's configuration on the system clocks, for controllers on
// real runtimes: the sources, a fake identity, `persistence`, and `sleeper`
// for every wait the controller makes.
CaptureClientCore::CaptureSessionController::Configuration systemClockConfiguration(
    std::vector<std::shared_ptr<CaptureClientCore::CaptureAudioSource>> sources,
    std::shared_ptr<CaptureClientCore::CaptureGatewayTransport> transport,
    std::shared_ptr<CaptureClientCore::CaptureAudioSpool> spool,
    std::shared_ptr<CaptureClientCore::CaptureRetrySleeper> sleeper,
    std::shared_ptr<CaptureClientCore::CaptureSessionPersistence> persistence);

// One controller's world on the virtual clocks.
class CaptureSessionTestBundle {
public:
    struct Options {
        CaptureClientCore::CaptureSourcePlan plan = CaptureClientCore::CaptureSourcePlan::microphoneAndApplication;
        enum class Spool { none, plain, gapTracking, repairDisposition } spool = Spool::none;
        bool rebindableSources = true;
    };

    CaptureSessionTestBundle();
    explicit CaptureSessionTestBundle(Options options);
    ~CaptureSessionTestBundle();

    CaptureTestClocks clocks;
    std::shared_ptr<FakeCaptureGatewayTransport> transport;
    std::shared_ptr<FakeCaptureAudioSource> microphone;
    std::shared_ptr<FakeCaptureAudioSource> meetingAudio;
    std::shared_ptr<ScriptedSessionPersistence> persistence;
    std::shared_ptr<FakeIdentityStore> identity;
    std::shared_ptr<InMemoryCaptureAudioSpool> spool;  // none without a spool
    std::shared_ptr<RecordingRetrySleeper> handshakeSleeper;
    std::shared_ptr<RecordingRetrySleeper> retrySleeper;
    // Paces the delivery watchdog's ticks (5000 ms each).
    std::shared_ptr<RecordingRetrySleeper> deliveryWatchdogSleeper;
    std::shared_ptr<RecordedDiagnostics> diagnostics;
    CaptureClientCore::CaptureSessionController::Configuration configuration;

    CaptureFoundation::CaptureTestRuntime& runtime() const { return clocks.runtime(); }

    // A valid handoff allowing "handshake" and "stream".
    static CaptureClientCore::CaptureHandoff handoff(std::string sessionId = "session-1");

    std::shared_ptr<CaptureClientCore::CaptureSessionController> makeController();
    // A controller started from handoff() with crash recovery, run until
    // idle; fails the test when the start did not end or failed.
    std::shared_ptr<CaptureClientCore::CaptureSessionController> startedController();

    // Runs `body` as a task until it ends, moving no virtual time; rethrows
    // its error. Fails the test when it does not end.
    template <class F>
    auto run(F body) {
        return runtime().blockOn(std::move(body));
    }

    // Ends the controller through its shutdown and checks that nothing of
    // it is left on the runtime.
    void finish(const std::shared_ptr<CaptureClientCore::CaptureSessionController>& controller);

private:
    Options options_;
};

// The error a finished task ended with, as a client error case (none when
// it succeeded or ended otherwise).
std::optional<CaptureClientCore::CaptureClientError::Case> clientErrorCase(const std::exception_ptr& error);

}  // namespace CaptureTestSupport
