// Gateway codec speed: encoding a frame batch (base64 made at frame build,
// then JSON with "\/" escaping), against the general writer and against
// base64 alone, and decoding one acknowledgement. Batches of 8 frames (what
// the controller's drain sends) and of 32 (the most a batch may hold); the
// 64-frame figure is beyond that cap, kept only to compare with earlier runs
// (labelled so).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace {

using namespace CaptureClientCore;

std::vector<uint8_t> pcmFrame(uint32_t seed) {
    std::vector<uint8_t> audio(3200);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : audio) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return audio;
}

CaptureIngestFrame frame(int64_t sequence, const std::vector<uint8_t>& audio) {
    return CaptureIngestFrame::fromAudio(
        "session-5f1c2a", 3, "microphone-1", CaptureSourceKind::microphone, 2, sequence,
        CaptureEventIdentity::make("session-5f1c2a", "microphone-1", 2, sequence), sequence * 100, 1700000000000 + sequence,
        CaptureSourceFreshnessWire(1, "microphone-1", CaptureSourceKind::microphone, 2,
                                   CaptureSourceFreshnessWireCode::live, 120, sequence, sequence - 1),
        true, std::nullopt, std::nullopt, std::nullopt, true, 5000 + sequence, audio,
        CaptureAudioFormat::engineFormat());
}

constexpr int64_t kMostFramesPerBatch = 32;

// The batch size of a run (range(0)); a size beyond the cap is labelled.
int64_t framesPerBatch(benchmark::State& state) {
    const int64_t frames = state.range(0);
    if (frames > kMostFramesPerBatch) state.SetLabel("beyond the 32-frame cap");
    return frames;
}

CaptureIngestFrameBatch batchOf(int64_t frames) {
    CaptureIngestFrameBatch batch;
    for (int64_t i = 1; i <= frames; ++i) batch.frames.push_back(frame(i, pcmFrame(static_cast<uint32_t>(i))));
    return batch;
}

// The whole path from raw audio: base64 of the frames, then the batch JSON.
void BM_BuildAndEncodeFrameBatch(benchmark::State& state) {
    const int64_t frames = framesPerBatch(state);
    std::vector<std::vector<uint8_t>> audio;
    for (int64_t i = 1; i <= frames; ++i) audio.push_back(pcmFrame(static_cast<uint32_t>(i)));
    size_t bytes = 0;
    for (auto _ : state) {
        CaptureIngestFrameBatch batch;
        batch.frames.reserve(static_cast<size_t>(frames));
        for (int64_t i = 1; i <= frames; ++i) batch.frames.push_back(frame(i, audio[static_cast<size_t>(i - 1)]));
        std::string text = CaptureGatewayWireCodec::encodeFrameBatch(batch);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndEncodeFrameBatch)->ArgName("frames")->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// Encoding alone, frames already holding their base64 text.
void BM_EncodeFrameBatch(benchmark::State& state) {
    CaptureIngestFrameBatch batch = batchOf(framesPerBatch(state));
    for (auto _ : state) {
        std::string text = CaptureGatewayWireCodec::encodeFrameBatch(batch);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeFrameBatch)->ArgName("frames")->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// The same batch through the general writer (a JSON value first, then its
// text): the bytes the direct encoder must give, at the old cost.
void BM_EncodeFrameBatchGeneralWriter(benchmark::State& state) {
    CaptureIngestFrameBatch batch = batchOf(framesPerBatch(state));
    for (auto _ : state) {
        std::string text = CaptureFoundation::json::encode(batch.toJson());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeFrameBatchGeneralWriter)->ArgName("frames")->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// Baseline for the ratio: base64 of the same frames alone.
void BM_Base64OfFrames(benchmark::State& state) {
    const int64_t frames = framesPerBatch(state);
    std::vector<std::vector<uint8_t>> audio;
    for (int64_t i = 1; i <= frames; ++i) audio.push_back(pcmFrame(static_cast<uint32_t>(i)));
    for (auto _ : state) {
        for (const auto& a : audio) {
            std::string text = CaptureFoundation::base64::encode(a);
            benchmark::DoNotOptimize(text.data());
        }
    }
}
BENCHMARK(BM_Base64OfFrames)->ArgName("frames")->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

const std::string kAck =
    R"({"type":"ack","protocolVersion":1,"sessionId":"session-5f1c2a","sourceId":"microphone-1","sequence":64,)"
    R"("acknowledgedSequence":60,"phase":"accepted","acceptedThrough":64,"durableThrough":60,)"
    R"("eventId":"session-5f1c2a:microphone-1:e2:s64"})";

void BM_DecodeAcknowledgement(benchmark::State& state) {
    for (auto _ : state) {
        CaptureIngestAck ack = CaptureGatewayWireCodec::decodeAcknowledgement(kAck);
        benchmark::DoNotOptimize(ack.sequence);
    }
}
BENCHMARK(BM_DecodeAcknowledgement)->Unit(benchmark::kMicrosecond);

void BM_DecodeServerMessageError(benchmark::State& state) {
    const std::string error = R"({"type":"error","error":"gateway_draining","retryable":true,"retryAfterMs":2000})";
    for (auto _ : state) {
        CaptureGatewayMessage message = CaptureGatewayWireCodec::decodeServerMessage(error);
        benchmark::DoNotOptimize(&message);
    }
}
BENCHMARK(BM_DecodeServerMessageError)->Unit(benchmark::kMicrosecond);

}  // namespace
