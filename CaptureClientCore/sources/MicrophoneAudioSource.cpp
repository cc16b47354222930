// Construction, the plain accessors, the state steps shared by every path,
// and the take, start and stop of microphone backends.

#include "CaptureClientCore/sources/MicrophoneAudioSource.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/BoundedCallRuntime.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneBackendStart.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureCapabilityError;

namespace {

// Builds a microphone source with its queues and bounded runners, keeps the session state and
// moves backends through their life. A take moves a backend from currentBackend_, or from the
// factory, into an in-flight record; configureAndStart starts it and puts it back into
// currentBackend_ if its capture generation is still current. stopCaptureBackends empties both
// places, so a backend is found whether its start has finished or not. Session state is guarded by
// lock_ and the handlers by handlerLock_. Methods ending in Locked expect the caller to hold
// lock_.
MicrophoneBackendFactory defaultBackendFactory(const std::shared_ptr<MicrophoneCaptureBackend>& backend) {
    // The exact type is compared, so a subclass does not count as the system backend and is reused
    // instead of being replaced by a plain one.
    if (backend && typeid(*backend) == typeid(MacOSMicrophoneCaptureBackend)) {
        return [] { return std::make_shared<MacOSMicrophoneCaptureBackend>(); };
    }
    // Other backends are handed back as they are, so each take after a stop starts the same object
    // again.
    return [backend] { return backend; };
}

// Each call builds a separate tap with its own authorization state, so nothing is carried over
// from the tap before.
std::shared_ptr<CaptureCapability::TimedProcessTapBackend> newOutputReferenceTap() {
    return std::make_shared<CaptureCapability::CoreAudioProcessTapBackend>(
        std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
        CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference);
}

// Settles the first reference backend and the factory of later ones;
// true when the source captures a reference.
bool prepareReference(MicrophoneAudioSource::Environment& environment) {
    if (!environment.capturesOutputReference) {
        // Clears what the caller supplied as well, so the members moved from here afterwards agree
        // with the false result.
        environment.referenceBackend = nullptr;
        environment.referenceBackendFactory = nullptr;
        return false;
    }
    // A tap is added by default only next to the system microphone backend. Another backend
    // without a reference of its own gets no reference path, even if one was requested.
    if (!environment.referenceBackend && environment.backend &&
        typeid(*environment.backend) == typeid(MacOSMicrophoneCaptureBackend)) {
        environment.referenceBackend = newOutputReferenceTap();
    }
    if (!environment.referenceBackend) {
        environment.referenceBackendFactory = nullptr;
        return false;
    }
    // A factory supplied by the caller is kept. Otherwise a process tap is made anew each time,
    // while another kind of reference backend is reused.
    if (!environment.referenceBackendFactory) {
        auto first = environment.referenceBackend;
        if (typeid(*first) == typeid(CaptureCapability::CoreAudioProcessTapBackend)) {
            environment.referenceBackendFactory = [] { return newOutputReferenceTap(); };
        } else {
            environment.referenceBackendFactory = [first] { return first; };
        }
    }
    return true;
}

MicrophoneVoiceProcessingDecision explicitReferenceDecision() {
    return {MicrophoneVoiceProcessingMode::raw, MicrophoneVoiceProcessingReason::explicitReferenceAEC};
}

}  // namespace

