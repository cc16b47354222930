/*
 * Drives the microphone coordinator with binds, page observations, local intents and time-outs,
 * and checks the effects it returns and its snapshot. The effects are local mute changes and
 * commands for the page, which describe turns into short strings compared in order. The fixture
 * blocks on each call and uses a manual clock, so back-off times can be checked to the
 * millisecond. It also numbers the observations, because the coordinator drops one whose revision
 * is not newer than the last accepted. Steps in a table build on the state left by the steps
 * before them.
 */
#include "CaptureClientCore/bridge/MeetingMicrophoneSyncCoordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/ManualCaptureClock.h"

namespace CaptureClientCore {
namespace {

using Coordinator = MeetingMicrophoneSyncCoordinator<MeetingObserverDocumentBinding>;
using Effects = Coordinator::Effects;
using State = MeetingObserverMicrophoneState;
using Outcome = MeetingObserverCommandOutcome;
using CaptureTestSupport::ManualCaptureClock;

const MeetingObserverDocumentBinding kDocument{"Profile_0123456789", MeetingObserverProvider::googleMeet, 1, 0,
                                              "doc",  "epoch-1", "google_meet:" + std::string(32, 'm')};
// Equal to kDocument except for the epoch text, which is enough to make it another binding.
const MeetingObserverDocumentBinding kOtherDocument{"Profile_0123456789", MeetingObserverProvider::googleMeet, 1, 0,
                                                   "doc",  "epoch-2", "google_meet:" + std::string(32, 'm')};

// "local:true", "send:muted" for each effect, in order.
std::vector<std::string> describe(const Effects& effects) {
    std::vector<std::string> out;
    // Effects that are neither a local mute nor a sent command add nothing to the list.
    for (const auto& effect : effects) {
        if (const auto* local = effect.localMute()) {
            out.push_back(std::string("local:") + (local->muted ? "true" : "false"));
        } else if (const auto* sent = effect.sent()) {
            out.push_back("send:" + std::string(toString(sent->command.desiredState)));
        }
    }
    return out;
}

class MeetingMicrophoneSyncCoordinatorTests : public testing::Test {
public:
    template <class F>
    auto run(F call) {
        // Reads the coordinator member at the time of the call, so a test can replace the object
        // between calls.
        return runtime.blockOn([&]() { return call(*coordinator); });
    }

    // The default ownership 1 serves one bind per coordinator: a number already bound is refused,
    // so a further bind needs a higher one. Revision 0 lies below the first one that observe uses.
    Effects bind(State page, std::optional<bool> local, std::optional<uint64_t> ownership = 1, bool holding = false,
                 int64_t revision = 0) {
        return run([&](Coordinator& c) { return c.bind(kDocument, page, revision, local, holding, ownership); });
    }
    Effects observe(State page, std::optional<MeetingObserverCommandResult> result = std::nullopt,
                    std::optional<uint64_t> ownership = std::nullopt, std::optional<uint64_t> epoch = std::nullopt,
                    const MeetingObserverDocumentBinding& binding = kDocument) {
        // Incremented before use, so the first observation has revision 1 and each later one is
        // newer than the last.
        const int64_t revision = ++revision_;
        return run([&](Coordinator& c) { return c.observe(binding, page, revision, result, ownership, epoch); });
    }
    // Leaves revision_ alone, so a test can send an old or repeated revision on purpose.
    Effects observeAtRevision(State page, int64_t revision) {
        return run([&](Coordinator& c) { return c.observe(kDocument, page, revision, std::nullopt, std::nullopt,
                                                          std::nullopt); });
    }
    Effects intent(bool muted) {
        return run([&](Coordinator& c) { return c.localIntent(muted); });
    }
    MeetingMicrophoneSyncSnapshot snapshot() {
        return run([](Coordinator& c) { return c.snapshot(); });
    }
    // Empty when no command is pending.
    std::string pendingId() { return snapshot().pendingCommandId.value_or(""); }
    // Reads the id from the snapshot, so it must be called while the command it answers is still
    // pending.
    MeetingObserverCommandResult result(Outcome outcome, State observed) {
        return MeetingObserverCommandResult{pendingId(), outcome, observed};
    }
    // Tells the coordinator what became of the local microphone: whether it is muted now and
    // whether the attempt failed. Failures start or lengthen the back-off, and a success clears
    // it.
    void synchronize(bool muted, bool failed) {
        run([&](Coordinator& c) { return c.synchronizeLocalMicrophoneState(muted, failed, std::nullopt); });
    }

