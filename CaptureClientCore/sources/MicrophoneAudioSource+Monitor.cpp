// Device-change monitoring (the monitor claim, its registration and stop
// under their deadlines, abandoned monitors and re-registration), the
// output-path monitoring health, the route re-baseline, and the reset of the
// echo path after an output-route change with its retries.

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/MicrophoneOutputPathResetPolicy.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureCapabilityError;
using Monitor = MicrophoneMonitorClaim::Monitor;

namespace {

// The wait startDeviceChangeMonitoring allows for the listeners to register. Its error text
// repeats the 3000 ms as a literal, so the two have to be changed together.
constexpr int64_t kMonitorRegistrationDeadlineMilliseconds = 3000;
constexpr int64_t kMonitorStopDeadlineMilliseconds = 500;
// May be longer than the ordinary stop deadline because no thread blocks on it: the detached stop
// is started with run, not runBlocking.
constexpr int64_t kMonitorDetachedStopDeadlineMilliseconds = 2000;
constexpr int64_t kMonitorHealthDeadlineMilliseconds = 1000;

void logReferencePath(const ReferencePathLogLine& line) { CaptureDiagnostics::event(kReferencePathStage, line.detail()); }

}  // namespace

// Decides where later registrations get their monitor. A given factory wins, and no monitor gives
// an empty factory. The typeid comparison matches the exact class only, so a subclass is not
// silently replaced by its base. A monitor of another class is handed out again as the same
// instance, which startDeviceChangeMonitoring refuses once the claim reports it as abandoned.
MicrophoneMonitorClaim::Factory MicrophoneAudioSource::defaultChangeMonitorFactory(
    const Monitor& monitor, MicrophoneMonitorClaim::Factory factory,
    std::shared_ptr<CaptureCapability::AudioOutputPathProviding> outputPathProvider) {
    if (factory) return factory;
    if (!monitor) return {};
    if (typeid(*monitor) == typeid(CaptureCapability::CoreAudioDeviceChangeMonitor)) {
        return [outputPathProvider]() -> Monitor {
            return std::make_shared<CaptureCapability::CoreAudioDeviceChangeMonitor>(outputPathProvider);
        };
    }
    return [monitor] { return monitor; };
}

// MARK: Registration