// Checks what the source needs and finishes the setup after construction, because the owner
// callback needs a weak pointer and none exists while the constructor runs.
std::shared_ptr<MicrophoneAudioSource> MicrophoneAudioSource::create(CaptureFoundation::CaptureRuntime& runtime,
                                                                     Environment environment) {
    if (!environment.catalog) throw std::invalid_argument("a microphone source needs a device catalog");
    if (!environment.backend) throw std::invalid_argument("a microphone source needs a backend");
    if (!environment.monotonicClock) throw std::invalid_argument("a microphone source needs a monotonic clock");
    if (!environment.recoverySleeper) throw std::invalid_argument("a microphone source needs a recovery sleeper");
    // The process catalog and the latency estimator may be missing as long as no output reference
    // is requested.
    if (environment.capturesOutputReference && (!environment.processCatalog || !environment.routeLatencyEstimator)) {
        throw std::invalid_argument("an echo reference needs a process catalog and a route latency estimator");
    }
    auto source = std::make_shared<MicrophoneAudioSource>(runtime, std::move(environment));
    // The runners tag leaked and abandoned work with the session that started it.
    std::weak_ptr<MicrophoneAudioSource> weak = source;
    // The weak pointer avoids a cycle, since the source itself owns these runners. The callback
    // takes lock_, so it must not be called on a thread that already holds it; once the source is
    // gone it answers 0.
    auto owner = [weak]() -> int64_t {
        auto strong = weak.lock();
        if (!strong) return 0;
        std::lock_guard guard(strong->lock_);
        return strong->lifecycleGeneration_;
    };
    source->hardwareCall_->setOwnerProvider(owner);
    source->microphoneTeardown_->setOwnerProvider(owner);
    source->referenceTeardown_->setOwnerProvider(owner);
    return source;
}

// Members are initialised in the order the header declares them, whatever the order here.
// prepareReference must come before environment.backend and the reference fields are moved out,
// because it reads and rewrites them. Likewise hasChangeMonitor_ has to be set before
// changeMonitorFactory is moved, and monotonicClock_ and the queues before the members built from
// them. Check the header when adding or moving a field.
MicrophoneAudioSource::MicrophoneAudioSource(CaptureFoundation::CaptureRuntime& runtime, Environment environment)
    : runtime_(runtime),
      sourceId_(std::move(environment.sourceId)),
      catalog_(std::move(environment.catalog)),
      backendFactory_(environment.backendFactory ? std::move(environment.backendFactory)
                                                 : defaultBackendFactory(environment.backend)),
      sleepWakeMonitor_(std::move(environment.sleepWakeMonitor)),
      monotonicClock_(std::move(environment.monotonicClock)),
      orderingSeam_(environment.orderingSeam ? std::move(environment.orderingSeam)
                                             : std::make_shared<NoOpMicrophoneOrderingSeam>()),
      timelineConfiguration_(environment.timelineConfiguration),
      recoveryLoop_(CaptureSourceRecoveryLoop::create(runtime, environment.recoveryPolicy,
                                                      std::move(environment.recoverySleeper))),
      refreshQueue_(std::make_shared<CaptureFoundation::SerialQueue>(std::string(kRefreshQueueLabel))),
      routeQueue_(std::make_shared<CaptureFoundation::SerialQueue>(std::string(kRouteQueueLabel))),
      microphoneTeardown_(BoundedBackendTeardown::create(BoundedBackendTeardown::Backend::microphone,
                                                         kBackendStopBudgetMilliseconds, runtime, monotonicClock_)),
      referenceTeardown_(BoundedBackendTeardown::create(BoundedBackendTeardown::Backend::reference,
                                                        kBackendStopBudgetMilliseconds, runtime, monotonicClock_)),
      hardwareCall_(std::make_shared<BoundedHardwareCall>(std::string(kHardwareCallLabel), runtime, monotonicClock_)),
      timers_(BoundedCallRuntime::create(runtime, monotonicClock_)),
      queues_(std::make_unique<CaptureSourceQueues>(
          runtime, std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>>{refreshQueue_, routeQueue_})),
      hasReferencePath_(prepareReference(environment)),
      referenceBackendFactory_(std::move(environment.referenceBackendFactory)),
      processCatalog_(std::move(environment.processCatalog)),
      outputPathProvider_(std::move(environment.outputPathProvider)),
      routeLatencyEstimator_(std::move(environment.routeLatencyEstimator)),
      laneRecorderNotes_(environment.laneRecorderNotes ? std::move(environment.laneRecorderNotes)
                                                       : std::make_shared<NullMicrophoneLaneRecorderNotes>()),
      hasChangeMonitor_(environment.changeMonitor != nullptr || static_cast<bool>(environment.changeMonitorFactory)),
      preferredDeviceIdentifier_(std::move(environment.preferredDeviceIdentifier)),
      timeline_(timelineConfiguration_),
      currentBackend_(std::move(environment.backend)),
      currentReferenceBackend_(std::move(environment.referenceBackend)),
      monitorClaim_(environment.changeMonitor,
                    defaultChangeMonitorFactory(environment.changeMonitor, std::move(environment.changeMonitorFactory),
                                                outputPathProvider_)),
      echoCancellationPipelineFactory_(&MicrophoneAudioSource::defaultEchoCancellationPipeline) {}

