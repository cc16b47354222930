#pragma once

// Keeps two microphone switches in agreement: the local mute the desktop
// app applies on this computer and the meeting page's microphone that the
// browser extension observes and controls.
//
// `MeetingMicrophoneSyncCoordinator` is an actor and a pure decision
// engine: it is told about bindings, page observations, local intents and
// outcomes, and answers with effects for its owner to carry out (mute or
// unmute locally, send a microphone command to the page). It owns no timer
// and does no input or output. Two fencing tokens guard it against stale
// calls: an ownership (non-zero, given with each binding) and an owner
// epoch (a counter of the owner's intents).
//
// Every operation runs to completion on the actor's strand without
// suspension. `MeetingMicrophoneSyncState` is the actor's state with its
// decisions; the actor runs each of them on its strand.
//
// Binding is any equatable value naming the meeting document. The member
// definitions are in MeetingMicrophoneSyncCoordinatorImpl.h; this library
// instantiates them for MeetingObserverDocumentBinding, other binding types
// include that header in one .cpp and instantiate there.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/bridge/MeetingObserverCommandResult.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "foundation/async/CaptureActor.h"

namespace CaptureClientCore {

template <class Binding>
struct MeetingMicrophoneSyncCommand {
    Binding binding;
    std::string commandId;  // decimal generation, "-", upper-case UUID
    MeetingObserverMicrophoneState desiredState = MeetingObserverMicrophoneState::muted;

    bool operator==(const MeetingMicrophoneSyncCommand&) const = default;
};

template <class Binding>
struct MeetingMicrophoneSyncEffect {
    struct SetLocalMicrophoneMuted {
        bool muted = false;
        bool operator==(const SetLocalMicrophoneMuted&) const = default;
    };
    struct Send {
        MeetingMicrophoneSyncCommand<Binding> command;
        bool operator==(const Send&) const = default;
    };

    std::variant<SetLocalMicrophoneMuted, Send> value;

    static MeetingMicrophoneSyncEffect setLocalMicrophoneMuted(bool muted) {
        return MeetingMicrophoneSyncEffect{SetLocalMicrophoneMuted{muted}};
    }
    static MeetingMicrophoneSyncEffect send(MeetingMicrophoneSyncCommand<Binding> command) {
        return MeetingMicrophoneSyncEffect{Send{std::move(command)}};
    }

    const SetLocalMicrophoneMuted* localMute() const { return std::get_if<SetLocalMicrophoneMuted>(&value); }
    const Send* sent() const { return std::get_if<Send>(&value); }

    bool operator==(const MeetingMicrophoneSyncEffect&) const = default;
};

struct MeetingMicrophoneSyncSnapshot {
    bool isBound = false;
    bool localMicrophoneMuted = false;
    MeetingObserverMicrophoneState pageState = MeetingObserverMicrophoneState::unknown;
    std::optional<std::string> pendingCommandId;
    int64_t revision = 0;
    int64_t localMuteRetryDelayMs = 0;
    uint64_t ownership = 0;
    uint64_t invalidatedThroughOwnership = 0;
    uint64_t ownerIntentEpoch = 0;

    bool operator==(const MeetingMicrophoneSyncSnapshot&) const = default;
};

// The coordinator's state and decisions. Not thread-safe by itself: the
// actor below runs it on one strand.
template <class Binding>
class MeetingMicrophoneSyncState {
public:
    using Command = MeetingMicrophoneSyncCommand<Binding>;
    using Effect = MeetingMicrophoneSyncEffect<Binding>;
    using Effects = std::vector<Effect>;

    static constexpr int64_t initialLocalMuteBackoffMs = 2000;
    static constexpr int64_t maximumLocalMuteBackoffMs = 30000;

    explicit MeetingMicrophoneSyncState(std::shared_ptr<const CaptureClock> clock);

    Effects bind(const Binding& binding, MeetingObserverMicrophoneState pageState, int64_t revision,
                 std::optional<bool> localMicrophoneMuted, bool holdingLocalMute, std::optional<uint64_t> ownership);
    Effects localIntent(bool muted);
    std::optional<Effects> localIntentIfOwned(bool muted, uint64_t ownership, uint64_t ownerEpoch);
    void installOwnerIntent(bool muted, uint64_t ownership, uint64_t ownerEpoch);
    Effects observe(const Binding& binding, MeetingObserverMicrophoneState pageState, int64_t revision,
                    const std::optional<MeetingObserverCommandResult>& commandResult,
                    std::optional<uint64_t> ownership, std::optional<uint64_t> ownerEpoch);
    Effects commandTimedOut(const std::string& commandId, std::optional<uint64_t> ownership);
    void synchronizeLocalMicrophoneState(bool muted, bool mutationFailed, std::optional<uint64_t> ownership);
    Effects retryLocalMuteIfDue(std::optional<uint64_t> ownership, std::optional<uint64_t> ownerEpoch);
    Effects documentClosed(std::optional<uint64_t> ownership, std::optional<uint64_t> ownerEpoch);
    Effects observerLost(std::optional<uint64_t> ownership);
    void invalidate(uint64_t throughOwnership);
    void invalidateForStopOrQuit();
    MeetingMicrophoneSyncSnapshot snapshot() const;

private:
    struct Pending {
        uint64_t generation = 0;
        Command command;
    };

