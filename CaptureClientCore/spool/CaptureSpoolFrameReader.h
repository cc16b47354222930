#pragma once

// How the spool's loader reads the frames of a version-2 file.
//
// Opening and parsing frames is nearly all the cost of a load, and frames
// are independent (each has its own nonce), so they are decoded ahead of
// the replay in large contiguous chunks: a walk over the headers finds the
// run of complete frames that follows the loader's position and cuts it
// into chunks, each chunk is decoded by one thread (a worker, or the loader
// itself when it gets there first), and the loader takes the results
// strictly in file order. Workers stay within a window of chunks ahead of
// the loader, which bounds the memory that decoded records hold. A loader
// that finds the next chunk unstarted decodes it itself, and while it waits
// for a chunk a worker holds it decodes later ones: a load goes on at the
// loader's pace however little time the workers get.
//
// Positions that merely look like frames (a magic inside somebody's
// ciphertext, damaged bytes) are refused by their header, or by an envelope
// or box that does not open, without an exception.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "CaptureClientCore/spool/CaptureSpoolFrameCodec.h"

namespace CaptureClientCore {

// What reading one complete frame gave.
struct CaptureSpoolFrameOutcome {
    enum class Kind : uint8_t {
        decoded,      // opened under the key and decoded: `operation`
        unopened,     // the envelope does not read or the box does not open
        undecodable,  // opened, but the operation does not decode: `failure`
        failed,       // the reading itself failed (out of memory): `failure`, which ends the load
    };
    Kind kind = Kind::unopened;
    int64_t offset = 0;
    int64_t next = 0;  // just past the frame
    std::unique_ptr<CaptureSpoolOperation> operation;
    std::exception_ptr failure;

    bool opened() const { return kind == Kind::decoded || kind == Kind::undecodable; }
};

// How the reader cuts runs and decodes them.
struct CaptureSpoolFrameReaderTuning {
    int64_t chunkBytes = int64_t{1} << 20;          // a chunk ends after the frame that reaches this size
    size_t chunkFrames = 2048;                       // or this many frames
    int64_t runBytesForWorkers = int64_t{4} << 20;  // shorter runs: the loader decodes alone
    size_t maximumWorkers = 14;                      // and at most one less than the cores
    size_t windowChunksPerThread = 4;                // chunks decoded ahead of the loader, per thread
};

class CaptureSpoolFrameReader {
public:
    // What trying the complete frames after a position found.
    struct Scan {
        std::optional<int64_t> decodes;  // the first complete frame that decodes; read() gives it next
        bool opened = false;             // some complete frame tried opened under the key
        int64_t completeFrames = 0;      // complete frames tried
    };

    using Tuning = CaptureSpoolFrameReaderTuning;

    // The codec and the bytes must outlive the reader.
    CaptureSpoolFrameReader(const CaptureSpoolFrameCodec& codec, std::span<const uint8_t> bytes, Tuning tuning = {});
    ~CaptureSpoolFrameReader();

    CaptureSpoolFrameReader(const CaptureSpoolFrameReader&) = delete;
    CaptureSpoolFrameReader& operator=(const CaptureSpoolFrameReader&) = delete;

    // The outcome of the complete frame at `offset` (its header must be
    // complete, see CaptureSpoolFrameCodec::readHeader). The offsets asked
    // for, here and by scan(), never decrease. `readOn`: the loader goes on
    // with the frames that follow, which are then decoded ahead.
    CaptureSpoolFrameOutcome read(int64_t offset, bool readOn);

    // Tries the complete frames that start at or after `from`, in file
    // order, until one decodes, or with `stopAtOpening` until one opens.
    Scan scan(int64_t from, bool stopAtOpening);

    // The first offset at or after `from` where a complete frame's header
    // stands (the magic, and a length of 1 up to what remains).
    static std::optional<int64_t> nextCompleteFrame(std::span<const uint8_t> bytes, int64_t from);

    // Decoding threads of the current run (0: the loader decodes alone).
    size_t workerCount() const;

private:
    class Run;

    const CaptureSpoolFrameCodec& codec_;
    std::span<const uint8_t> bytes_;
    Tuning tuning_;
    std::unique_ptr<Run> run_;
    std::optional<CaptureSpoolFrameOutcome> held_;
    std::vector<uint8_t> plaintext_;
};

}  // namespace CaptureClientCore
