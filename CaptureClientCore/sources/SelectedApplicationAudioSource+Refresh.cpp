// Following the application's processes: refreshes from the catalog,
// rebuilds of the tap, the loss and return of the application, recovery,
// self-restart requests and the tap controllers' own restarts.

#include <algorithm>
#include <string>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/BoundedBackendTeardown.h"
#include "CaptureClientCore/sources/BoundedHardwareCall.h"
#include "CaptureClientCore/sources/CaptureSourceRecoveryLoop.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource+TapInstance.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

using CaptureCapability::AudioApplicationIdentity;
using CaptureCapability::CaptureCapabilityError;
using CaptureCapability::ProcessGroup;
using CaptureCapability::ProcessTapRestartEvent;
using CaptureCapability::ProcessTapRestartReason;

namespace {

// Reason text sent with rebuilds, failed rebuilds and the loss of the application alike;
// handleRestart also uses it for a controller restart whose reason is not explicitRestart.
constexpr std::string_view kProcessGroupChanged = "process_group_changed";

// Sorted and without duplicates, two lists compare equal when they hold the same ids in whatever
// order: {7, 3, 7} and {3, 7} both become {3, 7}. The argument is a copy, so a stored list passed
// in keeps its own order.
std::vector<uint32_t> normalizedList(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Rethrows the stored exception to learn its type. Two cases mean that the application has gone;
// another case or another exception type gives false, and performRequestedRestart then falls back
// to the stored process list. The pointer must not be null, so the caller tests it first.
bool isMissingApplicationError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureCapabilityError& e) {
        return e.errorCase() == CaptureCapabilityError::Case::noCapturableProcessGroup ||
               e.errorCase() == CaptureCapabilityError::Case::emptyProcessGroup;
    } catch (...) {
        return false;
    }
}

std::string ageText(const std::optional<uint64_t>& age) { return age ? std::to_string(*age) : std::string("none"); }

}  // namespace

// ---- Public entry points -------------------------------------------------

boost::asio::awaitable<int64_t> SelectedApplicationAudioSource::refresh(std::vector<uint32_t> processObjectIDs) {
    // The queued work holds only a weak reference and so does not keep the source alive. If the
    // source is gone when the work runs, the caller gets captureNotRunning.
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    std::function<int64_t()> work = [weak, processObjectIDs = std::move(processObjectIDs)]() -> int64_t {
        auto source = weak.lock();
        if (!source) throw CaptureCapabilityError::captureNotRunning();
        // No transition time is given, so an outage would start at the clock reading of the
        // rebuild. Without force, a running source whose process list is unchanged just returns
        // its present epoch.
        return source->refreshSerialized(processObjectIDs, std::nullopt, false);
    };
    co_return co_await onRefreshQueue<int64_t>(std::move(work));
}

boost::asio::awaitable<int64_t> SelectedApplicationAudioSource::restart() {
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    std::function<int64_t()> work = [weak]() -> int64_t {
        auto source = weak.lock();
        if (!source) throw CaptureCapabilityError::captureNotRunning();
        // The ids are read when the work runs, not when restart() is called, so a change made by
        // work ahead of it is picked up. Unlike refresh(), this rebuilds even when the list is the
        // same.
        return source->restartSerialized(source->processObjectIDs(), std::nullopt);
    };
    co_return co_await onRefreshQueue<int64_t>(std::move(work));
}

// Requests are coalesced: while one waits in the queue, a further one logs and returns at once.
// performRequestedRestart clears the flag as it begins, so a request that arrives during a rebuild
// queues one more.
boost::asio::awaitable<void> SelectedApplicationAudioSource::requestRestart(CaptureSourceSelfRestartReason reason) {
    int64_t generation;
    {
        std::lock_guard guard(lock_);
        if (restartRequestQueued_) {
            CaptureDiagnostics::event("process_tap_restart_coalesced", "reason=" + std::string(toString(reason)),
                                      CaptureDiagnostics::Level::info, "requestRestart(reason:)");
            co_return;
        }
        restartRequestQueued_ = true;
        // Taken at the time of the request, so that work which runs after the claim has changed
        // can recognise itself as outdated and do nothing.
        generation = lifecycleGeneration_;
    }
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    std::function<void()> work = [weak, generation] {
        if (auto source = weak.lock()) source->performRequestedRestart(generation);
    };
    co_await onRefreshQueue<void>(std::move(work));
}

