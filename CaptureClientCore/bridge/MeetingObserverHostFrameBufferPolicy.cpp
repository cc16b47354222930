/*
 * Decides which buffered frame to give up and which ones to replay. Both answers turn on the
 * newest handshake: it is never chosen for eviction, and it leads the replay whatever its age.
 * Frames must be stored in order of arrival, since position alone decides which is newest.
 */
#include "CaptureClientCore/bridge/MeetingObserverHostFrameBufferPolicy.h"

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

namespace {

std::optional<size_t> newestHandshake(const std::vector<MeetingObserverBufferedFrame>& frames) {
    for (size_t i = frames.size(); i > 0; --i) {
        if (frames[i - 1].isHandshake) return i - 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<size_t> MeetingObserverHostFrameBufferPolicy::evictionIndex(
    const std::vector<MeetingObserverBufferedFrame>& frames) {
    const auto protectedIndex = newestHandshake(frames);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Older handshakes can go like other frames. Nothing is returned for an empty list or one
        // holding a single handshake.
        if (!protectedIndex || i != *protectedIndex) return i;
    }
    return std::nullopt;
}

MeetingObserverHostFrameBufferPolicy::Replay MeetingObserverHostFrameBufferPolicy::replayable(
    const std::vector<MeetingObserverBufferedFrame>& frames, int64_t nowMs, int64_t stalenessLimitMs) {
    Replay replay;
    if (const auto handshake = newestHandshake(frames)) {
        MeetingObserverBufferedFrame first = frames[*handshake];
        first.isHandshake = true;
        replay.frames.push_back(std::move(first));
    }
    for (const auto& frame : frames) {
        // Superseded handshakes are dropped without adding to staleCount.
        if (frame.isHandshake) continue;
        const int64_t age = CaptureFoundation::saturatingSub(nowMs, frame.pushedAtMs);
        // An age equal to the limit is still kept: with a limit of 5000, a frame pushed at 1000 is
        // replayed at 6000 and stale at 6001.
        if (age > stalenessLimitMs) {
            replay.staleCount += 1;
            continue;
        }
        MeetingObserverBufferedFrame kept = frame;
        kept.isHandshake = false;
        replay.frames.push_back(std::move(kept));
    }
    return replay;
}

}  // namespace CaptureClientCore