void MicrophoneAudioSource::startDeviceChangeMonitoring(int64_t session) {
    // Claims a monitor for the session, registers its listeners under a deadline, marks the claim
    // registered and finally takes a new baseline of the output path. Each failure is thrown;
    // ensureDeviceChangeMonitoring is the caller here that swallows it. Without a change monitor
    // there is nothing to do and the call succeeds.
    if (!hasChangeMonitor_) return;
    MicrophoneMonitorClaim::ClaimOutcome outcome;
    {
        std::lock_guard guard(lock_);
        // The session check and the claim share one hold of the lock, so a session that ends in
        // between cannot leave a claim behind.
        if (!sessionCurrentLocked(session)) throw CaptureCapabilityError::captureNotRunning();
        outcome = monitorClaim_.claim(session);
    }
    using Kind = MicrophoneMonitorClaim::ClaimOutcome::Kind;
    if (outcome.kind == Kind::notClaimed) throw CaptureCapabilityError::captureNotRunning();
    if (outcome.kind == Kind::abandonedInstance) {
        CaptureDiagnostics::event("microphone_monitor_reuse_refused", "session=" + std::to_string(session));
        // Asks for another attempt before throwing; the request is subject to the re-registration
        // budget and may be refused.
        requestDeviceChangeMonitoring();
        throw CaptureCapabilityError::audioDeviceUnavailable("the device-change monitor factory returned an abandoned instance");
    }
    const Monitor monitor = outcome.claimed->monitor;
    const int64_t instance = outcome.claimed->instance;
    // From here on the echo gate treats the output path as unavailable, because changes that
    // happen before the listeners are in place would go unnoticed. The re-baseline at the end
    // raises once more and acknowledges that later raise.
    outputPathContinuity_.raise();

    // The callbacks hold the source weakly, so a monitor that is still registered, or stuck in a
    // call, does not keep the source alive.
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    CaptureCapability::AudioDeviceChangeMonitoring::OnChange onTopologyChange = [weak, session, instance] {
        auto source = weak.lock();
        if (!source) return;
        {
            std::lock_guard guard(source->lock_);
            // A monitor that was stopped late or abandoned can still call back. Checking the
            // instance along with the session keeps it from acting on a successor's behalf.
            if (!source->monitorClaim_.handlerMayAct(instance, session, source->lifecycleGeneration_) ||
                !source->callback_) {
                return;
            }
        }
        const uint64_t now = source->monotonicClock_->nowNanoseconds();
        // The time is taken when the change is reported, not when the queue gets to it, so the
        // catalog refresh knows the age of its cause.
        source->routeQueue_->async([weak, session, now] {
            if (auto held = weak.lock()) held->refreshFromCatalog(session, now, false);
        });
    };
    CaptureCapability::AudioDeviceChangeMonitoring::OnChange onOutputPathChange = [weak, session, instance] {
        auto source = weak.lock();
        if (!source) return;
        int64_t resetSequence = 0;
        {
            std::lock_guard guard(source->lock_);
            if (!source->monitorClaim_.handlerMayAct(instance, session, source->lifecycleGeneration_) ||
                !source->callback_) {
                return;
            }
            // Counts each accepted change, also one that folds into a pending reset. That reset
            // compares the count with the value it noted before reading: noted at 4 and found at
            // 5, it knows its reading may describe the old route.
            ++source->outputPathChangeSequence_;
            // Raised at once and not when the delayed reset runs, so the gate stops relying on the
            // reference from the change on. The newest raise is stored, since that is the one the
            // reset has to acknowledge.
            source->outputPathResetContinuitySequence_ = source->outputPathContinuity_.raise();
            // Changes while a reset is pending fold into that reset.
            if (source->outputPathResetPending_) return;
            source->outputPathResetPending_ = true;
            // A new number makes the retries still queued for an earlier reset give up when they
            // compare theirs.
            resetSequence = ++source->outputPathResetSequence_;
        }
        source->onRefreshQueueAfter(MicrophoneOutputPathResetPolicy::firstResetDelayMilliseconds,
                                    [session, resetSequence](MicrophoneAudioSource& self) {
                                        self.resetEchoPathAfterOutputChange(session, resetSequence, 0, 0, 0);
                                    });
    };
    auto work = [monitor, onTopologyChange, onOutputPathChange] {
        // A monitor without the output-path interface registers for topology changes only, so
        // route changes on it do not trigger the reset above.
        if (auto* outputPath = dynamic_cast<CaptureCapability::AudioOutputPathChangeMonitoring*>(monitor.get())) {
            outputPath->start(onTopologyChange, onOutputPathChange);
        } else {
            monitor->start(onTopologyChange);
        }
    };
    // A late registration is removed again: through the source's bounded
    // detached stop while the source lives, or, once it is gone, by the
    // monitor itself, unbounded, where the undo runs (the refresh queue
    // while the runtime lives, the call's own thread once it has ended), as
    // nobody else will.
    auto reserved = hardwareCall_->reserve<void>(
        BoundedHardwareCall::Operation::startMonitor, instance, std::move(work),
        BoundedHardwareCall::StartUndo<void>{[weak, monitor](BoundedHardwareCall::Result<void>) {
            if (auto source = weak.lock()) {
                source->stopDeviceChangeMonitorDetached(monitor);
                return;
            }
            monitor->stop();
        }});
    const auto answer = hardwareCall_->runBlocking(reserved, kMonitorRegistrationDeadlineMilliseconds, refreshQueue_);
    // No answer means the deadline passed while start may still be running. The instance is
    // abandoned instead of waited for, and the undo given to the reservation removes the listeners
    // if they register after all.
    if (!answer) {
        abandonDeviceChangeMonitor(monitor, instance);
        throw CaptureCapabilityError::audioDeviceUnavailable("the device-change listeners did not register within 3000 ms");
    }
    // Index 1 holds the exception start threw. Some listeners may already be in place by then, so
    // the monitor is stopped and the instance abandoned before the exception goes on to the
    // caller.
    if (answer->index() == 1) {
        stopDeviceChangeMonitorWithinDeadline(std::nullopt);
        abandonDeviceChangeMonitor(monitor, instance);
        std::rethrow_exception(std::get<1>(*answer));
    }
    bool current = false;
    {
        std::lock_guard guard(lock_);
        // The wait can outlast the session. The claim is marked registered even so, and the
        // currency check taken in the same hold decides whether it is kept or stopped again below.
        monitorClaim_.markRegistered(instance);
        current = sessionCurrentLocked(session);
    }
    if (current) {
        rebaselineOutputPathContinuity(session);
        return;
    }
    stopDeviceChangeMonitorWithinDeadline(std::nullopt);
    throw CaptureCapabilityError::captureNotRunning();
}

