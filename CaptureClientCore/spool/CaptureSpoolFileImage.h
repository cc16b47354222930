#pragma once

// The whole spool file in one buffer, for storages that can read it faster
// than CaptureSpoolStorage::read(): without first zeroing the buffer, and
// in parallel ranges. The spool loads through it when its storage offers it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace CaptureClientCore {

struct CaptureSpoolFileImage {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;

    std::span<const uint8_t> span() const { return {data.get(), size}; }
};

class CaptureSpoolImageReading {
public:
    virtual ~CaptureSpoolImageReading() = default;

    // The whole file (no file: no bytes); the same failures as read().
    virtual CaptureSpoolFileImage readImage() = 0;
};

}  // namespace CaptureClientCore
