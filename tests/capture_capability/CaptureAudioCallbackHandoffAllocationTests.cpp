// The real-time side of the hand-off must never allocate. This binary
// replaces the global allocator with one that counts the allocations made
// on the calling thread while counting is switched on.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <cstdlib>
#include <new>

#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "tests/capture_capability/HandoffTestSupport.h"

// Under AddressSanitizer the sanitizer owns the allocator: the counting one
// is left out and the tests skip.
#if defined(__SANITIZE_ADDRESS__)
#define CAPTURE_COUNTING_ALLOCATOR 0
#else
#define CAPTURE_COUNTING_ALLOCATOR 1
#endif

namespace {
thread_local bool countingAllocations = false;
thread_local int64_t allocationCount = 0;

#if CAPTURE_COUNTING_ALLOCATOR
void* allocate(std::size_t size) {
    if (countingAllocations) ++allocationCount;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (countingAllocations) ++allocationCount;
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
    throw std::bad_alloc();
}
#endif
}  // namespace

#if CAPTURE_COUNTING_ALLOCATOR
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

using namespace CaptureCapability;
using namespace CapturePlatform;

namespace {

using CaptureCapabilityTestSupport::TestStateLock;

int64_t allocationsDuring(const std::function<void()>& work) {
    allocationCount = 0;
    countingAllocations = true;
    work();
    countingAllocations = false;
    return allocationCount;
}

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
