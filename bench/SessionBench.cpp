// The session controller: snapshot() of a running two-source session, and
// start() on the fake gateway with virtual time standing still.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/model/CaptureGatewayWireErrorCode.h"
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSessionPersistence.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "foundation/Url.h"
#include "tests/support/session/CaptureSessionPipelineSetup.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

void reportPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
    if (microseconds.empty()) return;
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
}

std::shared_ptr<CaptureSessionController> startedController(CaptureSessionTestBundle& bundle) {
    auto controller = bundle.makeController();
    bundle.run([controller]() -> awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
    });
    return controller;
}

// One snapshot: the hop onto the controller's strand and back included.
void BM_SnapshotOfARunningTwoSourceSession(benchmark::State& state) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                     CaptureSessionTestBundle::Options::Spool::gapTracking});
    for (int64_t sequence = 1; sequence <= 50; ++sequence) {
        CaptureSpoolRecord record;
        record.sessionId = "session-1";
        record.sourceId = sequence % 2 ? "mic-1" : "meeting-1";
        record.sequence = sequence;
        record.createdAtMs = bundle.clocks.wallClock()->nowMilliseconds();
        bundle.spool->records.push_back(record);
    }
    auto controller = startedController(bundle);
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begin = Clock::now();
        CaptureClientSnapshot snapshot =
            bundle.run([controller]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        benchmark::DoNotOptimize(snapshot);
    }
    reportPercentiles(state, samples);
    bundle.finish(controller);
}
BENCHMARK(BM_SnapshotOfARunningTwoSourceSession)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// start() to both sources capturing, on the fake gateway with no spool; the
// virtual clocks do not move.
void BM_StartToSourcesCapturing(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        CaptureSessionTestBundle bundle;
        auto controller = bundle.makeController();
        state.ResumeTiming();
        const auto begin = Clock::now();
        bundle.run([controller]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        state.PauseTiming();
        bundle.finish(controller);
        state.ResumeTiming();
    }
    reportPercentiles(state, samples);
}
BENCHMARK(BM_StartToSourcesCapturing)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---- ingest and delivery ------------------------------------------------------------

using CaptureTestSupport::FixedSpoolKey;
using CaptureTestSupport::fileSpool;
using CaptureTestSupport::freshDirectory;

// One frame of a two-source session's backlog ("mic-1" or "meeting-1").
CaptureSpoolRecord backlogRecord(const std::string& sessionId, const std::string& meetingId, const char* sourceId,
                                 int64_t sequence, int64_t createdAtMs) {
    CaptureSpoolRecord record;
    record.sessionId = sessionId;
    record.meetingId = meetingId;
    record.sourceId = sourceId;
    record.sourceKind =
        std::string(sourceId) == "mic-1" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
    record.sourceEpoch = 1;
    record.sequence = sequence;
    record.eventId = CaptureEventIdentity::make(sessionId, sourceId, 1, sequence);
    record.sourceTimestampMs = (sequence - 1) * 100;
    record.audio = std::vector<uint8_t>(3200, 9);
    record.createdAtMs = createdAtMs;
    return record;
}

void scriptGateway(CaptureSessionTestBundle& bundle, std::optional<int64_t> frameBatchVersion, bool dual = false) {
    if (dual) {
        // Both watermarks negotiated: each batch answer makes its frames
        // accepted and durable at once, so the drain sends batches of 8
        // under the send turn rather than pipelined.
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        bundle.configuration.enabledClientCapabilities = enabled;
    }
    CaptureTestSupport::scriptGateway(*bundle.transport, frameBatchVersion, dual);
}

// One microphone chunk from the source's callback to a spool record in the
// real file spool, its frame encoded and sent, the fake gateway's answer
// applied and the record released: all on the controller's strand.
void BM_IngestChunkThroughFileSpoolToAcknowledgedFrame(benchmark::State& state) {
    const auto directory = freshDirectory("capture-session-bench-ingest");
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                     CaptureSessionTestBundle::Options::Spool::plain});
    bundle.configuration.spool = fileSpool(directory);
    scriptGateway(bundle, std::nullopt);
    auto controller = startedController(bundle);
    CaptureAudioChunk chunk;
    chunk.data = std::vector<uint8_t>(3200, 5);
    std::vector<double> samples;
    int64_t timestamp = 0;
    for (auto _ : state) {
        chunk.sourceTimestampMs = timestamp;
        timestamp += 100;
        const auto begin = Clock::now();
        bundle.microphone->deliver(chunk);
        bundle.runtime().runUntilIdle();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    reportPercentiles(state, samples);
    state.counters["frames_sent"] = static_cast<double>(bundle.transport->messages.callCount());
    bundle.finish(controller);
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_IngestChunkThroughFileSpoolToAcknowledgedFrame)->Iterations(5000)->Unit(benchmark::kMicrosecond);