// Registers again only if the claim is stopping or empty; while one is installing or registered
// there is already a monitor to rely on. The state is checked anew because this runs from the
// route queue, some time after the request.
void MicrophoneAudioSource::ensureDeviceChangeMonitoring(int64_t session) {
    {
        std::lock_guard guard(lock_);
        if (!hasChangeMonitor_ || !running_ || !sessionCurrentLocked(session)) return;
        const auto phase = monitorClaim_.phase();
        if (phase != MicrophoneMonitorClaim::Phase::stopping && phase != MicrophoneMonitorClaim::Phase::none) return;
    }
    CaptureDiagnostics::event("microphone_monitor_reregister", "cause=missing");
    try {
        startDeviceChangeMonitoring(session);
    } catch (...) {
        // Monitoring stays missing; the source runs on without it.
    }
}

// Can be called from several failure paths at once and leads to at most one queued registration at
// a time. The budget decides per session whether another attempt is allowed, which keeps a monitor
// that hangs each time from being replaced without end.
void MicrophoneAudioSource::requestDeviceChangeMonitoring() {
    int64_t session = 0;
    MicrophoneMonitorReregistrationBudget::Decision decision = MicrophoneMonitorReregistrationBudget::Decision::refuse;
    {
        std::lock_guard guard(lock_);
        const auto phase = monitorClaim_.phase();
        if (!hasChangeMonitor_ || !running_ || !callback_ ||
            (phase != MicrophoneMonitorClaim::Phase::stopping && phase != MicrophoneMonitorClaim::Phase::none)) {
            return;
        }
        session = lifecycleGeneration_;
        // Decided and flagged in one hold of the lock, so two simultaneous callers cannot both
        // schedule.
        decision = monitorReregistration_.request(session, monitorRegistrationPending_);
        if (decision == MicrophoneMonitorReregistrationBudget::Decision::schedule) monitorRegistrationPending_ = true;
    }
    // Only this refusal is reported; other refusals end silently at the check that follows.
    if (decision == MicrophoneMonitorReregistrationBudget::Decision::refuseAndReportLeak) {
        CaptureDiagnostics::event("microphone_monitor_reregister",
                                  "outcome=leaked attempts=" + std::to_string(MicrophoneMonitorReregistrationBudget::maximumAttempts));
        return;
    }
    if (decision != MicrophoneMonitorReregistrationBudget::Decision::schedule) return;
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    routeQueue_->async([weak, session] {
        auto source = weak.lock();
        if (!source) return;
        source->ensureDeviceChangeMonitoring(session);
        // Cleared only after the attempt has finished, so a request raised from inside it, for
        // instance by abandonDeviceChangeMonitor after a timeout, still finds the flag set.
        std::lock_guard guard(source->lock_);
        source->monitorRegistrationPending_ = false;
    });
}

// MARK: Stop and abandon

