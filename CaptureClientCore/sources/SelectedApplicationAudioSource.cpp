/*
 * Captures the audio of one chosen application through a process tap and passes it on as
 * normalized chunks, with timeline gaps reported beside them. Starts, readiness probes and the
 * teardown half of a stop take turns on the refresh queue, and their platform calls have
 * deadlines, so a hung call costs a wait and not the queue. A start claims a lifecycle and a
 * capture generation under lock_, mints a tap instance, and commits it as running only if both
 * generations still hold. Tap events carry their capture generation and are dropped once it has
 * moved. stop() moves the generations first and queues the teardown after that.
 */
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource+TapInstance.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureAudioIssue.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/BoundedBackendTeardown.h"
#include "CaptureClientCore/sources/BoundedCallRuntime.h"
#include "CaptureClientCore/sources/BoundedHardwareCall.h"
#include "CaptureClientCore/sources/CaptureDeadlineLatch.h"
#include "CaptureClientCore/sources/CaptureSourceRecoveryLoop.h"
#include "CaptureClientCore/sources/NativeAudioSourceReadiness.h"
#include "capture_capability/AudioFormat.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CaptureCapability::AudioApplicationIdentity;
using CaptureCapability::AudioFormat;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackGap;
using CaptureCapability::CaptureAudioCallbackPacket;
using CaptureCapability::CaptureCapabilityError;
using CaptureCapability::ProcessGroup;
using CaptureCapability::ProcessTapBackend;
using CaptureCapability::ProcessTapEventHandler;
using CaptureCapability::ProcessTapRestartEvent;
using CaptureCapability::ProcessTapRestartReason;
using CaptureCapability::SelectedProcessTapController;
using Operation = BoundedHardwareCall::Operation;

namespace {

constexpr std::string_view kReadinessStage = "selected_application_readiness";
constexpr std::string_view kStopStage = "selected_application_stop";

// The refresh queue whose block runs on this thread, if any: a source
// released inside one of its own blocks must not end that queue there.
thread_local const CaptureFoundation::SerialQueue* tCurrentRefreshQueue = nullptr;

}  // namespace

// Wraps the block so that, while it runs, the thread is marked as working for this queue. Blocks
// for the refresh queue go through here; one posted straight to the queue would run without the
// mark.
void SelectedApplicationAudioSource::postToRefreshQueue(const std::shared_ptr<CaptureFoundation::SerialQueue>& queue,
                                                        std::function<void()> work) {
    // The block keeps a bare pointer, so a queued block does not itself own the queue it waits in.
    const auto* raw = queue.get();
    queue->async([raw, work = std::move(work)] {
        tCurrentRefreshQueue = raw;
        work();
        tCurrentRefreshQueue = nullptr;
    });
}

// ---- Construction --------------------------------------------------------

std::shared_ptr<SelectedApplicationAudioSource> SelectedApplicationAudioSource::create(
    std::string sourceId, const CaptureCapability::SelectedAudioApplication& selectedApplication,
    std::shared_ptr<SelectedProcessTapController> tapController, Dependencies dependencies, TapBackendFactory tapBackendFactory) {
    auto source = std::make_shared<SelectedApplicationAudioSource>(PrivateTag{}, std::move(sourceId), selectedApplication.identity(),
                                                                   selectedApplication.processObjectIDs(), std::move(tapController),
                                                                   std::move(dependencies), std::move(tapBackendFactory));
    // Done after construction because weak_from_this() gives nothing usable until a shared_ptr
    // owns the object. A source made without this step would have no restart handler and no owner
    // provider.
    source->install();
    return source;
}

// Begins with an identity and an empty process list. The ids are not needed yet: a start or a
// probe reads them from the catalog and replaces the list before it uses a tap.
std::shared_ptr<SelectedApplicationAudioSource> SelectedApplicationAudioSource::createRestoring(
    std::string sourceId, AudioApplicationIdentity restoringApplication, std::shared_ptr<SelectedProcessTapController> tapController,
    Dependencies dependencies, TapBackendFactory tapBackendFactory) {
    auto source = std::make_shared<SelectedApplicationAudioSource>(PrivateTag{}, std::move(sourceId), std::move(restoringApplication),
                                                                   std::vector<uint32_t>{}, std::move(tapController),
                                                                   std::move(dependencies), std::move(tapBackendFactory));
    source->install();
    return source;
}

std::shared_ptr<SelectedApplicationAudioSource> SelectedApplicationAudioSource::create(
    std::string sourceId, const CaptureCapability::AudioApplicationOption& selectedApplication,
    std::shared_ptr<ProcessTapBackend> backend, Dependencies dependencies) {
    CaptureCapability::SelectedAudioApplication admitted(selectedApplication.identity(), selectedApplication.processObjectIDs());
    // Built before the backend is moved into the controller on the next line, because the factory
    // is chosen by looking at the backend's type.
    auto factory = defaultTapBackendFactory(backend);
    return create(std::move(sourceId), admitted, std::make_shared<SelectedProcessTapController>(std::move(backend)),
                  std::move(dependencies), std::move(factory));
}

std::shared_ptr<SelectedApplicationAudioSource> SelectedApplicationAudioSource::createRestoring(
    std::string sourceId, AudioApplicationIdentity restoringApplication, std::shared_ptr<ProcessTapBackend> backend,
    Dependencies dependencies) {
    auto factory = defaultTapBackendFactory(backend);
    return createRestoring(std::move(sourceId), std::move(restoringApplication),
                           std::make_shared<SelectedProcessTapController>(std::move(backend)), std::move(dependencies),
                           std::move(factory));
}

// Chooses how later tap instances get their backend. A CoreAudioProcessTapBackend yields a factory
// that makes a new one per call. For another kind of backend, or null, the cast fails and the
// factory is empty, which makes every instance share the given controller.
SelectedApplicationAudioSource::TapBackendFactory SelectedApplicationAudioSource::defaultTapBackendFactory(
    const std::shared_ptr<ProcessTapBackend>& backend) {
    if (!std::dynamic_pointer_cast<CaptureCapability::CoreAudioProcessTapBackend>(backend)) return {};
    // The given backend is not captured: each call builds a separate one, with its own
    // authorization state that starts as unknown.
    return [] {
        return std::make_shared<CaptureCapability::CoreAudioProcessTapBackend>(
            std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(CaptureCapability::SystemAudioAuthorizationStatus::unknown),
            CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses);
    };
}