double processCpuSeconds() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A backlog of `range(0)` frames per source, two sources, in the real file
// spool, drained against the fake gateway: one frame at a time (range(1) =
// 0), pipelined batches (1), or batches of 8 under the send turn with dual
// watermarks, each answer accepted and durable (2). CPU per frame is the
// process's CPU time over the drain (the spool's helper threads included).
void BM_DrainBacklog(benchmark::State& state) {
    const int64_t framesPerSource = state.range(0);
    const int64_t mode = state.range(1);
    for (auto _ : state) {
        state.PauseTiming();
        const auto directory = freshDirectory("capture-session-bench-backlog");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                         CaptureSessionTestBundle::Options::Spool::plain});
        auto spool = fileSpool(directory);
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        for (const char* sourceId : {"mic-1", "meeting-1"}) {
            for (int64_t sequence = 1; sequence <= framesPerSource; ++sequence) {
                spool->append(backlogRecord("session-1", "meeting-1", sourceId, sequence, now));
            }
        }
        bundle.configuration.spool = spool;
        scriptGateway(bundle, mode == 0 ? std::nullopt : std::optional<int64_t>(1), mode == 2);
        state.ResumeTiming();
        // Timed from the start: a drain of single frames runs during it.
        const auto begin = Clock::now();
        const double cpuBegin = processCpuSeconds();
        auto controller = startedController(bundle);
        bundle.clocks.advance(100);
        bundle.runtime().runUntilIdle();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double cpu = processCpuSeconds() - cpuBegin;
        state.PauseTiming();
        const double sent = static_cast<double>(mode == 0 ? bundle.transport->messages.callCount()
                                                          : bundle.transport->batches.callCount());
        state.counters["frames_per_s"] = static_cast<double>(2 * framesPerSource) / seconds;
        state.counters["cpu_us_per_frame"] = cpu * 1e6 / static_cast<double>(2 * framesPerSource);
        state.counters["requests"] = sent;
        state.counters["left_pending"] = static_cast<double>(spool->pending("session-1", std::nullopt).size());
        state.counters["peak_rss_mb"] = static_cast<double>(peakResidentKilobytes()) / 1024.0;
        bundle.finish(controller);
        std::filesystem::remove_all(directory);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DrainBacklog)
    ->Args({36000, 1})
    ->Args({36000, 2})
    ->Args({36000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// start() to the first chunk of the microphone appended to the spool (an
// in-memory one here, so the figure is the controller's own): the start
// with its handshake on the fake gateway, the source's first callback, its
// hop onto the strand and the ingest.
void BM_StartToFirstFrameAppended(benchmark::State& state) {
    std::vector<double> samples;
    CaptureAudioChunk chunk;
    chunk.data = std::vector<uint8_t>(3200, 5);
    chunk.sourceTimestampMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                         CaptureSessionTestBundle::Options::Spool::plain});
        auto controller = bundle.makeController();
        state.ResumeTiming();
        const auto begin = Clock::now();
        bundle.run([controller]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        bundle.microphone->deliver(chunk);
        bundle.runtime().runUntilIdle();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        state.PauseTiming();
        if (bundle.spool->appended.size() != 1) state.SkipWithError("the first chunk was not appended");
        bundle.finish(controller);
        state.ResumeTiming();
    }
    reportPercentiles(state, samples);
}
BENCHMARK(BM_StartToFirstFrameAppended)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---- the backlog against the loopback gateway peer ---------------------------------

