// Spool speed: appending one audio frame to the spool file (with the
// spool's batched forced writes), loading and replaying a one-hour
// two-lane journal (and refusing it under another key), loading files
// crafted to look like frames everywhere, and viewing a 72,000-frame
// backlog without copying it (against pending(), which copies the
// records, as the baseline); draining a one-hour two-lane backlog and one
// that nearly fills 2 GiB one acknowledgement at a time, appending to a
// full spool with eviction, operating on a 2 GiB file already at its
// capacity, and loading a nearly full 2 GiB spool.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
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
double statusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
    }
    return 0;
}
double peakMemoryMiB() { return statusMiB("VmHWM:"); }
double residentMiB() { return statusMiB("VmRSS:"); }

// CPU time of the whole process and its context switches so far.
struct ProcessUsage {
    double cpuSeconds = 0;
    double contextSwitches = 0;
};
ProcessUsage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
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
    CaptureSpoolFrameCodec codec(crypto, key);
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

// Real time is the load's wall time, CPU time the loading thread's;
// process_cpu_s counts every thread of the load.
void BM_LoadOneHourTwoLaneJournal(benchmark::State& state) {
    const fs::path directory = scratchDirectory("load");
    auto storage = oneHourJournal(directory);
    size_t pending = 0;
    double peak = 0;
    double residentBefore = 0;
    double loadPeak = 0;
    ProcessUsage used;
    for (auto _ : state) {
        resetPeakMemory();
        const double resident = residentMiB();
        residentBefore = std::max(residentBefore, resident);
        const ProcessUsage before = processUsage();
        auto spool = openSpool(std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool"));
        const ProcessUsage after = processUsage();
        used.cpuSeconds += after.cpuSeconds - before.cpuSeconds;
        used.contextSwitches += after.contextSwitches - before.contextSwitches;
        peak = std::max(peak, peakMemoryMiB());
        loadPeak = std::max(loadPeak, peakMemoryMiB() - resident);
        pending = spool->status().pendingRecordCount;
        state.PauseTiming();
        spool.reset();  // freeing the records is not part of the load
        state.ResumeTiming();
    }
    const double loads = static_cast<double>(state.iterations());
    state.counters["file_MiB"] = static_cast<double>(storage->byteCount()) / (1 << 20);
    state.counters["pending"] = static_cast<double>(pending);
    state.counters["peak_rss_MiB"] = peak;
    // What the process held before a load began (the peak counts it too).
    state.counters["rss_before_MiB"] = residentBefore;
    // The most a load added to what the process held, against the file.
    state.counters["load_peak_per_file"] = loadPeak / (static_cast<double>(storage->byteCount()) / (1 << 20));
    state.counters["process_cpu_s"] = used.cpuSeconds / loads;
    state.counters["switches"] = used.contextSwitches / loads;
    fs::remove_all(directory);
}
BENCHMARK(BM_LoadOneHourTwoLaneJournal)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same journal opened with another key: refused without a write.
void BM_RefuseOneHourJournalUnderAnotherKey(benchmark::State& state) {
    class OtherKey final : public CaptureSpoolKeyProvider {
    public:
        CaptureFoundation::SecureBytes loadOrCreateKey() override { return CaptureFoundation::SecureBytes(32); }
    };
    const fs::path directory = scratchDirectory("refuse");
    auto storage = oneHourJournal(directory);
    OtherKey keys;
    int64_t refused = 0;
    for (auto _ : state) {
        try {
            CaptureEncryptedSpool spool(std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool"), keys,
                                        std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                        CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
        } catch (const CaptureSpoolError&) {
            ++refused;
        }
    }
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["rewrites"] = static_cast<double>(storage->replacementCount());
    fs::remove_all(directory);
}
BENCHMARK(BM_RefuseOneHourJournalUnderAnotherKey)->Iterations(2)->Unit(benchmark::kMillisecond);

// Files that look like frames everywhere: the magic over and over ("KLS2"
// also reads as a length far past the end), and tiny bogus frames
// (complete headers around one byte; 2.3 million in 20 MB), alone and after
// a real checkpoint (so that the loader resynchronizes across all of them).
// The argument is the file's size in MiB (16 for the magic, 20 MB for the
// frames at 20), to show the time linear in it. Memory is the peak above
// what the process held before, against the file's size.
std::vector<uint8_t> repeatedMagic(size_t mebibytes) {
    std::vector<uint8_t> bytes(mebibytes << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>("KLS2"[i % 4]);
    return bytes;
}

std::vector<uint8_t> tinyBogusFrames(size_t megabytes, bool afterACheckpoint) {
    std::vector<uint8_t> bytes;
    if (afterACheckpoint) {
        FixedKey keys;
        const auto key = keys.loadOrCreateKey();
        const AESGCMCaptureSpoolCrypto crypto;
        CaptureSpoolFrameCodec codec(crypto, key.span());
        codec.appendFrame(bytes, CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(frame("microphone-1", 1), false)));
    }
    const uint8_t bogus[] = {'K', 'L', 'S', '2', 0, 0, 0, 1, '{'};
    while (bytes.size() + sizeof bogus <= megabytes * 1'000'000) bytes.insert(bytes.end(), std::begin(bogus), std::end(bogus));
    return bytes;
}

void loadCrafted(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    int64_t loaded = 0;
    int64_t refused = 0;
    double extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = std::make_shared<MemoryStorage>();
        storage->replace(bytes);
        const double before = residentMiB();
        resetPeakMemory();
        state.ResumeTiming();
        try {
            auto spool = openSpool(storage);
            ++loaded;
        } catch (const CaptureSpoolError&) {
            ++refused;
        }
        state.PauseTiming();
        extra = std::max(extra, peakMemoryMiB() - before);
        state.ResumeTiming();
    }
    state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
    state.counters["peak_extra_MiB"] = extra;
    state.counters["loaded"] = static_cast<double>(loaded);
    state.counters["refused"] = static_cast<double>(refused);
}

void BM_LoadRepeatedMagic(benchmark::State& state) {
    loadCrafted(state, repeatedMagic(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_LoadRepeatedMagic)->Arg(16)->Arg(64)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LoadTinyBogusFrames(benchmark::State& state) {
    loadCrafted(state, tinyBogusFrames(static_cast<size_t>(state.range(0)), false));
}
BENCHMARK(BM_LoadTinyBogusFrames)->Arg(5)->Arg(20)->Arg(80)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LoadTinyBogusFramesAfterACheckpoint(benchmark::State& state) {
    loadCrafted(state, tinyBogusFrames(static_cast<size_t>(state.range(0)), true));
}
BENCHMARK(BM_LoadTinyBogusFramesAfterACheckpoint)->Arg(5)->Arg(20)->Arg(80)->Iterations(5)->Unit(benchmark::kMillisecond);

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


// File storage that counts what reaches the file.
class CountingFileStorage final : public CaptureSpoolBatchStorage,
                                  public CaptureSpoolImageReading,
                                  public CaptureSpoolStagedReplacing,
                                  public CaptureSpoolTruncating {
public:
    explicit CountingFileStorage(const fs::path& path) : file_(std::make_shared<FileCaptureSpoolStorage>(path)) {}
    std::vector<uint8_t> read() override { return file_->read(); }
    CaptureSpoolFileImage readImage() override { return file_->readImage(); }
    void append(std::span<const uint8_t> bytes) override {
        file_->append(bytes);
        written += static_cast<int64_t>(bytes.size());
    }
    void appendUnsynchronized(std::span<const uint8_t> bytes) override {
        file_->appendUnsynchronized(bytes);
        written += static_cast<int64_t>(bytes.size());
    }
    void synchronize() override {
        const Forcing forcing(*this);
        file_->synchronize();
    }
    void replace(std::span<const uint8_t> bytes) override {
        file_->replace(bytes);
        written += static_cast<int64_t>(bytes.size());
        ++replacements;
    }
    void remove() override { file_->remove(); }
    int64_t byteCount() const noexcept override { return file_->byteCount(); }
    void beginReplacement() override { file_->beginReplacement(); }
    void appendToReplacement(std::span<const uint8_t> bytes) override {
        const Forcing forcing(*this);
        file_->appendToReplacement(bytes);
        written += static_cast<int64_t>(bytes.size());
    }
    void commitReplacement(int64_t liveOffset) override {
        const int64_t copied = file_->byteCount() - liveOffset;
        const Forcing forcing(*this);
        file_->commitReplacement(liveOffset);
        written += copied;
        ++replacements;
    }
    void abandonReplacement() noexcept override { file_->abandonReplacement(); }
    int64_t replacementByteCount() const noexcept override { return file_->replacementByteCount(); }
    void removeStrayReplacements() override { file_->removeStrayReplacements(); }
    void truncate(int64_t length) override { file_->truncate(length); }
    int64_t written = 0;
    int64_t replacements = 0;
    // Time inside the calls that force data to disk (a forced append, a
    // synchronization, a staged piece, a commit), in microseconds.
    double forcingMicros = 0;

private:
    struct Forcing {
        explicit Forcing(CountingFileStorage& storage) : owner(storage) {}
        ~Forcing() {
            owner.forcingMicros +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        CountingFileStorage& owner;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    };

    std::shared_ptr<FileCaptureSpoolStorage> file_;
};

// A journal of `perLane` records on each of two lanes, nothing acknowledged,
// written frame by frame as the spool appends them.
// `checkpoints` false: written as a compaction writes it, records only.
void writeBacklog(const fs::path& file, int64_t perLane, bool checkpoints = true) {
    FixedKey keys;
    auto keyBytes = keys.loadOrCreateKey();
    const std::vector<uint8_t> key(keyBytes.span().begin(), keyBytes.span().end());
    const AESGCMCaptureSpoolCrypto crypto;
    CaptureSpoolFrameCodec codec(crypto, key);
    FileCaptureSpoolStorage storage(file);
    std::vector<uint8_t> chunk;
    for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
        for (const char* lane : {"microphone-1", "meeting-1"}) {
            const CaptureSpoolRecord record = frame(lane, sequence);
            if (checkpoints) {
                codec.appendFrame(chunk, CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record, false)));
            }
            codec.appendFrame(chunk, CaptureSpoolOperation::append(record));
        }
        if (chunk.size() > (32 << 20)) {
            storage.appendUnsynchronized(chunk);
            chunk.clear();
        }
    }
    storage.append(chunk);
}

// Records per lane of a journal (written as writeBacklog writes it) that
// ends about 1 MiB below the audio capacity of `maxBytes`.
// The bytes one appended record takes in the file (checkpoint and record frames).
size_t codecFrameBytes(const CaptureSpoolRecord& record) {
    return static_cast<size_t>(
        CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record, false))) +
        CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(record)));
}