// dependencies.runtime is dereferenced here, so it must not be null. timeline_ is built from the
// member timelineConfiguration_, and members are initialised in the order of their declaration, so
// the class must declare the configuration before the timeline.
SelectedApplicationAudioSource::SelectedApplicationAudioSource(PrivateTag, std::string sourceId, AudioApplicationIdentity application,
                                                               std::vector<uint32_t> processObjectIDs,
                                                               std::shared_ptr<SelectedProcessTapController> tapController,
                                                               Dependencies dependencies, TapBackendFactory tapBackendFactory)
    : sourceId_(std::move(sourceId)),
      tapController_(std::move(tapController)),
      tapBackendFactory_(std::move(tapBackendFactory)),
      processCatalog_(std::move(dependencies.processCatalog)),
      processMonitor_(std::move(dependencies.processMonitor)),
      sleepWakeMonitor_(std::move(dependencies.sleepWakeMonitor)),
      monotonicClock_(std::move(dependencies.monotonicClock)),
      timelineConfiguration_(dependencies.timelineConfiguration),
      runtime_(*dependencies.runtime),
      processObjectIDs_(std::move(processObjectIDs)),
      selectedApplication_(std::move(application)),
      timeline_(timelineConfiguration_) {
    recoveryLoop_ = CaptureSourceRecoveryLoop::create(runtime_, dependencies.recoveryPolicy, std::move(dependencies.recoverySleeper));
    hardwareCall_ = std::make_unique<BoundedHardwareCall>(std::string(kHardwareCallLabel), runtime_, monotonicClock_);
    meetingAudioTeardown_ = BoundedBackendTeardown::create(BoundedBackendTeardown::Backend::meetingAudio,
                                                           kTapStopDeadlineMilliseconds, runtime_, monotonicClock_);
    boundedRuntime_ = BoundedCallRuntime::create(runtime_, monotonicClock_);
    refreshQueue_ = std::make_shared<CaptureFoundation::SerialQueue>(std::string(kRefreshQueueLabel));
    queues_ = std::make_unique<CaptureSourceQueues>(runtime_, std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>>{refreshQueue_});
    sharedRunner_ = std::make_shared<TapRunner>();
    // This runner has a controller but no backend, which makes the stop work of its instances go
    // through controller->stop().
    sharedRunner_->controller = tapController_;
}

void SelectedApplicationAudioSource::install() {
    // The controller and the helpers below are held by this source, and they hold these handlers.
    // A strong pointer in a handler would close the circle and the source would not be freed.
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    tapController_->onRestart = [weak](const ProcessTapRestartEvent& event) {
        if (auto source = weak.lock()) source->handleRestart(event);
    };
    // Tells the call and teardown helpers which lifecycle is current at the time they ask, or 0
    // once the source is gone. It takes lock_, so keep calls into those helpers outside the lock.
    auto provider = [weak]() -> int64_t {
        auto source = weak.lock();
        if (!source) return 0;
        std::lock_guard guard(source->lock_);
        return source->lifecycleGeneration_;
    };
    hardwareCall_->setOwnerProvider(provider);
    meetingAudioTeardown_->setOwnerProvider(provider);
}

SelectedApplicationAudioSource::~SelectedApplicationAudioSource() {
    recoveryLoop_->cancel();
    // Released inside one of its own blocks, the queue cannot join itself
    // there: its end then goes to a helper that the runtime's end waits for.
    // (Moved, not listed in braces: a braced list would keep a copy until
    // the end of the statement, which may then be the last, on the queue's
    // own thread.)
    std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>> queues;
    queues.push_back(std::move(refreshQueue_));
    queues_->release(std::move(queues));
}

// ---- Small accessors -----------------------------------------------------

int64_t SelectedApplicationAudioSource::sourceEpoch() const {
    std::lock_guard guard(lock_);
    return sourceEpoch_;
}
AudioApplicationIdentity SelectedApplicationAudioSource::application() const {
    std::lock_guard guard(lock_);
    return selectedApplication_;
}
std::string SelectedApplicationAudioSource::disclosure() const { return application().disclosure(); }
std::vector<uint32_t> SelectedApplicationAudioSource::processObjectIDs() const {
    std::lock_guard guard(lock_);
    return processObjectIDs_;
}
bool SelectedApplicationAudioSource::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}
bool SelectedApplicationAudioSource::needsReattach() const {
    std::lock_guard guard(lock_);
    return needsReattach_;
}
// The instance generation doubles as the count: it goes up by one at each mint, so probes are
// counted as well as captures.
int64_t SelectedApplicationAudioSource::mintedTapInstanceCount() const {
    std::lock_guard guard(lock_);
    return tapInstanceGeneration_;
}
// Handlers are copied out under the lock and called after it is released. A handler that is being
// replaced can therefore still get a call that was already under way.
CaptureSourceRestartHandler SelectedApplicationAudioSource::onSourceRestart() const {
    std::lock_guard guard(lock_);
    return onSourceRestart_;
}
void SelectedApplicationAudioSource::setOnSourceRestart(CaptureSourceRestartHandler handler) {
    std::lock_guard guard(lock_);
    onSourceRestart_ = std::move(handler);
}
CaptureSourceTimingHandler SelectedApplicationAudioSource::onTimingObservation() const {
    std::lock_guard guard(lock_);
    return onTimingObservation_;
}
void SelectedApplicationAudioSource::setOnTimingObservation(CaptureSourceTimingHandler handler) {
    std::lock_guard guard(lock_);
    onTimingObservation_ = std::move(handler);
}
SelectedApplicationAudioSource::ProcessTapRestartHandler SelectedApplicationAudioSource::onRestart() const {
    std::lock_guard guard(lock_);
    return onRestart_;
}
void SelectedApplicationAudioSource::setOnRestart(ProcessTapRestartHandler handler) {
    std::lock_guard guard(lock_);
    onRestart_ = std::move(handler);
}
SelectedApplicationAudioSource::TimelineGapHandler SelectedApplicationAudioSource::onTimelineGap() const {
    std::lock_guard guard(lock_);
    return onTimelineGap_;
}
void SelectedApplicationAudioSource::setOnTimelineGap(TimelineGapHandler handler) {
    std::lock_guard guard(lock_);
    onTimelineGap_ = std::move(handler);
}