void MicrophoneAudioSource::stopDeviceChangeMonitorWithinDeadline(std::optional<int64_t> session) {
    // Takes the claim out under the lock, then waits for the hardware call without it. The claim
    // hands out nothing if there is nothing to stop for that session, which makes a repeated call
    // harmless.
    std::optional<MicrophoneMonitorClaim::Claimed> claimed;
    {
        std::lock_guard guard(lock_);
        claimed = monitorClaim_.beginStop(session);
    }
    if (!claimed) return;
    const Monitor monitor = claimed->monitor;
    const int64_t instance = claimed->instance;
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    auto reserved = hardwareCall_->reserve<void>(
        BoundedHardwareCall::Operation::stopMonitor, instance, [monitor] { monitor->stop(); },
        [weak, monitor](BoundedHardwareCall::Result<void>) {
            auto source = weak.lock();
            if (!source) return;
            std::lock_guard guard(source->lock_);
            // Reached when stop returns after the deadline. The claim is told, so it can tell a
            // monitor that did stop in the end from one that is still hanging.
            source->monitorClaim_.stopAnsweredLate(monitor);
        });
    const auto answer = hardwareCall_->runBlocking(reserved, kMonitorStopDeadlineMilliseconds, refreshQueue_);
    // The caller is released after 500 ms whether or not the monitor has stopped. Abandoning it
    // also asks for a replacement, which is refused if the source is no longer running.
    if (!answer) {
        abandonDeviceChangeMonitor(monitor, instance);
        return;
    }
    std::lock_guard guard(lock_);
    monitorClaim_.stopAnsweredInTime(monitor, instance);
}

// Removes a registration that completed after its deadline. It leaves the claim alone, as that may
// already belong to another monitor, and it neither blocks nor looks at the result. The
// reservation is keyed by the session because no instance number is passed in.
void MicrophoneAudioSource::stopDeviceChangeMonitorDetached(const Monitor& monitor) {
    int64_t session = 0;
    {
        std::lock_guard guard(lock_);
        session = lifecycleGeneration_;
    }
    auto reserved = hardwareCall_->reserve<void>(
        BoundedHardwareCall::Operation::stopMonitor, session, [monitor] { monitor->stop(); },
        [](BoundedHardwareCall::Result<void>) {}, [](std::optional<BoundedHardwareCall::Result<void>>) {});
    hardwareCall_->run(reserved, kMonitorDetachedStopDeadlineMilliseconds, refreshQueue_);
}

void MicrophoneAudioSource::abandonDeviceChangeMonitor(const Monitor& monitor, int64_t instance) {
    bool abandoned = false;
    {
        std::lock_guard guard(lock_);
        // The claim decides whether this instance can still be abandoned. If it refuses, nothing
        // is logged and no replacement is requested, so several timeouts on one monitor do not
        // each use up an attempt.
        abandoned = monitorClaim_.abandon(monitor, instance);
    }
    if (!abandoned) return;
    CaptureDiagnostics::event("microphone_monitor_abandoned", "instance=" + std::to_string(instance));
    requestDeviceChangeMonitoring();
}

// MARK: Output-path monitoring health

bool MicrophoneAudioSource::isOutputPathMonitoringHealthy() {
    // Blocks for up to 1000 ms. A monitor that cannot report its health counts as healthy, as does
    // a source that has no change monitor. One still installing counts as unhealthy, and a missing
    // one is requested anew and counts as unhealthy for now.
    Monitor monitor;
    int64_t instance = 0;
    MicrophoneMonitorClaim::Phase phase = MicrophoneMonitorClaim::Phase::none;
    {
        std::lock_guard guard(lock_);
        phase = monitorClaim_.phase();
        monitor = monitorClaim_.currentMonitor();
        instance = monitorClaim_.instance().value_or(0);
    }
    if (phase == MicrophoneMonitorClaim::Phase::registered && monitor) {
        auto* health = dynamic_cast<CaptureCapability::AudioOutputPathMonitoringHealth*>(monitor.get());
        if (!health) return true;
        auto reserved = hardwareCall_->reserve<bool>(
            BoundedHardwareCall::Operation::readMonitorHealth, instance,
            [monitor, health] { return health->isOutputPathMonitoringHealthy(); },
            [](BoundedHardwareCall::Result<bool>) {});
        const auto answer = hardwareCall_->runBlocking(reserved, kMonitorHealthDeadlineMilliseconds, refreshQueue_);
        if (!answer) {
            abandonDeviceChangeMonitor(monitor, instance);
            return false;
        }
        // An exception from the health call, index 1, counts as unhealthy. Unlike a timeout it
        // does not abandon the monitor.
        return answer->index() == 0 && std::get<0>(*answer);
    }
    if (phase == MicrophoneMonitorClaim::Phase::installing) return false;
    if (!hasChangeMonitor_) return true;
    requestDeviceChangeMonitoring();
    return false;
}