int64_t perLaneBelowCapacity(int64_t maxBytes) {
    FixedKey keys;
    auto keyBytes = keys.loadOrCreateKey();
    const AESGCMCaptureSpoolCrypto crypto;
    CaptureSpoolFrameCodec codec(crypto, keyBytes.span());
    std::vector<uint8_t> bytes;
    // At a sequence of as many digits as the largest backlog's.
    for (const char* lane : {"microphone-1", "meeting-1"}) {
        const CaptureSpoolRecord record = frame(lane, 100000);
        codec.appendFrame(bytes, CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record, false)));
        codec.appendFrame(bytes, CaptureSpoolOperation::append(record));
    }
    const int64_t perRecord = static_cast<int64_t>(bytes.size()) / 2;
    return (CaptureEncryptedSpool::audioCapacityFor(maxBytes) - (1 << 20)) / perRecord / 2;
}

// A two-lane backlog acknowledged one record at a time, lanes alternating,
// on the file storage (arg: records per lane; 36,000 is one hour, 0 fills
// the default 2 GiB to 1 MiB below its audio capacity, about 4.5 hours);
// the time is the spool's. Reports the p99 and longest single
// acknowledgement.
void BM_AcknowledgeOneHourBacklogOneAtATime(benchmark::State& state) {
    const int64_t perLane =
        state.range(0) > 0 ? state.range(0) : perLaneBelowCapacity(CaptureEncryptedSpool::defaultMaxBytes);
    const fs::path directory = scratchDirectory("drain");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(directory / "capture.spool");
        writeBacklog(directory / "capture.spool", perLane);
        auto storage = std::make_shared<CountingFileStorage>(directory / "capture.spool");
        auto spool = openSpool(storage);
        const int64_t backlog = storage->byteCount();
        storage->written = 0;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<double> micros;
        micros.reserve(static_cast<size_t>(2 * perLane));
        for (int64_t sequence = 1; sequence <= perLane; ++sequence) {
            for (const char* lane : {"microphone-1", "meeting-1"}) {
                const auto one = std::chrono::steady_clock::now();
                spool->acknowledge({"session-5f1c2a", lane, 1, sequence,
                                    CaptureEventIdentity::make("session-5f1c2a", lane, 1, sequence)});
                micros.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - one).count());
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        state.counters["records_per_s"] = 2.0 * static_cast<double>(perLane) / seconds;
        state.counters["spool_s"] = seconds;
        state.counters["p99_ack_us"] = percentile(micros, 0.99);
        state.counters["backlog_MiB"] = static_cast<double>(backlog) / (1 << 20);
        state.counters["written_MiB"] = static_cast<double>(storage->written) / (1 << 20);
        state.counters["written_per_backlog"] = static_cast<double>(storage->written) / static_cast<double>(backlog);
        state.counters["rewrites"] = static_cast<double>(storage->replacements);
        state.counters["longest_ack_ms"] = *std::max_element(micros.begin(), micros.end()) / 1e3;
        state.counters["file_after_KiB"] = static_cast<double>(storage->byteCount()) / 1024;
        spool.reset();
        state.ResumeTiming();
    }
    fs::remove_all(directory);
}
BENCHMARK(BM_AcknowledgeOneHourBacklogOneAtATime)
    ->Arg(kFramesPerLane)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Appends to a spool that is full, with eviction on: the file is filled to
