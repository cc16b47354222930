/*
 * Decides when to mute locally and when to command the page, and runs those decisions on an
 * actor's strand. A bind opens a session and settles the starting state; intents and page
 * observations then update the holds, the desired mute and the command slots, and return effects.
 * One command is in flight at a time, with one more wish queued behind it. The local mute is
 * recorded as soon as its effect is emitted, so the owner must report the real outcome through
 * synchronizeLocalMicrophoneState. Clearing the binding ends the session, while the ownership
 * fences survive it.
 */
#pragma once

// Member definitions of MeetingMicrophoneSyncState and
// MeetingMicrophoneSyncCoordinator. Include in the one .cpp that
// instantiates them for a binding type.

#include <algorithm>

#include "CaptureClientCore/bridge/MeetingMicrophoneSyncCoordinator.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Text.h"
#include "foundation/Uuid.h"

namespace CaptureClientCore {

// ---- State ----------------------------------------------------------------

template <class Binding>
MeetingMicrophoneSyncState<Binding>::MeetingMicrophoneSyncState(std::shared_ptr<const CaptureClock> clock)
    : clock_(std::move(clock)) {}

// A call without a token passes unfenced; a call that brings one must match the current binding's
// token.
template <class Binding>
bool MeetingMicrophoneSyncState<Binding>::accepts(std::optional<uint64_t> ownership) const {
    return !ownership || isOwner(*ownership);
}

// Zero is stored while nothing is bound or when a bind came without a token, so it must not count
// as a match.
template <class Binding>
bool MeetingMicrophoneSyncState<Binding>::isOwner(uint64_t ownership) const {
    return ownership != 0 && ownership == ownership_;
}

// The floor itself still passes: with ownerIntentEpoch_ at 5, epoch 4 is refused, while 5 or no
// epoch goes through.
template <class Binding>
bool MeetingMicrophoneSyncState<Binding>::isBelowOwnerFloor(std::optional<uint64_t> ownerEpoch) const {
    return ownerEpoch && *ownerEpoch < ownerIntentEpoch_;
}

template <class Binding>
bool MeetingMicrophoneSyncState<Binding>::canEmitLocalMuteRetry() const {
    return clock_->nowMilliseconds() >= nextLocalMuteRetryAtMs_;
}

// The current delay sets the deadline before it is doubled for the next failure, so repeated
// failures wait 2000, 4000, 8000, 16000 and then 30000 ms, because 32000 is capped.
template <class Binding>
void MeetingMicrophoneSyncState<Binding>::armLocalMuteBackoff() {
    nextLocalMuteRetryAtMs_ = CaptureFoundation::saturatingAdd(clock_->nowMilliseconds(), localMuteBackoffMs_);
    localMuteBackoffMs_ =
        std::min(CaptureFoundation::saturatingMul(localMuteBackoffMs_, 2), maximumLocalMuteBackoffMs);
}

template <class Binding>
void MeetingMicrophoneSyncState<Binding>::resetLocalMuteBackoff() {
    nextLocalMuteRetryAtMs_ = 0;
    localMuteBackoffMs_ = initialLocalMuteBackoffMs;
}

// Overwrites pending_, so callers first make sure that no command is in flight. The stored copy
// keeps the same id as the returned one, and observe and commandTimedOut recognise the command by
// it.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Command MeetingMicrophoneSyncState<Binding>::makeCommand(
    const Binding& binding, MeetingObserverMicrophoneState desiredState) {
    generation_ += 1;
    Command command{binding,
                    std::to_string(generation_) + "-" +
                        CaptureFoundation::text::uppercased(CaptureFoundation::Uuid::random().toString()),
                    desiredState};
    pending_ = Pending{generation_, command};
    return command;
}

// Sends the queued wish once the pending slot is free. Code that resets pending_ while the binding
// stays in use calls this afterwards, or the wish would wait for a later event.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::dispatchQueuedIfNeeded() {
    Effects effects;
    if (!pending_ && queuedDesiredState_ && binding_) {
        const auto state = *queuedDesiredState_;
        queuedDesiredState_.reset();
        effects.push_back(Effect::send(makeCommand(*binding_, state)));
    }
    return effects;
}

