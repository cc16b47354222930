#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace CaptureClientCore {

// The bytes of one spool file. Every member may throw (a CaptureSpoolError)
// except byteCount().
class CaptureSpoolStorage {
public:
    virtual ~CaptureSpoolStorage() = default;

    // The whole file.
    virtual std::vector<uint8_t> read() = 0;
    // Adds at the end, durably.
    virtual void append(std::span<const uint8_t> bytes) = 0;
    // Replaces the whole file in one atomic step.
    virtual void replace(std::span<const uint8_t> bytes) = 0;
    // Deletes the file.
    virtual void remove() = 0;
    // Current size. Cannot fail.
    virtual int64_t byteCount() const noexcept = 0;
};

// Storage that can add without forcing each write to disk.
class CaptureSpoolBatchStorage : public CaptureSpoolStorage {
public:
    // Adds at the end without forcing it to disk.
    virtual void appendUnsynchronized(std::span<const uint8_t> bytes) = 0;
    // Forces what was added to disk.
    virtual void synchronize() = 0;
};

}  // namespace CaptureClientCore