MicrophoneAudioSource::~MicrophoneAudioSource() {
    // The last reference may be dropped by work running on one of the
    // source's own queues, which cannot join itself; the queues' end then
    // goes to a helper that the runtime's end waits for.
    // (Moved one by one: a braced list would keep copies until the end of
    // the statement, which may then be the last, on the queue's own thread.)
    std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>> queues;
    queues.push_back(std::move(routeQueue_));
    queues.push_back(std::move(refreshQueue_));
    queues_->release(std::move(queues));
}

// MARK: Accessors

std::optional<CaptureSourceRebindSelection> MicrophoneAudioSource::committedSelection() const {
    std::lock_guard guard(lock_);
    // This is the wish, not the device in use: empty means that no device is preferred, even while
    // one is capturing.
    if (!preferredDeviceIdentifier_) return std::nullopt;
    return CaptureSourceRebindSelection::microphone(*preferredDeviceIdentifier_);
}

// A selection of another kind is rejected and changes nothing, while an empty one clears the
// preference. A running route is left alone; the new value counts when candidates are next
// collected.
bool MicrophoneAudioSource::restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) {
    if (selection && !selection->asMicrophone()) return false;
    std::lock_guard guard(lock_);
    preferredDeviceIdentifier_ =
        selection ? std::optional<std::string>(selection->asMicrophone()->stableIdentifier) : std::nullopt;
    return true;
}

bool MicrophoneAudioSource::isUsingDefaultFallback() const {
    std::lock_guard guard(lock_);
    return usingDefaultFallback_;
}

// The value survives stop, because the fence does not reset it; it changes with the next session.
int64_t MicrophoneAudioSource::sourceEpoch() const {
    std::lock_guard guard(lock_);
    return sourceEpoch_;
}

// A parked route still names its device, since parkRouteLocked keeps selectedDevice_. After
// unrouteLocked or the stop fence the answer is empty.
std::optional<std::string> MicrophoneAudioSource::selectedDeviceIdentifier() const {
    std::lock_guard guard(lock_);
    if (!selectedDevice_) return std::nullopt;
    return selectedDevice_->stableIdentifier();
}

MicrophoneVoiceProcessingDecision MicrophoneAudioSource::selectedVoiceProcessingDecision() const {
    std::lock_guard guard(lock_);
    return voiceProcessingDecision_;
}

// The getters return a copy, so a caller can run the handler without holding handlerLock_. A copy
// taken before a setter ran can therefore still be called afterwards.
CaptureSourceRestartHandler MicrophoneAudioSource::onSourceRestart() const {
    std::lock_guard guard(handlerLock_);
    return onSourceRestart_;
}
void MicrophoneAudioSource::setOnSourceRestart(CaptureSourceRestartHandler handler) {
    std::lock_guard guard(handlerLock_);
    onSourceRestart_ = std::move(handler);
}
CaptureSourceTimingHandler MicrophoneAudioSource::onTimingObservation() const {
    std::lock_guard guard(handlerLock_);
    return onTimingObservation_;
}
void MicrophoneAudioSource::setOnTimingObservation(CaptureSourceTimingHandler handler) {
    std::lock_guard guard(handlerLock_);
    onTimingObservation_ = std::move(handler);
}
MicrophoneAudioSource::RestartHandler MicrophoneAudioSource::onRestart() const {
    std::lock_guard guard(handlerLock_);
    return onRestart_;
}
void MicrophoneAudioSource::setOnRestart(RestartHandler handler) {
    std::lock_guard guard(handlerLock_);
    onRestart_ = std::move(handler);
}
MicrophoneAudioSource::TimelineGapHandler MicrophoneAudioSource::onTimelineGap() const {
    std::lock_guard guard(handlerLock_);
    return onTimelineGap_;
}
void MicrophoneAudioSource::setOnTimelineGap(TimelineGapHandler handler) {
    std::lock_guard guard(handlerLock_);
    onTimelineGap_ = std::move(handler);
}