// ---- Refresh -------------------------------------------------------------

void SelectedApplicationAudioSource::refreshFromCatalog(int64_t generation, std::optional<uint64_t> transitionStartedAt,
                                                        bool forceRestart) {
    std::optional<AudioApplicationIdentity> selected;
    {
        std::lock_guard guard(lock_);
        // A refresh from an earlier claim, or one whose callback was released, must not touch the
        // tap. The application is copied out here because the catalog is read without the lock.
        if (generation != lifecycleGeneration_ || !callback_) return;
        selected = selectedApplication_;
    }
    const AudioApplicationIdentity& application = *selected;
    if (hasUnansweredCreate()) {
        // The last creation has not answered: not yet, without another call.
        scheduleRecoveryIfNeeded(generation);
        return;
    }
    std::exception_ptr error;
    // There are three outcomes: an error, a group, or neither. On this path any error counts as
    // the application being gone, without the case check that performRequestedRestart makes.
    auto group = readProcessGroup(application, error);
    if (error) {
        markUnavailableForMissingApplication(transitionStartedAt);
    } else if (group) {
        try {
            refreshSerialized(group->objectIDs(), transitionStartedAt, forceRestart);
            // Reached only if refreshSerialized did not throw, so the tap either kept running or
            // was rebuilt and no retry is needed.
            recoveryLoop_->cancel();
        } catch (...) {
            // Background refreshes drop their errors: the state they leave
            // (claimed, a rebuild owed) is what the next attempt acts on.
        }
    }
    // A catalog read that did not answer in time changes nothing.
    scheduleRecoveryIfNeeded(generation);
}

// Chooses between keeping and rebuilding the tap. Running with the same ids and no force returns
// the current epoch: stored {3, 7} and fresh {7, 3, 3} change nothing. Running with other ids, or
// forced, rebuilds. Not running rebuilds only if a rebuild is owed; otherwise it throws
// captureNotRunning.
int64_t SelectedApplicationAudioSource::refreshSerialized(std::vector<uint32_t> processObjectIDs,
                                                          std::optional<uint64_t> transitionStartedAt, bool forceRestart) {
    auto fresh = normalizedList(std::move(processObjectIDs));
    bool owed, running;
    std::vector<uint32_t> stored;
    int64_t epoch;
    {
        std::lock_guard guard(lock_);
        owed = needsReattach_;
        stored = processObjectIDs_;
        running = running_;
        epoch = sourceEpoch_;
    }
    if (running) {
        if (!forceRestart && fresh == normalizedList(stored)) return epoch;
        return restartSerialized(fresh, transitionStartedAt);
    }
    // This is how a retry gets through: a failed rebuild or a lost application leaves running_
    // false and needsReattach_ true.
    if (owed) return restartSerialized(fresh, transitionStartedAt);
    throw CaptureCapabilityError::captureNotRunning();
}

// Keeps the first start time until a successful rebuild turns it into a gap, so failed retries do
// not shorten the outage. A tap lost at 5 s, retried in vain at 6 s and rebuilt at 8 s gives one
// gap from 5 s to 8 s. It takes the lock itself, so call it without holding lock_.
void SelectedApplicationAudioSource::noteOutageStart(std::optional<uint64_t> transitionStartedAt) {
    const uint64_t startedAt = transitionStartedAt ? *transitionStartedAt : monotonicClock_->nowNanoseconds();
    std::lock_guard guard(lock_);
    if (callback_ && !pendingDeviceDiscontinuityStartHostTimeNanoseconds_) {
        pendingDeviceDiscontinuityStartHostTimeNanoseconds_ = startedAt;
    }
}

