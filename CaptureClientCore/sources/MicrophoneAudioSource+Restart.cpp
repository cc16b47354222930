// Following the devices: refresh, rebind, explicit and requested restarts,
// unavailability reports, the catalog refresh behind recovery and fenced
// backends, and the recovery loop's attempt.

#include <exception>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "CaptureClientCore/sources/MicrophoneAudioSourceSupport.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureCapabilityError;
using MicrophoneAudioSourceSupport::onQueue;

namespace {

// Shared by the refresh, rebind and restart paths, so a missing device reads the same whichever
// path failed.
const char* const kNotAvailable = "selected microphone is not available";

// The decision a refresh expects to find in place. refreshDeviceSelectionSerialized compares
// voiceProcessingDecision_ with it and treats a difference as a change that needs a re-attach,
// even on the same device.
MicrophoneVoiceProcessingDecision explicitReferenceDecision() {
    return {MicrophoneVoiceProcessingMode::raw, MicrophoneVoiceProcessingReason::explicitReferenceAEC};
}

}  // namespace

// MARK: Events

void MicrophoneAudioSource::emitRestartEvents(MicrophoneRestartEvent event, CaptureSourceRestartEvent sourceEvent,
                                              std::optional<CaptureSourceTimelineGap> gap) {
    // Call this with lock_ released, because the handlers run on the calling thread and may call
    // back into the source. The microphone event goes first, then the general source event, then
    // the gap.
    if (auto handler = onRestart()) handler(std::move(event));
    if (auto handler = onSourceRestart()) handler(std::move(sourceEvent));
    emitTimelineGap(gap, std::nullopt);
}

// Moves the source to a new epoch and tells the handlers it has stopped delivering. Returns that
// epoch, or nothing if the session ended, in which case no handler is called and only a diagnostic
// is written.
std::optional<int64_t> MicrophoneAudioSource::reportSourceUnavailable(int64_t session, MicrophoneRestartReason reason,
                                                                      std::optional<std::string> identifier,
                                                                      bool announcingRestart) {
    std::optional<int64_t> epoch;
    {
        std::lock_guard guard(lock_);
        if (sessionCurrentLocked(session)) epoch = ++sourceEpoch_;
    }
    // The session is checked a second time because it can end between the two lock scopes. The
    // epoch may then already have moved on, but the report is still dropped.
    bool current = false;
    {
        std::lock_guard guard(lock_);
        current = sessionCurrentLocked(session);
    }
    if (!current || !epoch) {
        CaptureDiagnostics::event("microphone_report_dropped",
                                  "reason=" + std::string(toString(reason)) + " cause=session_ended");
        return std::nullopt;
    }
    // Only the refresh branch that finds no candidate at all asks for this extra event. Its final
    // false says that no default fallback was used.
    if (announcingRestart) {
        if (auto handler = onRestart()) handler(MicrophoneRestartEvent{*epoch, reason, std::move(identifier), false});
    }
    if (auto handler = onSourceRestart()) {
        handler(CaptureSourceRestartEvent{sourceId_, kind(), *epoch, false, std::string(toString(reason)), false});
    }
    return epoch;
}

// Hands out the pending gap once: the exchange clears the start, so a second call returns nothing.
// Without a callback the start stays stored. The end is clamped, so with a start of 1000 and a
// clock reading of 900 the gap runs from 1000 to 1000 and not backwards.
std::optional<CaptureSourceTimelineGap> MicrophoneAudioSource::takePendingDeviceGap() {
    std::lock_guard guard(lock_);
    if (!callback_ || !pendingDeviceDiscontinuityStart_) return std::nullopt;
    const uint64_t start = *std::exchange(pendingDeviceDiscontinuityStart_, std::nullopt);
    const uint64_t now = monotonicClock_->nowNanoseconds();
    return timeline_.markDiscontinuity(CaptureSourceTimelineGapReason::deviceDiscontinuity, start, std::max(start, now));
}

// MARK: Recovery

