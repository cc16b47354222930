#pragma once

// Cuts the microphone's packets into 100 ms transport chunks (16000 Hz
// mono 16-bit PCM) and marks each with its echo-verification state.
//
// Provenance: a verified packet that starts within 200 ms (two windows of
// the input rate) of the end of the last unverified one is still in that
// audio's shadow and is marked `provenanceShadow`; an unverified packet
// carries its own refusal (`other` when it has none). The window starts at
// 0, so the first 200 ms of a new assembler are always in shadow. All the
// chunks of one append carry that append's marks.

#include <cstdint>
#include <optional>
#include <vector>

#include "capture_capability/CaptureAudioCallbackEvent.h"
#include "capture_capability/PCMFrameNormalizer.h"
#include "CaptureClientCore/model/CaptureAudioChunk.h"
#include "CaptureClientCore/sources/CaptureSourceTimeline.h"

namespace CaptureClientCore {

struct MicrophoneEchoProvenance {
    double inputSampleRate = 1;       // at least 1
    int64_t appendedSampleCount = 0;  // samples appended since the assembler was made
    int64_t lastUnverifiedEnd = 0;    // appendedSampleCount at the end of the last unverified packet

    bool operator==(const MicrophoneEchoProvenance&) const = default;
};

struct MicrophoneChunkAssembly {
    std::vector<CaptureAudioChunk> chunks;
    std::vector<CaptureSourceTimelineGap> gaps;
};

struct MicrophoneChunkAssembler {
    // The input rate is 48000 Hz behind the echo gate, else the backend's.
    explicit MicrophoneChunkAssembler(double inputSampleRate);

    // Throws std::overflow_error when the sample count would pass the
    // 64-bit range (never in practice).
    MicrophoneChunkAssembly append(const CaptureCapability::CaptureAudioCallbackPacket& packet, bool verified,
                                   CaptureSourceTimeline& timeline);

    CaptureCapability::PCMFrameNormalizer normalizer;
    MicrophoneEchoProvenance provenance;
};

}  // namespace CaptureClientCore
