#include "CaptureClientCore/spool/CaptureSpoolFileImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace CaptureClientCore {

namespace {

// Buffers from this size on are mapped by the image itself and given back
// by several threads at once: the kernel frees a large mapping page by
// page, which for a file of hundreds of MiB takes a tenth of a second on
// one thread.
constexpr size_t kMappedBytes = size_t{64} << 20;
constexpr size_t kReleaseShareBytes = size_t{32} << 20;
constexpr size_t kMaximumReleaseThreads = 8;

size_t pageSize() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

void CaptureSpoolImageRelease::operator()(uint8_t* bytes) const {
    if (bytes == nullptr) return;
    if (mappedBytes == 0) {
        delete[] bytes;
        return;
    }
    // Drop the pages of disjoint shares in parallel (the kernel lets
    // several threads do that at once), then the emptied mapping.
    const size_t threads = std::min({kMaximumReleaseThreads, std::max<size_t>(1, std::thread::hardware_concurrency()),
                                     mappedBytes / kReleaseShareBytes});
    if (threads > 1) {
        const size_t share = roundUp((mappedBytes + threads - 1) / threads, pageSize());
        auto drop = [&](size_t t) {
            const size_t begin = std::min(mappedBytes, t * share);
            const size_t length = std::min(mappedBytes, begin + share) - begin;
            if (length > 0) ::madvise(bytes + begin, length, MADV_DONTNEED);
        };
        std::vector<std::thread> helpers;
        size_t started = 1;
        for (; started < threads; ++started) {
            try {
                helpers.emplace_back(drop, started);
            } catch (const std::system_error&) {
                break;
            }
        }
        for (size_t t = started; t < threads; ++t) drop(t);  // no thread for these
        drop(0);
        for (auto& helper : helpers) helper.join();
    }
    ::munmap(bytes, mappedBytes);
}

void CaptureSpoolFileImage::releaseBefore(size_t offset) {
    const size_t mapped = data.get_deleter().mappedBytes;
    if (mapped == 0) return;
    constexpr size_t kLargePage = size_t{2} << 20;
    const auto base = reinterpret_cast<uintptr_t>(data.get());
    const uintptr_t end = (base + std::min(offset, mapped)) / kLargePage * kLargePage;
    const uintptr_t begin = base + released;
    if (end <= begin) return;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) released = end - base;
}

CaptureSpoolFileImage::Buffer CaptureSpoolFileImage::allocate(size_t capacity) {
    if (capacity < kMappedBytes) return Buffer(new uint8_t[std::max<size_t>(capacity, 1)], CaptureSpoolImageRelease{0});
    if (capacity > SIZE_MAX - pageSize()) throw std::bad_alloc();
    const size_t length = roundUp(capacity, pageSize());
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // Large pages where the system offers them: a fault per 2 MiB instead
    // of per 4 KiB while the readers fill the buffer (a hint; no failure).
    static_cast<void>(::madvise(mapped, length, MADV_HUGEPAGE));
    return Buffer(static_cast<uint8_t*>(mapped), CaptureSpoolImageRelease{length});
}

}  // namespace CaptureClientCore