// Replaces the tap in three steps: under the lock the old instance is swapped for a new one, the
// new one is started without the lock, and the result is committed under the lock only if the
// claim still stands. Any failure after the swap is rolled back in the catch block, which leaves a
// rebuild owed. Returns the new epoch.
int64_t SelectedApplicationAudioSource::restartSerialized(std::vector<uint32_t> processObjectIDs,
                                                          std::optional<uint64_t> transitionStartedAt) {
    int64_t epoch, lifecycle;
    bool wasRunning;
    std::string bundleIdentifier;
    {
        std::lock_guard guard(lock_);
        if (!callback_) throw CaptureCapabilityError::captureNotRunning();
        epoch = sourceEpoch_;
        lifecycle = lifecycleGeneration_;
        wasRunning = running_;
        bundleIdentifier = selectedApplication_.bundleIdentifier;
    }
    auto fresh = normalizedList(std::move(processObjectIDs));
    if (fresh.empty()) {
        // The application has no processes left: the tap goes too, so the
        // "unavailable" event matches what the consumer hears.
        if (wasRunning) {
            markUnavailableForMissingApplication(transitionStartedAt);
        } else {
            // markUnavailableForMissingApplication does nothing for a source that is not running,
            // so this branch announces the outage itself. Both ways set outageReported_, so one
            // outage is not announced twice.
            reportFailedSelfRestart();
        }
        // Started here because refresh(), restart() and performRequestedRestart do not schedule
        // recovery after the throw.
        scheduleRecoveryIfNeeded(lifecycle);
        throw CaptureCapabilityError::emptyProcessGroup(bundleIdentifier);
    }
    if (hasUnansweredCreate()) {
        // Not yet: one creation at a time, and no epoch for an attempt that
        // was never made.
        throw CaptureCapabilityError::processTapStartTimedOut();
    }
    if (wasRunning) noteOutageStart(transitionStartedAt);
    // Only reserved here: sourceEpoch_ takes this value at the commit, so a failed start leaves it
    // unchanged for reportFailedSelfRestart to raise.
    const int64_t newEpoch = epoch + 1;
    int64_t capture;
    std::shared_ptr<TapInstance> old, instance;
    {
        std::lock_guard guard(lock_);
        // The new number goes to this attempt's event handler and is compared again before the
        // commit, which shows whether something else took over during the start.
        capture = ++captureGeneration_;
        running_ = false;
        callbackReceived_ = false;
        currentTapCommittedAtNs_.reset();
        packetSinceCommit_ = false;
        normalizer_.reset();
        // Set before the start, so the debt is already recorded while no tap is running. Only the
        // commit below clears it.
        needsReattach_ = true;
        old = std::move(currentTapInstance_);
        instance = mintTapInstanceLocked();
        currentTapInstance_ = instance;
    }
    // The old tap is retired before the new one starts, and outside the lock. An instance whose
    // start is still unanswered is left to be disposed when it answers.
    if (old && !old->isInFlight()) retireTapInstance(old);
    try {
        auto format = startTapInstance(instance, bundleIdentifier, fresh, newEpoch, eventHandler(capture), true);
        std::optional<CaptureSourceTimelineGap> gap;
        ProcessTapRestartHandler onRestart;
        {
            std::lock_guard guard(lock_);
            // The lock was free during the start, so the claim may have ended or another capture
            // begun. Throwing here leads into the catch block, which retires the new instance if
            // it is still the current one.
            if (lifecycle != lifecycleGeneration_ || capture != captureGeneration_ || !callback_) {
                throw CaptureCapabilityError::captureNotRunning();
            }
            processObjectIDs_ = fresh;
            normalizer_.emplace(static_cast<double>(format.sampleRate));
            sourceEpoch_ = newEpoch;
            running_ = true;
            currentTapCommittedAtNs_ = monotonicClock_->nowNanoseconds();
            packetSinceCommit_ = false;
            callbackReceived_ = false;
            needsReattach_ = false;
            outageReported_ = false;
            if (auto startedAt = pendingDeviceDiscontinuityStartHostTimeNanoseconds_) {
                pendingDeviceDiscontinuityStartHostTimeNanoseconds_.reset();
                // The end is never earlier than the start, even if the given transition time lies
                // ahead of the clock: a start of 900 with a clock at 850 gives 900 to 900. Unlike
                // a rebind, a rebuild keeps the timeline and marks the gap in it.
                gap = timeline_.markDiscontinuity(CaptureSourceTimelineGapReason::deviceDiscontinuity, *startedAt,
                                                  std::max(*startedAt, monotonicClock_->nowNanoseconds()));
            }
            onRestart = onRestart_;
        }
        // The handler was copied under the lock and is called after its release, so it may call
        // back into the source without meeting a held lock.
        if (onRestart) onRestart(ProcessTapRestartEvent{newEpoch, ProcessTapRestartReason::processGroupChanged, fresh});
        emitSourceRestart(newEpoch, true, kProcessGroupChanged);
        emitTimelineGap(gap, std::nullopt);
        return newEpoch;
    } catch (...) {
        bool retire = false;
        {
            std::lock_guard guard(lock_);
            // Raised again so that the number held by the failed attempt's event handler is no
            // longer the current one.
            ++captureGeneration_;
            running_ = false;
            normalizer_.reset();
            currentTapCommittedAtNs_.reset();
            packetSinceCommit_ = false;
            // A rebuild is owed only while the source is still claimed; once the callback is gone,
            // nothing may reopen the tap.
            if (callback_) needsReattach_ = true;
            if (currentTapInstance_ == instance) {
                currentTapInstance_.reset();
                retire = true;
            }
        }
        // An instance taken by stop() is stopped there; one whose start is
        // unanswered is disposed when it answers.
        if (retire && !instance->isInFlight()) retireTapInstance(instance);
        reportFailedSelfRestart();
        throw;
    }
}