void MicrophoneAudioSource::startRecoveryIfNeeded(int64_t session) {
    {
        std::lock_guard guard(lock_);
        // A source that is running has nothing to recover, and one whose session ended must not be
        // brought back.
        if (!sessionCurrentLocked(session) || running_) return;
    }
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    auto routeQueue = routeQueue_;
    auto calls = timers_;
    // This lambda is itself a coroutine, so its captures live in the closure and not in the
    // coroutine frame; the closure has to outlive the awaitable. It holds the source weakly, so
    // waiting between attempts does not keep the source alive.
    recoveryLoop_->start([weak, routeQueue, calls, session]() -> boost::asio::awaitable<bool> {
        if (!weak.lock()) co_return true;
        // One attempt, run on the route queue. It yields true when the source is gone, the session
        // has ended or capture is running, and false while a current session is still without a
        // route.
        auto attempt = [weak, session]() -> bool {
            auto source = weak.lock();
            if (!source) return true;
            // The refresh ends by calling startRecoveryIfNeeded and may cancel the loop on
            // success, so both start and cancel can be reached from inside an attempt of that same
            // loop.
            source->refreshFromCatalog(session, std::nullopt, false);
            std::lock_guard guard(source->lock_);
            return source->sessionCurrentLocked(session) ? source->running_ : true;
        };
        co_return co_await onQueue(calls, routeQueue, std::move(attempt));
    });
}

// Reads the device catalog and applies it to the session. A failed read marks the source
// unavailable, while a failed refresh has already handled itself; both then reach
// startRecoveryIfNeeded, which acts only if nothing is running.
void MicrophoneAudioSource::refreshFromCatalog(int64_t session, std::optional<uint64_t> transitionStartedAt,
                                               bool forceRestart) {
    int64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (!sessionCurrentLocked(session)) return;
        generation = captureGeneration_;
    }
    try {
        const auto snapshot = readDeviceSnapshot(generation);
        // The inner try keeps a refresh failure away from the outer catch. Otherwise it would be
        // taken for a failed catalog read and handled a second time.
        try {
            refreshDeviceSelectionSerialized(snapshot.devices, snapshot.defaultInputDeviceID, transitionStartedAt,
                                             forceRestart);
        } catch (...) {
            // The refresh reported and scheduled what it needed to.
        }
        bool running = false;
        {
            std::lock_guard guard(lock_);
            running = running_;
        }
        // Checked after every completed read, so the loop also stops when the refresh found
        // nothing to change on a route that already runs.
        if (running) recoveryLoop_->cancel();
    } catch (...) {
        markUnavailableForCatalogFailure(session, transitionStartedAt);
    }
    startRecoveryIfNeeded(session);
}

// Takes a running source down when the device list cannot be read: note where the gap starts,
// unroute under the lock, stop the backends, then report.
void MicrophoneAudioSource::markUnavailableForCatalogFailure(int64_t session, std::optional<uint64_t> transitionStartedAt) {
    bool unrouted = false;
    {
        std::lock_guard guard(lock_);
        if (running_ && callback_ && !pendingDeviceDiscontinuityStart_) {
            // The first loss wins. If a start of 100 is pending and another failure comes at 250,
            // the later gap still begins at 100. A transition time from the caller is preferred,
            // since it lies closer to the real loss than the clock does now.
            pendingDeviceDiscontinuityStart_ = transitionStartedAt.value_or(monotonicClock_->nowNanoseconds());
        }
        if (sessionCurrentLocked(session) && running_) {
            unrouteLocked();
            unrouted = true;
        }
    }
    // A source that was not running is left alone, so repeated failed attempts of the recovery
    // loop do not report the same loss again and again.
    if (!unrouted) return;
    stopCaptureBackends();
    reportSourceUnavailable(session, MicrophoneRestartReason::deviceChanged, std::nullopt, false);
}

