#pragma once

#include <cstdint>
#include <optional>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Voice evidence of one mixed 100 ms frame: three bit masks, bit i for the
// 10 ms block i (bit 0 is the first block).
//   evaluatedMask:  the block was judged;
//   localVoiceMask: the user spoke while the far end was quiet;
//   doubleTalkMask: the microphone heard speech while the far end was not quiet.
// Valid values keep every mask in 0...1023, the local-voice and double-talk
// bits inside the evaluated ones, and share no bit between those two.
struct CaptureVoiceEvidence {
    static constexpr int64_t blockCount = 10;
    static constexpr int64_t blockMilliseconds = 10;
    static constexpr int64_t maskMax = 1023;

    int64_t evaluatedMask = 0;
    int64_t localVoiceMask = 0;
    int64_t doubleTalkMask = 0;

    bool operator==(const CaptureVoiceEvidence&) const = default;

    // The checked way in: a value only when the masks are valid.
    static std::optional<CaptureVoiceEvidence> make(int64_t evaluatedMask, int64_t localVoiceMask,
                                                    int64_t doubleTalkMask);
    static bool isValid(int64_t evaluatedMask, int64_t localVoiceMask, int64_t doubleTalkMask);
    // Whether these masks are valid: what fromJson reads back.
    bool isValid() const;

    // All three keys required; invalid masks fail with a data-corrupted
    // error "evaluatedMask: voice evidence masks are out of range or overlap".
    static CaptureVoiceEvidence fromJson(const CaptureFoundation::JsonValue& json);
    // Always all three keys.
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