// Ends the session but keeps invalidatedThrough_, ownershipHighWater_ and ownerIntentEpoch_, so
// tokens and epochs from before stay refused after a later bind. The last known local mute and
// page state also remain visible in snapshots.
template <class Binding>
void MeetingMicrophoneSyncState<Binding>::clearBinding() {
    terminated_ = true;
    binding_.reset();
    pending_.reset();
    queuedDesiredState_.reset();
    holdsLocalUnmute_ = false;
    holdsLocalMute_ = false;
    holdsCloseFence_ = false;
    desiredLocalMicrophoneMuted_ = false;
    ownership_ = 0;
    // Leaves a gap in the command numbers: if the last command was number 4, the next binding's
    // first one is number 6.
    generation_ += 1;
    resetLocalMuteBackoff();
}

// Replaces any earlier binding and picks the starting mute: a muted page or a held mute wins, a
// live page unmutes, and an unknown page adopts the local state. The owner epoch floor carries
// over from the previous binding.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::bind(
    const Binding& binding, MeetingObserverMicrophoneState pageState, int64_t revision,
    std::optional<bool> localMicrophoneMuted, bool holdingLocalMute, std::optional<uint64_t> ownership) {
    if (ownership) {
        // Each token can bind once, and in rising order: after 7, both 7 and 6 are refused and 8
        // is accepted. Token 0 is refused too, as both marks start at 0. A refusal leaves the
        // current binding untouched.
        if (invalidatedThrough_ >= *ownership || ownershipHighWater_ >= *ownership) return {};
        ownershipHighWater_ = *ownership;
    }
    ownership_ = ownership.value_or(0);

    binding_ = binding;
    pageState_ = pageState;
    // A negative revision becomes 0, so the first observation after it needs revision 1 or higher.
    latestRevision_ = std::max<int64_t>(revision, 0);
    pending_.reset();
    queuedDesiredState_.reset();
    holdsLocalUnmute_ = false;
    holdsCloseFence_ = false;
    terminated_ = false;
    // Reads the old hold before replacing it: a mute held under the previous binding carries over
    // to a new document, unless that page is already muted and nothing is left to hold.
    holdsLocalMute_ = pageState != MeetingObserverMicrophoneState::muted && (holdingLocalMute || holdsLocalMute_);
    resetLocalMuteBackoff();

    // An unreported local state counts as muted. With a live page and no hold this yields an
    // unmute effect; with a muted page it yields none.
    const bool reported = localMicrophoneMuted.value_or(true);
    Effects effects;
    if (pageState == MeetingObserverMicrophoneState::muted ||
        (pageState == MeetingObserverMicrophoneState::live && holdsLocalMute_)) {
        desiredLocalMicrophoneMuted_ = true;
        localMicrophoneMuted_ = true;
        if (!reported) effects.push_back(Effect::setLocalMicrophoneMuted(true));
    } else if (pageState == MeetingObserverMicrophoneState::live) {
        desiredLocalMicrophoneMuted_ = false;
        localMicrophoneMuted_ = false;
        if (reported) effects.push_back(Effect::setLocalMicrophoneMuted(false));
    } else {
        // An unknown page gives no reason to change anything, so the local state becomes the
        // desired one and no effect is emitted.
        desiredLocalMicrophoneMuted_ = reported;
        localMicrophoneMuted_ = reported;
    }
    return effects;
}

// Applies the user's choice to both sides. The local effect is emitted only on a change, but the
// page is commanded even if it was last seen in the wanted state.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::localIntent(bool muted) {
    Effects effects;
    if (!isLive()) return effects;
    holdsLocalUnmute_ = !muted;
    holdsLocalMute_ = muted;
    desiredLocalMicrophoneMuted_ = muted;
    if (localMicrophoneMuted_ != muted) {
        localMicrophoneMuted_ = muted;
        effects.push_back(Effect::setLocalMicrophoneMuted(muted));
    }
    const auto desiredState = muted ? MeetingObserverMicrophoneState::muted : MeetingObserverMicrophoneState::live;
    if (!pending_) {
        effects.push_back(Effect::send(makeCommand(*binding_, desiredState)));
    } else {
        // The single slot keeps only the newest wish: with a mute in flight, a request for live
        // followed by one for muted leaves muted queued.
        queuedDesiredState_ = desiredState;
    }
    return effects;
}

// Tells refusal from acceptance: nullopt means the intent was not applied, while an empty list
// means it was applied but needs no effect now, as when the local state already matches and a
// command is in flight.
template <class Binding>
std::optional<typename MeetingMicrophoneSyncState<Binding>::Effects>
MeetingMicrophoneSyncState<Binding>::localIntentIfOwned(bool muted, uint64_t ownership, uint64_t ownerEpoch) {
    if (!isLive() || !isOwner(ownership) || ownerEpoch < ownerIntentEpoch_) return std::nullopt;
    ownerIntentEpoch_ = ownerEpoch;
    return localIntent(muted);
}

