// Readiness, start, the route search over the candidate devices, the
// bounded device snapshot and stop.

#include <exception>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/AudioCallbackProbe.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/MicrophoneAudioSourceSupport.h"
#include "CaptureClientCore/sources/NativeAudioSourceReadiness.h"
#include "capture_capability/AudioFormat.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTimerService.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureCapabilityError;
using MicrophoneAudioSourceSupport::onQueue;

namespace {

// Answers whether a microphone can deliver audio, opens a session on the first device that works,
// and ends that session. Readiness and start do their blocking work on routeQueue_, while stop
// runs on refreshQueue_ and can therefore fence a session while a start is still busy opening a
// device. The two paths meet in the state under lock_: lifecycleGeneration_ identifies the session
// and captureGeneration_ the route attempt, and a step that finds its number outdated gives up. A
// failed start leaves the session open and hands it to recovery, so it takes a stop to close it.
CaptureSourceReadiness notReady(std::string reason) {
    return CaptureSourceReadiness{CaptureSourceKind::microphone, false, std::move(reason)};
}

const char* const kNotAvailable = "selected microphone is not available";

}  // namespace

// MARK: Snapshot and candidates

MicrophoneDeviceSnapshot MicrophoneAudioSource::readDeviceSnapshot(int64_t generation) {
    return readMicrophoneDeviceSnapshot(*hardwareCall_, catalog_, generation, refreshQueue_);
}

std::vector<CaptureCapability::MicrophoneSelectionResolution> MicrophoneAudioSource::candidatesFor(
    const MicrophoneDeviceSnapshot& snapshot) const {
    std::optional<std::string> preferred;
    {
        // The preference is copied out so that the candidate list is built without holding lock_.
        // A selection restored after this point counts from the next call on.
        std::lock_guard guard(lock_);
        preferred = preferredDeviceIdentifier_;
    }
    return snapshot.candidates(preferred);
}

void MicrophoneAudioSource::logMicrophoneDevice(const CaptureCapability::AudioDeviceIdentity& device) const {
    CaptureDiagnostics::event("microphone_device", microphoneDeviceLogDetail(device));
}

// MARK: Readiness

// A readiness answer never stops the backends of a session that is open
// (starting, running or waiting to re-attach): only the probe's own.
void MicrophoneAudioSource::stopCaptureBackendsUnlessSessionOpen() {
    {
        std::lock_guard guard(lock_);
        // callback_ is set by beginSessionLocked and cleared by the stop fence, so it also covers
        // the times when a session is open but running_ is false.
        if (running_ || callback_) return;
    }
    stopCaptureBackends();
}