// The non-blocking counterpart of isOutputPathMonitoringHealthy, used by the output-path reset. It
// reports an installing monitor separately, so the reset can wait for it instead of treating it as
// a failure.
void MicrophoneAudioSource::readOutputPathMonitoringHealth(std::function<void(MonitorHealth)> completion) {
    Monitor monitor;
    int64_t instance = 0;
    MicrophoneMonitorClaim::Phase phase = MicrophoneMonitorClaim::Phase::none;
    {
        std::lock_guard guard(lock_);
        phase = monitorClaim_.phase();
        monitor = monitorClaim_.currentMonitor();
        instance = monitorClaim_.instance().value_or(0);
    }
    // Answers known at once still go through the refresh queue, so the completion does not run
    // inside the caller's own call.
    auto answerLater = [this, completion](MonitorHealth health) {
        refreshQueue_->async([completion, health] { completion(health); });
    };
    if (phase == MicrophoneMonitorClaim::Phase::registered && monitor) {
        auto* health = dynamic_cast<CaptureCapability::AudioOutputPathMonitoringHealth*>(monitor.get());
        if (!health) {
            answerLater(MonitorHealth::healthy);
            return;
        }
        std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
        auto done = [weak, monitor, instance, completion](std::optional<BoundedHardwareCall::Result<bool>> answer) {
            // After a timeout the monitor is abandoned before the completion hears of it, so the
            // replacement is already requested when the caller reacts. If the source is gone, the
            // completion is not called at all.
            if (!answer) {
                auto source = weak.lock();
                if (!source) return;
                source->orderingSeam_->pass(MicrophoneOrderingPoint::atParkedTimeoutCompletion);
                source->abandonDeviceChangeMonitor(monitor, instance);
                completion(MonitorHealth::unhealthy);
                return;
            }
            completion(answer->index() == 0 && std::get<0>(*answer) ? MonitorHealth::healthy : MonitorHealth::unhealthy);
        };
        auto reserved = hardwareCall_->reserve<bool>(
            BoundedHardwareCall::Operation::readMonitorHealth, instance,
            [monitor, health] { return health->isOutputPathMonitoringHealthy(); },
            [](BoundedHardwareCall::Result<bool>) {}, std::move(done));
        hardwareCall_->run(reserved, kMonitorHealthDeadlineMilliseconds, refreshQueue_);
        return;
    }
    if (phase == MicrophoneMonitorClaim::Phase::installing) {
        answerLater(MonitorHealth::installing);
        return;
    }
    if (!hasChangeMonitor_) {
        answerLater(MonitorHealth::healthy);
        return;
    }
    requestDeviceChangeMonitoring();
    answerLater(MonitorHealth::unhealthy);
}

// MARK: Re-baseline

void MicrophoneAudioSource::rebaselineOutputPathContinuity(int64_t session) {
    // Raises the continuity, reads the monitor's health and the current delay, restarts the
    // pipeline on that delay and acknowledges the raise last. If a step throws, the raise stays
    // unacknowledged and the gate keeps treating the output path as unavailable.
    if (!hasReferencePath_) return;
    const uint64_t raised = outputPathContinuity_.raise();
    if (!isOutputPathMonitoringHealthy()) {
        throw CaptureCapabilityError::audioDeviceUnavailable("output-route monitoring is unavailable");
    }
    uint32_t deviceID = 0;
    int64_t capture = 0;
    {
        std::lock_guard guard(lock_);
        if (!sessionCurrentLocked(session) || !running_ || !selectedDevice_) throw CaptureCapabilityError::captureNotRunning();
        deviceID = selectedDevice_->deviceID;
        capture = captureGeneration_;
    }
    // The estimate runs without lock_, so session, capture and pipeline are checked again
    // afterwards. A delay read for one capture must not be given to the pipeline of another.
    const EchoPathDelay delay = estimateEchoPathDelay(deviceID, capture);
    std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline;
    {
        std::lock_guard guard(lock_);
        if (!sessionCurrentLocked(session) || capture != captureGeneration_ || !echoCancellationPipeline_ ||
            echoCancellationPipelineGeneration_ != capture) {
            throw CaptureCapabilityError::captureNotRunning();
        }
        // Cleared before the pipeline reset and stored again after it. A packet processed in
        // between then finds no delay, and not an old one that no longer fits the pipeline.
        echoPathDelayStorage_.reset();
        pipeline = echoCancellationPipeline_;
    }
    {
        std::lock_guard guard(pipeline->lock());
        pipeline->setReferenceTimingInvalidLocked(false);
        pipeline->resetLocked(delay.milliseconds, false);
    }
    {
        std::lock_guard guard(lock_);
        // If the pipeline was replaced during the reset, the stored delay belongs to its successor
        // and is left alone.
        if (echoCancellationPipeline_ == pipeline) echoPathDelayStorage_ = delay;
    }
    // Names the raise made at the start of this method, not whichever is newest, so a route change
    // that came in meanwhile is not acknowledged along with it.
    outputPathContinuity_.acknowledge(raised);
}