// Records an intent ahead of its effects: it raises the epoch floor and sets the holds, so
// observations carrying an older epoch are dropped from here on. It leaves localMicrophoneMuted_
// alone, so a following localIntentIfOwned with the same epoch is still accepted and emits the
// change.
template <class Binding>
void MeetingMicrophoneSyncState<Binding>::installOwnerIntent(bool muted, uint64_t ownership, uint64_t ownerEpoch) {
    if (!isLive() || !isOwner(ownership) || ownerEpoch <= ownerIntentEpoch_) return;
    ownerIntentEpoch_ = ownerEpoch;
    holdsLocalUnmute_ = !muted;
    holdsLocalMute_ = muted;
    desiredLocalMicrophoneMuted_ = muted;
}

// Folds one page report into the state: stale reports are dropped, then the result of the pending
// command is handled, then the page's state is weighed against the holds, and last a queued
// command may go out.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::observe(
    const Binding& binding, MeetingObserverMicrophoneState pageState, int64_t revision,
    const std::optional<MeetingObserverCommandResult>& commandResult, std::optional<uint64_t> ownership,
    std::optional<uint64_t> ownerEpoch) {
    using State = MeetingObserverMicrophoneState;
    // Revisions must rise strictly: after a bind at revision 5, a report with 5 is ignored and one
    // with 6 is taken.
    if (terminated_ || !accepts(ownership) || isBelowOwnerFloor(ownerEpoch) || !binding_ || !(*binding_ == binding) ||
        revision <= latestRevision_) {
        return {};
    }
    // Stored before the command result is looked at, so the early returns below also use up the
    // revision and update the page state.
    latestRevision_ = revision;
    const State previous = pageState_;
    pageState_ = pageState;

    // A result for an earlier command does not match, so its outcome is ignored while the reported
    // page state still counts.
    const bool matched = pending_ && commandResult && commandResult->commandId == pending_->command.commandId;
    // The command could not be carried out, so the slot is freed for the queued wish. The local
    // microphone is left as it is.
    if (matched && commandResult->outcome == MeetingObserverCommandOutcome::unavailable) {
        pending_.reset();
        return dispatchQueuedIfNeeded();
    }
    if (matched && commandResult->outcome == MeetingObserverCommandOutcome::dispatched &&
        commandResult->observedState == State::muted && pageState == State::muted &&
        pending_->command.desiredState == State::muted && queuedDesiredState_ == State::live &&
        !desiredLocalMicrophoneMuted_ && !holdsLocalMute_ && !holdsCloseFence_ && !localMicrophoneMuted_) {
        // The page followed our mute while the owner already asked for the
        // unmute: keep holding the unmute and send it now.
        holdsLocalUnmute_ = true;
        // Returning here skips the live-to-muted step below, which would drop the unmute hold and
        // mute the computer. Example: mute is sent, the user unmutes and live is queued, then the
        // page reports muted; the queued live command goes out and the local microphone stays on.
        pending_.reset();
        return dispatchQueuedIfNeeded();
    }

    Effects effects;
    if (pageState == State::muted) {
        // The page is muted now, so neither a held mute nor the close fence has anything left to
        // guard against.
        holdsLocalMute_ = false;
        holdsCloseFence_ = false;
        bool mayEmit = false;
        // A change from live to muted is followed at once: it overrides a held unmute and ignores
        // any retry deadline.
        if (previous == State::live) {
            holdsLocalUnmute_ = false;
            resetLocalMuteBackoff();
            desiredLocalMicrophoneMuted_ = true;
            mayEmit = true;
        } else if (previous == State::unknown && !holdsLocalUnmute_) {
            resetLocalMuteBackoff();
            desiredLocalMicrophoneMuted_ = true;
            mayEmit = true;
        } else {
            // Reached on a repeated muted report, or on the first one after unknown while an
            // unmute is held. The hold keeps the desired value untouched, so a page that has not
            // yet followed the unmute does not mute the computer again.
            if (!holdsLocalUnmute_) desiredLocalMicrophoneMuted_ = true;
            // After a failed local mute, repeated reports may emit it again, but not before the
            // backoff deadline.
            mayEmit = canEmitLocalMuteRetry();
        }
        if (!localMicrophoneMuted_ && mayEmit && desiredLocalMicrophoneMuted_) {
            localMicrophoneMuted_ = true;
            effects.push_back(Effect::setLocalMicrophoneMuted(true));
        }
        // A muted page fulfils a pending mute even without a matching result. A pending live
        // command stays in its slot.
        if (pending_ && pending_->command.desiredState == State::muted) pending_.reset();
    } else if (pageState == State::live) {
        // The page has gone live, so the held unmute has done its work.
        holdsLocalUnmute_ = false;
        const bool keepMuted = holdsLocalMute_ || holdsCloseFence_;
        const bool queuedMute = queuedDesiredState_ == State::muted;
        // A held mute, the close fence or a queued mute means that muted is still wanted, so a
        // live page must not turn the desired state around.
        if (!holdsLocalMute_ && !holdsCloseFence_ && !queuedMute) desiredLocalMicrophoneMuted_ = false;
        // A live report alone does not free a pending live command; it takes the command's own
        // result or commandTimedOut.
        if (matched &&
            (commandResult->outcome == MeetingObserverCommandOutcome::alreadySatisfied ||
             commandResult->outcome == MeetingObserverCommandOutcome::dispatched) &&
            pending_->command.desiredState == State::live) {
            pending_.reset();
        }
        // A page that was already live does not unmute the computer again.
        if (localMicrophoneMuted_ && !keepMuted && !queuedMute &&
            (previous == State::muted || previous == State::unknown)) {
            localMicrophoneMuted_ = false;
            effects.push_back(Effect::setLocalMicrophoneMuted(false));
        }
    }
    // Also runs for an unknown page. The local effect comes first in the list and the page command
    // after it.
    auto dispatched = dispatchQueuedIfNeeded();
    effects.insert(effects.end(), dispatched.begin(), dispatched.end());
    return effects;
}

