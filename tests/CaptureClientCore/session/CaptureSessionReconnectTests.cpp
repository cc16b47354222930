// The single-flight reconnect on the virtual clock: the back-off and its
// jitter as pure functions and as waits, the once-only waiter, callers
// joining one flight, the re-handshake's adoption rules, the public
// reconnect() with a journaled stop and with a source to repair, a drain
// that recovers over a new connection, and the network path's reaction.

#include <gtest/gtest.h>

#include "CaptureClientCore/session/CaptureReconnectBackoff.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Case = CaptureClientError::Case;

// Each test queues spool records of one size, 3200 audio bytes with a timestamp, so only source,
// kind and sequence differ. The source ids the tests pass, mic-1 and meeting-1, are the ones the
// session itself uses; the hand-built handshake request further down names the same two.
CaptureSpoolRecord pendingRecord(const std::string& sourceId, CaptureSourceKind kind, int64_t sequence) {
    return pendingSpoolRecord(sourceId, kind, sequence, {.audioBytes = 3200, .timestamped = true});
}

// ---- pure functions ------------------------------------------------------------------------

TEST(CaptureReconnectBackoffTests, BaseCeilingAndJitterAtBothEnds) {
    struct Row {
        int64_t attempt;
        int64_t base;
        int64_t lowest;
        int64_t highest;
    };
    // Attempt 6 is the first to meet the cap, since doubling would give 32000. Attempt 40 shows
    // that a large count stays at the cap instead of growing on, and attempts 0 and -3 show that
    // zero or less means no wait and no jitter either.
    const Row rows[] = {{0, 0, 0, 0},           {1, 1000, 1000, 1100},   {2, 2000, 2000, 2200},
                        {3, 4000, 4000, 4400},  {4, 8000, 8000, 8800},   {5, 16000, 16000, 17600},
                        {6, 30000, 30000, 33000}, {40, 30000, 30000, 33000}, {-3, 0, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attempt);
        EXPECT_EQ(reconnectBackoffBaseMilliseconds(row.attempt), row.base);
        // The second argument draws the jitter from a given ceiling. Drawing 0 must return the
        // bare base, and drawing the full ceiling on the next line must return the highest value,
        // for attempt 5 that is 16000 and 17600.
        EXPECT_EQ(reconnectBackoffDelayMilliseconds(row.attempt, [](int64_t) { return int64_t{0}; }), row.lowest);
        EXPECT_EQ(reconnectBackoffDelayMilliseconds(row.attempt, [](int64_t ceiling) { return ceiling; }), row.highest);
        // A draw outside the range is clamped into it.
        EXPECT_EQ(reconnectBackoffDelayMilliseconds(row.attempt, [](int64_t) { return int64_t{1} << 40; }), row.highest);
        // A negative draw counts as zero, so a faulty jitter source can't make the wait shorter
        // than the base.
        EXPECT_EQ(reconnectBackoffDelayMilliseconds(row.attempt, [](int64_t) { return int64_t{-5}; }), row.lowest);
        // With no jitter function the draw is made internally and can't be predicted, so fifty
        // results are only held to the bounds. For the rows whose bounds are both 0 this still
        // demands exactly 0.
        for (int draw = 0; draw < 50; ++draw) {
            const int64_t system = reconnectBackoffDelayMilliseconds(row.attempt, nullptr);
            EXPECT_GE(system, row.lowest);
            EXPECT_LE(system, row.highest);
        }
    }
}

