/*
 * Exercises BoundedHardwareCall, which runs a piece of work on its own thread and stops waiting
 * for it at a deadline. A test reserves a call with its work, a late handler and sometimes a
 * completion, then starts it with runBlocking or run. Gates hold the work in place while a test
 * clock is moved past the deadline, and the recorded diagnostics are compared with exact strings.
 * Expiry is handled on one queue and answers are delivered on another, so tests drain both before
 * looking at results. The later tests cover races, destroyed runtimes, undoing starts and machine
 * sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/sources/BoundedHardwareCall.h"
#include "SourcesTestSupport.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace CaptureSourcesTestSupport;
using Operation = BoundedHardwareCall::Operation;
using Result = BoundedHardwareCall::Result<int64_t>;

namespace {

// Builds the detail text of an event, for example "op=create outcome=late ms=3500 generation=9".
// The race test below takes the same text apart again, so the field names and the single spaces
// between them matter to both.
std::string hardwareEvent(const char* op, const char* outcome, int64_t ms, int64_t generation) {
    return std::string("op=") + op + " outcome=" + outcome + " ms=" + std::to_string(ms) +
           " generation=" + std::to_string(generation);
}

// Gives each test a manual clock and a fresh recorder. The runtime member is a reference into
// clocks, so clocks must be declared first, and a test that destroys the runtime should own its
// clocks, as the teardown tests do.
class BoundedHardwareCallTest : public ::testing::Test {
protected:
    void SetUp() override { recorder = DiagnosticsRecorder::install(); }
    void TearDown() override { DiagnosticsRecorder::uninstall(); }

    // Runs the delivery and expiry queues dry.
    void drain(BoundedHardwareCall& call) {
        // The expiry queue goes first because handling a deadline may post a "no answer" to the
        // delivery queue; in the other order that block could still be waiting when drain returns.
        call.expiryQueue().sync([] {});
        deliver->sync([] {});
    }

    CaptureTestSupport::CaptureTestClocks clocks;
    CaptureFoundation::CaptureTestRuntime& runtime = clocks.runtime();
    std::shared_ptr<CaptureFoundation::SerialQueue> deliver =
        std::make_shared<CaptureFoundation::SerialQueue>("com.kelbrin.capture.process-refresh");
    std::shared_ptr<DiagnosticsRecorder> recorder;
};

}  // namespace

TEST_F(BoundedHardwareCallTest, OperationRawValues) {
    const std::pair<Operation, const char*> table[] = {
        {Operation::createReference, "create_reference"}, {Operation::startMicrophone, "start_microphone"},
        {Operation::readRoute, "read_route"},             {Operation::readDevices, "read_devices"},
        {Operation::startMonitor, "start_monitor"},       {Operation::stopMonitor, "stop_monitor"},
        {Operation::readMonitorHealth, "read_monitor_health"}, {Operation::create, "create"},
    };
    // A null pointer used for its type alone: it tells fromString which enum to parse into.
    Operation* tag = nullptr;
    for (const auto& [operation, raw] : table) {
        EXPECT_EQ(toString(operation), raw);
        EXPECT_EQ(fromString(raw, tag), operation);
    }
    // Parsing is exact. Neither a different case nor the spelling of the enumerator is accepted,
    // just the raw values in the table.
    EXPECT_FALSE(fromString("Create", tag));
    EXPECT_FALSE(fromString("startMicrophone", tag));
}

TEST_F(BoundedHardwareCallTest, BlockingCallsAnsweringInTime) {
    struct Case {
        const char* what;
        Operation operation;
        bool throws;
        std::vector<RecordedEvent> events;
    };
    // Starts that answer in time write an event whether they succeed or throw, while the reads
    // here write none. The last field of each expected event is false for ok and failed; the
    // timeout and late events of the next test carry true.
    const Case cases[] = {
        {"a start that returns", Operation::create, false, {{"hardware_call", hardwareEvent("create", "ok", 0, 4), false}}},
        {"a start that throws", Operation::startMicrophone, true,
         {{"hardware_call", hardwareEvent("start_microphone", "failed", 0, 4), false}}},
        {"a read that returns writes nothing", Operation::readDevices, false, {}},
        {"a read that throws writes nothing", Operation::readRoute, true, {}},
    };
    for (const auto& c : cases) {
        // A new recorder for each row keeps the events of earlier rows out of the comparison.
        DiagnosticsRecorder::uninstall();
        recorder = DiagnosticsRecorder::install();
        BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock());
        bool lateCalled = false;
        auto reserved = call.reserve<int64_t>(
            c.operation, 4,
            [throws = c.throws]() -> int64_t {
                if (throws) throw std::runtime_error("device gone");
                return 42;
            },
            [&](Result) { lateCalled = true; });
        // The test clock is not moved during the call, so the expected events show 0 ms however
        // long the thread really takes.
        auto answer = call.runBlocking(reserved, 3000, deliver);
        ASSERT_TRUE(answer) << c.what;
        if (c.throws) {
            // A result holds the returned value at index 0 or the thrown exception at index 1, so
            // an exception from the work reaches the caller as data and is rethrown here by hand.
            ASSERT_EQ(answer->index(), 1u) << c.what;
            EXPECT_THROW(std::rethrow_exception(std::get<1>(*answer)), std::runtime_error);
        } else {
            ASSERT_EQ(answer->index(), 0u) << c.what;
            EXPECT_EQ(std::get<0>(*answer), 42);
        }
        EXPECT_EQ(recorder->events("hardware_call"), c.events) << c.what;
        // The registration goes when the call's thread is done with it.
        EXPECT_TRUE(eventually([&] { return call.pendingRegistrationCount() == 0; }));
        EXPECT_FALSE(lateCalled);
    }
}

TEST_F(BoundedHardwareCallTest, BlockingCallPastItsDeadlineAnswersLateOnTheLateQueue) {
    BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock());
    Gate gate;
    std::vector<int64_t> late;
    std::atomic<bool> lateOnQueue{false};
    auto reserved = call.reserve<int64_t>(
        Operation::create, 9,
        [&]() -> int64_t {
            gate.pass();
            return 7;
        },
        [&](Result result) {
            lateOnQueue = deliver->isCurrent();
            late.push_back(std::get<0>(result));
        });
    // Starts out holding a value, so finding it empty at the end proves that runBlocking returned
    // no answer rather than that nothing was assigned.
    std::optional<Result> answer{Result{std::in_place_index<0>, 0}};
    std::thread caller([&] { answer = call.runBlocking(reserved, 3000, deliver); });
    ASSERT_TRUE(gate.waitForWaiters(1));
    // The work being blocked does not yet mean that the caller has armed its timer. Moving the
    // clock before the timer exists would leave the deadline 3,000 ms away from the new time and
    // the caller waiting.
    ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() == 1; }));
    runtime.advance(2999);
    EXPECT_TRUE(answer.has_value());  // still waiting
    runtime.advance(1);
    caller.join();
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(call.hungCallCount(), 1);
    // Adds to the 3,000 ms already gone, so the late event reads 3,500 ms: it measures from the
    // start of the call, not from its timeout.
    runtime.advance(500);
    gate.open();
    // The late answer is posted before the call's thread ends.
    ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
    // Passing an empty block through the queue makes sure the late handler has finished, which
    // also makes the plain vector it wrote to readable from this thread.
    deliver->sync([] {});
    EXPECT_EQ(call.hungCallCount(), 0);
    EXPECT_EQ(late, std::vector<int64_t>{7});
    EXPECT_TRUE(lateOnQueue.load());
    EXPECT_EQ(recorder->events("hardware_call"),
              (std::vector<RecordedEvent>{{"hardware_call", hardwareEvent("create", "timeout", 3000, 9), true},
                                          {"hardware_call", hardwareEvent("create", "late", 3500, 9), true}}));
}

TEST_F(BoundedHardwareCallTest, AsynchronousCallAnsweringInTime) {
    BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock());
    std::vector<std::optional<int64_t>> completions;
    // The optional last argument is the completion used by run. It is told on the delivery queue
    // with either the result or an empty optional, while the late handler must stay silent for an
    // answer in time.
    auto reserved = call.reserve<int64_t>(
        Operation::createReference, 2, []() -> int64_t { return 11; }, [](Result) { ADD_FAILURE() << "late"; },
        [&](std::optional<Result> result) {
            EXPECT_TRUE(deliver->isCurrent());
            completions.push_back(result ? std::optional<int64_t>(std::get<0>(*result)) : std::nullopt);
        });
    call.run(reserved, 3000, deliver);
    ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
    deliver->sync([] {});
    runtime.advance(3000);  // the expiry block fires and does nothing
    drain(call);
    // A single entry after the deadline has passed shows that the expiry did not complete the call
    // a second time.
    EXPECT_EQ(completions, (std::vector<std::optional<int64_t>>{11}));
    EXPECT_EQ(recorder->details("hardware_call"), std::vector<std::string>{hardwareEvent("create_reference", "ok", 0, 2)});
}

TEST_F(BoundedHardwareCallTest, AsynchronousCallPastItsDeadline) {
    struct Case {
        const char* what;
        int64_t deadline;
        int64_t advance;
    };
    // A deadline of 0 or below is already due when the call starts, so those rows do not move the
    // clock and both of their events show 0 ms. Running the runtime until idle is what lets the
    // expiry happen there.
    const Case cases[] = {{"a 3000 ms deadline", 3000, 3000}, {"a deadline of 0", 0, 0}, {"a negative deadline", -5, 0}};
    for (const auto& c : cases) {
        DiagnosticsRecorder::uninstall();
        recorder = DiagnosticsRecorder::install();
        BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock());
        Gate gate;
        // A failing ASSERT leaves the loop body early, with the work still blocked. Declared after
        // the gate and therefore destroyed before it, this guard lets the call's thread go first.
        struct OpenAtExit {
            Gate& gate;
            ~OpenAtExit() { gate.open(); }
        } openAtExit{gate};
        std::vector<std::string> order;
        auto reserved = call.reserve<int64_t>(
            Operation::stopMonitor, 1,
            [&]() -> int64_t {
                gate.pass();
                return 3;
            },
            [&](Result result) { order.push_back("late " + std::to_string(std::get<0>(result))); },
            [&](std::optional<Result> result) { order.push_back(result ? "answer" : "no answer"); });
        call.run(reserved, c.deadline, deliver);
        ASSERT_TRUE(gate.waitForWaiters(1));
        runtime.advance(c.advance);
        runtime.runUntilIdle();
        drain(call);
        // Giving up on the call is reported while the work is still blocked, so the completion
        // does not depend on the work ever returning.
        EXPECT_EQ(order, std::vector<std::string>{"no answer"}) << c.what;
        gate.open();
        ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
        drain(call);
        // The late answer goes to the late handler and not to the completion, which has already
        // been told that there is none.
        EXPECT_EQ(order, (std::vector<std::string>{"no answer", "late 3"})) << c.what;
        auto events = recorder->details("hardware_call");
        ASSERT_EQ(events.size(), 2u) << c.what;
        EXPECT_EQ(events[0], hardwareEvent("stop_monitor", "timeout", c.advance, 1)) << c.what;
        EXPECT_EQ(events[1], hardwareEvent("stop_monitor", "late", c.advance, 1)) << c.what;
    }
}

TEST_F(BoundedHardwareCallTest, LateAnswerBeforeTheNoAnswerIsDeliveredFollowsItInTheSameBlock) {
    BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock());
    Gate work;
    Gate delivery;
    std::vector<std::string> order;
    auto reserved = call.reserve<int64_t>(
        Operation::create, 5,
        [&]() -> int64_t {
            work.pass();
            return 8;
        },
        [&](Result result) { order.push_back("late " + std::to_string(std::get<0>(result))); },
        [&](std::optional<Result> result) { order.push_back(result ? "answer" : "no answer"); });
    call.run(reserved, 1000, deliver);
    ASSERT_TRUE(work.waitForWaiters(1));
    // With this block occupying the serial queue, the "no answer" posted at the deadline has to
    // wait behind it. That opens the window in which the work can return after the timeout was
    // decided but before anyone was told.
    deliver->async([&] { delivery.pass(); });  // hold the delivery queue
    ASSERT_TRUE(delivery.waitForWaiters(1));
    runtime.advance(1000);
    call.expiryQueue().sync([] {});  // the deadline has claimed the call
    work.open();                     // the answer arrives before the no-answer was delivered
    ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
    delivery.open();
    drain(call);
    // Even though the work had returned before the queue moved on, the completion hears "no
    // answer" first and the late value comes second. An owner can rely on that order.
    EXPECT_EQ(order, (std::vector<std::string>{"no answer", "late 8"}));
    EXPECT_EQ(recorder->details("hardware_call"),
              (std::vector<std::string>{hardwareEvent("create", "timeout", 1000, 5), hardwareEvent("create", "late", 1000, 5)}));
}

TEST_F(BoundedHardwareCallTest, LeakReports) {
    BoundedHardwareCall call("com.kelbrin.capture.microphone-hardware", runtime, clocks.monotonicClock());
    int64_t ownerGeneration = 3;
    // The provider is asked when a call is reserved, so the tag belongs to the owner of that
    // moment: the hung call gets 3 and the one reserved after the change gets 4. The 12 and 13
    // passed to reserve are separate numbers that appear in the events as the generation.
    call.setOwnerProvider([&] { return ownerGeneration; });
    Gate gate;
    std::vector<int64_t> late;
    auto hung = call.reserve<int64_t>(
        Operation::stopMonitor, 12,
        [&]() -> int64_t {
            gate.pass();
            return 1;
        },
        [&](Result result) { late.push_back(std::get<0>(result)); });
    std::optional<Result> answer;
    std::thread caller([&] { answer = call.runBlocking(hung, 500, deliver); });
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() == 1; }));
    runtime.advance(500);
    caller.join();
    ownerGeneration = 4;
    // Reserving is enough to register a call. This one is never run, yet it counts as pending and
    // can be reported as leaked.
    auto neverRun = call.reserve<int64_t>(Operation::readDevices, 13, []() -> int64_t { return 0; }, [](Result) {});
    EXPECT_EQ(call.pendingRegistrationCount(), 2);

    call.reportLeakedCalls(2);  // older than both: nothing
    EXPECT_EQ(call.pendingRegistrationCount(), 2);
    runtime.advance(250);
    // Reports the registrations tagged at or below the given number and removes them: 2 matches
    // neither tag, 3 matches the hung call, and 10 later picks up the one tagged 4. Being removed
    // is also why a repeated 3 adds no second event.
    call.reportLeakedCalls(3);  // the hung call only
    EXPECT_EQ(call.pendingRegistrationCount(), 1);
    call.reportLeakedCalls(3);  // reported once
    call.reportLeakedCalls(10);
    EXPECT_EQ(call.pendingRegistrationCount(), 0);
    // Each leak is timed from its own beginning: the hung call started at 0 and is reported at
    // 750, while the unused one was reserved at 500 and reported at 750, giving 250.
    EXPECT_EQ(recorder->details("hardware_call"),
              (std::vector<std::string>{hardwareEvent("stop_monitor", "timeout", 500, 12),
                                        hardwareEvent("stop_monitor", "leaked", 750, 12),
                                        hardwareEvent("read_devices", "leaked", 250, 13)}));
    // A leaked call that returns afterwards is late as usual.
    gate.open();
    ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
    deliver->sync([] {});
    // Reporting a leak removes the registration but does not end the call. It counts as hung until
    // its work returns, and its late handler still runs.
    EXPECT_EQ(call.hungCallCount(), 0);
    EXPECT_EQ(late, std::vector<int64_t>{1});
    EXPECT_EQ(recorder->details("hardware_call").back(), hardwareEvent("stop_monitor", "late", 750, 12));
}

TEST_F(BoundedHardwareCallTest, AnOwnerGoneMakesItsCallsTagZero) {
    BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock());
    // Reserved before a provider is set, so it carries the same tag as one whose provider answers
    // 0. Both are matched by a report for 0.
    auto untagged = call.reserve<int64_t>(Operation::create, 1, []() -> int64_t { return 0; }, [](Result) {});
    call.setOwnerProvider([] { return int64_t{0}; });
    auto goneOwner = call.reserve<int64_t>(Operation::create, 2, []() -> int64_t { return 0; }, [](Result) {});
    call.reportLeakedCalls(0);
    EXPECT_EQ(call.pendingRegistrationCount(), 0);
    EXPECT_EQ(recorder->details("hardware_call"),
              (std::vector<std::string>{hardwareEvent("create", "leaked", 0, 1), hardwareEvent("create", "leaked", 0, 2)}));
}

TEST_F(BoundedHardwareCallTest, FullThreadCapacityAnswersAtOnceAsTimedOut) {
    // The last argument limits how many call threads may exist at once; two hung calls are enough
    // to fill it.
    BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock(), 2);
    Gate gate;
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        auto reserved = call.reserve<int64_t>(
            Operation::create, i,
            [&]() -> int64_t {
                gate.pass();
                return 0;
            },
            [](Result) {});
        // The reservation is captured by copy because the loop variable is gone before the thread
        // is done with it.
        callers.emplace_back([&call, reserved, this] { call.runBlocking(reserved, 3000, deliver); });
    }
    ASSERT_TRUE(gate.waitForWaiters(2));
    ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() == 2; }));
    runtime.advance(3000);
    for (auto& caller : callers) caller.join();
    // Timing out frees the callers but not the threads. Both are still blocked in their work, so
    // they keep using up the capacity.
    EXPECT_EQ(call.hungCallCount(), 2);
    EXPECT_EQ(call.runningCallCount(), 2);

    bool ran = false;
    auto third = call.reserve<int64_t>(
        Operation::create, 7,
        [&]() -> int64_t {
            ran = true;
            return 0;
        },
        [](Result) {});
    // The clock is not moved from here on, so a call that waited for its deadline would hang the
    // test. A refused call looks like a timed out one to its caller, and its work never starts.
    EXPECT_FALSE(call.runBlocking(third, 3000, deliver));  // answered without waiting for any time
    std::vector<bool> completions;
    auto fourth = call.reserve<int64_t>(
        Operation::create, 8, [&]() -> int64_t { return 0; }, [](Result) {},
        [&](std::optional<Result> result) { completions.push_back(result.has_value()); });
    // The refusal of an asynchronous call also goes through the delivery queue, so its completion
    // runs there and not inside run.
    call.run(fourth, 3000, deliver);
    deliver->sync([] {});
    EXPECT_EQ(completions, std::vector<bool>{false});
    EXPECT_FALSE(ran);
    EXPECT_EQ(call.refusedCallCount(), 2);
    EXPECT_EQ(call.runningCallCount(), 2);  // no thread was started
    // A refused call gives up its registration at once, so it cannot be reported later as leaked.
    EXPECT_EQ(call.pendingRegistrationCount(), 2);  // only the two hung ones
    gate.open();
    ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; }));
    EXPECT_EQ(call.hungCallCount(), 0);
}

// Work that finishes right at its deadline, against a real clock: each call
// is answered exactly once, and its events are either ok, or timeout then late.
TEST(BoundedHardwareCallRaceTest, WorkRacingItsDeadlineIsAnsweredExactlyOnce) {
    auto recorder = DiagnosticsRecorder::install();
    CaptureFoundation::CaptureRuntime runtime(2);
    auto deliver = std::make_shared<CaptureFoundation::SerialQueue>("com.test.deliver");
    constexpr int kCalls = 200;
    BoundedHardwareCall call("meeting_audio", runtime, std::make_shared<SystemCaptureMonotonicClock>(),
                             kCalls);  // room for every call: none refused
    // Counters rather than flags, so that a second answer to the same call shows up as 2. They are
    // atomic because handlers run on another thread.
    std::vector<std::atomic<int>> answers(kCalls);
    std::vector<std::atomic<int>> lates(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        auto reserved = call.reserve<int64_t>(
            Operation::create, i, [i]() -> int64_t { return i; }, [&, i](Result) { lates[i].fetch_add(1); },
            [&, i](std::optional<Result>) { answers[i].fetch_add(1); });
        // Calls 0, 3, 6 and so on get a deadline that is already due, the others 1 ms, which the
        // nearly instant work may meet or miss. Both sides of the race are meant to occur.
        call.run(reserved, i % 3 == 0 ? 0 : 1, deliver);
    }
    ASSERT_TRUE(eventually([&] {
        // Flushes the delivery queue on each attempt, since a call whose thread has ended may
        // still have its answer queued there.
        deliver->sync([] {});
        for (auto& a : answers) {
            if (a.load() == 0) return false;
        }
        return call.runningCallCount() == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // any expiry still due
    call.expiryQueue().sync([] {});
    deliver->sync([] {});
    // The call's index was passed as its generation, so each event can be sorted back to its call
    // although events of different calls interleave.
    std::vector<std::vector<std::string>> outcomes(kCalls);
    for (const auto& detail : recorder->details("hardware_call")) {
        const auto g = detail.find("generation=");
        // 11 is the length of "generation=" and 8 below is that of "outcome=". From "op=create
        // outcome=late ms=1 generation=57" this takes 57 and then the text up to the next space,
        // so "late" is appended to outcomes[57].
        const int generation = std::stoi(detail.substr(g + 11));
        const auto o = detail.find("outcome=") + 8;
        outcomes[static_cast<size_t>(generation)].push_back(detail.substr(o, detail.find(' ', o) - o));
    }
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(answers[i].load(), 1) << i;
        const auto& o = outcomes[static_cast<size_t>(i)];
        // The order inside one call's list matters: timeout must come before late. Having both ok
        // and timeout, or a timeout with no late, fits neither form and fails.
        const bool inTime = o == std::vector<std::string>{"ok"};
        const bool late = o == (std::vector<std::string>{"timeout", "late"});
        EXPECT_TRUE(inTime || late) << i << ": " << ::testing::PrintToString(o);
        EXPECT_EQ(lates[i].load(), late ? 1 : 0) << i;
    }
    EXPECT_EQ(call.refusedCallCount(), 0);
    DiagnosticsRecorder::uninstall();
}

// A hung call that returns after the runtime is gone: nothing it does may
// touch the runtime, the answer is dropped and counted, and the owner's
// closures went while the runtime ended (not on the call's thread later).
TEST(BoundedHardwareCallTeardownTest, HungCallAnsweringAfterTheRuntimeIsDestroyed) {
    struct Case {
        const char* what;
        bool blocking;
        bool destroyCallFirst;
    };
    // The call object and the runtime can go in either order, so each way of starting a call is
    // tried with the object outliving the runtime and with it destroyed first.
    const Case cases[] = {
        {"blocking, call object alive", true, false},
        {"blocking, call object destroyed first", true, true},
        {"asynchronous, call object alive", false, false},
        {"asynchronous, call object destroyed first", false, true},
    };
    for (const auto& c : cases) {
        auto recorder = DiagnosticsRecorder::install();
        auto deliver = std::make_shared<CaptureFoundation::SerialQueue>("com.kelbrin.capture.process-refresh");
        CaptureTestSupport::CaptureTestClocks clocks;
        auto call = std::make_unique<BoundedHardwareCall>("meeting_audio", clocks.runtime(), clocks.monotonicClock());
        Gate gate;
        std::atomic<int> lateCalls{0};
        std::vector<bool> completions;
        auto held = std::make_shared<int>(0);  // stands for what the closures hold of the runtime
        std::weak_ptr<int> heldByClosures = held;
        auto reserved = call->reserve<int64_t>(
            Operation::create, 3,
            [&]() -> int64_t {
                gate.pass();
                return 5;
            },
            [&, held](Result) { lateCalls.fetch_add(1); },
            c.blocking ? std::function<void(std::optional<Result>)>()
                       : [&, held](std::optional<Result> result) { completions.push_back(result.has_value()); });
        // Leaves the closures as the sole owners, so the weak pointer expires just when the last
        // of them is destroyed.
        held.reset();
        if (c.blocking) {
            std::optional<Result> answer{Result{std::in_place_index<0>, 0}};
            std::thread caller([&] { answer = call->runBlocking(reserved, 500, deliver); });
            ASSERT_TRUE(gate.waitForWaiters(1)) << c.what;
            ASSERT_TRUE(eventually([&] { return clocks.runtime().pendingTimerCount() == 1; })) << c.what;
            clocks.advance(500);
            caller.join();
            EXPECT_FALSE(answer.has_value()) << c.what;
        } else {
            call->run(reserved, 500, deliver);
            ASSERT_TRUE(gate.waitForWaiters(1)) << c.what;
            clocks.advance(500);
            call->expiryQueue().sync([] {});
            deliver->sync([] {});
            EXPECT_EQ(completions, std::vector<bool>{false}) << c.what;
        }
        // After the timeout the late handler is still kept, because an answer could yet arrive;
        // what it holds therefore stays alive until the runtime ends.
        EXPECT_FALSE(heldByClosures.expired()) << c.what;
        // The work is still blocked on its own thread here. Destroying the object neither waits
        // for that thread nor releases the late handler's fate from the runtime: the outcome is
        // checked after the runtime has ended.
        if (c.destroyCallFirst) call.reset();
        clocks.destroyRuntime();
        EXPECT_TRUE(heldByClosures.expired()) << c.what << ": released as the runtime ended";

        gate.open();
        // Waits for the second event instead of the running count, because in half of the rows the
        // call object that would report that count no longer exists.
        ASSERT_TRUE(eventually([&] {
            deliver->sync([] {});
            return recorder->events("hardware_call").size() == 2;
        })) << c.what;
        // The late event is still written, but the handler that would have received the value went
        // with the runtime, so the answer is counted as dropped where the object is there to ask.
        EXPECT_EQ(lateCalls.load(), 0) << c.what;
        EXPECT_EQ(recorder->details("hardware_call"),
                  (std::vector<std::string>{hardwareEvent("create", "timeout", 500, 3),
                                            hardwareEvent("create", "late", 500, 3)}))
            << c.what;
        if (call) {
            ASSERT_TRUE(eventually([&] { return call->runningCallCount() == 0; })) << c.what;
            deliver->sync([] {});
            EXPECT_EQ(call->droppedAnswerCount(), 1) << c.what;
            EXPECT_EQ(call->hungCallCount(), 0) << c.what;
        }
        DiagnosticsRecorder::uninstall();
    }
}

// A start's undo holds nothing of the runtime: it runs once for every
// answer nobody takes (a late one, or one in time after the runtime has
// ended), on the delivery queue while the runtime lives and on the call's
// own thread once it has ended; an answer someone takes is not undone.
TEST(BoundedHardwareCallTeardownTest, AStartsUndoRunsOnceForEveryAnswerNobodyTakes) {
    // Where an undo is expected to run, if at all. The test recognises the delivery queue directly
    // and takes the other case to be the call's thread, after ruling out the test's own.
    enum class Where { nowhere, deliveryQueue, callThread };
    struct Case {
        const char* what;
        bool blocking;
        bool answersBeforeTheDeadline;
        bool destroyRuntimeBeforeTheAnswer;
        Where undone;
        std::vector<std::string> events;
    };
    // The undo depends on whether somebody took the answer, not on the deadline alone. In the last
    // row the work returns before 500 ms, but the runtime has ended and no completion can be told,
    // so the value is undone and no event is written.
    const Case cases[] = {
        {"blocking, in time", true, true, false, Where::nowhere, {hardwareEvent("create", "ok", 0, 3)}},
        {"asynchronous, in time", false, true, false, Where::nowhere, {hardwareEvent("create", "ok", 0, 3)}},
        {"blocking, late", true, false, false, Where::deliveryQueue,
         {hardwareEvent("create", "timeout", 500, 3), hardwareEvent("create", "late", 500, 3)}},
        {"asynchronous, late", false, false, false, Where::deliveryQueue,
         {hardwareEvent("create", "timeout", 500, 3), hardwareEvent("create", "late", 500, 3)}},
        {"blocking, late, after the runtime is gone", true, false, true, Where::callThread,
         {hardwareEvent("create", "timeout", 500, 3), hardwareEvent("create", "late", 500, 3)}},
        {"asynchronous, late, after the runtime is gone", false, false, true, Where::callThread,
         {hardwareEvent("create", "timeout", 500, 3), hardwareEvent("create", "late", 500, 3)}},
        {"asynchronous, the runtime gone before the deadline", false, true, true, Where::callThread, {}},
    };
    for (const auto& c : cases) {
        auto recorder = DiagnosticsRecorder::install();
        auto deliver = std::make_shared<CaptureFoundation::SerialQueue>("com.kelbrin.capture.process-refresh");
        CaptureTestSupport::CaptureTestClocks clocks;
        BoundedHardwareCall call("meeting_audio", clocks.runtime(), clocks.monotonicClock());
        const auto testThread = std::this_thread::get_id();
        Gate gate;
        // Undo and completion may run on different threads from the test, so both vectors are
        // guarded.
        std::mutex lock;
        std::vector<std::pair<int64_t, Where>> undone;
        std::vector<std::optional<int64_t>> completions;
        auto reserved = call.reserve<int64_t>(
            Operation::create, 3,
            [&]() -> int64_t {
                gate.pass();
                return 5;
            },
            BoundedHardwareCall::StartUndo<int64_t>{[&](Result result) {
                const Where where = deliver->isCurrent() ? Where::deliveryQueue : Where::callThread;
                EXPECT_NE(std::this_thread::get_id(), testThread) << c.what;
                std::lock_guard guard(lock);
                undone.emplace_back(std::get<0>(result), where);
            }},
            c.blocking ? std::function<void(std::optional<Result>)>()
                       : [&](std::optional<Result> result) {
                             std::lock_guard guard(lock);
                             completions.push_back(result ? std::optional<int64_t>(std::get<0>(*result)) : std::nullopt);
                         });
        std::optional<Result> answer;
        std::thread caller;
        if (c.blocking) {
            caller = std::thread([&] { answer = call.runBlocking(reserved, 500, deliver); });
        } else {
            call.run(reserved, 500, deliver);
        }
        ASSERT_TRUE(gate.waitForWaiters(1)) << c.what;
        ASSERT_TRUE(eventually([&] { return clocks.runtime().pendingTimerCount() == 1; })) << c.what;
        // Answers in time take the first branch with the clock untouched. The other rows first let
        // the deadline pass, end the runtime, or do both, and open the gate afterwards, so the
        // work returns into the state being tested.
        if (c.answersBeforeTheDeadline && !c.destroyRuntimeBeforeTheAnswer) {
            gate.open();
            if (c.blocking) caller.join();
            // The call's thread has handed its answer to the delivery queue
            // once it no longer runs.
            ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; })) << c.what;
            deliver->sync([] {});
        } else {
            if (!c.answersBeforeTheDeadline) {
                clocks.advance(500);
                if (c.blocking) caller.join();
                // Makes sure the timeout has been handled and delivered before the runtime may be
                // destroyed. Otherwise the completion could be lost with the runtime instead of
                // hearing that there is no answer.
                call.expiryQueue().sync([] {});
                deliver->sync([] {});
            }
            if (c.destroyRuntimeBeforeTheAnswer) clocks.destroyRuntime();
            if (c.blocking && caller.joinable()) caller.join();
            gate.open();
            ASSERT_TRUE(eventually([&] { return call.runningCallCount() == 0; })) << c.what;
            deliver->sync([] {});
        }
        std::lock_guard guard(lock);
        if (c.undone == Where::nowhere) {
            EXPECT_TRUE(undone.empty()) << c.what;
        } else {
            // Comparing the whole list checks the value, the place and the count together: a
            // second undo would add another entry.
            EXPECT_EQ(undone, (std::vector<std::pair<int64_t, Where>>{{5, c.undone}})) << c.what;
        }
        if (c.blocking) {
            EXPECT_EQ(answer.has_value(), c.answersBeforeTheDeadline) << c.what;
        } else if (c.destroyRuntimeBeforeTheAnswer && c.answersBeforeTheDeadline) {
            EXPECT_TRUE(completions.empty()) << c.what << ": nobody is told once the runtime has ended";
        } else {
            EXPECT_EQ(completions, (std::vector<std::optional<int64_t>>{
                                       c.answersBeforeTheDeadline ? std::optional<int64_t>(5) : std::nullopt}))
                << c.what;
        }
        EXPECT_EQ(recorder->details("hardware_call"), c.events) << c.what;
        // Unlike the plain late handler of the previous test, an undo still runs after the runtime
        // has ended, so its answer is not counted as dropped.
        EXPECT_EQ(call.droppedAnswerCount(), 0) << c.what << ": the undo took the answer";
        DiagnosticsRecorder::uninstall();
    }
}

// Deadlines are in uptime: a call whose wait spans a sleep of the machine
// gets its whole budget of awake time, and its elapsed time leaves the
// sleep out.
TEST_F(BoundedHardwareCallTest, ACallSpanningASleepOfTheMachineIsTimedInUptime) {
    struct Case {
        const char* what;
        bool blocking;
        bool answersAfterTheWake;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"blocking, answers after the wake", true, true, {hardwareEvent("create", "ok", 1000, 6)}},
        {"blocking, no answer", true, false,
         {hardwareEvent("create", "timeout", 3000, 6), hardwareEvent("create", "late", 3000, 6)}},
        {"asynchronous, answers after the wake", false, true, {hardwareEvent("create", "ok", 1000, 6)}},
        {"asynchronous, no answer", false, false,
         {hardwareEvent("create", "timeout", 3000, 6), hardwareEvent("create", "late", 3000, 6)}},
    };
    for (const auto& c : cases) {
        DiagnosticsRecorder::uninstall();
        recorder = DiagnosticsRecorder::install();
        BoundedHardwareCall call("meeting_audio", runtime, clocks.monotonicClock());
        Gate gate;
        // Opens the gate when a failed ASSERT leaves the row early, so the work does not stay
        // blocked.
        struct OpenAtExit {
            Gate& gate;
            ~OpenAtExit() { gate.open(); }
        } openAtExit{gate};
        std::vector<std::string> order;
        // In the blocking rows the caller thread notes its answer while the late handler notes
        // from the delivery queue, so the list needs a lock, and noted returns a copy of it.
        std::mutex orderLock;
        auto note = [&](std::string what) {
            std::lock_guard guard(orderLock);
            order.push_back(std::move(what));
        };
        auto noted = [&] {
            std::lock_guard guard(orderLock);
            return order;
        };
        auto reserved = call.reserve<int64_t>(
            Operation::create, 6,
            [&]() -> int64_t {
                gate.pass();
                return 6;
            },
            [&](Result result) { note("late " + std::to_string(std::get<0>(result))); },
            c.blocking ? std::function<void(std::optional<Result>)>()
                       : [&](std::optional<Result> result) {
                             note(result ? "answer " + std::to_string(std::get<0>(*result)) : "no answer");
                         });
        const std::size_t timersBefore = runtime.pendingTimerCount();  // the expiry of an earlier row may still wait
        std::thread caller;
        if (c.blocking) {
            caller = std::thread([&] {
                auto answer = call.runBlocking(reserved, 3000, deliver);
                note(answer ? "answer " + std::to_string(std::get<0>(*answer)) : "no answer");
            });
        } else {
            call.run(reserved, 3000, deliver);
        }
        ASSERT_TRUE(gate.waitForWaiters(1)) << c.what;
        ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() == timersBefore + 1; })) << c.what;
        clocks.advance(1000);
        clocks.sleep(10 * 60 * 1000);  // the timer comes due at the wake, with 2000 ms of uptime still to go
        drain(call);
        EXPECT_TRUE(noted().empty()) << c.what << ": not timed out at the wake";
        // The same count as before the sleep means that the timer which came due at the wake was
        // replaced by one for the remaining 2,000 ms. A count one lower would mean that the
        // deadline was no longer being watched.
        EXPECT_EQ(runtime.pendingTimerCount(), timersBefore + 1) << c.what << ": waiting for the uptime that remains";
        std::vector<std::string> expected;
        if (c.answersAfterTheWake) {
            gate.open();
            expected = {"answer 6"};
        } else {
            // 1,000 ms before the sleep and 1,999 after it make 2,999 of uptime, so the call must
            // still be waiting; the next millisecond reaches 3,000. The ten minutes asleep do not
            // count.
            clocks.advance(1999);
            drain(call);
            EXPECT_TRUE(noted().empty()) << c.what;
            clocks.advance(1);
            expected = {"no answer"};
        }
        if (caller.joinable()) caller.join();
        // Delivery happens on other threads, so the queues are drained again on each attempt until
        // the expected note has arrived.
        ASSERT_TRUE(eventually([&] {
            drain(call);
            return noted().size() == expected.size();
        })) << c.what;
        if (!c.answersAfterTheWake) {
            // Opened after "no answer" has been noted, which fixes the order of the two notes and
            // makes the later one a late answer.
            gate.open();
            expected.push_back("late 6");
        }
        ASSERT_TRUE(eventually([&] {
            drain(call);
            return call.runningCallCount() == 0 && noted().size() == expected.size();
        })) << c.what;
        EXPECT_EQ(noted(), expected) << c.what;
        // The times show the sleep left out as well: 1,000 ms for an answer after the wake and
        // 3,000 for a timeout, though more than 600,000 ms went by on the machine.
        EXPECT_EQ(recorder->details("hardware_call"), c.events) << c.what;
    }
}