// Comparing ids makes a late timer harmless once its command was answered or replaced. The
// timed-out command is not repeated and the local mute is not rolled back; only a queued wish
// follows.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::commandTimedOut(
    const std::string& commandId, std::optional<uint64_t> ownership) {
    if (!accepts(ownership) || !pending_ || pending_->command.commandId != commandId) return {};
    pending_.reset();
    return dispatchQueuedIfNeeded();
}

// Replaces the assumed local state with the real one. The desired state is not touched, so a
// failed mute leaves desired muted and actual unmuted, the mismatch that retryLocalMuteIfDue looks
// for.
template <class Binding>
void MeetingMicrophoneSyncState<Binding>::synchronizeLocalMicrophoneState(bool muted, bool mutationFailed,
                                                                          std::optional<uint64_t> ownership) {
    if (!isLive() || !accepts(ownership)) return;
    localMicrophoneMuted_ = muted;
    if (mutationFailed) {
        // A first failure at 10000 ms sets the deadline to 12000; a second one at 12000 sets it to
        // 16000.
        armLocalMuteBackoff();
    } else {
        resetLocalMuteBackoff();
    }
}

// Repeats only a mute that is wanted but not in force; a failed unmute is not repeated here.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::retryLocalMuteIfDue(
    std::optional<uint64_t> ownership, std::optional<uint64_t> ownerEpoch) {
    if (!isLive() || !accepts(ownership) || isBelowOwnerFloor(ownerEpoch)) return {};
    if (!desiredLocalMicrophoneMuted_ || localMicrophoneMuted_) return {};
    // Marked as muted right away, so another call returns nothing until
    // synchronizeLocalMicrophoneState reports the microphone unmuted again.
    localMicrophoneMuted_ = true;
    return {Effect::setLocalMicrophoneMuted(true)};
}

// Mutes even if the microphone is already recorded as muted. The binding stays, and the close
// fence keeps a later live report from unmuting until the page reports muted or the binding is
// replaced or cleared.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::documentClosed(
    std::optional<uint64_t> ownership, std::optional<uint64_t> ownerEpoch) {
    if (!isLive() || !accepts(ownership) || isBelowOwnerFloor(ownerEpoch)) return {};
    holdsLocalUnmute_ = false;
    holdsCloseFence_ = true;
    desiredLocalMicrophoneMuted_ = true;
    localMicrophoneMuted_ = true;
    return {Effect::setLocalMicrophoneMuted(true)};
}

// Forgets commands whose answers can no longer be expected, but keeps the binding, the holds and
// the local mute. With the page state unknown, the next live report may unmute as after a fresh
// bind, though it still needs a higher revision.
template <class Binding>
typename MeetingMicrophoneSyncState<Binding>::Effects MeetingMicrophoneSyncState<Binding>::observerLost(
    std::optional<uint64_t> ownership) {
    if (!isLive() || !accepts(ownership)) return {};
    pending_.reset();
    queuedDesiredState_.reset();
    pageState_ = MeetingObserverMicrophoneState::unknown;
    return {};
}

