/*
 * Turns repeated inspections of running meeting applications into detections such as candidate,
 * joined and captured. A notice from the watcher leads to a resync, which starts or cancels one
 * tick loop per bundle identifier. A tick checks permission, inspects the application, weighs the
 * result against evidence kept from earlier ticks and hands a detection to emit, which drops
 * repeats. The maps are keyed by bundle identifier and have no lock, so start, stop and the change
 * handler belong on the main executor, where the loops run.
 */
#include "CaptureClientCore/desktop/DesktopMeetingDetector.h"

#include <algorithm>
#include <array>
#include <utility>

#include "CaptureClientCore/desktop/DesktopMeetingApplications.h"

namespace CaptureClientCore {

using CaptureFoundation::CaptureTask;
using CaptureFoundation::isCurrentTaskCancelled;

namespace {

constexpr std::array<std::pair<DesktopDetectionState, std::string_view>, 7> kStateNames{{
    {DesktopDetectionState::idle, "idle"},
    {DesktopDetectionState::permissionMissing, "permission_missing"},
    {DesktopDetectionState::unverified, "unverified"},
    {DesktopDetectionState::candidate, "candidate"},
    {DesktopDetectionState::joined, "joined"},
    {DesktopDetectionState::joinedBackground, "joined_background"},
    {DesktopDetectionState::captured, "captured"},
}};

MeetingObserverAdapterHealth adapterHealth(DesktopMeetingHealth health) {
    switch (health) {
        case DesktopMeetingHealth::healthy: return MeetingObserverAdapterHealth::healthy;
        case DesktopMeetingHealth::ambiguous: return MeetingObserverAdapterHealth::ambiguous;
        case DesktopMeetingHealth::unsupported: return MeetingObserverAdapterHealth::unsupported;
    }
    return MeetingObserverAdapterHealth::unsupported;
}

// Differences of wall-clock readings; a clock set far back cannot overflow them.
int64_t since(int64_t now, int64_t start) {
    int64_t out = 0;
    // On overflow the result saturates towards the true sign: now 0 and start INT64_MIN give
    // INT64_MAX, which counts as a very long wait. A clock set back gives a negative difference,
    // which stays below any positive threshold.
    if (__builtin_sub_overflow(now, start, &out)) return now < start ? INT64_MIN : INT64_MAX;
    return out;
}

}  // namespace

std::string_view toString(DesktopDetectionState state) {
    for (const auto& [value, name] : kStateNames) {
        if (value == state) return name;
    }
    return "idle";
}

std::optional<DesktopDetectionState> fromString(std::string_view text, DesktopDetectionState*) {
    for (const auto& [value, name] : kStateNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

std::string_view toString(DesktopMeetingCloseReason reason) {
    return reason == DesktopMeetingCloseReason::windowGone ? "window_gone" : "controls_gone";
}

std::optional<DesktopMeetingCloseReason> fromString(std::string_view text, DesktopMeetingCloseReason*) {
    if (text == "window_gone") return DesktopMeetingCloseReason::windowGone;
    if (text == "controls_gone") return DesktopMeetingCloseReason::controlsGone;
    return std::nullopt;
}

// The detector must be owned by a shared pointer before start is called, because start and
// startTickLoop take weak_from_this, which would otherwise be empty and make the handler and the
// loops do nothing.
std::shared_ptr<DesktopMeetingDetector> DesktopMeetingDetector::create(
    boost::asio::any_io_executor mainExecutor, std::shared_ptr<DesktopApplicationWatching> watcher,
    std::shared_ptr<DesktopAccessibilityGate> gate, std::function<bool(MeetingObserverProvider)> adapterVerified,
    InspectFunction inspect, std::shared_ptr<const CaptureClock> clock, std::shared_ptr<CaptureRetrySleeper> sleeper,
    ReportFunction report) {
    return std::shared_ptr<DesktopMeetingDetector>(
        new DesktopMeetingDetector(std::move(mainExecutor), std::move(watcher), std::move(gate),
                                   std::move(adapterVerified), std::move(inspect), std::move(clock), std::move(sleeper),
                                   std::move(report)));
}

DesktopMeetingDetector::DesktopMeetingDetector(boost::asio::any_io_executor mainExecutor,
                                               std::shared_ptr<DesktopApplicationWatching> watcher,
                                               std::shared_ptr<DesktopAccessibilityGate> gate,
                                               std::function<bool(MeetingObserverProvider)> adapterVerified,
                                               InspectFunction inspect, std::shared_ptr<const CaptureClock> clock,
                                               std::shared_ptr<CaptureRetrySleeper> sleeper, ReportFunction report)
    : main_(std::move(mainExecutor)),
      watcher_(std::move(watcher)),
      gate_(std::move(gate)),
      adapterVerified_(std::move(adapterVerified)),
      inspect_(std::move(inspect)),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      report_(std::move(report)) {}

// A sleeping loop holds only a weak pointer, so the detector can be destroyed while its loops
// still exist; cancelling tells them to end.
DesktopMeetingDetector::~DesktopMeetingDetector() {
    for (auto& [b, task] : tasks_) task.cancel();
}

void DesktopMeetingDetector::start() {
    if (started_) return;
    started_ = true;
    std::weak_ptr<DesktopMeetingDetector> weak = weak_from_this();
    // The detector owns the watcher and the watcher holds this handler, so a strong capture would
    // form a cycle that keeps both alive.
    watcher_->setChangeHandler([weak]() {
        if (auto self = weak.lock()) self->resyncRunningApplications();
    });
    // Applications that were already running may cause no change notice, so the first list is
    // fetched here.
    resyncRunningApplications();
}

void DesktopMeetingDetector::stop() {
    if (!started_) return;
    // Replaced before the maps are cleared, so that a later notice finds an empty handler and
    // cannot start loops again. No idle detections are emitted on this path. The inspections map
    // is left alone: after a new start, serializedInspection still waits for an inspection that is
    // running from before.
    watcher_->setChangeHandler([]() {});
    for (auto& [b, task] : tasks_) task.cancel();
    tasks_.clear();
    runningApps_.clear();
    candidateSinceMs_.clear();
    detections_.clear();
    capturedBundleIdentifiers_.clear();
    meetingWindowIdentities_.clear();
    meetingWindowCloseEvidence_.clear();
    lobbySeenMs_.clear();
    started_ = false;
}

void DesktopMeetingDetector::resyncRunningApplications() {
    std::map<std::string, DesktopRunningMeetingApplication, std::less<>> fresh;
    for (auto& application : watcher_->runningMeetingApplications()) {
        // The key is copied out first because the next statement moves the application it comes
        // from. If two processes share a bundle identifier, the one listed last wins.
        std::string key = application.bundleIdentifier;
        fresh.insert_or_assign(std::move(key), std::move(application));
    }
    for (const auto& [b, application] : fresh) {
        auto previous = runningApps_.find(b);
        // A change of process or of foreground restarts the loop, so the new one ticks at once
        // instead of waiting out a sleep chosen for the old situation. An unchanged application
        // keeps its loop and its rhythm.
        bool restart = previous == runningApps_.end() ||
                       previous->second.processIdentifier != application.processIdentifier ||
                       previous->second.isFrontmost != application.isFrontmost;
        runningApps_.insert_or_assign(b, application);
        if (!restart) continue;
        if (auto task = tasks_.find(b); task != tasks_.end()) {
            task->second.cancel();
            tasks_.erase(task);
        }
        tasks_.emplace(b, startTickLoop(b));
    }
    // Collected in a separate list because erasing from the map inside the loop over it would
    // invalidate the iterator in use.
    std::vector<std::string> gone;
    for (const auto& [b, application] : runningApps_) {
        if (!fresh.contains(b)) gone.push_back(b);
    }
    for (const auto& b : gone) {
        runningApps_.erase(b);
        if (auto task = tasks_.find(b); task != tasks_.end()) {
            task->second.cancel();
            tasks_.erase(task);
        }
        candidateSinceMs_.erase(b);
        capturedBundleIdentifiers_.erase(b);
        meetingWindowIdentities_.erase(b);
        meetingWindowCloseEvidence_.erase(b);
        lobbySeenMs_.erase(b);
        auto stored = detections_.find(b);
        // Without a stored detection nothing was announced for this application, so there is
        // nothing to take back with an idle one.
        if (stored == detections_.end()) continue;
        DesktopMeetingDetection idle;
        idle.provider = stored->second.provider;
        idle.bundleIdentifier = stored->second.bundleIdentifier;
        idle.processIdentifier = stored->second.processIdentifier;
        idle.state = DesktopDetectionState::idle;
        // The fields are copied out before the erase invalidates the iterator. The entry must go
        // before emit runs, since emit does not store idle detections and would leave the old one
        // behind.
        detections_.erase(stored);
        emit(idle, false);
    }
}

CaptureTask<void> DesktopMeetingDetector::startTickLoop(const std::string& bundleIdentifier) {
    std::weak_ptr<DesktopMeetingDetector> weak = weak_from_this();
    return CaptureTask<void>::spawn(main_, [weak, bundleIdentifier]() -> boost::asio::awaitable<void> {
        for (;;) {
            if (isCurrentTaskCancelled()) co_return;
            // The strong pointer is held only for the length of one tick. Cancellation is tested
            // before and after the tick, because a resync or stop can happen while the tick is
            // suspended.
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->tick(bundleIdentifier);
            if (isCurrentTaskCancelled()) co_return;
            // Read after the tick so that the state just emitted decides the pause. The sleeper is
            // then copied and the detector released, so a long sleep does not keep the detector
            // alive.
            int64_t interval = self->pollIntervalMs(bundleIdentifier);
            auto sleeper = self->sleeper_;
            self.reset();
            co_await sleeper->sleep(interval);
        }
    });
}

int64_t DesktopMeetingDetector::pollIntervalMs(const std::string& bundleIdentifier) const {
    if (auto stored = detections_.find(bundleIdentifier); stored != detections_.end()) {
        // In these states tick returns before inspecting, so the slow rhythm is used even when the
        // application is in front.
        if (stored->second.state == DesktopDetectionState::permissionMissing ||
            stored->second.state == DesktopDetectionState::unverified) {
            return backgroundPollMs;
        }
    }
    auto running = runningApps_.find(bundleIdentifier);
    return running != runningApps_.end() && running->second.isFrontmost ? foregroundPollMs : backgroundPollMs;
}

boost::asio::awaitable<std::optional<DesktopMeetingDetector::Inspection>> DesktopMeetingDetector::serializedInspection(
    const std::string& bundleIdentifier, MeetingObserverProvider provider, int32_t pid) {
    // One inspection per application at a time: a restarted loop waits for
    // the inspection its predecessor left running.
    for (;;) {
        auto running = inspections_.find(bundleIdentifier);
        if (running == inspections_.end() || running->second.isFinished()) break;
        // Copied because the map entry may be replaced during the wait. The loop then looks again,
        // as another waiter may have started its own inspection first.
        auto previous = running->second;
        co_await previous.join();
        if (isCurrentTaskCancelled()) co_return std::nullopt;
    }
    // The task captures this copy and no pointer to the detector, so it can finish on its own
    // after the loop that started it is cancelled.
    auto inspect = inspect_;
    // The inspection starts in a later work item: a loop cancelled before
    // then (the detector stopped, or the loop was restarted) has it skipped,
    // so that no loop inspects once `stop()` has returned.
    auto loop = CaptureFoundation::currentTask();
    auto task = CaptureTask<std::optional<Inspection>>::spawn(
        main_, [inspect, provider, pid, loop]() -> boost::asio::awaitable<std::optional<Inspection>> {
            if (loop && loop->isCancelled()) co_return std::nullopt;
            co_return co_await inspect(provider, pid);
        });
    inspections_.insert_or_assign(bundleIdentifier, task);
    std::optional<Inspection> result;
    co_await task.join();
    // A failed task leaves the result empty. The tick then treats the look as telling nothing
    // about the meeting window, and does not take it as proof that the window closed.
    if (!task.error()) result = task.result();
    co_return result;
}

// The identifier is taken by value so that the coroutine keeps its own copy across the suspension.
// Order matters: permission and adapter checks come first, then the inspection, then the captured
// case, a healthy control, the lobby and finally the plain candidate.
boost::asio::awaitable<void> DesktopMeetingDetector::tick(std::string b) {
    auto running = runningApps_.find(b);
    if (running == runningApps_.end()) co_return;
    const int32_t pid = running->second.processIdentifier;
    const bool frontmost = running->second.isFrontmost;
    auto provider = DesktopMeetingApplications::provider(b);
    if (!provider) co_return;
    // Taken before the inspection and used for the candidate and lobby periods; the evidence of a
    // closed window is timed with a fresh reading after the inspection.
    const int64_t tickTime = clock_->nowMilliseconds();
    const bool captured = capturedBundleIdentifiers_.contains(b);

    DesktopMeetingDetection base;
    base.provider = *provider;
    base.bundleIdentifier = b;
    base.processIdentifier = pid;
    base.foreground = frontmost;

    std::optional<MeetingObserverAdapterHealth> storedHealth;
    std::optional<bool> storedPresence;
    if (auto stored = detections_.find(b); stored != detections_.end()) {
        storedHealth = stored->second.health;
        storedPresence = stored->second.meetingWindowPresent;
    }

    if (!captured) {
        if (!gate_->isTrusted(false)) {
            // Dropping the period start keeps time spent without permission from counting towards
            // the grace that ends a meeting.
            candidateSinceMs_.erase(b);
            auto detection = base;
            detection.state = DesktopDetectionState::permissionMissing;
            emit(detection, false);
            co_return;
        }
        if (!adapterVerified_(*provider)) {
            candidateSinceMs_.erase(b);
            auto detection = base;
            detection.state = DesktopDetectionState::unverified;
            emit(detection, false);
            co_return;
        }
    } else if (!gate_->isTrusted(false) || !adapterVerified_(*provider)) {
        // During a capture, lost permission is not reported as a state of its own. The detection
        // stays captured and repeats the last known health and window presence, since no new look
        // was possible.
        candidateSinceMs_.erase(b);
        auto detection = base;
        detection.state = DesktopDetectionState::captured;
        detection.health = storedHealth;
        detection.meetingWindowPresent = storedPresence;
        emit(detection, false);
        co_return;
    }

    std::optional<Inspection> inspection = co_await serializedInspection(b, *provider, pid);
    if (isCurrentTaskCancelled()) co_return;
    // The resync may have run during the wait, so the old iterator cannot be used. A different
    // process means the result describes an application instance that is gone, and it is dropped.
    running = runningApps_.find(b);
    if (running == runningApps_.end() || running->second.processIdentifier != pid) co_return;
    base.foreground = running->second.isFrontmost;
    // Must run before the branches below return, also for a healthy result, because this call is
    // what records the identity of the meeting window for later comparison.
    auto confirmed = meetingWindowClosed(inspection, b, pid, clock_->nowMilliseconds());
    const bool healthyControl =
        inspection && inspection->health == DesktopMeetingHealth::healthy && inspection->control.has_value();

    if (captured) {
        auto detection = base;
        detection.state = DesktopDetectionState::captured;
        detection.health = storedHealth;
        if (healthyControl) {
            candidateSinceMs_.erase(b);
            // The state stays captured whatever the inspection shows; that the meeting's controls
            // are visible is told by this flag instead.
            detection.joinedWhileCaptured = true;
            detection.meetingWindowPresent = true;
            emit(detection, false);
        } else {
            emitCapturedEnd(b, detection, inspection, confirmed, tickTime);
        }
        co_return;
    }

    if (healthyControl) {
        lobbySeenMs_.erase(b);
        candidateSinceMs_.erase(b);
        auto detection = base;
        detection.state = base.foreground ? DesktopDetectionState::joined : DesktopDetectionState::joinedBackground;
        detection.health = MeetingObserverAdapterHealth::healthy;
        detection.meetingWindowPresent = true;
        emit(detection, false);
        co_return;
    }
    if (inspection && inspection->lobby) {
        candidateSinceMs_.erase(b);
        // Stamped again on each tick that sees the lobby, so the exit grace in emitCandidate
        // counts from the last sighting, not the first.
        lobbySeenMs_.insert_or_assign(b, tickTime);
        auto detection = base;
        detection.state = DesktopDetectionState::candidate;
        detection.health = MeetingObserverAdapterHealth::healthy;
        detection.lobby = true;
        detection.meetingWindowPresent = inspection->meetingWindowPresent;
        emit(detection, false);
        co_return;
    }
    emitCandidate(b, base, inspection, confirmed, tickTime);
}

void DesktopMeetingDetector::emitCandidate(const std::string& b, const DesktopMeetingDetection& base,
                                           const std::optional<Inspection>& inspection,
                                           std::optional<DesktopMeetingCloseReason> confirmed, int64_t tickTime) {
    auto detection = base;
    detection.state = DesktopDetectionState::candidate;
    detection.health = inspection ? adapterHealth(inspection->health) : MeetingObserverAdapterHealth::unsupported;

    std::optional<bool> wp;
    if (inspection) {
        wp = inspection->meetingWindowPresent;
        // Only a confirmed windowGone turns an unknown presence into false here. With controlsGone
        // the presence stays unknown and the grace period decides, unlike in emitCapturedEnd,
        // where either reason is enough.
        if (!wp && confirmed == DesktopMeetingCloseReason::windowGone) wp = false;
    }
    detection.meetingWindowPresent = wp;
    detection.meetingWindowOpen =
        wp == std::optional<bool>(true) && !inspection->scanIncomplete && inspection->minimizedWindowIdentities.empty();

    auto sinceIt = candidateSinceMs_.find(b);
    // The first candidate tick sets the start and later ones keep it, until a healthy control, the
    // lobby or a missing permission erases it.
    if (sinceIt == candidateSinceMs_.end()) sinceIt = candidateSinceMs_.emplace(b, tickTime).first;
    const int64_t periodStart = sinceIt->second;

    bool storedReported = false;
    if (auto stored = detections_.find(b); stored != detections_.end()) {
        storedReported = stored->second.controlsNotFoundReported;
    }
    // The stored flag is carried from one candidate detection to the next, so the log line gets
    // its controls_not_found mark on the first tick past the threshold and not on those after it.
    const bool newReport = !storedReported && since(tickTime, periodStart) >= controlsNotFoundReportMs;
    detection.controlsNotFoundReported = storedReported || newReport;

    auto lobby = lobbySeenMs_.find(b);
    // Shortly after the lobby the meeting's controls may not be there yet, so no end is declared
    // in this span, even if the window is known to be absent.
    if (lobby != lobbySeenMs_.end() && since(tickTime, lobby->second) < lobbyExitGraceMs) {
        detection.meetingEnded = false;
    } else if (!wp) {
        detection.meetingEnded = since(tickTime, periodStart) >= meetingWindowGraceMs;
    } else if (*wp || confirmed != DesktopMeetingCloseReason::windowGone) {
        // A visible window means the meeting goes on. A window the inspection itself reports
        // absent ends it at once, without a close reason.
        detection.meetingEnded = !*wp;
    } else {
        detection.meetingEnded = true;
        detection.closeReason = DesktopMeetingCloseReason::windowGone;
        // Moves the period start back by the whole grace, so the meeting stays ended if the next
        // look cannot tell. Taking a grace of 5000 as an example, a close at 60000 sets the start
        // to 55000, and an unknown presence at 61000 gives 6000, still past the grace.
        int64_t backdated = 0;
        if (__builtin_sub_overflow(tickTime, meetingWindowGraceMs, &backdated)) backdated = INT64_MIN;
        sinceIt->second = backdated;
    }
    // Separates an end that rests on a window known to be absent from one where only the grace ran
    // out.
    detection.meetingEndedByConfirmedClose = detection.meetingEnded && wp == std::optional<bool>(false);
    emit(detection, newReport);
}

void DesktopMeetingDetector::emitCapturedEnd(const std::string& b, DesktopMeetingDetection detection,
                                             const std::optional<Inspection>& inspection,
                                             std::optional<DesktopMeetingCloseReason> confirmed, int64_t tickTime) {
    std::optional<bool> wp = inspection ? inspection->meetingWindowPresent : std::nullopt;
    // The inspection's own answer comes first; a confirmed reason only fills in an unknown
    // presence. If neither says anything, the meeting ends once the grace has passed since the
    // first tick without a healthy control.
    if (!wp && confirmed) wp = false;
    auto sinceIt = candidateSinceMs_.find(b);
    if (sinceIt == candidateSinceMs_.end()) sinceIt = candidateSinceMs_.emplace(b, tickTime).first;
    detection.meetingWindowPresent = wp;
    if (!wp) {
        detection.meetingEnded = since(tickTime, sinceIt->second) >= meetingWindowGraceMs;
    } else {
        detection.meetingEnded = !*wp;
        detection.meetingEndedByConfirmedClose = !*wp;
        // May be empty, when the inspection reported the window absent before the evidence had
        // lasted long enough to be confirmed.
        if (!*wp) detection.closeReason = confirmed;
    }
    emit(detection, false);
}

void DesktopMeetingDetector::emit(const DesktopMeetingDetection& detection, bool controlsNotFoundReport) {
    const std::string& b = detection.bundleIdentifier;
    // Ticks mostly repeat the same outcome, so an equal detection is dropped and listeners hear of
    // changes only. The new one is stored before the callbacks run, so code they call already
    // finds the current state.
    if (auto stored = detections_.find(b); stored != detections_.end() && stored->second == detection) return;
    if (detection.state != DesktopDetectionState::idle) detections_.insert_or_assign(b, detection);
    std::string line = "event=desktop_meeting provider=";
    line += toString(detection.provider);
    line += " state=";
    line += toString(detection.state);
    line += " health=";
    line += detection.health ? toString(*detection.health) : std::string_view("none");
    line += " foreground=";
    line += detection.foreground ? "1" : "0";
    if (detection.lobby) line += " lobby=1";
    if (controlsNotFoundReport) line += " controls_not_found=1";
    if (report_) report_(line);
    if (onDetection_) onDetection_(detection);
}

std::optional<DesktopMeetingCloseReason> DesktopMeetingDetector::meetingWindowClosed(
    const std::optional<Inspection>& inspection, const std::string& b, int32_t pid, int64_t now) {
    if (!inspection) {
        // Evidence has to be unbroken: a look that failed, or one that contradicts the close,
        // starts the count again.
        meetingWindowCloseEvidence_.erase(b);
        return std::nullopt;
    }
    if (inspection->health == DesktopMeetingHealth::healthy && inspection->controlWindowIdentity) {
        // Remembers the window that holds the control together with the windows listed beside it,
        // as the reference for later looks. A newer healthy look replaces it.
        meetingWindowIdentities_.insert_or_assign(
            b, MeetingWindowRecord{pid, *inspection->controlWindowIdentity,
                                   std::set<uint64_t>(inspection->windowIdentities.begin(),
                                                      inspection->windowIdentities.end())});
    }
    auto record = meetingWindowIdentities_.find(b);
    auto contains = [](const std::vector<uint64_t>& list, uint64_t token) {
        return std::find(list.begin(), list.end(), token) != list.end();
    };
    // A close is considered only for the recorded process, after a complete scan that could read
    // the window list and found no control. A recorded window that is minimized or modal still
    // exists, so it does not count as closed either.
    if (record == meetingWindowIdentities_.end() || record->second.pid != pid || inspection->scanIncomplete ||
        inspection->windowsAttributeAbsent || inspection->windows != 0 || inspection->control ||
        contains(inspection->minimizedWindowIdentities, record->second.token) ||
        contains(inspection->modalWindowIdentities, record->second.token)) {
        meetingWindowCloseEvidence_.erase(b);
        return std::nullopt;
    }
    DesktopMeetingCloseReason reason = DesktopMeetingCloseReason::controlsGone;
    if (!contains(inspection->windowIdentities, record->second.token)) {
        // The window counts as gone only if no new window has appeared. With window 2 recorded
        // among 1, 2 and 3, a list of 1 and 3 means windowGone, as does an empty list. A list of 1
        // and 9 stays controlsGone, because 9 could be the meeting under a new token.
        bool subset = std::all_of(inspection->windowIdentities.begin(), inspection->windowIdentities.end(),
                                  [&](uint64_t token) { return record->second.listed.contains(token); });
        if (subset) reason = DesktopMeetingCloseReason::windowGone;
    }
    auto evidence = meetingWindowCloseEvidence_.find(b);
    int64_t start = now;
    // The start is kept only while the reason stays the same. controlsGone at 1000 followed by
    // windowGone at 1500 counts from 1500, since the two reasons have separate thresholds.
    if (evidence != meetingWindowCloseEvidence_.end() && evidence->second.reason == reason) start = evidence->second.since;
    meetingWindowCloseEvidence_.insert_or_assign(b, CloseEvidence{start, reason});
    const int64_t threshold =
        reason == DesktopMeetingCloseReason::windowGone ? windowGoneConfirmMs : meetingWindowCloseConfirmMs;
    if (since(now, start) < threshold) return std::nullopt;
    return reason;
}

}  // namespace CaptureClientCore