// Answers from the session's own state if one is running. Otherwise it opens the candidates one
// after another and waits for a packet from each; the first ready answer wins, and if there is
// none the last failed answer is returned.
boost::asio::awaitable<CaptureSourceReadiness> MicrophoneAudioSource::readiness() {
    bool running = false;
    bool received = false;
    std::optional<CaptureCapability::AudioFormat> format;
    {
        std::lock_guard guard(lock_);
        running = running_;
        received = callbackReceived_;
        if (currentBackend_) format = currentBackend_->captureFormat();
    }
    // A running session is not probed, because a probe would have to take the backend that the
    // session is using.
    if (running) co_return NativeAudioSourceReadiness::result(kind(), received, format, nullptr);

    auto self = shared_from_this();
    // The snapshot blocks on its deadline: read it off the caller's executor.
    using Candidates = std::vector<CaptureCapability::MicrophoneSelectionResolution>;
    // The error travels as a value because co_await is not allowed inside a catch handler, and the
    // cleanup after a failed read has to be awaited.
    struct Read {
        Candidates candidates;
        std::exception_ptr error;
    };
    auto read = [self]() -> Read {
        try {
            int64_t generation = 0;
            {
                // The generation is read when the queued work runs, not when readiness was called,
                // so work queued earlier may already have moved it.
                std::lock_guard guard(self->lock_);
                generation = self->captureGeneration_;
            }
            return {self->candidatesFor(self->readDeviceSnapshot(generation)), nullptr};
        } catch (...) {
            return {{}, std::current_exception()};
        }
    };
    const Read snapshot = co_await onQueue(timers_, routeQueue_, std::move(read));
    if (snapshot.error) {
        auto stopAll = [self] { self->stopCaptureBackendsUnlessSessionOpen(); };
        co_await onQueue(timers_, routeQueue_, std::move(stopAll));
        co_return NativeAudioSourceReadiness::result(kind(), false, std::nullopt, snapshot.error);
    }
    const Candidates& candidates = snapshot.candidates;
    if (candidates.empty()) co_return notReady("no microphone input device is available");

    // Holds the latest unsuccessful answer. If device A fails to start and device B starts but
    // stays silent, the caller gets B's answer and not A's error.
    std::optional<CaptureSourceReadiness> remembered;
    for (const auto& candidate : candidates) {
        if (!candidate.device) continue;
        // A new probe for each candidate keeps a late packet from the previous device from
        // counting for this one. The event closure shares ownership, so the probe outlives a
        // callback that is still under way.
        auto probe = std::make_shared<AudioCallbackProbe>(runtime_.timers());
        const auto device = *candidate.device;
        // Refused ends the search with the session's answer, failed moves on to the next
        // candidate, and started goes on to wait for a packet.
        enum class ProbeStart { started, refused, failed };
        struct Outcome {
            ProbeStart start = ProbeStart::failed;
            std::exception_ptr error;
        };
        auto startProbe = [self, probe, device]() -> Outcome {
            try {
                int64_t session = 0;
                int64_t generation = 0;
                {
                    // Both numbers come from one locked section so that they belong together. If
                    // stop then moves the session from 4 to 5, the take below finds 4 outdated and
                    // throws captureNotRunning, which counts as a failed probe.
                    std::lock_guard guard(self->lock_);
                    session = self->lifecycleGeneration_;
                    generation = self->captureGeneration_;
                }
                (void)self->readDeviceSnapshot(generation);
                // Passing true makes the take refuse when a session is open, including one that is
                // waiting to re-attach. Nothing has been taken in that case, so a refusal needs no
                // cleanup.
                const auto context = self->takePendingMicrophoneBackend(session, true);
                // The probe only watches for packets; gaps and the fence do not mark it.
                auto onEvent = [probe](const CaptureCapability::CaptureAudioCallbackEvent& event) {
                    if (event.packetValue()) probe->markCallbackReceived();
                };
                try {
                    self->configureAndStart(context, device, std::move(onEvent));
                    self->startReferenceCaptureForInitialStart(device.deviceID, context.generation, false);
                } catch (...) {
                    // The microphone may already be committed as currentBackend_ when the
                    // reference start throws, so both are stopped before the error leaves this
                    // block.
                    self->stopCaptureBackendsUnlessSessionOpen();
                    throw;
                }
                return {ProbeStart::started, nullptr};
            } catch (const ProbeRefusedSessionRunning&) {
                return {ProbeStart::refused, nullptr};
            } catch (...) {
                return {ProbeStart::failed, std::current_exception()};
            }
        };
        const Outcome outcome = co_await onQueue(timers_, routeQueue_, std::move(startProbe));
        if (outcome.start == ProbeStart::refused) {
            CaptureDiagnostics::event("microphone_readiness", "outcome=refused reason=session_running");
            bool sessionReceived = false;
            std::optional<CaptureCapability::AudioFormat> sessionFormat;
            {
                // The state is read again because a session opened after the first check at the
                // top; the values copied there describe the time before it.
                std::lock_guard guard(lock_);
                sessionReceived = callbackReceived_;
                if (currentBackend_) sessionFormat = currentBackend_->captureFormat();
            }
            co_return NativeAudioSourceReadiness::result(kind(), sessionReceived, sessionFormat, nullptr);
        }
        if (outcome.start == ProbeStart::failed) {
            // This also covers errors thrown before the inner handler was in force, such as those
            // of the snapshot read or the take.
            auto stopProbe = [self] { self->stopCaptureBackendsUnlessSessionOpen(); };
            co_await onQueue(timers_, routeQueue_, std::move(stopProbe));
            remembered = NativeAudioSourceReadiness::result(kind(), false, std::nullopt, outcome.error);
            continue;
        }
        // The wait does not occupy routeQueue_, so a start can open a session in the meantime.
        // That is why the stop below checks for an open session first.
        const bool received = co_await probe->wait(kReadinessProbeMilliseconds);
        std::optional<CaptureCapability::AudioFormat> probeFormat;
        {
            // The format has to be read before the probe is stopped, since stopping empties
            // currentBackend_.
            std::lock_guard guard(lock_);
            if (currentBackend_) probeFormat = currentBackend_->captureFormat();
        }
        auto answer = NativeAudioSourceReadiness::result(kind(), received, probeFormat, nullptr);
        auto stopProbe = [self] { self->stopCaptureBackendsUnlessSessionOpen(); };
        co_await onQueue(timers_, routeQueue_, std::move(stopProbe));
        if (answer.isReady) co_return answer;
        remembered = answer;
    }
    // Nothing is remembered when no candidate carried a device, and the general answer below
    // applies.
    if (remembered) co_return *remembered;
    co_return notReady("no microphone input device is available");
}