// The time is read before the hop to the route queue, so the gap starts when the fence was noticed
// and not when the queue got round to it.
void MicrophoneAudioSource::recoverFencedBackend(int64_t generation) {
    const uint64_t now = monotonicClock_->nowNanoseconds();
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    routeQueue_->async([weak, generation, now] {
        auto source = weak.lock();
        if (!source) return;
        int64_t session = 0;
        {
            std::lock_guard guard(source->lock_);
            // While the request waited in the queue the route may have been replaced or stopped. A
            // different generation means the fenced backend is no longer the one in use.
            if (generation != source->captureGeneration_ || !source->running_ || !source->callback_) return;
            session = source->lifecycleGeneration_;
        }
        CaptureDiagnostics::event("microphone_backend_recovery", "reason=callback_fenced");
        // The restart is forced because the device is often the same one, and the refresh would
        // otherwise find it unchanged and return without rebuilding the backend.
        source->refreshFromCatalog(session, now, true);
    });
}

// MARK: Refresh

int64_t MicrophoneAudioSource::refreshDeviceSelection(const std::vector<CaptureCapability::AudioDeviceIdentity>& devices,
                                                      std::optional<uint32_t> defaultInputDeviceID) {
    // Waits for the route queue to finish the refresh, which is why capturing the arguments by
    // reference works. Code already on that queue calls refreshDeviceSelectionSerialized directly.
    return routeQueue_->syncResult(
        [&] { return refreshDeviceSelectionSerialized(devices, defaultInputDeviceID, std::nullopt, false); });
}