// Announces a failed rebuild once per outage, under an epoch of its own. With sourceEpoch_ at 4, a
// rebuild meant as 5 fails, the failure is announced as 5, and the next attempt uses 6. Further
// failures return early and leave the epoch alone.
void SelectedApplicationAudioSource::reportFailedSelfRestart() {
    int64_t epoch;
    {
        std::lock_guard guard(lock_);
        if (!callback_ || outageReported_) return;  // released, or this outage was already announced
        epoch = ++sourceEpoch_;
        outageReported_ = true;
    }
    emitSourceRestart(epoch, false, kProcessGroupChanged);
}

// Takes a running source down because its application has gone: the tap is retired, the outage
// start noted and a rebuild left owed. It does not schedule recovery; the callers do that
// afterwards.
void SelectedApplicationAudioSource::markUnavailableForMissingApplication(std::optional<uint64_t> transitionStartedAt) {
    if (isRunning()) noteOutageStart(transitionStartedAt);
    std::shared_ptr<TapInstance> taken;
    int64_t epoch;
    ProcessTapRestartHandler onRestart;
    bool announce;
    {
        std::lock_guard guard(lock_);
        // Checked again under the lock, because the source may have stopped since isRunning() was
        // asked.
        if (!running_) return;
        ++captureGeneration_;
        running_ = false;
        callbackReceived_ = false;
        currentTapCommittedAtNs_.reset();
        packetSinceCommit_ = false;
        if (callback_) needsReattach_ = true;
        announce = !outageReported_;
        if (announce) ++sourceEpoch_;
        outageReported_ = true;
        epoch = sourceEpoch_;
        normalizer_.reset();
        // With the list cleared, a later requested restart that cannot read the catalog falls back
        // to no ids and ends as an empty process group, instead of reopening the old ones.
        processObjectIDs_.clear();
        taken = std::move(currentTapInstance_);
        currentTapInstance_.reset();
        onRestart = onRestart_;
    }
    if (taken && !taken->isInFlight()) retireTapInstance(taken);
    if (!announce) return;
    if (onRestart) onRestart(ProcessTapRestartEvent{epoch, ProcessTapRestartReason::processGroupChanged, {}});
    emitSourceRestart(epoch, false, kProcessGroupChanged);
}

// ---- Recovery ------------------------------------------------------------

void SelectedApplicationAudioSource::scheduleRecoveryIfNeeded(int64_t generation) {
    {
        std::lock_guard guard(lock_);
        // Recovery is only for a source that is claimed but has no running tap. A released source
        // or an outdated generation starts nothing.
        if (generation != lifecycleGeneration_ || !callback_ || running_) return;
    }
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    recoveryLoop_->start([weak, generation] { return recoveryAttempt(weak, generation); });
}