// MARK: State steps (under the lock)

int64_t MicrophoneAudioSource::beginSessionLocked(int64_t epoch, CaptureAudioChunkHandler onChunk) {
    // A non-null callback_ means an open session even when no device is attached, so a session
    // waiting to re-attach also blocks a new one. The check comes first and leaves the state
    // untouched when it throws.
    if (running_ || callback_) throw CaptureCapabilityError::captureAlreadyRunning();
    ++lifecycleGeneration_;
    // An empty handler is replaced by one that does nothing. callback_ is thus non-null for each
    // open session, which the other state steps rely on.
    callback_ = std::make_shared<const CaptureAudioChunkHandler>(onChunk ? std::move(onChunk)
                                                                         : CaptureAudioChunkHandler([](CaptureAudioChunk) {}));
    callbackReceived_ = false;
    needsReattach_ = false;
    pendingDeviceDiscontinuityStart_.reset();
    // Epochs start at 1: a request with 0 or -3 is stored as 1, while 7 stays 7.
    sourceEpoch_ = std::max<int64_t>(1, epoch);
    // The new number identifies the session, and later steps pass it back to find out whether they
    // still belong to it.
    return lifecycleGeneration_;
}

// Outdates the current route attempt without ending the session, so a backend started under the
// old number can no longer commit.
void MicrophoneAudioSource::advanceCaptureGenerationLocked() { ++captureGeneration_; }

// Detaches the route but keeps the device, the fallback flag and callbackReceived_, unlike
// unrouteLocked. Stopping the backends is left to the caller.
void MicrophoneAudioSource::parkRouteLocked() {
    advanceCaptureGenerationLocked();
    running_ = false;
    chunkAssembler_.reset();
    needsReattach_ = callback_ != nullptr;
}

// Forgets the device and the packet flag as well, so the accessors report no route. The session
// itself stays open because callback_ is not touched.
void MicrophoneAudioSource::unrouteLocked() {
    advanceCaptureGenerationLocked();
    running_ = false;
    callbackReceived_ = false;
    selectedDevice_.reset();
    voiceProcessingDecision_ = {};
    usingDefaultFallback_ = false;
    chunkAssembler_.reset();
    // Only an open session has something to return to; after stop this is false.
    needsReattach_ = callback_ != nullptr;
}

// Closes the session in one locked step and returns what the teardown needs once the lock is
// released. Backends are not touched here: stopSerialized collects them after restarts have
// finished.
MicrophoneAudioSource::SessionEndFence MicrophoneAudioSource::endSessionFenceLocked() {
    SessionEndFence fence;
    // Both numbers are saved before they advance, because the teardown still has to refer to the
    // session that is ending.
    fence.session = lifecycleGeneration_;
    fence.capture = captureGeneration_;
    advanceCaptureGenerationLocked();
    callback_ = nullptr;
    chunkAssembler_.reset();
    selectedDevice_.reset();
    voiceProcessingDecision_ = {};
    usingDefaultFallback_ = false;
    needsReattach_ = false;
    running_ = false;
    callbackReceived_ = false;
    pendingDeviceDiscontinuityStart_.reset();
    referenceHasCancelled_ = false;
    firstMicrophonePacketNanoseconds_.reset();
    // Moving the number on makes steps of the ended session fail their check. If start opened
    // session 3, stop records session 3 and owner 4, and the next start opens session 5.
    ++lifecycleGeneration_;
    fence.teardownOwner = lifecycleGeneration_;
    // The monitor is handed over only if the ending session had claimed it. Clearing the claim
    // lets the teardown see whether a newer session has made its own since.
    if (sleepWakeGeneration_ == fence.session && sleepWakeMonitor_) {
        sleepWakeGeneration_.reset();
        fence.sleepWake = sleepWakeMonitor_;
    }
    return fence;
}