// Each row takes one step of the back-off state: the call returns the attempt number to wait for
// and changes the state in place. A caller must therefore call it once per flight, because a
// second call would already count as the next attempt.
TEST(CaptureReconnectBackoffTests, TakingTheNextBackoff) {
    using State = CaptureReconnectBackoffState;
    struct Row {
        const char* name;
        // The braces in the rows hold, in order, the one-time bypass, the returned-network flag,
        // the time of the last success and the attempt count. In every row the two flags and the
        // time are cleared afterwards, so each of them can affect one flight at most.
        State before;
        int64_t nowMs;
        int64_t attempt;
        State after;
    };
    // A reset can leave two different counts. After a success 10 s old (11000 - 1000) the flight
    // takes attempt 0 and leaves 1, so the next one waits. After a returned network the count is
    // left at 0, so the following flight also goes without waiting. A success 5 s old (6000 -
    // 1000) is too recent to reset anything, so a connection that keeps dropping goes on backing
    // off.
    const Row rows[] = {
        {"the first after a reset does not wait", {false, false, std::nullopt, 0}, 0, 0, {false, false, std::nullopt, 1}},
        {"then the count grows", {false, false, std::nullopt, 3}, 0, 3, {false, false, std::nullopt, 4}},
        {"a bypass skips once and keeps the count", {true, false, std::nullopt, 3}, 0, 0, {false, false, std::nullopt, 3}},
        {"a returned network skips and resets", {false, true, std::nullopt, 5}, 0, 0, {false, false, std::nullopt, 0}},
        {"a success 5 s ago keeps the count", {false, false, 1000, 1}, 6000, 1, {false, false, std::nullopt, 2}},
        {"a success 10 s ago resets it", {false, false, 1000, 4}, 11000, 0, {false, false, std::nullopt, 1}},
        {"a clock stepped back resets nothing", {false, false, 50000, 2}, 1000, 2, {false, false, std::nullopt, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        State state = row.before;
        EXPECT_EQ(takeReconnectBackoffAttempt(state, row.nowMs), row.attempt);
        EXPECT_EQ(state, row.after);
    }
}

// The function returns the age of the last reconnect while a connection stands and the age is from
// 0 to 1999 ms, and no value otherwise. An age of 0 is a real answer, as the first line shows, so
// callers have to test whether a value is present and not whether it is nonzero.
TEST(CaptureReconnectBackoffTests, AbsorptionWindow) {
    EXPECT_EQ(recentReconnectAbsorptionAge(true, 10000, 10000), 0);
    EXPECT_EQ(recentReconnectAbsorptionAge(true, 10000, 11999), 1999);
    EXPECT_EQ(recentReconnectAbsorptionAge(true, 10000, 12000), std::nullopt) << "2000 ms is outside the window";
    EXPECT_EQ(recentReconnectAbsorptionAge(true, 10000, 9999), std::nullopt) << "a clock stepped back is never absorbed";
    EXPECT_EQ(recentReconnectAbsorptionAge(false, 10000, 10500), std::nullopt) << "no connection stands";
    EXPECT_EQ(recentReconnectAbsorptionAge(true, std::nullopt, 10500), std::nullopt);
}

// The wake-up can come before the coroutine has parked or after it. The waiter has to remember an
// early resume and complete the continuation when it is installed, or the flight would wait for a
// signal that has already been spent.
TEST(CaptureReconnectBackoffTests, WaiterResumesOnceInEitherOrder) {
    CaptureFoundation::CaptureTestRuntime runtime;
    for (bool resumeFirst : {false, true}) {
        SCOPED_TRACE(resumeFirst);
        // A waiter can be resumed once in its life, so each pass needs a new one.
        auto waiter = std::make_shared<CaptureReconnectBackoffWaiter>();
        if (resumeFirst) {
            EXPECT_TRUE(waiter->resume());
        }
        auto parked = runtime.spawn([waiter]() -> awaitable<void> {
            auto install = [waiter](CaptureFoundation::CaptureContinuation<void> c) { waiter->install(std::move(c)); };
            co_await CaptureFoundation::withContinuation<void>(std::move(install));
        });
        runtime.runUntilIdle();
        EXPECT_EQ(parked.isFinished(), resumeFirst) << "an earlier resume never leaves the wait parked";
        // When resumeFirst is true the one resume was used above and this call returns false. When
        // it is false the coroutine is still parked, this call returns true and releases it, and
        // the next call returns false.
        EXPECT_EQ(waiter->resume(), !resumeFirst);
        EXPECT_FALSE(waiter->resume()) << "only the first resume counts";
        // The runtime has to run once more so that a wait released just above can reach its end
        // before it is checked.
        runtime.runUntilIdle();
        EXPECT_TRUE(parked.isFinished());
        EXPECT_FALSE(parked.error());
    }
}

// ---- the single flight ---------------------------------------------------------------------

TEST(CaptureSessionReconnectTests, CallersJoinOneFlightAndShareItsError) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    // The suspended answer is queued after the start has completed, so it is taken by the
    // reconnect's handshake and keeps that flight open until the test settles it.
    auto held = bundle.transport->handshakes.enqueueSuspended();
    std::vector<CaptureFoundation::CaptureTask<void>> callers;
    // The first caller opens the flight and the other two find it running, which is why exactly
    // two coalesced lines are expected below for three callers.
    for (int at = 0; at < 3; ++at) callers.push_back(spawnReconnect(bundle, controller));
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 2u) << "one handshake for the start, one for the flight";
    EXPECT_EQ(withPrefix(bundle.diagnostics->details("gateway_reconnect"), "phase=coalesced reason=in_flight").size(), 2u);
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::reconnecting);
    held.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("upstream_busy"), 900));
    bundle.runtime().runUntilIdle();
    for (auto& caller : callers) {
        ASSERT_TRUE(caller.isFinished());
        EXPECT_EQ(clientErrorCase(caller.error()), Case::gatewayRetryable) << "every caller gets the flight's error";
    }
    // The count is unchanged after the failure: the flight does not retry by itself, and the
    // callers that joined it do not go on to start flights of their own.
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 2u);
    const auto failures = withPrefix(bundle.diagnostics->details("gateway_reconnect"), "outcome=failure");
    ASSERT_EQ(failures.size(), 1u) << "the failure is classified once";
    // A reverse search from position 0 can match only at the very start, so this is a prefix test
    // and the end of the line is left open. The flight number is 1 because the start's handshake
    // is not counted as a flight, and the source is none because a direct call, not a drain, asked
    // for it.
    EXPECT_EQ(failures[0].rfind("outcome=failure code=gateway_retryable(upstream_busy) lifecycle=reconnecting flight=1 "
                                "source=none drain=none",
                                0),
              0u)
        << failures[0];
    // The next reconnect succeeds on a new connection and the session is active again.
    auto next = spawnReconnect(bundle, controller);
    // The test does not advance the clock here, so the explicit reconnect has to go through
    // without a back-off wait although the flight before it failed.
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(next.isFinished());
    EXPECT_FALSE(next.error());
    // This is the third handshake, yet the token is token-2: the numbering moves only when the
    // scripted default answers, and the held handshake was answered from the queue instead.
    EXPECT_EQ(Probe::gatewaySessionToken(bundle, controller), std::optional<std::string>("token-2"));
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::active);
    bundle.finish(controller);
}

