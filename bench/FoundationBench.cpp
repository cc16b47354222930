// JSON parsing speed: what the gateway, the bridge and the spool read. A
// small acknowledgement, one record holding a frame of base64 audio, a
// batch of 64 such records and an object of 64 keys (where the key checks
// of the parser cost most). Against nlohmann's own parse of the same text
// without depth or duplicate-key checks, as the baseline.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Compares the throughput of two JSON parsers and of two base64 decoders on fixed inputs. Each
// JSON input is a constant or a text encoded once on first use, and two thin benchmarks pass it to
// the parse and baseline helpers, which differ only in the parser they call. The argument is
// evaluated before the helper starts its loop, so building a text is not timed. The benchmarks
// report bytes of input text processed, which makes the rates within a pair directly comparable.
const std::string kAck =
    R"({"type":"ack","protocolVersion":1,"sessionId":"session-5f1c2a","sourceId":"microphone-1","sequence":64,)"
    R"("acknowledgedSequence":60,"phase":"accepted","acceptedThrough":64,"durableThrough":60,)"
    R"("eventId":"session-5f1c2a:microphone-1:e2:s64"})";

// The result depends on sequence alone, so every run parses the same bytes. For sequence 7 the
// source timestamp is 700, the creation time 1,700,000,000,700 and the host time 5,700. The 3,200
// audio bytes fill the 100 ms step between records: 1,600 samples of two bytes at 16 kHz mono.
JsonValue audioRecord(int64_t sequence) {
    std::vector<uint8_t> audio(3200);
    uint32_t state = static_cast<uint32_t>(sequence) * 2654435761u + 1;
    for (auto& byte : audio) {
        // Unsigned arithmetic wraps, which the generator relies on. The top byte is taken because
        // the low bits of such a generator repeat after short cycles.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    JsonValue record = JsonValue::object();
    record["type"] = "frame";
    record["sessionId"] = "session-5f1c2a";
    record["meetingId"] = "meeting-9a1";
    record["sourceId"] = "microphone-1";
    record["sourceKind"] = "microphone";
    record["sourceEpoch"] = 1;
    record["sequence"] = sequence;
    record["eventId"] = "session-5f1c2a:microphone-1:e1:s" + std::to_string(sequence);
    record["sourceTimestampMs"] = sequence * 100;
    record["createdAtMs"] = 1700000000000 + sequence * 100;
    record["echoVerified"] = true;
    record["hostTimeMs"] = 5000 + sequence * 100;
    record["sampleRate"] = 16000;
    record["channels"] = 1;
    record["audio"] = CaptureFoundation::base64::encode(audio);
    return record;
}

const std::string& recordText() {
    static const std::string text = json::encode(audioRecord(7));
    return text;
}

const std::string& batchText() {
    static const std::string text = [] {
        JsonValue frames = JsonValue::array();
        for (int64_t i = 1; i <= 64; ++i) frames.push_back(audioRecord(i));
        JsonValue batch = JsonValue::object();
        batch["type"] = "frame_batch";
        batch["frames"] = std::move(frames);
        return json::encode(batch);
    }();
    return text;
}

const std::string& wideObjectText() {
    static const std::string text = [] {
        JsonValue object = JsonValue::object();
        for (int i = 0; i < 64; ++i) object["key" + std::to_string(i)] = i;
        return json::encode(object);
    }();
    return text;
}

void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // The value is destroyed inside the iteration, so freeing the tree is timed along with
        // building it, here and in the baseline.
        JsonValue value = json::parse(text);
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void baseline(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        JsonValue value = JsonValue::parse(text);
        benchmark::DoNotOptimize(&value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseAcknowledgement(benchmark::State& state) { parse(state, kAck); }
void BM_ParseAcknowledgementBaseline(benchmark::State& state) { baseline(state, kAck); }
void BM_ParseAudioRecord(benchmark::State& state) { parse(state, recordText()); }
void BM_ParseAudioRecordBaseline(benchmark::State& state) { baseline(state, recordText()); }
void BM_ParseBatch64(benchmark::State& state) { parse(state, batchText()); }
void BM_ParseBatch64Baseline(benchmark::State& state) { baseline(state, batchText()); }
void BM_ParseObjectOf64Keys(benchmark::State& state) { parse(state, wideObjectText()); }
void BM_ParseObjectOf64KeysBaseline(benchmark::State& state) { baseline(state, wideObjectText()); }

// Decoding one stored frame's sealed box (3,256 bytes as 4,344 characters):
// the vector decoder against the one-group-at-a-time one, in the same run.
std::string sealedFrameText() {
    // 3,256 is 1,085 groups of three and one byte, so the text ends in a padded group and both
    // decoders have to handle that tail.
    std::vector<uint8_t> box(3256);
    // 131 is odd, so the pattern runs through all 256 byte values before repeating: 17, 148, 23
    // and so on.
    for (size_t i = 0; i < box.size(); ++i) box[i] = static_cast<uint8_t>(i * 131 + 17);
    return CaptureFoundation::base64::encode(box);
}
void BM_Base64DecodeFrame(benchmark::State& state) {
    const std::string text = sealedFrameText();
    for (auto _ : state) benchmark::DoNotOptimize(CaptureFoundation::base64::decode(text));
    // Counts the 4,344 characters read, not the 3,256 bytes produced, as the scalar run does too.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
void BM_Base64DecodeFrameScalar(benchmark::State& state) {
    const std::string text = sealedFrameText();
    for (auto _ : state) benchmark::DoNotOptimize(CaptureFoundation::base64::scalarDecode(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// No unit is set, so these two report in the default nanoseconds while the JSON ones use
// microseconds.
BENCHMARK(BM_Base64DecodeFrame);
BENCHMARK(BM_Base64DecodeFrameScalar);

BENCHMARK(BM_ParseAcknowledgement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAcknowledgementBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAudioRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAudioRecordBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseBatch64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseBatch64Baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseObjectOf64Keys)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseObjectOf64KeysBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
