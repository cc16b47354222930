// The real-time side of the hand-off must never allocate, nor its worker
// once its storage has grown. This binary replaces the global allocator
// with one that counts allocations per thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "tests/capture_capability/HandoffTestSupport.h"

#include "tests/support/AllocationCounting.h"

using namespace CaptureCapability;
using namespace CapturePlatform;

namespace {

using CaptureCapabilityTestSupport::TestStateLock;
using CaptureTestAllocations::allocationsDuring;

}  // namespace

// Gives the zeros expected by the other tests their meaning: a counter that missed this single
// allocation would also report none for the hand-off.
TEST(CaptureAudioCallbackHandoffAllocationTest, TheCountingAllocatorSeesAllocations) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    EXPECT_EQ(allocationsDuring([] { delete new int(3); }), 1);
}

// Every path of the offer: accepted, overflow, too large, lock busy (into
// drop slots and into the overflow aggregate), fenced.
TEST(CaptureAudioCallbackHandoffAllocationTest, OfferNeverAllocates) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    auto lock = std::make_shared<TestStateLock>();
    std::atomic<int64_t> delivered{0};
    std::atomic<bool> fenced{false};
    // Keeps the worker spinning inside the handler, so no packet slot is freed while the offers
    // are counted.
    std::atomic<bool> holdWorker{true};
    std::atomic<uint64_t> discontinuity{1};
    auto handoff = CaptureAudioCallbackHandoff::create(
        makeLinearPCMDescription(48000, 2, 32, true, true),
        {.capacity = 8,
         .maximumPacketBytes = 4096,
         .stateLock = lock,
         .onDiscontinuity = [&] { return discontinuity.fetch_add(1); }},
        [&](CaptureAudioCallbackEvent event) {
            while (holdWorker.load()) std::this_thread::yield();
            if (event.isFenced()) fenced = true;
            delivered.fetch_add(1);
        });
    AudioBufferListStorage fits(1, 4096);
    AudioBufferListStorage tooLarge(1, 8192);
    const CaptureAudioCallbackTiming timing{123456789u, 512.0};
    std::vector<CaptureAudioCallbackOfferResult> results;
    // Room for every result pushed below (20 + 5 + 300 + 1 = 326), so that push_back itself does
    // not allocate inside the measured blocks.
    results.reserve(600);
    const int64_t allocations = allocationsDuring([&] {
        // With 8 slots and the worker held, the first 8 are accepted and the other 12 overflow.
        for (int i = 0; i < 20; ++i) results.push_back(handoff->offer(fits.list(), timing));      // accepted, then overflow
        for (int i = 0; i < 5; ++i) results.push_back(handoff->offer(tooLarge.list(), timing));   // packet too large
        // The lock is about to be held by this same thread, so an offer has to give up on it
        // instead of waiting.
        lock->setPatient(false);
        lock->lockState();
        // 300 drops are more than the drop slots can hold, so both places for recording a
        // busy-lock drop are used.
        for (int i = 0; i < 300; ++i) results.push_back(handoff->offer(fits.list(), timing));     // drop slots, then aggregate
        lock->unlockState();
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::accepted), 8);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::overflow), 12);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::packetTooLarge), 5);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::callbackOverrun), 300);
    // The handler must be let go before the wait below, or the fence event could not reach it.
    holdWorker = false;
    handoff->fence();
    EXPECT_EQ(allocationsDuring([&] { results.push_back(handoff->offer(fits.list(), timing)); }), 0);
    EXPECT_EQ(results.back(), CaptureAudioCallbackOfferResult::fenced);
    for (int i = 0; i < 20000 && !fenced.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fenced.load());
    // 12 overflows, 5 oversized packets and 300 overruns make 317. The offer refused after the
    // fence is not counted as a drop.
    EXPECT_EQ(handoff->snapshot().droppedPacketCount, 317);
}