// A drain whose sends keep failing drives consecutive failing flights: the
// first flight after a reset goes at once, the later ones wait the doubling
// back-off with the jitter the seam draws.
TEST(CaptureSessionReconnectTests, ConsecutiveFailingFlightsBackOffWithJitterAtBothEnds) {
    struct Row {
        const char* name;
        bool highest;
        std::vector<std::string> delays;
    };
    const Row rows[] = {
        {"jitter at its lower end", false, {"1000", "2000", "4000", "8000", "16000", "30000"}},
        {"jitter at its upper end", true, {"1100", "2200", "4400", "8800", "17600", "33000"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        // The first number is how many attempts a drain makes before it gives up. Nine leaves room
        // for the six waits compared below, whereas a small limit would end the drain before the
        // cap is reached.
        bundle.configuration.retryPolicy = CaptureRetryPolicy(9, 10, 10);
        const bool highest = row.highest;
        // Replacing the random draw by one of its two ends makes every delay exact, so the logged
        // values can be compared as text.
        bundle.configuration.reconnectJitter = [highest](int64_t ceiling) { return highest ? ceiling : int64_t{0}; };
        bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 1));
        scriptNumberedHandshakes(bundle);
        bundle.transport->messages.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy")));
        // The start's handshake answers; every later one is refused.
        auto first = std::make_shared<bool>(true);
        bundle.transport->handshakes.setDefault(
            [first](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) -> CaptureHandshakeResponse {
                if (*first) {
                    *first = false;
                    return activeResponse(request, "token-1", CaptureGatewayCapabilities{});
                }
                throw CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy"));
            });
        auto controller = bundle.startedController();
        // The 200 steps of 500 ms make 100000 ms. The six waits add up to 61000 ms with no jitter
        // and 67100 ms with full jitter, so both rows get through all of them. Small steps matter
        // because each wait starts only after the flight before it has failed.
        for (int step = 0; step < 200; ++step) {
            bundle.clocks.advance(500);
            bundle.runtime().runUntilIdle();
        }
        std::vector<std::string> delays;
        for (const std::string& line : withPrefix(bundle.diagnostics->details("gateway_reconnect"), "phase=backoff")) {
            // The 9 is the length of the text "delay_ms=", so the cut starts at the first digit
            // and ends before the next space. From "phase=backoff delay_ms=1000 attempt=1" it
            // takes "1000".
            const size_t from = line.find("delay_ms=") + 9;
            delays.push_back(line.substr(from, line.find(' ', from) - from));
        }
        // The size must be checked before the resize, which would otherwise fill a short list with
        // empty strings. Further waits at the cap may have been logged by now, and the resize cuts
        // them off.
        ASSERT_GE(delays.size(), row.delays.size());
        delays.resize(row.delays.size());
        EXPECT_EQ(delays, row.delays) << "then every later wait uses the cap";
        const auto backoffs = withPrefix(bundle.diagnostics->details("gateway_reconnect"), "phase=backoff");
        // The first wait belongs to flight 2 with attempt 1. Flight 1 took attempt 0, which has no
        // delay and writes no back-off line.
        EXPECT_EQ(backoffs[0], "phase=backoff delay_ms=" + row.delays[0] + " attempt=1 flight=2 source=mic-1");
        // One handshake per flight, no more.
        const size_t flights = withPrefix(bundle.diagnostics->details("gateway_reconnect"), "outcome=failure").size();
        // The extra one is the start's handshake. A flight still parked when the steps end has
        // neither sent a handshake nor logged a failure, so it doesn't upset the sum.
        EXPECT_EQ(bundle.transport->handshakes.callCount(), 1u + flights);
        EXPECT_EQ(bundle.spool->records.size(), 1u) << "nothing is released without a durable answer";
        bundle.finish(controller);
    }
}