// A backlog of `range(0)` frames per source, two sources, in the real file
// spool, drained over real loopback sockets to the loopback gateway peer
// with source freshness negotiated: pipelined batches (range(1) = 0) or,
// with dual watermarks granted, batches of 8 under the send turn with the
// peer's durable acknowledgements (1). Timed from the start until the
// spool holds nothing.
void BM_DrainBacklogAgainstTheLoopbackPeer(benchmark::State& state) {
    const int64_t framesPerSource = state.range(0);
    const bool dual = state.range(1) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        const auto directory = freshDirectory("capture-session-bench-peer");
        auto spool = fileSpool(directory);
        const int64_t now = SystemCaptureClock().nowMilliseconds();
        for (const char* sourceId : {"mic-1", "meeting-1"}) {
            for (int64_t sequence = 1; sequence <= framesPerSource; ++sequence) {
                spool->append(backlogRecord("session-1", "meeting-1", sourceId, sequence, now));
            }
        }
        CaptureTools::CaptureGatewayPeerOptions peerOptions;
        peerOptions.grantDualWatermarks = dual;
        CaptureTools::CaptureGatewayPeer peer(peerOptions);
        CaptureFoundation::CaptureRuntime runtime(4);
        CaptureFoundation::CaptureRuntime controllerRuntime(1);
        CaptureHTTPClientConfiguration http;
        http.tls.trustSystemRoots = false;
        CaptureHTTPClient client(runtime, http);
        auto transport = URLSessionCaptureGatewayTransport::create(
            runtime, *CaptureFoundation::Url::parse(peer.baseURL()), client, std::nullopt);
        auto microphone = std::make_shared<FakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
        auto meetingAudio = std::make_shared<FakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio);
        auto sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
        auto configuration = systemClockConfiguration({microphone, meetingAudio}, transport, spool, sleeper,
                                                      std::make_shared<ScriptedSessionPersistence>());
        // Freshness rides on a live transport policy; its ages are long
        // enough that the whole backlog stays live.
        configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
            30'000, 7'200'000, 7'200'000, CaptureOldAudioDisposition::deferForRepair,
            CaptureAmbiguousConsumptionDisposition::deferForRepair);
        CaptureClientCapabilities enabled;
        enabled.sourceFreshnessVersion = 1;
        if (dual) enabled.dualWatermarkVersion = 1;
        configuration.enabledClientCapabilities = enabled;
        auto controller = CaptureSessionController::create(runtime, controllerRuntime, configuration);
        state.ResumeTiming();
        const auto begin = Clock::now();
        const double cpuBegin = processCpuSeconds();
        runtime.blockOn([&]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        const auto limit = Clock::now() + std::chrono::seconds(120);
        while (!spool->pendingView("session-1", std::nullopt).empty() && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double cpu = processCpuSeconds() - cpuBegin;
        state.PauseTiming();
        const CaptureClientSnapshot snapshot =
            runtime.blockOn([&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        state.counters["frames_per_s"] = static_cast<double>(2 * framesPerSource) / seconds;
        state.counters["cpu_us_per_frame"] = cpu * 1e6 / static_cast<double>(2 * framesPerSource);
        state.counters["left_pending"] = static_cast<double>(spool->pendingView("session-1", std::nullopt).size());
        state.counters["frames_at_peer"] = static_cast<double>(peer.frames().size());
        const auto handshakes = peer.handshakes();
        state.counters["freshness_offered"] =
            !handshakes.empty() && handshakes.back().capabilities &&
                    handshakes.back().capabilities->sourceFreshnessVersion == std::optional<int64_t>(1)
                ? 1
                : 0;
        state.counters["freshness_updates"] = static_cast<double>(peer.freshnessUpdates().size());
        state.counters["lifecycle_active"] = snapshot.lifecycle == CaptureClientLifecycle::active ? 1 : 0;
        state.counters["peak_rss_mb"] = static_cast<double>(peakResidentKilobytes()) / 1024.0;
        runtime.blockOn([&]() -> awaitable<void> { co_await controller->shutdown(); });
        controller.reset();
        std::filesystem::remove_all(directory);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DrainBacklogAgainstTheLoopbackPeer)
    ->Args({36000, 0})
    ->Args({36000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- ingest under a stalled fsync ------------------------------------------------

// The file storage with its forced writes stalled once, for a while, when
// armed: the spool's fsync hangs as on a disk that stops answering.
class StallingSpoolStorage final : public CaptureSpoolBatchStorage {
public:
    explicit StallingSpoolStorage(std::filesystem::path path) : file_(std::move(path)) {}
    void arm(std::chrono::milliseconds stall) { stall_.store(stall.count()); }
    bool stalled() const { return stalledOnce_.load(); }

    std::vector<uint8_t> read() override { return file_.read(); }
    void append(std::span<const uint8_t> bytes) override {
        file_.appendUnsynchronized(bytes);
        synchronize();
    }
    void appendUnsynchronized(std::span<const uint8_t> bytes) override { file_.appendUnsynchronized(bytes); }
    void synchronize() override {
        const int64_t stall = stall_.exchange(0);
        if (stall > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stall));
            stalledOnce_.store(true);
        }
        file_.synchronize();
    }
    void replace(std::span<const uint8_t> bytes) override { file_.replace(bytes); }
    void remove() override { file_.remove(); }
    int64_t byteCount() const noexcept override { return file_.byteCount(); }

private:
    FileCaptureSpoolStorage file_;
    std::atomic<int64_t> stall_{0};
    std::atomic<bool> stalledOnce_{false};
};

// Two sources calling back every 100 ms of real time into a controller on a
// thread of its own, while one fsync of the real file spool hangs for
// `range(0)` ms. Per-source ingest queues the chunks in order on the
// controller's strand without a bound: the figures are the deepest that
// queue got (chunks called back and not yet handed to the gateway), the
// longest a chunk waited, and the chunks lost (none).
void BM_IngestUnderAStalledFsync(benchmark::State& state) {
    const auto stall = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        const auto directory = freshDirectory("capture-session-bench-stall");
        static FixedSpoolKey keys;
        auto storage = std::make_shared<StallingSpoolStorage>(directory / "capture.spool");
        auto spool = std::make_shared<CaptureEncryptedSpool>(storage, keys, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                                             CaptureEncryptedSpool::defaultMaxBytes,
                                                             [] { return int64_t{0}; });
        CaptureFoundation::CaptureRuntime runtime(2);
        CaptureFoundation::CaptureRuntime controllerRuntime(1);
        auto transport = std::make_shared<FakeCaptureGatewayTransport>();
        auto microphone = std::make_shared<FakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
        auto meetingAudio = std::make_shared<FakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio);
        auto sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
        auto configuration = systemClockConfiguration({microphone, meetingAudio}, transport, spool, sleeper,
                                                      std::make_shared<ScriptedSessionPersistence>());
        auto controller = CaptureSessionController::create(runtime, controllerRuntime, configuration);
        runtime.blockOn([&]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        // The default gateway takes frame batches: count the frames they carry.
        auto framesSent = std::make_shared<std::atomic<int64_t>>(0);
        transport->batches.setDefault([framesSent](const CaptureIngestFrameBatch& batch, const std::string&) {
            framesSent->fetch_add(static_cast<int64_t>(batch.frames.size()));
            const CaptureIngestFrame& last = batch.frames.back();
            return CaptureGatewayMessage::acknowledgement(CaptureIngestAck(
                "ack", 1, last.sessionId, last.sourceId, last.sequence, last.sequence, last.eventId));
        });
        CaptureAudioChunk chunk;
        chunk.data = std::vector<uint8_t>(3200, 3);
        const auto sent = [&]() { return framesSent->load(); };
        int64_t delivered = 0;
        int64_t deepest = 0;
        auto longestWait = std::chrono::milliseconds(0);
        bool behind = false;
        Clock::time_point behindSince = Clock::now();
        const auto tick = std::chrono::milliseconds(100);
        const auto rounds = static_cast<int64_t>((stall + std::chrono::seconds(2)) / tick);
        auto next = Clock::now();
        for (int64_t round = 0; round < rounds; ++round) {
            if (round == 5) storage->arm(stall);
            chunk.sourceTimestampMs = round * 100;
            microphone->deliver(chunk);
            meetingAudio->deliver(chunk);
            delivered += 2;
            next += tick;
            while (Clock::now() < next) {
                const int64_t queued = delivered - sent();
                deepest = std::max(deepest, queued);
                if (queued > 2) {
                    if (!behind) behindSince = Clock::now();
                    behind = true;
                    longestWait = std::max(longestWait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            Clock::now() - behindSince));
                } else {
                    behind = false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Let the strand catch up, then count what reached the gateway.
        const auto settle = Clock::now() + std::chrono::seconds(5);
        while (sent() < delivered && Clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state.counters["stall_ms"] = static_cast<double>(stall.count());
        state.counters["stalled"] = storage->stalled() ? 1 : 0;
        state.counters["chunks"] = static_cast<double>(delivered);
        state.counters["lost"] = static_cast<double>(delivered - sent());
        state.counters["deepest_queue"] = static_cast<double>(deepest);
        state.counters["longest_wait_ms"] = static_cast<double>(longestWait.count());
        runtime.blockOn([&]() -> awaitable<void> { co_await controller->shutdown(); });
        controller.reset();
        std::filesystem::remove_all(directory);
    }
}
BENCHMARK(BM_IngestUnderAStalledFsync)->Arg(2000)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reconnect after a dropped socket, to the first durable acknowledgement on
// the new connection: the real transport against the loopback gateway peer,
// the peer drops the TCP connection, the next frame's send fails and its
// drain reconnects. Virtual time moves 11 s between samples so that the
// back-off starts from zero (the first flight after a reset does not wait).
void BM_ReconnectAfterDroppedSocketToFirstDurableAck(benchmark::State& state) {
    CaptureTools::CaptureGatewayPeerOptions options;
    options.grantDualWatermarks = true;
    CaptureTools::CaptureGatewayPeer peer(options);
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                     CaptureSessionTestBundle::Options::Spool::plain});
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    bundle.configuration.retryPolicy = CaptureRetryPolicy(4, 0, 0);
    CaptureHTTPClientConfiguration http;
    http.tls.trustSystemRoots = false;
    CaptureHTTPClient client(bundle.runtime(), http);
    auto transport = URLSessionCaptureGatewayTransport::create(
        bundle.runtime(), *CaptureFoundation::Url::parse(peer.baseURL() + "/gw/"), client, std::nullopt);
    bundle.configuration.transport = transport;
    auto controller = bundle.makeController();
    auto started = bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
    });
    bundle.runtime().runUntil([&]() { return started.isFinished(); });
    std::vector<double> samples;
    int64_t timestampMs = 0;
    size_t reconnectsFailed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bundle.runtime().advance(11000);
        bundle.runtime().runUntil([&]() { return peer.openStreams() == 1; }, std::chrono::seconds(5));
        const size_t released = bundle.spool->acknowledgements.size();
        const size_t handshakes = peer.handshakes().size();
        peer.abortStream();
        state.ResumeTiming();
        const auto begin = Clock::now();
        CaptureAudioChunk chunk;
        chunk.data = std::vector<uint8_t>(3200, 5);
        chunk.sourceTimestampMs = timestampMs;
        timestampMs += 100;
        bundle.microphone->deliver(std::move(chunk));
        const bool done = bundle.runtime().runUntil(
            [&]() { return bundle.spool->acknowledgements.size() > released; }, std::chrono::seconds(10));
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (!done || peer.handshakes().size() != handshakes + 1) reconnectsFailed += 1;
    }
    reportPercentiles(state, samples);
    state.counters["reconnects_failed"] = static_cast<double>(reconnectsFailed);
    auto shutdown = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->shutdown(); });
    bundle.runtime().runUntil([&]() { return shutdown.isFinished(); });
    auto closed = bundle.runtime().spawn([transport]() -> awaitable<void> { co_await transport->close(); });
    bundle.runtime().runUntil([&]() { return closed.isFinished(); });
    bundle.runtime().runUntil([&]() { return peer.openStreams() == 0; }, std::chrono::seconds(5));
}
BENCHMARK(BM_ReconnectAfterDroppedSocketToFirstDurableAck)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- stop() to finalized against the loopback gateway peer ----------------------------------

