/*
 * Drives backend stops that may hang and checks what becomes of each: finished in time, abandoned
 * at its deadline, and later resolved as retried, finished or leaked. The stops run on real
 * threads and are held at a gate, while deadlines run on a test clock that moves only when the
 * test advances it. A test therefore waits for a stop to reach the gate before moving time, and
 * opens the gate and waits for the running count to fall to 0 before its locals go away. The
 * outcome is read from the diagnostics lines, whose exact text and order are part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/sources/BoundedBackendTeardown.h"
#include "SourcesTestSupport.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "foundation/async/SerialQueue.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace CaptureSourcesTestSupport;
using Backend = BoundedBackendTeardown::Backend;

namespace {

class BoundedBackendTeardownTest : public ::testing::Test {
protected:
    // Each test has its own recorder, so the lines it counts come from its own stops.
    void SetUp() override { recorder = DiagnosticsRecorder::install(); }
    void TearDown() override { DiagnosticsRecorder::uninstall(); }

    std::vector<std::string> events() { return recorder->details("backend_teardown"); }

    // A stop closure that counts its runs and waits at `gate` on its first run.
    std::function<void()> stopAt(Gate& gate, std::atomic<int>& runs) {
        // Gate and counter are captured by reference and used on the stop's thread, so both must
        // outlive the stop.
        return [&gate, &runs] {
            // The addition returns the old count, so the first run blocks and a retry passes
            // straight through. Without that, a retried stop would hang at the gate again if it
            // were closed.
            if (runs.fetch_add(1) == 0) gate.pass();
        };
    }

    // Waits for the generation on another thread while the test moves time.
    void waitPast(BoundedBackendTeardown& teardown, const std::shared_ptr<BoundedBackendTeardown::Generation>& generation,
                  int64_t deadline, int64_t advance) {
        // The wait blocks its caller, and the time it waits for moves only through this test, so
        // it needs a thread of its own.
        std::thread waiter([&] { teardown.waitForGeneration(generation, deadline); });
        // The timer must be registered before time moves. Advancing earlier would leave the waiter
        // with a timer that nobody fires.
        ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() >= 1; }));
        runtime.advance(advance);
        waiter.join();
    }

    // A teardown on the fixture's runtime and clock.
    std::shared_ptr<BoundedBackendTeardown> make(Backend backend, int64_t deadlineMilliseconds) {
        return BoundedBackendTeardown::create(backend, deadlineMilliseconds, runtime, clocks.monotonicClock());
    }

    CaptureTestSupport::CaptureTestClocks clocks;
    // A reference into the clocks above, which therefore have to be declared first.
    CaptureFoundation::CaptureTestRuntime& runtime = clocks.runtime();
    std::shared_ptr<CaptureFoundation::SerialQueue> deliver =
        std::make_shared<CaptureFoundation::SerialQueue>("com.kelbrin.capture.process-refresh");
    std::shared_ptr<DiagnosticsRecorder> recorder;
};

}  // namespace

TEST_F(BoundedBackendTeardownTest, BackendRawValues) {
    // Stays null: it just picks the fromString overload for this enum by its type.
    Backend* tag = nullptr;
    for (auto [backend, raw] : {std::pair{Backend::microphone, "microphone"}, std::pair{Backend::reference, "reference"},
                                std::pair{Backend::meetingAudio, "meetingAudio"}}) {
        EXPECT_EQ(toString(backend), raw);
        EXPECT_EQ(fromString(raw, tag), backend);
    }
    // The raw names are matched exactly; a different spelling gives nothing.
    EXPECT_FALSE(fromString("meeting_audio", tag));
    // A negative deadline is stored as 0 and not kept as a time in the past.
    EXPECT_EQ(make(Backend::reference, -5)->deadlineMilliseconds(), 0);
}

TEST_F(BoundedBackendTeardownTest, WaitedStopInTime) {
    auto teardown = make(Backend::meetingAudio, 2000);
    std::atomic<int> runs{0};
    auto generation = teardown->begin([&] { runs.fetch_add(1); }, 4);
    // The stop ends on its own thread and the test clock stands still, which is why the line below
    // reads ms=0.
    teardown->waitForGeneration(generation, teardown->deadlineAfter(2000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(generation->owner(), 4);
    EXPECT_TRUE(generation->isRetryable());
    EXPECT_FALSE(generation->isDetached());
    EXPECT_EQ(events(), std::vector<std::string>{"backend=meetingAudio outcome=ok ms=0"});
    teardown->resolveAbandonedGenerations(100);  // nothing abandoned: nothing written
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(BoundedBackendTeardownTest, AbandonedStopResolvedAsLeakedOrRetried) {
    struct Case {
        const char* what;
        bool finishesBeforeResolution;
        std::vector<std::string> events;
        int runs;
    };
    const Case cases[] = {
        {"still running at resolution", false,
         {"backend=microphone outcome=abandoned ms=2000", "backend=microphone outcome=leaked ms=2300"}, 1},
        {"finished before resolution", true,
         {"backend=microphone outcome=abandoned ms=2000", "backend=microphone outcome=ok ms=0 retry=1"}, 2},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, or the lines of the previous case would be counted again.
        DiagnosticsRecorder::uninstall();
        recorder = DiagnosticsRecorder::install();
        auto teardown = make(Backend::microphone, 2000);
        Gate gate;
        std::atomic<int> runs{0};
        auto generation = teardown->begin(stopAt(gate, runs), 7);
        // Makes sure that the stop is really stuck before the deadline is allowed to pass.
        ASSERT_TRUE(gate.waitForWaiters(1));
        waitPast(*teardown, generation, teardown->deadlineAfter(2000), 2000);
        EXPECT_EQ(teardown->abandonedGenerationCount(), 1) << c.what;
        // The leaked line measures from the start of the stop: 2000 up to the deadline plus these
        // 300 gives ms=2300.
        runtime.advance(300);
        if (c.finishesBeforeResolution) {
            gate.open();
            // The resolution chooses between retry and leak by whether the stop has finished, so
            // that has to be settled before it is called.
            ASSERT_TRUE(eventually([&] { return generation->hasFinished(); }));
        }
        // The tag given is an upper bound on the owners to resolve. The late finisher is run a
        // second time, giving runs of 2 and a line with its own time of 0; the one still running
        // is not run again and is written off as leaked.
        teardown->resolveAbandonedGenerations(7);
        EXPECT_EQ(teardown->abandonedGenerationCount(), 0) << c.what;
        ASSERT_TRUE(eventually([&] { return events().size() == c.events.size(); })) << c.what;
        EXPECT_EQ(events(), c.events) << c.what;
        EXPECT_EQ(runs.load(), c.runs) << c.what;
        teardown->resolveAbandonedGenerations(7);  // a generation is resolved once
        gate.open();
        ASSERT_TRUE(eventually([&] { return teardown->runningStopCount() == 0; }));
        // Compared again after the stuck stop has ended: a finish after resolution adds no line.
        EXPECT_EQ(events(), c.events) << c.what;
    }
}

TEST_F(BoundedBackendTeardownTest, TwoStopsShareOneDeadline) {
    auto microphone = make(Backend::microphone, 2000);
    auto reference = make(Backend::reference, 2000);
    Gate gate;
    std::atomic<int> referenceRuns{0};
    std::atomic<int> microphoneRuns{0};
    auto referenceGeneration = reference->begin(stopAt(gate, referenceRuns), 1);
    auto microphoneGeneration = microphone->begin(stopAt(gate, microphoneRuns), 1);
    ASSERT_TRUE(gate.waitForWaiters(2));
    // Computed once and passed to both waits. A deadline taken anew for the second wait would
    // allow it another 2000 ms.
    const int64_t deadline = reference->deadlineAfter(2000);
    waitPast(*reference, referenceGeneration, deadline, 2000);
    microphone->waitForGeneration(microphoneGeneration, deadline);  // the budget is spent: at once
    EXPECT_EQ(events(), (std::vector<std::string>{"backend=reference outcome=abandoned ms=2000",
                                                  "backend=microphone outcome=abandoned ms=2000"}));
    gate.open();
    ASSERT_TRUE(eventually([&] { return reference->runningStopCount() == 0 && microphone->runningStopCount() == 0; }));
}

TEST_F(BoundedBackendTeardownTest, OwnerTags) {
    auto teardown = make(Backend::meetingAudio, 2000);
    auto none = teardown->begin([] {});
    EXPECT_EQ(none->owner(), 0);  // no provider
    // Captured by reference, so the provider gives the current value when a stop begins.
    int64_t lifecycle = 12;
    teardown->setOwnerProvider([&] { return lifecycle; });
    EXPECT_EQ(teardown->begin([] {})->owner(), 12);
    EXPECT_EQ(teardown->begin([] {}, 3)->owner(), 3);  // a given tag wins
}

TEST_F(BoundedBackendTeardownTest, StopWithCompletion) {
    struct Case {
        const char* what;
        int64_t within;
        bool finishInTime;
        std::vector<bool> told;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"finished in time", 2000, true, {true}, {"backend=meetingAudio outcome=ok ms=0"}},
        {"past its deadline", 2000, false, {false}, {"backend=meetingAudio outcome=abandoned ms=2000"}},
        {"negative within counts as 0", -10, false, {false}, {"backend=meetingAudio outcome=abandoned ms=0"}},
    };
    for (const auto& c : cases) {
        DiagnosticsRecorder::uninstall();
        recorder = DiagnosticsRecorder::install();
        auto teardown = make(Backend::meetingAudio, 2000);
        // Supplies the owner here, because this form of begin takes a deadline and a completion
        // but no tag.
        teardown->setOwnerProvider([] { return int64_t{5}; });
        Gate gate;
        std::atomic<int> runs{0};
        std::vector<bool> told;
        // Starts as true and is cleared by any completion that runs off the queue, so one wrong
        // call is enough to fail.
        std::atomic<bool> onQueue{true};
        // The cast gives both branches of the conditional the same type; a bare lambda and a
        // std::function object would not be picked out as clearly for the reader or the overload.
        teardown->begin(c.finishInTime ? std::function<void()>([&] { runs.fetch_add(1); }) : stopAt(gate, runs), c.within,
                        deliver, [&](bool finished) {
                            if (!deliver->isCurrent()) onQueue = false;
                            // A plain vector is enough because it is touched only on the delivery
                            // queue; while calls may still come, the test reads it through that
                            // queue as well.
                            told.push_back(finished);
                        });
        if (c.finishInTime) {
            ASSERT_TRUE(eventually([&] { return deliver->syncResult([&] { return !told.empty(); }); }));
            runtime.advance(std::max<int64_t>(c.within, 0));  // the expiry finds it claimed
        } else {
            // Without this, the case with a deadline of 0 could expire before the stop had even
            // started.
            ASSERT_TRUE(gate.waitForWaiters(1));
            runtime.advance(std::max<int64_t>(c.within, 0));
            runtime.runUntilIdle();
            ASSERT_TRUE(eventually([&] { return deliver->syncResult([&] { return !told.empty(); }); }));
            gate.open();  // the late finish writes nothing now
            ASSERT_TRUE(eventually([&] { return teardown->runningStopCount() == 0; }));
        }
        // Flushes the queue, so that a second, unwanted completion would show up in the
        // comparison.
        deliver->sync([] {});
        EXPECT_EQ(told, c.told) << c.what;
        EXPECT_TRUE(onQueue.load()) << c.what;
        EXPECT_EQ(events(), c.events) << c.what;
        // A stop past its deadline stays on the abandoned list even after it has finished, until a
        // resolution takes it off.
        EXPECT_EQ(teardown->abandonedGenerationCount(), c.finishInTime ? 0 : 1) << c.what;
    }
}

TEST_F(BoundedBackendTeardownTest, CompletionIsCalledWhenTheTeardownIsGone) {
    auto teardown = make(Backend::meetingAudio, 2000);
    Gate gate;
    std::atomic<int> runs{0};
    std::vector<bool> told;
    teardown->begin(stopAt(gate, runs), 2000, deliver, [&](bool finished) { told.push_back(finished); });
    ASSERT_TRUE(gate.waitForWaiters(1));
    // The stop is still held at the gate, so it ends with no teardown left to report to.
    teardown.reset();
    gate.open();
    ASSERT_TRUE(eventually([&] { return deliver->syncResult([&] { return !told.empty(); }); }));
    // The caller is still told, and truthfully, that the stop finished. The log line is what is
    // lost with the teardown.
    EXPECT_EQ(told, std::vector<bool>{true});
    EXPECT_TRUE(events().empty());
}

TEST_F(BoundedBackendTeardownTest, DetachedStops) {
    auto teardown = make(Backend::reference, 2000);
    std::atomic<int> quickRuns{0};
    // Nobody waits for a detached stop and there is no completion; its lines carry late=1 to tell
    // them from waited ones.
    teardown->beginDetached([&] { quickRuns.fetch_add(1); }, 1);
    ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
    EXPECT_EQ(events()[0], "backend=reference outcome=ok ms=0 late=1");

    Gate gate;
    std::atomic<int> slowRuns{0};
    teardown->beginDetached(stopAt(gate, slowRuns), 2);
    // A gate of its own, so that one of the two stops can end while the other stays stuck.
    Gate neverOpened;
    std::atomic<int> hungRuns{0};
    teardown->beginDetached(stopAt(neverOpened, hungRuns), 2);
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_TRUE(neverOpened.waitForWaiters(1));
    runtime.advance(2000);
    // Both stops belong to owner 2, so a bound of 0 resolves neither and the abandoned count must
    // stay at 2.
    teardown->resolveAbandonedGenerations(0);  // none old enough yet
    ASSERT_TRUE(eventually([&] { return teardown->abandonedGenerationCount() == 2; }));
    // Both abandonment lines are through the reporter's queue before the slow stop ends.
    ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
    gate.open();  // finishes past its deadline: nothing written now
    ASSERT_TRUE(eventually([&] { return teardown->runningStopCount() == 1; }));  // only the hung one
    // Moves the clock on after the slow stop has ended, so that the time of the finish and the
    // time of the resolution differ.
    runtime.advance(100);
    teardown->resolveAbandonedGenerations(2);
    // The slow stop ended at 2000 but its line says 2100, because the line is written and timed at
    // the resolution and not at the finish. The hung one is measured the same way and differs only
    // in being leaked.
    EXPECT_EQ(events(), (std::vector<std::string>{"backend=reference outcome=ok ms=0 late=1",
                                                  "backend=reference outcome=abandoned ms=2000 late=1",
                                                  "backend=reference outcome=abandoned ms=2000 late=1",
                                                  "backend=reference outcome=ok ms=2100 late=1",
                                                  "backend=reference outcome=leaked ms=2100 late=1"}));
    EXPECT_EQ(slowRuns.load(), 1);  // a detached stop is not run again
    neverOpened.open();
    ASSERT_TRUE(eventually([&] { return teardown->runningStopCount() == 0; }));
}

TEST_F(BoundedBackendTeardownTest, ZeroDeadlineDetachedStopIsAbandonedUnlessAlreadyFinished) {
    // The negative deadline becomes 0, so the expiry is due without any advance of the clock.
    auto teardown = make(Backend::microphone, -1);
    Gate gate;
    std::atomic<int> runs{0};
    teardown->beginDetached(stopAt(gate, runs), 1);
    ASSERT_TRUE(gate.waitForWaiters(1));
    runtime.runUntilIdle();  // the expiry is due at once
    ASSERT_TRUE(eventually([&] { return teardown->abandonedGenerationCount() == 1; }));
    gate.open();
    ASSERT_TRUE(eventually([&] { return teardown->runningStopCount() == 0; }));
    // The line reaches the log through the reporter's queue.
    ASSERT_TRUE(eventually([&] { return !events().empty(); }));
    // The finish after the abandonment adds nothing by itself, so there is a single line.
    EXPECT_EQ(events(), std::vector<std::string>{"backend=microphone outcome=abandoned ms=0 late=1"});
}

TEST_F(BoundedBackendTeardownTest, ResolutionKeepsNewerGenerationsInOrder) {
    auto teardown = make(Backend::meetingAudio, 2000);
    Gate gate;
    std::vector<std::shared_ptr<std::atomic<int>>> runs;
    std::vector<std::shared_ptr<BoundedBackendTeardown::Generation>> generations;
    // Deliberately not sorted, so resolving by owner has to pick entries from the middle of the
    // list and keep the others.
    for (int64_t owner : {5, 2, 9, 4}) {
        // Each counter is held by a shared pointer because the vector grows while earlier stops
        // are already using theirs; atomics could not be moved either.
        runs.push_back(std::make_shared<std::atomic<int>>(0));
        auto counter = runs.back();
        generations.push_back(teardown->begin([&gate, counter] {
            if (counter->fetch_add(1) == 0) gate.pass();
        }, owner));
    }
    ASSERT_TRUE(gate.waitForWaiters(4));
    const int64_t deadline = teardown->deadlineAfter(2000);
    waitPast(*teardown, generations[0], deadline, 2000);
    // The first wait has used up the common deadline, so these return without moving the clock and
    // mark their stops as abandoned.
    for (size_t i = 1; i < generations.size(); ++i) teardown->waitForGeneration(generations[i], deadline);
    ASSERT_EQ(teardown->abandonedGenerationCount(), 4);
    const size_t before = events().size();
    teardown->resolveAbandonedGenerations(4);  // owners 2 and 4, in the order they were abandoned
    auto resolved = events();
    ASSERT_EQ(resolved.size(), before + 2);
    EXPECT_EQ(teardown->abandonedGenerationCount(), 2);
    // Owner 5 is within the bound and goes; owner 9 is above it and stays.
    teardown->resolveAbandonedGenerations(8);
    EXPECT_EQ(teardown->abandonedGenerationCount(), 1);  // owner 9 stays for a later call
    teardown->resolveAbandonedGenerations(9);
    EXPECT_EQ(teardown->abandonedGenerationCount(), 0);
    // Two lines from the first resolution and one from each of the next two, so each stop was
    // written exactly once.
    EXPECT_EQ(events().size(), before + 4);
    gate.open();
    ASSERT_TRUE(eventually([&] { return teardown->runningStopCount() == 0; }));
}

// Deadlines are in uptime: a stop whose deadline spans a sleep of the
// machine is not abandoned at the wake, and its elapsed time leaves the
// sleep out.
TEST_F(BoundedBackendTeardownTest, AStopSpanningASleepOfTheMachineIsTimedInUptime) {
    enum class Way { waited, withCompletion, detached };
    struct Case {
        const char* what;
        Way way;
        std::string abandoned;
    };
    const Case cases[] = {
        {"begin, then wait", Way::waited, "backend=microphone outcome=abandoned ms=2000"},
        {"with completion", Way::withCompletion, "backend=microphone outcome=abandoned ms=2000"},
        {"detached", Way::detached, "backend=microphone outcome=abandoned ms=2000 late=1"},
    };
    for (const auto& c : cases) {
        DiagnosticsRecorder::uninstall();
        recorder = DiagnosticsRecorder::install();
        auto teardown = make(Backend::microphone, 2000);
        Gate gate;
        // A failed assertion leaves the test at once. This opens the gate on that path too, so the
        // stop does not stay blocked. It is declared after the gate and so runs before the gate is
        // destroyed.
        struct OpenAtExit {
            Gate& gate;
            ~OpenAtExit() { gate.open(); }
        } openAtExit{gate};
        std::atomic<int> runs{0};
        std::atomic<int> told{0};
        std::atomic<bool> waited{false};
        // Counted before the stop begins, so the checks below see just the one timer this case
        // adds.
        const std::size_t timersBefore = runtime.pendingTimerCount();
        std::thread waiter;
        switch (c.way) {
            case Way::waited: {
                auto generation = teardown->begin(stopAt(gate, runs), 1);
                const uint64_t deadline = teardown->deadlineAfter(2000);
                // Generation and deadline are captured by value because they end with this case
                // block while the thread goes on.
                waiter = std::thread([&, generation, deadline] {
                    teardown->waitForGeneration(generation, deadline);
                    waited = true;
                });
                break;
            }
            case Way::withCompletion:
                teardown->begin(stopAt(gate, runs), 2000, deliver, [&](bool) { told.fetch_add(1); });
                break;
            case Way::detached:
                teardown->beginDetached(stopAt(gate, runs), 1);
                break;
        }
        ASSERT_TRUE(gate.waitForWaiters(1)) << c.what;
        // The deadline's timer has to exist before the clock moves, or the 500 ms would not count
        // against it.
        ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() == timersBefore + 1; })) << c.what;
        clocks.advance(500);
        clocks.sleep(10 * 60 * 1000);  // due at the wake on the continuous clock, 1500 ms of uptime to go
        EXPECT_EQ(runtime.pendingTimerCount(), timersBefore + 1) << c.what << ": waiting for the uptime that remains";
        // Uptime is now 500 + 1499 = 1999, one short of the deadline, and the ten minutes asleep
        // must not have counted.
        clocks.advance(1499);
        EXPECT_EQ(runtime.pendingTimerCount(), timersBefore + 1) << c.what;
        EXPECT_TRUE(events().empty()) << c.what;
        EXPECT_FALSE(waited.load()) << c.what;
        EXPECT_EQ(teardown->abandonedGenerationCount(), 0) << c.what;
        // The last millisecond brings uptime to 2000, which is also the ms value expected in the
        // line.
        clocks.advance(1);
        if (waiter.joinable()) waiter.join();
        ASSERT_TRUE(eventually([&] { return events().size() == 1; })) << c.what;
        EXPECT_EQ(events(), std::vector<std::string>{c.abandoned}) << c.what;
        EXPECT_EQ(teardown->abandonedGenerationCount(), 1) << c.what;
        if (c.way == Way::withCompletion) {
            // The completion arrives through the delivery queue, so it may come slightly later
            // than the log line.
            ASSERT_TRUE(eventually([&] { return told.load() == 1; })) << c.what;
        }
        gate.open();
        ASSERT_TRUE(eventually([&] { return teardown->runningStopCount() == 0; })) << c.what;
    }
}

// Stops that finish after the runtime is gone touch nothing of it; a
// completion is no longer called, and the closure was released as the
// runtime ended.
TEST(BoundedBackendTeardownRuntimeTest, StopsFinishingAfterTheRuntimeIsDestroyed) {
    struct Case {
        const char* what;
        bool detached;
        bool destroyTeardownFirst;
        std::vector<std::string> events;
    };
    // A detached stop writes its line even when its teardown is gone, while a stop with a
    // completion writes one just as long as the teardown lives. The outcome is ok in each line
    // because 300 ms is well within the deadline of 2000.
    const Case cases[] = {
        {"detached, teardown alive", true, false, {"backend=reference outcome=ok ms=300 late=1"}},
        {"detached, teardown destroyed first", true, true, {"backend=reference outcome=ok ms=300 late=1"}},
        {"with completion, teardown alive", false, false, {"backend=reference outcome=ok ms=300"}},
        {"with completion, teardown destroyed first", false, true, {}},
    };
    for (const auto& c : cases) {
        auto recorder = DiagnosticsRecorder::install();
        auto deliver = std::make_shared<CaptureFoundation::SerialQueue>("com.kelbrin.capture.microphone-refresh");
        CaptureTestSupport::CaptureTestClocks clocks;
        auto teardown =
            BoundedBackendTeardown::create(Backend::reference, 2000, clocks.runtime(), clocks.monotonicClock());
        Gate gate;
        std::atomic<int> runs{0};
        std::atomic<int> told{0};
        auto held = std::make_shared<int>(0);  // stands for what the completion holds of the runtime
        std::weak_ptr<int> heldByCompletion = held;
        auto stop = [&gate, &runs] {
            if (runs.fetch_add(1) == 0) gate.pass();
        };
        if (c.detached) {
            teardown->beginDetached(stop, 1);
        } else {
            teardown->begin(stop, 2000, deliver, [&, held](bool) { told.fetch_add(1); });
        }
        // Drops the test's own reference, so that the weak pointer now follows the completion's
        // copy alone.
        held.reset();
        ASSERT_TRUE(gate.waitForWaiters(1)) << c.what;
        // Sets the elapsed time expected in the lines; after the runtime is destroyed it cannot be
        // advanced any more.
        clocks.advance(300);
        if (c.destroyTeardownFirst) teardown.reset();
        clocks.destroyRuntime();
        // Checked while the stop is still held at the gate: the closure must be released by the
        // end of the runtime and not by the end of the stop.
        EXPECT_TRUE(heldByCompletion.expired()) << c.what;
        gate.open();
        // A teardown that was destroyed cannot be asked for its count, so that case passes here
        // and relies on the checks that follow.
        ASSERT_TRUE(eventually([&] { return !teardown || teardown->runningStopCount() == 0; })) << c.what;
        ASSERT_TRUE(eventually([&] {
            deliver->sync([] {});
            return recorder->events("backend_teardown").size() == c.events.size() && runs.load() == 1;
        })) << c.what;
        // Lets a completion that was wrongly queued run before the count of calls is checked.
        deliver->sync([] {});
        EXPECT_EQ(recorder->details("backend_teardown"), c.events) << c.what;
        EXPECT_EQ(told.load(), 0) << c.what;
        DiagnosticsRecorder::uninstall();
    }
}
