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

// Storage that can cut the file back: what a failed write left behind its
// last good byte goes without rewriting the rest.
class CaptureSpoolTruncating {
public:
    virtual ~CaptureSpoolTruncating() = default;
    // Cuts the file to `length` bytes (no longer than it is) and forces it
    // to disk. A crash leaves the file either as it was or cut.
    virtual void truncate(int64_t length) = 0;
};

// Storage that can build a replacement of the file in pieces while the
// file itself stays in use. One replacement at a time: its bytes go to a
// temporary file beside the live one and are forced to disk piece by
// piece; the commit adds what the live file gained from a given offset on
// and puts the result in the live file's place in one atomic, durable step.
// A crash before the commit leaves the live file as it was.
class CaptureSpoolStagedReplacing {
public:
    virtual ~CaptureSpoolStagedReplacing() = default;
    // Starts an empty replacement; one already started is dropped.
    virtual void beginReplacement() = 0;
    // Adds bytes to the started replacement and forces them to disk.
    virtual void appendToReplacement(std::span<const uint8_t> bytes) = 0;
    // Adds the live file's bytes from `liveOffset` to its end, forces the
    // replacement to disk, puts it in the live file's place and forces the
    // directory to disk. On failure the live file stays as it was and the
    // replacement is dropped.
    virtual void commitReplacement(int64_t liveOffset) = 0;
    // Drops a started replacement, if any. Cannot fail.
    virtual void abandonReplacement() noexcept = 0;
    // Bytes in the started replacement (0 when none).
    virtual int64_t replacementByteCount() const noexcept = 0;
    // Removes replacements an earlier process left unfinished.
    virtual void removeStrayReplacements() = 0;
};

}  // namespace CaptureClientCore
