/*
 * Pins two decisions about a list of buffered frames: which one to evict, and which ones to replay
 * at a given time. Each test builds a list in arrival order, calls the policy's static functions
 * and compares positions, payloads and the stale count. The two decisions share one special case,
 * the newest handshake: eviction passes over it, and replay puts it first whatever its age.
 */
#include "CaptureClientCore/bridge/MeetingObserverHostFrameBufferPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CaptureClientCore {
namespace {

using Policy = MeetingObserverHostFrameBufferPolicy;
using Frame = MeetingObserverBufferedFrame;

// 'h' marks a handshake frame, anything else an ordinary one; payloads are
// the position so results can be compared by payload.
std::vector<Frame> frames(const std::string& marks, int64_t pushedAtMs = 0) {
    std::vector<Frame> list;
    for (size_t i = 0; i < marks.size(); ++i) {
        // All frames of one list get the same push time, so the eviction cases can differ by order
        // and handshake mark but not by age.
        list.push_back(Frame{std::to_string(i), pushedAtMs, marks[i] == 'h'});
    }
    return list;
}

std::vector<std::string> payloads(const std::vector<Frame>& list) {
    std::vector<std::string> out;
    for (const auto& frame : list) out.push_back(frame.payload);
    return out;
}

struct EvictionCase {
    std::string marks;
    // Position in marks of the frame to give up. It is nullopt when nothing may go: the list is
    // empty or holds just the newest handshake.
    std::optional<size_t> index;
};

// In "ho" the sole handshake at 0 is protected, so the answer is 1. In "hoh" the handshake at 2 is
// the newest, which frees the one at 0.
TEST(MeetingObserverHostFrameBufferPolicyTests, EvictsTheOldestFrameThatIsNotTheNewestHandshake) {
    const std::vector<EvictionCase> cases{
        {"", std::nullopt},
        {"h", std::nullopt},
        {"o", 0},
        {"oo", 0},
        {"ho", 1},
        {"hoo", 1},
        {"oho", 0},
        {"hh", 0},   // the older handshake is evictable like any frame
        {"hoh", 0},
        {"ohh", 0},
        {"hhh", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marks);
        EXPECT_EQ(Policy::evictionIndex(frames(c.marks)), c.index);
    }
}

TEST(MeetingObserverHostFrameBufferPolicyTests, ReplayStartsWithTheNewestHandshakeWhateverItsAge) {
    // A handshake 10 s old and two fresh frames.
    std::vector<Frame> list{{"hello", 0, true}, {"a", 9000, false}, {"b", 9999, false}};
    const auto replay = Policy::replayable(list, 10000, Policy::stalenessMs);
    EXPECT_EQ(payloads(replay.frames), (std::vector<std::string>{"hello", "a", "b"}));
    EXPECT_TRUE(replay.frames[0].isHandshake);
    EXPECT_FALSE(replay.frames[1].isHandshake);
    EXPECT_EQ(replay.staleCount, 0);
}

struct ReplayCase {
    const char* name;
    std::vector<Frame> frames;
    int64_t nowMs;
    std::vector<std::string> replayed;
    // Counts ordinary frames dropped for age. A handshake dropped because a newer one exists is
    // not part of it.
    int64_t stale;
};

// Each frame is judged by its own time, not by its position. In the mixed case at 6000, "a" (6000
// ms) and "c" (5500 ms) are stale although "b" (4000 ms), which stands before "c", is kept.
TEST(MeetingObserverHostFrameBufferPolicyTests, ReplayLeavesOutWhatIsTooOldAndOlderHandshakes) {
    const std::vector<ReplayCase> cases{
        {"empty", {}, 100, {}, 0},
        {"all stale, no handshake", {{"a", 0, false}, {"b", 1, false}, {"c", 2, false}}, 6000, {}, 3},
        {"exactly 5000 ms is kept", {{"a", 1000, false}, {"b", 999, false}}, 6000, {"a"}, 1},
        {"older handshake dropped uncounted",
         {{"old", 0, true}, {"x", 5000, false}, {"new", 5500, true}, {"y", 5600, false}},
         6000,
         {"new", "x", "y"},
         0},
        {"newest handshake moves to the front",
         {{"x", 5000, false}, {"y", 5100, false}, {"hello", 5200, true}},
         6000,
         {"hello", "x", "y"},
         0},
        {"stale and fresh mixed",
         {{"a", 0, false}, {"hello", 0, true}, {"b", 2000, false}, {"c", 500, false}},
         6000,
         {"hello", "b"},
         2},
        {"clock before the frame counts as fresh", {{"a", 9000, false}}, 100, {"a"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replay = Policy::replayable(c.frames, c.nowMs, Policy::stalenessMs);
        EXPECT_EQ(payloads(replay.frames), c.replayed);
        EXPECT_EQ(replay.staleCount, c.stale);
    }
}

// The span from the smallest to the largest int64_t does not fit in int64_t, so a plain now minus
// pushedAt would be undefined here. The frame at the minimum must still come out stale and the one
// at the maximum, with age 0, fresh.
TEST(MeetingObserverHostFrameBufferPolicyTests, ExtremeTimesDoNotOverflow) {
    std::vector<Frame> list{{"a", std::numeric_limits<int64_t>::min(), false},
                            {"b", std::numeric_limits<int64_t>::max(), false}};
    const auto replay = Policy::replayable(list, std::numeric_limits<int64_t>::max(), Policy::stalenessMs);
    EXPECT_EQ(payloads(replay.frames), (std::vector<std::string>{"b"}));
    EXPECT_EQ(replay.staleCount, 1);
}

}  // namespace
}  // namespace CaptureClientCore