// MARK: Output-path reset

void MicrophoneAudioSource::resetEchoPathAfterOutputChange(int64_t session, int64_t resetSequence, int64_t attempt,
                                                           int64_t processGoneRetry, int64_t installingRetry) {
    // One round of a reset: check that it is still wanted, read the monitor's health, read the
    // echo path, apply the reading. The steps are asynchronous, so each carries the session,
    // capture and reset number it started with. The three counters are passed along because the
    // retry policy limits failed reads, vanished processes and installing monitors separately.
    uint32_t deviceID = 0;
    int64_t captureAtRead = 0;
    int64_t changeAtRead = 0;
    {
        std::lock_guard guard(lock_);
        const bool sameReset = session == lifecycleGeneration_ && resetSequence == outputPathResetSequence_;
        // The reset yields to a rebuild already under way. It still acknowledges the raise, as no
        // later step of this reset would do so and the gate would stay closed.
        if (sameReset && (rebuildLadder_.inFlight || rebuildLadder_.ladderRunning)) {
            // The rebuild installs a fresh delay.
            outputPathResetPending_ = false;
            echoPathDelayStorage_ = demoted(echoPathDelayStorage_);
            outputPathContinuity_.acknowledge(outputPathResetContinuitySequence_);
            return;
        }
        if (!sameReset || !outputPathResetPending_ || !callback_ || !running_ || !selectedDevice_ ||
            !echoCancellationPipeline_) {
            // Only the newest reset may clear the flag. An outdated one that cleared it would make
            // its successor stop here as no longer pending.
            if (resetSequence == outputPathResetSequence_) outputPathResetPending_ = false;
            return;
        }
        deviceID = selectedDevice_->deviceID;
        captureAtRead = captureGeneration_;
        // Noted before the reading begins; applyEchoPathReading compares it to find out whether
        // the route changed while the reading was under way.
        changeAtRead = outputPathChangeSequence_;
    }
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    readOutputPathMonitoringHealth([weak, session, resetSequence, attempt, processGoneRetry, installingRetry, deviceID,
                                    captureAtRead, changeAtRead](MonitorHealth health) {
        auto source = weak.lock();
        if (!source) return;
        if (health == MonitorHealth::installing) {
            const auto step =
                MicrophoneOutputPathResetPolicy::whileMonitorInstalling(attempt, installingRetry, processGoneRetry);
            // Once the policy grants no further retry, a monitor that is still installing is
            // handled like a failed read, so the reset does not wait for it forever.
            if (step.kind != MicrophoneOutputPathResetStep::Kind::retry) {
                CaptureDiagnostics::event("aec_output_path_reset",
                                          "outcome=monitor_installing retries=" + std::to_string(installingRetry));
                source->failEchoPathRead(session, captureAtRead, resetSequence, attempt);
                return;
            }
            source->onRefreshQueueAfter(step.delayMilliseconds, [session, resetSequence, step](MicrophoneAudioSource& self) {
                self.resetEchoPathAfterOutputChange(session, resetSequence, step.attempt, step.processGoneRetry,
                                                    step.installingRetry);
            });
            return;
        }
        if (health == MonitorHealth::unhealthy) {
            source->failEchoPathRead(session, captureAtRead, resetSequence, attempt);
            return;
        }
        source->readEchoPath(deviceID, captureAtRead, true,
                             [weak, session, captureAtRead, resetSequence, attempt, processGoneRetry,
                              changeAtRead](std::optional<MicrophoneEchoPathReading> reading) {
                                 auto held = weak.lock();
                                 if (!held) return;
                                 // An empty reading means the delay could not be determined; the
                                 // pipeline is left as it is and the failure path takes over.
                                 if (!reading) {
                                     held->failEchoPathRead(session, captureAtRead, resetSequence, attempt);
                                     return;
                                 }
                                 held->applyEchoPathReading(*reading, session, captureAtRead, resetSequence, attempt,
                                                            processGoneRetry, changeAtRead);
                             });
    });
}