namespace {

// A running two-source session that owes 1,000 frames (500 per source) when
// the app stops it: stop() journals, stops, quiesces and finalizes, the
// finalization delivering every owed frame on a fresh connection to the
// peer over real loopback sockets first. Wall time of stop() and frames/s.
void BM_StopToFinalizedWithOwedFrames(benchmark::State& state) {
    constexpr int64_t framesPerSource = 500;
    int64_t iteration = 0;
    double delivered = 0;
    double seconds = 0;
    for (auto _ : state) {
        const std::string sessionId = "bench-stop-" + std::to_string(++iteration);
        CaptureTools::CaptureGatewayPeer peer;
        CaptureFoundation::CaptureRuntime runtime(4);
        CaptureHTTPClientConfiguration http;
        http.tls.trustSystemRoots = false;
        auto transport = URLSessionCaptureGatewayTransport::create(
            runtime, *CaptureFoundation::Url::parse(peer.baseURL()), CaptureHTTPClient(runtime, http), std::nullopt);
        auto spool = std::make_shared<InMemoryGapTrackingSpool>();
        auto sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
        CaptureSessionController::Configuration configuration;
        configuration.sources = {std::make_shared<FakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone),
                                 std::make_shared<FakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio)};
        configuration.identityStore = std::make_shared<FakeIdentityStore>();
        configuration.transport = transport;
        configuration.persistence = std::make_shared<ScriptedSessionPersistence>();
        configuration.clock = std::make_shared<SystemCaptureClock>();
        configuration.monotonicClock = std::make_shared<SystemCaptureMonotonicClock>();
        configuration.livenessClock = std::make_shared<SystemCaptureContinuousClock>();
        configuration.spool = spool;
        configuration.retrySleeper = sleeper;
        configuration.initialHandshakeRetrySleeper = sleeper;
        configuration.controlPollSleeper = sleeper;
        auto controller = CaptureSessionController::create(runtime, configuration);
        CaptureHandoff handoff(sessionId, "bench-meeting", "bearer", std::nullopt, std::nullopt, {"handshake", "stream"});
        runtime.blockOn([controller, handoff]() -> awaitable<void> {
            co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery);
        });
        // The owed frames land in the spool on the controller's strand, as
        // ingest would have put them there while the gateway was away.
        auto seed = [spool, sessionId]() -> awaitable<void> {
            for (const char* sourceId : {"mic-1", "meeting-1"}) {
                for (int64_t sequence = 1; sequence <= framesPerSource; ++sequence) {
                    spool->records.push_back(backlogRecord(sessionId, "bench-meeting", sourceId, sequence, 1));
                }
            }
            co_return;
        };
        CaptureFoundation::CaptureTask<void>::spawn(controller->strand(), std::move(seed)).waitBlocking();

        const auto begin = Clock::now();
        runtime.blockOn([controller]() -> awaitable<void> { co_await controller->stop(); });
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        delivered += static_cast<double>(peer.acceptedThrough(sessionId, "mic-1") +
                                         peer.acceptedThrough(sessionId, "meeting-1"));
        if (peer.finalizations().size() != 1) state.SkipWithError("the session was not finalized");
        runtime.blockOn([controller]() -> awaitable<void> { co_await controller->shutdown(); });
    }
    state.counters["frames_delivered"] = delivered / static_cast<double>(iteration);
    state.counters["frames_per_s"] = delivered / seconds;
    state.counters["wall_ms"] = 1000.0 * seconds / static_cast<double>(iteration);
}
BENCHMARK(BM_StopToFinalizedWithOwedFrames)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
// ---- the meeting mix ---------------------------------------------------------------

