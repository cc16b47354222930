/*
 * Drives a desktop meeting detector on virtual time and checks the detections and log lines it
 * emits. The fixture gives it a fake application list, a fake permission gate and an inspection
 * coroutine whose answer can be swapped between clock steps: a test sets `answer`, calls run(),
 * advances the clock and reads `seen` and `lines`. One test calls the close check directly with
 * times of its own, and the last one puts the Teams adapter and an in-process accessibility tree
 * in place of the fake inspection. The callbacks write into the fixture through `this`, so the
 * detector has to stop before the fixture goes.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <deque>

#include "CaptureClientCore/desktop/DesktopMeetingDetector.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using Inspection = DesktopMeetingDetector::Inspection;
using Element = SystemAccessibilityReaderElement;

namespace {

constexpr const char* kZoom = "us.zoom.xos";

// Stands in for the list of running applications. A test fills `apps` before the detector starts,
// or calls change() later, which also fires the registered handler.
class FakeWatcher final : public DesktopApplicationWatching {
public:
    std::vector<DesktopRunningMeetingApplication> apps;
    std::function<void()> handler;
    std::vector<DesktopRunningMeetingApplication> runningMeetingApplications() const override { return apps; }
    void setChangeHandler(std::function<void()> h) override { handler = std::move(h); }
    void change(std::vector<DesktopRunningMeetingApplication> next) {
        // The list is replaced before the handler runs, so a handler that asks for
        // runningMeetingApplications() gets the new one. Without a handler the list is just
        // stored.
        apps = std::move(next);
        if (handler) handler();
    }
};

// Permission gate with a switch and a counter. `checks` is mutable because isTrusted() is const,
// and it lets a test work out the detector's tick interval.
class FakeGate final : public DesktopAccessibilityGate {
public:
    bool trusted = true;
    mutable int checks = 0;
    bool isTrusted(bool) const override {
        ++checks;
        return trusted;
    }
    std::optional<int32_t> processIdentifier(std::string_view) const override { return std::nullopt; }
};

// Answer for a meeting in progress. `window` is the one holding the controls and `listed` is what
// the application shows, so (7, {7, 8}) means that a second window stood open beside the meeting.
Inspection joinedInspection(uint64_t window = 7, std::vector<uint64_t> listed = {7}) {
    Inspection i;
    i.windows = 1;
    i.control = DesktopMuteControl<Element>{Element{}, Element{}};
    i.health = DesktopMeetingHealth::healthy;
    i.microphoneState = MeetingObserverMicrophoneState::live;
    i.windowIdentities = std::move(listed);
    i.meetingWindowPresent = true;
    i.controlWindowIdentity = window;
    return i;
}

// Answer without mute controls. `present` keeps three cases apart: true, false, and nullopt for an
// inspection that says nothing about the meeting window.
Inspection emptyInspection(std::vector<uint64_t> listed = {}, std::optional<bool> present = std::nullopt) {
    Inspection i;
    i.windowIdentities = std::move(listed);
    i.meetingWindowPresent = present;
    return i;
}

class DetectorTest : public ::testing::Test {
protected:
    // Must stay ahead of the strand and the sleeper below: both are built from its runtime, and
    // members are initialised in the order of declaration.
    CaptureTestSupport::CaptureTestClocks clocks;
    boost::asio::any_io_executor main = clocks.runtime().makeStrand();
    std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>();
    std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
    bool verified = true;
    // Runs at every adapter check (the tick's last step before its inspection).
    std::function<void()> onAdapterCheck;
    // What the next inspection answers; `inspectionDelayMs` of virtual time each.
    std::function<std::optional<Inspection>()> answer = [] { return std::optional<Inspection>(); };
    int64_t inspectionDelayMs = 0;
    // Raised before an inspection sleeps and lowered after it, so a maxInFlight of 2 would mean
    // that two inspections overlapped.
    int inFlight = 0;
    int maxInFlight = 0;
    int inspections = 0;
    std::vector<std::string> lines;
    std::vector<DesktopMeetingDetection> seen;
    std::shared_ptr<CaptureRetrySleeper> sleeper = std::make_shared<TaskCaptureRetrySleeper>(clocks.runtime());
    std::shared_ptr<DesktopMeetingDetector> detector;

    void SetUp() override {
        detector = DesktopMeetingDetector::create(
            main, watcher, gate,
            [this](MeetingObserverProvider) {
                if (onAdapterCheck) onAdapterCheck();
                return verified;
            },
            [this](MeetingObserverProvider, int32_t) -> boost::asio::awaitable<std::optional<Inspection>> {
                ++inFlight;
                ++inspections;
                maxInFlight = std::max(maxInFlight, inFlight);
                co_await sleeper->sleep(inspectionDelayMs);
                --inFlight;
                // `answer` is asked after the sleep. With a delay of 1000 ms, swapping it at 500
                // changes the result of the inspection already under way.
                co_return answer();
            },
            clocks.wallClock(), sleeper, [this](const std::string& line) { lines.push_back(line); });
        detector->setOnDetection([this](const DesktopMeetingDetection& d) { seen.push_back(d); });
    }
    // Stops the detector first, then lets 10 s pass so that sleeps still pending can run out while
    // the fixture their callbacks point at is alive.
    void TearDown() override {
        detector->stop();
        clocks.runUntilIdle();
        detector.reset();
        clocks.advance(10'000);
    }

    void run(std::vector<DesktopRunningMeetingApplication> apps) {
        // Set directly and not through change(), so the detector finds the application when it
        // starts and not through a change event.
        watcher->apps = std::move(apps);
        detector->start();
        clocks.runUntilIdle();
    }
    const DesktopMeetingDetection& last() const { return seen.back(); }
};

TEST_F(DetectorTest, PermissionMissingOnceThenQuiet) {
    gate->trusted = false;
    run({{kZoom, 10, true}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "event=desktop_meeting provider=zoom state=permission_missing health=none foreground=1");
    EXPECT_EQ(last().health, std::nullopt);
    // Ticks fall at 0, 5000, 10000, 15000 and 20000, which makes the five gate checks below. The
    // unchanged detection adds no second line.
    clocks.advance(20'000);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(inspections, 0);
    EXPECT_EQ(gate->checks, 5);  // every 5000 ms, although the application is in front
}

TEST_F(DetectorTest, LobbyThenJoinedAndBroughtToFront) {
    answer = [] {
        Inspection i = emptyInspection();
        i.lobby = true;
        return std::optional<Inspection>(i);
    };
    run({{"com.microsoft.teams2", 10, false}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "event=desktop_meeting provider=teams state=candidate health=healthy foreground=0 lobby=1");
    answer = [] { return std::optional<Inspection>(joinedInspection()); };
    // One background interval: the application is not in front, so its next tick comes 5000 ms
    // after the first.
    clocks.advance(5000);
    EXPECT_EQ(last().state, DesktopDetectionState::joinedBackground);
    EXPECT_EQ(lines.back(), "event=desktop_meeting provider=teams state=joined_background health=healthy foreground=0");
    // Same pid, now in front. The clock stands still here, so the new state has to come from the
    // change event and not from a timed tick.
    watcher->change({{"com.microsoft.teams2", 10, true}});
    clocks.runUntilIdle();
    EXPECT_EQ(last().state, DesktopDetectionState::joined);
    EXPECT_TRUE(last().foreground);
}

TEST_F(DetectorTest, LobbyExitGraceHoldsBackTheEnd) {
    answer = [] {
        Inspection i = emptyInspection();
        i.lobby = true;
        return std::optional<Inspection>(i);
    };
    run({{kZoom, 10, true}});
    // The meeting window is reported as absent from now on, yet the lobby seen at time 0 keeps the
    // meeting from ending until 10000.
    answer = [] { return std::optional<Inspection>(emptyInspection({}, false)); };
    clocks.advance(2000);
    EXPECT_EQ(last().state, DesktopDetectionState::candidate);
    EXPECT_FALSE(last().meetingEnded);
    clocks.advance(8000);  // 10000 after the last lobby tick
    EXPECT_TRUE(last().meetingEnded);
    EXPECT_TRUE(last().meetingEndedByConfirmedClose);
}

TEST_F(DetectorTest, WindowCloseIsConfirmedAfterOneSecond) {
    answer = [] { return std::optional<Inspection>(joinedInspection()); };
    run({{kZoom, 10, true}});
    EXPECT_EQ(last().state, DesktopDetectionState::joined);
    answer = [] { return std::optional<Inspection>(emptyInspection()); };
    // The tick at 2000 is the first to miss window 7 and only starts the confirmation time. The
    // tick at 4000 comes 2000 ms later, past the 1000 ms needed, and reports the close.
    clocks.advance(2000);
    EXPECT_EQ(last().state, DesktopDetectionState::candidate);
    EXPECT_FALSE(last().meetingEnded);
    EXPECT_EQ(last().meetingWindowPresent, std::nullopt);
    clocks.advance(2000);
    EXPECT_EQ(last().meetingWindowPresent, std::optional<bool>(false));
    EXPECT_TRUE(last().meetingEnded);
    EXPECT_TRUE(last().meetingEndedByConfirmedClose);
    EXPECT_EQ(last().closeReason, DesktopMeetingCloseReason::windowGone);
}

TEST_F(DetectorTest, ControlsNotFoundReportedOnceAndGraceEndsTheMeeting) {
    run({{kZoom, 10, true}});  // the inspection gives nothing
    EXPECT_EQ(last().health, MeetingObserverAdapterHealth::unsupported);
    clocks.advance(10'000);
    int reports = 0;
    // The comparison yields 0 or 1, so the sum counts the lines that carry the marker.
    for (const auto& line : lines) reports += line.find(" controls_not_found=1") != std::string::npos;
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(last().controlsNotFoundReported);
    EXPECT_FALSE(last().meetingEnded);
    // Brings the time without controls to 300000 ms. The meeting then ends by time-out, with no
    // window close to confirm it, hence the false flag below.
    clocks.advance(290'000);
    EXPECT_TRUE(last().meetingEnded);
    EXPECT_FALSE(last().meetingEndedByConfirmedClose);
    reports = 0;
    for (const auto& line : lines) reports += line.find(" controls_not_found=1") != std::string::npos;
    EXPECT_EQ(reports, 1);
}

TEST_F(DetectorTest, QuitEmitsOneIdleAndStopEmitsNone) {
    answer = [] { return std::optional<Inspection>(joinedInspection()); };
    run({{kZoom, 10, true}});
    watcher->change({});
    clocks.runUntilIdle();
    EXPECT_EQ(last().state, DesktopDetectionState::idle);
    // The idle detection still names the process that quit, although the detector no longer stores
    // a detection for it.
    EXPECT_EQ(last().processIdentifier, 10);
    EXPECT_EQ(last().health, std::nullopt);
    EXPECT_TRUE(detector->detections().empty());
    EXPECT_EQ(lines.back(), "event=desktop_meeting provider=zoom state=idle health=none foreground=0");

    watcher->change({{kZoom, 11, true}});
    clocks.runUntilIdle();
    // Taken after the detection for pid 11, so that whatever stop() or a surviving loop emitted
    // would raise it.
    auto count = seen.size();
    detector->stop();
    clocks.advance(10'000);
    EXPECT_EQ(seen.size(), count);
    EXPECT_TRUE(detector->detections().empty());
    detector->start();
    clocks.runUntilIdle();
    EXPECT_EQ(seen.size(), count + 1);  // stored detections were cleared: emitted afresh
}

TEST_F(DetectorTest, NoLoopInspectsOrEmitsOnceStopHasReturned) {
    answer = [] { return std::optional<Inspection>(joinedInspection()); };
    // A stop that reaches the main executor while a tick starts its
    // inspection runs before the inspection does.
    onAdapterCheck = [this] {
        onAdapterCheck = nullptr;
        boost::asio::post(main, [this] { detector->stop(); });
    };
    run({{kZoom, 10, true}});
    // Long enough for several ticks, so a loop that outlived the stop would show in the counters.
    clocks.advance(10'000);
    EXPECT_EQ(inspections, 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(lines.empty());
}

// The inspection of pid 10 runs from 0 to 1000 and the pid changes at 500. Its result is dropped
// at 1000, when the inspection of pid 20 starts; that one ends at 2000, before the last check at
// 2100.
TEST_F(DetectorTest, RestartUnderANewPidDuringTheInspectionEmitsNothing) {
    inspectionDelayMs = 1000;
    answer = [] { return std::optional<Inspection>(joinedInspection()); };
    run({{kZoom, 10, true}});
    clocks.advance(500);
    watcher->change({{kZoom, 20, true}});
    clocks.advance(600);  // the old inspection ends; the new one waits for it
    EXPECT_TRUE(seen.empty());
    clocks.advance(1000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(last().processIdentifier, 20);
}

TEST_F(DetectorTest, QuickSwitchingNeverOverlapsTwoInspectionsOfOneApplication) {
    inspectionDelayMs = 1000;
    answer = [] { return std::optional<Inspection>(joinedInspection()); };
    run({{kZoom, 10, true}});
    // The six changes fall at 0 to 500, all while the first 1000 ms inspection is still asleep.
    // Even steps send the application to the back and odd ones to the front, so it ends in front.
    for (int i = 0; i < 6; ++i) {
        watcher->change({{kZoom, 10, i % 2 == 0 ? false : true}});
        clocks.advance(100);
    }
    clocks.advance(5000);
    EXPECT_EQ(maxInFlight, 1);
    EXPECT_FALSE(seen.empty());
}

TEST_F(DetectorTest, CapturedApplication) {
    answer = [] { return std::optional<Inspection>(joinedInspection()); };
    run({{kZoom, 10, true}});
    detector->markCaptured(kZoom);
    clocks.advance(2000);
    EXPECT_EQ(last().state, DesktopDetectionState::captured);
    EXPECT_TRUE(last().joinedWhileCaptured);
    EXPECT_EQ(last().health, MeetingObserverAdapterHealth::healthy);  // carried from before capture

    // Controls gone, window still listed: "controls_gone" after 6000 ms.
    answer = [] { return std::optional<Inspection>(emptyInspection({7})); };
    // The first step lets a tick notice that the controls are missing, which starts the time. The
    // next 6000 ms complete it.
    clocks.advance(2000);
    EXPECT_FALSE(last().meetingEnded);
    clocks.advance(6000);
    EXPECT_TRUE(last().meetingEnded);
    EXPECT_EQ(last().meetingWindowPresent, std::optional<bool>(false));
    EXPECT_EQ(last().closeReason, DesktopMeetingCloseReason::controlsGone);

    // Marked and cleared before the next tick: not captured.
    detector->clearCaptured();
    clocks.advance(2000);
    EXPECT_EQ(last().state, DesktopDetectionState::candidate);
    EXPECT_EQ(last().closeReason, std::nullopt);  // an uncaptured app never reports controls_gone
}

// Calls the close check directly on a detector that was never started, with `now` supplied by each
// row. The remembered window and the running time carry over from row to row, so rows can't be
// reordered or removed on their own.
TEST_F(DetectorTest, CloseConfirmationTable) {
    auto closed = [&](const std::optional<Inspection>& i, int64_t now, int32_t pid = 10) {
        return detector->meetingWindowClosed(i, kZoom, pid, now);
    };
    // No record yet: never a close.
    EXPECT_EQ(closed(emptyInspection(), 0), std::nullopt);
    // Creates the record: the controls are in window 7, and window 8 was already open. That is why
    // a later list of {8} holds nothing new.
    EXPECT_EQ(closed(joinedInspection(7, {7, 8}), 0), std::nullopt);
    // Window gone, nothing new: window_gone after 1000 ms.
    EXPECT_EQ(closed(emptyInspection({8}), 100), std::nullopt);
    // 1100 - 100 = 1000 ms, exactly the limit. The next row shows that the verdict repeats while
    // the evidence lasts.
    EXPECT_EQ(closed(emptyInspection({8}), 1100), DesktopMeetingCloseReason::windowGone);
    EXPECT_EQ(closed(emptyInspection({8}), 5000), DesktopMeetingCloseReason::windowGone);
    // An incomplete scan resets the timer.
    Inspection incomplete = emptyInspection({8});
    incomplete.scanIncomplete = true;
    EXPECT_EQ(closed(incomplete, 5100), std::nullopt);
    EXPECT_EQ(closed(emptyInspection({8}), 5200), std::nullopt);
    // A new window appeared: controls_gone, only after 6000 ms; a change of kind restarts the time.
    EXPECT_EQ(closed(emptyInspection({9}), 6300), std::nullopt);
    // The change to {9} at 6300 restarted the time, although window 7 had been missing since 5200.
    // 12200 - 6300 = 5900 ms is too short; 12300 gives the full 6000.
    EXPECT_EQ(closed(emptyInspection({9}), 12'200), std::nullopt);
    EXPECT_EQ(closed(emptyInspection({9}), 12'300), DesktopMeetingCloseReason::controlsGone);
    // Minimized or behind a modal dialog: never closed.
    Inspection minimized = emptyInspection({7});
    minimized.minimizedWindowIdentities = {7};
    EXPECT_EQ(closed(minimized, 20'000), std::nullopt);
    Inspection modal = emptyInspection({7});
    modal.modalWindowIdentities = {7};
    EXPECT_EQ(closed(modal, 30'000), std::nullopt);
    // Another pid: the old record does not close.
    EXPECT_EQ(closed(emptyInspection({8}), 40'000, 11), std::nullopt);
    // 5000 ms of the same list would have closed the meeting for pid 10, but the record belongs to
    // that pid and not to 11.
    EXPECT_EQ(closed(emptyInspection({8}), 45'000, 11), std::nullopt);
    // No inspection drops the evidence.
    EXPECT_EQ(closed(std::nullopt, 50'000), std::nullopt);
    // The typed null pointer carries no value; its type selects the enum whose fromString is
    // called.
    EXPECT_EQ(fromString("window_gone", static_cast<DesktopMeetingCloseReason*>(nullptr)),
              DesktopMeetingCloseReason::windowGone);
    EXPECT_EQ(fromString("joined_background", static_cast<DesktopDetectionState*>(nullptr)),
              DesktopDetectionState::joinedBackground);
}

}  // namespace

// The detector over the real adapters and scan on the in-process tree.
#include "tests/CaptureClientCore/desktop/DesktopAXTreeFixture.h"

namespace {

// Runs the whole path from tree to detection: the reader fetches the application element, the
// adapter inspects it, and the detector judges the result.
TEST(DetectorOverTheTree, TeamsMeetingIsJoinedThenItsWindowCloses) {
    CaptureTestSupport::CaptureTestClocks clocks;
    auto main = clocks.runtime().makeStrand();
    auto ax = std::make_shared<CapturePlatform::InProcessAccessibility>(main);
    ax->setTrusted(true);
    auto app = ax->addApplication(DesktopTestSupport::kPid);
    auto reader = std::make_shared<SystemAccessibilityReader>(DesktopMeetingAXBudget{}, ax);
    auto adapter = std::make_shared<TeamsDesktopAdapter<Element>>(clocks.wallClock(), DesktopMeetingAXBudget{});
    auto mic = ax->makeElement(DesktopTestSupport::kPid, "AXButton");
    mic.set("AXDescription", std::string("Unmute mic"));
    mic.set("AXEnabled", true);
    auto leave = ax->makeElement(DesktopTestSupport::kPid, "AXButton");
    leave.set("AXDescription", std::string("Leave"));
    leave.set("AXEnabled", true);
    auto toolbar = ax->makeElement(DesktopTestSupport::kPid, "AXToolbar");
    // A Japanese toolbar label above English button labels: the scan has to find the controls in a
    // tree of mixed languages.
    toolbar.set("AXDescription", std::string("会議コントロール"));
    toolbar.setChildren({mic, leave});
    auto window = ax->makeElement(DesktopTestSupport::kPid, "AXWindow");
    window.setChildren({toolbar});
    app.setWindows({window});

    auto watcher = std::make_shared<FakeWatcher>();
    watcher->apps = {{"com.microsoft.teams", DesktopTestSupport::kPid, true}};
    auto sleeper = std::make_shared<TaskCaptureRetrySleeper>(clocks.runtime());
    std::vector<DesktopMeetingDetection> seen;
    auto detector = DesktopMeetingDetector::create(
        main, watcher, std::make_shared<FakeGate>(), [](MeetingObserverProvider) { return true; },
        [reader, adapter](MeetingObserverProvider, int32_t pid) -> boost::asio::awaitable<std::optional<Inspection>> {
            auto application = reader->applicationElement(pid);
            // A pid without an application element counts as no inspection, which differs from an
            // inspection that found nothing.
            if (!application) co_return std::nullopt;
            co_return adapter->inspect(*application, *reader);
        },
        clocks.wallClock(), sleeper, [](const std::string&) {});
    detector->setOnDetection([&](const DesktopMeetingDetection& d) { seen.push_back(d); });
    detector->start();
    clocks.runUntilIdle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.back().state, DesktopDetectionState::joined);
    // The tick at 2000 misses the window and the one at 4000 confirms the close, so 4000 ms is the
    // least that works with these ticks.
    app.setWindows({});
    clocks.advance(4000);
    EXPECT_EQ(seen.back().state, DesktopDetectionState::candidate);
    EXPECT_EQ(seen.back().closeReason, DesktopMeetingCloseReason::windowGone);
    EXPECT_TRUE(seen.back().meetingEndedByConfirmedClose);
    detector->stop();
    clocks.runUntilIdle();
}

}  // namespace
