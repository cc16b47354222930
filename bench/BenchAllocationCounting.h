#pragma once

// Counts the heap allocations made on a thread while counting is on, by
// replacing the global allocation functions. Include it from exactly one
// file of a benchmark program.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local bool countingAllocations = false;
thread_local int64_t allocationCount = 0;

void* allocate(std::size_t size) {
    if (countingAllocations) ++allocationCount;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
