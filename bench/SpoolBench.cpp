// Spool speed: appending one audio frame to the spool file (with the
// spool's batched forced writes), loading and replaying a one-hour
// two-lane journal, and viewing a 72,000-frame backlog without copying
// it (against pending(), which copies the records, as the baseline).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"

namespace {

using namespace CaptureClientCore;
namespace fs = std::filesystem;

constexpr int64_t kFramesPerLane = 36000;  // one hour of 100 ms frames

class FixedKey final : public CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        CaptureFoundation::SecureBytes key(32);
        for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
        return key;
    }
};

// The spool file in memory, for benchmarks that are not about the disk.
class MemoryStorage final : public CaptureSpoolBatchStorage {
public:
    std::vector<uint8_t> read() override { return bytes_; }
    void append(std::span<const uint8_t> bytes) override { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    void appendUnsynchronized(std::span<const uint8_t> bytes) override { append(bytes); }
    void synchronize() override {}
    void replace(std::span<const uint8_t> bytes) override { bytes_.assign(bytes.begin(), bytes.end()); }
    void remove() override { bytes_.clear(); }
    int64_t byteCount() const noexcept override { return static_cast<int64_t>(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> pcm(int64_t seed) {
    std::vector<uint8_t> audio(3200);
    uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& byte : audio) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return audio;
}

CaptureSpoolRecord frame(const std::string& source, int64_t sequence) {
    CaptureSpoolRecord record;
    record.sessionId = "session-5f1c2a";
    record.meetingId = "meeting-9a1";
    record.sourceId = source;
    record.sourceKind = source == "microphone-1" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
    record.sourceEpoch = 1;
    record.sequence = sequence;
    record.eventId = CaptureEventIdentity::make(record.sessionId, source, 1, sequence);
    record.sourceTimestampMs = sequence * 100;
    record.audio = CaptureSpoolAudio(pcm(sequence));
    record.createdAtMs = 1700000000000 + sequence * 100;
    record.echoVerified = true;
    record.hostTimeMs = 5000 + sequence * 100;
    return record;
}

fs::path scratchDirectory(const std::string& name) {
    fs::path path = fs::temp_directory_path() / ("spool-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

std::shared_ptr<CaptureEncryptedSpool> openSpool(std::shared_ptr<CaptureSpoolStorage> storage) {
    static FixedKey keys;
    return std::make_shared<CaptureEncryptedSpool>(storage, keys, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                                   CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
}

// The peak resident set since the last reset, in MiB (Linux).
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMemoryMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())))];
}

// One frame of 3200 bytes appended to a spool file on disk; a forced write
// every 64 frames (128 operations), as the spool batches them.
void BM_AppendFrameToFile(benchmark::State& state) {
    const fs::path directory = scratchDirectory("append");
    auto storage = std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool");
    auto spool = openSpool(storage);
    std::vector<CaptureSpoolRecord> frames;
    for (int64_t i = 1; i <= 256; ++i) frames.push_back(frame("microphone-1", i));
    std::vector<double> micros;
    int64_t sequence = 0;
    for (auto _ : state) {
        CaptureSpoolRecord record = frames[static_cast<size_t>(sequence % 256)];
        ++sequence;
        record.sequence = sequence;
        record.eventId = CaptureEventIdentity::make(record.sessionId, record.sourceId, 1, sequence);
        const auto start = std::chrono::steady_clock::now();
        spool->append(record);
        const auto end = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["file_MiB"] = static_cast<double>(storage->byteCount()) / (1 << 20);
    state.counters["forced_writes"] = static_cast<double>(storage->synchronizationCount());
    fs::remove_all(directory);
}
BENCHMARK(BM_AppendFrameToFile)->UseManualTime()->Iterations(4096)->Unit(benchmark::kMicrosecond);

// The journal of one hour of two lanes: 72,000 appends (checkpoint and
// record frames) with the gateway's acknowledgements every 16 frames of a
// lane, the last ten minutes still unacknowledged; never compacted.
std::shared_ptr<FileCaptureSpoolStorage> oneHourJournal(const fs::path& directory) {
    static const std::vector<uint8_t> key = [] {
        FixedKey keys;
        auto bytes = keys.loadOrCreateKey();
        return std::vector<uint8_t>(bytes.span().begin(), bytes.span().end());
    }();
    const AESGCMCaptureSpoolCrypto crypto;
    CaptureSpoolFrameCodec codec(crypto, key, CaptureEncryptedSpool::defaultMaxBytes);
    auto storage = std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool");
    const std::string lanes[] = {"microphone-1", "meeting-1"};
    std::vector<uint8_t> chunk;
    for (int64_t sequence = 1; sequence <= kFramesPerLane; ++sequence) {
        for (const auto& lane : lanes) {
            const CaptureSpoolRecord record = frame(lane, sequence);
            codec.appendFrame(chunk, CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record, false)));
            codec.appendFrame(chunk, CaptureSpoolOperation::append(record));
            if (sequence % 16 == 0 && sequence <= kFramesPerLane - 6000) {
                codec.appendFrame(chunk, CaptureSpoolOperation::acknowledgement(
                                             {record.sessionId, lane, 1, sequence, record.eventId}));
            }
        }
        if (chunk.size() > (32 << 20)) {
            storage->appendUnsynchronized(chunk);
            chunk.clear();
        }
    }
    storage->append(chunk);
    return storage;
}

