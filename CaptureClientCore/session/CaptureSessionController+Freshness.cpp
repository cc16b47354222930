// Source freshness: native activity per lane, the stalled set, the input the
// freshness projector reads, the freshness carried by outgoing frames and the
// session-wide projection of the snapshot.

#include <algorithm>

#include "CaptureClientCore/delivery/CaptureFreshnessProjector.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;

namespace {

int64_t livenessMilliseconds(const CaptureMonotonicClock& clock) {
    return static_cast<int64_t>(clock.nowNanoseconds() / 1'000'000);
}

}  // namespace

bool CaptureSessionController::nativeTrackingOn() const {
    return liveTransportPolicy_.has_value() && negotiated_.dualWatermarkVersion == 1;
}

bool CaptureSessionController::freshnessReportingOn() const {
    return liveTransportPolicy_.has_value() && negotiated_.sourceFreshnessVersion == 1;
}

void CaptureSessionController::recordNativeActivity(CaptureSourceKind kind, int64_t sourceEpoch,
                                                    std::optional<int64_t> atMs) {
    assertIsolated(__func__);
    if (!nativeTrackingOn()) return;
    if (lanes_.epoch(kind) != sourceEpoch) return;
    const int64_t now = livenessMilliseconds(*livenessClock_);
    // An admission counted late, at the time it was reported, never moves
    // the lane's activity back.
    const int64_t at = std::min(atMs.value_or(now), now);
    std::optional<int64_t>& last = lanes_.lane(kind).lastNativeActivityAtMs;
    last = last ? std::max(*last, at) : at;
    if (lanes_.watchdogHoldsSilence(kind)) {
        // The lane watchdog still counts the lane silent, so its stall mark
        // stays; the freshness watchdog is armed again all the same for the
        // other lanes it watches.
        scheduleFreshnessWatchdog();
        return;
    }
    const bool wasStalled = lanes_.clearNativeStalled(kind);
    scheduleFreshnessWatchdog();
    if (wasStalled) sendCurrentFreshnessUpdate();
}

void CaptureSessionController::recordFreshnessTiming(const CaptureSourceTimingObservation& observation,
                                                     CaptureSourceKind kind, int64_t sourceEpoch,
                                                     std::optional<int64_t> atMs) {
    assertIsolated(__func__);
    if (!nativeTrackingOn() || !session_) return;
    if (lanes_.epoch(kind) != sourceEpoch) return;
    const bool mixes = session_->meetingMixVersion == 1;
    const bool described = std::any_of(session_->sources.begin(), session_->sources.end(),
                                       [&](const CaptureSourceDescriptor& d) {
                                           return d.sourceKind == kind && (mixes || d.sourceEpoch == sourceEpoch);
                                       });
    if (!described) return;
    if (observation.kind == CaptureSourceTimingObservation::Kind::workerAdmission) {
        recordNativeActivity(kind, sourceEpoch, atMs);
    } else if (lanes_.markNativeStalled(kind)) {
        sendCurrentFreshnessUpdate();
    }
}