// A direct reconnect() that meets a flight waiting in its back-off joins it and cuts the wait
// short. The caller must not have to sit out a delay that was set for the drain, and must not
// cause a second handshake either.
TEST(CaptureSessionReconnectTests, ReconnectWakesAParkedBackoff) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    bundle.configuration.retryPolicy = CaptureRetryPolicy(9, 10, 10);
    bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 1));
    scriptNumberedHandshakes(bundle);
    bundle.transport->messages.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy")));
    auto controller = bundle.startedController();
    // Flight 2 (the drain's first) fails at once; flight 3 parks for ~1 s.
    bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy")));
    // Four steps of 10 ms are enough for the drain's own retries but far less than the back-off of
    // at least 1000 ms, so the flight is still parked when the checks run.
    for (int step = 0; step < 4; ++step) {
        bundle.clocks.advance(10);
        bundle.runtime().runUntilIdle();
    }
    ASSERT_EQ(withPrefix(bundle.diagnostics->details("gateway_reconnect"), "phase=backoff").size(), 1u);
    EXPECT_TRUE(snapshotNow(bundle, controller).deliveryRecoveryIsPending == false)
        << "a parked back-off is not reported as pending recovery";
    const size_t handshakesBefore = bundle.transport->handshakes.callCount();
    auto woken = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(woken.isFinished()) << "the parked flight went on at once";
    EXPECT_FALSE(woken.error());
    // One more handshake, and no clock movement since the call, shows that the parked flight
    // itself went on and that the caller shared its result.
    EXPECT_EQ(bundle.transport->handshakes.callCount(), handshakesBefore + 1);
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(bundle.spool->records.empty()) << "the drain delivered over the new connection";
    bundle.finish(controller);
}