// ---- The refresh queue ---------------------------------------------------

// ---- Bounded calls -------------------------------------------------------

std::optional<ProcessGroup> SelectedApplicationAudioSource::readProcessGroup(const AudioApplicationIdentity& identity,
                                                                            std::exception_ptr& error) {
    // Tells three outcomes apart: a group on success, nullopt with `error` set when the catalog
    // threw, and nullopt with `error` untouched when no answer came in time. The caller must pass
    // an empty `error`, or a timeout would look like a failure.
    int64_t generation;
    {
        std::lock_guard guard(lock_);
        generation = lifecycleGeneration_;
    }
    // The work owns the catalog and a copy of the identity, since a call that overruns its
    // deadline can go on after this frame has returned. The empty handler ignores the result: a
    // read leaves nothing to undo.
    auto catalog = processCatalog_;
    auto reserved = hardwareCall_->reserve<ProcessGroup>(
        Operation::readProcesses, generation, [catalog, identity] { return catalog->applicationProcessGroup(identity); },
        [](BoundedHardwareCall::Result<ProcessGroup>) {});
    auto result = hardwareCall_->runBlocking(reserved, kCatalogReadDeadlineMilliseconds, refreshQueue_);
    if (!result) return std::nullopt;
    // The result is a variant: index 0 holds the value and index 1 the exception that the work
    // threw.
    if (result->index() == 1) {
        error = std::get<1>(*result);
        return std::nullopt;
    }
    return std::get<0>(std::move(*result));
}

namespace {
// Turns both a timeout and an error of the monitor into an exception, and leaves the choice to the
// caller. stopMonitors() and the sleep monitoring swallow it, while startProcessChangeMonitoring()
// lets it through. It blocks for up to the monitor deadline, so it must not be called under lock_,
// which the monitor's callbacks take.
void runBoundedMonitorCall(BoundedHardwareCall& calls, Operation operation, int64_t generation, std::function<void()> work,
                           const std::shared_ptr<CaptureFoundation::SerialQueue>& lateOn) {
    auto reserved = calls.reserve<void>(operation, generation, std::move(work), [](BoundedHardwareCall::Result<void>) {});
    auto result = calls.runBlocking(reserved, SelectedApplicationAudioSource::kMonitorCallDeadlineMilliseconds, lateOn);
    if (!result) throw CaptureCapabilityError::processTapRuntimeFailed("a monitor call did not answer in time");
    if (result->index() == 1) std::rethrow_exception(std::get<1>(*result));
}
}  // namespace

// A given identity wins over the selected application. A catalog error, a timeout and an empty
// group all throw, so a returned list holds at least one id.
std::vector<uint32_t> SelectedApplicationAudioSource::resolveCurrentProcessObjectIDs(
    const std::optional<AudioApplicationIdentity>& identity) {
    AudioApplicationIdentity application = identity ? *identity : this->application();
    std::exception_ptr error;
    auto group = readProcessGroup(application, error);
    // Checked before the group, because a failed read also comes back without one and would
    // otherwise be reported as a timeout.
    if (error) std::rethrow_exception(error);
    if (!group) throw CaptureCapabilityError::processTapUnavailable("the process catalog did not answer in time");
    auto ids = group->objectIDs();
    if (ids.empty()) throw CaptureCapabilityError::emptyProcessGroup(application.bundleIdentifier);
    return ids;
}

// ---- Tap instances -------------------------------------------------------

std::shared_ptr<SelectedApplicationAudioSource::TapInstance> SelectedApplicationAudioSource::mintTapInstanceLocked() {
    // The caller holds lock_: the counter, the consumed flag and the lifecycle generation have to
    // be read and changed as one step.
    ++tapInstanceGeneration_;
    auto instance = std::make_shared<TapInstance>();
    // The injected controller is used up first, even when there is a factory. With the flag unset
    // and a factory present, the first mint gets sharedRunner_ and the second gets a controller
    // and backend of its own. Without a factory each mint gets sharedRunner_, so two runs can
    // follow each other on the same controller.
    if (injectedTapControllerConsumed_ && tapBackendFactory_) {
        auto backend = tapBackendFactory_();
        auto controller = std::make_shared<SelectedProcessTapController>(backend);
        std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
        controller->onRestart = [weak](const ProcessTapRestartEvent& event) {
            if (auto source = weak.lock()) source->handleRestart(event);
        };
        instance->runner = std::make_shared<TapRunner>();
        instance->runner->controller = std::move(controller);
        // Kept beside the controller built on it, because the stop work of such an instance stops
        // the backend directly.
        instance->runner->backend = std::move(backend);
        instance->ownsBackend = true;
    } else {
        injectedTapControllerConsumed_ = true;
        instance->runner = sharedRunner_;
    }
    // The generation names this tap run and is what the runner's activeRun is compared with. The
    // owner is the lifecycle under which it was minted, and its teardown is filed under that
    // number.
    instance->generation = tapInstanceGeneration_;
    instance->owner = lifecycleGeneration_;
    return instance;
}

// Reports whether a platform start is still out, one that missed its deadline included. An expired
// entry counts as done: the start work holds its instance, so an instance that is gone has no work
// left. Where both locks are needed, lock_ is taken before the instance's lock; keep that order,
// or two threads can block each other.
bool SelectedApplicationAudioSource::hasUnansweredCreate() const {
    std::lock_guard guard(lock_);
    for (const auto& weak : unansweredInstances_) {
        if (auto instance = weak.lock()) {
            std::lock_guard instanceGuard(instance->lock);
            if (!instance->answered) return true;
        }
    }
    return false;
}