CaptureFreshnessInput CaptureSessionController::freshnessInput(const std::optional<std::string>& sourceId,
                                                               std::optional<CaptureSourceKind> kind) {
    assertIsolated(__func__);
    CaptureFreshnessInput input;
    const int64_t now = clock_->nowMilliseconds();
    if (spool_ && session_) {
        try {
            const CaptureSpoolPendingView view = pendingView(session_->sessionId, sourceId);
            const auto age = [now](const CaptureSpoolRecord& record) {
                return std::max<int64_t>(0, CaptureFoundation::saturatingSub(now, record.createdAtMs));
            };
            const auto widen = [](std::optional<int64_t>& slot, int64_t value) {
                slot = std::max(slot.value_or(0), value);
            };
            // One source's run of records at a time: the records of a run
            // are in sequence order, so the oldest record of each watermark
            // range is the first of it. A frame's freshness must cost no walk
            // of the backlog: one source's view is one run, and a view of
            // every source is in source-id order, so a run's end is found by
            // halving.
            size_t begin = 0;
            while (begin < view.size()) {
                const std::string id = view[begin].sourceId;
                size_t end = view.size();
                if (!sourceId) {
                    size_t low = begin + 1;
                    while (low < end) {
                        const size_t middle = low + (end - low) / 2;
                        if (view[middle].sourceId <= id) {
                            low = middle + 1;
                        } else {
                            end = middle;
                        }
                    }
                }
                const CaptureStreamCursors cursors = streams_.cursors(id);
                const int64_t acceptedThrough = cursors.accepted().value_or(0);
                const int64_t durableThrough = cursors.durable().value_or(0);
                const size_t live = firstPositionAbove(view, begin, end, acceptedThrough);
                if (live < end) widen(input.liveHeadAgeMilliseconds, age(view[live]));
                const size_t notDurable = firstPositionAbove(view, begin, live, durableThrough);
                if (notDurable < live) widen(input.acceptedNotDurableAgeMilliseconds, age(view[notDurable]));
                begin = end;
            }
        } catch (...) {
            input.liveHeadAgeMilliseconds.reset();
            input.acceptedNotDurableAgeMilliseconds.reset();
        }
    }
    if (session_) {
        input.repairing = std::any_of(session_->repairRecords.begin(), session_->repairRecords.end(),
                                      [&](const CaptureAudioRepairRecord& r) { return !sourceId || r.sourceId == *sourceId; });
    }
    if (sourceId) {
        const CaptureDeliveredStream* stream = streams_.find(*sourceId);
        input.degraded = stream && stream->deliveryFailed;
        if (kind) {
            input.degraded = input.degraded || lanes_.isUsingFallback(*kind) ||
                             lanes_.captureActivity(*kind) == false;
        }
    } else {
        input.degraded = lifecycle_ == CaptureClientLifecycle::degraded ||
                         lifecycle_ == CaptureClientLifecycle::reconnecting || lifecycle_ == CaptureClientLifecycle::error;
    }
    input.nativeStalled = kind ? lanes_.isNativeStalled(*kind) : lanes_.anyNativeStalled();
    input.transportStalled = transportStalled_;
    input.terminal = lifecycle_ == CaptureClientLifecycle::ended || terminalProviderFailureCode_.has_value();
    return input;
}

std::optional<CaptureSourceFreshnessWire> CaptureSessionController::outboundFreshness(const std::string& sourceId,
                                                                                     CaptureSourceKind kind,
                                                                                     int64_t sourceEpoch) {
    assertIsolated(__func__);
    if (!freshnessReportingOn()) return std::nullopt;
    CaptureFreshnessInput input;
    if (session_ && session_->meetingMixVersion == 1) {
        if (kind == CaptureSourceKind::microphone) return std::nullopt;
        input = freshnessInput();
    } else {
        input = freshnessInput(sourceId, kind);
    }
    const CaptureFreshnessProjection projection = CaptureFreshnessProjector(*liveTransportPolicy_).project(input);
    const CaptureStreamCursors cursors = streams_.cursors(sourceId);
    return CaptureSourceFreshnessWire(1, sourceId, kind, sourceEpoch,
                                      static_cast<CaptureSourceFreshnessWireCode>(projection.code),
                                      std::max<int64_t>(0, projection.freshnessAgeMilliseconds),
                                      std::max<int64_t>(0, cursors.accepted().value_or(0)),
                                      std::max<int64_t>(0, cursors.durable().value_or(0)));
}

std::optional<CaptureFreshnessProjection> CaptureSessionController::currentFreshnessProjection() {
    assertIsolated(__func__);
    if (negotiated_.dualWatermarkVersion != 1 || !liveTransportPolicy_ || !freshnessTracker_) return std::nullopt;
    return freshnessTracker_->project(freshnessInput(), clock_->nowMilliseconds());
}