MicrophoneChunkAssembler MicrophoneAudioSource::makeAssemblerLocked(const CaptureCapability::AudioFormat& format) const {
    // With a reference the chunks are cut from the canceller's 48 kHz output.
    return MicrophoneChunkAssembler(hasReferencePath_ ? 48000 : format.sampleRate);
}

void MicrophoneAudioSource::startSleepWakeMonitoringLocked(int64_t session) {
    // The claim is recorded before the monitor starts, and it is what keeps the teardown of an
    // earlier session from stopping this one's monitoring.
    sleepWakeGeneration_ = session;
    if (!sleepWakeMonitor_) return;
    // A weak pointer keeps the monitor's callback from holding the source alive.
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    auto refreshQueue = refreshQueue_;
    sleepWakeMonitor_->start([weak, refreshQueue, session](const CaptureSleepWakeInterval& interval) {
        // The monitor is started with lock_ held, so a callback that took the lock directly could
        // block on it. Handing the work to refreshQueue_ avoids that.
        refreshQueue->async([weak, session, interval] {
            auto source = weak.lock();
            if (!source) return;
            std::optional<CaptureSourceTimelineGap> gap;
            {
                std::lock_guard guard(source->lock_);
                // The interval may have waited in the queue past the end of its session and must
                // not mark the timeline of the next one.
                if (!source->sessionCurrentLocked(session)) return;
                gap = source->timeline_.markDiscontinuity(CaptureSourceTimelineGapReason::sleepWake,
                                                          interval.startedAtHostTimeNanoseconds,
                                                          interval.endedAtHostTimeNanoseconds);
            }
            // Emitted after lock_ is released, so the code it reaches can take the lock again.
            source->emitTimelineGap(gap, std::nullopt);
        });
    });
}

// MARK: Backends

MicrophoneAudioSource::StartContext MicrophoneAudioSource::takePendingMicrophoneBackend(int64_t session, bool probeTake) {
    // The decision is made under lock_ but thrown after it is released, so the ordering seam is
    // passed in all three cases and without the lock.
    enum class Outcome { stale, refused, taken } outcome = Outcome::taken;
    StartContext context;
    {
        std::lock_guard guard(lock_);
        // Session age is checked before the probe rule, so a probe from an ended session is
        // reported as stale even if a new session is open by now.
        if (session != lifecycleGeneration_) {
            outcome = Outcome::stale;
        } else if (probeTake && (running_ || callback_)) {
            outcome = Outcome::refused;
        } else {
            // A backend already at hand is used first, such as the one passed in at construction.
            // Once a stop has emptied the slot, the factory supplies the next. It runs under
            // lock_, so it must not call back into the source.
            context.backend = currentBackend_ ? std::exchange(currentBackend_, nullptr) : backendFactory_();
            auto backend = context.backend;
            context.record = std::make_shared<InFlightBackend>(microphoneTeardown_, [backend] { backend->stop(); }, session);
            // Read in the same locked section as the take, so a later advance is noticed when the
            // backend tries to commit.
            context.generation = captureGeneration_;
            // The backend is recorded before the lock is released. A stop that comes right after
            // the take finds it here although currentBackend_ is empty.
            inFlightBackends_.push_back(context.record);
        }
    }
    orderingSeam_->pass(MicrophoneOrderingPoint::atClaimCommit);
    if (outcome == Outcome::stale) throw CaptureCapabilityError::captureNotRunning();
    if (outcome == Outcome::refused) throw ProbeRefusedSessionRunning{};
    return context;
}

void MicrophoneAudioSource::untrackInFlightLocked(const std::shared_ptr<InFlightBackend>& record) {
    // Erasing a record that is no longer in the list does nothing, so a stop that has already
    // emptied the list does not disturb this step.
    std::erase(inFlightBackends_, record);
}