// One attempt of the recovery loop. True means there is nothing left to do: the source is gone,
// the claim changed, the callback was released or the tap runs again. False means the tap is still
// down.
boost::asio::awaitable<bool> SelectedApplicationAudioSource::recoveryAttempt(std::weak_ptr<SelectedApplicationAudioSource> weak,
                                                                             int64_t generation) {
    std::shared_ptr<CaptureFoundation::SerialQueue> queue;
    std::shared_ptr<BoundedCallRuntime> bounded;
    {
        // The strong reference ends with this block, before the coroutine suspends, so a waiting
        // attempt does not keep the source alive. The queue and the runtime are held separately
        // for the rest.
        auto source = weak.lock();
        if (!source) co_return true;
        queue = source->refreshQueue_;
        bounded = source->boundedRuntime_;
    }
    auto install = [weak, generation, queue, bounded](CaptureFoundation::CaptureContinuation<bool> continuation) {
        // The wake-up is never called once the runtime has ended; the end
        // releases it while the runtime's executors still exist.
        std::function<void(bool)> wake = [continuation](bool finished) { continuation.resume(finished); };
        auto done = bounded->adopt(std::move(wake));
        postToRefreshQueue(queue, [weak, generation, done] {
            auto source = weak.lock();
            if (!source) {
                // The waiting coroutine is resumed through `done`, so this path has to answer too.
                done->call(true);
                return;
            }
            source->refreshFromCatalog(generation, std::nullopt, false);
            bool finished;
            {
                std::lock_guard guard(source->lock_);
                // refreshFromCatalog returns nothing and drops rebuild errors, so the outcome is
                // read from the state it left behind.
                finished = generation != source->lifecycleGeneration_ || !source->callback_ || source->running_;
            }
            done->call(finished);
        });
    };
    co_return co_await CaptureFoundation::withContinuation<bool>(std::move(install));
}

// ---- Self-restart requests -----------------------------------------------

SelectedApplicationAudioSource::IdenticalRebuildAssessment SelectedApplicationAudioSource::assessIdenticalRebuild(
    const std::vector<uint32_t>& freshProcessObjectIDs) {
    const uint64_t now = monotonicClock_->nowNanoseconds();
    std::lock_guard guard(lock_);
    IdenticalRebuildAssessment assessment;
    const bool same = normalizedList(freshProcessObjectIDs) == normalizedList(processObjectIDs_);
    if (currentTapCommittedAtNs_) {
        // The clock was read before the lock was taken, so a commit may be later than `now`; the
        // comparison then gives 0 instead of letting the unsigned subtraction wrap. Committed at
        // 2,000,000,000 ns and read at 2,350,000,000 ns, the age is 350 ms.
        assessment.ageMilliseconds = now > *currentTapCommittedAtNs_ ? (now - *currentTapCommittedAtNs_) / 1'000'000 : 0;
    }
    // A rebuild is skipped only for a young, running tap with the same processes that has not
    // delivered a packet yet, since an identical one would just start the wait again. A tap that
    // delivered and then stalled is rebuilt, and so is one without a commit time.
    assessment.skipsRebuild = assessment.ageMilliseconds && *assessment.ageMilliseconds < kIdenticalRebuildWindowMilliseconds &&
                              running_ && !needsReattach_ && currentTapInstance_ && callback_ && same && !packetSinceCommit_;
    assessment.processObjectsChanged = !same;
    assessment.packetSinceCommit = packetSinceCommit_;
    return assessment;
}

