// The lane silence watchdog of sessions that admit their lanes through the
// mix mailbox: one timer for all lanes armed for the earliest deadline, the
// evaluation that declares a lane silent and asks its source to restart
// itself with a growing wait, and the quiesce of the stop path.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureLaneWatchdogPolicy.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureClientCore {

using namespace SessionSupport;

// ---- the pure rules -------------------------------------------------------------------

int64_t CaptureLaneWatchdogPolicy::nextAttemptWaitMs(int64_t restarts, bool restartInFlight) {
    // The in-flight wait is the plain wait below raised to at least 10 s, so a restart still under
    // way gets time to finish before the next request. After attempt 1 that means 10000 ms instead
    // of 2000; after attempt 4 both give 16000, and from 5 on both give 30000.
    if (restartInFlight) {
        if (restarts <= 3) return 10000;
        return restarts == 4 ? 16000 : 30000;
    }
    if (restarts <= 0) return 0;
    // The count is of attempts already made, so the wait doubles from 2 s to 16 s and then stays
    // at 30 s however long the lane keeps failing.
    switch (restarts) {
        case 1: return 2000;
        case 2: return 4000;
        case 3: return 8000;
        case 4: return 16000;
        default: return 30000;
    }
}

// A pure function of its arguments: it changes nothing, so the scheduling pass can ask it for
// deadlines and the evaluation can ask it whether to act, and both get the same answer for the
// same entry. A result with neither fire nor a deadline means there is nothing to wait for.
CaptureLaneWatchdogDecision CaptureLaneWatchdogPolicy::decide(int64_t nowMs, std::optional<int64_t> lastFrameAtMs,
                                                              const CaptureLaneWatchdogEntry& entry) {
    using CaptureFoundation::saturatingAdd;
    // A lane not yet declared silent never fires here. It only yields the time at which the
    // evaluation should look again, because declaring silence is the work of
    // evaluateLaneWatchdogs.
    if (!entry.silentSinceMs) {
        // A restart under way suspends the silence deadline: the last frame is old by then, and
        // measuring from it would give a time already past.
        if (entry.restartInFlight && entry.lastAttemptAtMs) {
            return {false, saturatingAdd(*entry.lastAttemptAtMs, restartInFlightMs)};
        }
        if (!lastFrameAtMs) return {false, std::nullopt};
        return {false, saturatingAdd(*lastFrameAtMs, silenceMs)};
    }
    // Silence declared and no attempt made yet: the first restart is due at once.
    if (!entry.lastAttemptAtMs) return {true, std::nullopt};
    // With two restarts made and the last at 100000, the next is due at 104000, or at 110000 while
    // that restart is still in flight. Reaching the due time exactly is enough to fire.
    const int64_t due = saturatingAdd(*entry.lastAttemptAtMs, nextAttemptWaitMs(entry.restarts, entry.restartInFlight));
    if (nowMs >= due) return {true, std::nullopt};
    return {false, due};
}

// ---- the watchdog on the controller ------------------------------------------------

int64_t CaptureSessionController::livenessNowMs() const {
    return static_cast<int64_t>(livenessClock_->nowNanoseconds() / 1'000'000);
}

// True only for a lane that has a record and has delivered at least one chunk, which is why
// callers dereference lanes_.find(kind) and its lastChunkAtMs without checking again. A lane that
// never delivered audio is therefore not judged silent.
bool CaptureSessionController::laneIsWatched(CaptureSourceKind kind) const {
    const std::span<const CaptureSourceKind> planned = plannedSourceKinds(sourcePlan_);
    const CaptureLaneRecord* lane = lanes_.find(kind);
    return std::find(planned.begin(), planned.end(), kind) != planned.end() && usesMixAdmission() &&
           isRunningLifecycle(lifecycle_) && lane && lane->lastChunkAtMs.has_value();
}

std::optional<int64_t> CaptureSessionController::nextLaneWatchdogDeadlineMs() const {
    const int64_t now = livenessNowMs();
    std::optional<int64_t> earliest;
    for (CaptureSourceKind kind : plannedSourceKinds(sourcePlan_)) {
        if (!laneIsWatched(kind)) continue;
        const CaptureLaneRecord& lane = *lanes_.find(kind);
        // A lane without a stored entry is judged as a fresh one, so its deadline is simply its
        // last chunk plus the silence limit. Nothing is stored from here.
        const CaptureLaneWatchdogDecision decision = CaptureLaneWatchdogPolicy::decide(
            now, *lane.lastChunkAtMs, lane.watchdog.value_or(CaptureLaneWatchdogEntry{}));
        // An overdue lane cannot be beaten by another lane's deadline, so the search ends with the
        // present time.
        if (decision.fire) return now;
        if (decision.nextDeadlineMs) earliest = std::min(earliest.value_or(*decision.nextDeadlineMs), *decision.nextDeadlineMs);
    }
    return earliest;
}

