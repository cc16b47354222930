#pragma once

// The interface through which the desktop app drives a capture session.
// The session controller implements it. Every requirement is asynchronous;
// those with a default below need not be overridden. A conformer that
// overrides one overload of `start` or `setMicrophoneMuted` brings the
// others into scope with `using CaptureClientRuntime::start;` (and
// likewise), as C++ name hiding demands.
//
// The conformer serializes its operations; callers may call any
// requirement from any task.
//
// Each requirement also says what the session controller does with it: the
// lifecycle states (CaptureClientLifecycle) in which it acts and what it
// throws. "Running" means active, degraded or reconnecting. Errors are
// CaptureClientError cases unless named otherwise; "spool errors" are the
// spool's failures as the controller maps them (spoolUnavailable,
// spoolCorrupt, spoolFull). What the gateway and the transport raise (a
// handshake, a finalize request) reaches the app unchanged unless said
// otherwise.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/model/CaptureClientSnapshot.h"
#include "CaptureClientCore/model/CaptureHandoff.h"
#include "CaptureClientCore/model/CaptureMicrophoneMuteSource.h"
#include "CaptureClientCore/model/CaptureReadiness.h"
#include "CaptureClientCore/model/CaptureSessionRestorePolicy.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSourceRebindSelection.h"

namespace CaptureClientCore {

class CaptureClientRuntime {
public:
    virtual ~CaptureClientRuntime() = default;

