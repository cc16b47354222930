// The native-messaging host's relay, measured on the built executable: a
// fake app on the rendezvous socket and pipes for the browser, as in use.
//   throughput with 65536-byte frames, browser to app and app to browser
//   per-frame latency (p50, p99) of small and full-size frames each way

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "CaptureClientCore/bridge/MeetingObserverFrameCodec.h"
#include "native_messaging_host/testing/HostProcessHarness.h"

namespace {

using CaptureClientCore::MeetingObserverBridgePaths;
using CaptureClientNativeMessagingHost::Testing::FakeApp;
using CaptureClientNativeMessagingHost::Testing::HostProcess;

// Upper limit passed to each accept, frame read and exit wait, so a stalled relay ends in a failed
// read and not in a hang.
constexpr int kWaitMs = 10000;
// Frames per timed iteration. The writer, the reader and the byte total all use this count and
// have to agree: 64 frames of 65536 bytes make 4 MiB.
constexpr int kFramesPerBatch = 64;

// A host connected to a fake app, ready to relay.
// A fresh HOME, removed afterwards.
struct ScratchHome {
    ScratchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bridge-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable buffer, and path_ is set
        // only once the directory exists. A throw here skips the destructor, with nothing to
        // remove.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchHome() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Session {
    // Declared first and so destroyed last: the directory outlives the host and the app that were
    // given its path.
    ScratchHome home;
    std::unique_ptr<FakeApp> app;
    std::unique_ptr<HostProcess> host;

    Session() {
        const std::string hostName{MeetingObserverBridgePaths::developmentNativeHostName};
        // The app is set up before the host starts, because the host is the side that connects.
        app = std::make_unique<FakeApp>(home.path(), hostName);
        host = std::make_unique<HostProcess>(
            CaptureClientNativeMessagingHost::Testing::hostExecutable(),
            std::vector<std::string>{"chrome-extension://" +
                                     std::string(MeetingObserverBridgePaths::developmentExtensionID) + "/"},
            home.path());
        // The host sends one frame before anything is written to it. It is consumed here, as the
        // "{}" is below, or a benchmark would take it for its first payload.
        if (!app->accept(kWaitMs) || !app->readFrame(kWaitMs)) throw std::runtime_error("host did not connect");
        // One frame each way so that the relay is past its replay.
        host->writeFrame("{}");
        if (!app->readFrame(kWaitMs)) throw std::runtime_error("no relay");
    }
    ~Session() {
        // Both ends are closed before the wait, so the host has no input left from either side
        // while it is given time to exit.
        host->closeStandardInput();
        app->closeConnection();
        host->waitForExit(kWaitMs);
    }
};

// Builds a JSON object of exactly `size` bytes. The opening takes 33 and the closing 2, so 256
// gives 221 bytes of padding. `size` must be at least 35, as the subtraction is unsigned and would
// wrap.
std::string payloadOf(size_t size) {
    std::string payload = "{\"type\":\"observation\",\"padding\":\"";
    payload.append(size - payload.size() - 2, 'p');
    payload += "\"}";
    return payload;
}

void BM_RelayBrowserToApp(benchmark::State& state) {
    Session session;
    const std::string payload = payloadOf(CaptureClientCore::MeetingObserverFrameCodec::maximumPayloadBytes);
    const std::string frame = CaptureClientNativeMessagingHost::Testing::littleEndianFrame(payload);
    for (auto _ : state) {
        // Writing runs on its own thread while this one reads: a whole batch written first could
        // fill the buffers and block with nobody draining them.
        std::thread writer([&] {
            for (int i = 0; i < kFramesPerBatch; ++i) session.host->writeRaw(frame);
        });
        for (int i = 0; i < kFramesPerBatch; ++i) {
            const auto received = session.app->readFrame(kWaitMs);
            // Only the length is compared, not the content. SkipWithError does not leave the loop,
            // so the join below is still reached; destroying an unjoined thread would terminate
            // the program.
            if (!received || received->size() != payload.size()) state.SkipWithError("frame lost");
        }
        writer.join();
    }
    // Counts payload bytes only, without the framing around them.
    state.SetBytesProcessed(state.iterations() * kFramesPerBatch * static_cast<int64_t>(payload.size()));
}
// Wall time, since the CPU time of this thread would miss the writer thread and the host process.
BENCHMARK(BM_RelayBrowserToApp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayAppToBrowser(benchmark::State& state) {
    Session session;
    const std::string payload = payloadOf(CaptureClientCore::MeetingObserverFrameCodec::maximumPayloadBytes);
    // The app side frames in big-endian order and the browser side in little-endian, so payload
    // sizes are compared, not frame sizes.
    const std::string frame = CaptureClientNativeMessagingHost::Testing::bigEndianFrame(payload);
    for (auto _ : state) {
        std::thread writer([&] {
            for (int i = 0; i < kFramesPerBatch; ++i) session.app->sendRaw(frame);
        });
        for (int i = 0; i < kFramesPerBatch; ++i) {
            const auto received = session.host->readFrame(kWaitMs);
            if (!received || received->size() != payload.size()) state.SkipWithError("frame lost");
        }
        writer.join();
    }
    state.SetBytesProcessed(state.iterations() * kFramesPerBatch * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_RelayAppToBrowser)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame at a time, timed from the write on one side to the complete
// read on the other.
void latency(benchmark::State& state, bool browserToApp) {
    Session session;
    const std::string payload = payloadOf(static_cast<size_t>(state.range(0)));
    // Both frames are built before the loop, which keeps framing out of the timed span.
    const std::string browserFrame = CaptureClientNativeMessagingHost::Testing::littleEndianFrame(payload);
    const std::string appFrame = CaptureClientNativeMessagingHost::Testing::bigEndianFrame(payload);
    std::vector<double> microseconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::string> received;
        if (browserToApp) {
            session.host->writeRaw(browserFrame);
            received = session.app->readFrame(kWaitMs);
        } else {
            session.app->sendRaw(appFrame);
            received = session.host->readFrame(kWaitMs);
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!received) state.SkipWithError("frame lost");
        microseconds.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        // Manual timing takes seconds, while the samples kept for the percentiles are
        // microseconds.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    std::sort(microseconds.begin(), microseconds.end());
    // Needs the sorted samples. The index is p times the count, rounded down: with 2000 samples,
    // p50 reads index 1000 and p99 index 1980. The clamp keeps p = 1 inside the vector.
    auto percentile = [&](double p) {
        if (microseconds.empty()) return 0.0;
        return microseconds[std::min(microseconds.size() - 1, static_cast<size_t>(p * microseconds.size()))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["max_us"] = microseconds.empty() ? 0.0 : microseconds.back();
}

void BM_LatencyBrowserToApp(benchmark::State& state) { latency(state, true); }
void BM_LatencyAppToBrowser(benchmark::State& state) { latency(state, false); }
// The fixed iteration count gives every row 2000 samples, enough to leave 19 above the p99 one.
BENCHMARK(BM_LatencyBrowserToApp)->Arg(256)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_LatencyAppToBrowser)->Arg(256)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