// Runs the platform start as a bounded call and blocks until it answers or the deadline passes. An
// answer in time clears inFlight and gives the format or rethrows the error. A timeout throws with
// inFlight still true. Callers read that flag to learn whether they may stop the instance
// themselves. Call it without lock_, which it takes.
AudioFormat SelectedApplicationAudioSource::startTapInstance(const std::shared_ptr<TapInstance>& instance,
                                                             const std::string& bundleIdentifier,
                                                             const std::vector<uint32_t>& processObjectIDs, int64_t epoch,
                                                             ProcessTapEventHandler onEvent, bool validateFormat) {
    {
        std::lock_guard guard(instance->lock);
        instance->inFlight = true;
    }
    {
        std::lock_guard guard(lock_);
        // Drops freed and answered entries before adding the new one, so the list does not grow
        // with each start. The instance is listed before its call begins, so a start that hangs is
        // already on record.
        std::erase_if(unansweredInstances_, [](const std::weak_ptr<TapInstance>& weak) {
            auto held = weak.lock();
            if (!held) return true;
            std::lock_guard instanceGuard(held->lock);
            return held->answered;
        });
        unansweredInstances_.push_back(instance);
    }
    // Everything is captured by value and the source is not captured at all: this work may still
    // be running after the deadline, when the caller's frame and even the source are gone.
    auto work = [instance, bundleIdentifier, processObjectIDs, epoch, onEvent]() -> std::optional<AudioFormat> {
        // Sets `answered` on each way out, a throw included. It is declared first so that it is
        // destroyed last: its destructor takes the instance's lock, which instanceGuard below must
        // have released by then, and the format is already stored when `answered` turns true.
        struct Answered {
            TapInstance& instance;
            ~Answered() {
                std::lock_guard guard(instance.lock);
                instance.answered = true;
            }
        } answered{*instance};
        auto& runner = *instance->runner;
        std::lock_guard guard(runner.mutex);
        // Set under the runner's mutex before the start, so a stop of this run waits for the start
        // to finish and then finds its own number. If runs 4 and 5 share a runner, a late stop of
        // run 4 finds 5 here and returns without cutting off run 5.
        runner.activeRun = instance->generation;
        try {
            runner.controller->startTimed(bundleIdentifier, processObjectIDs, onEvent, epoch);
        } catch (...) {
            // With activeRun back at 0, a stop made later for this failed instance returns without
            // touching the controller.
            runner.activeRun = 0;
            throw;
        }
        // Read inside the same bounded call and under the same mutex, so the format belongs to
        // this run and a slow answer counts against the same deadline.
        auto format = runner.controller->captureFormat();
        std::lock_guard instanceGuard(instance->lock);
        instance->format = format;
        return format;
    };
    // The undo holds the teardown itself, not the source, so a start that answers late can still
    // be taken down after the source is released. dispose() acts once, however often it is called.
    auto teardown = meetingAudioTeardown_;
    auto reserved = hardwareCall_->reserve<std::optional<AudioFormat>>(
        Operation::create, instance->generation, std::move(work),
        BoundedHardwareCall::StartUndo<std::optional<AudioFormat>>{
            [instance, teardown](BoundedHardwareCall::Result<std::optional<AudioFormat>>) { instance->dispose(*teardown); }});
    auto result = hardwareCall_->runBlocking(reserved, kTapStartDeadlineMilliseconds, refreshQueue_);
    // inFlight stays true on this path. A caller that stopped the instance now would queue stop
    // work behind the runner's mutex, which the unanswered start may still hold.
    if (!result) throw CaptureCapabilityError::processTapStartTimedOut();
    {
        std::lock_guard guard(instance->lock);
        instance->inFlight = false;
    }
    if (result->index() == 1) std::rethrow_exception(std::get<1>(*result));
    auto format = std::get<0>(*result);
    // A probe passes false and does not use the returned value: it reads instance->captureFormat()
    // instead, where a missing format stays visible as nullopt. A capture passes true, because its
    // normalizer needs a real sample rate.
    if (!validateFormat) return format.value_or(AudioFormat{});
    if (!format) throw CaptureCapabilityError::invalidAudioFormat("process tap format was not exposed");
    CaptureCapability::AudioFormatValidator::validate(*format);
    return *format;
}

// Begins the stop and waits for it, so the next run on a shared controller does not normally
// overlap it. The wait ends at the deadline without telling the caller, and the stop work may then
// still be going on. With no owner given, the lifecycle that minted the instance is used.
void SelectedApplicationAudioSource::stopTapInstanceWithinDeadline(const std::shared_ptr<TapInstance>& instance,
                                                                   std::optional<int64_t> owner) {
    auto generation = meetingAudioTeardown_->begin(instance->makeStopWork(), owner ? owner : std::optional<int64_t>(instance->owner));
    meetingAudioTeardown_->waitForGeneration(generation, meetingAudioTeardown_->deadlineAfter(kTapStopDeadlineMilliseconds));
}

// Gives up an instance that failed or was replaced. How long the queue is held depends on whether
// the next instance needs the same controller.
void SelectedApplicationAudioSource::retireTapInstance(const std::shared_ptr<TapInstance>& instance) {
    if (tapBackendFactory_ && instance->ownsBackend) {
        meetingAudioTeardown_->begin(instance->makeStopWork(), kTapStopDeadlineMilliseconds, refreshQueue_, [](bool) {});
    } else if (tapBackendFactory_) {
        // This instance used the injected controller, but with a factory the next mint gets its
        // own, so nothing has to wait for this stop.
        meetingAudioTeardown_->beginDetached(instance->makeStopWork(), instance->owner);
    } else {
        // Without a factory the next start uses this same controller, so the stop is waited for
        // here, up to its deadline.
        auto generation = meetingAudioTeardown_->begin(instance->makeStopWork());
        meetingAudioTeardown_->waitForGeneration(generation, meetingAudioTeardown_->deadlineAfter(kTapStopDeadlineMilliseconds));
    }
}