// MARK: Start

boost::asio::awaitable<void> MicrophoneAudioSource::start(int64_t epoch, CaptureAudioChunkHandler onChunk) {
    // The queued body owns a reference, so the source stays alive until the body has run even if
    // the caller lets go of its own.
    auto self = shared_from_this();
    auto body = [self, epoch, onChunk = std::move(onChunk)]() mutable { self->startSerialized(epoch, std::move(onChunk)); };
    co_await onQueue(timers_, routeQueue_, std::move(body));
}

// Opens the session, searches for a route and then commits the result in one locked section. On
// failure the caller gets the exception, but callback_ stays set, so another start is refused
// until stop has run.
void MicrophoneAudioSource::startSerialized(int64_t epoch, CaptureAudioChunkHandler onChunk) {
    int64_t session = 0;
    int64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        // This stands outside the try on purpose: a second start throws captureAlreadyRunning
        // here, and running the failure cleanup for it would tear down the session that is already
        // open.
        session = beginSessionLocked(epoch, std::move(onChunk));
        startSleepWakeMonitoringLocked(session);
        generation = captureGeneration_;
    }
    try {
        const auto snapshot = readDeviceSnapshot(generation);
        const auto candidates = candidatesFor(snapshot);
        if (candidates.empty()) throw CaptureCapabilityError::microphoneUnavailable(kNotAvailable);
        const auto route = startFirstAvailableRoute(candidates, session, true);
        {
            std::lock_guard guard(lock_);
            // Stop runs on another queue and may have ended the session since the search returned.
            // Without this check running_ would be set for a session that is already closed.
            if (!sessionCurrentLocked(session)) throw CaptureCapabilityError::captureNotRunning();
            chunkAssembler_.emplace(makeAssemblerLocked(route.format));
            timeline_ = CaptureSourceTimeline(timelineConfiguration_);
            selectedDevice_ = route.resolution.device;
            voiceProcessingDecision_ = route.decision;
            usingDefaultFallback_ = route.resolution.usedDefaultFallback;
            sourceEpoch_ = std::max<int64_t>(1, epoch);
            running_ = true;
            needsReattach_ = false;
        }
        // The device can be dereferenced because the route search skips candidates without one.
        logMicrophoneDevice(*route.resolution.device);
        // Still inside the try, so a monitor that fails to start also undoes the route committed
        // above.
        startDeviceChangeMonitoring(session);
    } catch (...) {
        startFailureCleanup(session);
        throw;
    }
}

