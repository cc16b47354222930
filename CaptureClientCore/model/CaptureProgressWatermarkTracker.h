#pragma once

#include <cstdint>

#include "CaptureClientCore/model/CaptureIngestAck.h"

namespace CaptureClientCore {

// legacy: the gateway has not announced dual watermarks; acknowledgedSequence
// is both watermarks. dualV1: separate accepted and durable watermarks.
enum class CaptureProgressWatermarkMode { legacy, dualV1 };

struct CaptureProgressWatermarkAdvance {
    int64_t acceptedThrough = 0;
    int64_t durableThrough = 0;

    bool operator==(const CaptureProgressWatermarkAdvance&) const = default;
};

// One source's two watermarks. apply() takes one acknowledgement at a time,
// refuses one that is malformed or would move a watermark backwards, and
// never lets either watermark fall.
struct CaptureProgressWatermarkTracker {
    CaptureProgressWatermarkMode mode = CaptureProgressWatermarkMode::legacy;
    int64_t acceptedThrough = 0;
    int64_t durableThrough = 0;

    bool operator==(const CaptureProgressWatermarkTracker&) const = default;

    // `offeredThrough` is the highest sequence of the source that the
    // current connection has sent. Stores and returns the new watermarks, or
    // throws CaptureClientError::acknowledgementMismatch and changes nothing.
    // A refusal is logged as "acknowledgement_mismatch" (guards "dual_shape"
    // and "watermark_regression"), except the legacy case of an
    // acknowledgedSequence below the sequence.
    CaptureProgressWatermarkAdvance apply(const CaptureIngestAck& ack, int64_t offeredThrough);
};

}  // namespace CaptureClientCore
