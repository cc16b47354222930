#pragma once

// The host's one queue of frames read from the browser, shared by the
// standard-input reader (push, close), the main thread (replay, take) and
// the app-side relay (close). Holds at most 64 frames with the newest
// handshake frame protected; from the replay on it is the live relay queue.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverHostFrameBufferPolicy.h"

namespace CaptureClientNativeMessagingHost {

class ChromeFrameQueue {
public:
    struct Counters {
        int64_t droppedForCap = 0;
        int64_t droppedStale = 0;
        int64_t replayed = 0;
        bool closed = false;
        bool appEnded = false;
        bool buffering = true;
        int64_t queued = 0;
        bool operator==(const Counters&) const = default;
    };

    struct ReplayCounts {
        int64_t replayed = 0;
        int64_t droppedStale = 0;
        bool operator==(const ReplayCounts&) const = default;
    };

    explicit ChromeFrameQueue(int64_t frameLimit = CaptureClientCore::MeetingObserverHostFrameBufferPolicy::frameLimit);

    ChromeFrameQueue(const ChromeFrameQueue&) = delete;
    ChromeFrameQueue& operator=(const ChromeFrameQueue&) = delete;

    // Appends a frame read at `nowMs` (monotonic milliseconds), marked as a
    // handshake when it is a profile hello; evicts while over the limit;
    // wakes one waiter.
    void push(std::string payload, int64_t nowMs);

    // Replaces the frames by the replay set (staleness 5000 ms), records the
    // counts and ends buffering; wakes one waiter.
    ReplayCounts beginReplay(int64_t nowMs);

    // The next frame, waiting while the queue is empty and open; nothing
    // once it is empty and closed.
    std::optional<CaptureClientCore::MeetingObserverBufferedFrame> take();

    // The standard-input reader has ended.
    void closeByReader();
    // The app-to-browser relay has ended: marks appEnded when the queue was
    // still open.
    void closeByApp();

    Counters counters() const;
    std::vector<CaptureClientCore::MeetingObserverBufferedFrame> frames() const;

private:
    mutable std::mutex lock_;
    std::condition_variable condition_;
    std::vector<CaptureClientCore::MeetingObserverBufferedFrame> frames_;
    bool closed_ = false;
    bool appEnded_ = false;
    int64_t droppedForCap_ = 0;
    int64_t droppedStale_ = 0;
    int64_t replayed_ = 0;
    bool buffering_ = true;
    const int64_t frameLimit_;
};

}  // namespace CaptureClientNativeMessagingHost