// The mark never goes down, and a newer binding survives: with ownership 7, a call with 6 only
// raises the mark, while 7 also clears. A binding made without a token is cleared by any value.
template <class Binding>
void MeetingMicrophoneSyncState<Binding>::invalidate(uint64_t throughOwnership) {
    invalidatedThrough_ = std::max(invalidatedThrough_, throughOwnership);
    if (throughOwnership >= ownership_) clearBinding();
}

// Clears whatever is bound without raising the invalidation mark. Tokens already used stay refused
// through ownershipHighWater_, and a higher one can bind again.
template <class Binding>
void MeetingMicrophoneSyncState<Binding>::invalidateForStopOrQuit() {
    clearBinding();
}

template <class Binding>
MeetingMicrophoneSyncSnapshot MeetingMicrophoneSyncState<Binding>::snapshot() const {
    MeetingMicrophoneSyncSnapshot snapshot;
    snapshot.isBound = binding_.has_value() && !terminated_;
    snapshot.localMicrophoneMuted = localMicrophoneMuted_;
    snapshot.pageState = pageState_;
    if (pending_) snapshot.pendingCommandId = pending_->command.commandId;
    snapshot.revision = latestRevision_;
    // A deadline of 12000 read at 11500 gives 500 ms. After a reset the deadline is 0, the
    // difference is not positive, and the delay is reported as 0.
    const int64_t delay = CaptureFoundation::saturatingSub(nextLocalMuteRetryAtMs_, clock_->nowMilliseconds());
    snapshot.localMuteRetryDelayMs = delay < 1 ? 0 : delay;
    snapshot.ownership = ownership_;
    snapshot.invalidatedThroughOwnership = invalidatedThrough_;
    snapshot.ownerIntentEpoch = ownerIntentEpoch_;
    return snapshot;
}

// ---- Actor ----------------------------------------------------------------

template <class Binding>
MeetingMicrophoneSyncCoordinator<Binding>::MeetingMicrophoneSyncCoordinator(
    CaptureFoundation::CaptureRuntime& runtime, std::shared_ptr<const CaptureClock> clock)
    : CaptureActor(runtime), state_(std::move(clock)) {}

// The constructor is private, which std::make_shared cannot reach, so the object is created with
// new inside the class.
template <class Binding>
std::shared_ptr<MeetingMicrophoneSyncCoordinator<Binding>> MeetingMicrophoneSyncCoordinator<Binding>::create(
    CaptureFoundation::CaptureRuntime& runtime, std::shared_ptr<const CaptureClock> clock) {
    return std::shared_ptr<MeetingMicrophoneSyncCoordinator>(
        new MeetingMicrophoneSyncCoordinator(runtime, std::move(clock)));
}

// Arguments are taken by value and moved into the lambda, because the awaitable may run after the
// caller's own objects are gone.
template <class Binding>
boost::asio::awaitable<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>
MeetingMicrophoneSyncCoordinator<Binding>::bind(Binding binding, MeetingObserverMicrophoneState pageState,
                                                int64_t revision, std::optional<bool> localMicrophoneMuted,
                                                bool holdingLocalMute, std::optional<uint64_t> ownership) {
    return isolated([this, binding = std::move(binding), pageState, revision, localMicrophoneMuted, holdingLocalMute,
                     ownership]() -> boost::asio::awaitable<Effects> {
        co_return state_.bind(binding, pageState, revision, localMicrophoneMuted, holdingLocalMute, ownership);
    });
}

template <class Binding>
boost::asio::awaitable<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>
MeetingMicrophoneSyncCoordinator<Binding>::localIntent(bool muted) {
    return isolated([this, muted]() -> boost::asio::awaitable<Effects> { co_return state_.localIntent(muted); });
}

template <class Binding>
boost::asio::awaitable<std::optional<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>>
MeetingMicrophoneSyncCoordinator<Binding>::localIntentIfOwned(bool muted, uint64_t ownership, uint64_t ownerEpoch) {
    return isolated([this, muted, ownership, ownerEpoch]() -> boost::asio::awaitable<std::optional<Effects>> {
        co_return state_.localIntentIfOwned(muted, ownership, ownerEpoch);
    });
}