// Applies the voice processing decision if the backend supports it, then starts the device through
// the bounded call. The backend becomes current only through the commit callback, which checks
// under lock_ that the attempt is still wanted.
void MicrophoneAudioSource::configureAndStart(const StartContext& context, const CaptureCapability::AudioDeviceIdentity& device,
                                              MicrophoneEventHandler onEvent) {
    // The interface is optional: the cast gives null for a backend without it, and the start goes
    // ahead unconfigured.
    if (auto* configurable = dynamic_cast<MicrophoneVoiceProcessingConfiguring*>(context.backend.get())) {
        try {
            configurable->configureVoiceProcessing(explicitReferenceDecision());
        } catch (...) {
            {
                // The record is removed before it is disposed of, so a stop running at the same
                // time does not pick it up from the list. The dispose call follows outside the
                // lock because it may wait.
                std::lock_guard guard(lock_);
                untrackInFlightLocked(context.record);
            }
            context.record->disposeWaitingForTeardown();
            throw;
        }
    }
    // Copies for the callbacks, so record and backend stay alive for as long as the callbacks do,
    // independent of the caller's context.
    const auto record = context.record;
    const auto backend = context.backend;
    const int64_t generation = context.generation;
    startMicrophoneBackendWithinDeadline(
        *hardwareCall_, MicrophoneBackendStart{context.backend, context.record, context.generation}, device.deviceID,
        std::move(onEvent), refreshQueue_,
        [this, record] {
            std::lock_guard guard(lock_);
            untrackInFlightLocked(record);
        },
        [this, record, backend, generation] {
            std::lock_guard guard(lock_);
            // Refuses a start that finished too late. A backend started under generation 8 gets
            // false once a stop has advanced to 9, and currentBackend_ stays as it is. An occupied
            // slot also refuses, so a newer backend is not overwritten.
            if (generation != captureGeneration_ || record->isAbandoned() || currentBackend_) return false;
            // Slot and list change under one lock, so a stop finds the backend in exactly one of
            // them and neither misses it nor stops it twice.
            currentBackend_ = backend;
            untrackInFlightLocked(record);
            return true;
        });
}

// Empties both places under the lock and stops outside it. The capture generation is not advanced
// here, so a caller that has to shut out late commits does that first. A repeated call finds no
// microphone backend left.
void MicrophoneAudioSource::stopCaptureBackends() {
    std::vector<std::shared_ptr<InFlightBackend>> inFlight;
    std::shared_ptr<MicrophoneCaptureBackend> backend;
    {
        std::lock_guard guard(lock_);
        inFlight = std::exchange(inFlightBackends_, {});
        backend = std::exchange(currentBackend_, nullptr);
    }
    // Marked before the current backend is stopped, so a start still under way cannot fill the
    // slot that was just emptied.
    for (const auto& record : inFlight) record->markAbandoned();
    std::function<void()> stop;
    if (backend) stop = [backend] { backend->stop(); };
    stopBackendsWithinSharedBudget(*microphoneTeardown_, std::move(stop), *referenceTeardown_,
                                   takeReferenceBackendForStop(), std::nullopt);
}

// Binds the attempt's number to the callback, so the receiving method can compare it with the
// current one. Events that arrive after the source is gone are dropped.
MicrophoneEventHandler MicrophoneAudioSource::eventFilter(int64_t generation) {
    std::weak_ptr<MicrophoneAudioSource> weak = weak_from_this();
    // The path is chosen once for each route start and can be, because hasReferencePath_ is
    // settled at construction.
    if (!hasReferencePath_) {
        return [weak, generation](const CaptureCapability::CaptureAudioCallbackEvent& event) {
            if (auto source = weak.lock()) source->receive(event, generation);
        };
    }
    return [weak, generation](const CaptureCapability::CaptureAudioCallbackEvent& event) {
        // The strong pointer keeps the source alive for the length of this call. It may turn out
        // to be the last reference, in which case the destructor runs on the thread that delivered
        // the event.
        if (auto source = weak.lock()) source->receiveMicrophoneEvent(event, generation);
    };
}

}  // namespace CaptureClientCore