// Lets the echo path run on with its demoted delay, then either tries the read again later or has
// the reference rebuilt, as the policy decides from the attempt number. The attempt is counted
// from zero and reported from one: attempt 0 is stored and logged as 1.
void MicrophoneAudioSource::failEchoPathRead(int64_t session, int64_t captureAtRead, int64_t resetSequence, int64_t attempt) {
    ReferencePathLogLine line;
    {
        std::lock_guard guard(lock_);
        if (session != lifecycleGeneration_ || captureAtRead != captureGeneration_ ||
            resetSequence != outputPathResetSequence_) {
            return;
        }
        referencePath_.attempt = attempt + 1;
        echoPathDelayStorage_ = demoted(echoPathDelayStorage_);
        // The echo gate may use the reference with the demoted delay.
        outputPathContinuity_.acknowledge(outputPathResetContinuitySequence_);
        line = {ReferencePathState::rewarming, ReferencePathReason::routeUnavailable, attempt + 1, referencePath_.bypass};
    }
    CaptureDiagnostics::event("aec_output_path_reset", "outcome=route_unavailable retry=" + std::to_string(attempt + 1));
    logReferencePath(line);
    const auto step = MicrophoneOutputPathResetPolicy::afterFailedRead(attempt);
    if (step.kind == MicrophoneOutputPathResetStep::Kind::rebuildReference) {
        {
            std::lock_guard guard(lock_);
            // The flag is cleared before the rebuild starts, so a further route change can open a
            // reset of its own. The number is compared again because the lock was released for
            // logging.
            if (resetSequence == outputPathResetSequence_) outputPathResetPending_ = false;
        }
        beginReferenceRebuild(captureAtRead, ReferencePathReason::routeUnavailable);
        return;
    }
    // The retry keeps its reset number but starts the counters for vanished processes and
    // installing monitors from zero.
    onRefreshQueueAfter(step.delayMilliseconds, [session, resetSequence, step](MicrophoneAudioSource& self) {
        self.resetEchoPathAfterOutputChange(session, resetSequence, step.attempt, 0, 0);
    });
}