void SelectedApplicationAudioSource::performRequestedRestart(int64_t generation) {
    std::optional<AudioApplicationIdentity> selected;
    std::vector<uint32_t> stored;
    {
        std::lock_guard guard(lock_);
        // Cleared before the checks below, so that a request of an ended claim does not block
        // later requests.
        restartRequestQueued_ = false;
        // Serialized against stop(): a request of an ended claim reopens nothing.
        if (generation != lifecycleGeneration_ || !callback_) return;
        selected = selectedApplication_;
        stored = processObjectIDs_;
    }
    const AudioApplicationIdentity& application = *selected;
    std::exception_ptr error;
    auto group = readProcessGroup(application, error);
    {
        std::lock_guard guard(lock_);
        if (generation != lifecycleGeneration_ || !callback_) return;  // stopped during the lookup
    }
    std::vector<uint32_t> list;
    if (group && group->objectIDs().empty()) {
        // A group without processes is treated like a missing application, so both take the branch
        // below.
        error = std::make_exception_ptr(CaptureCapabilityError::emptyProcessGroup(application.bundleIdentifier));
    }
    if (error && isMissingApplicationError(error)) {
        markUnavailableForMissingApplication(std::nullopt);
        scheduleRecoveryIfNeeded(generation);
        return;
    }
    // Another error, or a read that gave no answer, does not prevent the rebuild: the last known
    // ids are used instead.
    list = (error || !group) ? normalizedList(stored) : normalizedList(group->objectIDs());
    const auto assessment = assessIdenticalRebuild(list);
    if (assessment.skipsRebuild) {
        CaptureDiagnostics::event("process_tap_restart_skipped",
                                  "reason=unchanged_never_delivered objects=" + std::to_string(list.size()) +
                                      " age_ms=" + ageText(assessment.ageMilliseconds),
                                  CaptureDiagnostics::Level::info, "requestRestart(reason:)");
        return;
    }
    CaptureDiagnostics::event("process_tap_restart",
                              "reason=watchdog_stall objects=" + std::to_string(list.size()) +
                                  " changed=" + (assessment.processObjectsChanged ? "1" : "0") +
                                  " packets=" + (assessment.packetSinceCommit ? "1" : "0") +
                                  " age_ms=" + ageText(assessment.ageMilliseconds),
                              CaptureDiagnostics::Level::info, "requestRestart(reason:)");
    try {
        restartSerialized(list, std::nullopt);
    } catch (...) {
        // The next watchdog request, process change or fence tries again.
    }
}

// ---- A controller's own restart --------------------------------------------

void SelectedApplicationAudioSource::handleRestart(const ProcessTapRestartEvent& event) {
    ProcessTapRestartHandler onRestart;
    {
        std::lock_guard guard(lock_);
        // The controller has already restarted, so its epoch is taken over as it is. The next
        // rebuild counts on from it.
        sourceEpoch_ = event.epoch;
        processObjectIDs_ = event.processObjectIDs;
        callbackReceived_ = false;
        auto format = currentTapInstance_ ? currentTapInstance_->captureFormat() : std::nullopt;
        if (format) {
            normalizer_.emplace(static_cast<double>(format->sampleRate));
            // Normalizer and timeline start afresh together, for the format the tap has now.
            // Without a format the normalizer is dropped and the timeline stays as it was.
            timeline_ = CaptureSourceTimeline(timelineConfiguration_);
        } else {
            normalizer_.reset();
        }
        onRestart = onRestart_;
    }
    if (onRestart) onRestart(event);
    // A restart that leaves no processes is announced as unavailable.
    emitSourceRestart(event.epoch, !event.processObjectIDs.empty(),
                      event.reason == ProcessTapRestartReason::explicitRestart ? "explicit_restart" : kProcessGroupChanged);
}

// ---- Rebinding -----------------------------------------------------------

std::optional<CaptureSourceRebindSelection> SelectedApplicationAudioSource::committedSelection() const {
    return CaptureSourceRebindSelection::meetingApplication(application());
}

// Puts back only the selection and leaves the tap alone. Returns false and changes nothing if
// there is no selection or it is not a meeting application. The process ids are cleared because
// they belonged to the selection being replaced.
bool SelectedApplicationAudioSource::restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) {
    if (!selection || !selection->asMeetingApplication()) return false;
    std::lock_guard guard(lock_);
    selectedApplication_ = selection->asMeetingApplication()->identity;
    processObjectIDs_.clear();
    return true;
}