void BM_LoadOneHourTwoLaneJournal(benchmark::State& state) {
    const fs::path directory = scratchDirectory("load");
    auto storage = oneHourJournal(directory);
    size_t pending = 0;
    double peak = 0;
    for (auto _ : state) {
        resetPeakMemory();
        auto spool = openSpool(std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool"));
        peak = std::max(peak, peakMemoryMiB());
        pending = spool->status().pendingRecordCount;
        benchmark::DoNotOptimize(spool);
    }
    state.counters["file_MiB"] = static_cast<double>(storage->byteCount()) / (1 << 20);
    state.counters["pending"] = static_cast<double>(pending);
    state.counters["peak_rss_MiB"] = peak;
    fs::remove_all(directory);
}
BENCHMARK(BM_LoadOneHourTwoLaneJournal)->Iterations(3)->Unit(benchmark::kMillisecond);

// A backlog of 72,000 frames of one session (two lanes of an hour each).
std::shared_ptr<CaptureEncryptedSpool> backlog() {
    static std::shared_ptr<CaptureEncryptedSpool> spool = [] {
        auto s = openSpool(std::make_shared<MemoryStorage>());
        for (int64_t sequence = 1; sequence <= kFramesPerLane; ++sequence) {
            s->append(frame("microphone-1", sequence));
            s->append(frame("meeting-1", sequence));
        }
        return s;
    }();
    return spool;
}

void BM_PendingViewOfBacklog(benchmark::State& state) {
    auto spool = backlog();
    size_t seen = 0;
    for (auto _ : state) {
        const auto view = spool->pendingView("session-5f1c2a", std::nullopt);
        seen = view.size();
        benchmark::DoNotOptimize(view.front().sequence);
    }
    state.counters["records"] = static_cast<double>(seen);
}
BENCHMARK(BM_PendingViewOfBacklog)->Unit(benchmark::kMicrosecond);

void BM_PendingViewOfOneLane(benchmark::State& state) {
    auto spool = backlog();
    for (auto _ : state) {
        const auto view = spool->pendingView("session-5f1c2a", std::string("microphone-1"));
        benchmark::DoNotOptimize(view.size());
    }
}
BENCHMARK(BM_PendingViewOfOneLane)->Unit(benchmark::kMicrosecond);

// Baseline: pending() copies every record (its audio stays shared).
void BM_PendingCopiesOfBacklog(benchmark::State& state) {
    auto spool = backlog();
    for (auto _ : state) {
        const auto records = spool->pending("session-5f1c2a", std::nullopt);
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_PendingCopiesOfBacklog)->Unit(benchmark::kMillisecond);

}  // namespace
