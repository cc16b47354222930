/*
 * Checks the controller that runs one audio tap over a chosen group of processes, from start
 * through refresh and restart to stop. Fake backends record the calls they get, can fail one start
 * on demand and keep handlers, so a test can see the order of backend calls and push audio by
 * hand. The controller admits the selection, starts the backend and keeps a source epoch that
 * grows by one with each successful re-start. The gate that waits for the first audio callback is
 * checked here as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/SelectedProcessTapController.h"

using namespace CaptureCapability;

namespace {

// What a fake backend was asked, and a scripted failure of the next start.
struct BackendRecord {
    std::vector<std::string> calls;
    std::vector<std::vector<uint32_t>> startedWith;
    bool failNextStart = false;

    // Records before it throws, so a failed start still shows in calls. The flag is cleared first,
    // which makes the failure happen once and lets a later start go through.
    void started(const char* call, const std::vector<uint32_t>& ids) {
        calls.push_back(call);
        startedWith.push_back(ids);
        if (failNextStart) {
            failNextStart = false;
            throw CaptureCapabilityError::processTapStartFailed("scripted");
        }
    }
};

// A backend without timing or format.
class PlainBackend final : public ProcessTapBackend, public BackendRecord {
public:
    // Keeps the handler that the controller passes down, so a test can call it as if samples had
    // arrived.
    void start(const std::vector<uint32_t>& ids, ProcessTapSampleHandler onSamples) override {
        started("start", ids);
        sampleHandler = std::move(onSamples);
    }
    void stop() override { calls.push_back("stop"); }

    ProcessTapSampleHandler sampleHandler;
};

// A timed backend that tells its format; each start raises the rate by one.
class TimedBackend final : public TimedProcessTapBackend, public ProcessTapFormatProviding, public BackendRecord {
public:
    // Drops its handler, unlike startTimed, so audio that arrives through this backend shows that
    // the controller chose the timed start.
    void start(const std::vector<uint32_t>& ids, ProcessTapSampleHandler) override { started("start", ids); }
    void stop() override { calls.push_back("stop"); }
    // A scripted failure leaves through started, before the handler is kept or the rate raised, so
    // the format changes with successful starts only.
    void startTimed(const std::vector<uint32_t>& ids, ProcessTapEventHandler onEvent) override {
        started("startTimed", ids);
        eventHandler = std::move(onEvent);
        ++format.sampleRate;
    }
    std::optional<AudioFormat> captureFormat() const override { return format; }

    ProcessTapEventHandler eventHandler;
    // The rate begins one below 48000, so the first timed start reports 48000 and the second
    // 48001. A rate that differs per start shows whether the controller read the format again.
    AudioFormat format{47999, 2, 32, true, true};
};

// Returns nullopt when work finishes normally. An exception of another type is not caught here and
// fails the test.
std::optional<CaptureCapabilityError> errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const CaptureCapabilityError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(SelectedProcessTapControllerTest, StartAdmitsAndStoresTheSelection) {
    struct Case {
        int64_t epoch;
        int64_t stored;
    };
    // Epochs below 1 are raised to 1: 0 and -3 both store 1, while 7 is stored as it is.
    for (const auto& c : {Case{0, 1}, Case{-3, 1}, Case{7, 7}}) {
        auto backend = std::make_shared<TimedBackend>();
        SelectedProcessTapController controller(backend);
        controller.startTimed("us.zoom.xos", {9, 4, 9}, [](CaptureAudioCallbackEvent) {}, c.epoch);
        EXPECT_TRUE(controller.isRunning());
        EXPECT_EQ(controller.sourceEpoch(), c.stored) << c.epoch;
        EXPECT_EQ(controller.processObjectIDs(), (std::vector<uint32_t>{4, 9}));
        // The backend gets the sorted ids without repeats, not the raw list {9, 4, 9}.
        EXPECT_EQ(backend->startedWith.back(), (std::vector<uint32_t>{4, 9}));
        EXPECT_EQ(controller.selectedBundleIdentifier(), "us.zoom.xos");
        // The format has to be read after the backend has started; a rate of 47999 would mean it
        // was read too early.
        EXPECT_EQ(controller.captureFormat(), (AudioFormat{48000, 2, 32, true, true}));
    }
}

TEST(SelectedProcessTapControllerTest, StartRefusals) {
    struct Case {
        const char* what;
        std::string bundle;
        std::vector<uint32_t> ids;
        CaptureCapabilityError error;
    };
    const Case cases[] = {
        {"no application", "", {1}, CaptureCapabilityError::wholeSystemCaptureForbidden()},
        {"unsupported", "com.example.App", {1}, CaptureCapabilityError::unsupportedApplication("com.example.App")},
        {"no processes", "us.zoom.xos", {}, CaptureCapabilityError::emptyProcessGroup("us.zoom.xos")},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<TimedBackend>();
        SelectedProcessTapController controller(backend);
        EXPECT_EQ(errorOf([&] { controller.startTimed(c.bundle, c.ids, [](CaptureAudioCallbackEvent) {}, 3); }), c.error)
            << c.what;
        // Admission runs before the backend is touched and before the epoch is stored, so no call
        // was made and the epoch is still the initial 1, not the requested 3.
        EXPECT_TRUE(backend->calls.empty()) << c.what;
        EXPECT_FALSE(controller.isRunning());
        EXPECT_EQ(controller.sourceEpoch(), 1);
    }
    auto backend = std::make_shared<TimedBackend>();
    backend->failNextStart = true;
    SelectedProcessTapController controller(backend);
    EXPECT_EQ(errorOf([&] { controller.startTimed("us.zoom.xos", {1}, [](CaptureAudioCallbackEvent) {}, 3); }),
              CaptureCapabilityError::processTapStartFailed("scripted"));
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"startTimed", "stop"}));  // stopped before the error left
    EXPECT_FALSE(controller.isRunning());
    // A failed first start leaves no selection behind, whereas a failed refresh or restart keeps
    // it.
    EXPECT_FALSE(controller.selectedBundleIdentifier());
}

TEST(SelectedProcessTapControllerTest, SecondStartLeavesTheRunningTapAlone) {
    auto backend = std::make_shared<TimedBackend>();
    SelectedProcessTapController controller(backend);
    controller.startTimed("us.zoom.xos", {1}, [](CaptureAudioCallbackEvent) {}, 5);
    // The check for a running tap comes before the new ids and epoch are stored, so {1} and 5
    // stay, and the backend is neither stopped nor started again.
    EXPECT_EQ(errorOf([&] { controller.startTimed("us.zoom.xos", {2}, [](CaptureAudioCallbackEvent) {}, 9); }),
              CaptureCapabilityError::captureAlreadyRunning());
    EXPECT_EQ(backend->calls, std::vector<std::string>{"startTimed"});
    EXPECT_EQ(controller.sourceEpoch(), 5);
    EXPECT_EQ(controller.processObjectIDs(), std::vector<uint32_t>{1});
}

TEST(SelectedProcessTapControllerTest, RefreshRestartsOnlyForAnotherProcessGroup) {
    auto backend = std::make_shared<TimedBackend>();
    SelectedProcessTapController controller(backend);
    std::vector<ProcessTapRestartEvent> restarts;
    controller.onRestart = [&](const ProcessTapRestartEvent& event) { restarts.push_back(event); };
    controller.startTimed("com.google.Chrome", {3, 7}, [](CaptureAudioCallbackEvent) {}, 7);
    // Drops the first start from the list, so the checks below see the calls made by refresh
    // alone. startedWith is not cleared.
    backend->calls.clear();

    // Ids are sorted and freed of repeats before the comparison, so {7, 3, 7} equals the running
    // {3, 7}. Refresh then returns the current epoch 7 and calls neither the backend nor
    // onRestart.
    EXPECT_EQ(controller.refresh({7, 3, 7}), 7);  // the same group in another order
    EXPECT_TRUE(backend->calls.empty());
    EXPECT_TRUE(restarts.empty());

    EXPECT_EQ(controller.refresh({3, 7, 11}), 8);
    // The old tap is stopped before the new one starts. The new epoch 8 goes both to the caller
    // and into the restart event.
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"stop", "startTimed"}));
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], (ProcessTapRestartEvent{8, ProcessTapRestartReason::processGroupChanged, {3, 7, 11}}));
    EXPECT_EQ(controller.captureFormat()->sampleRate, 48001);  // read again after the re-start

    // Restart makes no comparison: the same ids are started again and the epoch goes from 8 to 9.
    // The reason in the event tells the two paths apart.
    EXPECT_EQ(controller.restart(), 9);
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts[1], (ProcessTapRestartEvent{9, ProcessTapRestartReason::explicitRestart, {3, 7, 11}}));
    EXPECT_EQ(backend->startedWith.back(), (std::vector<uint32_t>{3, 7, 11}));
}

TEST(SelectedProcessTapControllerTest, FailedRefreshOrRestartLeavesItStopped) {
    struct Case {
        const char* what;
        std::function<void(SelectedProcessTapController&, TimedBackend&)> act;
        CaptureCapabilityError error;
    };
    // The second case fails in admission, not in the backend, and still ends the run: a refresh to
    // an empty group does not leave the old tap going.
    const Case cases[] = {
        {"backend start fails on refresh",
         [](SelectedProcessTapController& c, TimedBackend& b) {
             // Set after the first start has gone through, so the failure hits the start that
             // refresh makes.
             b.failNextStart = true;
             c.refresh({5});
         },
         CaptureCapabilityError::processTapStartFailed("scripted")},
        {"admission fails on refresh", [](SelectedProcessTapController& c, TimedBackend&) { c.refresh({}); },
         CaptureCapabilityError::emptyProcessGroup("us.zoom.xos")},
        {"backend start fails on restart",
         [](SelectedProcessTapController& c, TimedBackend& b) {
             b.failNextStart = true;
             c.restart();
         },
         CaptureCapabilityError::processTapStartFailed("scripted")},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<TimedBackend>();
        SelectedProcessTapController controller(backend);
        controller.startTimed("us.zoom.xos", {1}, [](CaptureAudioCallbackEvent) {}, 4);
        EXPECT_EQ(errorOf([&] { c.act(controller, *backend); }), c.error) << c.what;
        EXPECT_FALSE(controller.isRunning()) << c.what;
        EXPECT_TRUE(controller.processObjectIDs().empty()) << c.what;
        EXPECT_FALSE(controller.captureFormat()) << c.what;
        EXPECT_EQ(controller.selectedBundleIdentifier(), "us.zoom.xos") << c.what;  // kept
        // The epoch moves on only when the new start succeeds, so a failed attempt leaves it at 4
        // and not 5.
        EXPECT_EQ(controller.sourceEpoch(), 4) << c.what;
        EXPECT_EQ(backend->calls.back(), "stop") << c.what;
        // The kept bundle identifier does not mean that the run can be resumed. Neither restart
        // nor refresh brings it back; capture has to be started anew.
        EXPECT_EQ(errorOf([&] { controller.restart(); }), CaptureCapabilityError::captureNotRunning()) << c.what;
        EXPECT_EQ(errorOf([&] { controller.refresh({1}); }), CaptureCapabilityError::captureNotRunning()) << c.what;
    }
}

TEST(SelectedProcessTapControllerTest, RefreshAndRestartWhileStopped) {
    auto backend = std::make_shared<TimedBackend>();
    SelectedProcessTapController controller(backend);
    // Refresh and restart need a run and report an error without one, while stop returns quietly.
    // None of the three reaches the backend.
    EXPECT_EQ(errorOf([&] { controller.refresh({1}); }), CaptureCapabilityError::captureNotRunning());
    EXPECT_EQ(errorOf([&] { controller.restart(); }), CaptureCapabilityError::captureNotRunning());
    controller.stop();  // nothing happens
    EXPECT_TRUE(backend->calls.empty());
}

TEST(SelectedProcessTapControllerTest, StopClearsAllButTheEpoch) {
    auto backend = std::make_shared<TimedBackend>();
    SelectedProcessTapController controller(backend);
    controller.startTimed("us.zoom.xos", {1}, [](CaptureAudioCallbackEvent) {}, 6);
    controller.stop();
    EXPECT_FALSE(controller.isRunning());
    // The epoch of the last run can still be read after stop, unlike the selection, the format and
    // the ids.
    EXPECT_EQ(controller.sourceEpoch(), 6);
    EXPECT_FALSE(controller.selectedBundleIdentifier());
    EXPECT_FALSE(controller.captureFormat());
    EXPECT_TRUE(controller.processObjectIDs().empty());
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"startTimed", "stop"}));
    // A new start takes the epoch it is given, even a lower one: 2 replaces 6. Keeping epochs
    // rising across separate runs is therefore up to the caller.
    controller.startTimed("us.zoom.xos", {1}, [](CaptureAudioCallbackEvent) {}, 2);
    EXPECT_EQ(controller.sourceEpoch(), 2);
}

TEST(SelectedProcessTapControllerTest, PlainBackendsStillDeliverPacketEvents) {
    auto backend = std::make_shared<PlainBackend>();
    SelectedProcessTapController controller(backend);
    std::vector<CaptureAudioCallbackEvent> events;
    // This backend has no timed start, so the controller falls back to start and wraps the samples
    // it delivers in packet events.
    controller.startTimed("us.zoom.xos", {1}, [&](CaptureAudioCallbackEvent e) { events.push_back(std::move(e)); }, 1);
    EXPECT_EQ(backend->calls, std::vector<std::string>{"start"});
    EXPECT_FALSE(controller.captureFormat());
    ASSERT_TRUE(backend->sampleHandler);
    backend->sampleHandler({0.5f, -0.5f, 0.25f});
    ASSERT_EQ(events.size(), 1u);
    CaptureAudioCallbackPacket expected;
    expected.samples = {0.5f, -0.5f, 0.25f};
    // Without a format from the backend, the packet is described as one channel at rate 0, and
    // three samples count as three frames. A consumer that divides by the rate has to expect 0.
    expected.channelCount = 1;
    expected.sampleRate = 0;
    expected.frameCount = 3;
    EXPECT_EQ(events[0], CaptureAudioCallbackEvent::packet(expected));

    // The sample-handler start gets the samples of packets only.
    auto timed = std::make_shared<TimedBackend>();
    SelectedProcessTapController samples(timed);
    std::vector<std::vector<float>> received;
    // On a timed backend the sample-handler start goes through startTimed as well, which is why
    // eventHandler is set for the calls below.
    samples.start("us.zoom.xos", {1}, [&](std::vector<float> s) { received.push_back(std::move(s)); }, 1);
    timed->eventHandler(CaptureAudioCallbackEvent::packet(expected));
    timed->eventHandler(CaptureAudioCallbackEvent::gap(CaptureAudioCallbackGap{}));
    timed->eventHandler(CaptureAudioCallbackEvent::fenced());
    EXPECT_EQ(received, (std::vector<std::vector<float>>{{0.5f, -0.5f, 0.25f}}));
}

TEST(CaptureFirstCallbackGateTest, Evaluates) {
    struct Case {
        int64_t samples;
        double elapsed;
        CaptureFirstCallbackState state;
    };
    // One sample is enough for ready, and samples win over elapsed time, as 480 samples at 99
    // seconds show. Without samples the limit itself already counts as timed out: 0.8 does, while
    // 0.79 still waits.
    const Case cases[] = {
        {0, 0.8, CaptureFirstCallbackState::timedOut}, {0, 0.79, CaptureFirstCallbackState::waiting},
        {1, 0.0, CaptureFirstCallbackState::ready},    {480, 99.0, CaptureFirstCallbackState::ready},
        {0, 5.0, CaptureFirstCallbackState::timedOut},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureFirstCallbackGate::evaluate(c.samples, c.elapsed, CaptureFirstCallbackGate::defaultTimeoutSeconds), c.state)
            << c.samples << " " << c.elapsed;
    }
    // The pointer stays null because its type alone is of use here: it picks the enum that
    // fromString reads.
    ProcessTapRestartReason* tag = nullptr;
    EXPECT_EQ(fromString("explicit_restart", tag), ProcessTapRestartReason::explicitRestart);
    EXPECT_EQ(toString(ProcessTapRestartReason::processGroupChanged), "process_group_changed");
}

TEST(SelectedProcessTapControllerTest, ARunWithoutAHandlerCannotBeRestarted) {
    auto backend = std::make_shared<TimedBackend>();
    SelectedProcessTapController controller(backend);
    // An empty handler is accepted at start. Its absence shows later, when a new backend start
    // would need it.
    controller.startTimed("us.zoom.xos", {1}, ProcessTapEventHandler{}, 2);
    // The refusal does not end the run: the refresh that follows still returns epoch 2.
    EXPECT_EQ(errorOf([&] { controller.restart(); }), CaptureCapabilityError::captureNotRunning());
    EXPECT_EQ(controller.refresh({1}), 2);  // the same processes: nothing to do
    // Now the ids differ, so the old tap is stopped before the absent handler is reported, and the
    // run ends.
    EXPECT_EQ(errorOf([&] { controller.refresh({1, 2}); }),
              CaptureCapabilityError::processTapRuntimeFailed("event handler disappeared"));
    EXPECT_FALSE(controller.isRunning());
    // One stop comes from replacing the tap and one from cleaning up after the failure, so a
    // backend has to accept stop twice in a row. The second startTimed is never reached.
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"startTimed", "stop", "stop"}));
}