// One mixed window on the controller: both lanes' chunks from the sources'
// callbacks through the mailbox, admission and placement on the mixer, the
// state save, the render and the mixed append with its post state to the
// real file spool (batched durability: no fsync per frame). With range(0) =
// 1 the frame's drain to the fake gateway runs in the same turn and is
// timed with it; with 0 the gateway never answers the first frame, so the
// drain waits on it and the turn holds the mix's work alone.
void BM_MeetingMixWindowToFileSpool(benchmark::State& state) {
    const bool delivered = state.range(0) == 1;
    const auto directory = freshDirectory("capture-session-bench-mix");
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                     CaptureSessionTestBundle::Options::Spool::none});
    bundle.configuration.meetingMixEnabled = true;
    bundle.configuration.spool = fileSpool(directory);
    std::optional<FakeSuspendedAnswer<CaptureGatewayMessage>> unanswered;
    if (!delivered) unanswered = bundle.transport->messages.enqueueSuspended();
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&,
                                            const int64_t&) {
        CaptureGatewayCapabilities capabilities;
        capabilities.meetingMixVersion = 1;
        return CaptureTestSupport::activeHandshake(request, capabilities);
    });
    auto controller = startedController(bundle);
    CaptureAudioChunk microphone;
    microphone.data = std::vector<uint8_t>(3200, 5);
    CaptureAudioChunk meeting;
    meeting.data = std::vector<uint8_t>(3200, 7);
    std::vector<double> samples;
    int64_t timestamp = 0;
    for (auto _ : state) {
        microphone.sourceTimestampMs = timestamp;
        meeting.sourceTimestampMs = timestamp;
        timestamp += 100;
        const auto begin = Clock::now();
        bundle.microphone->deliver(microphone);
        bundle.meetingAudio->deliver(meeting);
        bundle.runtime().runUntilIdle();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    reportPercentiles(state, samples);
    state.counters["mixed_frames_sent"] = static_cast<double>(bundle.transport->messages.callCount());
    bundle.finish(controller);
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_MeetingMixWindowToFileSpool)->Arg(0)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- repair records while durability trails acceptance -------------------------------

