// A launch of the meeting's app against the loopback peer: the restore it
// asks again while the gateway cannot be reached.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CaptureClientCore/model/CaptureClientSnapshot.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/CaptureDiagnosticsRecorder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"
#include "tools/meeting_sim/MeetingAudioScene.h"
#include "tools/meeting_sim/MeetingEngine.h"

namespace {

using namespace CaptureTools;
using namespace CaptureClientCore;

// The meeting's machine for a 10 s meeting and the app's files in a folder of their own.
struct MeetingMachine {
    static MeetingAudioSceneConfiguration tenSeconds() {
        MeetingAudioSceneConfiguration configuration;
        configuration.sound.seconds = 10;
        return configuration;
    }
    explicit MeetingMachine(const std::string& name) : directory(name) {
        makePrivateDirectories(directory.path() / "spool");
        files = {directory.path() / "keychain", directory.path() / "spool" / "capture.spool",
                 directory.path() / "spool" / "session.json"};
    }
    CaptureTestSupport::TemporaryDirectory directory;
    MeetingEngineFiles files;
    MeetingAudioScene scene{tenSeconds()};
    MeetingSceneDriver driver{scene};
};

TEST(MeetingEngineRestoreTest, ARelaunchThatCannotReachTheGatewayAsksAgainASecondApartThenGivesUpIdle) {
    MeetingMachine machine("meeting-engine-restore");
    const MeetingEngineFiles& files = machine.files;
    MeetingSceneDriver& driver = machine.driver;
    const CaptureHandoff handoff = meetingHandoff("restore-run-1");

    std::string unreachable;
    {
        // The first launch captures a little and ends without a stop.
        CaptureGatewayPeer peer;
        MeetingEngineOptions options;
        options.gatewayURL = peer.baseURL() + "/gw/";
        auto engine = std::make_unique<MeetingEngine>(driver, files, options);
        const auto tick = [&] { driver.step(engine.get()); };
        ASSERT_FALSE(engine->run([controller = engine->controller(), handoff]() -> boost::asio::awaitable<void> {
            co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery);
        }, 60'000, tick));
        for (int cycle = 0; cycle < 50; ++cycle) tick();
        engine->tearDown();
        engine.reset();
        unreachable = options.gatewayURL;  // the peer is gone when it is asked again
    }
    driver.resynchronize();

    MeetingEngineOptions options;
    options.gatewayURL = unreachable;
    auto engine = std::make_unique<MeetingEngine>(driver, files, options);
    const auto tick = [&] { driver.step(engine.get()); };
    int retries = 0;
    const int64_t before = engine->runtime().nowNanoseconds();
    const std::exception_ptr failure = engine->restoreOnAppLaunch(
        handoff, tick, [&](const std::exception_ptr& refused) {
            ++retries;
            EXPECT_TRUE(restoreMayBeAskedAgain(refused));
        }, 3, 1000);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CaptureURLError);
    EXPECT_EQ(retries, 2) << "three restores in all";
    EXPECT_GE(engine->runtime().nowNanoseconds() - before, 2'000'000'000) << "a second of the meeting between them";
    EXPECT_EQ(engine->snapshot().lifecycle, CaptureClientLifecycle::idle);
    engine->tearDown();
}

TEST(MeetingEngineWatchdogTest, TheMicrophonesStallWatchdogCountsTheMeetingsSeconds) {
    MeetingMachine machine("meeting-engine-watchdog");
    MeetingSceneDriver& driver = machine.driver;
    CaptureGatewayPeer peer;
    MeetingEngineOptions options;
    options.gatewayURL = peer.baseURL() + "/gw/";
    const auto diagnostics = CaptureTestSupport::CaptureDiagnosticsRecorder::install();
    auto engine = std::make_unique<MeetingEngine>(driver, machine.files, options);
    const auto tick = [&] { driver.step(engine.get()); };
    ASSERT_FALSE(engine->run([controller = engine->controller()]() -> boost::asio::awaitable<void> {
        co_await controller->start(meetingHandoff("watchdog-run-1"), CaptureSessionRestorePolicy::crashRecovery);
    }, 60'000, tick));
    for (int cycle = 0; cycle < 50; ++cycle) tick();
    const auto fenced = [&] {
        for (const auto& detail : diagnostics->details("microphone_backend_recovery")) {
            if (detail == "reason=callback_fenced") return true;
        }
        return false;
    };
    ASSERT_FALSE(fenced()) << "the microphone calls back while the meeting goes on";
    // From here the microphone's device runs no cycle. While the meeting's
    // time stands still, more real seconds than the watchdog's 3 s pass:
    // a watchdog on real seconds would fence the hand-off now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(fenced()) << "real seconds without a cycle, the meeting's time standing still";
    // The meeting's time goes on: past the watchdog's 3 s of the meeting its
    // hand-off is fenced and the source recovers. The recovery is logged
    // from the source's route queue, a thread of its own that a loaded
    // machine may not have run yet: the wait for it is a bound no slow
    // machine reaches.
    for (int cycle = 0; cycle < 400 && !fenced(); ++cycle) engine->advance(meetingCycleMilliseconds);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fenced() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(fenced());
    engine->tearDown();
    CaptureTestSupport::CaptureDiagnosticsRecorder::uninstall();
}

}  // namespace