TEST(CaptureSessionReconnectTests, ADrainRecoversOverANewConnection) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    for (int64_t sequence = 1; sequence <= 3; ++sequence) {
        bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, sequence));
    }
    scriptNumberedHandshakes(bundle);
    bundle.transport->messages.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("closed")));
    auto controller = bundle.startedController();
    // Time has to pass for the drain's pause between attempts. The flight itself needs none, being
    // the first after a reset.
    bundle.clocks.advance(2000);
    bundle.runtime().runUntilIdle();
    EXPECT_TRUE(bundle.spool->records.empty());
    const auto sends = bundle.transport->messages.calls();
    ASSERT_EQ(sends.size(), 4u) << "the failed frame is sent again, then the rest";
    // Element 1 of a recorded send is the token it used and element 0 is the message. The first
    // send fails on token-1 and the other three must carry token-2, because a drain that kept its
    // old token would be sending on a connection that has been replaced.
    EXPECT_EQ(std::get<1>(sends[0]), "token-1");
    for (size_t at = 1; at < sends.size(); ++at) EXPECT_EQ(std::get<1>(sends[at]), "token-2");
    // The failed frame goes out again ahead of frames 2 and 3, which keeps the source's sequence
    // order across the change of connection.
    EXPECT_EQ(std::get<0>(sends[1]).sequence, 1);
    // The whole log is compared, so this also rules out a back-off line and a second flight.
    EXPECT_EQ(bundle.diagnostics->details("gateway_reconnect"),
              std::vector<std::string>{"outcome=success flight=1 source=mic-1"});
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::active);
    bundle.finish(controller);
}

// ---- adoption rules of the re-handshake ----------------------------------------------------

TEST(CaptureSessionReconnectTests, RefusedCapabilitiesCloseTheNewConnectionAndLeaveNoToken) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneOnly, Spool::plain});
    // A microphone-only session needs the gateway to offer this capability. The start's answer has
    // it and the next answer lacks it, so the same session that was accepted at first has to be
    // refused on the reconnect.
    CaptureGatewayCapabilities microphoneOnly;
    microphoneOnly.microphoneOnlyVersion = 1;
    scriptNumberedHandshakes(bundle, microphoneOnly);
    auto controller = bundle.startedController();
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        return activeResponse(request, "orphan-token", CaptureGatewayCapabilities{});
    });
    const size_t closesBefore = bundle.transport->closes.callCount();
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(clientErrorCase(task.error()), Case::transportProtocolMismatch);
    // No token at all is left, so token-1 from the start is gone as well and no later send can use
    // the earlier connection by mistake.
    EXPECT_EQ(Probe::gatewaySessionToken(bundle, controller),
              std::nullopt)
        << "the refused connection's token is never adopted";
    EXPECT_EQ(bundle.transport->closes.callCount(), closesBefore + 1) << "the connection the handshake opened is closed";
    bundle.finish(controller);
}

TEST(CaptureSessionReconnectTests, AnEmptySessionTokenAndTheWriterGeneration) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        CaptureHandshakeResponse response = activeResponse(request, "token-x", CaptureGatewayCapabilities{});
        // The 7 must show up both in the snapshot and in the stored state, so adopting an answer
        // has to update memory and persistence together. If only one changed, a restored session
        // would work with another generation than the live one.
        response.writerGeneration = 7;
        return response;
    });
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->writerGeneration, 7);
    ASSERT_TRUE(bundle.persistence->stored());
    EXPECT_EQ(bundle.persistence->stored()->session.writerGeneration, 7) << "the adopted connection is saved";
    EXPECT_FALSE(bundle.persistence->stored()->stopIntent);
    bundle.finish(controller);
}

