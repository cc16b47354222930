#pragma once

// What the native-messaging host keeps of the browser's frames while it is
// still connecting to the app, and what it replays once connected: at most
// 64 frames, the newest handshake frame never evicted, replayed first
// whatever its age, everything else only when not older than 5000 ms.
// Both functions are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CaptureClientCore {

struct MeetingObserverBufferedFrame {
    std::string payload;    // the frame's payload bytes, without header
    int64_t pushedAtMs = 0; // monotonic uptime in whole milliseconds when it was read
    bool isHandshake = false;  // the payload is a profile hello

    bool operator==(const MeetingObserverBufferedFrame&) const = default;
};

struct MeetingObserverHostFrameBufferPolicy {
    MeetingObserverHostFrameBufferPolicy() = delete;

    static constexpr int64_t frameLimit = 64;
    static constexpr int64_t stalenessMs = 5000;

    // The position of the frame to evict: the oldest frame that is not the
    // newest handshake frame. Nothing for an empty list or one whose only
    // frame is the newest handshake frame.
    static std::optional<size_t> evictionIndex(const std::vector<MeetingObserverBufferedFrame>& frames);

    struct Replay {
        std::vector<MeetingObserverBufferedFrame> frames;
        int64_t staleCount = 0;
        bool operator==(const Replay&) const = default;
    };

    // The newest handshake frame first (whatever its age), then every other
    // non-handshake frame in arrival order whose age is at most
    // `stalenessLimitMs`; older ones are counted as stale. Handshake frames
    // other than the newest are left out and not counted.
    static Replay replayable(const std::vector<MeetingObserverBufferedFrame>& frames, int64_t nowMs,
                             int64_t stalenessLimitMs);
};

}  // namespace CaptureClientCore