void MicrophoneAudioSource::startFailureCleanup(int64_t session) {
    {
        std::lock_guard guard(lock_);
        // Advancing first makes a start that is still under way fail its commit check in
        // configureAndStart.
        advanceCaptureGenerationLocked();
        running_ = false;
        callbackReceived_ = false;
        chunkAssembler_.reset();
        timeline_ = CaptureSourceTimeline(timelineConfiguration_);
        usingDefaultFallback_ = false;
        // True while the session is still open. If stop ended it during the search, callback_ is
        // null and there is nothing to re-attach.
        needsReattach_ = callback_ != nullptr;
    }
    stopCaptureBackends();
    // Listening for device changes lets a device that comes back end the wait.
    try {
        startDeviceChangeMonitoring(session);
    } catch (...) {
    }
    startRecoveryIfNeeded(session);
}

// MARK: Route search

MicrophoneAudioSource::StartedRoute MicrophoneAudioSource::startFirstAvailableRoute(
    const std::vector<CaptureCapability::MicrophoneSelectionResolution>& candidates, int64_t session, bool readOwnSnapshot) {
    // The result of this read does not change the choice, as the list passed in still decides. If
    // the read throws, the search ends before a device is opened.
    if (readOwnSnapshot) {
        int64_t generation = 0;
        {
            std::lock_guard guard(lock_);
            generation = captureGeneration_;
        }
        (void)readDeviceSnapshot(generation);
    }
    std::exception_ptr lastError;
    for (const auto& candidate : candidates) {
        // Passed only once an earlier candidate has failed, so not before the first attempt.
        if (lastError) orderingSeam_->pass(MicrophoneOrderingPoint::beforeSecondCandidateTake);
        if (!candidate.device) continue;
        int64_t generation = 0;
        {
            std::lock_guard guard(lock_);
            // Each attempt gets its own number. Starting from 7, device A runs as 8, its failure
            // advances to 9, and device B runs as 10, so a late commit from A no longer matches.
            advanceCaptureGenerationLocked();
            generation = captureGeneration_;
        }
        try {
            const auto context = takePendingMicrophoneBackend(session, false);
            configureAndStart(context, *candidate.device, eventFilter(generation));
            startReferenceCaptureForInitialStart(candidate.device->deviceID, context.generation, hasChangeMonitor_);
            std::optional<CaptureCapability::AudioFormat> format;
            {
                std::lock_guard guard(lock_);
                if (currentBackend_) format = currentBackend_->captureFormat();
            }
            // The format is also missing when another path has taken currentBackend_ since the
            // start.
            if (!format) throw CaptureCapabilityError::invalidAudioFormat("microphone format was not exposed");
            CaptureCapability::AudioFormatValidator::validate(*format);
            std::lock_guard guard(lock_);
            // Both numbers are needed: stop changes the session and the capture generation, while
            // parking a route changes only the latter.
            if (!sessionCurrentLocked(session) || generation != captureGeneration_) {
                throw CaptureCapabilityError::captureNotRunning();
            }
            // Has to stay in step with explicitReferenceDecision, which configureAndStart gives to
            // the backend; this copy is what the source reports.
            return StartedRoute{candidate, *format,
                                {MicrophoneVoiceProcessingMode::raw, MicrophoneVoiceProcessingReason::explicitReferenceAEC}};
        } catch (const CaptureCapabilityError& error) {
            {
                std::lock_guard guard(lock_);
                // If the number has already moved on, someone else has invalidated this attempt
                // and no further step is needed.
                if (generation == captureGeneration_) advanceCaptureGenerationLocked();
            }
            stopCaptureBackends();
            // captureNotRunning means that the session or attempt was overtaken, not that the
            // device is bad, so the remaining candidates must not be opened.
            if (error.errorCase() == CaptureCapabilityError::Case::captureNotRunning) throw;
            lastError = std::current_exception();
        } catch (...) {
            {
                std::lock_guard guard(lock_);
                if (generation == captureGeneration_) advanceCaptureGenerationLocked();
            }
            stopCaptureBackends();
            lastError = std::current_exception();
        }
    }
    if (lastError) std::rethrow_exception(lastError);
    throw CaptureCapabilityError::microphoneUnavailable(kNotAvailable);
}

