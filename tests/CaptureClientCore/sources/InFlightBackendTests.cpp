/*
 * Exercises the record of one backend being started and the bounded teardown that stops it, with
 * stops on real threads and deadlines on a virtual clock. The fixture builds a microphone and a
 * reference teardown over the same runtime and clock, and reads the outcomes back from the
 * diagnostics recorder as backend_teardown lines. A stop is made to hang by parking it on the
 * gate. A second thread then waits inside the teardown while the test thread moves the time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/sources/InFlightBackend.h"
#include "SourcesTestSupport.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace CaptureSourcesTestSupport;
using Backend = BoundedBackendTeardown::Backend;

namespace {

class InFlightBackendTest : public ::testing::Test {
protected:
    void SetUp() override { recorder = DiagnosticsRecorder::install(); }
    void TearDown() override {
        // The gate opens first, since a stop still parked on it would keep its running count above
        // zero and the wait below would time out.
        gate.open();
        // Hung stops end before the recorder goes.
        EXPECT_TRUE(eventually([&] {
            return microphone->runningStopCount() == 0 && reference->runningStopCount() == 0;
        }));
        DiagnosticsRecorder::uninstall();
    }

    std::vector<std::string> events() { return recorder->details("backend_teardown"); }

    // Runs `body` on another thread and moves the virtual clock by `advance`
    // once it waits on a timer and `ready` holds.
    void whileWaiting(const std::function<void()>& body, int64_t advance,
                      const std::function<bool()>& ready = [] { return true; }) {
        std::thread waiter(body);
        // Advancing before the waiter has armed its timer would count the deadline from the later
        // time and leave the waiter stuck. `ready` adds whatever else must have happened at the
        // old time.
        ASSERT_TRUE(eventually([&] { return runtime.pendingTimerCount() >= 1 && ready(); }));
        runtime.advance(advance);
        waiter.join();
    }

    CaptureTestSupport::CaptureTestClocks clocks;
    CaptureFoundation::CaptureTestRuntime& runtime = clocks.runtime();
    std::shared_ptr<BoundedBackendTeardown> microphone =
        BoundedBackendTeardown::create(Backend::microphone, 2000, runtime, clocks.monotonicClock());
    std::shared_ptr<BoundedBackendTeardown> reference =
        BoundedBackendTeardown::create(Backend::reference, 2000, runtime, clocks.monotonicClock());
    std::shared_ptr<DiagnosticsRecorder> recorder;
    Gate gate;
};

TEST_F(InFlightBackendTest, StartIsClaimedOnceAndNeverAfterAbandonment) {
    InFlightBackend record(microphone, [] {}, 3);
    EXPECT_EQ(record.owner(), 3);
    EXPECT_TRUE(record.markStarted());
    EXPECT_FALSE(record.markStarted());
    InFlightBackend abandoned(microphone, [] {}, 3);
    abandoned.markAbandoned();
    EXPECT_TRUE(abandoned.isAbandoned());
    EXPECT_FALSE(abandoned.markStarted());
    EXPECT_FALSE(abandoned.isStarted());
}

TEST_F(InFlightBackendTest, ConcurrentDisposalsStopTheBackendOnce) {
    std::atomic<int> stops{0};
    InFlightBackend record(microphone, [&] { stops.fetch_add(1); }, 1);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // Two threads take the waiting path and two the detached one, so the single winner has
            // to hold across both entry points.
            const bool won = i % 2 == 0 ? record.disposeWaitingForTeardown() : record.disposeDetached();
            if (won) winners.fetch_add(1);
        });
    }
    for (auto& thread : threads) thread.join();
    // The winner may be a detached disposal, which can return before its stop has run. The count
    // is therefore polled first and checked for exactly one only after no stop is running.
    EXPECT_TRUE(eventually([&] { return stops.load() >= 1; }));
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(record.isDisposed());
    EXPECT_FALSE(record.claimDisposal());
    EXPECT_TRUE(eventually([&] { return microphone->runningStopCount() == 0; }));
    EXPECT_EQ(stops.load(), 1);
}

TEST_F(InFlightBackendTest, HungStopIsAbandonedAfterTwoSeconds) {
    InFlightBackend record(microphone, [&] { gate.pass(); }, 1);
    whileWaiting([&] { EXPECT_TRUE(record.disposeWaitingForTeardown()); }, 2000);
    EXPECT_EQ(events(), std::vector<std::string>{"backend=microphone outcome=abandoned ms=2000"});
    EXPECT_EQ(microphone->abandonedGenerationCount(), 1);
}

TEST_F(InFlightBackendTest, SharedBudgetCoversBothStops) {
    // The microphone hangs, the reference stops at once: one budget, the
    // reference "ok" and the microphone "abandoned" after 2000 ms.
    std::atomic<int> referenceStops{0};
    // The clock moves only once the reference's event is recorded, so that line carries ms=0 while
    // the microphone uses up the whole 2000 ms.
    whileWaiting(
        [&] {
            stopBackendsWithinSharedBudget(*microphone, [&] { gate.pass(); }, *reference,
                                           [&] { referenceStops.fetch_add(1); }, 5);
        },
        2000, [&] { return events().size() == 1; });
    EXPECT_EQ(referenceStops.load(), 1);
    EXPECT_EQ(events(), (std::vector<std::string>{"backend=reference outcome=ok ms=0",
                                                  "backend=microphone outcome=abandoned ms=2000"}));
    // Nothing to stop: nothing waits, nothing is written.
    stopBackendsWithinSharedBudget(*microphone, nullptr, *reference, nullptr, std::nullopt);
    EXPECT_EQ(events().size(), 2u);
}

}  // namespace
