#pragma once

// The whole spool file in one buffer, for storages that can read it faster
// than CaptureSpoolStorage::read(): without first zeroing the buffer, and
// in parallel ranges. The spool loads through it when its storage offers it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace CaptureClientCore {

// Gives an image buffer back the way it was taken.
struct CaptureSpoolImageRelease {
    size_t mappedBytes = 0;  // 0: from new[]
    void operator()(uint8_t* bytes) const;
};

struct CaptureSpoolFileImage {
    using Buffer = std::unique_ptr<uint8_t[], CaptureSpoolImageRelease>;

    Buffer data;
    size_t size = 0;
    size_t released = 0;  // bytes at the front given back by releaseBefore()

    std::span<const uint8_t> span() const { return {data.get(), size}; }

    // Gives the memory of the bytes before `offset` back to the system (in
    // whole large pages, and only for a buffer it mapped itself): a reader
    // that never looks behind its position keeps only what is still ahead.
    // Those bytes read as zeros afterwards.
    void releaseBefore(size_t offset);

    // A buffer of at least `capacity` bytes, not zeroed by the caller's
    // account (every byte is read over). A large one is given back by
    // several threads at once. Throws std::bad_alloc.
    static Buffer allocate(size_t capacity);
};

class CaptureSpoolImageReading {
public:
    virtual ~CaptureSpoolImageReading() = default;

    // The whole file (no file: no bytes); the same failures as read().
    virtual CaptureSpoolFileImage readImage() = 0;
};

}  // namespace CaptureClientCore
