/*
 * Takes one monitor at a time through claim, registration and stop, while stops of earlier
 * monitors may still be unanswered. The instance number from claim ties later calls to that claim,
 * so a completion for an older one leaves the newer phase alone. Stopping and abandoned monitors
 * are blocked by address; the two lists keep them alive meanwhile, so a blocked address cannot be
 * reused by a new object.
 */
#include "CaptureClientCore/sources/MicrophoneMonitorClaim.h"

#include <algorithm>

namespace CaptureClientCore {

MicrophoneMonitorClaim::MicrophoneMonitorClaim(Monitor first, Factory factory)
    : current_(std::move(first)), factory_(std::move(factory)) {}

std::optional<int64_t> MicrophoneMonitorClaim::session() const {
    // A stopping claim has no session here, although instance() still answers its number.
    if (phase_ == Phase::installing || phase_ == Phase::registered) return session_;
    return std::nullopt;
}

std::optional<int64_t> MicrophoneMonitorClaim::instance() const {
    if (phase_ == Phase::none) return std::nullopt;
    return instance_;
}

bool MicrophoneMonitorClaim::contains(const std::vector<Monitor>& list, const Monitor& monitor) {
    return std::find(list.begin(), list.end(), monitor) != list.end();
}

void MicrophoneMonitorClaim::erase(std::vector<Monitor>& list, const Monitor& monitor) {
    list.erase(std::remove(list.begin(), list.end(), monitor), list.end());
}

bool MicrophoneMonitorClaim::isBlocked(const Monitor& monitor) const {
    return blockedIdentities_.count(monitor.get()) > 0;
}

MicrophoneMonitorClaim::ClaimOutcome MicrophoneMonitorClaim::claim(int64_t session) {
    using Kind = ClaimOutcome::Kind;
    // Stopping does not block: a new claim may begin while the old stop runs, and it takes over
    // phase_ and instance_.
    if (phase_ == Phase::installing || phase_ == Phase::registered) return {Kind::notClaimed, std::nullopt};
    if (!current_ && factory_) current_ = factory_();
    if (!current_) return {Kind::notClaimed, std::nullopt};
    if (isBlocked(current_)) {
        // Emptying the slot lets the next claim ask the factory again.
        current_.reset();
        return {Kind::abandonedInstance, std::nullopt};
    }
    monitorGeneration_ += 1;
    phase_ = Phase::installing;
    session_ = session;
    instance_ = monitorGeneration_;
    return {Kind::claimed, Claimed{current_, instance_}};
}

void MicrophoneMonitorClaim::markRegistered(int64_t instance) {
    if (phase_ == Phase::installing && instance_ == instance) phase_ = Phase::registered;
}

bool MicrophoneMonitorClaim::handlerMayAct(int64_t instance, int64_t session, int64_t currentSession) const {
    return phase_ != Phase::none && instance_ == instance && session == currentSession;
}

std::optional<MicrophoneMonitorClaim::Claimed> MicrophoneMonitorClaim::beginStop(std::optional<int64_t> session) {
    // A claim still installing cannot be stopped this way; the caller gets none and nothing
    // changes.
    if (phase_ != Phase::registered || (session && *session != session_) || !current_) return std::nullopt;
    Claimed stopping{std::move(current_), instance_};
    current_.reset();
    phase_ = Phase::stopping;
    stopping_.push_back(stopping.monitor);
    blockedIdentities_.insert(stopping.monitor.get());
    return stopping;
}

void MicrophoneMonitorClaim::stopAnsweredInTime(const Monitor& monitor, int64_t instance) {
    // If instance 3 is stopping and a claim has since made 4, the answer for 3 leaves the phase
    // untouched.
    if (phase_ == Phase::stopping && instance_ == instance) phase_ = Phase::none;
    erase(stopping_, monitor);
    // An abandoned monitor stays blocked even now; only stopAnsweredLate lifts that.
    if (!contains(abandoned_, monitor)) blockedIdentities_.erase(monitor.get());
}

void MicrophoneMonitorClaim::stopAnsweredLate(const Monitor& monitor) {
    erase(stopping_, monitor);
    erase(abandoned_, monitor);
    blockedIdentities_.erase(monitor.get());
}

bool MicrophoneMonitorClaim::abandon(const Monitor& monitor, int64_t instance) {
    if (phase_ == Phase::stopping && instance_ == instance) {
        phase_ = Phase::none;
    } else if (instance == monitorGeneration_ && monitor && monitor == current_) {
        // Here the monitor never reached a stop: it must belong to the newest claim and still sit
        // in the current slot.
        phase_ = Phase::none;
        current_.reset();
    } else {
        // A stop overtaken by a newer claim ends here; its monitor stays blocked through the entry
        // made by beginStop.
        return false;
    }
    abandoned_.push_back(monitor);
    blockedIdentities_.insert(monitor.get());
    return true;
}

MicrophoneMonitorReregistrationBudget::Decision MicrophoneMonitorReregistrationBudget::request(int64_t session,
                                                                                              bool alreadyPending) {
    if (session != session_) {
        session_ = session;
        attempts_ = 0;
    }
    if (attempts_ >= maximumAttempts) {
        // Two requests are scheduled and raise the count to 2; the third reports the leak and
        // stores 3, so later ones get a plain refusal.
        if (attempts_ == maximumAttempts) {
            attempts_ = maximumAttempts + 1;
            return Decision::refuseAndReportLeak;
        }
        return Decision::refuse;
    }
    // Tested after the limit, so a request made while one is still queued can be the one that
    // reports the leak.
    if (alreadyPending) return Decision::refuse;
    attempts_ += 1;
    return Decision::schedule;
}

}  // namespace CaptureClientCore