// Has to be called after a change that may bring a deadline closer. It disarms the timer when no
// lane has a deadline, leaves it alone when it fires early enough, and otherwise replaces it.
void CaptureSessionController::scheduleLaneWatchdog() {
    assertIsolated(__func__);
    const std::optional<int64_t> deadline = nextLaneWatchdogDeadlineMs();
    if (!deadline) {
        // Raising the generation turns away a timer that has finished its sleep and is about to
        // call fireLaneWatchdog, which cancellation alone might come too late to stop.
        ++laneWatchdogGeneration_;
        retire(laneWatchdogTask_);
        laneWatchdogDeadlineMs_.reset();
        return;
    }
    // Chunks normally push deadlines later, so the timer is kept rather than replaced each time.
    // Armed for 50000 with a new deadline of 50100 it stays; a new deadline of 49000, or one
    // already reached, replaces it.
    if (livenessNowMs() < *deadline && laneWatchdogTask_.isPresent() && laneWatchdogDeadlineMs_ &&
        *deadline >= *laneWatchdogDeadlineMs_) {
        return;  // the armed timer fires first and re-evaluates
    }
    ++laneWatchdogGeneration_;
    retire(laneWatchdogTask_);
    laneWatchdogDeadlineMs_ = deadline;
    if (shutDown_) return;
    const int64_t generation = laneWatchdogGeneration_;
    // The clock is read again here and may have passed the deadline since the check above, hence
    // the floor at zero.
    const int64_t firstDelay = std::max<int64_t>(0, CaptureFoundation::saturatingSub(*deadline, livenessNowMs()));
    // The timer holds the controller weakly, so a pending sleep does not extend its life. The
    // sleeper is held strongly, since it is used while no reference to the controller is.
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    std::shared_ptr<CaptureRetrySleeper> sleeper = laneWatchdogSleeper_;
    const int64_t due = *deadline;
    laneWatchdogTask_.spawn(strand(), [weak, sleeper, generation, due, firstDelay](int64_t) {
        return [weak, sleeper, generation, due, firstDelay]() -> boost::asio::awaitable<void> {
            if (weak.expired()) co_return;
            co_await sleeper->sleep(firstDelay);
            for (;;) {
                if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
                int64_t remaining = 0;
                {
                    // The strong reference lives only in this block and is gone before the next
                    // sleep begins.
                    auto self = weak.lock();
                    if (!self) co_return;
                    // The remaining time is worked out from the fixed due time and not from the
                    // delay slept: a wake at 49990 for a due time of 50000 leaves 10 ms to sleep.
                    remaining = CaptureFoundation::saturatingSub(due, self->livenessNowMs());
                    if (remaining <= 0) {
                        self->fireLaneWatchdog(generation);
                        co_return;
                    }
                }
                // A sleeper that woke early costs another sleep, never an early fire.
                co_await sleeper->sleep(remaining);
            }
        };
    });
}

void CaptureSessionController::fireLaneWatchdog(int64_t generation) {
    assertIsolated(__func__);
    // A timer that was replaced or disarmed carries an older generation and must not evaluate
    // anything.
    if (generation != laneWatchdogGeneration_) return;
    mixRepairSessionCounts_.laneWatchdogWakes += 1;
    // This runs inside the timer's own task. The task leaves the slot first, because the
    // evaluation ends by scheduling again, and that retires whatever the slot holds.
    if (laneWatchdogTask_.isPresent()) {
        keepUntilShutdown(*laneWatchdogTask_.task());
        laneWatchdogTask_.clearIfCurrent(laneWatchdogTask_.generation());
    }
    laneWatchdogDeadlineMs_.reset();
    evaluateLaneWatchdogs();
}