TEST(CaptureSessionReconnectTests, AnAnswerWithARecordedStopJournalsARemoteStop) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        // The answer is built by hand because the helper used elsewhere describes an active
        // session. This one reports an ended session, carries a stop command and sets no session
        // token.
        CaptureHandshakeResponse response;
        response.protocolVersion = 1;
        response.sessionId = request.sessionId;
        response.writerGeneration = 1;
        response.state = CaptureSessionState::ended;
        response.stopRequested = true;
        response.stopRequestedAt = 777;
        CaptureStopControlMessage control;
        control.type = "control";
        control.protocolVersion = 1;
        control.command = "stop";
        control.sessionId = request.sessionId;
        // The control message gives 555 while the response gives 777. The two differ on purpose so
        // that the journaled time shows which one was used.
        control.stopRequestedAt = 555;
        control.finalization = CaptureStopFinalization::complete;
        response.control = control;
        return response;
    });
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // The journaled stop is handed to terminal finalization, which ends the
    // session the gateway already finished.
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    // The stop must be in the spool's journal as well as in the stored state. Its reason is
    // remoteStop, which keeps a stop learned from the gateway apart from one asked for locally.
    ASSERT_EQ(bundle.spool->stops.count("session-1"), 1u);
    EXPECT_EQ(bundle.spool->stops.at("session-1").requestedAtMs, 777) << "the response's stop time wins";
    EXPECT_EQ(bundle.spool->stops.at("session-1").reason, CaptureTerminationReason::remoteStop);
    ASSERT_TRUE(bundle.persistence->stored());
    EXPECT_EQ(bundle.persistence->stored()->termination, CaptureTerminationReason::remoteStop);
    EXPECT_EQ(Probe::gatewaySessionToken(bundle, controller),
              std::nullopt)
        << "a stopped session's answer grants no stream token";
    bundle.finish(controller);
}

TEST(CaptureSessionReconnectTests, AStopDuringTheHandshakeAdoptsNothing) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    auto held = bundle.transport->handshakes.enqueueSuspended();
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    // A stop is journaled while the handshake is out.
    bundle.spool->stops["session-1"] = CaptureStopIntent{"session-1", 99, CaptureTerminationReason::explicitStop};
    // A suspended handshake is settled from outside, so the request has to be rebuilt here. It
    // names the session's own id and sources, which leaves the journaled stop as the reason for
    // the refusal.
    CaptureHandshakeRequest request;
    request.sessionId = "session-1";
    request.sources = {CaptureSourceDescriptor{"mic-1", CaptureSourceKind::microphone, 1},
                       CaptureSourceDescriptor{"meeting-1", CaptureSourceKind::meetingAudio, 1}};
    held.resolve(activeResponse(request, "late-token", CaptureGatewayCapabilities{}));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(clientErrorCase(task.error()), Case::invalidState);
    EXPECT_EQ(Probe::gatewaySessionToken(bundle, controller),
              std::optional<std::string>("token-1"))
        << "the late answer's token is not adopted";
    // The refusal does not end the session by itself. It stays in reconnecting with its old token,
    // unlike the case where the stop was in the journal before reconnect() was called.
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::reconnecting);
    bundle.finish(controller);
}

// ---- reconnect() ----------------------------------------------------------------------------

TEST(CaptureSessionReconnectTests, AJournaledStopEndsTheSessionLocallyWithFinalizationOwed) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    // The microphone is muted first so that the unmuted snapshot further down proves that ending
    // the session clears the mute.
    bundle.run([&]() -> awaitable<void> { co_await controller->setMicrophoneMuted(true); });
    const CaptureStopIntent intent{"session-1", 1234, CaptureTerminationReason::explicitStop};
    bundle.spool->stops["session-1"] = intent;
    const size_t handshakesBefore = bundle.transport->handshakes.callCount();
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // Finding a journaled stop is no error for the caller: reconnect() closes the session locally
    // and returns normally.
    EXPECT_FALSE(task.error());
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->state, CaptureSessionState::ended);
    EXPECT_FALSE(snapshot.microphoneIsMuted);
    EXPECT_TRUE(snapshot.finalizationPending) << "the stop's finalization is owed";
    EXPECT_EQ(bundle.transport->handshakes.callCount(), handshakesBefore) << "no network traffic for a stopped session";
    EXPECT_GE(bundle.transport->closes.callCount(), 1u);
    // Both sources are stopped exactly once, so the local end must not stop a source a second
    // time.
    EXPECT_EQ(bundle.microphone->stopCount(), 1u);
    EXPECT_EQ(bundle.meetingAudio->stopCount(), 1u);
    ASSERT_TRUE(bundle.persistence->stored());
    // The stored state has to keep the full intent, because the gateway has not been told of the
    // stop yet and the finalization still owed depends on it.
    EXPECT_EQ(bundle.persistence->stored()->stopIntent, intent);
    EXPECT_EQ(bundle.persistence->stored()->termination, CaptureTerminationReason::explicitStop);
    EXPECT_EQ(bundle.persistence->stored()->session.state, CaptureSessionState::ended);
    bundle.finish(controller);
}