// Binds the events of one tap to the capture generation it was started for. When a stop or a
// failed start moves the generation, events still arriving from the old tap no longer match and
// are dropped by the receive methods. The weak pointer lets a tap that is slow to stop outlive the
// source.
ProcessTapEventHandler SelectedApplicationAudioSource::eventHandler(int64_t captureGeneration) {
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    return [weak, captureGeneration](const CaptureAudioCallbackEvent& event) {
        if (auto source = weak.lock()) source->receive(event, captureGeneration);
    };
}

// ---- Readiness -----------------------------------------------------------

boost::asio::awaitable<CaptureSourceReadiness> SelectedApplicationAudioSource::readiness() {
    // Probes run on the refresh queue: a probe never races a start, restart
    // or rebind on the same controller.
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    // The source may be released while the probe waits its turn; the answer is then "not ready"
    // with the default issue for this kind of source.
    std::function<CaptureSourceReadiness()> work = [weak] {
        auto source = weak.lock();
        if (!source) {
            return CaptureSourceReadiness{CaptureSourceKind::meetingAudio, false,
                                          std::string(toString(defaultAudioIssue(CaptureSourceKind::meetingAudio)))};
        }
        return source->readinessSerialized();
    };
    co_return co_await onRefreshQueue<CaptureSourceReadiness>(std::move(work));
}

CaptureSourceReadiness SelectedApplicationAudioSource::readinessSerialized() {
    const auto kind = CaptureSourceKind::meetingAudio;
    {
        std::unique_lock guard(lock_);
        // A running capture is not probed with a second tap. The answer comes from the live one:
        // callbackReceived_ turns true at the first packet with samples, so a capture that has
        // only had empty packets does not count as having received audio.
        if (running_) {
            const bool received = callbackReceived_;
            auto instance = currentTapInstance_;
            guard.unlock();
            return NativeAudioSourceReadiness::result(kind, received, instance ? instance->captureFormat() : std::nullopt, nullptr);
        }
    }
    // Declared outside the try so that the failure path can stop an instance that was minted
    // before the error. It stays null when the catalog read was what failed.
    std::shared_ptr<TapInstance> instance;
    std::exception_ptr error;
    try {
        // A creation still unanswered: not yet, and no second platform call.
        if (hasUnansweredCreate()) throw CaptureCapabilityError::processTapStartTimedOut();
        auto ids = resolveCurrentProcessObjectIDs(std::nullopt);
        std::string bundleIdentifier;
        {
            std::lock_guard guard(lock_);
            processObjectIDs_ = ids;
            // Kept in a local and not in currentTapInstance_, so stop() does not see a probe's tap
            // and this method has to stop it on each path.
            instance = mintTapInstanceLocked();
            bundleIdentifier = selectedApplication_.bundleIdentifier;
        }
        // One packet is enough here, even one without samples, unlike callbackReceived_, which
        // needs a packet with samples.
        CaptureDeadlineLatch probe;
        auto onEvent = [probe](const CaptureAudioCallbackEvent& event) mutable {
            if (event.packetValue()) probe.signal();
        };
        // The probe passes the fixed epoch 1 and leaves sourceEpoch_ alone, so it does not disturb
        // the numbering of captures.
        startTapInstance(instance, bundleIdentifier, ids, 1, onEvent, false);
        const bool received = probe.waitUntil(*boundedRuntime_, boundedRuntime_->deadlineAfter(kProbeWindowMilliseconds));
        auto result = NativeAudioSourceReadiness::result(kind, received, instance->captureFormat(), nullptr);
        // Stopped before the queue is given back: the next start may use this same controller.
        stopTapInstanceWithinDeadline(instance, std::nullopt);
        return result;
    } catch (...) {
        error = std::current_exception();
    }
    // Outside the handler: the diagnostics reporter holds the error from here.
    if (instance && !instance->isInFlight()) stopTapInstanceWithinDeadline(instance, std::nullopt);
    CaptureDiagnostics::failure(kReadinessStage, error, "readiness()");
    return CaptureSourceReadiness{kind, false, std::string(toString(audioIssueForError(error, kind)))};
}

// ---- Start ---------------------------------------------------------------

boost::asio::awaitable<void> SelectedApplicationAudioSource::start(int64_t epoch, CaptureAudioChunkHandler onChunk) {
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    // Holds the source weakly, so a queued start does not keep it alive. If the source is gone
    // when the turn comes, the work does nothing and the wait ends without an error.
    std::function<void()> work = [weak, epoch, onChunk = std::move(onChunk)] {
        if (auto source = weak.lock()) source->startSerialized(epoch, onChunk);
    };
    co_await onRefreshQueue<void>(std::move(work));
}

SelectedApplicationAudioSource::ClaimedGenerations SelectedApplicationAudioSource::claimForCapture(
    int64_t epoch, CaptureAudioChunkHandler onChunk) {
    // Takes the source for one capture: a new lifecycle generation, the chunk handler, and clean
    // flags. This happens before any tap exists, so a stop() that comes during the slow part of
    // the start has a claim to revoke.
    ClaimedGenerations claimed;
    {
        std::lock_guard guard(lock_);
        // callback_ is the claim and outlives a failed start, which keeps it for recovery. A
        // second start is therefore refused even though running_ is false, until stop() clears the
        // claim.
        if (running_ || callback_) throw CaptureCapabilityError::captureAlreadyRunning();
        claimed.lifecycle = ++lifecycleGeneration_;
        callback_ = onChunk ? std::make_shared<const CaptureAudioChunkHandler>(std::move(onChunk)) : nullptr;
        callbackReceived_ = false;
        needsReattach_ = false;
        pendingDeviceDiscontinuityStartHostTimeNanoseconds_.reset();
        // Epochs start at 1: an epoch of 0 or -3 is stored as 1, while 7 stays 7.
        sourceEpoch_ = std::max<int64_t>(epoch, 1);
        outageReported_ = false;
    }
    // Called outside lock_, since it can block for up to the monitor deadline. It swallows its own
    // failure, so the claim stands either way.
    startSleepWakeMonitoring(claimed.lifecycle);
    {
        std::lock_guard guard(lock_);
        claimed.capture = ++captureGeneration_;
    }
    return claimed;
}

