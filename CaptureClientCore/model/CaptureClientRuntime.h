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

    // 1. The engine's current picture.
    virtual boost::asio::awaitable<CaptureClientSnapshot> snapshot() = 0;
    // 2. Asks every source of the plan whether a session could start.
    virtual boost::asio::awaitable<CaptureReadiness> readiness(CaptureHandoff handoff) = 0;
    // 3. Begins a session from a handoff.
    virtual boost::asio::awaitable<void> start(CaptureHandoff handoff, CaptureSessionRestorePolicy restorationPolicy) = 0;
    // 4. Default: fails with invalidState when `initialMicrophoneMuted` is
    // true, otherwise runs requirement 3.
    virtual boost::asio::awaitable<void> start(CaptureHandoff handoff, CaptureSessionRestorePolicy restorationPolicy,
                                               bool initialMicrophoneMuted);
    // 5. Records the app's wait before the start and the host time the start
    // began, for diagnostics. Default: does nothing.
    virtual boost::asio::awaitable<void> setStartTimingContext(int64_t prepareStartWaitMs,
                                                               std::optional<uint64_t> startOriginNanoseconds);
    // 6. Resumes what the persisted record allows.
    virtual boost::asio::awaitable<void> restoreOnAppLaunch(std::optional<CaptureHandoff> handoff) = 0;
    // 7, 8. Stop for the user, or because the app quits.
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual boost::asio::awaitable<void> intentionalQuit() = 0;
    // 9. Forces a new gateway connection.
    virtual boost::asio::awaitable<void> reconnect() = 0;
    // 10, 11. Replace a source instance; give the source's new epoch.
    virtual boost::asio::awaitable<int64_t> restartSource(CaptureSourceKind kind) = 0;
    virtual boost::asio::awaitable<int64_t> rebindSource(CaptureSourceKind kind,
                                                         CaptureSourceRebindSelection selection) = 0;
    // 12. Default: fails with invalidState.
    virtual boost::asio::awaitable<void> setMicrophoneMuted(bool muted);
    // 13. Applies a change only when its sequence is newer than the last
    // applied one; gives whether it applied it. Default: runs requirement 12
    // and gives true.
    virtual boost::asio::awaitable<bool> setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource source,
                                                            uint64_t sequence, std::string syncDirection,
                                                            int64_t syncRevision);
    // 14, 15. Record the observed page document / a recovery pause in the
    // session. Default: fail with invalidState.
    virtual boost::asio::awaitable<void> updateMeetingObserverDocumentBinding(MeetingObserverDocumentBinding binding);
    virtual boost::asio::awaitable<void> markObserverLinkedRecoveryPause();
    // 16. Finishes a stopped session with the gateway.
    virtual boost::asio::awaitable<void> finalizeStoppedSession(CaptureHandoff handoff) = 0;
    // 17. Default: runs requirement 16.
    virtual boost::asio::awaitable<void> retryFinalization(CaptureHandoff handoff);
    // 18.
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
