/*
 * Checks a bounded frame queue with two sides that can close it, a reader and an app. Pushes fill
 * it up to 64 frames, then evict the oldest but spare the newest handshake; beginReplay drops
 * stale frames and ends buffering; after a close, take hands out what is left and then reports the
 * end. Times are passed in by the caller, so ages can be tested without waiting.
 */
#include "native_messaging_host/ChromeFrameQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace CaptureClientNativeMessagingHost {
namespace {

const std::string kHello = R"({"type":"profile_hello","protocolVersion":1,"profileId":"Profile_0123456789"})";
const std::string kHello2 = R"({"type":"profile_hello","protocolVersion":1,"profileId":"Profile_9876543210"})";

std::string ordinary(int i) { return R"({"type":"observation","n":)" + std::to_string(i) + "}"; }

std::vector<std::string> payloads(const ChromeFrameQueue& queue) {
    std::vector<std::string> out;
    for (const auto& frame : queue.frames()) out.push_back(frame.payload);
    return out;
}

// A hello need not match byte for byte, so a trailing space does no harm, while a profileId that
// is too short or a repeated key disqualifies it.
TEST(ChromeFrameQueueTests, MarksProfileHellosAsHandshakes) {
    ChromeFrameQueue queue;
    queue.push(kHello, 1);
    queue.push(ordinary(0), 2);
    queue.push(kHello + " ", 3);  // still the same JSON object
    queue.push(R"({"type":"profile_hello","protocolVersion":1,"profileId":"short"})", 4);
    // A reader keeping the last of two equal keys would see a valid hello.
    queue.push(R"({"type":"profile_hello","protocolVersion":1,"profileId":"x","profileId":"Profile_0123456789"})", 5);
    const auto frames = queue.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(frames[0].isHandshake);
    EXPECT_FALSE(frames[1].isHandshake);
    EXPECT_TRUE(frames[2].isHandshake);
    EXPECT_FALSE(frames[3].isHandshake);
    EXPECT_FALSE(frames[4].isHandshake);
    EXPECT_EQ(frames[1].pushedAtMs, 2);
}

struct EvictionCase {
    const char* name;
    std::vector<std::string> pushes;
    int64_t droppedForCap;
    // The two oldest frames left show which ones were evicted, since the queue holds 64 frames in
    // every row.
    std::string first;
    std::string second;
};

// With kHello first and 64 ordinary frames behind it, ordinary(0) is evicted and the list starts
// with kHello and ordinary(1). Once kHello2 arrives as the 65th frame, kHello is just the oldest
// frame and goes.
TEST(ChromeFrameQueueTests, KeepsAtMostSixtyFourFramesAndTheNewestHandshake) {
    auto ordinaries = [](int from, int count) {
        std::vector<std::string> list;
        for (int i = from; i < from + count; ++i) list.push_back(ordinary(i));
        return list;
    };
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<EvictionCase> cases{
        {"64 frames fit", ordinaries(0, 64), 0, ordinary(0), ordinary(1)},
        {"the 65th evicts the first", ordinaries(0, 65), 1, ordinary(1), ordinary(2)},
        {"a handshake first is kept", concat({kHello}, ordinaries(0, 64)), 1, kHello, ordinary(1)},
        {"a newer handshake makes the older evictable", concat(concat({kHello}, ordinaries(0, 63)), {kHello2}), 1,
         ordinary(0), ordinary(1)},
        {"seventy frames", ordinaries(0, 70), 6, ordinary(6), ordinary(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChromeFrameQueue queue;
        int64_t now = 0;
        for (const auto& payload : c.pushes) queue.push(payload, ++now);
        const auto counters = queue.counters();
        EXPECT_EQ(counters.droppedForCap, c.droppedForCap);
        EXPECT_EQ(counters.queued, 64);
        const auto list = payloads(queue);
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list[0], c.first);
        EXPECT_EQ(list[1], c.second);
    }
}

TEST(ChromeFrameQueueTests, ReplaySetsTheCountsAndEndsBuffering) {
    ChromeFrameQueue queue;
    queue.push(ordinary(0), 0);       // stale at 6000
    queue.push(kHello, 100);          // stale by age, kept as the handshake
    queue.push(ordinary(1), 1000);    // exactly 5000 ms old: kept
    queue.push(kHello2, 2000);        // the newest handshake
    queue.push(ordinary(2), 5999);
    EXPECT_TRUE(queue.counters().buffering);
    // At 6000 the frame pushed at 0 is 6000 ms old and counts as stale, while the one pushed at
    // 1000 is right at the 5000 ms limit and stays. Three frames are replayed. The superseded
    // kHello is gone too but appears in neither count, and kHello2 moves ahead of the older
    // ordinary(1).
    const auto counts = queue.beginReplay(6000);
    EXPECT_EQ(counts, (ChromeFrameQueue::ReplayCounts{3, 1}));
    EXPECT_EQ(payloads(queue), (std::vector<std::string>{kHello2, ordinary(1), ordinary(2)}));
    const auto counters = queue.counters();
    EXPECT_FALSE(counters.buffering);
    EXPECT_EQ(counters.replayed, 3);
    EXPECT_EQ(counters.droppedStale, 1);
    // The cap still applies after the replay.
    for (int i = 0; i < 70; ++i) queue.push(ordinary(100 + i), 7000);
    EXPECT_EQ(queue.counters().queued, 64);
    // Three frames and 70 more make 73, so nine were evicted; kHello2 is still in front because
    // the newest handshake is spared.
    EXPECT_EQ(payloads(queue).front(), kHello2);
}

struct CloseCase {
    const char* name;
    std::vector<char> closes;  // 'r' reader, 'a' app
    bool appEnded;
};

// The first close decides: a later close by the other side leaves appEnded as it was.
TEST(ChromeFrameQueueTests, AppEndedOnlyWhenTheAppSideClosesFirst) {
    const std::vector<CloseCase> cases{
        {"reader only", {'r'}, false},
        {"app only", {'a'}, true},
        {"reader then app", {'r', 'a'}, false},
        {"app then reader", {'a', 'r'}, true},
        {"app twice", {'a', 'a'}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChromeFrameQueue queue;
        for (char who : c.closes) {
            if (who == 'r') {
                queue.closeByReader();
            } else {
                queue.closeByApp();
            }
        }
        EXPECT_TRUE(queue.counters().closed);
        EXPECT_EQ(queue.counters().appEnded, c.appEnded);
    }
}

// A closed queue still gives up its frames in order. Only when it is both closed and empty does
// take return nothing.
TEST(ChromeFrameQueueTests, TakeDrainsWhatIsQueuedAfterCloseThenEnds) {
    ChromeFrameQueue queue;
    queue.push(ordinary(0), 0);
    queue.push(ordinary(1), 0);
    queue.closeByApp();
    EXPECT_EQ(queue.take()->payload, ordinary(0));
    EXPECT_EQ(queue.take()->payload, ordinary(1));
    EXPECT_FALSE(queue.take().has_value());
}

TEST(ChromeFrameQueueTests, TakeWaitsForAPushOrAClose) {
    ChromeFrameQueue queue;
    std::vector<std::string> taken;
    std::thread consumer([&] {
        while (auto frame = queue.take()) taken.push_back(frame->payload);
    });
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) queue.push(ordinary(i), i);
        queue.closeByReader();
    });
    // The producer closes the queue after its last push, so the consumer's loop is bound to end
    // and both joins return.
    producer.join();
    consumer.join();
    // Nothing was evicted unless the consumer fell 64 behind; what was taken
    // is in order and ends with the last frame.
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), ordinary(199));
    EXPECT_EQ(static_cast<int64_t>(taken.size()) + queue.counters().droppedForCap, 200);
    // Searching from position 20 skips the colon after type, at 7, and finds the one after n, at
    // 25; stoi then stops at the closing brace.
    auto number = [](const std::string& payload) { return std::stoi(payload.substr(payload.find(":", 20) + 1)); };
    for (size_t i = 1; i < taken.size(); ++i) {
        EXPECT_LT(number(taken[i - 1]), number(taken[i])) << i;
    }
}

}  // namespace
}  // namespace CaptureClientNativeMessagingHost