// Compares the wanted device with the current selection and takes one of three ways: keep what is
// there, record the choice without starting anything, or park the route and attach again. Returns
// the source epoch that holds afterwards. Runs on the route queue.
int64_t MicrophoneAudioSource::refreshDeviceSelectionSerialized(
    const std::vector<CaptureCapability::AudioDeviceIdentity>& devices, std::optional<uint32_t> defaultInputDeviceID,
    std::optional<uint64_t> transitionStartedAt, bool forceRestart) {
    int64_t session = 0;
    std::optional<std::string> preferred;
    {
        std::lock_guard guard(lock_);
        session = lifecycleGeneration_;
        preferred = preferredDeviceIdentifier_;
    }
    // The first candidate is only used to decide whether something changed. The start gets the
    // whole list and may settle on a later entry, so the state set after it comes from the route
    // and not from target.
    const auto candidates = MicrophoneDeviceSnapshot{devices, defaultInputDeviceID}.candidates(preferred);
    const std::optional<CaptureCapability::MicrophoneSelectionResolution> target =
        candidates.empty() ? std::nullopt : std::optional(candidates.front());

    std::optional<std::string> selectedIdentifier;
    std::optional<uint32_t> selectedID;
    bool running = false;
    bool waiting = false;
    int64_t epoch = 0;
    MicrophoneVoiceProcessingDecision decision;
    {
        std::lock_guard guard(lock_);
        if (selectedDevice_) {
            selectedIdentifier = selectedDevice_->stableIdentifier();
            selectedID = selectedDevice_->deviceID;
        }
        running = running_;
        epoch = sourceEpoch_;
        waiting = needsReattach_;
        decision = voiceProcessingDecision_;
    }
    // Still waiting and still nothing to attach to: return the same epoch with no event, so a
    // recovery attempt that finds no device stays silent.
    if (waiting && !running && !target) return epoch;

    // With a target, a missing selection or another deviceID counts as a change: 42 selected and
    // 57 wanted gives true, even if the stable identifier is the same. Without a target, losing
    // any selection is the change.
    const bool deviceChanged = target ? (!selectedID || target->device->deviceID != *selectedID) : selectedID.has_value();
    const bool decisionChanged = !target || decision != explicitReferenceDecision();
    const bool unchanged = target && selectedID && target->device->stableIdentifier() == selectedIdentifier &&
                           !deviceChanged && !decisionChanged && !forceRestart;
    if (unchanged) {
        // An unchanged device is kept, except when the source waits for a re-attach and is not
        // running. Then it goes on below, because the same device still has to be started again.
        if (running || !waiting) return epoch;
    } else if (running) {
        // Audio stops flowing from here on, so the start of the gap is noted before the route is
        // parked. An earlier pending start is kept.
        const uint64_t start = transitionStartedAt.value_or(monotonicClock_->nowNanoseconds());
        std::lock_guard guard(lock_);
        if (callback_ && !pendingDeviceDiscontinuityStart_) pendingDeviceDiscontinuityStart_ = start;
    } else if (!waiting) {
        // No session: record the target as the selection, start nothing.
        std::lock_guard guard(lock_);
        // A forced restart ends here as well, since there is no route to rebuild. The epoch is not
        // raised because no delivery changed.
        selectedDevice_ = target ? target->device : std::nullopt;
        voiceProcessingDecision_ = target ? explicitReferenceDecision() : MicrophoneVoiceProcessingDecision{};
        usingDefaultFallback_ = target ? target->usedDefaultFallback : false;
        return sourceEpoch_;
    }

    // Re-attach.
    {
        std::lock_guard guard(lock_);
        // The state changes under the lock first and the backends stop after it is released. Each
        // stop in this file follows that order, so lock_ is not held while a backend winds down.
        parkRouteLocked();
    }
    stopCaptureBackends();

    // Only a source that was running gets here, because the idle cases returned above. The session
    // stays open with no selection, and needsReattach_ lets a later refresh or restart attach
    // again.
    if (candidates.empty()) {
        bool current = false;
        {
            std::lock_guard guard(lock_);
            current = sessionCurrentLocked(session);
            if (current) {
                selectedDevice_.reset();
                voiceProcessingDecision_ = {};
                usingDefaultFallback_ = false;
                needsReattach_ = true;
            }
        }
        if (current) {
            if (auto reported = reportSourceUnavailable(session, MicrophoneRestartReason::deviceChanged, std::nullopt, true)) {
                startRecoveryIfNeeded(session);
                return *reported;
            }
        }
        std::lock_guard guard(lock_);
        return sourceEpoch_;
    }

    try {
        const auto route = startFirstAvailableRoute(candidates, session, false);
        if (!route.resolution.device) throw CaptureCapabilityError::microphoneUnavailable(kNotAvailable);
        int64_t newEpoch = 0;
        {
            std::lock_guard guard(lock_);
            // The session can end while the route is being started. The throw leads to the catch
            // below, which stops the new backends and returns the epoch instead of passing the
            // error on.
            if (!sessionCurrentLocked(session)) throw CaptureCapabilityError::captureNotRunning();
            // The assembler is rebuilt because the new route may deliver another format. It is set
            // in the same lock scope as running_ and the epoch, so no reader under the lock sees
            // the new route with the old assembler.
            chunkAssembler_.emplace(makeAssemblerLocked(route.format));
            selectedDevice_ = route.resolution.device;
            voiceProcessingDecision_ = route.decision;
            usingDefaultFallback_ = route.resolution.usedDefaultFallback;
            running_ = true;
            newEpoch = ++sourceEpoch_;
            needsReattach_ = false;
        }
        rebaselineOutputPathContinuity(session);
        ensureDeviceChangeMonitoring(session);
        // Taken only after the new route is up, so the gap covers the whole time from the loss to
        // the re-attach.
        const auto gap = takePendingDeviceGap();
        const std::string identifier = route.resolution.device->stableIdentifier();
        // A fallback outranks the other reasons. With "usb-1" preferred, landing on the default
        // device as fallback gives defaultDeviceFallback, getting "usb-1" gives
        // preferredDeviceReappeared, and with no preference and no fallback it stays
        // deviceChanged.
        MicrophoneRestartReason reason = MicrophoneRestartReason::deviceChanged;
        {
            std::lock_guard guard(lock_);
            if (route.resolution.usedDefaultFallback) {
                reason = MicrophoneRestartReason::defaultDeviceFallback;
            } else if (preferredDeviceIdentifier_ && *preferredDeviceIdentifier_ == identifier) {
                reason = MicrophoneRestartReason::preferredDeviceReappeared;
            }
            // Last check before anything is announced: a session that ended during the monitoring
            // setup must not send a restart event.
            if (!sessionCurrentLocked(session)) throw CaptureCapabilityError::captureNotRunning();
        }
        recoveryLoop_->cancel();
        emitRestartEvents(MicrophoneRestartEvent{newEpoch, reason, identifier, route.resolution.usedDefaultFallback},
                          CaptureSourceRestartEvent{sourceId_, kind(), newEpoch, true, std::string(toString(reason)),
                                                    route.resolution.usedDefaultFallback},
                          gap);
        return newEpoch;
    } catch (...) {
        // Shared exit for every failure after the start began, including those after running_ was
        // set, so the route is undone here before the outcome is decided.
        bool current = false;
        {
            std::lock_guard guard(lock_);
            current = sessionCurrentLocked(session);
            if (current) unrouteLocked();
        }
        stopCaptureBackends();
        // The end of the session explains the failure, so it is neither reported nor rethrown.
        if (!current) {
            std::lock_guard guard(lock_);
            return sourceEpoch_;
        }
        // A source that was already waiting has been reported before; only a fresh loss is
        // reported here. Recovery is scheduled in both cases before the error goes on to the
        // caller.
        if (!waiting) reportSourceUnavailable(session, MicrophoneRestartReason::deviceChanged, std::nullopt, false);
        startRecoveryIfNeeded(session);
        throw;
    }
}