    CaptureFoundation::CaptureTestRuntime runtime;
    // Starts at a fixed reading and moves only when a test advances it.
    std::shared_ptr<ManualCaptureClock> clock = std::make_shared<ManualCaptureClock>(1'000'000);
    // Declared after runtime and clock because members are initialized in declaration order and
    // create needs both.
    std::shared_ptr<Coordinator> coordinator = Coordinator::create(runtime, clock);
    int64_t revision_ = 0;
};

TEST(MeetingMicrophoneSyncStaticTests, InitialMuteUnlessThePageIsLive) {
    EXPECT_TRUE(Coordinator::initialMicrophoneMuted(State::muted));
    // An unknown page counts as muted: the microphone starts open only when the page is known to
    // be live.
    EXPECT_TRUE(Coordinator::initialMicrophoneMuted(State::unknown));
    EXPECT_FALSE(Coordinator::initialMicrophoneMuted(State::live));
}

// One bind and its expected result. An absent local value means that no local state is known yet,
// which differs from a known live one: on a muted page the former gives no effect, the latter
// local:true.
struct BindCase {
    const char* name;
    State page;
    std::optional<bool> local;
    bool holding;
    std::vector<std::string> effects;
    bool localAfter;
};

// A muted page mutes, a live page unmutes unless a mute is held, and an unknown page keeps the
// local state, or muted when there is none. An effect is listed only where the local side has to
// change or, on a live page, where its state is not known.
TEST_F(MeetingMicrophoneSyncCoordinatorTests, BindAlignsTheLocalMuteWithThePage) {
    const std::vector<BindCase> cases{
        {"muted page, no local state", State::muted, std::nullopt, false, {}, true},
        {"muted page, local live", State::muted, false, false, {"local:true"}, true},
        {"live page, no local state", State::live, std::nullopt, false, {"local:false"}, false},
        {"live page, local live", State::live, false, false, {}, false},
        {"live page held muted", State::live, false, true, {"local:true"}, true},
        {"unknown page keeps local", State::unknown, false, false, {}, false},
        {"unknown page, no local state", State::unknown, std::nullopt, false, {}, true},
    };
    // Rises with each case, since one coordinator serves the whole table and would refuse a number
    // it has already bound.
    uint64_t ownership = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(bind(c.page, c.local, ownership++, c.holding)), c.effects);
        const auto state = snapshot();
        EXPECT_TRUE(state.isBound);
        EXPECT_EQ(state.localMicrophoneMuted, c.localAfter);
        EXPECT_EQ(state.pageState, c.page);
        // Each case starts clean of the previous one's mute hold.
        run([](Coordinator& co) { return co.invalidateForStopOrQuit(); });
    }
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, OwnershipFencesBinding) {
    struct Step {
        const char* name;
        std::function<void()> action;
        bool bound;
        uint64_t ownership;
    };
    // The order matters: invalidate(5) refuses 5 and below, the bind at 6 then uses up 6 as well,
    // and a bind without ownership passes and shows as 0.
    const std::vector<Step> steps{
        {"invalidate through 5", [&] { run([](Coordinator& c) { return c.invalidate(5); }); }, false, 0},
        {"bind 5 refused", [&] { bind(State::muted, true, 5); }, false, 0},
        {"bind 0 refused", [&] { bind(State::muted, true, 0); }, false, 0},
        {"bind 6 accepted", [&] { bind(State::muted, true, 6); }, true, 6},
        {"bind 6 again refused (high water)",
         [&] {
             // Asks for a live page while the bound one is muted, so an accepted bind would show
             // in the snapshot.
             EXPECT_TRUE(bind(State::live, true, 6).empty());
             EXPECT_EQ(snapshot().pageState, State::muted) << "the refused bind changed nothing";
         },
         true, 6},
        {"bind without ownership", [&] { bind(State::muted, true, std::nullopt); }, true, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        const auto state = snapshot();
        EXPECT_EQ(state.isBound, step.bound);
        EXPECT_EQ(state.ownership, step.ownership);
    }
    // Without an owner, calls carrying an ownership are refused and calls
    // without one are accepted.
    EXPECT_EQ(describe(run([](Coordinator& c) { return c.documentClosed(uint64_t{1}, std::nullopt); })),
              std::vector<std::string>{});
    // The mute is returned although the local side was bound as muted already.
    EXPECT_EQ(describe(run([](Coordinator& c) { return c.documentClosed(std::nullopt, std::nullopt); })),
              std::vector<std::string>{"local:true"});
    // Still 5 after the bind at 6: this field records the explicit invalidation, while the refusal
    // of a second 6 comes from the bind itself.
    EXPECT_EQ(snapshot().invalidatedThroughOwnership, 5u);
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, ObservationsOfOtherBindingsOrOldRevisionsChangeNothing) {
    // Bound at revision 5, so the observations at 5 and 4 below are both too old.
    bind(State::muted, true, std::nullopt, false, 5);
    const auto before = snapshot();
    EXPECT_TRUE(describe(observeAtRevision(State::live, 5)).empty());
    EXPECT_TRUE(describe(observeAtRevision(State::live, 4)).empty());
    // The next two observations get revisions 11 and 12, newer than 5, so their refusal is due to
    // the other binding and the foreign ownership and not to age.
    revision_ = 10;
    EXPECT_TRUE(describe(observe(State::live, std::nullopt, std::nullopt, std::nullopt, kOtherDocument)).empty());
    EXPECT_TRUE(describe(observe(State::live, std::nullopt, uint64_t{3})).empty()) << "not the owner";
    EXPECT_EQ(snapshot(), before);
    // Revision 6 is accepted after 11 and 12 were refused, which shows that a refused observation
    // does not move the stored revision.
    EXPECT_EQ(describe(observeAtRevision(State::live, 6)), std::vector<std::string>{"local:false"});
    EXPECT_EQ(snapshot().revision, 6);
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, CommandsAreNumberedWithAnUpperCaseUuid) {
    bind(State::live, false);
    const auto effects = intent(true);
    // The local mute comes first and the page command second; the index below relies on this.
    ASSERT_EQ(describe(effects), (std::vector<std::string>{"local:true", "send:muted"}));
    const auto& command = effects[1].sent()->command;
    EXPECT_EQ(command.binding, kDocument);
    // Two characters for the number and its dash, 36 for the UUID with its four dashes.
    ASSERT_EQ(command.commandId.size(), 2u + 36u);
    EXPECT_EQ(command.commandId.substr(0, 2), "1-");
    // Lower-case hex digits would fail here.
    for (char c : command.commandId.substr(2)) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(snapshot().pendingCommandId, command.commandId);
}

// Declared ahead because the steps below take a reference to the fixture, which is defined after
// them.
class MeetingMicrophoneSyncScenarioTests;

struct ScenarioStep {
    const char* name;
    // Performs the step and returns its effects; a step that only reports something to the
    // coordinator returns an empty list.
    std::function<Effects(MeetingMicrophoneSyncScenarioTests&)> action;
    std::vector<std::string> effects;
};

struct Scenario {
    const char* name;
    std::vector<ScenarioStep> steps;
};

class MeetingMicrophoneSyncScenarioTests : public MeetingMicrophoneSyncCoordinatorTests {
public:
    // Can rely on the default ownership 1, as every scenario has a coordinator of its own and
    // binds once.
    Effects doBind(State page, std::optional<bool> local) { return bind(page, local); }
    Effects doObserve(State page, std::optional<MeetingObserverCommandResult> result = std::nullopt) {
        return observe(page, std::move(result));
    }
    Effects doIntent(bool muted) { return intent(muted); }
    MeetingObserverCommandResult pendingResult(Outcome outcome, State observed) { return result(outcome, observed); }
    // The microphone is still live because muting it failed.
    void failLocal() { synchronize(false, true); }
    void reportLocal(bool muted) { synchronize(muted, false); }
    void advance(int64_t ms) { clock->advance(ms); }
    // Reports the time-out directly, so no clock has to move. An id other than the pending one
    // changes nothing.
    Effects timeOut(const std::string& id) {
        return run([&](Coordinator& c) { return c.commandTimedOut(id, std::nullopt); });
    }
    Effects closeDocument() {
        return run([](Coordinator& c) { return c.documentClosed(std::nullopt, std::nullopt); });
    }
};

using T = MeetingMicrophoneSyncScenarioTests;

// One command is pending at a time. A further intent changes the local side at once, but its page
// command waits until a result or a time-out settles the first. After mute and unmute, the answer
// to the mute therefore releases send:live, and the page being muted at that moment does not mute
// the local side again. A queued state is sent even if it equals the first, as in the unavailable
// scenario.
TEST_F(MeetingMicrophoneSyncScenarioTests, DecisionTable) {
    // Closing the document mutes locally and sets a fence: a live page is then ignored until the
    // page has been seen muted, after which live unmutes again. A mute the user holds also
    // outlasts a live page.
    const std::vector<Scenario> scenarios{
        {"two intents while the first command is pending",
         {{"bind live", [](T& t) { return t.doBind(State::live, false); }, {}},
          {"mute", [](T& t) { return t.doIntent(true); }, {"local:true", "send:muted"}},
          {"unmute only queues", [](T& t) { return t.doIntent(false); }, {"local:false"}},
          {"dispatched, page muted: queued unmute goes out",
           [](T& t) { return t.doObserve(State::muted, t.pendingResult(Outcome::dispatched, State::muted)); },
           {"send:live"}}}},
        {"unavailable result sends the queued state",
         {{"bind live", [](T& t) { return t.doBind(State::live, false); }, {}},
          {"mute", [](T& t) { return t.doIntent(true); }, {"local:true", "send:muted"}},
          {"mute again queues", [](T& t) { return t.doIntent(true); }, {}},
          {"unavailable", [](T& t) { return t.doObserve(State::live, t.pendingResult(Outcome::unavailable, State::live)); },
           {"send:muted"}}}},
        {"page goes muted: one local mute, retried after the back-off",
         {{"bind live", [](T& t) { return t.doBind(State::live, false); }, {}},
          {"page muted", [](T& t) { return t.doObserve(State::muted); }, {"local:true"}},
          {"local mute failed",
           [](T& t) {
               // Starts a back-off of 2000 ms from the present clock reading.
               t.failLocal();
               return Effects{};
           },
           {}},
          {"muted again within the back-off", [](T& t) { return t.doObserve(State::muted); }, {}},
          {"1999 ms later",
           [](T& t) {
               // The last millisecond inside the back-off, so the muted page still brings no new
               // attempt.
               t.advance(1999);
               return t.doObserve(State::muted);
           },
           {}},
          {"2000 ms later",
           [](T& t) {
               // 1999 + 1 makes the full 2000 ms, and the same observation now asks for the local
               // mute again.
               t.advance(1);
               return t.doObserve(State::muted);
           },
           {"local:true"}}}},
        {"a held local mute survives a live page",
         {{"bind muted", [](T& t) { return t.doBind(State::muted, true); }, {}},
          {"local mute intent", [](T& t) { return t.doIntent(true); }, {"send:muted"}},
          {"page live while holding", [](T& t) { return t.doObserve(State::live); }, {}}}},
        {"closing the document fences a live page until it is muted",
         {{"bind live", [](T& t) { return t.doBind(State::live, false); }, {}},
          {"document closed", [](T& t) { return t.closeDocument(); }, {"local:true"}},
          {"page muted clears the fence", [](T& t) { return t.doObserve(State::muted); }, {}},
          {"page live unmutes", [](T& t) { return t.doObserve(State::live); }, {"local:false"}}}},
        {"live after close stays muted",
         {{"bind muted", [](T& t) { return t.doBind(State::muted, true); }, {}},
          {"document closed", [](T& t) { return t.closeDocument(); }, {"local:true"}},
          {"page live", [](T& t) { return t.doObserve(State::live); }, {}}}},
        {"a page already live does not unmute again",
         {{"bind live", [](T& t) { return t.doBind(State::live, false); }, {}},
          {"local mute reported",
           [](T& t) {
               // The page stays live throughout, so the next live observation is no change and
               // must not open a microphone that was muted locally.
               t.reportLocal(true);
               return Effects{};
           },
           {}},
          {"live again", [](T& t) { return t.doObserve(State::live); }, {}}}},
        {"time-outs",
         {{"bind live", [](T& t) { return t.doBind(State::live, false); }, {}},
          {"mute", [](T& t) { return t.doIntent(true); }, {"local:true", "send:muted"}},
          {"unmute queued", [](T& t) { return t.doIntent(false); }, {"local:false"}},
          {"another id times out", [](T& t) { return t.timeOut("9-OTHER"); }, {}},
          {"the pending id times out", [](T& t) { return t.timeOut(t.pendingId()); }, {"send:live"}}}},
        {"muted page after an unknown one mutes locally",
         {{"bind unknown", [](T& t) { return t.doBind(State::unknown, false); }, {}},
          {"page muted", [](T& t) { return t.doObserve(State::muted); }, {"local:true"}}}},
        {"a live page after an unknown one unmutes locally",
         {{"bind unknown", [](T& t) { return t.doBind(State::unknown, true); }, {}},
          {"page live", [](T& t) { return t.doObserve(State::live); }, {"local:false"}}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new coordinator drops the ownership, fence and back-off of the previous scenario, and
        // the revisions restart with it. The clock runs on, which does not matter because the
        // steps depend on elapsed time alone.
        coordinator = Coordinator::create(runtime, clock);
        revision_ = 0;
        for (const auto& step : scenario.steps) {
            // Nested in the scenario's trace, so a failure names both the scenario and the step.
            SCOPED_TRACE(step.name);
            EXPECT_EQ(describe(step.action(*this)), step.effects);
        }
    }
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, BackOffDoublesUpToThirtySecondsAndShowsInTheSnapshot) {
    bind(State::live, false);
    // The muted page makes the local mute desired, so the failures reported below belong to an
    // attempt that is wanted.
    observe(State::muted);
    std::vector<int64_t> delays;
    for (int i = 0; i < 6; ++i) {
        // The clock stands still in this loop, so each snapshot shows the whole delay. It doubles
        // from 2000 to 16000; the next doubling would be 32000 and is held at 30000.
        synchronize(false, true);
        delays.push_back(snapshot().localMuteRetryDelayMs);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{2000, 4000, 8000, 16000, 30000, 30000}));
    // A success clears the delay and the count of failures, so the next failure starts at 2000
    // again and not at 30000.
    synchronize(true, false);
    EXPECT_EQ(snapshot().localMuteRetryDelayMs, 0);

    synchronize(false, true);
    clock->advance(500);
    // The snapshot gives the time left and not the length of the back-off: 2000 - 500 = 1500, and
    // 0 once the other 1500 have passed.
    EXPECT_EQ(snapshot().localMuteRetryDelayMs, 1500);
    clock->advance(1500);
    EXPECT_EQ(snapshot().localMuteRetryDelayMs, 0);
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, RetryIgnoresTheBackOffButNeedsADesiredMute) {
    bind(State::live, false);
    // The page is live and nobody asked for a mute, so there is nothing to retry.
    EXPECT_TRUE(describe(run([](Coordinator& c) { return c.retryLocalMuteIfDue(std::nullopt, std::nullopt); })).empty());
    observe(State::muted);
    synchronize(false, true);
    // No time has passed since the failure, so the 2000 ms are still running and yet the mute is
    // returned.
    EXPECT_EQ(describe(run([](Coordinator& c) { return c.retryLocalMuteIfDue(std::nullopt, std::nullopt); })),
              std::vector<std::string>{"local:true"});
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, OwnerEpochsOrderIntents) {
    bind(State::live, false, 4);
    struct Step {
        const char* name;
        std::function<std::optional<Effects>()> call;
        // None means that the call was refused or that the step has no effects to check; an empty
        // list means accepted without effects.
        std::optional<std::vector<std::string>> effects;
        uint64_t epochAfter;
    };
    // Ownership 4 is bound, so an intent needs that owner and an epoch of at least the stored one.
    // Epoch 3 passes twice, the second time without effects because the mute is already local and
    // its command pending. Epoch 2 is too old, and owners 5 and 0 are refused in spite of epoch 9.
    const std::vector<Step> steps{
        {"owned intent at epoch 3",
         [&] { return run([](Coordinator& c) { return c.localIntentIfOwned(true, 4, 3); }); },
         std::vector<std::string>{"local:true", "send:muted"}, 3},
        {"same epoch accepted",
         [&] { return run([](Coordinator& c) { return c.localIntentIfOwned(true, 4, 3); }); },
         std::vector<std::string>{}, 3},
        {"older epoch refused",
         [&] { return run([](Coordinator& c) { return c.localIntentIfOwned(false, 4, 2); }); }, std::nullopt, 3},
        {"wrong owner refused",
         [&] { return run([](Coordinator& c) { return c.localIntentIfOwned(false, 5, 9); }); }, std::nullopt, 3},
        {"zero owner refused",
         [&] { return run([](Coordinator& c) { return c.localIntentIfOwned(false, 0, 9); }); }, std::nullopt, 3},
        {"install at the same epoch ignored",
         [&] {
             // Returns no effects to compare, so just the epoch is checked for the two install
             // steps.
             run([](Coordinator& c) { return c.installOwnerIntent(false, 4, 3); });
             return std::optional<Effects>();
         },
         std::nullopt, 3},
        {"install at a higher epoch",
         [&] {
             // Raises the floor from 3 to 8, which is why the observation at epoch 7 in the next
             // step has no effect.
             run([](Coordinator& c) { return c.installOwnerIntent(false, 4, 8); });
             return std::optional<Effects>();
         },
         std::nullopt, 8},
        {"observation below the floor ignored",
         [&] { return std::optional<Effects>(observe(State::muted, std::nullopt, uint64_t{4}, uint64_t{7})); },
         std::vector<std::string>{}, 8},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto effects = step.call();
        if (step.effects) {
            // Ends the test before the dereference below when a call was refused unexpectedly.
            ASSERT_TRUE(effects.has_value());
            EXPECT_EQ(describe(*effects), *step.effects);
        } else {
            EXPECT_FALSE(effects.has_value());
        }
        // Checked after refused steps too: the wrong owner's epoch 9 must leave the stored 3 as it
        // was.
        EXPECT_EQ(snapshot().ownerIntentEpoch, step.epochAfter);
    }
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, AfterStopEverythingButBindIsIgnored) {
    bind(State::live, false, 2);
    // Leaves a command pending and the local side muted, so the stop has something to drop and
    // something to keep.
    intent(true);
    run([](Coordinator& c) { return c.invalidateForStopOrQuit(); });
    const auto stopped = snapshot();
    EXPECT_FALSE(stopped.isBound);
    EXPECT_FALSE(stopped.pendingCommandId.has_value());
    EXPECT_TRUE(stopped.localMicrophoneMuted) << "the local mute is kept";
    EXPECT_TRUE(intent(false).empty());
    EXPECT_TRUE(observe(State::live).empty());
    EXPECT_TRUE(run([](Coordinator& c) { return c.documentClosed(std::nullopt, std::nullopt); }).empty());
    // Compares the whole snapshot, so a change that brought no effect would be noticed as well.
    EXPECT_EQ(snapshot(), stopped);

    // A fresh, higher ownership starts again; the generation has moved on.
    bind(State::live, true, 3);
    const auto effects = intent(true);
    ASSERT_EQ(effects.size(), 2u);
    // The number is 1 after a first bind and 3 here, after bind, stop and bind, so new command ids
    // cannot match those from before the stop.
    EXPECT_EQ(effects[1].sent()->command.commandId.substr(0, 2), "3-");
}

TEST_F(MeetingMicrophoneSyncCoordinatorTests, ObserverLossForgetsCommandsAndThePageState) {
    bind(State::live, false);
    intent(true);
    // Queued behind the pending mute, so both a pending and a waiting command exist when the
    // observer is lost.
    intent(false);
    run([](Coordinator& c) { return c.observerLost(std::nullopt); });
    const auto state = snapshot();
    EXPECT_FALSE(state.pendingCommandId.has_value());
    EXPECT_EQ(state.pageState, State::unknown);
    // The command goes out at once; had the old one still been pending, this intent would only
    // have queued. The binding itself survives the loss, as no new bind is needed. The local mute
    // is listed because the unmute above had left the microphone live.
    EXPECT_EQ(describe(intent(true)), (std::vector<std::string>{"local:true", "send:muted"}));
}

}  // namespace
}  // namespace CaptureClientCore
