// Microphone mute intents, the observer document binding and the observer
// recovery pause: session state of the user's meeting, made durable before
// it counts.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/pilot/LaneRecorder.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace SessionSupport;

namespace {

const char* muteWord(bool muted) { return muted ? "muted" : "live"; }

}  // namespace

// The bool tells the caller whether the intent changed the saved mute state. A stale or redundant
// intent gives false, and a state that could not be saved is thrown. The work runs inside isolated
// because applyMicrophoneMuteIntent asserts it.
boost::asio::awaitable<bool> CaptureSessionController::setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource source,
                                                                          uint64_t sequence, std::string syncDirection,
                                                                          int64_t syncRevision) {
    return isolated([this, muted, source, sequence, syncDirection, syncRevision]() -> boost::asio::awaitable<bool> {
        co_return co_await applyMicrophoneMuteIntent(muted, source, sequence, syncDirection, syncRevision);
    });
}

// For callers that have no sequence of their own. It takes one more than the legacy counter, which
// applyMicrophoneMuteIntent raises to at least the sequence it accepts. After an intent with
// sequence 7 this one goes out as 8 and passes the stale check.
boost::asio::awaitable<void> CaptureSessionController::setMicrophoneMuted(bool muted) {
    return isolated([this, muted]() -> boost::asio::awaitable<void> {
        CaptureFoundation::checkCancellation();
        // At the top of uint64_t the sum is empty and the call is refused. A wrapped 0 would be
        // dropped as stale without the caller hearing of it.
        std::optional<uint64_t> next = CaptureFoundation::checkedAdd(legacyMicrophoneMuteIntentSequence_, uint64_t{1});
        if (!next) throw CaptureClientError::invalidState();
        legacyMicrophoneMuteIntentSequence_ = *next;
        co_await applyMicrophoneMuteIntent(muted, CaptureMicrophoneMuteSource::hud, *next, "app",
                                           CaptureClientRuntime::syncRevision(*next));
    });
}

