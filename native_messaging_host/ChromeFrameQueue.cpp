/*
 * Buffers browser frames under one mutex and hands them out in arrival order. Frames are appended
 * and trimmed to the limit by push, beginReplay swaps the backlog for the policy's replay set, and
 * take then drains from the front. Either close call sets a flag and wakes the waiters, so frames
 * still queued are delivered before take reports the end.
 */
#include "native_messaging_host/ChromeFrameQueue.h"

#include "CaptureClientCore/bridge/MeetingObserverProfileHello.h"

namespace CaptureClientNativeMessagingHost {

using CaptureClientCore::MeetingObserverBufferedFrame;
using CaptureClientCore::MeetingObserverHostFrameBufferPolicy;

ChromeFrameQueue::ChromeFrameQueue(int64_t frameLimit) : frameLimit_(frameLimit) {}

void ChromeFrameQueue::push(std::string payload, int64_t nowMs) {
    // The handshake test depends on the payload alone; parsing before the
    // lock keeps the relay thread from waiting on it.
    const bool isHandshake = CaptureClientCore::MeetingObserverProfileHello::decodeStrict(payload).has_value();
    {
        std::lock_guard guard(lock_);
        frames_.push_back(MeetingObserverBufferedFrame{std::move(payload), nowMs, isHandshake});
        // With a limit of 64, a 65th frame evicts one and raises the count by 1. When the policy
        // names no frame to evict, the loop stops and the queue stays over the limit.
        while (static_cast<int64_t>(frames_.size()) > frameLimit_) {
            const auto index = MeetingObserverHostFrameBufferPolicy::evictionIndex(frames_);
            if (!index) break;
            frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(*index));
            droppedForCap_ += 1;
        }
    }
    condition_.notify_one();
}

ChromeFrameQueue::ReplayCounts ChromeFrameQueue::beginReplay(int64_t nowMs) {
    ReplayCounts counts;
    {
        std::lock_guard guard(lock_);
        auto replay = MeetingObserverHostFrameBufferPolicy::replayable(frames_, nowMs,
                                                                       MeetingObserverHostFrameBufferPolicy::stalenessMs);
        frames_ = std::move(replay.frames);
        // Assigned, not added: the count describes the latest replay.
        droppedStale_ = replay.staleCount;
        replayed_ = static_cast<int64_t>(frames_.size());
        buffering_ = false;
        counts = ReplayCounts{replayed_, droppedStale_};
    }
    condition_.notify_one();
    return counts;
}

std::optional<MeetingObserverBufferedFrame> ChromeFrameQueue::take() {
    std::unique_lock guard(lock_);
    // The predicate covers spurious wakeups and a push or close that came before the wait began.
    condition_.wait(guard, [&] { return !frames_.empty() || closed_; });
    // Empty after the wait means closed.
    if (frames_.empty()) return std::nullopt;
    MeetingObserverBufferedFrame frame = std::move(frames_.front());
    frames_.erase(frames_.begin());
    return frame;
}

void ChromeFrameQueue::closeByReader() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    condition_.notify_all();
}

void ChromeFrameQueue::closeByApp() {
    {
        std::lock_guard guard(lock_);
        // The first close decides: once the reader has closed, a later end of the app side leaves
        // appEnded_ false.
        if (!closed_) appEnded_ = true;
        closed_ = true;
    }
    condition_.notify_all();
}

ChromeFrameQueue::Counters ChromeFrameQueue::counters() const {
    std::lock_guard guard(lock_);
    return Counters{droppedForCap_, droppedStale_, replayed_, closed_, appEnded_, buffering_,
                    static_cast<int64_t>(frames_.size())};
}

std::vector<MeetingObserverBufferedFrame> ChromeFrameQueue::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

}  // namespace CaptureClientNativeMessagingHost
