/*
 * Supplies the session interface's default behaviour: forward to another overload, do nothing, or
 * throw invalidState. The three-argument mute call derives direction and revision for the
 * five-argument form, whose default drops them and awaits the one-argument form. All but
 * syncRevision are coroutines, so their errors surface when awaited, not at the call.
 */
#include "CaptureClientCore/model/CaptureClientRuntime.h"

#include <limits>

#include "CaptureClientCore/model/CaptureClientError.h"

namespace CaptureClientCore {

boost::asio::awaitable<void> CaptureClientRuntime::start(CaptureHandoff handoff,
                                                         CaptureSessionRestorePolicy restorationPolicy,
                                                         bool initialMicrophoneMuted) {
    if (initialMicrophoneMuted) throw CaptureClientError::invalidState();
    co_await start(std::move(handoff), restorationPolicy);
}

boost::asio::awaitable<void> CaptureClientRuntime::setStartTimingContext(int64_t, std::optional<uint64_t>) {
    co_return;
}

boost::asio::awaitable<void> CaptureClientRuntime::setMicrophoneMuted(bool) {
    throw CaptureClientError::invalidState();
    // Never reached, but it makes this function a coroutine; without it the throw would happen at
    // the call itself.
    co_return;
}

boost::asio::awaitable<bool> CaptureClientRuntime::setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource,
                                                                      uint64_t, std::string, int64_t) {
    // No sequence is compared here, so a repeated or older one is applied too; an error here means
    // no result is given.
    co_await setMicrophoneMuted(muted);
    co_return true;
}

boost::asio::awaitable<void> CaptureClientRuntime::updateMeetingObserverDocumentBinding(MeetingObserverDocumentBinding) {
    throw CaptureClientError::invalidState();
    co_return;
}

boost::asio::awaitable<void> CaptureClientRuntime::markObserverLinkedRecoveryPause() {
    throw CaptureClientError::invalidState();
    co_return;
}

boost::asio::awaitable<void> CaptureClientRuntime::retryFinalization(CaptureHandoff handoff) {
    co_await finalizeStoppedSession(std::move(handoff));
}

boost::asio::awaitable<bool> CaptureClientRuntime::setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource source,
                                                                      uint64_t sequence) {
    co_return co_await setMicrophoneMuted(muted, source, sequence, std::string(syncDirection(source)),
                                          syncRevision(sequence));
}

int64_t CaptureClientRuntime::syncRevision(uint64_t sequence) {
    // Comparing as unsigned keeps the cast in range: 2^63 - 1 passes unchanged, 2^63 becomes 2^63
    // - 1.
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return sequence > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(sequence);
}

}  // namespace CaptureClientCore