// MARK: Stop

boost::asio::awaitable<void> MicrophoneAudioSource::stop() {
    // Recovery is cancelled before the stop is queued, so the request does not wait for
    // refreshQueue_ to become free.
    recoveryLoop_->cancel();
    auto self = shared_from_this();
    auto body = [self] { self->stopSerialized(); };
    co_await onQueue(timers_, refreshQueue_, std::move(body));
}

// Works in two locked sections. The first ends the session, which is what lets a restart notice
// and give up; the second waits for that restart before it collects the backends.
void MicrophoneAudioSource::stopSerialized() {
    SessionEndFence fence;
    std::shared_ptr<MicrophoneCaptureBackend> backend;
    std::vector<std::shared_ptr<InFlightBackend>> inFlight;
    {
        std::lock_guard guard(lock_);
        fence = endSessionFenceLocked();
    }
    {
        // A restart under way (explicit or self-requested) finds its session
        // ended at its next check and releases what it started; stop returns
        // only after it did, so no restart opens a device after stop.
        std::unique_lock guard(lock_);
        // The wait releases lock_ while it sleeps, which the restart needs in order to finish.
        // With one restart under way the count is 1, and stop goes on when it reaches 0.
        restartFinished_.wait(guard, [&] { return restartsInProgress_ == 0; });
        // Collected after the wait, so a backend that a finishing restart left behind is included.
        backend = std::exchange(currentBackend_, nullptr);
        inFlight = std::exchange(inFlightBackends_, {});
    }
    endSessionTeardown(fence, std::move(backend), std::move(inFlight));
}

// Ends the sources of new events first, then the backends, and reports leaked calls after the
// stops have had their turn. Apart from the sleep and wake check, this function does not hold
// lock_ itself.
void MicrophoneAudioSource::endSessionTeardown(const SessionEndFence& fence, std::shared_ptr<MicrophoneCaptureBackend> backend,
                                               std::vector<std::shared_ptr<InFlightBackend>> inFlight) {
    orderingSeam_->pass(MicrophoneOrderingPoint::afterLifecycleFence);
    stopDeviceChangeMonitorWithinDeadline(fence.session);
    orderingSeam_->pass(MicrophoneOrderingPoint::beforeSleepWakeStop);
    {
        std::lock_guard guard(lock_);
        // A new session may have started since the fence. If session 3 was ended and session 5 has
        // claimed the monitor, sleepWakeGeneration_ is 5 and stopping would silence the new
        // session. Holding lock_ keeps such a start from slipping in between check and stop.
        if (!sleepWakeGeneration_ && fence.sleepWake) fence.sleepWake->stop();
    }
    // An abandoned record is refused at commit, so a start that finishes late cannot become
    // currentBackend_.
    for (const auto& record : inFlight) record->markAbandoned();
    std::function<void()> stop;
    // The closure owns the backend and keeps it alive for as long as the closure is held. Without
    // a backend the function stays empty.
    if (backend) stop = [backend] { backend->stop(); };
    stopBackendsWithinSharedBudget(*microphoneTeardown_, std::move(stop), *referenceTeardown_,
                                   takeReferenceBackendForStop(), fence.session);
    referenceTeardown_->resolveAbandonedGenerations(fence.teardownOwner);
    microphoneTeardown_->resolveAbandonedGenerations(fence.teardownOwner);
    orderingSeam_->pass(MicrophoneOrderingPoint::beforeReportLeakedCalls);
    hardwareCall_->reportLeakedCalls(fence.teardownOwner);
    orderingSeam_->pass(MicrophoneOrderingPoint::beforeFinishReferencePathForStop);
    finishReferencePathForStop(fence.teardownOwner);
}

}  // namespace CaptureClientCore