// The co_return in the lambda, here and in the other void members, is what makes it a coroutine;
// without it the body would not return an awaitable.
template <class Binding>
boost::asio::awaitable<void> MeetingMicrophoneSyncCoordinator<Binding>::installOwnerIntent(bool muted,
                                                                                          uint64_t ownership,
                                                                                          uint64_t ownerEpoch) {
    return isolated([this, muted, ownership, ownerEpoch]() -> boost::asio::awaitable<void> {
        state_.installOwnerIntent(muted, ownership, ownerEpoch);
        co_return;
    });
}

// Tokens, epoch and revision are checked when the work runs on the strand, so a report is judged
// by the state at that moment and not at the time of the call.
template <class Binding>
boost::asio::awaitable<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>
MeetingMicrophoneSyncCoordinator<Binding>::observe(Binding binding, MeetingObserverMicrophoneState pageState,
                                                   int64_t revision,
                                                   std::optional<MeetingObserverCommandResult> commandResult,
                                                   std::optional<uint64_t> ownership,
                                                   std::optional<uint64_t> ownerEpoch) {
    return isolated([this, binding = std::move(binding), pageState, revision, commandResult = std::move(commandResult),
                     ownership, ownerEpoch]() -> boost::asio::awaitable<Effects> {
        co_return state_.observe(binding, pageState, revision, commandResult, ownership, ownerEpoch);
    });
}

template <class Binding>
boost::asio::awaitable<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>
MeetingMicrophoneSyncCoordinator<Binding>::commandTimedOut(std::string commandId, std::optional<uint64_t> ownership) {
    return isolated([this, commandId = std::move(commandId), ownership]() -> boost::asio::awaitable<Effects> {
        co_return state_.commandTimedOut(commandId, ownership);
    });
}

template <class Binding>
boost::asio::awaitable<void> MeetingMicrophoneSyncCoordinator<Binding>::synchronizeLocalMicrophoneState(
    bool muted, bool mutationFailed, std::optional<uint64_t> ownership) {
    return isolated([this, muted, mutationFailed, ownership]() -> boost::asio::awaitable<void> {
        state_.synchronizeLocalMicrophoneState(muted, mutationFailed, ownership);
        co_return;
    });
}

template <class Binding>
boost::asio::awaitable<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>
MeetingMicrophoneSyncCoordinator<Binding>::retryLocalMuteIfDue(std::optional<uint64_t> ownership,
                                                               std::optional<uint64_t> ownerEpoch) {
    return isolated([this, ownership, ownerEpoch]() -> boost::asio::awaitable<Effects> {
        co_return state_.retryLocalMuteIfDue(ownership, ownerEpoch);
    });
}

template <class Binding>
boost::asio::awaitable<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>
MeetingMicrophoneSyncCoordinator<Binding>::documentClosed(std::optional<uint64_t> ownership,
                                                          std::optional<uint64_t> ownerEpoch) {
    return isolated([this, ownership, ownerEpoch]() -> boost::asio::awaitable<Effects> {
        co_return state_.documentClosed(ownership, ownerEpoch);
    });
}

template <class Binding>
boost::asio::awaitable<typename MeetingMicrophoneSyncCoordinator<Binding>::Effects>
MeetingMicrophoneSyncCoordinator<Binding>::observerLost(std::optional<uint64_t> ownership) {
    return isolated(
        [this, ownership]() -> boost::asio::awaitable<Effects> { co_return state_.observerLost(ownership); });
}

template <class Binding>
boost::asio::awaitable<void> MeetingMicrophoneSyncCoordinator<Binding>::invalidate(uint64_t throughOwnership) {
    return isolated([this, throughOwnership]() -> boost::asio::awaitable<void> {
        state_.invalidate(throughOwnership);
        co_return;
    });
}

template <class Binding>
boost::asio::awaitable<void> MeetingMicrophoneSyncCoordinator<Binding>::invalidateForStopOrQuit() {
    return isolated([this]() -> boost::asio::awaitable<void> {
        state_.invalidateForStopOrQuit();
        co_return;
    });
}

// All fields are copied in one run on the strand, so they describe the same moment; the state may
// have moved on by the time the caller reads them.
template <class Binding>
boost::asio::awaitable<MeetingMicrophoneSyncSnapshot> MeetingMicrophoneSyncCoordinator<Binding>::snapshot() {
    return isolated(
        [this]() -> boost::asio::awaitable<MeetingMicrophoneSyncSnapshot> { co_return state_.snapshot(); });
}

}  // namespace CaptureClientCore
