// The real-time side of the hand-off must never allocate. This binary
// replaces the global allocator with one that counts the allocations made
// on the calling thread while counting is switched on.

#include <gtest/gtest.h>

#include <atomic>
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
    std::atomic<bool> holdWorker{true};
    std::atomic<uint64_t> discontinuity{1};
    auto handoff = CaptureAudioCallbackHandoff::create(
        makeLinearPCMDescription(48000, 2, 32, true, true), 8, 4096, false, nullptr, lock,
        [&] { return discontinuity.fetch_add(1); },
        [&](CaptureAudioCallbackEvent event) {
            while (holdWorker.load()) std::this_thread::yield();
            if (event.isFenced()) fenced = true;
            delivered.fetch_add(1);
        });
    AudioBufferListStorage fits(1, 4096);
    AudioBufferListStorage tooLarge(1, 8192);
    const CaptureAudioCallbackTiming timing{123456789u, 512.0};
    std::vector<CaptureAudioCallbackOfferResult> results;
    results.reserve(600);
    const int64_t allocations = allocationsDuring([&] {
        for (int i = 0; i < 20; ++i) results.push_back(handoff->offer(fits.list(), timing));      // accepted, then overflow
        for (int i = 0; i < 5; ++i) results.push_back(handoff->offer(tooLarge.list(), timing));   // packet too large
        lock->setPatient(false);
        lock->lockState();
        for (int i = 0; i < 300; ++i) results.push_back(handoff->offer(fits.list(), timing));     // drop slots, then aggregate
        lock->unlockState();
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::accepted), 8);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::overflow), 12);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::packetTooLarge), 5);
    EXPECT_EQ(std::count(results.begin(), results.end(), CaptureAudioCallbackOfferResult::callbackOverrun), 300);
    holdWorker = false;
    handoff->fence();
    EXPECT_EQ(allocationsDuring([&] { results.push_back(handoff->offer(fits.list(), timing)); }), 0);
    EXPECT_EQ(results.back(), CaptureAudioCallbackOfferResult::fenced);
    for (int i = 0; i < 20000 && !fenced.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fenced.load());
    EXPECT_EQ(handoff->snapshot().droppedPacketCount, 317);
}
