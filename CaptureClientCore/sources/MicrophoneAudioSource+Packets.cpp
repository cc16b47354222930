// The packet path: one backend event from the hand-off worker to the
// chunks, gaps and timing observations the consumers get.

#include <string>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"

namespace CaptureClientCore {

namespace {

// The gap carries its own frame count, but the packet count has to come from the caller. The
// duration is end minus start, so a gap from 1,000,000,000 to 1,020,000,000 ns reports 20,000,000
// ns.
CaptureSourceTimingObservation gapObservation(const CaptureSourceTimelineGap& gap, std::optional<int64_t> droppedPackets) {
    CaptureSourceTimingObservation observation;
    observation.kind = CaptureSourceTimingObservation::Kind::gap;
    observation.gapDurationNanoseconds = gap.endedAtHostTimeNanoseconds - gap.startedAtHostTimeNanoseconds;
    observation.droppedPacketCount = droppedPackets;
    observation.droppedFrameCount = gap.droppedFrameCount;
    return observation;
}

}  // namespace

// Routes one event by its kind. The generation is the one the event was produced for; the packet
// and gap branches compare it with the current one under the lock, so events that arrive after a
// stop or restart change nothing.
void MicrophoneAudioSource::receive(const CaptureCapability::CaptureAudioCallbackEvent& event, int64_t generation) {
    if (const auto* packet = event.packetValue()) {
        receivePacket(*packet, generation);
        return;
    }
    if (const auto* callbackGap = event.gapValue()) {
        std::optional<CaptureSourceTimelineGap> gap;
        {
            // The lock covers the timeline update only. It is released before the handlers run, so
            // a handler may call back into the source without deadlocking on it.
            std::lock_guard guard(lock_);
            if (generation != captureGeneration_ || !running_) return;
            gap = timeline_.observe(*callbackGap);
        }
        if (!gap) return;
        if (auto handler = onTimelineGap()) handler(*gap);
        if (auto handler = onTimingObservation()) handler(gapObservation(*gap, callbackGap->droppedPacketCount));
        return;
    }
    if (event.isFenced()) recoverFencedBackend(generation);
}

void MicrophoneAudioSource::receivePacket(const CaptureCapability::CaptureAudioCallbackPacket& packet, int64_t generation) {
    MicrophoneChunkAssembly assembly;
    std::shared_ptr<const CaptureAudioChunkHandler> consumer;
    {
        std::lock_guard guard(lock_);
        if (generation != captureGeneration_ || !running_ || !chunkAssembler_ || !callback_) return;
        // A packet without samples does not count as a received callback, though it still goes
        // through the assembler.
        if (!packet.samples.empty()) callbackReceived_ = true;
        assembly = chunkAssembler_->append(packet, packet.echoCancellationVerified, timeline_);
        // Sharing ownership of the handler keeps it alive for the whole delivery, even if a stop
        // clears the member meanwhile.
        consumer = callback_;
    }
    // Both handlers are read once, so a replacement made during this packet takes effect from the
    // next one.
    const auto timelineGap = onTimelineGap();
    const auto timing = onTimingObservation();
    if (timing) {
        CaptureSourceTimingObservation admission;
        admission.kind = CaptureSourceTimingObservation::Kind::workerAdmission;
        admission.preWorkerAgeNanoseconds = packet.preWorkerAgeNanoseconds;
        admission.handoffSnapshot = packet.handoffSnapshot;
        timing(admission);
    }
    // All gaps of the packet are reported before its first chunk.
    for (const auto& gap : assembly.gaps) {
        const uint64_t duration = gap.endedAtHostTimeNanoseconds - gap.startedAtHostTimeNanoseconds;
        // Integer division drops the fraction: 20,500,000 ns is logged as 20 ms.
        CaptureDiagnostics::event("microphone_timeline_gap", "reason=" + std::string(toString(gap.reason)) +
                                                                 " ms=" + std::to_string(duration / 1'000'000));
        if (timelineGap) timelineGap(gap);
        if (timing) timing(gapObservation(gap, std::nullopt));
    }
    for (auto& chunk : assembly.chunks) {
        {
            // A stop or restart between two chunks of one packet cuts the delivery there.
            std::lock_guard guard(lock_);
            if (generation != captureGeneration_ || !running_) return;
        }
        (*consumer)(std::move(chunk));
    }
}

// Accepts an empty gap and does nothing then. It checks no generation and takes the source's lock
// nowhere itself.
void MicrophoneAudioSource::emitTimelineGap(const std::optional<CaptureSourceTimelineGap>& gap,
                                            std::optional<int64_t> droppedPacketCount) {
    if (!gap) return;
    if (auto handler = onTimelineGap()) handler(*gap);
    if (auto handler = onTimingObservation()) handler(gapObservation(*gap, droppedPacketCount));
}

}  // namespace CaptureClientCore
