#pragma once

// What rendering one mixer window gives: the limited 100 ms frame and, when
// speaker evidence is on, its voice evidence.

#include <optional>

#include "CaptureClientCore/model/CaptureVoiceEvidence.h"
#include "CaptureClientCore/model/CaptureAudioChunk.h"

namespace CaptureClientCore {

struct MeetingMixRender {
    // 3200 bytes of 16-bit little-endian samples; sourceTimestampMs is the
    // window start; no host time, no fallback, not verified, no refusal,
    // not silenced.
    CaptureAudioChunk chunk;
    // Absent when speaker evidence is off.
    std::optional<CaptureVoiceEvidence> voiceEvidence;

    // Chunks equal field by field, evidence both absent or both equal.
    bool operator==(const MeetingMixRender&) const = default;
};

}  // namespace CaptureClientCore