// MARK: Rebind

boost::asio::awaitable<void> MicrophoneAudioSource::rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                                           CaptureAudioChunkHandler onChunk) {
    // The selection is checked before any session state is touched, so a wrong one leaves the
    // present capture as it is.
    const auto* microphone = selection.asMicrophone();
    if (!microphone || microphone->stableIdentifier.empty()) {
        throw CaptureCapabilityError::microphoneUnavailable("the rebind selection is not a microphone");
    }
    // A strong reference, unlike the weak ones in the recovery paths: the source has to live until
    // the queued body has run.
    auto self = shared_from_this();
    auto body = [self, identifier = microphone->stableIdentifier, epoch, onChunk = std::move(onChunk)]() mutable {
        self->rebindSerialized(identifier, epoch, std::move(onChunk));
    };
    co_await onQueue(timers_, routeQueue_, std::move(body));
}

// Opens a new session on exactly the named device. The session begins before the device is looked
// up, so each later failure has to end it again, which the catch does.
void MicrophoneAudioSource::rebindSerialized(const std::string& identifier, int64_t epoch, CaptureAudioChunkHandler onChunk) {
    int64_t session = 0;
    {
        std::lock_guard guard(lock_);
        session = beginSessionLocked(epoch, std::move(onChunk));
        startSleepWakeMonitoringLocked(session);
    }
    try {
        int64_t generation = 0;
        {
            std::lock_guard guard(lock_);
            advanceCaptureGenerationLocked();
            generation = captureGeneration_;
        }
        // Resolve against the chosen device only: a rebind never falls back.
        const auto snapshot = readDeviceSnapshot(generation);
        const auto candidates = snapshot.candidates(identifier);
        // The candidate list may lead with another device, so its identifier is compared as well.
        // If "usb-1" is asked for and the first candidate is "built-in", the rebind fails.
        if (candidates.empty() || !candidates.front().device ||
            candidates.front().device->stableIdentifier() != identifier) {
            throw CaptureCapabilityError::microphoneUnavailable(kNotAvailable);
        }
        const auto resolution = candidates.front();
        {
            // The second snapshot's content is not used, but a throw from it still ends the rebind
            // before a route is started.
            std::lock_guard guard(lock_);
            generation = captureGeneration_;
        }
        (void)readDeviceSnapshot(generation);
        // The list holds the one resolved device, so the start has no other candidate to move on
        // to.
        const auto route = startFirstAvailableRoute({resolution}, session, false);
        {
            std::lock_guard guard(lock_);
            if (!sessionCurrentLocked(session)) throw CaptureCapabilityError::captureNotRunning();
            // The preference is stored only once the route is up, so this method does not
            // overwrite the old one when a rebind fails. The timeline also starts afresh here,
            // while refresh and restart carry on with the existing one.
            preferredDeviceIdentifier_ = identifier;
            chunkAssembler_.emplace(makeAssemblerLocked(route.format));
            timeline_ = CaptureSourceTimeline(timelineConfiguration_);
            selectedDevice_ = route.resolution.device;
            voiceProcessingDecision_ = explicitReferenceDecision();
            usingDefaultFallback_ = route.resolution.usedDefaultFallback;
            // The caller sets the epoch here instead of the source counting up. Values below 1 are
            // raised: 0 becomes 1, and 7 stays 7.
            sourceEpoch_ = std::max<int64_t>(1, epoch);
            running_ = true;
            needsReattach_ = false;
        }
        startDeviceChangeMonitoring(session);
    } catch (...) {
        // A failed rebind ends its session at once, as stop does.
        SessionEndFence fence;
        std::shared_ptr<MicrophoneCaptureBackend> backend;
        std::vector<std::shared_ptr<InFlightBackend>> inFlight;
        {
            std::lock_guard guard(lock_);
            // Ending the session and taking the backends out happen in one lock scope, so no other
            // thread finds an ended session that still lists them. The teardown then owns them and
            // runs without the lock.
            fence = endSessionFenceLocked();
            backend = std::exchange(currentBackend_, nullptr);
            inFlight = std::exchange(inFlightBackends_, {});
        }
        endSessionTeardown(fence, std::move(backend), std::move(inFlight));
        throw;
    }
}