boost::asio::awaitable<bool> CaptureSessionController::applyMicrophoneMuteIntent(bool muted,
                                                                                 CaptureMicrophoneMuteSource source,
                                                                                 uint64_t sequence,
                                                                                 std::string syncDirection,
                                                                                 int64_t syncRevision) {
    assertIsolated(__func__);
    if (!isRunningLifecycle(lifecycle_) || !session_ || sources_.count(CaptureSourceKind::microphone) == 0) {
        throw CaptureClientError::invalidState();
    }
    // After sequence 5, a repeated 5 or a late 4 is dropped before the gate is touched, so an
    // older intent cannot undo a newer one.
    if (sequence <= lastMicrophoneMuteIntentSequence_) co_return false;
    const uint64_t previousLast = lastMicrophoneMuteIntentSequence_;
    const uint64_t previousLegacy = legacyMicrophoneMuteIntentSequence_;
    // The sequence counts as accepted before the state is compared. A "live" intent with sequence
    // 9 on a live microphone changes nothing, yet a "muted" one with sequence 8 arriving after it
    // is dropped.
    lastMicrophoneMuteIntentSequence_ = sequence;
    legacyMicrophoneMuteIntentSequence_ = std::max(legacyMicrophoneMuteIntentSequence_, sequence);
    if (session_->microphoneIsMuted == muted) co_return false;

    const bool previousMuted = session_->microphoneIsMuted;
    // The change is made on copies of the mixer and the session, so the members keep their old
    // values until the outcome of the save is known. Only a mute alters the mixer copy.
    MeetingAudioMixer preparedMixer = meetingMixer_;
    if (muted) preparedMixer.muteMicrophone();
    CaptureSession preparedSession = *session_;
    preparedSession.microphoneIsMuted = muted;
    // The gate switches ahead of the save, in both directions, so an unmute that cannot be saved
    // has to set it back below.
    microphonePacketGate_.setMuted(muted);

    auto logLine = [&](const char* outcome, bool state) {
        CaptureDiagnostics::event("microphone_sync",
                                  "direction=" + syncDirection + " desired=" + muteWord(muted) + " outcome=" + outcome +
                                      " lifecycle=" + std::string(lifecycleName(lifecycle_)) +
                                      " revision=" + std::to_string(syncRevision) + " state=" + muteWord(state) +
                                      " source=" + std::string(toString(source)) + " seq=" + std::to_string(sequence));
    };

    // Both writes must succeed. If the second throws, the first may already be stored, which is
    // why each failure branch below deals with the mixer state again.
    bool persisted = true;
    try {
        persistMeetingMixState(preparedMixer, preparedSession);
        persistence_->save(currentRecord(preparedSession));
    } catch (...) {
        persisted = false;
    }
    if (persisted) {
        std::optional<std::pair<int64_t, int64_t>> zeroed;
        if (muted) {
            // Read from the mixer as it was before the mute, so this must come before the
            // assignment below. The range runs from the lowest start to 100 past the highest:
            // starts 1000, 1100 and 1200 give 1000 to 1300. With no windows the event carries no
            // range, and the saturating add keeps a very large start from wrapping.
            const std::vector<int64_t> starts = meetingMixer_.windowStarts();
            if (!starts.empty()) {
                const auto [lowest, highest] = std::minmax_element(starts.begin(), starts.end());
                zeroed = std::make_pair(*lowest, CaptureFoundation::saturatingAdd(*highest, int64_t{100}));
            }
        }
        meetingMixer_ = preparedMixer;
        session_ = preparedSession;
        if (laneRecorder_) {
            LaneRecorderEvent event;
            event.kind = "mute";
            event.wallMs = clock_->nowMilliseconds();
            event.muted = muted;
            if (zeroed) {
                event.zeroedFromMs = zeroed->first;
                event.zeroedToMs = zeroed->second;
            }
            laneRecorder_->recordEvent(event);
        }
        logLine("applied", muted);
        co_return true;
    }

    if (muted) {
        // A mute fails closed: the microphone stays muted in the gate, the
        // mix lane and the session, the accepted sequence stands, and the
        // record is written with the next save. The spool may still hold the
        // mixer before the mute: it is saved before the next mixed frame,
        // whose audio must be the render of the state the spool holds.
        meetingMixer_ = preparedMixer;
        meetingMixStateUnsaved_ = true;
        session_ = preparedSession;
        logLine("persist_failed", true);
        // The caller gets an error although the mute is in force. Sending the same sequence again
        // returns false, because it still counts as accepted.
        throw CaptureClientError::stopPersistenceFailed();
    }
    // A failed unmute is undone. The mixer and session members were not replaced yet, so only the
    // gate and the two counters go back, and the same sequence can be tried again.
    microphonePacketGate_.setMuted(previousMuted);
    lastMicrophoneMuteIntentSequence_ = previousLast;
    legacyMicrophoneMuteIntentSequence_ = previousLegacy;
    // Writes the muted state again, over whatever part of the unmute was stored. A second failure
    // is swallowed because the caller gets the same error either way.
    try {
        persistMeetingMixState();
        persistence_->save(currentRecord(*session_));
    } catch (...) {
    }
    logLine("persist_failed", previousMuted);
    throw CaptureClientError::stopPersistenceFailed();
}

// A binding may change in its other details, but its provider and locator must match the handoff's
// observer binding. An equal binding returns without a save. The session is changed first because
// the record is built from it, and the previous binding returns if the save fails.
boost::asio::awaitable<void> CaptureSessionController::updateMeetingObserverDocumentBinding(
    MeetingObserverDocumentBinding binding) {
    return isolated([this, binding]() -> boost::asio::awaitable<void> {
        if (!isRunningLifecycle(lifecycle_) || !session_ || !handoff_ || !handoff_->observerBinding ||
            binding.provider != handoff_->observerBinding->provider || binding.locator != handoff_->observerBinding->locator) {
            throw CaptureClientError::invalidState();
        }
        if (session_->observerDocumentBinding == binding) co_return;
        const std::optional<MeetingObserverDocumentBinding> previous = session_->observerDocumentBinding;
        session_->observerDocumentBinding = binding;
        try {
            persistence_->save(currentRecord(*session_));
        } catch (...) {
            session_->observerDocumentBinding = previous;
            throw CaptureClientError::stopPersistenceFailed();
        }
    });
}

// This method only raises the flag, and a second call returns without saving. Clearing it after a
// failed save restores the earlier value, since a raised flag has already returned, and lets the
// caller try again.
boost::asio::awaitable<void> CaptureSessionController::markObserverLinkedRecoveryPause() {
    return isolated([this]() -> boost::asio::awaitable<void> {
        if (!isRunningLifecycle(lifecycle_) || !session_) throw CaptureClientError::invalidState();
        if (session_->observerLinkedRecoveryPause) co_return;
        session_->observerLinkedRecoveryPause = true;
        try {
            persistence_->save(currentRecord(*session_));
        } catch (...) {
            session_->observerLinkedRecoveryPause = false;
            throw CaptureClientError::stopPersistenceFailed();
        }
    });
}

}  // namespace CaptureClientCore
