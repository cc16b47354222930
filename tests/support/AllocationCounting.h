#pragma once

// Counts heap allocations by replacing the global allocation functions.
// Include it from exactly one file of a test binary.
//
// Two ways to count: on the calling thread while `allocationsDuring` runs
// its work, and on every thread while a `CountingEverywhere` lives (each
// thread reads its own running count with `allocationsOnThisThread`, e.g.
// from inside a worker's handler).
//
// Under AddressSanitizer the sanitizer owns the allocator: the counting one
// is left out, and tests check CAPTURE_COUNTING_ALLOCATOR to skip.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CAPTURE_COUNTING_ALLOCATOR 0
#else
#define CAPTURE_COUNTING_ALLOCATOR 1
#endif

namespace CaptureTestAllocations {

inline thread_local bool countingAllocations = false;
inline thread_local int64_t allocationCount = 0;
inline std::atomic<int> countingEverywhere{0};

inline void noteAllocation() {
    if (countingAllocations || countingEverywhere.load(std::memory_order_relaxed) > 0) ++allocationCount;
}

// The allocations `work` makes on the calling thread.
inline int64_t allocationsDuring(const std::function<void()>& work) {
    allocationCount = 0;
    countingAllocations = true;
    work();
    countingAllocations = false;
    return allocationCount;
}

// The allocations counted on the calling thread so far.
inline int64_t allocationsOnThisThread() { return allocationCount; }

// Counts on every thread while it lives.
class CountingEverywhere {
public:
    CountingEverywhere() { countingEverywhere.fetch_add(1); }
    ~CountingEverywhere() { countingEverywhere.fetch_sub(1); }
    CountingEverywhere(const CountingEverywhere&) = delete;
    CountingEverywhere& operator=(const CountingEverywhere&) = delete;
};

}  // namespace CaptureTestAllocations

#if CAPTURE_COUNTING_ALLOCATOR
namespace CaptureTestAllocations {
inline void* allocate(std::size_t size) {
    noteAllocation();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    noteAllocation();
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
    throw std::bad_alloc();
}
}  // namespace CaptureTestAllocations

void* operator new(std::size_t size) { return CaptureTestAllocations::allocate(size); }
void* operator new[](std::size_t size) { return CaptureTestAllocations::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return CaptureTestAllocations::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return CaptureTestAllocations::allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
