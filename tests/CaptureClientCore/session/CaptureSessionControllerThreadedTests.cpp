// The controller on real threads (run under ThreadSanitizer): its strand on
// a runtime of its own, callers on several threads, source callbacks from
// another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;

TEST(CaptureSessionControllerThreadedTests, ControllerOnItsOwnThreadServesCallersFromManyThreads) {
    // Callers and source callbacks use the four-thread runtime, while the controller gets a
    // single-threaded one. Both are declared first so that they outlive the controller and the
    // objects built on them.
    CaptureFoundation::CaptureRuntime runtime(4);
    CaptureFoundation::CaptureRuntime controllerRuntime(1);
    auto transport = std::make_shared<FakeCaptureGatewayTransport>();
    auto microphone = std::make_shared<FakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
    auto meetingAudio = std::make_shared<FakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio);
    auto persistence = std::make_shared<ScriptedSessionPersistence>();
    auto sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);

    auto configuration = systemClockConfiguration({microphone, meetingAudio}, transport,
                                                  std::make_shared<InMemoryGapTrackingSpool>(), sleeper, persistence);
    auto controller = CaptureSessionController::create(runtime, controllerRuntime, configuration);

    std::atomic<bool> ranOnControllerThread{false};
    // Set before start so that the readiness question asked there runs it. The flag is atomic
    // because it is written on the controller's thread and read on this one; it stays false if the
    // probe does not run.
    microphone->readinessProbe = [&]() { ranOnControllerThread = controllerRuntime.isRuntimeThread(); };
    runtime.blockOn([&]() -> awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
    });

    std::atomic<bool> stop{false};
    std::thread callbacks([&]() {
        CaptureAudioChunk chunk;
        chunk.data = std::vector<uint8_t>(3200, 3);
        // Bursts of chunks, each followed by a call onto the controller: every
        // chunk is now spooled and delivered, so an unpaced producer would
        // queue work on the strand faster than any ingest can take it.
        while (!stop.load()) {
            for (int burst = 0; burst < 16; ++burst) {
                microphone->deliver(chunk);
                meetingAudio->deliver(chunk);
            }
            runtime.blockOn([&]() -> awaitable<void> { co_await controller->issuedSequencesValue(); });
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> snapshots{0};
    for (int i = 0; i < 3; ++i) {
        // The index i is captured by value because the loop goes on changing it while the thread
        // runs.
        callers.emplace_back([&, i]() {
            for (int round = 0; round < 30; ++round) {
                runtime.blockOn([&, round]() -> awaitable<void> {
                    CaptureClientSnapshot snapshot = co_await controller->snapshot();
                    if (snapshot.session) snapshots.fetch_add(1);
                    // One caller alone toggles the mute, so mute changes interleave with the other
                    // callers' snapshots. Its last round is 29, which is odd, so the microphone
                    // ends unmuted.
                    if (i == 0) {
                        co_await controller->setMicrophoneMuted(round % 2 == 0);
                    }
                });
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        const int64_t epoch = runtime.blockOn([&]() -> awaitable<int64_t> {
            co_return co_await controller->restartSource(CaptureSourceKind::meetingAudio);
        });
        // The lane starts at epoch 1 and each restart adds one: round 0 returns 2 and round 9
        // returns 11.
        EXPECT_EQ(epoch, round + 2);
    }
    // The callers finish first while chunks are still arriving; then the producer is stopped and
    // joined. By the shutdown below no other test thread is using the controller.
    for (auto& caller : callers) caller.join();
    stop = true;
    callbacks.join();
    // Three callers times 30 rounds. A snapshot counts just when it holds a session, so 90 also
    // shows that no restart made the session vanish, even briefly.
    EXPECT_EQ(snapshots.load(), 90);
    const CaptureClientSnapshot snapshot =
        runtime.blockOn([&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active);
    EXPECT_EQ(snapshot.capturingSources.size(), 2u);
    // One handshake from start and one for each of the ten restarts; muting and snapshots add
    // none.
    EXPECT_EQ(transport->handshakes.callCount(), 11u);

    EXPECT_TRUE(ranOnControllerThread.load()) << "the controller's members run on its own thread";
    // Shutdown is awaited before the last reference held here is released, while both runtimes
    // still exist to run the remaining work.
    runtime.blockOn([&]() -> awaitable<void> { co_await controller->shutdown(); });
    controller.reset();
}

}  // namespace