void CaptureSessionController::scheduleFreshnessWatchdog() {
    assertIsolated(__func__);
    if (!nativeTrackingOn() || !isRunningLifecycle(lifecycle_) || shutDown_) {
        retire(freshnessWatchdogTask_);
        return;
    }
    std::optional<int64_t> earliest;
    for (const auto& [kind, lane] : lanes_.lanes()) {
        if (!lane.lastNativeActivityAtMs) continue;
        if (lane.capturing != true || lane.nativeStalled) continue;
        const int64_t deadline = CaptureFoundation::saturatingAdd(*lane.lastNativeActivityAtMs,
                                                                  liveTransportPolicy_->maximumLiveAgeMilliseconds());
        earliest = std::min(earliest.value_or(deadline), deadline);
    }
    if (!earliest) {
        retire(freshnessWatchdogTask_);
        return;
    }
    // Activity only moves deadlines later: a watchdog armed for no later
    // than the earliest one now stays, and when it fires it finds nothing
    // stale and arms for what is left. So a lane's every admission does not
    // cost a cancelled task and a new one.
    const auto& [armedGeneration, armedDeadline] = freshnessWatchdogDeadline_;
    if (freshnessWatchdogTask_.isCurrent(armedGeneration) && armedDeadline <= *earliest) return;
    retire(freshnessWatchdogTask_);
    const int64_t delay = std::max<int64_t>(0, *earliest - livenessMilliseconds(*livenessClock_));
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    std::shared_ptr<CaptureRetrySleeper> sleeper = freshnessWatchdogSleeper_;
    freshnessWatchdogDeadline_.second = *earliest;
    freshnessWatchdogDeadline_.first = freshnessWatchdogTask_.spawn(strand(), [weak, sleeper, delay](int64_t generation) {
        return [weak, sleeper, delay, generation]() -> boost::asio::awaitable<void> {
            co_await sleeper->sleep(delay);
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            self->fireFreshnessWatchdog(generation);
        };
    });
}

void CaptureSessionController::fireFreshnessWatchdog(int64_t generation) {
    assertIsolated(__func__);
    if (!freshnessWatchdogTask_.isCurrent(generation) || !nativeTrackingOn() || !isRunningLifecycle(lifecycle_)) return;
    freshnessWatchdogTask_.clearIfCurrent(generation);
    const int64_t now = livenessMilliseconds(*livenessClock_);
    const auto silentTooLong = [&](CaptureSourceKind kind, int64_t lastMs) {
        return lanes_.captureActivity(kind) == true &&
               CaptureFoundation::saturatingSub(now, lastMs) >= liveTransportPolicy_->maximumLiveAgeMilliseconds();
    };
    // A lane is judged from its last admission: the one its coalescer still
    // holds (a lane whose callbacks stopped for good has no chunk left to
    // carry it) counts first, at the time it was reported. Only a lane about
    // to be marked is asked, so a lane at its usual cadence costs nothing
    // here. The same step has the lane's next admission go at once: a
    // stalled lane is live again on its first admission back.
    for (const auto& [kind, lane] : lanes_.lanes()) {
        if (lane.lastNativeActivityAtMs && !lane.nativeStalled && silentTooLong(kind, *lane.lastNativeActivityAtMs)) {
            countHeldAdmission(kind);
        }
    }
    bool inserted = false;
    for (const auto& [kind, lane] : lanes_.lanes()) {
        if (lane.lastNativeActivityAtMs && silentTooLong(kind, *lane.lastNativeActivityAtMs)) {
            inserted = lanes_.markNativeStalled(kind) || inserted;
        }
    }
    scheduleFreshnessWatchdog();
    if (inserted) sendCurrentFreshnessUpdate();
}

void CaptureSessionController::countHeldAdmission(CaptureSourceKind kind) {
    assertIsolated(__func__);
    const CaptureLaneRecord* lane = lanes_.find(kind);
    if (!lane || !lane->admissionCoalescer) return;
    // Taken here, possibly ahead of a release the lane posted just before;
    // that is harmless: activity only moves forward, and after a gap the
    // first admission goes on its own, after the gap, so the lane still ends
    // in the state of its newest report. The coalescer is armed in the same
    // step under its lock, so an admission racing the mark goes at once and
    // reaches the strand after it; a lane the held admission shows live
    // after all only has its next admission go on its own.
    std::optional<CaptureLaneTimingReport> held;
    lane->admissionCoalescer->takeHeldBeforeStall(
        [&held](std::optional<CaptureLaneTimingReport> report) { held = std::move(report); });
    if (held) recordFreshnessTiming(held->observation, kind, held->epoch, held->heldAtMs);
}

