/*
 * Checks two separate pieces of update logic: the choice of the row to show for an updater state,
 * and the gate that decides when an install may begin. The row tests are a table of inputs and
 * results. The gate is a state machine that moves between no update, ready and installing, and it
 * is driven with made-up millisecond times, so no test waits on a real clock. evaluate() answers
 * with an action, and the tests then report the outcome through startsClosed(), startsStayedOpen()
 * or terminationRefused().
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/presentation/CaptureAppUpdateRow.h"
#include "CaptureClientCore/presentation/CaptureUpdateInstallGate.h"

namespace CaptureClientCore {
namespace {

using Row = CaptureAppUpdateRow;
using State = CaptureUpdaterState;
using Gate = CaptureUpdateInstallGate;
using Action = Gate::Action;
using Phase = Gate::Phase;

// The host state as evaluate() takes it: no value means idle, a text means busy.
const std::optional<std::string> idle;
const std::optional<std::string> busy = std::string("capturing");

// The boundary times in the tests below follow from these defaults, which act as a quiet period of
// 60000 ms and a deadline of 180000 ms. Changing either constant moves those boundaries.
Gate defaultGate() { return Gate(Gate::defaultQuietMilliseconds, Gate::defaultTerminationDeadlineMilliseconds); }

TEST(CaptureAppUpdateRowTests, ResolvesEveryUpdaterState) {
    struct Case {
        State state;
        bool hostBusy;
        std::optional<std::string> newer;
        Row expected;
    };
    // A running download or install, or a finished download, keeps its own version on the row even
    // when a newer one is known. The newer version counts only when the updater is unavailable or
    // has failed, where it turns into a download offer. The busy flag matters just for a finished
    // download, which then waits for the meeting to end.
    const Case cases[] = {
        {State::downloading("2.1"), true, "2.2", Row::updating("2.1")},
        {State::installing("2.1"), false, std::nullopt, Row::updating("2.1")},
        {State::readyToInstall("2.1"), false, "2.2", Row::restartToUpdate("2.1")},
        {State::readyToInstall("2.1"), true, std::nullopt, Row::installsAfterMeeting("2.1")},
        {State::unavailable(), false, "2.2", Row::download("2.2")},
        {State::unavailable(), true, std::nullopt, Row::none()},
        {State::failed(), false, "2.2", Row::download("2.2")},
        {State::failed(), false, std::nullopt, Row::checkForUpdates(Row::CheckStatus::couldNotCheck)},
        {State::idle(), false, "2.2", Row::checkForUpdates(std::nullopt)},
        {State::upToDate(), true, "2.2", Row::checkForUpdates(Row::CheckStatus::upToDate)},
        {State::checking(), false, "2.2", Row::checking()},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        // The cases have no names, so a failure prints the zero-based index into the table.
        EXPECT_EQ(Row::resolve(c.state, c.hostBusy, c.newer), c.expected) << n;
    }
    EXPECT_TRUE(Row::checkForUpdates(std::nullopt).canCheckForUpdates());
    EXPECT_TRUE(Row::checkForUpdates(Row::CheckStatus::couldNotCheck).canCheckForUpdates());
    EXPECT_FALSE(Row::checking().canCheckForUpdates());
    EXPECT_FALSE(Row::download("2.2").canCheckForUpdates());
    EXPECT_NE(Row::checkForUpdates(std::nullopt), Row::checkForUpdates(Row::CheckStatus::upToDate));
    EXPECT_NE(Row::updating("2.1"), Row::restartToUpdate("2.1"));
    // The version is part of a state's equality, not just its kind.
    EXPECT_NE(State::installing("2.1"), State::installing("2.2"));
}

TEST(CaptureUpdateInstallGateTests, QuietPeriodAndActivity) {
    auto gate = defaultGate();
    EXPECT_EQ(gate.evaluate(idle, 0, false), Action::none);
    EXPECT_FALSE(gate.isInstalling());
    EXPECT_EQ(gate.evaluate(idle, 0, true), Action::none);  // nothing to install

    gate.updateReady("2.1");
    EXPECT_EQ(gate.phase(), Phase::ready());
    EXPECT_EQ(gate.version(), "2.1");
    // Copied before the first idle evaluation, so the copy runs its own quiet period in the second
    // half of the test.
    auto withActivity = gate;
    // updateReady() takes no time, so the quiet period counts from this first idle evaluation:
    // 1000 + 60000 = 61000, with the bound itself included.
    EXPECT_EQ(gate.evaluate(idle, 1000, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 60999, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 61000, false), Action::attemptInstall);

    EXPECT_EQ(withActivity.evaluate(idle, 1000, false), Action::none);
    // Activity during the quiet period moves its end from 61000 to 30000 + 60000 = 90000.
    withActivity.noteActivity(30000);
    withActivity.noteActivity(20000);  // an earlier report does not move it back
    EXPECT_EQ(withActivity.evaluate(idle, 61000, false), Action::none);
    EXPECT_EQ(withActivity.evaluate(idle, 89999, false), Action::none);
    EXPECT_EQ(withActivity.evaluate(idle, 90000, false), Action::attemptInstall);
}

TEST(CaptureUpdateInstallGateTests, BusyHostRestartsTheQuietPeriod) {
    auto gate = defaultGate();
    gate.updateReady("2.1");
    EXPECT_EQ(gate.evaluate(idle, 1000, false), Action::none);
    // Being busy throws away the idle start of 1000. The next idle evaluation, at 52000, sets a
    // new one, so the install is due at 112000 rather than 61000.
    EXPECT_EQ(gate.evaluate(busy, 50000, false), Action::none);
    EXPECT_EQ(gate.evaluate(busy, 50001, true), Action::none);  // not even when asked
    EXPECT_EQ(gate.evaluate(idle, 52000, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 111999, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 112000, false), Action::attemptInstall);

    auto asked = defaultGate();
    asked.updateReady("2.1");
    // An explicit request skips the quiet period while the host is idle: 5 ms is enough here.
    EXPECT_EQ(asked.evaluate(idle, 5, true), Action::attemptInstall);
    // The attempt did not go ahead, so the gate forgets the idle start of 5 and counts again from
    // the next idle evaluation.
    asked.startsStayedOpen();
    EXPECT_EQ(asked.evaluate(idle, 59000, false), Action::none);  // idle since 59000 now
    EXPECT_EQ(asked.evaluate(idle, 119000, false), Action::attemptInstall);
}

TEST(CaptureUpdateInstallGateTests, InstallingKeepsStartsClosedUntilTheDeadline) {
    auto gate = defaultGate();
    gate.startsClosed(5);  // no update: nothing changes
    EXPECT_EQ(gate, defaultGate());
    gate.updateReady("2.1");
    gate.startsClosed(100000);
    EXPECT_EQ(gate.phase(), Phase::installing(100000));
    EXPECT_TRUE(gate.isInstalling());
    gate.startsClosed(150000);  // already installing: nothing changes
    EXPECT_EQ(gate.phase(), Phase::installing(100000));
    // A newer version replaces the stored one during an install without restarting the deadline.
    gate.updateReady("2.2");
    EXPECT_EQ(gate.phase(), Phase::installing(100000));
    EXPECT_EQ(gate.version(), "2.2");
    // Until the deadline at 100000 + 180000 = 280000, neither a busy host nor an explicit request
    // changes anything.
    EXPECT_EQ(gate.evaluate(busy, 279999, true), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 280000, false), Action::reopenStarts);
    EXPECT_EQ(gate.phase(), Phase::ready());
    // The quiet period starts over at the next idle evaluation.
    EXPECT_EQ(gate.evaluate(idle, 281000, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 341000, false), Action::attemptInstall);
}

TEST(CaptureUpdateInstallGateTests, RefusedTerminationReopensStarts) {
    auto gate = defaultGate();
    gate.updateReady("2.1");
    // Gate equality covers the whole state, so comparing with this copy shows that the refused
    // call left no trace.
    const auto ready = gate;
    EXPECT_EQ(gate.terminationRefused(), Action::none);  // not installing: nothing changes
    EXPECT_EQ(gate, ready);

    gate.startsClosed(100000);
    // A refusal reopens starts at once instead of waiting for the deadline, and keeps the version
    // so that the install can be tried again after a new quiet period.
    EXPECT_EQ(gate.terminationRefused(), Action::reopenStarts);
    EXPECT_EQ(gate.phase(), Phase::ready());
    EXPECT_FALSE(gate.isInstalling());
    EXPECT_EQ(gate.version(), "2.1");
    EXPECT_EQ(gate.evaluate(idle, 101000, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 161000, false), Action::attemptInstall);
}

TEST(CaptureUpdateInstallGateTests, AbandonedUpdate) {
    auto gate = defaultGate();
    gate.updateReady("2.1");
    gate.noteActivity(10);
    // Starts were never closed here, so there is nothing to reopen. The same call during an
    // install, further down, answers reopenStarts.
    EXPECT_EQ(gate.updateAbandoned(), Action::none);
    EXPECT_EQ(gate.phase(), Phase::noUpdate());
    EXPECT_FALSE(gate.version());
    // Without an update, neither a long idle time nor an explicit request leads to an install.
    EXPECT_EQ(gate.evaluate(idle, 10'000'000, true), Action::none);

    gate.updateReady("2.2");
    gate.noteActivity(2'000'000);
    gate.startsClosed(20);
    EXPECT_EQ(gate.updateAbandoned(), Action::reopenStarts);
    EXPECT_EQ(gate.phase(), Phase::noUpdate());
    EXPECT_FALSE(gate.version());
    // The activity survives abandonment: a new update waits for quiet after it.
    gate.updateReady("2.3");
    // Idle time alone would allow the install at 1990000 + 60000 = 2050000, but the activity at
    // 2000000 is later and moves it to 2060000.
    EXPECT_EQ(gate.evaluate(idle, 1'990'000, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 2'059'999, false), Action::none);
    EXPECT_EQ(gate.evaluate(idle, 2'060'000, false), Action::attemptInstall);
}

}  // namespace
}  // namespace CaptureClientCore