void SelectedApplicationAudioSource::startSerialized(int64_t epoch, CaptureAudioChunkHandler onChunk) {
    // Outside the try below: a refused start throws from here and so does not run the cleanup,
    // which would otherwise tear down the capture that is already running.
    const ClaimedGenerations claimed = claimForCapture(epoch, std::move(onChunk));
    const int64_t lifecycle = claimed.lifecycle;
    const int64_t capture = claimed.capture;
    std::shared_ptr<TapInstance> instance;
    try {
        if (hasUnansweredCreate()) throw CaptureCapabilityError::processTapStartTimedOut();
        auto ids = resolveCurrentProcessObjectIDs(std::nullopt);
        std::string bundleIdentifier;
        {
            std::lock_guard guard(lock_);
            processObjectIDs_ = ids;
            instance = mintTapInstanceLocked();
            // Published before the platform start, so stop() can take the instance while this
            // thread is still waiting for the answer.
            currentTapInstance_ = instance;
            bundleIdentifier = selectedApplication_.bundleIdentifier;
        }
        auto format = startTapInstance(instance, bundleIdentifier, ids, epoch, eventHandler(capture), true);
        {
            // The commit. The check and running_ = true share one hold of the lock, so a stop
            // cannot slip in between them. Packets that arrive before this point are dropped, as
            // running_ is still false. A start given an empty chunk handler also ends here,
            // because its callback_ is null.
            std::lock_guard guard(lock_);
            // stop() releases the claim before it queues behind this work.
            if (lifecycle != lifecycleGeneration_ || capture != captureGeneration_ || !callback_) {
                throw CaptureCapabilityError::captureNotRunning();
            }
            // The normalizer is made for the rate the tap really reports, and the timeline starts
            // afresh so that the pause since an earlier capture is not taken for a gap.
            normalizer_.emplace(static_cast<double>(format.sampleRate));
            timeline_ = CaptureSourceTimeline(timelineConfiguration_);
            sourceEpoch_ = std::max<int64_t>(epoch, 1);
            running_ = true;
            currentTapCommittedAtNs_ = monotonicClock_->nowNanoseconds();
            packetSinceCommit_ = false;
        }
        // A monitor that fails to start throws into the handler below, which takes back the commit
        // just made.
        startProcessChangeMonitoring(lifecycle);
    } catch (...) {
        bool retire = false;
        bool current = false;
        {
            std::lock_guard guard(lock_);
            // Moved before the tap is retired, so that events still coming from it are dropped.
            ++captureGeneration_;
            running_ = false;
            callbackReceived_ = false;
            currentTapCommittedAtNs_.reset();
            packetSinceCommit_ = false;
            normalizer_.reset();
            // A claim that is still held means the capture is still wanted, so it is marked for
            // reattachment. After a stop() callback_ is null and the mark stays off.
            if (callback_) needsReattach_ = true;
            // stop() may have taken the instance already, and its own queued block then stops it.
            // Only an instance still published here is retired, so the two do not both do it.
            if (instance && currentTapInstance_ == instance) {
                currentTapInstance_.reset();
                retire = true;
            }
            current = lifecycle == lifecycleGeneration_;
        }
        if (instance && retire && !instance->isInFlight()) retireTapInstance(instance);
        if (current) {
            try {
                // Watched even though the start failed: the application's processes may appear
                // later, and the change then leads to a catalog refresh. An error here is dropped
                // so that recovery is still requested.
                startProcessChangeMonitoring(lifecycle);
            } catch (...) {
            }
            scheduleRecoveryIfNeeded(lifecycle);
        }
        // The inner handler has ended by now, so this rethrows the start's own error and not one
        // from the monitor. The caller sees the failure even when a recovery has been requested.
        throw;
    }
}

// ---- Stop ----------------------------------------------------------------

boost::asio::awaitable<void> SelectedApplicationAudioSource::stop() {
    // Cancelled before the generations move, so the recovery loop is told to end before the claim
    // it works for is released.
    recoveryLoop_->cancel();
    std::shared_ptr<TapInstance> taken;
    int64_t oldGeneration = 0;
    int64_t newGeneration = 0;
    {
        // The generations move before waiting for the queue: work queued
        // ahead of this stop sees a released source and does nothing.
        std::lock_guard guard(lock_);
        // The old number files the tap's teardown under the lifecycle that owned it. The new one
        // later shows whether this stop is still the latest change.
        oldGeneration = lifecycleGeneration_;
        newGeneration = ++lifecycleGeneration_;
        ++captureGeneration_;
        callback_ = nullptr;
        normalizer_.reset();
        running_ = false;
        callbackReceived_ = false;
        needsReattach_ = false;
        packetSinceCommit_ = false;
        currentTapCommittedAtNs_.reset();
        pendingDeviceDiscontinuityStartHostTimeNanoseconds_.reset();
        // Taking the instance under the lock makes this stop its one owner: a start that fails at
        // the same moment finds nothing published and does not retire it too.
        taken = std::move(currentTapInstance_);
        currentTapInstance_.reset();
    }
    // The queued block gets its own references to the helpers it needs without the source, since
    // the source may be released before the block runs.
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    auto queue = refreshQueue_;
    auto bounded = boundedRuntime_;
    // Counted from the call, before anything is queued, so time spent behind other work uses up
    // the same allowance.
    const uint64_t deadline = bounded->deadlineAfter(kStopQueueWaitMilliseconds);
    auto teardown = meetingAudioTeardown_;
    auto install = [weak, queue, bounded, teardown, deadline, taken, oldGeneration,
                    newGeneration](CaptureFoundation::CaptureContinuation<bool> done) {
        // Ends the wait with false if the block below has not finished by the deadline. Only the
        // wait is given up: the block stays queued and still does the teardown when its turn
        // comes.
        auto alarm = bounded->arm(deadline, [done](bool) { done.resume(false); });
        postToRefreshQueue(queue, [weak, bounded, teardown, alarm, taken, oldGeneration, newGeneration, done] {
            auto source = weak.lock();
            if (!source && taken && !taken->isInFlight()) {
                // Released while this stop waited its turn: the tap still goes.
                teardown->beginDetached(taken->makeStopWork(), oldGeneration);
            }
            if (source) {
                bool current;
                {
                    std::lock_guard guard(source->lock_);
                    // If a later call has moved the generation on, the monitors are left to that
                    // call. The taken tap is stopped all the same, because nobody else holds it.
                    current = source->lifecycleGeneration_ == newGeneration;
                }
                if (current) source->stopMonitors();
                // A start still unanswered is left to its late disposal.
                if (taken && !taken->isInFlight()) source->stopTapInstanceWithinDeadline(taken, oldGeneration);
                source->meetingAudioTeardown_->resolveAbandonedGenerations(newGeneration);
                source->hardwareCall_->reportLeakedCalls(newGeneration);
            }
            bounded->cancel(alarm);
            done.resume(true);
        });
    };
    const bool inTime = co_await CaptureFoundation::withContinuation<bool>(std::move(install));
    // Reported and not thrown: the generations have already moved, so packets of the old tap are
    // refused even while its teardown waits.
    if (!inTime) {
        CaptureDiagnostics::event(kStopStage, "outcome=queue_wait_abandoned", CaptureDiagnostics::Level::error, "stop()");
    }
}

