#pragma once

// Which device-change monitor belongs to which microphone session, and in
// which phase it is: listeners being registered (installing), registered,
// being stopped (stopping), or no claim. A claim in installing or
// registered blocks every new claim; each claim gets the next instance
// number, and handlers and completions of an older instance find the claim
// changed and do nothing. A monitor whose stop is under way or that was
// abandoned (a call on it missed its deadline) is never claimed again,
// until a late answer of its stop frees it.
//
// A plain value: its owner guards it (the source's lock) and makes every
// monitor call outside that lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "capture_capability/CoreAudioDeviceChangeMonitor.h"

namespace CaptureClientCore {

class MicrophoneMonitorClaim {
public:
    using Monitor = std::shared_ptr<CaptureCapability::AudioDeviceChangeMonitoring>;
    using Factory = std::function<Monitor()>;

    enum class Phase { none, installing, registered, stopping };

    struct Claimed {
        Monitor monitor;
        int64_t instance = 0;
    };
    struct ClaimOutcome {
        enum class Kind { notClaimed, abandonedInstance, claimed } kind = Kind::notClaimed;
        std::optional<Claimed> claimed;
    };

    // The first monitor (may be null) and the factory of later ones (may be empty).
    MicrophoneMonitorClaim(Monitor first, Factory factory);

    Phase phase() const { return phase_; }
    std::optional<int64_t> session() const;
    std::optional<int64_t> instance() const;
    int64_t monitorGeneration() const { return monitorGeneration_; }
    const Monitor& currentMonitor() const { return current_; }
    size_t stoppingCount() const { return stopping_.size(); }
    size_t abandonedCount() const { return abandoned_.size(); }

    // Claims the current monitor (or a new one from the factory) for a
    // session: not claimed while installing or registered, or without a
    // monitor; an abandoned monitor is dropped and refused.
    ClaimOutcome claim(int64_t session);
    // Listeners registered in time: installing(instance) becomes registered.
    void markRegistered(int64_t instance);
    // Whether a handler of `instance` for `session` may still act: the claim
    // is installing, registered or stopping with that instance, and the
    // session is the owner's current one.
    bool handlerMayAct(int64_t instance, int64_t session, int64_t currentSession) const;

    // Begins a stop: only a registered claim (of `session`, when given) with
    // a current monitor. The monitor leaves the current slot and is blocked
    // from claims while it stops.
    std::optional<Claimed> beginStop(std::optional<int64_t> session);
    // The stop answered in time (success or error alike).
    void stopAnsweredInTime(const Monitor& monitor, int64_t instance);
    // A stop that had missed its deadline answered after all: the monitor is
    // forgotten everywhere and may be claimed again.
    void stopAnsweredLate(const Monitor& monitor);
    // Sets a monitor aside after a call on it missed its deadline (or its
    // registration failed); true when it did (the owner then logs and asks
    // for a re-registration).
    bool abandon(const Monitor& monitor, int64_t instance);

private:
    bool isBlocked(const Monitor& monitor) const;
    static void erase(std::vector<Monitor>& list, const Monitor& monitor);
    static bool contains(const std::vector<Monitor>& list, const Monitor& monitor);

    Monitor current_;
    const Factory factory_;
    Phase phase_ = Phase::none;
    int64_t session_ = 0;
    int64_t instance_ = 0;
    int64_t monitorGeneration_ = 0;
    std::vector<Monitor> stopping_;
    std::vector<Monitor> abandoned_;
    std::set<const void*> blockedIdentities_;
};

// Re-registration requests of one session: at most two are scheduled; the
// first refusal after that is reported once ("outcome=leaked attempts=2").
class MicrophoneMonitorReregistrationBudget {
public:
    static constexpr int64_t maximumAttempts = 2;
    enum class Decision { schedule, refuseAndReportLeak, refuse };

    // `alreadyPending`: a re-registration is queued (nothing is counted).
    Decision request(int64_t session, bool alreadyPending);
    int64_t attempts() const { return attempts_; }

private:
    int64_t session_ = 0;
    int64_t attempts_ = 0;
};

}  // namespace CaptureClientCore