    // 1. The engine's current picture. Any state; never fails.
    virtual boost::asio::awaitable<CaptureClientSnapshot> snapshot() = 0;
    // 2. Asks every source of the plan whether a session could start; the
    // controller keeps the answer for its snapshot. Any state; never fails.
    virtual boost::asio::awaitable<CaptureReadiness> readiness(CaptureHandoff handoff) = 0;
    // 3. Begins a session from a handoff. The controller runs requirement 4
    // with `initialMicrophoneMuted` false.
    virtual boost::asio::awaitable<void> start(CaptureHandoff handoff, CaptureSessionRestorePolicy restorationPolicy) = 0;
    // 4. Default: fails with invalidState when `initialMicrophoneMuted` is
    // true, otherwise runs requirement 3.
    // The controller starts only while idle, with no other start in flight
    // and before its shutdown; otherwise invalidState, with nothing changed.
    // It returns normally when the session runs, when the gateway had
    // already stopped the session (the stop is then carried out), and when
    // the session became terminal while its sources started. It throws:
    // invalidState when the spool already holds a stop for the session;
    // invalidSourceSet for a retired two-lane session; invalidHandoff when
    // the handoff lacks the "handshake" or "stream" operation; notReady;
    // identityUnavailable; the handshake's and its validation's errors
    // (after the retries of a fresh start); spool errors and
    // gapReconciliationUnavailable; CaptureSpoolError::corrupt for a restored
    // mix behind the gateway; stopPersistenceFailed when the session record
    // or a stop the gateway asked for cannot be saved; the persistence
    // store's load error; the errors of the sources' start; the cancellation
    // error. A failure before the handshake leaves the controller idle; a
    // later one leaves it idle or in error, as the step that failed decides.
    virtual boost::asio::awaitable<void> start(CaptureHandoff handoff, CaptureSessionRestorePolicy restorationPolicy,
                                               bool initialMicrophoneMuted);
    // 5. Records the app's wait before the start and the host time the start
    // began, for diagnostics. Default: does nothing.
    // The controller keeps them (a wait below 0 as 0) for the next start.
    // Any state; never fails.
    virtual boost::asio::awaitable<void> setStartTimingContext(int64_t prepareStartWaitMs,
                                                               std::optional<uint64_t> startOriginNanoseconds);
    // 6. Resumes what the persisted record allows.
    // The controller prunes the spool's expired sessions (unless a start is
    // in flight) and acts only while idle; in every other state it then
    // returns without doing anything. It also does nothing without a
    // persisted record, for a record whose session is stopping or ended,
    // for one not to be restored (policy none, a journaled stop, an
    // intentional quit), and without a handoff of the record's session and
    // meeting. With such a handoff, a session persisted in error is ended
    // (its stop journaled as a crash) and left to finalize; a session whose
    // stop the spool holds is taken over as stopped; a stop-only handoff
    // restores the session for its stop alone; any other resumes capture
    // through requirement 4.
    // Throws: invalidState when a start is in flight and the record would
    // be acted on; invalidSourceSet when the stored session does not fit the
    // source plan (or is a retired two-lane one); invalidHandoff,
    // identityUnavailable and CaptureSpoolError::corrupt from a stop-only
    // restoration, which then leaves the controller as it found it; spool
    // errors; the persistence store's errors; the start's errors.
    virtual boost::asio::awaitable<void> restoreOnAppLaunch(std::optional<CaptureHandoff> handoff) = 0;
    // 7, 8. Stop for the user, or because the app quits.
    // The controller stops while running, or in error when no source is
    // still capturing; without a session, and while idle, stopping or ended,
    // it throws invalidState. A stop already journaled and handed to a
    // finalization job returns at once while stopping or ended (the
    // persisted record's load error is thrown unchanged). intentionalQuit
    // cancels pending finalization retries first, even when it then fails.
    // A stop ends the session (ended); a failed finalization does not fail
    // it, its retries are scheduled instead. Throws stopPersistenceFailed
    // when the stop cannot be journaled, and the stop path's own errors
    // (invalidState without a handoff, the failed save of the ended
    // session); after either the controller is in error with its sources
    // fenced.
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual boost::asio::awaitable<void> intentionalQuit() = 0;
    // 9. Forces a new gateway connection.
    // The controller first waits for a credential rotation in flight, then
    // acts only while running, with a session and a handoff and no source
    // replacement in progress; otherwise invalidState. A stop the spool
    // already holds for the session ends the session instead, without error.
    // While connected it first replaces the sources that do not capture.
    // Throws: invalidState (also when the session stops during the back-off);
    // spool errors; the source replacement's errors (requirement 10); the
    // reconnect's own errors (gateway, protocol and transport errors
    // unchanged; gatewayTerminal after the session is fenced for lost
    // authority); the cancellation error. A terminal provider failure fences
    // the session and returns normally.
    virtual boost::asio::awaitable<void> reconnect() = 0;
    // 10, 11. Replace a source instance; give the source's new epoch.
    // The controller first waits, bounded, for a replacement already
    // running. It replaces only while running, with a session and a
    // configured source of the kind, and no other replacement in progress;
    // otherwise invalidState, with nothing changed. rebindSource throws
    // invalidState before anything else for a selection of the other kind,
    // and for a source that cannot rebind. Throws also: invalidState without
    // a handoff (the new epoch is kept, the source marked not capturing);
    // sourceNotResponding(kind) when the old instance's stop or the new
    // one's start misses its deadline (the lane is then degraded);
    // invalidState when authority is lost or
    // the gateway reports the session stopped meanwhile; the handshake's,
    // validation's and acknowledgements' errors (gatewayTerminal fences the
    // session); stopPersistenceFailed when the gateway reports the session
    // stopped and the stop cannot be journaled; the start's error; the
    // persistence store's save error.
    virtual boost::asio::awaitable<int64_t> restartSource(CaptureSourceKind kind) = 0;
    virtual boost::asio::awaitable<int64_t> rebindSource(CaptureSourceKind kind,
                                                         CaptureSourceRebindSelection selection) = 0;
    // 12. Default: fails with invalidState.
    // The controller throws the cancellation error when its task is already
    // cancelled, then runs requirement 13 for the app's HUD with the next
    // of its own sequence numbers (invalidState when that would overflow).
    virtual boost::asio::awaitable<void> setMicrophoneMuted(bool muted);
    // 13. Applies a change only when its sequence is newer than the last
    // applied one; gives whether it applied it. Default: runs requirement 12
    // and gives true.
    // The controller acts only while running, with a session and a
    // microphone source; otherwise invalidState. A stale sequence, or a mute
    // already as asked, gives false. Throws stopPersistenceFailed when the
    // new mute cannot be saved, after putting the old one back.
    virtual boost::asio::awaitable<bool> setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource source,
                                                            uint64_t sequence, std::string syncDirection,
                                                            int64_t syncRevision);
    // 14, 15. Record the observed page document / a recovery pause in the
    // session. Default: fail with invalidState.
    // The controller acts only while running with a session; a document
    // binding also needs a handoff whose observer binding has the same
    // provider and locator. Otherwise invalidState. What is already recorded
    // changes nothing. Throws stopPersistenceFailed when the session record
    // cannot be saved, after putting the old value back.
    virtual boost::asio::awaitable<void> updateMeetingObserverDocumentBinding(MeetingObserverDocumentBinding binding);
    virtual boost::asio::awaitable<void> markObserverLinkedRecoveryPause();
    // 16. Finishes a stopped session with the gateway.
    // The controller joins a finalization already running and gives its
    // outcome; otherwise it runs one attempt. It checks no lifecycle: it
    // acts on the persisted record of a stopped session (its stop journaled,
    // the session stopping or ended) and takes that session over. While the
    // engine is idle (after a relaunch) it first reads the persisted retry
    // budget: a spent one takes the session over and returns at once.
    // When the gateway takes the finalization over (transcript recovery) it
    // returns normally. Throws: invalidSourceSet for a retired two-lane
    // record, and the store's load error, before anything else;
    // stopPersistenceFailed when, idle, it cannot read the record twice;
    // invalidState for an invalid handoff, no record or one of
    // another session or meeting, no journaled stop, a session neither
    // stopping nor ended, a spool stop that differs, or another
    // installation; identityUnavailable; spool errors;
    // transportProtocolMismatch; the gateway's and the transport's client
    // errors; finalizationFailed when the attempt misses its deadline, the
    // gateway gives up on its job, or the attempt fails with anything but a
    // client error (a failed save included); the cancellation error when the
    // caller's task is cancelled. A failure once the attempt has reached the
    // gateway leaves finalization pending and schedules retries within the
    // budget.
    virtual boost::asio::awaitable<void> finalizeStoppedSession(CaptureHandoff handoff) = 0;
    // 17. Default: runs requirement 16.
    // The controller first refuses a retired two-lane record
    // (invalidSourceSet, the budget left as it was), then clears the retry
    // budget, so the retry starts a fresh one, and finalizes as requirement
    // 16 does without consulting a persisted budget. Throws what 16 throws.
    virtual boost::asio::awaitable<void> retryFinalization(CaptureHandoff handoff);
    // 18. Settles with the gateway, without audio, a consumed session: one
    // of which the engine holds nothing (no session, audio or record). It
    // changes no state of the engine.
    // The controller acts only while idle, or in error when nothing of the
    // session is owned locally; otherwise, and for an invalid handoff or one
    // without the "stop" operation, invalidState. Throws: invalidSourceSet
    // for a retired two-lane record; the persistence or spool read error of
    // the ownership check; the handshake's and the finalize request's
    // errors, after the transport is closed (transcriptRecoveryRequired,
    // when nothing is owned locally, returns normally instead); the
    // handshake validation's errors; transportProtocolMismatch when the
    // gateway reports the session still active.
    virtual boost::asio::awaitable<void> reconcileConsumedSession(CaptureHandoff handoff) = 0;

    // Not a requirement: runs requirement 13 with the source's sync
    // direction ("app", "page", "desktop") and the sequence as revision,
    // capped at the largest signed 64-bit integer.
    boost::asio::awaitable<bool> setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource source,
                                                    uint64_t sequence);

    // The revision that stands for a sequence: the sequence, or INT64_MAX
    // when it is larger.
    static int64_t syncRevision(uint64_t sequence);
};

}  // namespace CaptureClientCore
