#pragma once

// Builders shared by the mixer tests: lane chunks, provenance, lane-block
// evidence and sample arrays.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"
#include "CaptureClientCore/mixer/MeetingMixWindowEvidence.h"
#include "CaptureClientCore/mixer/MixLaneProvenance.h"
#include "CaptureClientCore/model/CaptureAudioChunk.h"

namespace CaptureClientCore::mixer_test {

inline CaptureAudioChunk chunkOf(std::optional<int64_t> timestampMs, std::span<const int16_t> samples) {
    CaptureAudioChunk chunk;
    chunk.data.resize(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto bits = static_cast<uint16_t>(samples[i]);
        chunk.data[2 * i] = static_cast<uint8_t>(bits & 0xff);
        chunk.data[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    chunk.sourceTimestampMs = timestampMs;
    return chunk;
}

// 1600 samples of one value.
inline CaptureAudioChunk constantChunk(std::optional<int64_t> timestampMs, int16_t value) {
    std::vector<int16_t> samples(1600, value);
    return chunkOf(timestampMs, samples);
}

// 1600 samples counting up from `first` (sample i = first + i), so that
// every placed sample shows where it came from.
inline CaptureAudioChunk rampChunk(std::optional<int64_t> timestampMs, int16_t first) {
    std::vector<int16_t> samples(1600);
    for (int i = 0; i < 1600; ++i) samples[i] = static_cast<int16_t>(first + i);
    return chunkOf(timestampMs, samples);
}

inline std::vector<int16_t> samplesOf(const CaptureAudioChunk& chunk) {
    std::vector<int16_t> samples(chunk.data.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(chunk.data[2 * i] | (chunk.data[2 * i + 1] << 8)));
    }
    return samples;
}

// A verified chunk whose source timestamp was `rawMs` before placement.
inline MixLaneProvenance verifiedAt(std::optional<int64_t> rawMs) {
    MixLaneProvenance lane;
    lane.echoCancellationVerified = true;
    lane.rawSourceTimestampMs = rawMs;
    return lane;
}

inline MixLaneProvenance unverifiedAt(std::optional<int64_t> rawMs,
                                      std::optional<CaptureCapability::EchoCancellationEvidenceRefusal> refusal) {
    MixLaneProvenance lane;
    lane.rawSourceTimestampMs = rawMs;
    lane.echoCancellationRefusal = refusal;
    return lane;
}

// A lane whose ten blocks are full, with one known offset, verified or not.
inline MeetingMixLaneBlocks fullLane(int64_t offset, bool verified) {
    MeetingMixLaneBlocks blocks;
    blocks.fill.fill(160);
    if (verified) blocks.verifiedFill.fill(160);
    blocks.offsetState.fill(MeetingMixLaneBlocks::offsetKnown);
    blocks.offset.fill(offset);
    return blocks;
}

using SampleArray = std::array<int32_t, 1600>;

inline SampleArray constantSamples(int32_t value) {
    SampleArray samples;
    samples.fill(value);
    return samples;
}

// Block levels per 10 ms block: sample values per block.
inline SampleArray blockSamples(const std::array<int32_t, 10>& perBlock) {
    SampleArray samples;
    for (size_t b = 0; b < 10; ++b) {
        for (size_t n = 0; n < 160; ++n) samples[b * 160 + n] = perBlock[b];
    }
    return samples;
}

}  // namespace CaptureClientCore::mixer_test
