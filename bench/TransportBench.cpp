// The gateway transport against the loopback gateway peer, over real
// loopback sockets:
// - the round trip of one frame to its accepted acknowledgement (p50, p99);
// - a pipelined drain of one source with frame batches in flight (64 of
//   single frames or of 8-frame batches, the controller's drain batch; 4 of
//   32-frame batches, the most a batch may hold), and how often a caller saw the acknowledged watermark fall (answers handed over
//   out of their wire order).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "foundation/async/CaptureRuntime.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

using namespace CaptureClientCore;
using boost::asio::awaitable;
using CaptureFoundation::CaptureRuntime;

// The handshake request and each frame carry this same id, so the frames belong to the session
// that the token was issued for.
constexpr const char* sessionId = "bench-session";

// 20 ms of 16 kHz mono 16-bit audio, as base64.
std::string audio() { return std::string(856, 'A'); }

// Everything that varies between frames derives from the sequence: 3 gives the event id "mic-3"
// and a source timestamp of 60 ms. The source id has to stay the one the handshake in Connected
// declares.
CaptureIngestFrame frame(int64_t sequence) {
    CaptureIngestFrame frame;
    frame.sessionId = sessionId;
    frame.writerGeneration = 1;
    frame.sourceId = "mic";
    frame.sourceEpoch = 1;
    frame.sequence = sequence;
    frame.eventId = "mic-" + std::to_string(sequence);
    // The factor equals frameDurationMs below, so consecutive sequences describe audio without
    // gaps or overlap. Change both together.
    frame.sourceTimestampMs = sequence * 20;
    frame.audioBase64 = audio();
    frame.audioFormat.encoding = "pcm_s16le";
    frame.audioFormat.sampleRateHz = 16000;
    frame.audioFormat.channels = 1;
    frame.audioFormat.frameDurationMs = 20;
    return frame;
}

// A peer, a runtime and a transport that has already completed its handshake, ready for sending.
// Members are destroyed in reverse order, so this object's hold on the transport goes before the
// runtime and the peer it talks to.
struct Connected {
    CaptureTools::CaptureGatewayPeer peer;
    CaptureRuntime runtime{4};
    std::shared_ptr<URLSessionCaptureGatewayTransport> transport;
    std::string token;

    Connected() {
        CaptureHTTPClientConfiguration configuration;
        configuration.tls.trustSystemRoots = false;
        CaptureHTTPClient client(runtime, configuration);
        transport = URLSessionCaptureGatewayTransport::create(
            runtime, *CaptureFoundation::Url::parse(peer.baseURL()), client, std::nullopt);
        // Capturing a local copy of the shared pointer lets the coroutine own a reference to the
        // transport instead of reaching through this.
        auto t = transport;
        // Blocks until the handshake has answered, so a constructed object holds the session token
        // that later sends pass along. The bearer is used for this one call only.
        token = runtime.blockOn([t]() -> awaitable<std::string> {
            CaptureHandshakeRequest request;
            request.sessionId = sessionId;
            request.meetingId = "bench-meeting";
            request.sources = {CaptureSourceDescriptor{"mic", CaptureSourceKind::microphone, 1}};
            std::string bearer = "bench";
            auto reply = co_await t->handshake(request, bearer, 10000);
            co_return reply.sessionToken;
        });
    }

    ~Connected() {
        auto t = transport;
        // Closing has to happen in the destructor body, while the runtime member still exists to
        // run the coroutine.
        runtime.blockOn([t]() -> awaitable<void> { co_await t->close(); });
    }
};

// Takes the samples by value because it sorts them; the caller's vector keeps its order and can be
// passed again for another fraction.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // With 3000 samples, 0.50 picks index 1500 and 0.99 picks index 2970. The clamp matters for a
    // fraction of 1.0, which would otherwise index one past the end.
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