TEST(CaptureSessionReconnectTests, ASourceNotCapturingIsRepairedWithoutATransportReconnect) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    // The failure is queued before the start, so it is the microphone's first start that fails.
    // The session still comes up, but degraded, with its transport working.
    bundle.microphone->starts.enqueueError(CaptureClientError::sourceNotResponding(CaptureSourceKind::microphone));
    auto controller = bundle.startedController();
    ASSERT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::degraded);
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    // The repaired microphone runs under epoch 2, so its audio can be told apart from that of the
    // first try.
    EXPECT_EQ(bundle.microphone->startedEpochs().back(), 2) << "the microphone was replaced";
    EXPECT_TRUE(bundle.diagnostics->details("gateway_reconnect").empty()) << "the transport was left alone";
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::active);
    bundle.finish(controller);
}

TEST(CaptureSessionReconnectTests, RefusedOutsideALiveSession) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    // The controller is made but not started, so there is no session to reconnect. The call has to
    // fail at once with invalidState and not wait for a session to appear.
    auto controller = bundle.makeController();
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(clientErrorCase(task.error()), Case::invalidState);
    bundle.finish(controller);
}

// ---- the network path -----------------------------------------------------------------------

TEST(CaptureSessionNetworkPathTests, ReactionSequences) {
    // An initially usable network is only logged.
    {
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        auto monitor = std::make_shared<ScriptedNetworkPathMonitor>(true);
        bundle.configuration.networkPathMonitor = monitor;
        scriptNumberedHandshakes(bundle);
        auto controller = bundle.startedController();
        EXPECT_EQ(bundle.diagnostics->details("network_path"), std::vector<std::string>{"satisfied=true"});
        // A satisfied report after a satisfied one changes nothing; two
        // unsatisfied ones in a row are each logged.
        monitor->report(true);
        monitor->report(false);
        monitor->report(false);
        bundle.runtime().runUntilIdle();
        // The four lines are the one from the start and one for each of the three reports.
        // Repeated reports are logged but cause no handshake, as the next check shows.
        EXPECT_EQ(bundle.diagnostics->count("network_path"), 4u);
        EXPECT_EQ(bundle.transport->handshakes.callCount(), 1u);
        bundle.finish(controller);
        EXPECT_GE(monitor->cancels(), 1);
        EXPECT_FALSE(monitor->report(true)) << "nothing listens after the controller's shutdown";
    }
    // Out, then back with no flight and no connection: drains that owe
    // delivery start, and their sends reconnect.
    {
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        auto monitor = std::make_shared<ScriptedNetworkPathMonitor>(true);
        bundle.configuration.networkPathMonitor = monitor;
        bundle.configuration.retryPolicy = CaptureRetryPolicy(2, 10, 10);
        scriptNumberedHandshakes(bundle);
        bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 1));
        for (int at = 0; at < 2; ++at) {
            bundle.transport->messages.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("down")));
        }
        // The queue is served in order, so this answer must come before the refusal below it.
        // Without it the refusal would hit the start's handshake and the session would never open.
        bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            return activeResponse(request, "token-1", CaptureGatewayCapabilities{});
        });
        bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("down")));
        auto controller = bundle.startedController();
        monitor->report(false);
        for (int step = 0; step < 10; ++step) {
            bundle.clocks.advance(10);
            bundle.runtime().runUntilIdle();
        }
        ASSERT_EQ(bundle.spool->records.size(), 1u) << "the drain gave up while the network is out";
        // The count is taken after the drain has given up, so any handshake beyond it comes from
        // the network's return.
        const size_t handshakesBefore = bundle.transport->handshakes.callCount();
        monitor->report(true);
        bundle.runtime().runUntilIdle();
        // The extra 100 ms lets the restarted drain get through its short pauses between attempts
        // before the spool is checked.
        bundle.clocks.advance(100);
        bundle.runtime().runUntilIdle();
        EXPECT_GT(bundle.transport->handshakes.callCount(), handshakesBefore) << "the returned network restarted delivery";
        EXPECT_TRUE(bundle.spool->records.empty());
        bundle.finish(controller);
    }
}

