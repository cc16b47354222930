/*
 * Checks an observer that binds to the microphone button of a meeting application, follows its
 * state and presses it on command. A test builds a small accessibility tree, creates the observer
 * with make(), binds it, then changes the tree or advances virtual time and reads the collected
 * events and report lines. Coroutines go through call(), which runs whatever is due without moving
 * the clock, so the times in the expected lines are exact. The fakes at the top replace the
 * adapter's verdict, the speaker scanner, the clock and the sleeper. Handlers point into the
 * fixture, so the observer is stopped in TearDown.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/desktop/DesktopMeetingObserver.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

#include <mutex>
#include "tests/CaptureClientCore/desktop/DesktopAXTreeFixture.h"
#include "tests/CaptureClientCore/desktop/DesktopObserverEnvironment.h"
#include "tests/support/clocks/CaptureTestClocks.h"

using namespace CaptureClientCore;
using namespace DesktopTestSupport;
using State = MeetingObserverMicrophoneState;
using Cap = DesktopMuteCapability;
using Observer = DesktopMeetingObserver<Element>;
using Outcome = MeetingObserverCommandOutcome;

namespace {

// Forwards to a working adapter and changes the answer of isVerified() alone, so a refused bind
// can't be blamed on a tree the adapter failed to read.
class UnverifiedAdapter final : public DesktopMeetingAdapter<Element> {
public:
    explicit UnverifiedAdapter(std::shared_ptr<const DesktopMeetingAdapter<Element>> inner) : inner_(std::move(inner)) {}
    MeetingObserverProvider provider() const override { return inner_->provider(); }
    bool isVerified() const override { return false; }
    DesktopMeetingInspection<Element> inspect(const Element& a, const Reader& r) const override { return inner_->inspect(a, r); }
    DesktopMeetingInspection<Element> inspectBoundWindow(const Element& w, const Element& a, const Reader& r) const override {
        return inner_->inspectBoundWindow(w, a, r);
    }
    DesktopMuteRead readState(const Element& c, const Reader& r) const override { return inner_->readState(c, r); }
    int32_t press(const Element& c, const Reader& r) const override { return inner_->press(c, r); }

private:
    std::shared_ptr<const DesktopMeetingAdapter<Element>> inner_;
};

// Counts calls and remembers the window of the latest scan. `interval` is the period it asks for,
// which one test sets to zero.
class FakeScanner final : public PlatformSpeakerScanning {
public:
    int64_t interval = 100;
    int scans = 0;
    int stops = 0;
    std::optional<uint64_t> lastWindow;
    int64_t intervalMs() const override { return interval; }
    void scan(int32_t, std::optional<uint64_t> window) override {
        ++scans;
        lastWindow = window;
    }
    void stop(int32_t) override { ++stops; }
};

// The wall clock, giving up (throwing) once it has been read many times
// without time moving: a loop that spins ends there instead of hanging the
// test, and the test sees that it spun.
class SpinGuardClock final : public CaptureClock {
public:
    explicit SpinGuardClock(std::shared_ptr<const CaptureClock> inner) : inner_(std::move(inner)) {}
    int64_t nowMilliseconds() const override {
        const int64_t now = inner_->nowMilliseconds();
        // Counts repeats of one and the same time and falls back to 0 as soon as time moves. With
        // a limit of 10000, the 10001st repeat throws.
        readsAtSameTime_ = now == lastRead_ ? readsAtSameTime_ + 1 : 0;
        lastRead_ = now;
        if (readsAtSameTime_ > kLimit) {
            // Set before the throw and never cleared, so a test can still see the spin when the
            // exception ended somewhere inside the observer's coroutines.
            tripped_ = true;
            throw std::runtime_error("the clock was read over and over without time moving");
        }
        return now;
    }
    bool tripped() const { return tripped_; }

private:
    static constexpr int64_t kLimit = 10'000;
    std::shared_ptr<const CaptureClock> inner_;
    mutable int64_t lastRead_ = 0;
    mutable int64_t readsAtSameTime_ = 0;
    mutable bool tripped_ = false;
};

// Sleeps the whole time even when the sleeping task is cancelled, as a
// sleeper may.
class UninterruptibleSleeper final : public CaptureRetrySleeper {
public:
    explicit UninterruptibleSleeper(CaptureFoundation::CaptureRuntime& runtime) : runtime_(runtime) {}
    boost::asio::awaitable<void> sleep(int64_t milliseconds) override {
        // Zero and negative times return without suspending, so a caller that loops on such a
        // sleep gets no pause from it.
        if (milliseconds < 1) co_return;
        auto& timers = runtime_.timers();
        auto wait = [&timers, milliseconds]() -> boost::asio::awaitable<void> { co_await timers.sleepFor(milliseconds); };
        // The timer wait is a task of its own that the caller merely joins. Cancelling the caller
        // therefore does not cut the wait short.
        auto waiting = CaptureFoundation::CaptureTask<void>::spawn(runtime_.executor(), std::move(wait));
        co_await waiting.join();
    }

private:
    CaptureFoundation::CaptureRuntime& runtime_;
};

// The environment base supplies the clocks, budget, tree, reader, strand and sleeper. Bases are
// built before members, which is why the adapter and `app` below can use them in their
// initialisers.
class ObserverTest : public ::testing::Test, protected DesktopObserverEnvironment {
protected:
    std::shared_ptr<const DesktopMeetingAdapter<Element>> adapter =
        std::make_shared<ZoomDesktopAdapter<Element>>(clocks.wallClock(), budget);
    CapturePlatform::InProcessAXElement app = ax->addApplication(kPid);
    CapturePlatform::InProcessAXElement mic;
    CapturePlatform::InProcessAXElement meetingWindow;
    // Looked up at the time of the press, so a test may change it after buildMeeting().
    bool pressFlips = true;
    std::vector<std::string> lines;
    std::vector<DesktopMeetingObserverEvent> events;
    std::shared_ptr<Observer> observer;

    void SetUp() override { ax->setTrusted(true); }
    // Stopping twice does no harm, so tests that stop the observer themselves need no special
    // case. The 5000 ms let remaining sleeps run out while the fixture still exists.
    void TearDown() override {
        if (observer) call([this] { return observer->stop(); });
        clocks.advance(5000);
    }

    CapturePlatform::InProcessAXElement button(const std::string& description, const std::string& identifier) {
        auto b = ax->makeElement(kPid, "AXButton");
        b.set("AXDescription", description);
        b.set("AXEnabled", true);
        b.set("AXIdentifier", identifier);
        return b;
    }

    // Builds a fresh window with one microphone button and one leave button and makes it the
    // application's only window. Calling it again replaces `mic` and `meetingWindow`, which then
    // no longer refer to the elements of the earlier meeting.
    void buildMeeting(const std::string& micDescription = "Mute my audio") {
        mic = button(micDescription, "audio");
        mic.onAction("AXPress", [this] {
            // The press reports success either way. With pressFlips off, the caller can learn that
            // nothing happened only by reading the label again.
            if (pressFlips) flip();
            return CapturePlatform::AXErrorCode::success;
        });
        meetingWindow = ax->makeElement(kPid, "AXWindow");
        meetingWindow.setChildren({mic, button("End", "leave")});
        app.setWindows({meetingWindow});
    }
    // The label names the action on offer and not the state: a live microphone shows "Mute my
    // audio", a muted one "Unmute my audio".
    void setMic(State state) { mic.set("AXDescription", std::string(state == State::muted ? "Unmute my audio" : "Mute my audio")); }
    void flip() {
        std::optional<CapturePlatform::AXValue> value;
        // Reads the tree directly and not through the observer's reader. The label must be set and
        // readable, because the optional is dereferenced right after.
        ax->copyAttributeValue(mic.reference(), "AXDescription", value);
        setMic(std::get<std::string>(*value) == "Mute my audio" ? State::muted : State::live);
    }

    // Arguments left out fall back to the fixture's adapter and wall clock, and to no scanner.
    // Changes to `budget` or `sleeper` have to come before this call, which hands both to the
    // observer.
    void make(std::shared_ptr<PlatformSpeakerScanning> scanner = {},
              std::shared_ptr<const DesktopMeetingAdapter<Element>> with = {},
              std::shared_ptr<const CaptureClock> clock = {}) {
        observer = Observer::create(clocks.runtime(), main, MeetingObserverProvider::zoom, reader, with ? with : adapter,
                                    clock ? clock : clocks.wallClock(), sleeper, budget,
                                    [this](const std::string& line) { lines.push_back(line); }, scanner);
        // Has to be in place before bind(), because binding already emits the first observation.
        observer->setObservationHandler([this](const DesktopMeetingObserverEvent& e) { events.push_back(e); });
    }

    template <class F>
    void call(F f) {
        // Holds its own copy of `f`, so the callable passed in may be a temporary.
        auto body = [f]() -> boost::asio::awaitable<void> { co_await f(); };
        clocks.runtime().spawn(std::move(body));
        // Runs only what is due at the present time. If `f` waits for a timer, call() returns
        // before `f` has finished.
        clocks.runUntilIdle();
    }
    void bind(int32_t pid = kPid) {
        call([this, pid] { return observer->bind(pid); });
    }
    void execute(DesktopMicrophoneCommand command) {
        call([this, command] { return observer->execute(command); });
    }

    // Rebuilt from `events` on each call and leaves out events without an observation, such as
    // observerLost. Sizes taken from it can therefore be smaller than events.size().
    std::vector<DesktopMeetingObservation> observations() const {
        std::vector<DesktopMeetingObservation> out;
        for (const auto& e : events) {
            if (e.observation) out.push_back(*e.observation);
        }
        return out;
    }
    // Needs at least one observation, and binding() below also needs that one to be bound. It
    // returns a copy because the vector is a temporary.
    DesktopMeetingObservation lastObservation() const { return observations().back(); }
    DesktopMeetingBinding binding() const { return *lastObservation().binding; }
    // Picks out the observations that answer a command, in the order of arrival. A command that
    // was replaced or dropped leaves no entry.
    std::vector<MeetingObserverCommandResult> results() const {
        std::vector<MeetingObserverCommandResult> out;
        for (const auto& o : observations()) {
            if (o.commandResult) out.push_back(*o.commandResult);
        }
        return out;
    }
    bool hasLine(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

TEST_F(ObserverTest, BindsTheControlWithGoldenLineAndFirstObservation) {
    buildMeeting();
    make();
    bind();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "op=bind app=zoom outcome=bound state=live windows=1 ms=0");
    auto first = observations().at(0);
    EXPECT_EQ(first.revision, 1);
    EXPECT_EQ(first.microphoneState, State::live);
    EXPECT_EQ(first.capability, Cap::bound);
    ASSERT_TRUE(first.binding);
    EXPECT_EQ(first.binding->epoch, 1u);
    EXPECT_EQ(first.binding->pid, kPid);
    // Compares element tokens from the same reader, so it proves which button was bound and not
    // merely that its label matched.
    EXPECT_EQ(first.binding->controlIdentity, reader->elementToken(Element{mic.reference()}));
    // A second bind changes and reports nothing.
    auto count = lines.size();
    bind();
    EXPECT_EQ(lines.size(), count);
}

// Three observers in turn on one fixture. Lines and events are cleared between them, and the
// comparison with a whole vector also rules out extra lines.
TEST_F(ObserverTest, BindFailures) {
    buildMeeting();
    // Unverified adapter: one unknown observation, no loops, stopped.
    make({}, std::make_shared<UnverifiedAdapter>(adapter));
    bind();
    EXPECT_EQ(lines, std::vector<std::string>{"op=bind app=zoom outcome=unverified desktop_mirror_unverified=1 ms=0"});
    ASSERT_EQ(observations().size(), 1u);
    EXPECT_EQ(lastObservation().capability, Cap::unverified);
    call([this] { return observer->stop(); });
    EXPECT_EQ(lines.size(), 1u);  // a stopped observer reports nothing at stop
    EXPECT_EQ(clocks.runtime().pendingTimerCount(), 0u);

    // Untrusted: observerLost.
    lines.clear();
    events.clear();
    ax->setTrusted(false);
    make();
    bind();
    EXPECT_EQ(lines, std::vector<std::string>{"op=bind app=zoom outcome=untrusted ms=0"});
    // Lost trust gives an event without an observation, whereas the missing process further down
    // gives an observation with an unknown state.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DesktopMeetingObserverEvent::Case::observerLost);

    // No such process.
    lines.clear();
    events.clear();
    ax->setTrusted(true);
    make();
    // No application was added under this pid, so the lookup fails although the tree is trusted
    // and holds a meeting.
    bind(999);
    EXPECT_EQ(lines, std::vector<std::string>{"op=bind app=zoom outcome=app_gone ms=0"});
    EXPECT_EQ(lastObservation().microphoneState, State::unknown);
}

TEST_F(ObserverTest, PollReportsChangesOnlyAndHeartbeatReannounces) {
    buildMeeting();
    make();
    bind();
    clocks.advance(1000);
    EXPECT_EQ(observations().size(), 1u);  // unchanged: nothing
    // Changed at 1000 and seen by the poll at 1250 as revision 2. The heartbeat at 2000 repeats
    // the same state as revision 3, so a higher revision does not imply a new state.
    setMic(State::muted);
    clocks.advance(250);
    EXPECT_EQ(lastObservation().microphoneState, State::muted);
    EXPECT_EQ(lastObservation().revision, 2);
    clocks.advance(750);  // heartbeat at 2000
    EXPECT_EQ(lastObservation().revision, 3);
    EXPECT_EQ(lastObservation().microphoneState, State::muted);
}

TEST_F(ObserverTest, ChangeNotificationPollsAtOnce) {
    buildMeeting();
    make();
    bind();
    setMic(State::muted);
    ax->postNotification(mic, "AXValueChanged");
    // The clock does not move, so the 250 ms poll can't be what found the change; it has to be the
    // notification.
    clocks.runUntilIdle();
    EXPECT_EQ(lastObservation().microphoneState, State::muted);
}

TEST_F(ObserverTest, MuteCommandIsPressedAndConfirmed) {
    buildMeeting();
    make();
    bind();
    execute({"c1", State::muted, binding()});
    EXPECT_TRUE(hasLine("op=press app=zoom outcome=ax_0 desired=muted ms=0"));
    // Verification reads every 100 ms and wants the state held for 300 ms. Muted is first read at
    // 100, so the confirmation comes at 400.
    clocks.advance(400);
    EXPECT_TRUE(hasLine("op=verify app=zoom outcome=confirmed state=muted ms=400"));
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(results()[0], (MeetingObserverCommandResult{"c1", Outcome::dispatched, State::muted}));
    EXPECT_EQ(mic.actionCount("AXPress"), 1);
    // Already satisfied: dispatched without a press.
    execute({"c2", State::muted, binding()});
    EXPECT_TRUE(hasLine("op=command app=zoom outcome=dispatched press=skipped ms=0"));
    EXPECT_EQ(results().back(), (MeetingObserverCommandResult{"c2", Outcome::dispatched, State::muted}));
    // Still one press in total: the microphone was already muted, so a second press would have
    // switched it back to live.
    EXPECT_EQ(mic.actionCount("AXPress"), 1);
}

TEST_F(ObserverTest, IneffectivePressTimesOutAndItsEchoIsSuppressed) {
    buildMeeting();
    // The press will report success and leave the label alone, so the failure shows only in the
    // verification.
    pressFlips = false;
    make();
    bind();
    auto before = observations().size();
    execute({"c1", State::muted, binding()});
    clocks.advance(2400);  // heartbeat at 2000 would re-announce "live": suppressed
    EXPECT_EQ(observations().size(), before);
    // Reaches the time-out of 2500 ms. The result carries the state that was really read, live,
    // and not the one asked for.
    clocks.advance(100);
    EXPECT_TRUE(hasLine("op=verify app=zoom outcome=unavailable observed=live ms=2500"));
    EXPECT_EQ(results().back(), (MeetingObserverCommandResult{"c1", Outcome::unavailable, State::live}));
}

// Muted at 100 and 200 does not count towards the end, because the live read at 300 starts the
// holding time over. It then runs from 400 to 700.
TEST_F(ObserverTest, FlickeringPressIsConfirmedOnlyAfterItHoldsSteadily) {
    buildMeeting();
    make();
    bind();
    execute({"c1", State::muted, binding()});
    clocks.advance(200);  // reads muted at 100 and 200
    setMic(State::live);
    clocks.advance(100);  // live at 300
    setMic(State::muted);
    clocks.advance(300);  // muted at 400, 500, 600: 200 ms held
    EXPECT_TRUE(results().empty());
    clocks.advance(100);  // 700: 300 ms held
    ASSERT_EQ(results().size(), 1u);
    EXPECT_TRUE(hasLine("op=verify app=zoom outcome=confirmed state=muted ms=700"));
}

TEST_F(ObserverTest, UnreachableVerificationEndsUnknownAfterTheTimeOut) {
    buildMeeting();
    pressFlips = false;
    make();
    bind();
    execute({"c1", State::muted, binding()});
    // Made unreadable after the command, so the press itself still goes out and only the reads
    // that verify it fail. The result says unknown, while the report line still names live.
    mic.failRead("AXDescription", CapturePlatform::AXErrorCode::cannotComplete);
    clocks.advance(2500);
    EXPECT_TRUE(hasLine("op=verify app=zoom outcome=unavailable observed=live ms=2500"));
    EXPECT_EQ(results().back(), (MeetingObserverCommandResult{"c1", Outcome::unavailable, State::unknown}));
}

TEST_F(ObserverTest, CommandReplacementAndRefusals) {
    buildMeeting();
    make();
    bind();
    // One binding serves the commands below: pressing changes the state but not the epoch, so it
    // stays current.
    auto b = binding();
    execute({"c1", State::muted, b});
    // c1 is still being verified, so c2 has to wait. There is room for one waiting command, which
    // is why c3 pushes it out.
    execute({"c2", State::live, b});
    execute({"c3", State::live, b});  // replaces c2, which gets no result
    clocks.advance(2000);
    auto r = results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].commandId, "c1");
    EXPECT_EQ(r[1], (MeetingObserverCommandResult{"c3", Outcome::dispatched, State::live}));

    auto stale = b;
    // The live binding has epoch 1. A different epoch alone is enough to refuse the command, and
    // unlike a replaced command a refused one does get a result.
    stale.epoch = 0;
    execute({"c4", State::muted, stale});
    EXPECT_TRUE(hasLine("op=command app=zoom outcome=unavailable reason=stale_binding ms=0"));
    EXPECT_EQ(results().back().outcome, Outcome::unavailable);

    // A refresh request: a forced observation and no result.
    auto count = results().size();
    auto revision = lastObservation().revision;
    // Asking for `unknown` can't be fulfilled by a press and serves as the request to read and
    // announce the state again.
    execute({"c5", State::unknown, b});
    EXPECT_TRUE(hasLine("op=command app=zoom outcome=refreshed ms=0"));
    EXPECT_EQ(results().size(), count);
    EXPECT_EQ(lastObservation().revision, revision + 1);
}

TEST_F(ObserverTest, StopDuringVerificationGivesNoResult) {
    buildMeeting();
    auto scanner = std::make_shared<FakeScanner>();
    make(scanner);
    bind();
    execute({"c1", State::muted, binding()});
    // Stops between the verification reads at 100 and 200. The 3000 ms that follow go past the
    // 2500 ms time-out, so a late result would have shown up.
    clocks.advance(150);
    call([this] { return observer->stop(); });
    clocks.advance(3000);
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(lines.back(), "op=stop app=zoom outcome=stopped ms=0");
    EXPECT_EQ(scanner->stops, 1);
    // The second stop must not reach the scanner again or write another line.
    call([this] { return observer->stop(); });
    EXPECT_EQ(scanner->stops, 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "op=stop app=zoom outcome=stopped ms=0"), 1);
}

TEST_F(ObserverTest, StopReturnsOnlyWhenItsLoopsHaveEnded) {
    buildMeeting();
    // Replaced before make(), which passes it on. With a sleeper that ends on cancellation, stop()
    // could return at once and the test would prove nothing.
    sleeper = std::make_shared<UninterruptibleSleeper>(clocks.runtime());
    make(std::make_shared<FakeScanner>());
    bind();
    execute({"c1", State::muted, binding()});  // its verification sleeps 100 ms at a time
    // Written by the coroutine through a reference, so the clock has to run until stop() has
    // finished before this local goes out of scope.
    bool returned = false;
    auto stopping = [this, &returned]() -> boost::asio::awaitable<void> {
        co_await observer->stop();
        returned = true;
    };
    clocks.runtime().spawn(std::move(stopping));
    clocks.runUntilIdle();
    // The line is written when stopping begins, so seeing it does not mean that the loops are
    // gone.
    EXPECT_EQ(lines.back(), "op=stop app=zoom outcome=stopped ms=0");
    EXPECT_FALSE(returned);  // the loops are still asleep
    clocks.advance(1999);
    EXPECT_FALSE(returned);  // the heartbeat loop, asleep since the bind, wakes at 2000
    clocks.advance(1);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(results().empty());
}

// A period of zero taken literally would loop without time moving. Each case sets one period to
// zero, runs the observer under the spin guard and checks that it keeps to one tick per
// millisecond.
TEST_F(ObserverTest, PeriodsOfZeroAreWaitedAsOneMillisecond) {
    struct Case {
        const char* name;
        std::function<void(DesktopMeetingAXBudget&, FakeScanner&)> configure;
        bool withScanner;
        // Runs the observer on and checks that it still works, at one tick per millisecond.
        std::function<void(FakeScanner&)> check;
    };
    auto scansEveryMillisecond = [this](FakeScanner& scanner) {
        const int before = scanner.scans;
        clocks.advance(100);
        // Allows one scan more or less, since a tick may fall on either edge of the 100 ms.
        EXPECT_NEAR(scanner.scans - before, 100, 1);
    };
    // In the "poll beside a scanner" case the scanner still asks for 100 ms, yet scans are
    // expected each millisecond: the shorter of the two periods sets the pace.
    const Case cases[] = {
        {"poll", [](auto& b, auto&) { b.pollIntervalMs = 0; }, false,
         [this](FakeScanner&) {
             // Lets the loop run for a while first, so the single millisecond after the change
             // shows that it is still polling and not just that its first poll worked.
             clocks.advance(100);
             setMic(State::muted);
             clocks.advance(1);
             EXPECT_EQ(lastObservation().microphoneState, State::muted);
         }},
        {"poll beside a scanner", [](auto& b, auto&) { b.pollIntervalMs = 0; }, true, scansEveryMillisecond},
        {"scanner interval", [](auto&, auto& s) { s.interval = 0; }, true, scansEveryMillisecond},
        {"heartbeat", [](auto& b, auto&) { b.heartbeatIntervalMs = 0; }, false,
         [this](FakeScanner&) {
             const auto before = observations().size();
             clocks.advance(100);
             EXPECT_NEAR(static_cast<double>(observations().size() - before), 100, 1);
         }},
        {"verification", [](auto& b, auto&) { b.verifyIntervalMs = 0; }, false,
         [this](FakeScanner&) {
             // Without a flip the verification can't succeed early and has to loop until its
             // time-out, which is the path under test.
             pressFlips = false;
             execute({"c1", State::muted, binding()});
             clocks.advance(3000);  // past the verification time-out
             ASSERT_EQ(results().size(), 1u);
             EXPECT_EQ(results()[0].outcome, Outcome::unavailable);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the defaults before configure() changes one value, so a zero from the previous
        // case does not leak into this one. Both must come before make().
        budget = DesktopMeetingAXBudget{};
        pressFlips = true;
        auto scanner = std::make_shared<FakeScanner>();
        c.configure(budget, *scanner);
        auto clock = std::make_shared<SpinGuardClock>(clocks.wallClock());
        buildMeeting();
        // Without a scanner the observer gets null, while check() still receives the unused fake.
        make(c.withScanner ? scanner : nullptr, nullptr, clock);
        bind();
        c.check(*scanner);
        call([this] { return observer->stop(); });
        EXPECT_EQ(lines.back(), "op=stop app=zoom outcome=stopped ms=0");
        // Checked after the stop, so a spin while shutting down counts as well.
        EXPECT_FALSE(clock->tripped());
        observer.reset();
        // The checks read the last observation and the number of results, so leftovers of this
        // case would falsify the next one.
        events.clear();
        lines.clear();
    }
}

TEST_F(ObserverTest, ProcessDeathClosesTheDocumentAndTearsDown) {
    buildMeeting();
    auto scanner = std::make_shared<FakeScanner>();
    make(scanner);
    bind();
    // Saved now, because the closing event names the old binding while the observation after it
    // has none.
    auto b = binding();
    ax->terminate(kPid);
    // With a scanner the loop runs in steps of 100 ms, and the first mute read after the 250 ms
    // poll period falls on the step at 300.
    clocks.advance(300);
    EXPECT_TRUE(hasLine("op=lost app=zoom outcome=document_closed reason=app_gone ms=0"));
    EXPECT_TRUE(hasLine("op=poll app=zoom outcome=terminated reason=app_gone ms=0"));
    ASSERT_GE(events.size(), 2u);
    // The order matters to a consumer: first the old binding is closed, then the unknown state is
    // announced.
    EXPECT_EQ(events[events.size() - 2], DesktopMeetingObserverEvent::makeDocumentClosed(b));
    EXPECT_EQ(lastObservation().microphoneState, State::unknown);
    EXPECT_FALSE(lastObservation().binding);
    EXPECT_EQ(scanner->stops, 1);
}

TEST_F(ObserverTest, TrustLossEndsWithObserverLost) {
    buildMeeting();
    make();
    bind();
    auto count = observations().size();
    ax->setTrusted(false);
    clocks.advance(250);
    EXPECT_EQ(lines.back(), "op=poll app=zoom outcome=untrusted ms=0");
    EXPECT_EQ(events.back().kind, DesktopMeetingObserverEvent::Case::observerLost);
    // The last observation stays as it was, so a consumer has to act on observerLost to learn that
    // the state is out of date.
    EXPECT_EQ(observations().size(), count);
}

TEST_F(ObserverTest, RediscoveryIsThrottled) {
    // The application runs but shows no window, so the bind succeeds in finding the process and
    // finds no control.
    app.setWindows({});
    make();
    bind();
    EXPECT_EQ(lines.at(0), "op=bind app=zoom outcome=unbound windows=0 incomplete=false ms=0");
    clocks.advance(1750);  // polls at 250..1750: within 2000 ms of the bind scan
    EXPECT_EQ(lines.size(), 1u);
    clocks.advance(250);   // 2000
    EXPECT_TRUE(hasLine("op=rediscover app=zoom outcome=start reason=unbound ms=0"));
    EXPECT_TRUE(hasLine("op=rediscover app=zoom outcome=unbound windows=0 incomplete=false ms=0"));
    // The meeting appears: the next due full scan binds it.
    buildMeeting();
    // The scan at 2000 counts for the throttle too, so the next one is due at 4000.
    clocks.advance(2000);
    EXPECT_TRUE(hasLine("op=rediscover app=zoom outcome=bound state=live windows=1 ms=0"));
    EXPECT_EQ(lastObservation().capability, Cap::bound);
}

TEST_F(ObserverTest, LostControlIsRescannedInItsWindowAndReportedOnce) {
    buildMeeting();
    make();
    bind();
    // The button still exists, but its label no longer tells a mute state, which counts as losing
    // the control.
    mic.set("AXDescription", std::string("Something else"));
    clocks.advance(250);
    EXPECT_EQ(lastObservation().capability, Cap::rediscovery);
    EXPECT_EQ(lastObservation().controlLostCount, 1);
    clocks.advance(3000);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "op=rediscover app=zoom outcome=control_lost windows=0 ms=0"), 1);
    EXPECT_EQ(lastObservation().controlLostCount, 1);  // only the first loss after a read counts
    // A successful read of the same control makes it usable again, without a new binding.
    setMic(State::muted);
    clocks.advance(250);
    EXPECT_EQ(lastObservation().capability, Cap::bound);
    EXPECT_EQ(lastObservation().microphoneState, State::muted);
    EXPECT_EQ(lastObservation().binding->epoch, 1u);
    // The application replaces the button in the same window: the rescan binds the new one
    // with a new epoch and keeps the loss count.
    mic.destroy();
    // Same label and identifier as the destroyed button, but another element, so it needs a new
    // binding and not just another read.
    auto replacement = button("Mute my audio", "audio");
    meetingWindow.setChildren({replacement, button("End", "leave")});
    clocks.advance(1000);
    EXPECT_EQ(lastObservation().capability, Cap::bound);
    EXPECT_EQ(lastObservation().binding->epoch, 2u);
    EXPECT_EQ(lastObservation().binding->controlIdentity, reader->elementToken(Element{replacement.reference()}));
    // The successful read in between made this a second loss. Without it the count would have
    // stayed at 1.
    EXPECT_EQ(lastObservation().controlLostCount, 2);
}

TEST_F(ObserverTest, MinimizedWindowGivesTheControlUp) {
    buildMeeting();
    make();
    bind();
    auto b = binding();
    // The button remains in the tree and readable; the minimized window alone makes the observer
    // give it up.
    meetingWindow.set("AXMinimized", true);
    clocks.advance(250);
    EXPECT_TRUE(hasLine("op=lost app=zoom outcome=document_closed reason=window_minimized ms=0"));
    EXPECT_TRUE(std::find(events.begin(), events.end(), DesktopMeetingObserverEvent::makeDocumentClosed(b)) != events.end());
    EXPECT_EQ(lastObservation().capability, Cap::unbound);
}

TEST_F(ObserverTest, SpeakerScannerCadence) {
    buildMeeting();
    auto scanner = std::make_shared<FakeScanner>();
    make(scanner);
    bind();
    int64_t reads = ax->readCount();
    // The loop steps at the scanner's 100 ms and reads the mute state on the first step at or
    // after 250 ms, hence at 300. The next read is not due before 550, so the steps at 400 and 500
    // only scan.
    clocks.advance(300);  // cycles at 100, 200, 300; the mute read at 300
    EXPECT_EQ(scanner->scans, 3);
    EXPECT_EQ(scanner->lastWindow, std::optional<uint64_t>(binding().windowIdentity));
    EXPECT_GT(ax->readCount(), reads);
    reads = ax->readCount();
    clocks.advance(200);  // 400, 500: no mute read
    EXPECT_EQ(scanner->scans, 5);
    EXPECT_EQ(ax->readCount(), reads);
}

TEST_F(ObserverTest, HeartbeatOfAStaleControlReportsUnknown) {
    buildMeeting();
    make();
    bind();
    EXPECT_EQ(observer->freshReadWindowMs(), 650);
    // Both the button and its window refuse this read, so polls after the bind can't complete. At
    // 2000 the last good read is far older than the 650 ms window, and the heartbeat must not
    // repeat "live".
    mic.failRead("AXMinimized", CapturePlatform::AXErrorCode::cannotComplete);
    meetingWindow.failRead("AXMinimized", CapturePlatform::AXErrorCode::cannotComplete);
    clocks.advance(2000);
    EXPECT_EQ(lastObservation().microphoneState, State::unknown);
    EXPECT_EQ(lastObservation().capability, Cap::rediscovery);
}

// Keeps events as pairs of stage and detail, and ignores failures. The test takes the same mutex
// before it reads them.
class RecordingReporter final : public CaptureDiagnosticsReporting {
public:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    void reportFailure(const std::string&, const std::string&, std::exception_ptr) override {}
    void reportEvent(const std::string& stage, const std::string& detail, bool) override {
        std::lock_guard lock(mutex);
        events.emplace_back(stage, detail);
    }
};

TEST_F(ObserverTest, DefaultReportGoesToDiagnostics) {
    auto reporter = std::make_shared<RecordingReporter>();
    CaptureDiagnostics::install(reporter);
    buildMeeting();
    // Leaves out the report callback that make() passes, which is the point of the test: lines
    // then go to the installed diagnostics.
    observer = Observer::create(clocks.runtime(), main, MeetingObserverProvider::zoom, reader, adapter,
                                clocks.wallClock(), sleeper, budget);
    bind();
    call([this] { return observer->stop(); });
    // Flushed while the recorder is still installed, so that both lines have arrived. The recorder
    // is then taken out, since installing is static and would otherwise affect later tests.
    CaptureDiagnostics::flush();
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
    std::lock_guard lock(reporter->mutex);
    ASSERT_EQ(reporter->events.size(), 2u);
    EXPECT_EQ(reporter->events[0], (std::pair<std::string, std::string>{"desktop_mute_mirror",
                                                                         "op=bind app=zoom outcome=bound state=live windows=1 ms=0"}));
    EXPECT_EQ(reporter->events[1].second, "op=stop app=zoom outcome=stopped ms=0");
}

TEST_F(ObserverTest, AmbiguousScanDropsTheControlAndIncompleteRescansAreReportedOnce) {
    buildMeeting();
    make();
    bind();
    // The bound window stops answering its children: bound-window rescans are incomplete.
    meetingWindow.failRead("AXChildren", CapturePlatform::AXErrorCode::cannotComplete);
    mic.failRead("AXDescription", CapturePlatform::AXErrorCode::cannotComplete);
    // Long enough for several rescans of the window. They all end incomplete, and the count of 1
    // shows that repeats are not reported.
    clocks.advance(3000);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "op=rediscover app=zoom outcome=incomplete windows=0 ms=0"), 1);
    EXPECT_EQ(lastObservation().capability, Cap::rediscovery);
    ASSERT_TRUE(lastObservation().binding);  // the control stays bound
    // Two more microphone buttons show in the bound window: its next rescan is
    // ambiguous, which drops the control.
    meetingWindow.clearFailure("AXChildren");
    meetingWindow.setChildren({mic, button("Mute my audio", "audio"), button("Unmute my audio", "audio"),
                               button("End", "leave")});
    clocks.advance(1000);
    EXPECT_TRUE(hasLine("op=rediscover app=zoom outcome=ambiguous windows=1 ms=0"));
    EXPECT_EQ(lastObservation().capability, Cap::ambiguous);
    EXPECT_FALSE(lastObservation().binding);
}

TEST_F(ObserverTest, CommandsToAStoppedObserverAreDropped) {
    buildMeeting();
    make();
    bind();
    // Taken while bound, so the command below carries a binding that was valid, and it is the stop
    // that makes it void.
    auto b = binding();
    call([this] { return observer->stop(); });
    auto count = lines.size();
    auto events0 = events.size();
    execute({"c1", State::muted, b});
    EXPECT_EQ(lines.size(), count);
    EXPECT_EQ(events.size(), events0);
}

TEST_F(ObserverTest, TextsOfTheMeetingApplicationNeverReachAReportLine) {
    buildMeeting();
    // The line break matters as well as the words: copied into a report, it would start a line of
    // its own.
    meetingWindow.set("AXTitle", std::string("Weekly sync op=forged\nline"));
    auto hostile = ax->makeElement(kPid, "AXButton");
    hostile.set("AXDescription", std::string("x=1 outcome=forged"));
    hostile.set("AXEnabled", true);
    meetingWindow.setChildren({mic, hostile, button("End", "leave")});
    make();
    bind();
    // Changed after the bind, so the lines written on losing and searching for the control are
    // covered too, not just the bind line.
    mic.set("AXDescription", std::string("outcome=forged"));
    clocks.advance(3000);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.find("forged"), std::string::npos) << line;
}

}  // namespace
