// Microphone mute intents, the observer document binding and the recovery
// pause on a running session.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;

// Runs one session and turns each controller call into a plain value. Each helper spawns the call,
// drains the runtime and returns the answer or the client error, so the steps of a test happen
// strictly one after another and a refusal can be compared like any other result.
class MuteFixture {
public:
    // The binding travels in the handoff; without one the session has no observer to bind a
    // document to. `run` sees the start through before the constructor returns, so tests begin
    // with a started session.
    explicit MuteFixture(std::optional<CaptureMeetingObserverBinding> binding = std::nullopt) {
        controller = bundle.makeController();
        CaptureHandoff handoff = CaptureSessionTestBundle::handoff();
        handoff.observerBinding = binding;
        bundle.run([this, handoff]() -> awaitable<void> {
            co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery);
        });
    }
    // Finishes the session in the destructor, so it also happens when a failed `ASSERT` leaves the
    // test early.
    ~MuteFixture() { bundle.finish(controller); }

    // The intent's answer, or the client error it ended with.
    std::variant<bool, Case> intent(bool muted, uint64_t sequence) {
        // The one number serves as the sequence and as the call's last argument, so a test has a
        // single value to order intents by.
        auto task = bundle.runtime().spawn([this, muted, sequence]() -> awaitable<bool> {
            co_return co_await controller->setMicrophoneMuted(muted, CaptureMicrophoneMuteSource::extension, sequence,
                                                              "page", static_cast<int64_t>(sequence));
        });
        bundle.runtime().runUntilIdle();
        // The error is examined before `result()`, which has an answer to give only when the task
        // ended without one.
        if (task.error()) return *clientErrorCase(task.error());
        return task.result();
    }

    // An empty optional means the call succeeded, since a task without an error has no case to
    // report.
    std::optional<Case> unnumbered(bool muted) {
        auto task = bundle.runtime().spawn(
            [this, muted]() -> awaitable<void> { co_await controller->setMicrophoneMuted(muted); });
        bundle.runtime().runUntilIdle();
        return clientErrorCase(task.error());
    }

    bool sessionMuted() {
        return bundle.run([this]() -> awaitable<bool> { co_return (co_await controller->snapshot()).microphoneIsMuted; });
    }

    // Declared before the controller, so it is destroyed after it, and the controller's
    // collaborators are still there when the fixture lets go of it.
    CaptureSessionTestBundle bundle;
    std::shared_ptr<CaptureSessionController> controller;
};

