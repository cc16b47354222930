// Restart events a source reports of itself: taken in when newer than what
// the controller knows, held while the session is not live yet, refused
// otherwise; a source that restarted after the controller stopped it is
// stopped again.

#include <boost/asio/post.hpp>

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace CaptureClientCore {

using namespace SessionSupport;

// Brings a source's own restart report from its callback thread to the controller's strand and
// settles there whether it is applied, held or refused. The handler raises the shared epoch box
// first, then hands the report over through the meeting mix mailbox or posts it straight to
// applySourceRestart. An applied report gives the lane its new epoch and availability, from which
// the session's health is worked out again. A held one waits in the lane's record until the
// lifecycle runs, then goes through the same checks. A source that reports itself available after
// a stop is stopped again.
CaptureSourceRestartHandler CaptureSessionController::makeRestartHandler(std::shared_ptr<CaptureSourceEpochBox> epochBox,
                                                                         bool mailbox) {
    // Holds no executor of its own: a source may outlive the runtime, and
    // only a live controller is posted to.
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    return [weak, epochBox, mailbox](CaptureSourceRestartEvent event) {
        auto self = weak.lock();
        if (!self) return;
        // Audio after the report carries the reported epoch.
        epochBox->raise(event);
        // Both paths below move the event away, so the epoch box has to be raised before them.
        if (mailbox) {
            if (self->meetingMixCallbacks_.enqueue(MeetingMixCallback(std::move(event)))) {
                boost::asio::post(self->strand(), [weak]() {
                    if (auto owner = weak.lock()) owner->startMeetingMixDrainer();
                });
            }
            return;
        }
        boost::asio::post(self->strand(), [weak, event = std::move(event)]() {
            if (auto owner = weak.lock()) owner->applySourceRestart(event);
        });
    };
}

void CaptureSessionController::applySourceRestart(const CaptureSourceRestartEvent& event) {
    assertIsolated(__func__);
    const CaptureSourceKind kind = event.sourceKind;
    // 1. The lifecycle gate.
    if (lifecycle_ == CaptureClientLifecycle::stopping || lifecycle_ == CaptureClientLifecycle::ended) {
        refuseSourceRestart(event, "lifecycle", RefusedRestartReport::dropped, RefusedRestartLane::starved);
        fenceRestartAfterStop(event);
        return;
    }
    if (lifecycle_ == CaptureClientLifecycle::idle || lifecycle_ == CaptureClientLifecycle::error) {
        std::optional<CaptureSourceRestartEvent>& held = lanes_.lane(kind).deferredRestart;
        // One report is held per kind, the newest. With epoch 3 held, a report of 3 or 2 changes
        // nothing and a 5 replaces it; with none held, the epoch must be above 0.
        if (held ? held->sourceEpoch < event.sourceEpoch : event.sourceEpoch > 0) held = event;
        refuseSourceRestart(event, "lifecycle", RefusedRestartReport::held, RefusedRestartLane::starved);
        // A session in error has fenced its sources: a source that restarted
        // itself since must not keep its device open. The report stays held.
        if (lifecycle_ == CaptureClientLifecycle::error && !lanes_.lane(kind).startedInstance) {
            fenceRestartAfterStop(event);
        }
        return;
    }
    // 2. The source must be one of the session's.
    auto descriptor = session_ ? std::find_if(session_->sources.begin(), session_->sources.end(),
                                              [&](const CaptureSourceDescriptor& d) {
                                                  return d.sourceId == event.sourceId && d.sourceKind == kind;
                                              })
                               : std::vector<CaptureSourceDescriptor>::iterator();
    // The session test has to come first: without a session the iterator is a default one that may
    // not be compared or dereferenced.
    if (!session_ || descriptor == session_->sources.end()) {
        refuseSourceRestart(event, "unknown_source", RefusedRestartReport::dropped, RefusedRestartLane::starved);
        return;
    }
    // 3. Only a newer epoch.
    const int64_t current = lanes_.epoch(kind).value_or(descriptor->sourceEpoch);
    // An equal epoch counts as old: with 4 current, a report of 4 is refused and 5 is taken. This
    // is the one refusal that leaves the lane unmarked and logs at info level.
    if (event.sourceEpoch <= current) {
        refuseSourceRestart(event, "epoch_not_newer", RefusedRestartReport::dropped,
                            RefusedRestartLane::unaffected);
        return;
    }
    // 4. Apply.
    CaptureLaneRecord& lane = lanes_.lane(kind);
    lane.deferredRestart.reset();
    lane.strandedInstance.reset();
    clearMixLaneDiagnosticEpisode(kind);
    // An unavailable report still moves the epoch forward, but no start is on record for that
    // epoch.
    if (event.isAvailable) {
        lane.lastStartedEpoch = event.sourceEpoch;
    } else {
        lane.lastStartedEpoch.reset();
    }
    lane.epoch = event.sourceEpoch;
    lane.reanchoring = false;
    endMixLaneDropEpisode(kind);
    lane.repair.overlapShiftDriftMs = 0;
    if (CaptureLaneWatchdogEntry* entry = lanes_.watchdog(kind)) entry->restartInFlight = false;
    // On a version 1 meeting mix the meeting audio descriptor keeps its old epoch and only the
    // lane record moves on. The epoch check above therefore asks the lane first and the descriptor
    // second.
    const bool mixedLane = session_->meetingMixVersion == 1 && kind == CaptureSourceKind::meetingAudio;
    if (!mixedLane) {
        for (CaptureSourceDescriptor& d : session_->sources) {
            if (d.sourceId == event.sourceId && d.sourceKind == kind) d.sourceEpoch = event.sourceEpoch;
        }
    }
    // Both flags must be set before setLifecycleFromHealth, which chooses active or degraded from
    // them.
    lanes_.setCapturing(kind, event.isAvailable);
    lanes_.setUsingFallback(kind, event.usedDefaultFallback);
    setLifecycleFromHealth();
    // A failed save is swallowed: the restart stays applied in memory.
    try {
        saveSessionRecord();
    } catch (...) {
    }
    if (event.isAvailable) {
        // While the watchdog holds silence against the lane, the report alone does not clear the
        // stall; only a drain is scheduled.
        if (lanes_.watchdogHoldsSilence(kind)) {
            scheduleDrain(event.sourceId);
        } else {
            const bool wasStalled = lanes_.clearNativeStalled(kind);
            scheduleDrain(event.sourceId);
            if (wasStalled) sendCurrentFreshnessUpdate();
        }
    } else if (lanes_.markNativeStalled(kind)) {
        sendCurrentFreshnessUpdate();
    }
    scheduleLaneWatchdog();
}

// Changes neither epoch nor capture state. The `report` argument only fills the logged "deferred"
// field, so a caller that wants the event held must store it beforehand. The `lane` argument
// decides both the starvation note and the log level.
void CaptureSessionController::refuseSourceRestart(const CaptureSourceRestartEvent& event, const std::string& reason,
                                                   RefusedRestartReport report, RefusedRestartLane lane) {
    assertIsolated(__func__);
    const CaptureSourceKind kind = event.sourceKind;
    if (lane == RefusedRestartLane::starved) noteLaneRestartRefused(kind, reason);
    // A refusal also answers a restart the watchdog has in flight; left set, the flag would go on
    // claiming one is under way.
    if (CaptureLaneWatchdogEntry* entry = lanes_.watchdog(kind)) entry->restartInFlight = false;
    const std::optional<int64_t> known = lanes_.epoch(kind);
    CaptureDiagnostics::event("source_restart_refused",
                              "kind=" + kindName(kind) + " restartEpoch=" + std::to_string(event.sourceEpoch) +
                                  " expectedEpoch=" + std::to_string(known.value_or(0)) +
                                  " lifecycle=" + std::string(lifecycleName(lifecycle_)) + " reason=" + reason +
                                  " deferred=" + boolText(report == RefusedRestartReport::held),
                              lane == RefusedRestartLane::starved ? CaptureDiagnostics::Level::error
                                                                  : CaptureDiagnostics::Level::info);
    scheduleLaneWatchdog();
}

void CaptureSessionController::applyDeferredSourceRestarts() {
    assertIsolated(__func__);
    if (!lanes_.anyDeferredRestart() || !isRunningLifecycle(lifecycle_)) return;
    // The reports are taken out of the lanes before the loop, since applySourceRestart writes to
    // the same deferredRestart fields.
    const std::map<CaptureSourceKind, CaptureSourceRestartEvent> taken = lanes_.takeDeferredRestarts();
    for (const auto& [kind, event] : taken) {
        // Counts the replay itself, before the checks in applySourceRestart decide whether it
        // takes effect.
        lanes_.lane(kind).repair.deferredRestartsApplied += 1;
        applySourceRestart(event);
    }
}

void CaptureSessionController::fenceRestartAfterStop(const CaptureSourceRestartEvent& event) {
    assertIsolated(__func__);
    // Only a report that the source captures again reopened a device.
    if (!event.isAvailable || shutDown_) return;
    auto source = sources_.find(event.sourceKind);
    // The id must match as well as the kind, so a report from a source since replaced by one with
    // another id does not stop the new one.
    if (source == sources_.end() || source->second->sourceId() != event.sourceId) return;
    abandonedSourceOperations_["restart_after_stop"] += 1;
    CaptureDiagnostics::event("source_restart_fenced",
                              "kind=" + kindName(event.sourceKind) + " restartEpoch=" + std::to_string(event.sourceEpoch) +
                                  " lifecycle=" + std::string(lifecycleName(lifecycle_)),
                              CaptureDiagnostics::Level::error);
    // The copied pointer keeps the source alive until its stop finishes. The stop is spawned
    // because this method is no coroutine and cannot await it.
    std::shared_ptr<CaptureAudioSource> stopped = source->second;
    spawnIngestFollowUp([stopped](std::shared_ptr<CaptureSessionController>) -> boost::asio::awaitable<void> {
        co_await stopped->stop();
    });
}

}  // namespace CaptureClientCore