namespace {

// The session record in a real file (the app's persistence), each save
// counted with the bytes it wrote and the repair records it held.
class CountingFileSessionPersistence final : public CaptureSessionPersistence {
public:
    explicit CountingFileSessionPersistence(std::filesystem::path path) : file_(std::move(path)) {}

    std::optional<CaptureSessionPersistenceRecord> load() override { return file_.load(); }
    void save(const CaptureSessionPersistenceRecord& record) override {
        file_.save(record);
        saves.fetch_add(1);
        bytes.fetch_add(static_cast<int64_t>(std::filesystem::file_size(file_.path())));
        const auto& records = record.session.repairRecords;
        const auto notDurable = std::count_if(records.begin(), records.end(), [](const CaptureAudioRepairRecord& r) {
            return r.reason == CaptureAudioRepairReason::acceptedNotDurable;
        });
        repairRecords.store(static_cast<int64_t>(records.size()));
        notDurableRecords.store(static_cast<int64_t>(notDurable));
    }
    void clear() override { file_.clear(); }

    std::atomic<int64_t> saves{0};
    std::atomic<int64_t> bytes{0};
    // Those of the last record saved.
    std::atomic<int64_t> repairRecords{0};
    std::atomic<int64_t> notDurableRecords{0};

private:
    FileCaptureSessionPersistence file_;
};

// The gateway of the fake transport on the virtual clock, as the loopback
// peer grants it (frame batches, both watermarks with durable ingress,
// freshness, gap reconciliation): a batch is answered accepted one round
// trip after it was sent, and its frames become durable `durableLagMs`
// after that, told by durable progress. While it is down every handshake
// and batch is refused as retryable.
class TrailingDurabilityGateway {
public:
    TrailingDurabilityGateway(CaptureSessionTestBundle& bundle, int64_t roundTripMs, int64_t durableLagMs)
        : bundle_(bundle), roundTripMs_(roundTripMs), durableLagMs_(durableLagMs) {
        bundle.transport->handshakes.setDefault(
            [this](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
                if (down_) throw CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining"));
                CaptureGatewayCapabilities capabilities;
                capabilities.frameBatchVersion = 1;
                capabilities.dualWatermarkVersion = 1;
                capabilities.durableIngress = true;
                capabilities.sourceFreshnessVersion = 1;
                capabilities.gapReconciliationVersion = 1;
                return activeHandshake(request, capabilities, durable_);
            });
        refill();
    }

    void setDown(bool down) { down_ = down; }