TEST(CaptureSessionNetworkPathTests, AReturningNetworkEndsAParkedBackoff) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    auto monitor = std::make_shared<ScriptedNetworkPathMonitor>(true);
    bundle.configuration.networkPathMonitor = monitor;
    bundle.configuration.retryPolicy = CaptureRetryPolicy(9, 10, 10);
    bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 1));
    scriptNumberedHandshakes(bundle);
    bundle.transport->messages.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy")));
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        return activeResponse(request, "token-1", CaptureGatewayCapabilities{});
    });
    bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("busy")));
    auto controller = bundle.startedController();
    // The network has to be reported out before it can return; a satisfied report that follows
    // another satisfied one would wake nothing.
    monitor->report(false);
    // Only 40 ms pass here, well short of the back-off's 1000 ms, so the later handshake cannot be
    // put down to the wait running out.
    for (int step = 0; step < 4; ++step) {
        bundle.clocks.advance(10);
        bundle.runtime().runUntilIdle();
    }
    ASSERT_EQ(withPrefix(bundle.diagnostics->details("gateway_reconnect"), "phase=backoff").size(), 1u)
        << "the second flight parks in its back-off";
    const size_t handshakesBefore = bundle.transport->handshakes.callCount();
    monitor->report(true);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.transport->handshakes.callCount(), handshakesBefore + 1) << "the back-off ended at once";
    EXPECT_TRUE(bundle.spool->records.empty());
    // The count restarted: a later failing flight goes without waiting.
    EXPECT_EQ(withPrefix(bundle.diagnostics->details("gateway_reconnect"), "phase=backoff").size(), 1u);
    bundle.finish(controller);
}

// A network return is remembered when it comes while a handshake is out. There is no wait to end
// at that moment and the running flight is left alone, but if that flight fails, the drains that
// owe delivery are started again without a back-off.
TEST(CaptureSessionNetworkPathTests, AReturnDuringAConnectingFlightRestartsDeliveryWhenItFails) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    auto monitor = std::make_shared<ScriptedNetworkPathMonitor>(true);
    bundle.configuration.networkPathMonitor = monitor;
    bundle.configuration.retryPolicy = CaptureRetryPolicy(1, 10, 10);
    scriptNumberedHandshakes(bundle);
    bundle.spool->records.push_back(pendingRecord("meeting-1", CaptureSourceKind::meetingAudio, 1));
    bundle.transport->messages.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("down")));
    auto controller = bundle.startedController();
    // With a limit of one attempt the drain stops for good after the failed send. Nothing would
    // deliver this record any more unless something starts the drain again.
    ASSERT_EQ(bundle.spool->records.size(), 1u) << "the drain gave up after its one attempt";
    auto held = bundle.transport->handshakes.enqueueSuspended();
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    // Both reports arrive while the handshake is held, so the network is back before the flight's
    // result is known.
    monitor->report(false);
    monitor->report(true);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.isFinished()) << "nothing parked, nothing woken";
    held.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("down")));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // The direct caller still gets the error of its own flight, even though the restarted drain
    // then connects on a new one.
    EXPECT_EQ(clientErrorCase(task.error()), Case::gatewayRetryable);
    EXPECT_TRUE(bundle.spool->records.empty()) << "the failure restarted the drain, which reconnected and delivered";
    EXPECT_TRUE(withPrefix(bundle.diagnostics->details("gateway_reconnect"), "phase=backoff").empty())
        << "the returned network skipped the next back-off";
    bundle.finish(controller);
}

}  // namespace