    Command makeCommand(const Binding& binding, MeetingObserverMicrophoneState desiredState);
    Effects dispatchQueuedIfNeeded();
    void clearBinding();
    bool accepts(std::optional<uint64_t> ownership) const;
    bool isOwner(uint64_t ownership) const;
    bool isBelowOwnerFloor(std::optional<uint64_t> ownerEpoch) const;
    bool canEmitLocalMuteRetry() const;
    void armLocalMuteBackoff();
    void resetLocalMuteBackoff();
    bool isLive() const { return !terminated_ && binding_.has_value(); }

    std::optional<Binding> binding_;
    uint64_t generation_ = 0;
    int64_t latestRevision_ = 0;
    MeetingObserverMicrophoneState pageState_ = MeetingObserverMicrophoneState::unknown;
    bool localMicrophoneMuted_ = false;
    bool desiredLocalMicrophoneMuted_ = false;
    bool holdsLocalUnmute_ = false;
    bool holdsLocalMute_ = false;
    bool holdsCloseFence_ = false;
    std::optional<Pending> pending_;
    std::optional<MeetingObserverMicrophoneState> queuedDesiredState_;
    bool terminated_ = false;
    uint64_t ownership_ = 0;
    uint64_t ownershipHighWater_ = 0;
    uint64_t invalidatedThrough_ = 0;
    uint64_t ownerIntentEpoch_ = 0;
    std::shared_ptr<const CaptureClock> clock_;
    int64_t nextLocalMuteRetryAtMs_ = 0;
    int64_t localMuteBackoffMs_ = initialLocalMuteBackoffMs;
};

// The actor. Each member hops onto the actor's strand and runs the
// matching decision of MeetingMicrophoneSyncState there.
template <class Binding>
class MeetingMicrophoneSyncCoordinator final : public CaptureFoundation::CaptureActor {
public:
    using Command = MeetingMicrophoneSyncCommand<Binding>;
    using Effect = MeetingMicrophoneSyncEffect<Binding>;
    using Effects = std::vector<Effect>;

    static std::shared_ptr<MeetingMicrophoneSyncCoordinator> create(CaptureFoundation::CaptureRuntime& runtime,
                                                                    std::shared_ptr<const CaptureClock> clock);

    // True unless the page state is `live`.
    static bool initialMicrophoneMuted(MeetingObserverMicrophoneState pageState) {
        return pageState != MeetingObserverMicrophoneState::live;
    }

    boost::asio::awaitable<Effects> bind(Binding binding, MeetingObserverMicrophoneState pageState,
                                         int64_t revision, std::optional<bool> localMicrophoneMuted,
                                         bool holdingLocalMute, std::optional<uint64_t> ownership);
    boost::asio::awaitable<Effects> localIntent(bool muted);
    boost::asio::awaitable<std::optional<Effects>> localIntentIfOwned(bool muted, uint64_t ownership,
                                                                      uint64_t ownerEpoch);
    boost::asio::awaitable<void> installOwnerIntent(bool muted, uint64_t ownership, uint64_t ownerEpoch);
    boost::asio::awaitable<Effects> observe(Binding binding, MeetingObserverMicrophoneState pageState,
                                            int64_t revision, std::optional<MeetingObserverCommandResult> commandResult,
                                            std::optional<uint64_t> ownership, std::optional<uint64_t> ownerEpoch);
    boost::asio::awaitable<Effects> commandTimedOut(std::string commandId, std::optional<uint64_t> ownership);
    boost::asio::awaitable<void> synchronizeLocalMicrophoneState(bool muted, bool mutationFailed,
                                                                 std::optional<uint64_t> ownership);
    boost::asio::awaitable<Effects> retryLocalMuteIfDue(std::optional<uint64_t> ownership,
                                                        std::optional<uint64_t> ownerEpoch);
    boost::asio::awaitable<Effects> documentClosed(std::optional<uint64_t> ownership,
                                                   std::optional<uint64_t> ownerEpoch);
    boost::asio::awaitable<Effects> observerLost(std::optional<uint64_t> ownership);
    boost::asio::awaitable<void> invalidate(uint64_t throughOwnership);
    boost::asio::awaitable<void> invalidateForStopOrQuit();
    boost::asio::awaitable<MeetingMicrophoneSyncSnapshot> snapshot();

private:
    MeetingMicrophoneSyncCoordinator(CaptureFoundation::CaptureRuntime& runtime,
                                     std::shared_ptr<const CaptureClock> clock);

    MeetingMicrophoneSyncState<Binding> state_;
};

extern template class MeetingMicrophoneSyncState<MeetingObserverDocumentBinding>;
extern template class MeetingMicrophoneSyncCoordinator<MeetingObserverDocumentBinding>;

}  // namespace CaptureClientCore