// MARK: Restart

int64_t MicrophoneAudioSource::restart() {
    return routeQueue_->syncResult([&] { return restartSerialized(); });
}

// Restarts the route at the caller's wish, even if no device changed. Throws if capture is not due
// to run or the restart fails; on success it returns the new epoch. Runs on the route queue.
int64_t MicrophoneAudioSource::restartSerialized() {
    int64_t session = 0;
    {
        std::lock_guard guard(lock_);
        session = lifecycleGeneration_;
        // A stop waits for a restart that is under way (see stopSerialized).
        ++restartsInProgress_;
    }
    // Lowers the counter on every way out, throws included, so a waiting stop is not left hanging.
    // The notification comes after the lock is released, so the woken thread can take it at once.
    struct Done {
        MicrophoneAudioSource& source;
        ~Done() {
            {
                std::lock_guard guard(source.lock_);
                --source.restartsInProgress_;
            }
            source.restartFinished_.notify_all();
        }
    } done{*this};

    int64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = captureGeneration_;
    }
    // A failed read throws before this method has parked the route or stopped a backend.
    const auto snapshot = readDeviceSnapshot(generation);
    const auto candidates = candidatesFor(snapshot);
    bool running = false;
    bool hasCallback = false;
    bool waiting = false;
    int64_t epoch = 0;
    {
        std::lock_guard guard(lock_);
        running = running_;
        epoch = sourceEpoch_;
        hasCallback = callback_ != nullptr;
        waiting = needsReattach_;
    }
    // A waiting source may be restarted without running, as long as a callback is set. One that is
    // not waiting must be running; a callback alone is not enough.
    const bool due = waiting ? (running || hasCallback) : running;
    if (!due) throw CaptureCapabilityError::captureNotRunning();
    if (candidates.empty()) {
        reportSourceUnavailable(session, MicrophoneRestartReason::explicitRestart, std::nullopt, false);
        throw CaptureCapabilityError::captureNotRunning();
    }
    // Only a running source opens a gap here. One that was waiting keeps the start noted when it
    // lost its device.
    if (running) {
        std::lock_guard guard(lock_);
        if (callback_ && !pendingDeviceDiscontinuityStart_) pendingDeviceDiscontinuityStart_ = monotonicClock_->nowNanoseconds();
    }
    {
        std::lock_guard guard(lock_);
        // Only the session read at entry is parked: a stop in between leaves nothing to park.
        if (session != lifecycleGeneration_) throw CaptureCapabilityError::captureNotRunning();
        parkRouteLocked();
    }
    stopCaptureBackends();

    StartedRoute route;
    try {
        route = startFirstAvailableRoute(candidates, session, false);
        if (!route.resolution.device) throw CaptureCapabilityError::microphoneUnavailable(kNotAvailable);
    } catch (...) {
        {
            std::lock_guard guard(lock_);
            if (session == lifecycleGeneration_) unrouteLocked();
        }
        stopCaptureBackends();
        reportSourceUnavailable(session, MicrophoneRestartReason::explicitRestart, std::nullopt, false);
        throw;
    }
    {
        std::lock_guard guard(lock_);
        if (!sessionCurrentLocked(session)) {
            // Fall through to the stale path below, outside the lock.
            route.resolution.device.reset();
        } else {
            chunkAssembler_.emplace(makeAssemblerLocked(route.format));
            selectedDevice_ = route.resolution.device;
            voiceProcessingDecision_ = route.decision;
            usingDefaultFallback_ = route.resolution.usedDefaultFallback;
            callbackReceived_ = false;
            // The number comes from the epoch read near the top, so 4 becomes 5, and the events
            // and the return value use the same sum. This relies on nothing else raising the epoch
            // during the restart.
            sourceEpoch_ = epoch + 1;
            running_ = true;
            needsReattach_ = false;
        }
    }
    // An empty device can only mean that the session ended during the start, since a route without
    // a device has already thrown above. The new backends are stopped and no report is sent.
    if (!route.resolution.device) {
        stopCaptureBackends();
        throw CaptureCapabilityError::captureNotRunning();
    }
    logMicrophoneDevice(*route.resolution.device);
    try {
        rebaselineOutputPathContinuity(session);
    } catch (...) {
        {
            // By now running_ is set and the new epoch is visible, so a failure has to take the
            // route down again, report it and start recovery.
            std::lock_guard guard(lock_);
            if (sessionCurrentLocked(session)) unrouteLocked();
        }
        stopCaptureBackends();
        reportSourceUnavailable(session, MicrophoneRestartReason::explicitRestart, std::nullopt, false);
        startRecoveryIfNeeded(session);
        throw;
    }
    ensureDeviceChangeMonitoring(session);
    const auto gap = takePendingDeviceGap();
    {
        std::lock_guard guard(lock_);
        // From here hasCallback says whether the session is still current, which may have changed
        // while monitoring was set up.
        hasCallback = sessionCurrentLocked(session);
    }
    if (!hasCallback) {
        stopCaptureBackends();
        throw CaptureCapabilityError::captureNotRunning();
    }
    const std::string identifier = route.resolution.device->stableIdentifier();
    const bool fallback = route.resolution.usedDefaultFallback;
    // The reason stays explicitRestart even when the default device was used; the fallback flag
    // carries that fact.
    emitRestartEvents(MicrophoneRestartEvent{epoch + 1, MicrophoneRestartReason::explicitRestart, identifier, fallback},
                      CaptureSourceRestartEvent{sourceId_, kind(), epoch + 1, true, "explicit_restart", fallback}, gap);
    return epoch + 1;
}

// Puts at most one self-restart in the queue. A request that finds one queued returns at once and
// does not wait for that restart to finish.
boost::asio::awaitable<void> MicrophoneAudioSource::requestRestart(CaptureSourceSelfRestartReason) {
    {
        std::lock_guard guard(lock_);
        if (restartRequestQueued_) {
            // Merged into the restart already queued.
            CaptureDiagnostics::event("microphone_restart_coalesced", "reason=watchdog_stall");
            co_return;
        }
        restartRequestQueued_ = true;
    }
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    auto body = [weak] {
        auto source = weak.lock();
        if (!source) return;
        {
            std::lock_guard guard(source->lock_);
            // Cleared before the restart runs. A stall noticed during the restart can then queue
            // another one, where clearing it afterwards would swallow that request.
            source->restartRequestQueued_ = false;
        }
        try {
            // A failure ends in the catch below, so whoever awaits the request cannot tell from it
            // whether the restart worked.
            source->restartSerialized();
        } catch (...) {
            // A failed self-restart leaves the state the restart left.
        }
    };
    co_await onQueue(timers_, routeQueue_, std::move(body));
}

}  // namespace CaptureClientCore
