/*
 * Turns each packet into chunks that carry an echo verdict and, where known, a source time. The
 * verdict comes first, from running sample counts, then the normalizer cuts the samples into
 * frames and the caller's timeline assigns times to them. Counts and normalizer state carry over
 * between calls, so packets must be appended in capture order.
 */
#include "CaptureClientCore/sources/MicrophoneChunkAssembler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace CaptureClientCore {

using CaptureCapability::EchoCancellationEvidenceRefusal;

MicrophoneChunkAssembler::MicrophoneChunkAssembler(double inputSampleRate)
    : normalizer(inputSampleRate), provenance{std::max(inputSampleRate, 1.0), 0, 0} {}

MicrophoneChunkAssembly MicrophoneChunkAssembler::append(const CaptureCapability::CaptureAudioCallbackPacket& packet,
                                                         bool verified, CaptureSourceTimeline& timeline) {
    const int64_t start = provenance.appendedSampleCount;
    int64_t end = 0;
    // The check comes before any member changes, so a throw leaves the counts and the normalizer
    // as they were.
    if (__builtin_add_overflow(start, static_cast<int64_t>(packet.samples.size()), &end)) {
        throw std::overflow_error("microphone sample count overflow");
    }
    bool chunkVerified = false;
    std::optional<EchoCancellationEvidenceRefusal> refusal;
    if (verified) {
        provenance.appendedSampleCount = end;
        const auto window = static_cast<int64_t>(std::lround(provenance.inputSampleRate * 0.1));
        // At 48000 Hz the window is 4800 samples. With the last unverified end at 0, a packet
        // starting at 9599 is still in shadow, and one starting at 9600 is verified.
        const bool inShadow = start - 2 * window < provenance.lastUnverifiedEnd;
        if (inShadow) {
            refusal = EchoCancellationEvidenceRefusal::provenanceShadow;
        } else {
            chunkVerified = true;
        }
    } else {
        provenance.lastUnverifiedEnd = end;
        provenance.appendedSampleCount = end;
        refusal = packet.echoCancellationRefusal.value_or(EchoCancellationEvidenceRefusal::other);
    }
    auto frames = normalizer.append(packet.samples);
    auto observation = timeline.observe(packet, static_cast<int64_t>(frames.size()));
    MicrophoneChunkAssembly assembly;
    assembly.chunks.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        CaptureAudioChunk chunk;
        chunk.data = std::move(frames[i]);
        // The timeline may return fewer times than there are frames; the remaining chunks keep
        // their default time.
        if (i < observation.frameHostTimeNanoseconds.size()) {
            chunk.sourceHostTimeNanoseconds = observation.frameHostTimeNanoseconds[i];
        }
        chunk.echoCancellationVerified = chunkVerified;
        chunk.echoCancellationRefusal = refusal;
        assembly.chunks.push_back(std::move(chunk));
    }
    assembly.gaps = std::move(observation.gaps);
    return assembly;
}

}  // namespace CaptureClientCore