// Finishes a reset with the reading it obtained. There are three endings: the process is gone and
// the demoted delay stays, the delay is installed and the reset closed, or the route changed again
// and the same reset starts over.
void MicrophoneAudioSource::applyEchoPathReading(const MicrophoneEchoPathReading& reading, int64_t session,
                                                 int64_t captureAtRead, int64_t resetSequence, int64_t attempt,
                                                 int64_t processGoneRetry, int64_t changeAtRead) {
    // Has to be called with lock_ held. It is repeated after the lock has been released because
    // the session, the capture or the reset may have been replaced by then.
    auto matchesLocked = [&] {
        return session == lifecycleGeneration_ && captureAtRead == captureGeneration_ &&
               resetSequence == outputPathResetSequence_;
    };
    {
        std::lock_guard guard(lock_);
        if (!matchesLocked()) return;
    }
    // No process means no delay to install. The reset is closed and the gate reopened on the
    // demoted delay before any retry, so the microphone does not depend on the process returning.
    if (reading.meetingProcessGone) {
        std::optional<ReferencePathLogLine> line;
        {
            std::lock_guard guard(lock_);
            if (session != lifecycleGeneration_ || resetSequence != outputPathResetSequence_) return;
            outputPathResetPending_ = false;
            echoPathDelayStorage_ = demoted(echoPathDelayStorage_);
            outputPathContinuity_.acknowledge(outputPathResetContinuitySequence_);
            // Logged on the first occurrence only, so the retries that follow do not repeat the
            // line. A stopped state is reported as rewarming in that line; the stored state is not
            // changed.
            if (processGoneRetry == 0) {
                const auto state = referencePath_.state == ReferencePathState::stopped ? ReferencePathState::rewarming
                                                                                        : referencePath_.state;
                line = ReferencePathLogLine{state, ReferencePathReason::processGone, referencePath_.attempt,
                                            referencePath_.bypass};
            }
        }
        if (line) logReferencePath(*line);
        const auto step = MicrophoneOutputPathResetPolicy::afterProcessGone(attempt, processGoneRetry);
        if (step.kind != MicrophoneOutputPathResetStep::Kind::retry) return;
        onRefreshQueueAfter(step.delayMilliseconds, [session, resetSequence, step](MicrophoneAudioSource& self) {
            {
                std::lock_guard guard(self.lock_);
                // The pending flag was cleared for the wait, so a route change during it opens a
                // newer reset. This retry then sees the other number or the flag and leaves the
                // work to that reset; otherwise it takes the flag back.
                if (session != self.lifecycleGeneration_ || resetSequence != self.outputPathResetSequence_ ||
                    self.outputPathResetPending_) {
                    return;
                }
                self.outputPathResetPending_ = true;
            }
            self.resetEchoPathAfterOutputChange(session, resetSequence, step.attempt, step.processGoneRetry, 0);
        });
        return;
    }
    std::shared_ptr<ReferenceEchoCancellationPipeline> pipeline;
    {
        std::lock_guard guard(lock_);
        if (matchesLocked() && echoCancellationPipeline_) {
            echoPathDelayStorage_.reset();
            pipeline = echoCancellationPipeline_;
        }
    }
    if (pipeline) {
        {
            std::lock_guard guard(pipeline->lock());
            pipeline->setReferenceTimingInvalidLocked(false);
            pipeline->resetLocked(reading.delayMilliseconds, false);
        }
        std::lock_guard guard(lock_);
        if (echoCancellationPipeline_ == pipeline) {
            // The delay is stored even if the route changed during the reading, but then labelled
            // as a fallback, since it may belong to the former route: noted at change 4 and found
            // at 5, the milliseconds stay and the reading's own source is dropped.
            echoPathDelayStorage_ = EchoPathDelay{reading.delayMilliseconds, outputPathChangeSequence_ == changeAtRead
                                                                                  ? reading.delaySource
                                                                                  : EchoPathDelaySource::fallback};
        }
    }
    bool changedAgain = false;
    {
        std::lock_guard guard(lock_);
        if (!matchesLocked() || !outputPathResetPending_) return;
        // The raise is acknowledged only if no change arrived since the reading began. Otherwise
        // the flag stays set and the gate stays closed until a reading of the new route has been
        // applied.
        if (outputPathChangeSequence_ == changeAtRead) {
            outputPathResetPending_ = false;
            outputPathContinuity_.acknowledge(outputPathResetContinuitySequence_);
        } else {
            changedAgain = true;
        }
    }
    // The change that arrived meanwhile found the reset pending and scheduled nothing itself, so
    // the restart has to come from here. It uses the same reset number, with the counters back at
    // zero.
    if (changedAgain) {
        onRefreshQueueAfter(MicrophoneOutputPathResetPolicy::firstResetDelayMilliseconds,
                            [session, resetSequence](MicrophoneAudioSource& self) {
                                self.resetEchoPathAfterOutputChange(session, resetSequence, 0, 0, 0);
                            });
        return;
    }
    CaptureDiagnostics::event("aec_output_path_reset",
                              "delay_ms=" + std::to_string(reading.delayMilliseconds) + " outcome=reference_rewarming");
}

}  // namespace CaptureClientCore