void CaptureSessionController::scheduleFreshnessHeartbeat() {
    assertIsolated(__func__);
    retire(freshnessHeartbeatTask_);
    if (!freshnessReportingOn() || !isRunningLifecycle(lifecycle_) || shutDown_) return;
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    std::shared_ptr<CaptureRetrySleeper> sleeper = freshnessHeartbeatSleeper_;
    const int64_t period = liveTransportPolicy_->maximumLiveAgeMilliseconds();
    freshnessHeartbeatTask_.spawn(strand(), [weak, sleeper, period](int64_t generation) {
        return [weak, sleeper, period, generation]() -> boost::asio::awaitable<void> {
            co_await sleeper->sleep(period);
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            self->fireFreshnessHeartbeat(generation);
        };
    });
}

void CaptureSessionController::fireFreshnessHeartbeat(int64_t generation) {
    assertIsolated(__func__);
    if (!freshnessHeartbeatTask_.isCurrent(generation) || negotiated_.sourceFreshnessVersion != 1 ||
        !isRunningLifecycle(lifecycle_)) {
        return;
    }
    freshnessHeartbeatTask_.clearIfCurrent(generation);
    sendCurrentFreshnessUpdate();
    scheduleFreshnessHeartbeat();
}

void CaptureSessionController::sendCurrentFreshnessUpdate() {
    assertIsolated(__func__);
    if (!freshnessReportingOn() || !session_ || !gatewaySessionToken_ || !isRunningLifecycle(lifecycle_)) return;
    if (!transportFeatures_.freshness) {
        pendingFreshnessUpdate_.reset();
        return;
    }
    std::vector<CaptureSourceFreshnessWire> sources;
    const bool mixes = session_->meetingMixVersion == 1;
    for (const CaptureSourceDescriptor& descriptor : session_->sources) {
        // The mix's descriptor keeps its first epoch by design: it always reports.
        const bool mixLane = mixes && descriptor.sourceKind == CaptureSourceKind::meetingAudio;
        if (!mixLane && lanes_.epoch(descriptor.sourceKind) != descriptor.sourceEpoch) continue;
        if (auto wire = outboundFreshness(descriptor.sourceId, descriptor.sourceKind, descriptor.sourceEpoch)) {
            sources.push_back(*wire);
        }
    }
    if (sources.empty()) return;
    CaptureSourceFreshnessUpdate update;
    update.sessionId = session_->sessionId;
    update.writerGeneration = session_->writerGeneration;
    update.sources = std::move(sources);
    pendingFreshnessUpdate_ = std::make_pair(std::move(update), *gatewaySessionToken_);
    startFreshnessSendIfNeeded();
}

void CaptureSessionController::startFreshnessSendIfNeeded() {
    assertIsolated(__func__);
    if (freshnessSendTask_.isPresent() || !pendingFreshnessUpdate_ || !transportFeatures_.freshness || shutDown_) return;
    auto [update, token] = std::move(*pendingFreshnessUpdate_);
    pendingFreshnessUpdate_.reset();
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    CaptureGatewayFreshnessTransport* freshness = transportFeatures_.freshness;
    std::shared_ptr<CaptureGatewayTransport> hold = transport_;
    freshnessSendTask_.spawn(strand(), [weak, freshness, hold, update = std::move(update),
                                        token = std::move(token)](int64_t generation) mutable {
        return [weak, freshness, hold, update = std::move(update), token = std::move(token),
                generation]() mutable -> boost::asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                co_await freshness->sendFreshness(std::move(update), token);
            } catch (...) {
                failure = std::current_exception();
            }
            // Only this task's own cancellation leaves the slot to the
            // canceller; a cancellation the transport reports is a failure
            // like any other and completes the send.
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            if (failure) CaptureDiagnostics::failure("capture_freshness_send", failure);
            auto self = weak.lock();
            if (!self) co_return;
            self->freshnessSendCompleted(generation);
        };
    });
}

void CaptureSessionController::freshnessSendCompleted(int64_t generation) {
    assertIsolated(__func__);
    if (!freshnessSendTask_.isCurrent(generation)) return;
    freshnessSendTask_.clearIfCurrent(generation);
    if (transportFeatures_.freshness) {
        startFreshnessSendIfNeeded();
    } else {
        pendingFreshnessUpdate_.reset();
    }
}

void CaptureSessionController::cancelFreshnessWatchdog() {
    assertIsolated(__func__);
    retire(freshnessWatchdogTask_);
    retire(freshnessHeartbeatTask_);
    retire(freshnessSendTask_);
    pendingFreshnessUpdate_.reset();
}

}  // namespace CaptureClientCore
