/*
 * Checks two separate parts: the assembler that cuts microphone packets into chunks of fixed size
 * and marks their echo cancellation, and the gate that compares raised with acknowledged sequence
 * numbers. The assembler's tests append packets of chosen lengths and read back the marks and
 * sample counters. Order matters there, because each append moves the position, and the end of the
 * last unverified audio decides how later verified audio is marked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "CaptureClientCore/sources/AudioContinuityGate.h"
#include "CaptureClientCore/sources/MicrophoneChunkAssembler.h"

using namespace CaptureClientCore;
using CaptureCapability::CaptureAudioCallbackPacket;
using CaptureCapability::EchoCancellationEvidenceRefusal;

namespace {

// The packet's rate is 48000 whatever the test. The case at 16 kHz therefore depends on the rate
// given to the assembler.
CaptureAudioCallbackPacket packet(int64_t frames, std::optional<EchoCancellationEvidenceRefusal> refusal = std::nullopt,
                                  std::optional<uint64_t> hostTime = std::nullopt) {
    CaptureAudioCallbackPacket p;
    p.samples.assign(static_cast<size_t>(frames), 0.25f);
    p.frameCount = frames;
    p.sampleRate = 48000;
    p.timing.hostTimeNanoseconds = hostTime;
    p.echoCancellationRefusal = refusal;
    return p;
}

struct Marks {
    bool verified;
    std::optional<EchoCancellationEvidenceRefusal> refusal;
    bool operator==(const Marks&) const = default;
};

// Every chunk of an append carries the same marks; the marks, or none for no chunk.
std::optional<Marks> marksOf(const MicrophoneChunkAssembly& assembly) {
    // No chunk is kept apart from an unverified chunk, so a test cannot mistake a missing chunk
    // for a refusal.
    if (assembly.chunks.empty()) return std::nullopt;
    const Marks first{assembly.chunks[0].echoCancellationVerified, assembly.chunks[0].echoCancellationRefusal};
    for (const auto& chunk : assembly.chunks) {
        EXPECT_EQ((Marks{chunk.echoCancellationVerified, chunk.echoCancellationRefusal}), first);
        EXPECT_EQ(chunk.data.size(), 3200u);
        EXPECT_FALSE(chunk.sourceTimestampMs.has_value());
        EXPECT_FALSE(chunk.sourceTimestampIsFallback);
        EXPECT_FALSE(chunk.microphoneSilenced);
    }
    return first;
}

const Marks kVerified{true, std::nullopt};
// The marks of audio that was passed in as verified but lies too close to unverified audio: it
// loses its verified mark and gets a refusal of its own.
const Marks kShadow{false, EchoCancellationEvidenceRefusal::provenanceShadow};

TEST(MicrophoneChunkAssemblerTest, VerifiedAudioIsShadowedFor200MillisecondsAfterUnverifiedAudio) {
    // At 48 kHz a window is 4800 samples: a verified packet starting less than
    // 9600 samples after the last unverified end is in its shadow.
    struct Case {
        int64_t gapAfterUnverified;  // verified samples appended between the two
        Marks expected;
    };
    // The boundary is tested from both sides. The unverified audio ends at sample 14400, so a
    // packet starting 9599 samples later is still in shadow and one starting 9600 later is not.
    const Case cases[] = {{7200, kShadow}, {9599, kShadow}, {9600, kVerified}, {14400, kVerified}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gapAfterUnverified);
        MicrophoneChunkAssembler assembler(48000);
        CaptureSourceTimeline timeline;
        // Past the initial shadow, then one unverified packet.
        assembler.append(packet(9600), true, timeline);
        assembler.append(packet(4800, EchoCancellationEvidenceRefusal::gate), false, timeline);
        const int64_t unverifiedEnd = assembler.provenance.appendedSampleCount;
        EXPECT_EQ(assembler.provenance.lastUnverifiedEnd, unverifiedEnd);
        if (c.gapAfterUnverified > 0) assembler.append(packet(c.gapAfterUnverified), true, timeline);
        const auto assembly = assembler.append(packet(4800), true, timeline);
        EXPECT_EQ(marksOf(assembly), c.expected);
    }
}

// A packet's own refusal is passed on to its chunks. Unverified audio that gives no refusal is
// marked "other", so it is never left without a reason.
TEST(MicrophoneChunkAssemblerTest, MarksUnverifiedAudioWithItsRefusalAndStartsInShadow) {
    MicrophoneChunkAssembler assembler(48000);
    CaptureSourceTimeline timeline;
    // Both counters start at 0, as if unverified audio had just ended there. The packets at
    // samples 0 and 4800 are therefore in shadow, and the one at 9600 is the first to count as
    // verified.
    EXPECT_EQ(assembler.provenance, (MicrophoneEchoProvenance{48000, 0, 0}));
    // A new assembler: the first 200 ms are in shadow even when verified.
    EXPECT_EQ(marksOf(assembler.append(packet(4800), true, timeline)), kShadow);
    EXPECT_EQ(marksOf(assembler.append(packet(4800), true, timeline)), kShadow);
    EXPECT_EQ(marksOf(assembler.append(packet(4800), true, timeline)), kVerified);
    EXPECT_EQ(marksOf(assembler.append(packet(4800), false, timeline)),
              (Marks{false, EchoCancellationEvidenceRefusal::other}));
    EXPECT_EQ(marksOf(assembler.append(packet(4800, EchoCancellationEvidenceRefusal::delayChanged), false, timeline)),
              (Marks{false, EchoCancellationEvidenceRefusal::delayChanged}));
    // Five appends of 4800 samples make 24000. The last was unverified, so the unverified end lies
    // at the same position.
    EXPECT_EQ(assembler.provenance, (MicrophoneEchoProvenance{48000, 24000, 24000}));
}

TEST(MicrophoneChunkAssemblerTest, ShortPacketsMoveTheCountersWithoutChunks) {
    MicrophoneChunkAssembler assembler(48000);
    CaptureSourceTimeline timeline;
    // At 48 kHz 2400 samples fill only half a chunk, so nothing comes out, yet the counters must
    // move or the shadow would be measured from the wrong place.
    const auto first = assembler.append(packet(2400, std::nullopt, 1'000'000'000), false, timeline);
    EXPECT_TRUE(first.chunks.empty());
    EXPECT_EQ(assembler.provenance.appendedSampleCount, 2400);
    EXPECT_EQ(assembler.provenance.lastUnverifiedEnd, 2400);
    // The carried half frame completes with the next packet, which sets the marks.
    const auto second = assembler.append(packet(2400, std::nullopt, 1'050'000'000), true, timeline);
    ASSERT_EQ(second.chunks.size(), 1u);
    // The second packet starts at sample 2400, right where the unverified audio ended, so the
    // chunk is in shadow although that packet was verified.
    EXPECT_EQ(marksOf(second), kShadow);
    // An assembler at another input rate (no reference path) uses that rate's window.
    MicrophoneChunkAssembler at16k(16000);
    CaptureSourceTimeline other;
    EXPECT_EQ(at16k.append(packet(1600), true, other).chunks.size(), 1u);
    // A rate of 0 is raised to 1, so the stored rate stays positive.
    EXPECT_EQ(MicrophoneChunkAssembler(0).provenance.inputSampleRate, 1);
}

// The gate is open once the acknowledged number has reached the raised one. Acknowledging 1 after
// 2 changes nothing, and a value beyond the signed range is clamped to its maximum instead of
// turning negative.
TEST(AudioContinuityGateTest, AcknowledgeOnlyRaisesAndClampsToTheSignedRange) {
    AudioContinuityGate gate;
    EXPECT_TRUE(gate.isOpen());
    EXPECT_EQ(gate.raise(), 1u);
    EXPECT_EQ(gate.raise(), 2u);
    EXPECT_FALSE(gate.isOpen());
    gate.acknowledge(2);
    EXPECT_TRUE(gate.isOpen());
    gate.acknowledge(1);
    EXPECT_EQ(gate.acknowledgedSequence(), 2);
    gate.acknowledge(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(gate.acknowledgedSequence(), std::numeric_limits<int64_t>::max());
}

// Four threads raise 1000 times each, so the count must end at 4000. Acknowledgements may arrive
// out of order, but number 4000 is acknowledged by whichever thread raised it, and smaller late
// ones must not pull the value back.
TEST(AudioContinuityGateTest, ConcurrentRaisesAndAcknowledgementsLoseNothing) {
    AudioContinuityGate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) gate.acknowledge(gate.raise());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(gate.raisedSequence(), 4000);
    EXPECT_EQ(gate.acknowledgedSequence(), 4000);
    EXPECT_TRUE(gate.isOpen());
}

}  // namespace