void CaptureSessionController::evaluateLaneWatchdogs() {
    assertIsolated(__func__);
    const int64_t now = livenessNowMs();
    for (CaptureSourceKind kind : sourceKinds(sourcePlan_)) {
        if (!laneIsWatched(kind)) {
            // A lane that is no longer watched loses its history, so when it is watched again its
            // restart count and waits start from the beginning.
            if (CaptureLaneRecord* record = lanes_.find(kind)) record->watchdog.reset();
            continue;
        }
        const CaptureLaneWatchdogEntry* held = lanes_.watchdog(kind);
        // The pass works on a copy and stores it in one of the two branches at the end.
        CaptureLaneWatchdogEntry entry = held ? *held : CaptureLaneWatchdogEntry{};
        bool checkSilence = false;
        // The time allowed for a restart is over. If the lane was heard again in the meantime, the
        // attempt is closed and ordinary silence checking resumes; if it is still declared silent,
        // the attempt time stays, because the growing wait is measured from it.
        if (entry.restartInFlight && entry.lastAttemptAtMs &&
            CaptureFoundation::saturatingSub(now, *entry.lastAttemptAtMs) >= CaptureLaneWatchdogPolicy::restartInFlightMs) {
            entry.restartInFlight = false;
            if (!entry.silentSinceMs) {
                // With the old attempt time gone, a lane found silent below gets its next restart
                // in this same pass.
                entry.lastAttemptAtMs.reset();
                checkSilence = true;
            }
        } else {
            // Silence is declared once per episode: a lane already declared silent, or with a
            // restart still running, is not measured again.
            checkSilence = !entry.silentSinceMs && !entry.restartInFlight;
        }
        const int64_t lastChunk = *lanes_.find(kind)->lastChunkAtMs;
        if (checkSilence) {
            const int64_t silence = CaptureFoundation::saturatingSub(now, lastChunk);
            if (silence < CaptureLaneWatchdogPolicy::silenceMs) {
                entry.silentSinceMs.reset();
                entry.restartInFlight = false;
            } else {
                // The stall is counted on the declaration only. Later attempts in the same silence
                // add to laneRestarts but not to laneStalls.
                lanes_.lane(kind).repair.laneStalls += 1;
                CaptureDiagnostics::event("lane_stall",
                                          "lane=" + kindName(kind) + " silent_ms=" + std::to_string(silence) +
                                              " frames_last_60s=" + std::to_string(admittedFrameCount(kind, now)),
                                          CaptureDiagnostics::Level::error);
                if (lanes_.markNativeStalled(kind)) sendCurrentFreshnessUpdate();
                entry.silentSinceMs = now;
                entry.restartInFlight = false;
            }
        }
        const CaptureLaneWatchdogDecision decision = CaptureLaneWatchdogPolicy::decide(now, lastChunk, entry);
        if (decision.fire) {
            const int64_t attempt = entry.restarts + 1;
            entry.restarts = attempt;
            entry.lastAttemptAtMs = now;
            entry.restartInFlight = true;
            // The entry must be stored before the request. When no restart path exists,
            // requestLaneRestart clears the in-flight mark on the stored entry, and a later store
            // would put it back.
            lanes_.lane(kind).watchdog = entry;
            lanes_.lane(kind).repair.laneRestarts += 1;
            CaptureDiagnostics::event("lane_restart",
                                      "lane=" + kindName(kind) + " attempt=" + std::to_string(attempt) + " reason=stall",
                                      CaptureDiagnostics::Level::error);
            requestLaneRestart(kind, attempt);
        } else {
            lanes_.lane(kind).watchdog = entry;
        }
    }
    // Runs after all entries are stored, since the next deadline is computed from them.
    scheduleLaneWatchdog();
}

void CaptureSessionController::requestLaneRestart(CaptureSourceKind kind, int64_t attempt) {
    assertIsolated(__func__);
    auto source = sources_.find(kind);
    // The features are looked up only for a source that is present, so a null pointer here covers
    // both a lane without a source and a source that cannot restart itself.
    CaptureSourceSelfRestarting* selfRestarting = source == sources_.end() ? nullptr : featuresOf(kind).selfRestarting;
    if (selfRestarting && !shutDown_) {
        CaptureLaneRecord& lane = lanes_.lane(kind);
        // A lane has at most one restart task in its slot; an earlier one gives way to the new
        // request.
        retire(lane.restartTask);
        const uint64_t generation = ++laneRestartTaskCounter_;
        lane.restartTaskGeneration = generation;
        std::weak_ptr<CaptureSessionController> weak = weak_from_this();
        // The task owns the source while the request runs, because selfRestarting is a plain
        // pointer and the source may leave the map during the await.
        std::shared_ptr<CaptureAudioSource> held = source->second;
        lane.restartTask.spawn(strand(), [weak, held, selfRestarting, kind, generation](int64_t) {
            return [weak, held, selfRestarting, kind, generation]() -> boost::asio::awaitable<void> {
                co_await selfRestarting->requestRestart(CaptureSourceSelfRestartReason::watchdogStall);
                if (auto self = weak.lock()) self->clearLaneRestartTask(kind, generation);
            };
        });
        return;
    }
    // Nothing is running, so the shorter wait applies: after attempt 1 the next try comes after 2
    // s and not 10 s.
    if (CaptureLaneWatchdogEntry* entry = lanes_.watchdog(kind)) entry->restartInFlight = false;
    lanes_.lane(kind).repair.laneRestartFailures += 1;
    CaptureDiagnostics::event("lane_restart_failed",
                              "lane=" + kindName(kind) + " attempt=" + std::to_string(attempt) +
                                  " reason=no_self_restart_path",
                              CaptureDiagnostics::Level::error);
}