boost::asio::awaitable<void> SelectedApplicationAudioSource::rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                                                    CaptureAudioChunkHandler onChunk) {
    const auto* application = selection.asMeetingApplication();
    // Refused before anything is queued, so a selection of the wrong kind does not disturb the
    // present capture.
    if (!application) throw CaptureCapabilityError::processTapRuntimeFailed("the rebind selection is not a meeting application");
    std::weak_ptr<SelectedApplicationAudioSource> weak = weak_from_this();
    std::function<void()> work = [weak, identity = application->identity, epoch, onChunk = std::move(onChunk)] {
        if (auto source = weak.lock()) source->rebindSerialized(identity, epoch, onChunk);
    };
    co_await onRefreshQueue<void>(std::move(work));
}

// Claims the source for a new application and starts its tap. Unlike a failed rebuild, which stays
// claimed and owes another try, a failed rebind gives up the claim completely and leaves recovery
// nothing to act on.
void SelectedApplicationAudioSource::rebindSerialized(const AudioApplicationIdentity& application, int64_t epoch,
                                                      CaptureAudioChunkHandler onChunk) {
    const ClaimedGenerations claimed = claimForCapture(epoch, std::move(onChunk));
    const int64_t lifecycle = claimed.lifecycle;
    const int64_t capture = claimed.capture;
    std::shared_ptr<TapInstance> instance;
    try {
        if (hasUnansweredCreate()) throw CaptureCapabilityError::processTapStartTimedOut();
        // Resolved before an instance is created, so if this throws, `instance` is still null and
        // the catch block has no tap to retire.
        auto ids = resolveCurrentProcessObjectIDs(application);
        {
            std::lock_guard guard(lock_);
            instance = mintTapInstanceLocked();
            currentTapInstance_ = instance;
        }
        auto format = startTapInstance(instance, application.bundleIdentifier, ids, epoch, eventHandler(capture), true);
        {
            std::lock_guard guard(lock_);
            if (lifecycle != lifecycleGeneration_ || capture != captureGeneration_ || !callback_) {
                throw CaptureCapabilityError::captureNotRunning();
            }
            // Written only after the tap has started and the claim was checked, so the code here
            // does not select an application whose start failed.
            selectedApplication_ = application;
            processObjectIDs_ = ids;
            normalizer_.emplace(static_cast<double>(format.sampleRate));
            timeline_ = CaptureSourceTimeline(timelineConfiguration_);
            // Running epochs start at 1: a given 0 becomes 1, while 7 stays 7.
            sourceEpoch_ = std::max<int64_t>(epoch, 1);
            running_ = true;
            currentTapCommittedAtNs_ = monotonicClock_->nowNanoseconds();
            packetSinceCommit_ = false;
            callbackReceived_ = false;
            needsReattach_ = false;
        }
    } catch (...) {
        bool retire = false;
        bool current;
        {
            std::lock_guard guard(lock_);
            // Must be read before the increment on the next line, which would make it false every
            // time. It tells whether this rebind still owned the claim; if not, the monitors
            // belong to someone else and are left running.
            current = lifecycle == lifecycleGeneration_;
            ++lifecycleGeneration_;
            ++captureGeneration_;
            callback_ = nullptr;
            normalizer_.reset();
            running_ = false;
            callbackReceived_ = false;
            // No rebuild stays owed, and with the callback gone scheduleRecoveryIfNeeded returns
            // at once, so the failure is left to the caller of rebind().
            needsReattach_ = false;
            packetSinceCommit_ = false;
            currentTapCommittedAtNs_.reset();
            pendingDeviceDiscontinuityStartHostTimeNanoseconds_.reset();
            processObjectIDs_.clear();
            if (instance && currentTapInstance_ == instance) {
                currentTapInstance_.reset();
                retire = true;
            }
        }
        if (current) stopMonitors();
        if (instance && retire && !instance->isInFlight()) retireTapInstance(instance);
        throw;
    }
    try {
        // Kept outside the first try block, so that a failure here does not run the rollback and
        // tear down a tap that is already committed.
        startProcessChangeMonitoring(lifecycle);
    } catch (...) {
        // The rebind stands without process-change monitoring.
    }
}

}  // namespace CaptureClientCore