// about 1 MiB below its audio capacity (arg: maxBytes in MiB), then
// `appends` more frames arrive on two lanes. Reports the mean, p99 and
// longest single append, and the rewrites (whole or staged).
void BM_AppendAtCapacity(benchmark::State& state) {
    const int64_t maxBytes = state.range(0) << 20;
    const int64_t appends = state.range(1);
    const fs::path directory = scratchDirectory("capacity");
    // Records of both lanes take about this many bytes each (checkpoint and record frames).
    const int64_t perLane = perLaneBelowCapacity(maxBytes);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(directory / "capture.spool");
        writeBacklog(directory / "capture.spool", perLane);
        auto storage = std::make_shared<CountingFileStorage>(directory / "capture.spool");
        static FixedKey keys;
        auto spool = std::make_shared<CaptureEncryptedSpool>(storage, keys, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                                             maxBytes, [] { return int64_t{0}; });
        spool->setBoundedCapacityEnabled(true);
        std::vector<double> micros;
        std::vector<double> forcing;
        micros.reserve(static_cast<size_t>(appends));
        forcing.reserve(static_cast<size_t>(appends));
        int64_t sequence = perLane;
        const int64_t fileAtStart = storage->byteCount();
        const int64_t writtenAtStart = storage->written;
        const int64_t appendFrames = static_cast<int64_t>(codecFrameBytes(frame("meeting-1", perLane + 1)));
        state.ResumeTiming();
        while (static_cast<int64_t>(micros.size()) < appends) {
            ++sequence;
            for (const char* lane : {"microphone-1", "meeting-1"}) {
                const CaptureSpoolRecord record = frame(lane, sequence);
                const double forcedBefore = storage->forcingMicros;
                const auto start = std::chrono::steady_clock::now();
                spool->append(record);
                const double forced = storage->forcingMicros - forcedBefore;
                micros.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() - forced);
                forcing.push_back(forced);
            }
        }
        state.PauseTiming();
        double total = 0;
        for (double value : micros) total += value;
        double forcedTotal = 0;
        for (double value : forcing) forcedTotal += value;
        // Times exclude the forced writes to disk, reported apart.
        state.counters["forced_mean_us"] = forcedTotal / static_cast<double>(forcing.size());
        state.counters["forced_longest_ms"] = *std::max_element(forcing.begin(), forcing.end()) / 1e3;
        state.counters["written_per_appended"] = static_cast<double>(storage->written - writtenAtStart) /
                                                 static_cast<double>(appendFrames * appends);
        // What the gateway is told of the evicted audio: spoolFull gaps, by
        // lane, with the sequences each covers.
        double gaps = 0;
        double largestGap = 0;
        for (const auto& gap : spool->gaps("session-5f1c2a")) {
            if (gap.reason != CaptureGapReason::spoolFull) continue;
            ++gaps;
            largestGap = std::max(largestGap, static_cast<double>(gap.endSequence - gap.startSequence + 1));
        }
        state.counters["spool_full_gaps"] = gaps;
        state.counters["largest_gap_frames"] = largestGap;
        state.counters["evicted"] = static_cast<double>(2 * (sequence - perLane)) -
                                    static_cast<double>(spool->status().pendingRecordCount) +
                                    static_cast<double>(2 * perLane);
        state.counters["appends_over_1s"] =
            static_cast<double>(std::count_if(micros.begin(), micros.end(), [](double us) { return us > 1e6; }));
        // Appends until the first eviction are ordinary ones; all are counted.
        state.counters["records_at_start"] = static_cast<double>(2 * perLane);
        state.counters["room_at_start_KiB"] =
            static_cast<double>(spool->audioCapacityBytes() - fileAtStart) / 1024;
        state.counters["mean_us"] = total / static_cast<double>(micros.size());
        state.counters["p99_us"] = percentile(micros, 0.99);
        state.counters["longest_ms"] = *std::max_element(micros.begin(), micros.end()) / 1e3;
        state.counters["rewrites"] = static_cast<double>(storage->replacements);
        state.counters["margin_MiB"] = static_cast<double>(spool->capacityEvictionMarginBytes()) / (1 << 20);
        state.counters["record_frame_bytes"] =
            static_cast<double>(CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(frame("meeting-1", 1))));
        state.counters["file_MiB"] = static_cast<double>(storage->byteCount()) / (1 << 20);
        spool.reset();
        state.ResumeTiming();
    }
    fs::remove_all(directory);
}
BENCHMARK(BM_AppendAtCapacity)
    ->Args({64, 40000})
    ->Args({512, 8000})
    ->Args({2048, 40000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A 2 GiB spool already at its audio capacity with no staged rewrite under
// way, two lanes appending (arg 0: bounded capacity switched on over the
// full file; 1: bounded capacity with a zero eviction margin; 2: eviction
// off, the lanes acknowledged one record in three while they append). A
// record the file has no room for is refused and recorded as a gap, as the
// caller does. Reports the longest single operation (append, gap or
// acknowledgement), the p99, the refusals and the rewrites.
void BM_OperationsOnAFullLargeFile(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    // Without eviction each commit frees only what was acknowledged, so
    // nearly every operation writes a piece: fewer of them.
    const int64_t operations = mode == 2 ? 600 : 6000;
    const fs::path directory = scratchDirectory("full");
    const int64_t perLane = perLaneBelowCapacity(CaptureEncryptedSpool::defaultMaxBytes);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(directory / "capture.spool");
        writeBacklog(directory / "capture.spool", perLane);
        auto storage = std::make_shared<CountingFileStorage>(directory / "capture.spool");
        auto spool = openSpool(storage);
        // Up to the audio capacity, eviction off.
        int64_t sequence = perLane;
        bool full = false;
        while (!full) {
            ++sequence;
            for (const char* lane : {"microphone-1", "meeting-1"}) {
                try {
                    spool->append(frame(lane, sequence));
                } catch (const CaptureSpoolError&) {
                    full = true;
                    spool->recordGap({"session-5f1c2a", lane,
                                      std::string(lane) == "microphone-1" ? CaptureSourceKind::microphone
                                                                          : CaptureSourceKind::meetingAudio,
                                      1, sequence, sequence, sequence * 100, sequence * 100 + 100,
                                      CaptureGapReason::spoolFull});
                }
            }
        }
        ++sequence;
        if (mode == 1) spool->setCapacityEvictionMarginBytes(0);
        if (mode != 2) spool->setBoundedCapacityEnabled(true);
        int64_t gapsRefused = 0;
        const int64_t rewritesBefore = storage->replacements;
        std::vector<double> micros;
        micros.reserve(static_cast<size_t>(2 * operations));
        int64_t refusals = 0;
        int64_t acknowledged = 0;
        auto timed = [&](auto&& operation) {
            const auto start = std::chrono::steady_clock::now();
            try {
                operation();
            } catch (const CaptureSpoolError&) {
                micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                throw;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        };
        state.ResumeTiming();
        for (int64_t done = 0; done < operations; ++sequence) {
            for (const char* lane : {"microphone-1", "meeting-1"}) {
                ++done;
                try {
                    timed([&] { spool->append(frame(lane, sequence)); });
                } catch (const CaptureSpoolError& error) {
                    if (!error.is(CaptureSpoolError::Case::capacityExceeded)) throw;
                    ++refusals;
                    const CaptureSourceKind kind = std::string(lane) == "microphone-1" ? CaptureSourceKind::microphone
                                                                                       : CaptureSourceKind::meetingAudio;
                    try {
                        timed([&] {
                            spool->recordGap({"session-5f1c2a", lane, kind, 1, sequence, sequence, sequence * 100,
                                              sequence * 100 + 100, CaptureGapReason::spoolFull});
                        });
                    } catch (const CaptureSpoolError&) {
                        ++gapsRefused;
                    }
                }
                if (mode == 2 && done % 3 == 0) {
                    ++acknowledged;
                    for (const char* acked : {"microphone-1", "meeting-1"}) {
                        timed([&] {
                            spool->acknowledge({"session-5f1c2a", acked, 1, acknowledged,
                                                CaptureEventIdentity::make("session-5f1c2a", acked, 1, acknowledged)});
                        });
                    }
                }
            }
        }
        state.PauseTiming();
        double total = 0;
        for (double value : micros) total += value;
        state.counters["operations"] = static_cast<double>(micros.size());
        state.counters["mean_us"] = total / static_cast<double>(micros.size());
        state.counters["p99_us"] = percentile(micros, 0.99);
        const auto longest = std::max_element(micros.begin(), micros.end());
        state.counters["longest_ms"] = *longest / 1e3;
        state.counters["longest_at"] = static_cast<double>(longest - micros.begin());
        state.counters["first_ms"] = micros.front() / 1e3;
        state.counters["refusals"] = static_cast<double>(refusals);
        state.counters["gaps_refused"] = static_cast<double>(gapsRefused);
        state.counters["rewrites"] = static_cast<double>(storage->replacements - rewritesBefore);
        state.counters["file_MiB"] = static_cast<double>(storage->byteCount()) / (1 << 20);
        spool.reset();
        state.ResumeTiming();
    }
    fs::remove_all(directory);
}
BENCHMARK(BM_OperationsOnAFullLargeFile)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// Loading a journal that nearly fills the default 2 GiB (arg 0: as
// written; 1: with zeros torn after the last frame, which the load cuts
// off by rewriting the file).
void BM_LoadNearlyFullSpool(benchmark::State& state) {
    const fs::path directory = scratchDirectory("loadfull");
    writeBacklog(directory / "capture.spool", perLaneBelowCapacity(CaptureEncryptedSpool::defaultMaxBytes));
    const fs::path pristine = directory / "pristine.spool";
    fs::copy_file(directory / "capture.spool", pristine);
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(pristine, directory / "capture.spool", fs::copy_options::overwrite_existing);
        if (state.range(0) == 1) FileCaptureSpoolStorage(directory / "capture.spool").append(std::vector<uint8_t>(37, 0));
        state.ResumeTiming();
        auto spool = openSpool(std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool"));
        state.PauseTiming();
        state.counters["file_MiB"] = static_cast<double>(spool->byteCount()) / (1 << 20);
        state.counters["pending"] = static_cast<double>(spool->status().pendingRecordCount);
        spool.reset();
        state.ResumeTiming();
    }
    fs::remove_all(directory);
}
BENCHMARK(BM_LoadNearlyFullSpool)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// A full spool without eviction refusing frames (arg: maxBytes in MiB):
// each refusal follows from the known frame lengths, without a rewrite. The
// backlog is written compacted, to within a few frames of the audio
// capacity, so no compaction can make room.
void BM_RefusedAppendWhenFull(benchmark::State& state) {
    const int64_t maxBytes = state.range(0) << 20;
    const fs::path directory = scratchDirectory("refused");
    const int64_t recordBytes =
        CaptureSpoolFrameCodec::frameLength(CaptureSpoolOperation::append(frame("meeting-1", 100000)));
    const int64_t perLane = (CaptureEncryptedSpool::audioCapacityFor(maxBytes) - recordBytes) / recordBytes / 2;
    writeBacklog(directory / "capture.spool", perLane, false);
    auto storage = std::make_shared<CountingFileStorage>(directory / "capture.spool");
    static FixedKey keys;
    auto spool = std::make_shared<CaptureEncryptedSpool>(storage, keys, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                                         maxBytes, [] { return int64_t{0}; });
    // Filled until even the compacted file has no room: a lane's next frame
    // is retried until it goes in, or is refused with no rewrite under way
    // or owed (nothing more can make room).
    int64_t sequence = perLane + 1;
    while (true) {
        bool refused = false;
        for (const char* lane : {"microphone-1", "meeting-1"}) {
            while (true) {
                try {
                    spool->append(frame(lane, sequence));
                    break;
                } catch (const CaptureSpoolError&) {
                    if (!spool->rewriteInProgress() && !spool->rewriteOwed()) {
                        refused = true;
                        break;
                    }
                }
            }
            if (refused) break;
        }
        if (refused) break;
        ++sequence;
    }
    const int64_t rewritesBefore = storage->replacements;
    const CaptureSpoolRecord refused = [&] {
        // The first lane whose frame at `sequence` is not stored.
        const auto pending = spool->pendingView("session-5f1c2a", std::string("microphone-1"));
        return frame(!pending.empty() && pending.back().sequence == sequence ? "meeting-1" : "microphone-1", sequence);
    }();
    int64_t refusals = 0;
    for (auto _ : state) {
        try {
            spool->append(refused);
        } catch (const CaptureSpoolError&) {
            ++refusals;
        }
    }
    state.counters["refusals"] = static_cast<double>(refusals);
    state.counters["rewrites"] = static_cast<double>(storage->replacements - rewritesBefore);
    state.counters["file_MiB"] = static_cast<double>(storage->byteCount()) / (1 << 20);
    state.counters["pending"] = static_cast<double>(spool->status().pendingRecordCount);
    fs::remove_all(directory);
}
BENCHMARK(BM_RefusedAppendWhenFull)->Arg(64)->Arg(256)->Arg(2048)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