    // Answers what is due at the virtual time `nowMs`; call after the
    // runtime ran what was ready.
    void answer(int64_t nowMs) {
        const size_t calls = bundle_.transport->batches.callCount();
        if (calls > taken_) {
            std::vector<CaptureIngestFrameBatch> arrived;
            if (calls - taken_ == 1) {
                arrived.push_back(std::get<0>(*bundle_.transport->batches.lastCall()));
            } else {
                const auto all = bundle_.transport->batches.calls();
                for (size_t i = taken_; i < calls; ++i) arrived.push_back(std::get<0>(all[i]));
            }
            for (auto& batch : arrived) {
                const CaptureIngestFrame& last = batch.frames.back();
                inFlight_.push_back({nowMs + roundTripMs_, last.sessionId, last.sourceId, last.sequence, last.eventId,
                                     std::move(answers_.front())});
                answers_.pop_front();
            }
            taken_ = calls;
        }
        while (!inFlight_.empty() && inFlight_.front().dueMs <= nowMs) {
            InFlight sent = std::move(inFlight_.front());
            inFlight_.pop_front();
            if (down_) {
                sent.answer.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
                continue;
            }
            int64_t& accepted = accepted_[sent.sourceId];
            accepted = std::max(accepted, sent.sequence);
            const int64_t durable = durable_[sent.sourceId];
            sent.answer.resolve(CaptureGatewayMessage::acknowledgement(
                CaptureIngestAck("ack", 1, sent.sessionId, sent.sourceId, sent.sequence, durable, sent.eventId,
                                 CaptureIngestAcknowledgementPhase::accepted, accepted, durable)));
            durableDue_.push_back({nowMs + durableLagMs_, sent.sessionId, sent.sourceId, sent.sequence, sent.eventId, {}});
        }
        refill();
        if (down_) return;
        while (!durableDue_.empty() && durableDue_.front().dueMs <= nowMs) {
            const InFlight& due = durableDue_.front();
            durable_[due.sourceId] = std::max(durable_[due.sourceId], due.sequence);
            const CaptureIngestAck ack("ack", 1, due.sessionId, due.sourceId, due.sequence, durable_[due.sourceId],
                                       due.eventId, CaptureIngestAcknowledgementPhase::durable,
                                       accepted_[due.sourceId], durable_[due.sourceId]);
            auto transport = bundle_.transport;
            bundle_.run([transport, ack]() -> awaitable<bool> {
                co_return co_await transport->deliverDurableProgress(ack, std::nullopt);
            });
            durableDue_.pop_front();
        }
    }

    int64_t durableThrough(const std::string& sourceId) const {
        auto found = durable_.find(sourceId);
        return found == durable_.end() ? 0 : found->second;
    }
    int64_t acceptedThrough(const std::string& sourceId) const {
        auto found = accepted_.find(sourceId);
        return found == accepted_.end() ? 0 : found->second;
    }

private:
    struct InFlight {
        int64_t dueMs = 0;
        std::string sessionId;
        std::string sourceId;
        int64_t sequence = 0;
        std::string eventId;
        FakeSuspendedAnswer<CaptureGatewayMessage> answer;
    };

    // Every batch call finds a suspended answer queued for it (at most one
    // batch per source is out at a time).
    void refill() {
        while (answers_.size() < 4) answers_.push_back(bundle_.transport->batches.enqueueSuspended());
    }