// Runs on the refresh queue as part of a stop. Errors and timeouts are dropped, because the tap
// still has to be stopped afterwards.
void SelectedApplicationAudioSource::stopMonitors() {
    int64_t generation;
    {
        std::lock_guard guard(lock_);
        generation = lifecycleGeneration_;
    }
    if (processMonitor_) {
        try {
            auto monitor = processMonitor_;
            runBoundedMonitorCall(*hardwareCall_, Operation::stopMonitor, generation, [monitor] { monitor->stop(); }, refreshQueue_);
        } catch (...) {
        }
    }
    // Has its own try, so a process monitor that hangs or throws does not leave this one running.
    if (sleepWakeMonitor_) {
        try {
            auto monitor = sleepWakeMonitor_;
            runBoundedMonitorCall(*hardwareCall_, Operation::stopMonitor, generation, [monitor] { monitor->stop(); }, refreshQueue_);
        } catch (...) {
        }
    }
}

// ---- Monitors ------------------------------------------------------------

void SelectedApplicationAudioSource::startProcessChangeMonitoring(int64_t generation) {
    if (!processMonitor_) return;
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    // Called by the monitor. A change that belongs to an ended lifecycle is turned away before it
    // costs a queue slot, and the generation travels with the block because a stop may still come
    // while it waits.
    auto onChange = [weak, generation] {
        auto source = weak.lock();
        if (!source) return;
        {
            std::lock_guard guard(source->lock_);
            if (generation != source->lifecycleGeneration_ || !source->callback_) return;
        }
        // Taken before queueing, so the time the refresh spends waiting for its turn is part of
        // what is measured from it.
        const uint64_t startedAt = source->monotonicClock_->nowNanoseconds();
        postToRefreshQueue(source->refreshQueue_, [weak, generation, startedAt] {
            if (auto held = weak.lock()) held->refreshFromCatalog(generation, startedAt, false);
        });
    };
    auto monitor = processMonitor_;
    runBoundedMonitorCall(*hardwareCall_, Operation::startMonitor, generation, [monitor, onChange] { monitor->start(onChange); },
                          refreshQueue_);
}

void SelectedApplicationAudioSource::startSleepWakeMonitoring(int64_t generation) {
    if (!sleepWakeMonitor_) return;
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    auto queue = refreshQueue_;
    // Captures the queue itself, so the callback can post without first locking the source. The
    // block then takes its turn behind starts and refreshes.
    auto onSleepWake = [weak, generation, queue](const CaptureSleepWakeInterval& interval) {
        postToRefreshQueue(queue, [weak, generation, interval] {
            auto source = weak.lock();
            if (!source) return;
            std::optional<CaptureSourceTimelineGap> gap;
            {
                std::lock_guard guard(source->lock_);
                // Checked when the block runs, not when it was posted: an interval from an ended
                // capture must not mark a gap in the timeline of the next one.
                if (generation != source->lifecycleGeneration_ || !source->callback_) return;
                gap = source->timeline_.markDiscontinuity(CaptureSourceTimelineGapReason::sleepWake,
                                                          interval.startedAtHostTimeNanoseconds, interval.endedAtHostTimeNanoseconds);
            }
            // Called once lock_ is released, since it takes that lock to copy the handlers. A
            // sleep has no count of lost packets, hence the nullopt.
            source->emitTimelineGap(gap, std::nullopt);
        });
    };
    auto monitor = sleepWakeMonitor_;
    try {
        runBoundedMonitorCall(*hardwareCall_, Operation::startMonitor, generation, [monitor, onSleepWake] { monitor->start(onSleepWake); },
                              refreshQueue_);
    } catch (...) {
        // Sleep handling is best effort: a start goes on without it.
    }
}

// ---- Callbacks -----------------------------------------------------------

void SelectedApplicationAudioSource::receive(const CaptureAudioCallbackEvent& event, int64_t generation) {
    if (const auto* packet = event.packetValue()) {
        receive(*packet, generation);
    } else if (const auto* gap = event.gapValue()) {
        receiveGap(*gap, generation);
    } else if (event.isFenced()) {
        receiveFence(generation);
    }
}