TEST(CaptureSessionMuteTests, IntentOrderingTable) {
    // `expected` is true when the intent was applied and false when it was stale or changed
    // nothing. `mutedAfter` is checked after refused steps too, where it must equal the state
    // before them.
    struct Step {
        bool muted;
        uint64_t sequence;
        std::variant<bool, Case> expected;
        bool mutedAfter;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    // In the second row, an unmute with 6 on a live microphone changes nothing, yet it uses up 6:
    // the mute that follows with 6 is stale, and only 7 applies.
    const Row rows[] = {
        {"newer applies, older is stale", {{true, 5, true, true}, {false, 4, false, true}}},
        {"same state is no change, and its sequence is spent", {{false, 6, false, false}, {true, 6, false, false}, {true, 7, true, true}}},
        {"repeat of an applied intent is stale", {{true, 3, true, true}, {true, 3, false, true}, {false, 3, false, true}}},
        {"unmute after mute", {{true, 1, true, true}, {false, 2, true, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new session per row resets the last accepted sequence. After the first row's 5, the
        // third row's 3 would otherwise be stale from the outset.
        MuteFixture fixture;
        for (const Step& step : row.steps) {
            EXPECT_EQ(fixture.intent(step.muted, step.sequence), step.expected);
            EXPECT_EQ(fixture.sessionMuted(), step.mutedAfter);
            // The mute lives in two places, the session's flag and the gate on the microphone.
            // They must agree after every step, or the session would report a state the audio does
            // not follow.
            EXPECT_EQ(Probe::microphoneGateIsMuted(fixture.bundle, fixture.controller), step.mutedAfter);
        }
    }
}

TEST(CaptureSessionMuteTests, UnnumberedIntentsFollowTheLastAcceptedSequence) {
    MuteFixture fixture;
    // Sets the counter to 10, so the two unnumbered intents below take 11 and 12.
    EXPECT_EQ(fixture.intent(true, 10), (std::variant<bool, Case>(true)));
    EXPECT_EQ(fixture.unnumbered(false), std::nullopt);
    EXPECT_EQ(fixture.unnumbered(true), std::nullopt);
    const auto lines = fixture.bundle.diagnostics->details("microphone_sync");
    // Guards the indexing below and shows that each of the three applied intents left one line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "direction=page desired=muted outcome=applied lifecycle=active revision=10 state=muted source=extension seq=10");
    EXPECT_EQ(lines[1], "direction=app desired=live outcome=applied lifecycle=active revision=11 state=live source=hud seq=11");
    EXPECT_NE(lines[2].find("seq=12"), std::string::npos);
    EXPECT_EQ(fixture.intent(false, 12), (std::variant<bool, Case>(false))) << "a numbered intent at the counter is stale";
    const auto stored = fixture.bundle.persistence->stored();
    ASSERT_TRUE(stored.has_value());
    // The stale unmute with 12 must not reach the saved record either: the mute from the second
    // unnumbered intent is still what a restore would read.
    EXPECT_TRUE(stored->session.microphoneIsMuted);
}

TEST(CaptureSessionMuteTests, MuteFailsClosedAndUnmuteRollsBack) {
    MuteFixture fixture;
    // A mute whose record cannot be saved stays in force.
    fixture.bundle.persistence->failSaves(1);
    // The caller gets the error although the mute holds. A failed save must not reopen a
    // microphone the user asked to silence, so here the error means unsaved, not undone.
    EXPECT_EQ(fixture.intent(true, 1), (std::variant<bool, Case>(Case::stopPersistenceFailed)));
    EXPECT_TRUE(fixture.sessionMuted());
    EXPECT_TRUE(Probe::microphoneGateIsMuted(fixture.bundle, fixture.controller));
    EXPECT_EQ(fixture.intent(true, 1), (std::variant<bool, Case>(false))) << "the accepted sequence stands";
    auto lines = fixture.bundle.diagnostics->details("microphone_sync");
    // Still one line after two intents: the stale repeat of 1 adds none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outcome=persist_failed"), std::string::npos);
    EXPECT_NE(lines[0].find("state=muted"), std::string::npos);
    // The next save writes the muted session.
    EXPECT_EQ(fixture.intent(false, 2), (std::variant<bool, Case>(true)));
    EXPECT_FALSE(fixture.bundle.persistence->stored()->session.microphoneIsMuted);

    // An unmute that cannot be saved is rolled back and may be sent again.
    EXPECT_EQ(fixture.intent(true, 3), (std::variant<bool, Case>(true)));
    fixture.bundle.persistence->failSaves(1);
    // The opposite of the failed mute: the state returns to muted and 4 is not used up. That is
    // why sending 4 again below applies, whereas repeating 1 above was stale.
    EXPECT_EQ(fixture.intent(false, 4), (std::variant<bool, Case>(Case::stopPersistenceFailed)));
    EXPECT_TRUE(fixture.sessionMuted());
    EXPECT_TRUE(Probe::microphoneGateIsMuted(fixture.bundle, fixture.controller));
    lines = fixture.bundle.diagnostics->details("microphone_sync");
    EXPECT_NE(lines.back().find("outcome=persist_failed"), std::string::npos);
    // The reported state is the one after the rollback, not the one asked for.
    EXPECT_NE(lines.back().find("state=muted"), std::string::npos);
    EXPECT_EQ(fixture.intent(false, 4), (std::variant<bool, Case>(true))) << "the same intent applies once saving works";
    EXPECT_FALSE(fixture.bundle.persistence->stored()->session.microphoneIsMuted);
}

TEST(CaptureSessionMuteTests, RefusedOutsideARunningSession) {
    CaptureSessionTestBundle bundle;
    // The controller is built but not started, so there is no session for either call to act on,
    // and both must end with `invalidState` rather than wait for one.
    auto controller = bundle.makeController();
    auto task = bundle.runtime().spawn([controller]() -> awaitable<bool> {
        co_return co_await controller->setMicrophoneMuted(true, CaptureMicrophoneMuteSource::hud, 1, "app", 1);
    });
    auto binding = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->markObserverLinkedRecoveryPause(); });
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(task.error()), Case::invalidState);
    EXPECT_EQ(clientErrorCase(binding.error()), Case::invalidState);
    bundle.finish(controller);
}

TEST(CaptureSessionMuteTests, DocumentBindingAndRecoveryPause) {
    const CaptureMeetingObserverBinding observer{"binding-0123456789abcdef", MeetingObserverProvider::googleMeet,
                                                 "google_meet:abcdefabcdefabcdefabcdefabcdefab", false};
    MuteFixture fixture(observer);
    // Uses the observer's own locator, which a document must match to be accepted; the other
    // fields may change from one update to the next.
    MeetingObserverDocumentBinding document{"profile", MeetingObserverProvider::googleMeet, 4, 0, "doc", "epoch-1",
                                            observer.locator};
    auto update = [&](MeetingObserverDocumentBinding binding) {
        auto task = fixture.bundle.runtime().spawn([&fixture, binding]() -> awaitable<void> {
            co_await fixture.controller->updateMeetingObserverDocumentBinding(binding);
        });
        fixture.bundle.runtime().runUntilIdle();
        return clientErrorCase(task.error());
    };
    // Starting the session may already have saved, so saves are counted relative to this point.
    const int64_t saves = fixture.bundle.persistence->saveCount();
    EXPECT_EQ(update(document), std::nullopt);
    EXPECT_EQ(fixture.bundle.persistence->saveCount(), saves + 1);
    EXPECT_EQ(update(document), std::nullopt);
    EXPECT_EQ(fixture.bundle.persistence->saveCount(), saves + 1) << "an identical binding is not saved again";
    MeetingObserverDocumentBinding otherTab = document;
    // One differing field, tab 5 instead of 4, makes this a new binding that has to be saved,
    // unlike the identical one before it.
    otherTab.tabId = 5;
    fixture.bundle.persistence->failSaves(1);
    EXPECT_EQ(update(otherTab), Case::stopPersistenceFailed);
    EXPECT_EQ(fixture.bundle.run([&]() -> awaitable<std::optional<MeetingObserverDocumentBinding>> {
                  co_return (co_await fixture.controller->snapshot()).session->observerDocumentBinding;
              }),
              document)
        << "a binding that cannot be saved is put back";
    // The update that failed goes through once saving works, so the rollback left nothing behind
    // that blocks it.
    EXPECT_EQ(update(otherTab), std::nullopt);
    MeetingObserverDocumentBinding otherLocator = document;
    // A well-formed locator for another meeting is refused, which keeps a session from being tied
    // to a page other than its own.
    otherLocator.locator = "google_meet:00000000000000000000000000000000";
    EXPECT_EQ(update(otherLocator), Case::invalidState);

    auto pause = [&]() {
        auto task = fixture.bundle.runtime().spawn(
            [&fixture]() -> awaitable<void> { co_await fixture.controller->markObserverLinkedRecoveryPause(); });
        fixture.bundle.runtime().runUntilIdle();
        return clientErrorCase(task.error());
    };
    fixture.bundle.persistence->failSaves(1);
    EXPECT_EQ(pause(), Case::stopPersistenceFailed);
    EXPECT_FALSE(fixture.bundle.persistence->stored()->session.observerLinkedRecoveryPause);
    // Counted afresh after the failed attempt, so the check below does not depend on whether a
    // failed save is counted.
    const int64_t before = fixture.bundle.persistence->saveCount();
    // This call has to save, which shows that the failed attempt did not leave the session marked
    // in memory. Had it done so, the call would pass as a repeat and the pause would never reach
    // the record.
    EXPECT_EQ(pause(), std::nullopt);
    EXPECT_EQ(pause(), std::nullopt);
    EXPECT_EQ(fixture.bundle.persistence->saveCount(), before + 1) << "marking twice saves once";
    EXPECT_TRUE(fixture.bundle.persistence->stored()->session.observerLinkedRecoveryPause);
}

}  // namespace