// The worker side: once its storage has grown to the packet size, a worker
// decodes, snapshots and delivers each packet without allocating, in every
// decoding (the mono fold, also with a channel against the other, and the
// preserved channels), while the handler holds the packet by reference.
TEST(CaptureAudioCallbackHandoffAllocationTest, TheWorkerDeliversPacketsWithoutAllocating) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    struct Case {
        const char* name;
        bool nonInterleaved;
        CaptureAudioCallbackChannels channels;
        float secondChannelSign;  // -1: the second channel is the first one inverted
    };
    constexpr auto mono = CaptureAudioCallbackChannels::foldToMono;
    constexpr auto preserve = CaptureAudioCallbackChannels::preserve;
    const Case cases[] = {
        {"interleaved stereo folded to mono", false, mono, 1.0f},
        {"interleaved stereo with an inverted channel", false, mono, -1.0f},
        {"non-interleaved stereo folded to mono", true, mono, 1.0f},
        {"interleaved stereo kept as it is", false, preserve, 1.0f},
    };
    constexpr UInt32 kFrames = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable changed;
        int64_t packets = 0;
        // The largest number of allocations the worker made between two handler calls, leaving out
        // the warm-up. Shared with the worker under the mutex.
        int64_t mostAfterWarmUp = 0;
        int64_t mark = 0;
        CaptureTestAllocations::CountingEverywhere counting;
        auto handoff = CaptureAudioCallbackHandoff::create(
            makeLinearPCMDescription(48000, 2, 32, true, !c.nonInterleaved),
            {.capacity = 4, .maximumPacketBytes = 2 * kFrames * 4, .channels = c.channels},
            [&](const CaptureAudioCallbackEvent& event) {
                // Read before anything else in the handler, so the difference from the mark covers
                // the worker's own steps since the previous packet and not the handler's.
                const int64_t now = CaptureTestAllocations::allocationsOnThisThread();
                // The fence event is left out of the measurement.
                if (!event.packetValue()) return;
                std::lock_guard lock(mutex);
                // The first two packets are warm-up, in which the storage may still grow. The
                // third is the first to count, measured from the end of the second.
                if (packets >= 2) mostAfterWarmUp = std::max(mostAfterWarmUp, now - mark);
                ++packets;
                changed.notify_all();
                // Set last, so that what the handler did in this call is not charged to the next
                // packet.
                mark = CaptureTestAllocations::allocationsOnThisThread();
            });
        // Either one buffer of 2 * 480 * 4 = 3840 bytes or two of 1920. Both add up to exactly the
        // maximum packet size, so the storage is used in full.
        AudioBufferListStorage storage(c.nonInterleaved ? 2 : 1, c.nonInterleaved ? kFrames * 4 : 2 * kFrames * 4);
        for (UInt32 b = 0; b < storage.bufferCount(); ++b) {
            auto* samples = static_cast<float*>(storage.buffer(b).mData);
            const UInt32 count = storage.buffer(b).mDataByteSize / 4;
            for (UInt32 i = 0; i < count; ++i) {
                // Interleaved samples alternate between the channels: index 5 is the second
                // channel of frame 2. With separate buffers the buffer number selects the channel
                // and the index is the frame.
                const bool second = c.nonInterleaved ? b == 1 : i % 2 == 1;
                const UInt32 frame = c.nonInterleaved ? i : i / 2;
                samples[i] = (second ? c.secondChannelSign : 1.0f) * 0.25f * std::sin(0.05f * static_cast<float>(frame));
            }
        }
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(handoff->offer(storage.list(), {uint64_t{1000} * static_cast<uint64_t>(i + 1), 480.0 * i}),
                      CaptureAudioCallbackOfferResult::accepted);
            // Waiting for packet i before offering the next keeps the ring from filling, so every
            // offer must be accepted however slow the worker is.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return packets > i; }));
        }
        handoff->fence();
        // The worker writes the result under this mutex, so it is read under it too.
        std::lock_guard lock(mutex);
        EXPECT_EQ(mostAfterWarmUp, 0);
    }
}