void SelectedApplicationAudioSource::receive(const CaptureAudioCallbackPacket& packet, int64_t generation) {
    std::vector<std::vector<uint8_t>> frames;
    CaptureSourceTimelineObservation observation;
    TimelineGapHandler onGap;
    CaptureSourceTimingHandler onTiming;
    std::shared_ptr<const CaptureAudioChunkHandler> onChunk;
    {
        std::lock_guard guard(lock_);
        // Stale packets end here, before they can reach the normalizer or the timeline, which both
        // keep state from packet to packet. Both are used under this lock, which stop() also needs
        // to clear the normalizer.
        if (generation != captureGeneration_ || !running_ || !normalizer_ || !callback_) return;
        packetSinceCommit_ = true;
        // packetSinceCommit_ above is set by any accepted packet, this flag only by one that has
        // samples.
        if (!packet.samples.empty()) callbackReceived_ = true;
        // The timeline is told how many frames came out, so that it can give times to them. When
        // no frame comes out, no chunk is sent, but gaps and timing are still reported.
        frames = normalizer_->append(packet.samples);
        observation = timeline_.observe(packet, static_cast<int64_t>(frames.size()));
        onGap = onTimelineGap_;
        onTiming = onTimingObservation_;
        // Shares ownership of the handler, so it stays valid through the loop below even if stop()
        // clears callback_ meanwhile.
        onChunk = callback_;
    }
    // The handlers run without lock_, so they can call back into this source. One admission goes
    // out per accepted packet, before its gaps and chunks.
    if (onTiming) {
        CaptureSourceTimingObservation admission;
        admission.kind = CaptureSourceTimingObservation::Kind::workerAdmission;
        admission.preWorkerAgeNanoseconds = packet.preWorkerAgeNanoseconds;
        admission.handoffSnapshot = packet.handoffSnapshot;
        onTiming(admission);
    }
    // Gaps go out before the chunks of the same packet, so the receiver hears of a break before
    // the audio that follows it.
    for (const auto& gap : observation.gaps) {
        if (onGap) onGap(gap);
        if (onTiming) {
            CaptureSourceTimingObservation observed;
            observed.kind = CaptureSourceTimingObservation::Kind::gap;
            // For example, a gap from 1,000,000,000 to 1,020,000,000 ns is reported as 20,000,000
            // ns, or 20 ms.
            observed.gapDurationNanoseconds = gap.endedAtHostTimeNanoseconds - gap.startedAtHostTimeNanoseconds;
            observed.droppedFrameCount = gap.droppedFrameCount;
            onTiming(observed);
        }
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        {
            // Checked again for each frame, as a stop can come between two of them, even from the
            // handler itself. With three frames and a stop during the first, the other two are
            // dropped. A chunk already past the check is still delivered.
            std::lock_guard guard(lock_);
            if (generation != captureGeneration_ || !running_) return;
        }
        CaptureAudioChunk chunk;
        chunk.data = std::move(frames[i]);
        // A frame without a matching time is still sent, just without one: with three frames and
        // two times, the third chunk leaves the field at its default.
        if (i < observation.frameHostTimeNanoseconds.size()) chunk.sourceHostTimeNanoseconds = observation.frameHostTimeNanoseconds[i];
        (*onChunk)(std::move(chunk));
    }
}

void SelectedApplicationAudioSource::receiveGap(const CaptureAudioCallbackGap& gap, int64_t generation) {
    std::optional<CaptureSourceTimelineGap> timelineGap;
    {
        std::lock_guard guard(lock_);
        // A gap of an old tap must not enter the timeline of the current one.
        if (generation != captureGeneration_ || !running_) return;
        timelineGap = timeline_.observe(gap);
    }
    // The timeline may decide that there is nothing to report, and the empty result is then
    // ignored. The packet count comes from the event, as the timeline gap does not supply it here.
    emitTimelineGap(timelineGap, gap.droppedPacketCount);
}

void SelectedApplicationAudioSource::receiveFence(int64_t generation) {
    // Taken on arrival, so the wait for the queue is included. The refresh itself is posted
    // because it makes blocking calls, which do not belong on the thread that delivers tap events.
    const uint64_t startedAt = monotonicClock_->nowNanoseconds();
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    postToRefreshQueue(refreshQueue_, [weak, generation, startedAt] {
        auto source = weak.lock();
        if (!source) return;
        int64_t lifecycle;
        {
            std::lock_guard guard(source->lock_);
            // Compared when the block runs: if the tap was replaced or stopped while this waited,
            // the fence concerns a tap that is no longer in use.
            if (generation != source->captureGeneration_ || !source->running_ || !source->callback_) return;
            // The event carries a capture generation, but the refresh is tied to a lifecycle, so
            // the current one is read under the same lock as the check.
            lifecycle = source->lifecycleGeneration_;
        }
        CaptureDiagnostics::event("meeting_audio_backend_recovery", "reason=callback_fenced", CaptureDiagnostics::Level::info,
                                  "receive(event:generation:)");
        source->refreshFromCatalog(lifecycle, startedAt, true);
    });
}

void SelectedApplicationAudioSource::emitTimelineGap(const std::optional<CaptureSourceTimelineGap>& gap,
                                                     std::optional<int64_t> droppedPacketCount) {
    if (!gap) return;
    TimelineGapHandler onGap;
    CaptureSourceTimingHandler onTiming;
    {
        // Both handlers are copied in one hold of the lock and called after it, so neither runs
        // while lock_ is held. This also means the caller must have released lock_ first.
        std::lock_guard guard(lock_);
        onGap = onTimelineGap_;
        onTiming = onTimingObservation_;
    }
    if (onGap) onGap(*gap);
    if (onTiming) {
        CaptureSourceTimingObservation observed;
        observed.kind = CaptureSourceTimingObservation::Kind::gap;
        observed.gapDurationNanoseconds = gap->endedAtHostTimeNanoseconds - gap->startedAtHostTimeNanoseconds;
        // Stays empty when the caller has no count, as for a sleep, which keeps "unknown" apart
        // from zero.
        observed.droppedPacketCount = droppedPacketCount;
        observed.droppedFrameCount = gap->droppedFrameCount;
        onTiming(observed);
    }
}

void SelectedApplicationAudioSource::emitSourceRestart(int64_t epoch, bool isAvailable, std::string_view reason) {
    // The getter copies the handler under lock_, and the call is made outside it. The reason is
    // copied into a string, so the event does not depend on the caller's view staying alive.
    auto handler = onSourceRestart();
    if (handler) handler(CaptureSourceRestartEvent{sourceId_, CaptureSourceKind::meetingAudio, epoch, isAvailable, std::string(reason), false});
}

}  // namespace CaptureClientCore