void CaptureSessionController::clearLaneRestartTask(CaptureSourceKind kind, uint64_t taskGeneration) {
    assertIsolated(__func__);
    CaptureLaneRecord* lane = lanes_.find(kind);
    // A task that was replaced finishes with an old generation and must not empty the slot of its
    // successor.
    if (!lane || lane->restartTaskGeneration != taskGeneration) return;
    lane->restartTaskGeneration.reset();
    // The caller is the restart task itself, still finishing its last step, so it is moved to the
    // tasks that shutdown joins.
    if (auto task = lane->restartTask.vacate()) keepUntilShutdown(*task);
}

void CaptureSessionController::noteLaneRestartRefused(CaptureSourceKind kind, const std::string& reason) {
    assertIsolated(__func__);
    if (!usesMixAdmission()) return;
    CaptureLaneWatchdogEntry* entry = lanes_.watchdog(kind);
    // A refusal matters only within a declared silence; otherwise there is no waiting series to
    // move on.
    if (!entry || !entry->silentSinceMs) return;
    // An attempt in flight was already counted when it was requested. With restarts at 2, a
    // refusal in flight keeps 2 and waits 4000 ms from now; a refusal with none in flight becomes
    // attempt 3 and waits 8000 ms.
    const int64_t attempt = entry->restartInFlight ? entry->restarts : entry->restarts + 1;
    entry->restarts = attempt;
    entry->lastAttemptAtMs = livenessNowMs();
    entry->restartInFlight = false;
    lanes_.lane(kind).repair.laneRestartsRefused += 1;
    CaptureDiagnostics::event("lane_restart_refused",
                              "lane=" + kindName(kind) + " attempt=" + std::to_string(attempt) + " reason=" + reason,
                              CaptureDiagnostics::Level::error);
    // Dropping the in-flight mark can bring the next attempt closer than the armed timer.
    scheduleLaneWatchdog();
}

boost::asio::awaitable<void> CaptureSessionController::quiesceLaneWatchdog() {
    assertIsolated(__func__);
    // The timer is disarmed before the first await, so no evaluation can request another restart
    // while this waits for the running ones.
    ++laneWatchdogGeneration_;
    retire(laneWatchdogTask_);
    laneWatchdogDeadlineMs_.reset();
    std::vector<CaptureFoundation::CaptureTask<void>> running;
    lanes_.clearWatchdogs([&](CaptureTaskSlot<void>& slot) {
        // Only restarts not cancelled are waited for, but the cancelled ones are still kept for
        // shutdown to join.
        if (slot.isPresent() && !slot.task()->isCancelled()) running.push_back(*slot.task());
        // Not cancelled here; shutdown still joins them.
        if (slot.isPresent()) keepUntilShutdown(*slot.task());
    });
    if (running.empty()) co_return;
    // The tasks are copied into the operation, so it does not depend on this frame's vector if it
    // is abandoned at the bound.
    CaptureFoundation::CaptureBoundedAwait::Operation<void> wait = [running]() -> boost::asio::awaitable<void> {
        for (const auto& task : running) co_await task.join();
    };
    // One bound covers all the joins together. When it passes, the stop goes on and the tasks are
    // reported as abandoned.
    const bool inTime =
        co_await CaptureFoundation::CaptureBoundedAwait::complete(runtime_, CaptureLaneWatchdogPolicy::quiesceBoundMs, wait);
    if (!inTime) {
        abandonedSourceOperations_["lane_restart"] += static_cast<int64_t>(running.size());
        CaptureDiagnostics::event("stop_path",
                                  "phase=lane_restart_rebuild_abandoned count=" + std::to_string(running.size()),
                                  CaptureDiagnostics::Level::error);
    }
}

}  // namespace CaptureClientCore