    CaptureSessionTestBundle& bundle_;
    const int64_t roundTripMs_;
    const int64_t durableLagMs_;
    bool down_ = false;
    size_t taken_ = 0;
    std::deque<FakeSuspendedAnswer<CaptureGatewayMessage>> answers_;
    std::deque<InFlight> inFlight_;
    std::deque<InFlight> durableDue_;
    std::map<std::string, int64_t> accepted_;
    std::map<std::string, int64_t> durable_;
};

// A two-source session on the virtual clock, with the real file spool and
// the record in a real file: 10 s live, a gateway outage of range(2) s
// while both sources go on (100 ms chunks), then the backlog's drain with
// every frame durable 2.5 s after it was accepted; a batch's round trip is
// range(0) ms and the policy holds accepted audio range(1) ms before it is
// repair audio. The drain runs from the first batch accepted after the outage
// (once the reconnect's back-off has passed) until everything captured
// before the outage's end is durable. The figures: the repair records the
// saved record held at most (all, and `acceptedNotDurable` ones), the saves
// and bytes written a second over the drain, and the same over 10 s of live
// capture after it.
void BM_DrainWithDurabilityBehindAcceptance(benchmark::State& state) {
    const int64_t roundTripMs = state.range(0);
    const int64_t notDurableAgeMs = state.range(1);
    constexpr int64_t durableLagMs = 2500;
    constexpr int64_t stepMs = 5;
    constexpr int64_t chunkMs = 100;
    constexpr int64_t liveBeforeMs = 10'000;
    const int64_t outageMs = state.range(2) * 1000;
    constexpr int64_t liveAfterMs = 10'000;
    constexpr int64_t longestDrainMs = 600'000;
    for (auto _ : state) {
        const auto directory = freshDirectory("capture-session-bench-durable-lag");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                         CaptureSessionTestBundle::Options::Spool::none});
        auto spool = fileSpool(directory);
        bundle.configuration.spool = spool;
        auto persistence = std::make_shared<CountingFileSessionPersistence>(directory / "session.json");
        bundle.configuration.persistence = persistence;
        bundle.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
            30'000, 7'200'000, notDurableAgeMs, CaptureOldAudioDisposition::deferForRepair,
            CaptureAmbiguousConsumptionDisposition::deferForRepair);
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        enabled.sourceFreshnessVersion = 1;
        bundle.configuration.enabledClientCapabilities = enabled;
        TrailingDurabilityGateway gateway(bundle, roundTripMs, durableLagMs);
        auto controller = bundle.makeController();
        auto started = bundle.runtime().spawn([controller]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        bundle.runtime().runUntilIdle();
        if (!started.isFinished() || started.error()) {
            state.SkipWithError("the session did not start");
            break;
        }

        int64_t elapsedMs = 0;
        std::map<std::string, int64_t> chunks;
        CaptureAudioChunk chunk;
        chunk.data = std::vector<uint8_t>(3200, 5);
        const auto runFor = [&](int64_t milliseconds, const std::function<bool()>& done) {
            for (int64_t end = elapsedMs + milliseconds; elapsedMs < end;) {
                if (elapsedMs % chunkMs == 0) {
                    chunk.sourceTimestampMs = elapsedMs;
                    bundle.microphone->deliver(chunk);
                    bundle.meetingAudio->deliver(chunk);
                    ++chunks["mic-1"];
                    ++chunks["meeting-1"];
                }
                bundle.clocks.advance(stepMs);
                elapsedMs += stepMs;
                bundle.runtime().runUntilIdle();
                gateway.answer(elapsedMs);
                bundle.runtime().runUntilIdle();
                if (done && done()) return true;
            }
            return false;
        };
        int64_t peakRecords = 0;
        int64_t peakNotDurable = 0;
        const auto trackPeak = [&] {
            peakRecords = std::max(peakRecords, persistence->repairRecords.load());
            peakNotDurable = std::max(peakNotDurable, persistence->notDurableRecords.load());
            return false;
        };

        runFor(liveBeforeMs, nullptr);
        gateway.setDown(true);
        runFor(outageMs, nullptr);
        gateway.setDown(false);
        const std::map<std::string, int64_t> owed = chunks;
        const int64_t outageEndMs = elapsedMs;
        const int64_t acceptedAtOutageEnd = gateway.acceptedThrough("mic-1") + gateway.acceptedThrough("meeting-1");
        // The drain begins with the first batch accepted after the outage
        // (the reconnect's back-off comes first).
        std::optional<int64_t> drainStartMs;
        int64_t savesBefore = 0;
        int64_t bytesBefore = 0;
        const bool drained = runFor(longestDrainMs, [&] {
            if (!drainStartMs &&
                gateway.acceptedThrough("mic-1") + gateway.acceptedThrough("meeting-1") > acceptedAtOutageEnd) {
                drainStartMs = elapsedMs - stepMs;
                savesBefore = persistence->saves.load();
                bytesBefore = persistence->bytes.load();
            }
            trackPeak();
            return gateway.durableThrough("mic-1") >= owed.at("mic-1") &&
                   gateway.durableThrough("meeting-1") >= owed.at("meeting-1");
        });
        if (!drainStartMs) drainStartMs = outageEndMs;
        const double drainSeconds = static_cast<double>(elapsedMs - *drainStartMs) / 1000.0;
        const int64_t drainSaves = persistence->saves.load() - savesBefore;
        const int64_t drainBytes = persistence->bytes.load() - bytesBefore;
        const int64_t heldAtDrainEnd = persistence->repairRecords.load();

        const int64_t liveSavesBefore = persistence->saves.load();
        const int64_t liveBytesBefore = persistence->bytes.load();
        runFor(liveAfterMs, trackPeak);
        const double liveSeconds = static_cast<double>(liveAfterMs) / 1000.0;

        if (!drained) state.SkipWithError("the backlog was not durable within 600 s");
        state.counters["reconnect_wait_s"] = static_cast<double>(*drainStartMs - outageEndMs) / 1000.0;
        state.counters["drain_s"] = drainSeconds;
        state.counters["frames_owed"] = static_cast<double>(owed.at("mic-1") + owed.at("meeting-1"));
        state.counters["repair_records_peak"] = static_cast<double>(peakRecords);
        state.counters["not_durable_records_peak"] = static_cast<double>(peakNotDurable);
        state.counters["repair_records_at_drain_end"] = static_cast<double>(heldAtDrainEnd);
        state.counters["repair_records_after_live"] = static_cast<double>(persistence->repairRecords.load());
        state.counters["drain_saves_per_s"] = static_cast<double>(drainSaves) / drainSeconds;
        state.counters["drain_bytes_per_s"] = static_cast<double>(drainBytes) / drainSeconds;
        state.counters["drain_bytes_per_save"] =
            drainSaves > 0 ? static_cast<double>(drainBytes) / static_cast<double>(drainSaves) : 0;
        state.counters["live_saves_per_s"] =
            static_cast<double>(persistence->saves.load() - liveSavesBefore) / liveSeconds;
        state.counters["live_bytes_per_s"] =
            static_cast<double>(persistence->bytes.load() - liveBytesBefore) / liveSeconds;
        state.counters["batches"] = static_cast<double>(bundle.transport->batches.callCount());
        state.counters["single_frames"] = static_cast<double>(bundle.transport->messages.callCount());
        state.counters["accepted_mic"] = static_cast<double>(gateway.acceptedThrough("mic-1"));
        state.counters["handshakes"] = static_cast<double>(bundle.transport->handshakes.callCount());
        bundle.finish(controller);
        std::filesystem::remove_all(directory);
    }
}
BENCHMARK(BM_DrainWithDurabilityBehindAcceptance)
    ->Args({20, 5000, 60})
    ->Args({5, 5000, 60})
    ->Args({20, 1000, 60})
    ->Args({20, 5000, 180})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