void BM_FrameToAcceptedAcknowledgement(benchmark::State& state) {
    Connected connected;
    auto transport = connected.transport;
    const std::string token = connected.token;
    std::vector<double> microseconds;
    int64_t sequence = 0;
    for (auto _ : state) {
        // Built before the clock starts, so formatting the frame is not part of the measured time.
        // Sequences start at 1.
        CaptureIngestFrame f = frame(++sequence);
        const auto start = std::chrono::steady_clock::now();
        // The measured span covers copying the frame and token into the coroutine, handing it to
        // the runtime and waking this thread, as well as the round trip itself.
        auto answer = connected.runtime.blockOn([transport, f, token]() -> awaitable<CaptureGatewayMessage> {
            co_return co_await transport->sendMessage(f, token);
        });
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(answer);
        microseconds.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.counters["p50_us"] = percentile(microseconds, 0.50);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
}
// The fixed iteration count also fixes the number of samples behind the percentiles. Real time is
// used because the calling thread spends the round trip blocked, which its CPU time would not
// show.
BENCHMARK(BM_FrameToAcceptedAcknowledgement)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Batches of one source with `inFlight` batches outstanding at any time.
void BM_PipelinedDrain(benchmark::State& state) {
    const int64_t inFlight = state.range(0);
    const int64_t framesPerBatch = state.range(1);
    constexpr int64_t batchesPerIteration = 512;
    Connected connected;
    auto transport = connected.transport;
    const std::string token = connected.token;
    // Lives outside the loop because all iterations share one connection: the sequence keeps
    // rising instead of starting again at 1.
    int64_t nextSequence = 1;
    int64_t frames = 0;
    int64_t watermarkFalls = 0;
    for (auto _ : state) {
        // The coroutines below hold references to these locals, so an iteration may not end before
        // outstanding is back to zero.
        std::mutex mutex;
        std::condition_variable changed;
        int64_t outstanding = 0;
        int64_t failures = 0;
        int64_t lastWatermark = 0;
        for (int64_t b = 0; b < batchesPerIteration; ++b) {
            {
                std::unique_lock lock(mutex);
                // Holds back the next batch until a slot is free. With inFlight 4, the fifth batch
                // waits for one of the first four to finish, whether it succeeds or fails.
                changed.wait(lock, [&]() { return outstanding < inFlight; });
                ++outstanding;
            }
            CaptureIngestFrameBatch batch;
            // Only this thread advances nextSequence, so the batch can be filled without the lock.
            for (int64_t i = 0; i < framesPerBatch; ++i) batch.frames.push_back(frame(nextSequence++));
            connected.runtime.spawn([transport, batch, token, &mutex, &changed, &outstanding, &failures,
                                     &lastWatermark, &watermarkFalls]() -> awaitable<void> {
                bool failed = false;
                int64_t watermark = 0;
                try {
                    const CaptureGatewayMessage answer = co_await transport->sendBatchMessage(batch, token);
                    if (const CaptureIngestAck* ack = answer.asAcknowledgement()) watermark = ack->acknowledgedSequence;
                } catch (...) {
                    failed = true;
                }
                // Taken after the co_await, so the lock is never held while a send is pending. It
                // stays held through notify_all, which keeps the waiting thread from seeing zero
                // and destroying the condition variable during the call.
                std::lock_guard guard(mutex);
                --outstanding;
                failures += failed ? 1 : 0;
                // Callers apply answers in the order they get them.
                if (!failed && watermark < lastWatermark) ++watermarkFalls;
                // Keeping the maximum means each answer is compared with the highest watermark so
                // far: 8, 24, 16, 20 counts two falls, for 16 and for 20.
                lastWatermark = std::max(lastWatermark, watermark);
                changed.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        // Drains the last batches inside the timed iteration, so their answers count towards the
        // rate.
        changed.wait(lock, [&]() { return outstanding == 0; });
        if (failures > 0) {
            state.SkipWithError("a batch failed");
            break;
        }
        // Reached only when no batch failed, so a failed iteration adds nothing to the rates.
        frames += batchesPerIteration * framesPerBatch;
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["watermark_falls"] = static_cast<double>(watermarkFalls);
    state.counters["batches_per_s"] =
        benchmark::Counter(static_cast<double>(frames / framesPerBatch), benchmark::Counter::kIsRate);
}
// The pairs are batches in flight and frames per batch. At 512 batches, one iteration sends 512,
// 4096 or 16384 frames.
BENCHMARK(BM_PipelinedDrain)->Args({64, 1})->Args({64, 8})->Args({4, 32})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
