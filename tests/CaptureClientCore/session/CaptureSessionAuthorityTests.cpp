// The connection authority on the virtual clock: the stale-refusal rule, the
// fences (once only, their journal failure, deadlines on what they wait
// for), credential rotation (delays, the credential checks, a terminal
// answer, the gate that lets reconnect() through a retry wait), control
// polling (its schedule, snapshot validation, a polled stop and the owed
// stop's recovery) and the admission of a consumed-session reconciliation.

#include <gtest/gtest.h>

#include "CaptureClientCore/session/CaptureReconnectBackoff.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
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

// ---- the stale-refusal rule -------------------------------------------------------------------

TEST(CaptureAuthorityStaleRefusalTests, Table) {
    using Token = std::optional<std::string>;
    // One case of the rule: inFlight says a replacement credential is on its way, current is the
    // token of the handoff held now, and attempt is the token the refused request was sent with.
    // An empty optional means there is no such token, which differs from an empty string.
    struct Row {
        const char* name;
        bool inFlight;
        Token current;
        Token attempt;
        bool stale;
    };
    // With nothing in flight the answer equals current != attempt on the two optionals: both empty
    // or both "a" gives a real refusal, one side empty or "b" against "a" gives a stale one. The
    // first row has equal tokens on purpose: they would count as real by that comparison, so it
    // shows that inFlight is looked at first and wins.
    const Row rows[] = {
        {"a credential on its way, whatever the tokens", true, "a", "a", true},
        {"no handoff and no attempt token", false, std::nullopt, std::nullopt, false},
        {"no handoff, an attempt token", false, std::nullopt, "a", true},
        {"a handoff, no attempt token", false, "a", std::nullopt, true},
        {"equal tokens", false, "a", "a", false},
        {"different tokens", false, "b", "a", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isStaleAuthorityRefusal(row.inFlight, row.current, row.attempt), row.stale);
    }
}

// ---- the fences -----------------------------------------------------------------------------------

TEST(CaptureSessionFenceTests, AuthorityFenceRunsOnceAndEndsTheSessionWithFinalizationOwed) {
    // The start uses up its own scripted handshake before the error is queued, so session_revoked
    // answers the reconnect. The refused request was sent with the session's current token and no
    // rotation is configured, which by the table above makes the refusal real and not stale.
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayTerminal(wire("session_revoked")));
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // The fence does not swallow the refusal: the reconnect task still ends with gatewayTerminal,
    // so a caller learns about the loss from the error as well as from the snapshot.
    EXPECT_EQ(clientErrorCase(task.error()), Case::gatewayTerminal);
    // The full list in order. The first call logs its origin while the lifecycle is still
    // reconnecting and then reports fenced. The second call enters with the lifecycle already
    // ended and logs skipped. An exact comparison is used so that a third call, or a second fenced
    // outcome, would show up as an extra or changed line.
    EXPECT_EQ(bundle.diagnostics->details("authority_fence"),
              (std::vector<std::string>{
                  "origin=reconnect lifecycle=reconnecting credential_expires_in_ms=none rotation_in_progress=false",
                  "outcome=fenced origin=reconnect",
                  "origin=drain lifecycle=ended credential_expires_in_ms=none rotation_in_progress=false",
                  "outcome=skipped origin=drain"}))
        << "the flight fenced; reconnect()'s own fence found it done";
    // The session is over locally but not on the gateway: ended together with finalizationPending.
    // No source is listed as capturing, and the delivery is not reported as degraded, since that
    // flag would suggest a connection that may still come back.
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->state, CaptureSessionState::ended);
    EXPECT_TRUE(snapshot.finalizationPending);
    EXPECT_TRUE(snapshot.capturingSources.empty());
    EXPECT_FALSE(snapshot.deliveryIsDegraded);
    // One stop per source although the fence was called twice. A count of 2 would mean that the
    // once-only rule covers the log lines but not the work behind them.
    EXPECT_EQ(bundle.microphone->stopCount(), 1u);
    EXPECT_EQ(bundle.meetingAudio->stopCount(), 1u);
    // The reason is stored twice, as the record's termination and inside the stop intent, and both
    // must name authorityLoss. Together with the spool's stop entry, this is what remains of the
    // owed finalization outside the controller's memory.
    ASSERT_TRUE(bundle.persistence->stored());
    EXPECT_EQ(bundle.persistence->stored()->termination, CaptureTerminationReason::authorityLoss);
    ASSERT_TRUE(bundle.persistence->stored()->stopIntent);
    EXPECT_EQ(bundle.persistence->stored()->stopIntent->reason, CaptureTerminationReason::authorityLoss);
    EXPECT_EQ(bundle.spool->stops.count("session-1"), 1u) << "the stop is journaled in the spool too";
    // The refused gateway session token is dropped, so that no later request can present it again.
    EXPECT_EQ(Probe::gatewaySessionToken(bundle, controller), std::nullopt);
    bundle.finish(controller);
}

TEST(CaptureSessionFenceTests, AuthorityFenceWhoseJournalFailsLeavesTheSessionInError) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    // Both failures are armed after startedController(): the start saves its own record and needs
    // a handshake that succeeds, so arming them earlier would break the start and never reach the
    // fence.
    bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayTerminal(wire("session_revoked")));
    bundle.persistence->failSaves(-1);
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // The order inside the fence matters here: the journal write comes before the outcome line, so
    // a failed save gives journal_failed and no fenced line at all. The drain's later call is
    // still skipped, which means the fence counts as used from its first call and not from its
    // first success.
    const auto lines = bundle.diagnostics->details("authority_fence");
    EXPECT_EQ(withPrefix(lines, "outcome=journal_failed").size(), 1u);
    EXPECT_TRUE(withPrefix(lines, "outcome=fenced").empty());
    EXPECT_EQ(withPrefix(lines, "outcome=skipped origin=drain").size(), 1u) << "once only, also after a failed journal";
    // With no durable stop the session must not look finished, so both the lifecycle and the
    // session state are error where the journaled fence gives ended. finalizationPending stays
    // true in both cases, because the gateway is owed the finalization whether or not the journal
    // could be written.
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::error);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->state, CaptureSessionState::error);
    EXPECT_TRUE(snapshot.finalizationPending);
    bundle.finish(controller);
}

TEST(CaptureSessionFenceTests, ProviderFenceRecordsTheFailureAndPutsTheSessionInError) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    // A provider failure takes another path than a refused authority. retryable is false, so the
    // handshake's error is final for this session and is not left to the reconnect's retries.
    CaptureProviderFailure failure;
    failure.schemaVersion = 1;
    failure.code = CaptureProviderFailureCode::unknown;
    failure.retryable = false;
    bundle.transport->handshakes.enqueueError(CaptureClientError::providerFailure(failure));
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error()) << "reconnect() returns normally after the provider fence";
    // Compare the authority fence above: there the session ends with a stop intent and a
    // finalization owed. Here the session is in error, nothing is owed, no stop is written to the
    // spool and the authority_fence log stays empty.
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::error);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->state, CaptureSessionState::error);
    EXPECT_FALSE(snapshot.finalizationPending);
    EXPECT_TRUE(bundle.spool->stops.empty()) << "no stop is journaled";
    EXPECT_TRUE(bundle.diagnostics->details("authority_fence").empty());
    EXPECT_EQ(bundle.microphone->stopCount(), 1u) << "the second fence (reconnect()'s) did nothing more";
    // The error state is persisted but without a stop intent. An intent here would record a stop
    // that nobody asked for, and it would contradict finalizationPending being false.
    ASSERT_TRUE(bundle.persistence->stored());
    EXPECT_EQ(bundle.persistence->stored()->session.state, CaptureSessionState::error);
    EXPECT_FALSE(bundle.persistence->stored()->stopIntent);
    bundle.finish(controller);
}

TEST(CaptureSessionFenceTests, FencesWaitOnSourcesAndTransportOnlyWithinDeadlines) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    // The microphone's stop and the transport's close are both held open. The application source
    // is left to stop normally, so the log can show that a hung source does not spoil the result
    // of the other one: microphone=timeout next to meeting_audio=ok.
    auto hungStop = bundle.microphone->stops.enqueueSuspended();
    auto hungClose = bundle.transport->closes.enqueueSuspended();
    bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayTerminal(wire("session_revoked")));
    auto task = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.isFinished()) << "the fence waits for the hung source stop...";
    // The two waits run one after the other: 5000 ms for the sources, then 3000 ms for the close,
    // 8000 ms in total. The task must still be running after the first 5000 ms. If the waits
    // overlapped, the close's deadline would have passed by then and the task would be finished.
    bundle.clocks.advance(5000);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.isFinished()) << "...then for the hung close";
    bundle.clocks.advance(3000);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished()) << "both within their deadlines";
    // The fence stops through the stop path's bounded members and logs as they do.
    const auto stopPath = bundle.diagnostics->details("stop_path");
    // The logged durations are the deadlines themselves, since both operations hang to the end:
    // 5000 for the sources and 3000 for the close. The second one is measured from the start of
    // the close and not from the start of the fence, or it would read 8000.
    EXPECT_EQ(withPrefix(stopPath, "phase=sources_stopped microphone=timeout meeting_audio=ok duration_ms=5000").size(), 1u);
    EXPECT_EQ(withPrefix(stopPath, "phase=transport_closed outcome=timeout duration_ms=3000").size(), 1u);
    EXPECT_TRUE(withPrefix(stopPath, "phase=drains_quiesced").empty()) << "drains ended in time: the fence logs no line";
    EXPECT_EQ(bundle.diagnostics->details("mix_lane_repair").size(), 2u) << "the lanes' repair counts, once, one per lane";
    EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
    // The held answers are released and the runtime is run once more, so that the operations the
    // fence stopped waiting for can end before the bundle is torn down. Their late results come
    // after the fence and do not change the outcome checked above.
    hungStop.resolve();
    hungClose.resolve();
    bundle.runtime().runUntilIdle();
    bundle.finish(controller);
}

// ---- credential rotation ---------------------------------------------------------------------------

struct RotationFixture {
    // Starts a controller whose credential expires expiresInMs from now. Rotation is due 60000 ms
    // before expiry, so the default of 90000 leaves it waiting for 30000 ms, while 60000 makes it
    // due at once and runs it inside this constructor. Answers for such a rotation must therefore
    // be queued by prepare; queuing them after construction is too late.
    explicit RotationFixture(int64_t expiresInMs = 90000, bool recoverer = false,
                             std::function<void(RotationFixture&)> prepare = {}) {
        authority = std::make_shared<ScriptedCredentialAuthority>();
        // prepare runs when the bundle and the authority exist but the controller does not. It may
        // queue answers and set parts of the configuration, such as the network monitor or the
        // retry sleeper. A rotator or retry policy set there would be overwritten by the
        // assignments that follow.
        if (prepare) prepare(*this);
        bundle.configuration.credentialRotator = authority;
        if (recoverer) bundle.configuration.credentialRecoverer = authority;
        // The second number is the first retry wait. The rotation tests below advance the clock by
        // exactly these 1000 ms to reach attempt 2.
        bundle.configuration.retryPolicy = CaptureRetryPolicy(5, 1000, 30000);
        scriptNumberedHandshakes(bundle);
        controller = bundle.makeController();
        // The expiry is taken from the virtual wall clock, which stands still unless a test
        // advances it. A start that takes many steps on the runtime therefore uses up none of the
        // credential's lifetime, and the logged delays are exact.
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        expiresAt = now + expiresInMs;
        CaptureHandoff handoff("session-1", "meeting-1", "bearer-1", std::nullopt, expiresAt,
                               {"handshake", "stream", "rotate", "stop"});
        // The start is spawned and the runtime run until nothing is ready, which also carries a
        // rotation that is due at once up to its first real wait. EXPECT is used for the results
        // because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        auto started = bundle.runtime().spawn([this, handoff]() -> awaitable<void> {
            co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery);
        });
        bundle.runtime().runUntilIdle();
        EXPECT_TRUE(started.isFinished());
        EXPECT_FALSE(started.error());
    }
    // Runs before any member is destroyed, while the controller, the bundle and its runtime are
    // all still there for finish() to use.
    ~RotationFixture() { bundle.finish(controller); }

    std::vector<std::string> lines() const { return bundle.diagnostics->details("credential_rotation"); }
    CaptureScopedCredential renewed(const std::string& token) const {
        // The lifetime of one hour counts from the moment of this call and not from the moment the
        // credential is used. A credential made at time 0 and handed out at 30000 ms has 3570000
        // ms left, which is the number the log shows in the renewal test.
        return ScriptedCredentialAuthority::renewed(token, bundle.clocks.wallClock()->nowMilliseconds() + 3'600'000);
    }

    // Declared first, so it is built before and destroyed after the authority and the controller,
    // both of which work with objects that the bundle owns or is configured with.
    CaptureSessionTestBundle bundle{{CaptureSourcePlan::microphoneAndApplication, Spool::plain}};
    std::shared_ptr<ScriptedCredentialAuthority> authority;
    std::shared_ptr<CaptureSessionController> controller;
    int64_t expiresAt = 0;
};

TEST(CaptureCredentialRotationTests, DelayTable) {
    struct Row {
        int64_t expiresInMs;
        int64_t delayMs;
    };
    // The delay is the time left minus 60000 ms, and never below 0: 90000 gives 30000, 60001 gives
    // 1, 60000 gives 0. Credentials with less than a minute left, or expired already (-5000), are
    // rotated at once instead of getting a negative wait.
    const Row rows[] = {{90000, 30000}, {60001, 1}, {60000, 0}, {30000, 0}, {0, 0}, {-5000, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expiresInMs);
        EXPECT_EQ(credentialRotationDelayMilliseconds(1'000'000 + row.expiresInMs, 1'000'000), row.delayMs);
    }
    // The largest expiry minus the smallest clock value does not fit in int64_t, and signed
    // overflow is undefined in C++. The difference must stop at the maximum before the 60000 ms
    // are taken off, which gives max - 60000.
    EXPECT_EQ(credentialRotationDelayMilliseconds(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()),
              std::numeric_limits<int64_t>::max() - 60000)
        << "an expiry too far to subtract saturates";
}

TEST(CaptureCredentialRotationTests, RenewsBeforeExpiryAndReconnectsWithTheNewToken) {
    RotationFixture fixture;
    ASSERT_FALSE(fixture.lines().empty());
    EXPECT_EQ(fixture.lines()[0], "phase=scheduled delay_ms=30000 expires_in_ms=90000");
    // The rotation is still 30000 ms away, so queuing the answer after construction is in time
    // here. The credential is made at time 0, and its remaining life is already 30000 ms shorter
    // when it is adopted.
    fixture.authority->rotations.enqueueValue(fixture.renewed("bearer-2"));
    // The two steps pin the exact moment: at 29999 ms nothing has been asked, and one more
    // millisecond brings the request. A single step of 30000 would also pass with a rotation that
    // comes too early.
    fixture.bundle.clocks.advance(29999);
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.authority->rotations.callCount(), 0u);
    fixture.bundle.clocks.advance(1);
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.authority->rotations.callCount(), 1u);
    // Two handshakes: the start's and the one made after the rotation. A renewed token does not
    // take effect on the open connection by itself; the session reconnects, and the bearer token
    // of that second call shows which credential was used.
    const auto handshakes = fixture.bundle.transport->handshakes.calls();
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(std::get<1>(handshakes[1]), "bearer-2") << "the re-handshake carries the new credential";
    const auto lines = fixture.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], "phase=begin attempt=1");
    // The numbers follow from each other: 3600000 - 30000 = 3570000 ms left on adoption, and
    // 3570000 - 60000 = 3510000 ms until the next rotation. The second scheduled line shows that
    // one run of the loop arms the next one.
    EXPECT_EQ(lines[2], "phase=rotated disposition=active expires_in_ms=3570000");
    EXPECT_EQ(lines[3], "phase=reconnect outcome=success");
    EXPECT_EQ(lines[4], "phase=scheduled delay_ms=3510000 expires_in_ms=3570000") << "the next rotation is armed";
    auto handoff = Probe::handoff(fixture.bundle, fixture.controller);
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->bearerToken, "bearer-2");
    EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).lifecycle, CaptureClientLifecycle::active);
}

TEST(CaptureCredentialRotationTests, CredentialVariationTable) {
    // change alters one property of an otherwise valid credential, so a refusal can come from
    // nothing else. now is the clock's value when the rotation asks, since no time passes between
    // the two. outcome is compared with the disposition written in the log, except for "refused",
    // which has lines of its own.
    struct Row {
        const char* name;
        std::function<void(CaptureScopedCredential&, int64_t now)> change;
        const char* outcome;  // "active", "stopOnly" or "refused"
    };
    // An accepted credential has one of two forms. A full one must allow rotate and stop, name the
    // same session, meeting, installation and protocol, carry a new non-empty token and expire
    // later than now; an expiry equal to now is too late. A stop-only one has exactly session_read
    // and stop, in any order and with repeats ignored. An observer binding is refused when the
    // handoff has none.
    const Row rows[] = {
        {"a valid credential", [](CaptureScopedCredential&, int64_t) {}, "active"},
        {"exactly session_read and stop, duplicated",
         [](CaptureScopedCredential& c, int64_t) { c.allowedOperations = {"stop", "session_read", "stop"}; }, "stopOnly"},
        {"no rotate", [](CaptureScopedCredential& c, int64_t) { c.allowedOperations = {"handshake", "stream", "stop"}; },
         "refused"},
        {"no stop", [](CaptureScopedCredential& c, int64_t) { c.allowedOperations = {"handshake", "stream", "rotate"}; },
         "refused"},
        {"the same token", [](CaptureScopedCredential& c, int64_t) { c.accessToken = "bearer-1"; }, "refused"},
        {"an empty token", [](CaptureScopedCredential& c, int64_t) { c.accessToken.clear(); }, "refused"},
        {"expiring now", [](CaptureScopedCredential& c, int64_t now) { c.expiresAt = now; }, "refused"},
        {"another session", [](CaptureScopedCredential& c, int64_t) { c.sessionId = "session-2"; }, "refused"},
        {"another meeting", [](CaptureScopedCredential& c, int64_t) { c.meetingId = "meeting-2"; }, "refused"},
        {"another installation", [](CaptureScopedCredential& c, int64_t) { c.installId = "installation-2"; }, "refused"},
        {"another protocol", [](CaptureScopedCredential& c, int64_t) { c.protocolVersion = 2; }, "refused"},
        {"an observer binding the handoff lacks",
         [](CaptureScopedCredential& c, int64_t) {
             c.observerBinding = CaptureMeetingObserverBinding{};
         },
         "refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With 60000 ms the rotation is due at once and happens inside the fixture's constructor,
        // so the altered credential is queued through prepare. Capturing row by reference is
        // sound, because prepare is called during construction and not kept for later use.
        RotationFixture fixture(60000, false, [&row](RotationFixture& f) {
            const int64_t now = f.bundle.clocks.wallClock()->nowMilliseconds();
            CaptureScopedCredential credential = f.renewed("bearer-2");
            row.change(credential, now);
            f.authority->rotations.enqueueValue(credential);
        });
        fixture.bundle.runtime().runUntilIdle();
        const auto lines = fixture.lines();
        const std::string outcome = row.outcome;
        if (outcome == "refused") {
            // The third line is the first to depend on the credential: scheduled comes first, then
            // begin, then the result. The checks that refuse a credential share one error, code 6,
            // so the log tells that it was refused but not by which rule. rotated=false means the
            // retry has to ask for a credential again.
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[2], "phase=reconnect outcome=failure code=domain=CaptureClientCore.CaptureHandoffError "
                                "code=6 rotated=false");
            // A refused credential does not end the session. The old token stays in place and the
            // lifecycle becomes degraded, leaving the rotation to its retries. The handshake count
            // of 1 is the start's own.
            const CaptureClientSnapshot snapshot = snapshotNow(fixture.bundle, fixture.controller);
            EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::degraded) << "a refused credential degrades";
            EXPECT_TRUE(snapshot.deliveryIsDegraded);
            EXPECT_EQ(fixture.bundle.transport->handshakes.callCount(), 1u) << "nothing is adopted";
        } else {
            ASSERT_GE(lines.size(), 3u);
            // rfind with position 0 tests for a prefix. The rest of the line holds the remaining
            // lifetime, which this table leaves out of the comparison.
            EXPECT_EQ(lines[2].rfind("phase=rotated disposition=" + outcome + " ", 0), 0u) << lines[2];
            if (outcome == "stopOnly") {
                // A stop-only credential cannot be rotated again or used to stream, so the
                // rotation loop exits instead of arming another run. The connection made earlier
                // stays as it is, and the lifecycle remains active.
                EXPECT_EQ(lines.back(), "phase=exit reason=stop_only lifecycle=active");
                EXPECT_EQ(fixture.bundle.transport->handshakes.callCount(), 1u) << "no reconnect for a stop-only credential";
            } else {
                EXPECT_EQ(fixture.bundle.transport->handshakes.callCount(), 2u);
            }
        }
    }
}

TEST(CaptureCredentialRotationTests, RetriesWithThePolicyAndReconnectOnlyAfterARotatedFailure) {
    RotationFixture fixture(60000, false, [](RotationFixture& f) {
        // Order of the answers: the rotation succeeds, the start's handshake succeeds, the
        // rotation's handshake is refused with busy. A later handshake finds this queue empty and
        // falls back to the numbered answers that the fixture scripts after prepare, which is how
        // attempt 2 succeeds.
        f.authority->rotations.enqueueValue(f.renewed("bearer-2"));
        // The start's handshake answers; the rotation's is refused once.
        f.bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&,
                                                  const int64_t&) { return activeResponse(request, "token-a"); });
        f.bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayRetryable(wire("busy")));
    });
    fixture.bundle.runtime().runUntilIdle();
    auto lines = fixture.lines();
    ASSERT_GE(lines.size(), 4u);
    // Index 3, because the rotation itself worked and logged its rotated line at index 2.
    // rotated=true records that the new credential is already adopted and only the connection is
    // missing, and the retry uses this to choose what to repeat.
    EXPECT_EQ(lines[3], "phase=reconnect outcome=failure code=gateway_retryable(busy) rotated=true");
    EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).deliveryRecoveryIsPending, true);
    // Attempt 2 goes straight from begin to the reconnect's success, with no second rotated line,
    // and the authority has still been called once. Asking again would use up another credential
    // for what was a connection failure.
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    lines = fixture.lines();
    EXPECT_EQ(lines[4], "phase=begin attempt=2");
    EXPECT_EQ(lines[5], "phase=reconnect outcome=success") << "the rotated credential is only reconnected";
    EXPECT_EQ(fixture.authority->rotations.callCount(), 1u);
    EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).lifecycle, CaptureClientLifecycle::active);
}

TEST(CaptureCredentialRotationTests, ASessionTerminalAnswerFencesWithOriginRotation) {
    RotationFixture fixture(60000, true, [](RotationFixture& f) {
        // Rotation fails in a way that could be retried, and then the recoverer, which is
        // configured because the second argument is true, says that the session is over. The
        // verdict that counts is the recoverer's: its terminal answer fences, where the transport
        // failure alone would have led to a retry wait.
        f.authority->rotations.enqueueError(CaptureHandoffError::transportFailure());
        f.authority->refreshes.enqueueError(CaptureHandoffError::sessionTerminal("session-1"));
    });
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.authority->refreshes.callCount(), 1u) << "the recoverer is asked when rotation fails";
    const auto lines = fixture.lines();
    // Code 1 belongs to the recoverer's error. The rotation's own transport failure gets no line
    // of its own, so someone reading the log sees one failure per attempt with the error that
    // decided it.
    EXPECT_EQ(lines[2], "phase=reconnect outcome=failure code=domain=CaptureClientCore.CaptureHandoffError code=1 "
                        "rotated=false")
        << "one failure line, naming the recoverer's error";
    EXPECT_EQ(withPrefix(fixture.bundle.diagnostics->details("authority_fence"), "outcome=").back(),
              "outcome=fenced origin=rotation");
    EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).lifecycle, CaptureClientLifecycle::ended);
    // 1000 ms is the policy's first retry delay. If the sleeper's last recorded wait were 1000,
    // the loop would have gone on to a retry after the fence had ended the session.
    EXPECT_TRUE(fixture.bundle.retrySleeper->waits().empty() ||
                fixture.bundle.retrySleeper->waits().back() != 1000)
        << "no retry wait after a fence";
}

TEST(CaptureCredentialRotationTests, AWaitingRetryHoldsNeitherReconnectNorTheStaleRule) {
    // No rotation answer is queued, so the first attempt fails and the loop parks in its 1000 ms
    // wait. The clock is not advanced in this test, so what follows happens inside that wait.
    RotationFixture fixture(60000);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_EQ(withPrefix(fixture.lines(), "phase=reconnect outcome=failure").size(), 1u);
    // The run waits 1000 ms to retry: reconnect() goes through meanwhile...
    auto task = spawnReconnect(fixture.bundle, fixture.controller);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished()) << "reconnect() is not held across the rotation's retry wait";
    EXPECT_FALSE(task.error());
    // ...and a refusal for the current token is a real loss of authority.
    fixture.bundle.transport->handshakes.enqueueError(CaptureClientError::gatewayTerminal(wire("session_revoked")));
    // The handoff still holds bearer-1, as the failed rotation replaced nothing, and a waiting
    // retry does not count as a credential on its way. The refused token therefore equals the
    // current one, the refusal is real and the session is fenced. Were the wait counted as in
    // flight, a revoked session would live on from retry to retry.
    auto refused = spawnReconnect(fixture.bundle, fixture.controller);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(refused.isFinished());
    EXPECT_EQ(clientErrorCase(refused.error()), Case::gatewayTerminal);
    EXPECT_EQ(withPrefix(fixture.bundle.diagnostics->details("authority_fence"), "outcome=fenced").size(), 1u);
}

TEST(CaptureCredentialRotationTests, AReturningNetworkEndsTheParkedRetry) {
    auto monitor = std::make_shared<ScriptedNetworkPathMonitor>(true);
    RotationFixture fixture(60000, false, [monitor](RotationFixture& f) {
        f.bundle.configuration.networkPathMonitor = monitor;
        // The first answer fails and sends the loop into its retry wait, and the second is there
        // for the attempt that the network's return sets off. The monitor begins with the path up,
        // so the test must report it down before reporting it up again, to produce a return and
        // not a repeat of the known state.
        f.authority->rotations.enqueueError(CaptureHandoffError::transportFailure());
        f.authority->rotations.enqueueValue(f.renewed("bearer-2"));
    });
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_EQ(withPrefix(fixture.lines(), "phase=begin").size(), 1u) << "parked in its 1000 ms retry wait";
    monitor->report(false);
    monitor->report(true);
    // The clock is not advanced before this run, so the 1000 ms cannot have passed: a second begin
    // line can only come from the wait being cut short.
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(withPrefix(fixture.lines(), "phase=begin").size(), 2u) << "the wait ended without time passing";
    EXPECT_EQ(withPrefix(fixture.lines(), "phase=reconnect outcome=success").size(), 1u);
    auto handoff = Probe::handoff(fixture.bundle, fixture.controller);
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->bearerToken, "bearer-2");
}

TEST(CaptureCredentialRotationTests, WithoutAnInjectedSleeperRetriesStillWaitOnTheClock) {
    // The sleeper is removed before the controller is built. The loop must then fall back to a
    // wait on the clock. If a missing sleeper meant no wait, the failed attempts would follow each
    // other inside one runUntilIdle() and the first count would be more than 1.
    RotationFixture fixture(60000, false, [](RotationFixture& f) { f.bundle.configuration.retrySleeper = nullptr; });
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(withPrefix(fixture.lines(), "phase=begin").size(), 1u) << "no retry loop spins on the strand";
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(withPrefix(fixture.lines(), "phase=begin").size(), 2u);
}

// The session's first drain sends a backlog of two frames; the rotation's
// close fails the first frame's reply, and the drain waits its 1000 ms to
// retry. With a close that takes 2000 ms, the retry comes first and waits on
// a reconnect whose handshake hangs, so the rotation's quiesce gives up on it
// after its 5000 ms and the rotation's reconnect starts the source's next
// drain, which sends the backlog again. The hung drain ends while that one
// waits for its first frame's reply, the microphone's next chunk (3) having
// asked for the drain meanwhile. It must end as a drain no slot holds: the
// sends are the control's (the same order with a close that answers at once:
// frame 1 failed by the close, then 1, 2 and 3 by the next drain, each once),
// and a shutdown while the next drain waits cancels and joins it.
TEST(CaptureCredentialRotationTests, ADrainTheRotationsQuiesceGaveUpOnLeavesTheNextDrainAlone) {
    // What one run leaves behind: the sequence numbers in the order in which they went out,
    // resends included; whether shutdown() cancelled the send that was being waited for; and the
    // last line logged about quiescing the drains, or "none" when it ended in time and logged
    // nothing.
    struct Outcome {
        std::vector<int64_t> sentSequences;
        bool shutdownEndedTheWaitingDrain = false;
        std::string quiesce;
    };
    // One script serves three runs. slowClose makes the old drain outlive the quiesce, and without
    // it the run is the control. shutDownWhileWaiting ends the controller while the next drain
    // still waits for its first reply.
    const auto run = [](bool slowClose, bool shutDownWhileWaiting) {
        Outcome outcome;
        FakeSuspendedAnswer<CaptureGatewayMessage> failedByTheClose;
        FakeSuspendedAnswer<CaptureGatewayMessage> nextDrainsFirstFrame;
        RotationFixture fixture(90000, false, [&](RotationFixture& f) {
            // The backlog and the two held replies must exist before the controller starts, since
            // its first drain begins during the fixture's construction. The first held reply
            // belongs to that drain, the second to the first frame sent after the rotation.
            for (int64_t sequence : {1, 2}) {
                f.bundle.spool->records.push_back(pendingSpoolRecord("mic-1", CaptureSourceKind::microphone, sequence,
                                                                     {.audioBytes = 3200, .timestamped = true}));
            }
            failedByTheClose = f.bundle.transport->messages.enqueueSuspended();
            nextDrainsFirstFrame = f.bundle.transport->messages.enqueueSuspended();
        });
        CaptureSessionTestBundle& bundle = fixture.bundle;
        // Advances in steps of 250 ms and stops as soon as the condition holds, so it overshoots
        // by less than one step. The limit is 80 steps, or 20000 ms, which covers the 1000 ms
        // retry and the 5000 ms quiesce; a condition that never comes ends as a failed expectation
        // and not as a hang.
        const auto advanceUntil = [&](const std::function<bool()>& reached) {
            for (int step = 0; step < 80 && !reached(); ++step) {
                bundle.clocks.advance(250);
                bundle.runtime().runUntilIdle();
            }
            return reached();
        };
        EXPECT_TRUE(failedByTheClose.isWaiting()) << "the first drain sends the backlog";
        // Queued now, because the rotation is due 30000 ms after the start (90000 - 60000). The
        // close and handshake handles below are filled in for the slow run alone; in the other run
        // they stay empty and are not touched.
        fixture.authority->rotations.enqueueValue(fixture.renewed("bearer-2"));
        FakeSuspendedAnswer<void> close;
        FakeSuspendedAnswer<CaptureHandshakeResponse> hungHandshake;
        if (slowClose) {
            // Queued after the start has used its own handshake, so the next one, made by the
            // drain's retry, gets the hanging answer. It ignores cancellation on purpose: a
            // handshake that ended when cancelled would let the drain finish within the quiesce,
            // and the situation under test would not arise.
            close = bundle.transport->closes.enqueueSuspended();
            hungHandshake = bundle.transport->handshakes.enqueueIgnoringCancellation();
        }
        bundle.clocks.advance(30000);
        bundle.runtime().runUntilIdle();
        EXPECT_TRUE(failedByTheClose.isSettled()) << "the rotation began and its close failed the frame";
        if (slowClose) {
            // The failed frame's drain waits 1000 ms and then asks for a reconnect while the close
            // is still held. A further 1000 ms pass before the close is released, so it took about
            // 2000 ms in all and the retry clearly came first.
            EXPECT_TRUE(advanceUntil([&] { return hungHandshake.wasCalled(); })) << "the drain retried during the close";
            bundle.clocks.advance(1000);
            bundle.runtime().runUntilIdle();
            close.resolve();
            bundle.runtime().runUntilIdle();
        }
        // In the slow run this passes over the quiesce's whole 5000 ms, after which the rotation
        // goes on without the old drain. From here on, two drains of the same source exist: the
        // abandoned one in its hung handshake and the new one waiting for a reply.
        EXPECT_TRUE(advanceUntil([&] { return nextDrainsFirstFrame.isWaiting(); })) << "the rotation's next drain sends";
        // The microphone's next chunk asks for the drain meanwhile.
        EXPECT_TRUE(bundle.microphone->deliver(audioChunkAt(200)));
        bundle.runtime().runUntilIdle();
        if (slowClose) {
            // The abandoned drain ends now, while the new one is waiting and another chunk has
            // asked for draining. If its end were taken for the end of the source's current drain,
            // a further drain could start beside the waiting one and send frames a second time.
            hungHandshake.fail(CaptureClientError::gatewayRetryable(wire("busy")));
            bundle.runtime().runUntilIdle();
        }
        bundle.clocks.advance(250);
        bundle.runtime().runUntilIdle();
        if (shutDownWhileWaiting) {
            // The flag is read straight after shutdown() returns and before the reply is resolved
            // below. It is true only when the shutdown reached the new drain itself, which needs
            // that drain to be still registered as the source's own.
            bundle.run([&]() -> awaitable<void> { co_await fixture.controller->shutdown(); });
            outcome.shutdownEndedTheWaitingDrain = nextDrainsFirstFrame.wasCancelled();
        }
        // Index 1 is the second send: index 0 was failed by the close. The acknowledgement is
        // built from the frame actually sent and covers exactly its sequence, from and to being
        // the same, so it does not confirm frame 2 by accident.
        const CaptureIngestFrame waiting = std::get<0>(bundle.transport->messages.calls().at(1));
        nextDrainsFirstFrame.resolve(CaptureGatewayMessage::acknowledgement(CaptureIngestAck(
            "ack", 1, waiting.sessionId, waiting.sourceId, waiting.sequence, waiting.sequence, waiting.eventId)));
        // Four steps of 250 ms give the drain another second to send what is left, and in the
        // shutdown run they give a wrongly surviving drain the same chance to show itself.
        for (int step = 0; step < 4; ++step) {
            bundle.clocks.advance(250);
            bundle.runtime().runUntilIdle();
        }
        for (const auto& call : bundle.transport->messages.calls()) outcome.sentSequences.push_back(std::get<0>(call).sequence);
        const auto quiesced = withPrefix(bundle.diagnostics->details("stop_path"), "phase=drains_quiesced");
        outcome.quiesce = quiesced.empty() ? "none" : quiesced.back();
        return outcome;
    };
    const Outcome control = run(false, false);
    // 1 is sent and failed by the close, then 1, 2 and 3 go out once each, 3 being the chunk
    // delivered while frame 1 was waiting. The slow run is compared with this list and not with
    // numbers of its own, so the hung drain may leave no trace in what is sent.
    EXPECT_EQ(control.sentSequences, (std::vector<int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(control.quiesce, "none") << "the control's quiesce ends in time";
    const Outcome slow = run(true, false);
    EXPECT_EQ(slow.quiesce, "phase=drains_quiesced outcome=timeout duration_ms=5000");
    EXPECT_EQ(slow.sentSequences, control.sentSequences) << "one drain of the source runs at a time";
    const Outcome shutDown = run(true, true);
    EXPECT_TRUE(shutDown.shutdownEndedTheWaitingDrain) << "the shutdown cancels and joins the source's drain";
    // The two sends of frame 1 happened before the shutdown. Frames 2 and 3 are missing because
    // the cancelled drain does not go on, even though a positive reply to frame 1 is resolved
    // afterwards.
    EXPECT_EQ(shutDown.sentSequences, (std::vector<int64_t>{1, 1})) << "nothing is sent after the shutdown";
}

// ---- control polling ---------------------------------------------------------------------------------

struct PollFixture {
    // Prepares a controller that polls but does not start it. A test changes the configuration or
    // queues polls between construction and start(), because the controller is built inside
    // start(). The poll waits have a recording sleeper of their own, so they are not mixed with
    // the retry waits of drains or rotations.
    explicit PollFixture(CaptureRetryPolicy retry = CaptureRetryPolicy(3, 1000, 8000)) {
        pollSleeper = std::make_shared<RecordingRetrySleeper>(bundle.runtime());
        bundle.configuration.controlPoller = bundle.transport;
        bundle.configuration.controlPollSleeper = pollSleeper;
        bundle.configuration.retryPolicy = retry;
        // The schedule tests run on the stop-path policy's defaults.
        EXPECT_EQ(bundle.configuration.stopPathPolicy, CaptureStopPathPolicy::defaultPolicy());
        scriptNumberedHandshakes(bundle);
        // The fallback for polls that find nothing queued: an active session with no stop, which
        // is accepted and changes nothing. Tests that care about a certain poll queue its answer
        // in front of this one.
        bundle.transport->polls.setDefault([](const std::string&, const std::string&) { return activeSnapshot(); });
    }
    // Without a handoff the bundle starts its usual session. With one, the start is spawned here
    // so that a test can choose the expiry, which decides when a rotation is due. Either way the
    // controller is running on return.
    void start(std::optional<CaptureHandoff> handoff = std::nullopt) {
        if (!handoff) {
            controller = bundle.startedController();
            return;
        }
        controller = bundle.makeController();
        auto started = bundle.runtime().spawn([this, handoff]() -> awaitable<void> {
            co_await controller->start(*handoff, CaptureSessionRestorePolicy::crashRecovery);
        });
        bundle.runtime().runUntilIdle();
        EXPECT_TRUE(started.isFinished());
        EXPECT_FALSE(started.error());
    }
    ~PollFixture() {
        // The controller is null when a test stops before start(), and then there is nothing to
        // finish.
        if (controller) bundle.finish(controller);
    }
    std::vector<std::string> lines() const { return bundle.diagnostics->details("control_poll"); }

    CaptureSessionTestBundle bundle{{CaptureSourcePlan::microphoneAndApplication, Spool::plain}};
    std::shared_ptr<RecordingRetrySleeper> pollSleeper;
    std::shared_ptr<CaptureSessionController> controller;
};

// A stop as the gateway sends it, for session-1. The request time of 4242 is an arbitrary value
// that can be recognised later: it must arrive in the stored stop intent, which shows that the
// gateway's time is journaled and not the local clock's.
CaptureStopControlMessage stopControl(CaptureStopFinalization finalization) {
    CaptureStopControlMessage control;
    control.type = "control";
    control.protocolVersion = 1;
    control.command = "stop";
    control.sessionId = "session-1";
    control.stopRequestedAt = 4242;
    control.finalization = finalization;
    return control;
}

// The flag, the state and the control are set together, because a snapshot with one of them
// missing fails validation. The caller still chooses a finalization and a state that fit:
// awaitingClientStop goes with stopping, and complete or pending with ended.
CaptureSessionControlSnapshot stoppedSnapshot(CaptureStopFinalization finalization, CaptureSessionState state) {
    CaptureSessionControlSnapshot snapshot = activeSnapshot();
    snapshot.stopRequested = true;
    snapshot.state = state;
    snapshot.control = stopControl(finalization);
    return snapshot;
}

// A session that starts without a connection: the start's handshake is the
// only one answered, and the one frame owed fails its send.
void startDisconnected(PollFixture& fixture, std::optional<CaptureHandoff> handoff = std::nullopt,
                       bool drainGivesUpAtOnce = true) {
    // A single attempt with a 10 ms delay makes the drain give up at once instead of reconnecting
    // for a while. It replaces the policy the fixture was built with, so a test that measures its
    // own policy must pass false for drainGivesUpAtOnce.
    if (drainGivesUpAtOnce) fixture.bundle.configuration.retryPolicy = CaptureRetryPolicy(1, 10, 10);
    fixture.bundle.spool->records.push_back([] {
        CaptureSpoolRecord record;
        record.sessionId = "session-1";
        record.meetingId = "meeting-1";
        record.sourceId = "mic-1";
        record.sourceKind = CaptureSourceKind::microphone;
        record.sourceEpoch = 1;
        record.sequence = 1;
        record.eventId = "session-1:mic-1:e1:s1";
        record.audio = std::vector<uint8_t>(3200, 1);
        return record;
    }());
    // The one frame in the spool fails its send, which is what makes the session lose its
    // connection. An empty spool would leave nothing to send, and the session would stay connected
    // and poll at the slow rate.
    fixture.bundle.transport->messages.enqueueError(CaptureClientError::gatewayRetryable(wire("down")));
    fixture.start(handoff);
    // Set after the start, whose own handshake has to succeed. From here on a reconnect finds the
    // gateway down, unless a test queues something else, so the session stays on the disconnected
    // schedule.
    fixture.bundle.transport->handshakes.setDefault(
        [](const CaptureHandshakeRequest&, const std::string&, const int64_t&) -> CaptureHandshakeResponse {
            throw CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("down"));
        });
    fixture.bundle.runtime().runUntilIdle();
}

TEST(CaptureControlPollTests, DisconnectedScheduleDoublesToTheCap) {
    PollFixture fixture;
    startDisconnected(fixture);
    // Steps of one second, with the runtime run after each, let a wait end at its own time and the
    // next one begin there. The waits start at 0, 1000, 3000, 7000, 15000 and 25000 ms, so 40
    // steps are enough to record the first six.
    for (int step = 0; step < 40; ++step) {
        fixture.bundle.clocks.advance(1000);
        fixture.bundle.runtime().runUntilIdle();
    }
    std::vector<int64_t> waits = fixture.pollSleeper->waits();
    ASSERT_GE(waits.size(), 6u);
    waits.resize(6);
    // The wait doubles from interval_ms and stops at max_interval_ms: after 8000 comes 10000 and
    // not 16000, and it stays there. The list is cut to six because later waits depend only on how
    // long the loop above runs.
    EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 10000, 10000}));
    EXPECT_EQ(fixture.lines()[0], "phase=start interval_ms=1000 max_interval_ms=10000 connected_interval_ms=60000");
}

TEST(CaptureControlPollTests, FailedPollsBackOffWithTheRetryPolicyAndASuccessResets) {
    PollFixture fixture(CaptureRetryPolicy(5, 3000, 20000));
    // The three failures are queued before the start, so the first polls get them and the fourth
    // finds the active default. The last argument of startDisconnected() keeps the policy of 3000
    // ms doubling to at most 20000, which the waits below are computed from.
    for (int at = 0; at < 3; ++at) fixture.bundle.transport->polls.enqueueError(CaptureClientError::gatewayRetryable(wire("busy")));
    startDisconnected(fixture, std::nullopt, false);
    for (int step = 0; step < 40; ++step) {
        fixture.bundle.clocks.advance(1000);
        fixture.bundle.runtime().runUntilIdle();
    }
    std::vector<int64_t> waits = fixture.pollSleeper->waits();
    ASSERT_GE(waits.size(), 5u);
    waits.resize(5);
    // 1000 (fails: max(2000, 3000)), 3000 (fails: max(6000, 6000)), 6000
    // (fails: max(10000, 12000) capped), then a success keeps the doubled
    // interval at the cap.
    EXPECT_EQ(waits, (std::vector<int64_t>{1000, 3000, 6000, 10000, 10000}));
    // The line holds what the stale rule needs: whether the token used is still the current one,
    // and whether a rotation was running. busy is retryable, so it fences nothing and the
    // lifecycle stays degraded.
    const auto failures = withPrefix(fixture.lines(), "outcome=failure");
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0], "outcome=failure code=gateway_retryable(busy) bearer_current=true rotation_in_progress=false "
                           "lifecycle=degraded");
}

TEST(CaptureControlPollTests, ConnectedWithoutAConnectedIntervalPollsNothing) {
    PollFixture fixture;
    // Must be set before start(), which builds the controller from the configuration. Empty means
    // no polling while connected; the 120000 ms that follow are twice the default connected
    // interval of 60000, so a default left in force would show as polls.
    fixture.bundle.configuration.stopPathPolicy.connectedPollIntervalMs = std::nullopt;
    fixture.start();
    fixture.bundle.clocks.advance(120000);
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.bundle.transport->polls.callCount(), 0u);
}

TEST(CaptureControlPollTests, ConnectedIntervalIsWaitedInSlices) {
    PollFixture fixture;
    fixture.start();
    // The poll comes at 60000 ms and not before: none at 59000, one after the next 1000. The
    // sleeper shows that the minute is made of 60 waits of 1000 ms, the base interval, and not of
    // one long wait.
    fixture.bundle.clocks.advance(59000);
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.bundle.transport->polls.callCount(), 0u);
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.bundle.transport->polls.callCount(), 1u);
    const std::vector<int64_t> waits = fixture.pollSleeper->waits();
    ASSERT_GE(waits.size(), 60u);
    EXPECT_TRUE(std::all_of(waits.begin(), waits.begin() + 60, [](int64_t wait) { return wait == 1000; }));
}

TEST(CaptureControlPollTests, SnapshotValidationTable) {
    struct Row {
        const char* name;
        std::function<CaptureSessionControlSnapshot()> snapshot;
        bool valid;
    };
    // The two accepted rows show that a session without a stop may be active or degraded. The
    // others start from a valid snapshot and break one rule: identity, protocol, a poll-after of
    // at least 1, a stop flag, state and control that agree, a finalization that fits the state,
    // equal request times (1 against 4242) and no acknowledgement inside a control.
    const Row rows[] = {
        {"an active session", [] { return activeSnapshot(); }, true},
        {"a degraded session", [] { auto s = activeSnapshot(); s.state = CaptureSessionState::degraded; return s; }, true},
        {"protocol 2", [] { auto s = activeSnapshot(); s.protocolVersion = 2; return s; }, false},
        {"another session", [] { auto s = activeSnapshot(); s.sessionId = "session-2"; return s; }, false},
        {"another meeting", [] { auto s = activeSnapshot(); s.meetingId = "meeting-2"; return s; }, false},
        {"no poll-after", [] { auto s = activeSnapshot(); s.controlPollAfterMs = 0; return s; }, false},
        {"a control without a stop", [] { auto s = activeSnapshot(); s.control = stopControl(CaptureStopFinalization::awaitingClientStop); return s; }, false},
        {"stopping without a stop requested", [] { auto s = activeSnapshot(); s.state = CaptureSessionState::stopping; return s; }, false},
        {"a stop without its control", [] { auto s = activeSnapshot(); s.stopRequested = true; s.state = CaptureSessionState::stopping; return s; }, false},
        {"awaiting the client but ended", [] { return stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::ended); }, false},
        {"stop times that disagree", [] { auto s = stoppedSnapshot(CaptureStopFinalization::complete, CaptureSessionState::ended); s.stopRequestedAt = 1; return s; }, false},
        {"a control with an acknowledgement", [] {
             auto s = stoppedSnapshot(CaptureStopFinalization::complete, CaptureSessionState::ended);
             s.control->acknowledgement = CaptureIngestAck("ack", 1, "session-1", "mic-1", 1, 1, "session-1:mic-1:e1:s1");
             return s;
         }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PollFixture fixture;
        // Queued before the session starts, so the first poll, due after 1000 ms, takes it. The
        // next wait is 2000 ms, so exactly one poll has been made when the result is checked.
        fixture.bundle.transport->polls.enqueueValue(row.snapshot());
        startDisconnected(fixture);
        fixture.bundle.clocks.advance(1000);
        fixture.bundle.runtime().runUntilIdle();
        ASSERT_EQ(fixture.bundle.transport->polls.callCount(), 1u);
        const auto failures = withPrefix(fixture.lines(), "outcome=failure");
        if (row.valid) {
            EXPECT_TRUE(failures.empty());
        } else {
            // An invalid snapshot is logged as a failed poll with a protocol mismatch and then
            // dropped as a whole. Even when it claims a stop, nothing reaches the spool, so a
            // malformed answer cannot end a recording.
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].rfind("outcome=failure code=transportProtocolMismatch ", 0), 0u) << failures[0];
        }
        EXPECT_TRUE(fixture.bundle.spool->stops.empty()) << "an invalid snapshot stops nothing";
    }
}

TEST(CaptureControlPollTests, APolledTerminalStateEndsTheSession) {
    // The gateway has ended the session by itself in both cases, so the client adopts that end.
    // The finalization value decides one thing: pending leaves finalizationPending set, complete
    // clears it. The stop is journaled either way, with the gateway's 4242 as its time.
    for (CaptureStopFinalization finalization : {CaptureStopFinalization::complete, CaptureStopFinalization::pending}) {
        const bool pending = finalization == CaptureStopFinalization::pending;
        SCOPED_TRACE(pending ? "pending" : "complete");
        PollFixture fixture;
        fixture.bundle.transport->polls.enqueueValue(stoppedSnapshot(finalization, CaptureSessionState::ended));
        startDisconnected(fixture);
        fixture.bundle.clocks.advance(1000);
        fixture.bundle.runtime().runUntilIdle();
        const CaptureClientSnapshot snapshot = snapshotNow(fixture.bundle, fixture.controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        ASSERT_TRUE(snapshot.session);
        EXPECT_EQ(snapshot.session->state, CaptureSessionState::ended);
        EXPECT_EQ(snapshot.finalizationPending, pending);
        ASSERT_TRUE(fixture.bundle.persistence->stored());
        EXPECT_EQ(fixture.bundle.persistence->stored()->termination, CaptureTerminationReason::remoteStop);
        ASSERT_TRUE(fixture.bundle.persistence->stored()->stopIntent);
        EXPECT_EQ(fixture.bundle.persistence->stored()->stopIntent->requestedAtMs, 4242);
        EXPECT_EQ(fixture.bundle.spool->stops.count("session-1"), 1u);
        // The last line comes from the poll loop's own end. The loop stops after the poll that
        // brought the stop and does not go on for a session that has ended.
        EXPECT_EQ(fixture.lines().back(), "phase=stop polls=1");
    }
}

TEST(CaptureControlPollTests, AnOwedStopIsJournaledByRecoveryAndRoutedByItsFinalization) {
    PollFixture fixture;
    // The polls in order: one brings the stop whose journal fails, one fails during the recovery,
    // one brings the stop again. The recovery does not write from memory what the first poll said;
    // it asks again and journals what the gateway answers then.
    fixture.bundle.transport->polls.enqueueValue(stoppedSnapshot(CaptureStopFinalization::complete, CaptureSessionState::ended));
    fixture.bundle.transport->polls.enqueueError(CaptureClientError::gatewayRetryable(wire("busy")));
    fixture.bundle.transport->polls.enqueueValue(stoppedSnapshot(CaptureStopFinalization::complete, CaptureSessionState::ended));
    startDisconnected(fixture);
    // Armed after the start and used up by the first markStop, so the write after the third poll
    // succeeds.
    fixture.bundle.spool->failNext(InMemorySpoolState::Operation::markStop,
                                   CaptureSpoolError(CaptureSpoolError::Case::corrupt));
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    auto stopPath = fixture.bundle.diagnostics->details("stop_path");
    ASSERT_EQ(withPrefix(stopPath, "phase=stop_journal_owed route=poll termination=remoteStop code=").size(), 1u);
    // A stop that could not be journaled must not be treated as done, since nothing would remember
    // it after a crash. The lifecycle is error until the recovery has written it.
    EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).lifecycle, CaptureClientLifecycle::error);
    // Recovery: 1000 ms (a failed poll), then 2000 ms (the stop, journaled now).
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    fixture.bundle.clocks.advance(2000);
    fixture.bundle.runtime().runUntilIdle();
    stopPath = fixture.bundle.diagnostics->details("stop_path");
    // elapsed_ms adds up the recovery's own waits and leaves out the second before the stop first
    // arrived: 1000 at the failed poll, then 1000 + 2000 = 3000 when the stop is journaled.
    EXPECT_EQ(withPrefix(stopPath, "phase=stop_journal_retry outcome=failure route=poll code=gateway_retryable(busy) "
                                   "elapsed_ms=1000")
                  .size(),
              1u);
    EXPECT_EQ(withPrefix(stopPath, "phase=stop_journal_recovered route=poll elapsed_ms=3000").size(), 1u);
    EXPECT_EQ(stopPath.back(), "phase=transport_closed outcome=ok duration_ms=0")
        << "the gateway's end is applied through the stop path's bounded close";
    // The recovered control says complete, so the session ends with nothing owed and the error
    // state is left behind. With awaitingClientStop, as in the next test, the client would have to
    // finalize instead.
    const CaptureClientSnapshot snapshot = snapshotNow(fixture.bundle, fixture.controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended) << "the gateway's end is adopted";
    EXPECT_FALSE(snapshot.finalizationPending);
    EXPECT_EQ(fixture.bundle.spool->stops.count("session-1"), 1u);
}

// An owed stop whose control awaits the client's stop goes to terminal
// finalization once journaled: the stop path runs and finalizes.
TEST(CaptureControlPollTests, AnOwedStopAwaitingTheClientIsJournaledAndHandedToTerminalFinalization) {
    PollFixture fixture;
    // The same stop twice: the first loses its journal write, the second is what the recovery's
    // poll finds after 1000 ms.
    fixture.bundle.transport->polls.enqueueValue(
        stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::stopping));
    fixture.bundle.transport->polls.enqueueValue(
        stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::stopping));
    startDisconnected(fixture);
    fixture.bundle.spool->failNext(InMemorySpoolState::Operation::markStop,
                                   CaptureSpoolError(CaptureSpoolError::Case::corrupt));
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(fixture.bundle.spool->stops.count("session-1"), 1u) << "the owed stop is journaled";
    ASSERT_TRUE(fixture.bundle.persistence->stored());
    EXPECT_EQ(fixture.bundle.persistence->stored()->termination, CaptureTerminationReason::remoteStop);
    // One poll brought the stop and one recovered it. Once it is journaled, polling has nothing
    // more to find and ends.
    EXPECT_EQ(fixture.bundle.transport->polls.callCount(), 2u) << "no poll after the journal";
    const auto stopPath = fixture.bundle.diagnostics->details("stop_path");
    EXPECT_NE(std::find(stopPath.begin(), stopPath.end(), "phase=stop_journal_recovered route=poll elapsed_ms=1000"),
              stopPath.end());
    EXPECT_EQ(withPrefix(stopPath, "phase=keepalive_start").size(), 1u) << "the stop path ran";
    EXPECT_EQ(fixture.bundle.transport->finalizations.callCount(), 0u)
        << "the gateway is unreachable: the finalization's connection fails first";
    // The finalization needs a connection, and the handshakes are failing, so no finalize request
    // goes out. The session still counts as ended, because its stop is durable, with the
    // finalization owed and a retry scheduled.
    const CaptureClientSnapshot snapshot = snapshotNow(fixture.bundle, fixture.controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_TRUE(snapshot.finalizationPending) << "the failed attempt leaves the finalization owed";
    EXPECT_TRUE(snapshot.finalizationRetryScheduled);
    ASSERT_TRUE(fixture.bundle.persistence->stored());
    EXPECT_EQ(fixture.bundle.persistence->stored()->session.state, CaptureSessionState::ended);
}

// The owed stop journaled by a stream control while the recovery's poll is
// out: the stream's stop path ends the recovery, which journals nothing again
// and asks for no second terminal finalization.
TEST(CaptureControlPollTests, AnOwedStopTakenByTheStreamIsNotJournaledAgainByTheRecovery) {
    PollFixture fixture;
    fixture.bundle.transport->polls.enqueueValue(
        stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::stopping));
    // Held open, so that the recovery is in the middle of its poll when the stream delivers the
    // same stop. This is the overlap in which both could journal it.
    auto recoveryPoll = fixture.bundle.transport->polls.enqueueSuspended();
    startDisconnected(fixture);
    fixture.bundle.spool->failNext(InMemorySpoolState::Operation::markStop,
                                   CaptureSpoolError(CaptureSpoolError::Case::corrupt));
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(recoveryPoll.isWaiting()) << "the recovery's first poll is out";

    auto stream = fixture.bundle.runtime().spawn([transport = fixture.bundle.transport]() -> awaitable<void> {
        co_await transport->deliverControl(stopControl(CaptureStopFinalization::awaitingClientStop));
    });
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(stream.isFinished());
    EXPECT_FALSE(stream.error()) << "the stream's stop is journaled: the stop is no longer owed";
    // Taken after the stream's stop has been journaled and before the late poll answer is
    // released. An unchanged save count and record then prove that the recovery wrote nothing,
    // even if it would have written the same content.
    const int64_t savesBefore = fixture.bundle.persistence->saveCount();
    const auto recordBefore = fixture.bundle.persistence->stored();

    EXPECT_TRUE(recoveryPoll.wasCancelled()) << "the stop path cancelled the poll task the recovery runs in";
    // The cancelled poll is still given a valid stop. The recovery must not act on an answer that
    // arrives after another route has taken the stop over.
    recoveryPoll.resolve(stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::stopping));
    fixture.bundle.runtime().runUntilIdle();
    const auto stopPath = fixture.bundle.diagnostics->details("stop_path");
    EXPECT_TRUE(withPrefix(stopPath, "phase=stop_journal_recovered").empty());
    EXPECT_TRUE(withPrefix(stopPath, "phase=finalize_dropped").empty()) << "no second terminal finalization asked for";
    EXPECT_EQ(fixture.bundle.persistence->saveCount(), savesBefore) << "nothing journaled again";
    EXPECT_EQ(fixture.bundle.persistence->stored(), recordBefore);
    EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).lifecycle, CaptureClientLifecycle::ended);
}

// A stop that came on the stream and whose journal write failed on both of
// the sender's calls to the control handler: the fence cancelled the control
// poll and closed the stream, so nothing would bring the stop again but the
// owed-stop recovery, which polls in the poll's place, journals the stop and
// hands it to terminal finalization (directly or as a job). A journal that
// fails once is written by the second call, and nothing polls.
TEST(CaptureControlPollTests, AStreamStopWhoseJournalFailsIsRecoveredAndFinalized) {
    // journalFailures is how many markStop calls fail in a row. With 2, both of the sender's calls
    // fail and polling has to recover the stop; with 1, the second call writes it.
    // finalizationJobs chooses how the recovered stop is finalized and not how it is recovered.
    struct Row {
        const char* name;
        int journalFailures;
        bool finalizationJobs;
    };
    const Row rows[] = {
        {"journal fails on both calls", 2, false},
        {"journal fails on both calls, finalization jobs", 2, true},
        {"journal fails on the first call", 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PollFixture fixture;
        if (row.finalizationJobs) {
            // A job is used when both sides have the capability: the client enables version 1 and
            // the handshake grants version 1. The handshakes are scripted again for that reason,
            // and before start(), whose handshake carries the grant. The job is answered as
            // complete on creation, so no further progress has to be scripted.
            CaptureClientCapabilities enabled;
            enabled.finalizationJobVersion = 1;
            fixture.bundle.configuration.enabledClientCapabilities = enabled;
            fixture.bundle.configuration.finalizationJobRequestBudgetMilliseconds = 4000;
            CaptureGatewayCapabilities granted;
            granted.finalizationJobVersion = 1;
            scriptNumberedHandshakes(fixture.bundle, granted);
            CaptureFinalizationJobStatus done;
            done.jobId = "job-1";
            done.sessionId = "session-1";
            done.sourceFenced = true;
            done.state = CaptureFinalizationJobState::complete;
            done.stage = CaptureFinalizationStage::complete;
            fixture.bundle.transport->jobCreations.enqueueValue(done);
        }
        fixture.start();
        // Set after the start; the session is connected, so its first regular poll would be due at
        // 60000 ms. With the sources fenced by the failed journal, the poll counted below is the
        // recovery's, made after 1000 ms.
        fixture.bundle.transport->polls.setDefault([](const std::string&, const std::string&) {
            return stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::stopping);
        });
        fixture.bundle.spool->failNext(InMemorySpoolState::Operation::markStop, CaptureSpoolError::diskFull(),
                                       row.journalFailures);
        // The stream's sender: the handler is tried twice at most.
        auto stream = fixture.bundle.runtime().spawn([transport = fixture.bundle.transport]() -> awaitable<int> {
            // Returns the number of the call that succeeded, or 0 when both failed: 2 for the row
            // with one failure, 0 for the rows with two. Trying again after an error is the
            // sender's part; the control handler makes one journal attempt per call.
            for (int call = 1;; ++call) {
                try {
                    co_await transport->deliverControl(stopControl(CaptureStopFinalization::awaitingClientStop));
                    co_return call;
                } catch (const CaptureClientError&) {
                    if (call == 2) co_return 0;
                }
            }
        });
        fixture.bundle.runtime().runUntilIdle();
        ASSERT_TRUE(stream.isFinished());
        const bool bothFailed = row.journalFailures == 2;
        EXPECT_EQ(stream.result(), bothFailed ? 0 : 2);
        EXPECT_FALSE(fixture.bundle.microphone->isCapturing()) << "the failed journal fenced the sources";
        for (int second = 0; second < 60; ++second) {
            fixture.bundle.clocks.advance(1000);
            fixture.bundle.runtime().runUntilIdle();
        }
        const auto stopPath = fixture.bundle.diagnostics->details("stop_path");
        // One owed line per failed call. It has no route field, unlike the route=poll line of a
        // stop that came by polling, which is how the log tells the two origins apart, while the
        // recovery's own line names the poll in both.
        EXPECT_EQ(withPrefix(stopPath, "phase=stop_journal_owed termination=remoteStop code=").size(),
                  static_cast<size_t>(row.journalFailures));
        EXPECT_EQ(withPrefix(stopPath, "phase=stop_journal_recovered route=poll elapsed_ms=1000").size(),
                  bothFailed ? 1u : 0u);
        EXPECT_EQ(fixture.bundle.transport->polls.callCount(), bothFailed ? 1u : 0u);
        EXPECT_EQ(fixture.bundle.spool->stops.count("session-1"), 1u) << "the gateway's stop is journaled";
        ASSERT_TRUE(fixture.bundle.persistence->stored());
        EXPECT_EQ(fixture.bundle.persistence->stored()->termination, CaptureTerminationReason::remoteStop);
        // Exactly one finalization, by job or by request. The recovered stop and the stop first
        // heard on the stream are the same stop and must not be finalized twice.
        if (row.finalizationJobs) {
            EXPECT_EQ(fixture.bundle.transport->jobCreations.callCount(), 1u);
        } else {
            EXPECT_EQ(fixture.bundle.transport->finalizations.callCount(), 1u);
        }
        const CaptureClientSnapshot snapshot = snapshotNow(fixture.bundle, fixture.controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_FALSE(snapshot.finalizationPending) << "finalized";
        ASSERT_TRUE(snapshot.session);
        EXPECT_EQ(snapshot.session->state, CaptureSessionState::ended);
    }
}

// The owed-stop recovery polls within 120000 ms of accumulated waits (15
// polls with the defaults) and gives up at once on a terminal refusal.
TEST(CaptureControlPollTests, OwedStopRecoveryIsBoundedByItsBudgetAndATerminalRefusal) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal refusal" : "budget");
        PollFixture fixture;
        // One queued stop starts the recovery, as its journal write fails. The default set below
        // answers the polls after it, so in this test the recovery never sees the stop again.
        fixture.bundle.transport->polls.enqueueValue(
            stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::stopping));
        startDisconnected(fixture);
        fixture.bundle.transport->polls.setDefault([terminal](const std::string&, const std::string&)
                                                       -> CaptureSessionControlSnapshot {
            if (terminal) throw CaptureClientError::gatewayTerminal(wire("session_revoked"));
            throw CaptureClientError::gatewayRetryable(wire("busy"));
        });
        fixture.bundle.spool->failNext(InMemorySpoolState::Operation::markStop,
                                       CaptureSpoolError(CaptureSpoolError::Case::corrupt));
        // 200 seconds are well past the end of the budget, so a recovery that kept polling would
        // make the poll count exceed the number of retries plus the one poll that brought the
        // stop.
        for (int step = 0; step < 200; ++step) {
            fixture.bundle.clocks.advance(1000);
            fixture.bundle.runtime().runUntilIdle();
        }
        const auto retries = withPrefix(fixture.bundle.diagnostics->details("stop_path"), "phase=stop_journal_retry");
        EXPECT_EQ(fixture.bundle.transport->polls.callCount(), retries.size() + 1) << "no poll after the recovery ended";
        if (terminal) {
            ASSERT_EQ(retries.size(), 1u);
            EXPECT_EQ(retries[0].rfind("phase=stop_journal_retry outcome=failure route=poll code=gateway_terminal", 0), 0u)
                << retries[0];
        } else {
            // The waits are 1000, 2000, 4000 and 8000, which add up to 15000 at the fourth poll,
            // and then 10000 each. The fourteenth poll is at 115000, still under 120000, so one
            // more wait begins and the fifteenth poll comes at 125000. The budget decides whether
            // a wait may begin; it does not cut one short.
            ASSERT_EQ(retries.size(), 15u);
            EXPECT_NE(retries[3].find(" elapsed_ms=15000"), std::string::npos) << retries[3];
            EXPECT_NE(retries[14].find(" elapsed_ms=125000"), std::string::npos) << retries[14];
        }
        EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).lifecycle, CaptureClientLifecycle::error)
            << "the stop stays owed";
    }
}

// A stream stop whose journal fails on both of the sender's calls, recovered
// by the poll after most of the two minutes the stop path may run: the
// recovered stop is taken as the gateway's stop, so the stop path starts
// again and is logged as received. A further request for a terminal
// finalization soon after is dropped, where one measured from the first,
// failed stop would find the stop path's budget spent and cancel the
// finalization just begun.
TEST(CaptureControlPollTests, AStopRecoveredByPollingStartsTheStopPathAgain) {
    PollFixture fixture;
    // Far longer than the test holds the finalization, so that the held request is not ended by
    // its own deadline and a cancellation could only come from a replacement.
    fixture.bundle.configuration.stopPathPolicy.finalizationAttemptDeadlineMs = 600000;
    fixture.start();
    // The recovery's polls are refused until the fourteenth, which brings
    // the stop, 115000 ms into the recovery.
    auto polled = std::make_shared<int>(0);
    // The counter is shared through a pointer, so copies of the answer function count together.
    // Poll 14 of the recovery comes after 15000 + 10 x 10000 = 115000 ms of waits, inside the
    // budget of 120000.
    fixture.bundle.transport->polls.setDefault(
        [polled](const std::string&, const std::string&) -> CaptureSessionControlSnapshot {
            if (++*polled < 14) throw CaptureClientError::gatewayRetryable(wire("busy"));
            return stoppedSnapshot(CaptureStopFinalization::awaitingClientStop, CaptureSessionState::stopping);
        });
    auto finalize = fixture.bundle.transport->finalizations.enqueueSuspended();
    // Two failures match the two calls that the sender makes below. The write after the fourteenth
    // poll is the third and succeeds.
    fixture.bundle.spool->failNext(InMemorySpoolState::Operation::markStop, CaptureSpoolError::diskFull(), 2);
    auto stream = fixture.bundle.runtime().spawn([transport = fixture.bundle.transport]() -> awaitable<void> {
        for (int call = 1; call <= 2; ++call) {
            try {
                co_await transport->deliverControl(stopControl(CaptureStopFinalization::awaitingClientStop));
                co_return;
            } catch (const CaptureClientError&) {
            }
        }
    });
    fixture.bundle.runtime().runUntilIdle();
    ASSERT_TRUE(stream.isFinished());
    for (int second = 0; second < 115; ++second) {
        fixture.bundle.clocks.advance(1000);
        fixture.bundle.runtime().runUntilIdle();
    }
    auto stopPath = fixture.bundle.diagnostics->details("stop_path");
    ASSERT_EQ(withPrefix(stopPath, "phase=stop_journal_recovered route=poll elapsed_ms=115000").size(), 1u);
    // The recovered stop gets a control_received line like one from the stream. That is the sign
    // that the stop path began anew with its own starting time.
    EXPECT_EQ(withPrefix(stopPath, "phase=control_received reason=remoteStop").size(), 3u)
        << "the stream's two calls, then the recovered stop";
    ASSERT_TRUE(finalize.isWaiting()) << "the recovered stop's finalization is under way";
    EXPECT_EQ(Probe::terminalFinalizationGeneration(fixture.bundle, fixture.controller), 1);

    // Measured from the recovered stop, 5000 ms have passed; measured from the first stop it would
    // be 115000 + 5000 = 120000, the whole two minutes. The elapsed_ms=5000 in the dropped line
    // shows which starting point is in use.
    fixture.bundle.clocks.advance(5000);
    // Asked for through the probe, because the point is what a second request does while one is in
    // flight: it is dropped with reason in_flight, the generation stays 1 and the held request is
    // not cancelled.
    Probe::scheduleTerminalFinalization(fixture.bundle, fixture.controller,
                                        CaptureStopIntent{"session-1", 4242, CaptureTerminationReason::remoteStop},
                                        CaptureTerminationReason::remoteStop);
    fixture.bundle.runtime().runUntilIdle();
    stopPath = fixture.bundle.diagnostics->details("stop_path");
    EXPECT_TRUE(withPrefix(stopPath, "phase=finalize_replaced").empty());
    EXPECT_EQ(withPrefix(stopPath, "phase=finalize_dropped"),
              std::vector<std::string>{"phase=finalize_dropped reason=in_flight termination=remoteStop elapsed_ms=5000"});
    EXPECT_EQ(Probe::terminalFinalizationGeneration(fixture.bundle, fixture.controller), 1) << "nothing replaced";
    EXPECT_FALSE(finalize.wasCancelled());
    // The finalization that was begun first is let through and ends with success. Its duration of
    // 5000 ms and the single finalize call confirm that nothing replaced or repeated it.
    finalize.resolve();
    fixture.bundle.runtime().runUntilIdle();
    EXPECT_EQ(withPrefix(fixture.bundle.diagnostics->details("stop_path"), "phase=finalize_end"),
              std::vector<std::string>{"phase=finalize_end outcome=success code=none duration_ms=5000"})
        << "the finalization is timed from the recovered stop, not from the failed one";
    const CaptureClientSnapshot snapshot = snapshotNow(fixture.bundle, fixture.controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(snapshot.finalizationPending) << "the finalization begun is the one that finished";
    EXPECT_EQ(fixture.bundle.transport->finalizations.callCount(), 1u);
}

TEST(CaptureControlPollTests, AStaleRefusalIsRetriedAndARealOneFences) {
    PollFixture fixture;
    auto authority = std::make_shared<ScriptedCredentialAuthority>();
    fixture.bundle.configuration.credentialRotator = authority;
    // The rotation's answer is held open, which keeps a credential in flight for as long as the
    // test needs. Two equal refusals are then queued for the polls: the same answer is to be
    // judged differently depending on the rotation alone.
    auto heldRotation = authority->rotations.enqueueSuspended();
    for (int at = 0; at < 2; ++at) {
        fixture.bundle.transport->polls.enqueueError(CaptureClientError::gatewayTerminal(wire("session_revoked")));
    }
    // The credential expires within the minute: the rotation asks at once.
    const CaptureHandoff handoff("session-1", "meeting-1", "bearer-1", std::nullopt,
                                 fixture.bundle.clocks.wallClock()->nowMilliseconds() + 30000, {"handshake", "stream"});
    startDisconnected(fixture, handoff);
    ASSERT_TRUE(heldRotation.isWaiting());
    // The first poll is refused while the rotation is out. The refused token may be about to be
    // replaced, so the poll counts as failed and is retried, and no fence is logged.
    fixture.bundle.clocks.advance(1000);
    fixture.bundle.runtime().runUntilIdle();
    auto failures = withPrefix(fixture.lines(), "outcome=failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(" rotation_in_progress=true "), std::string::npos) << failures[0];
    EXPECT_TRUE(fixture.bundle.diagnostics->details("authority_fence").empty()) << "a refusal during a rotation is stale";
    // The rotation fails and waits to retry: nothing is in flight, so the
    // next refusal for the current token is real.
    heldRotation.fail(CaptureHandoffError::transportFailure());
    fixture.bundle.runtime().runUntilIdle();
    // After a failure the next wait is the larger of the doubled interval and the policy's delay,
    // here 2000 against 10, so this step reaches the second refusal.
    fixture.bundle.clocks.advance(2000);
    fixture.bundle.runtime().runUntilIdle();
    failures = withPrefix(fixture.lines(), "outcome=failure");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(withPrefix(fixture.bundle.diagnostics->details("authority_fence"), "outcome=").back(),
              "outcome=fenced origin=poll");
    EXPECT_EQ(snapshotNow(fixture.bundle, fixture.controller).lifecycle, CaptureClientLifecycle::ended);
}

// ---- reconciliation of a consumed session ------------------------------------------------------------

CaptureHandoff stopHandoff(std::set<std::string> operations = {"session_read", "stop"}) {
    // A handoff for a session this controller has never run. It has no expiry, and by default it
    // allows only reading the session and stopping it, which is what a reconciliation needs.
    return CaptureHandoff("session-9", "meeting-9", "bearer-9", std::nullopt, std::nullopt, std::move(operations));
}

// The gateway's answer for a session that has already stopped. stopControl() always names
// session-1, so the control's session id is replaced by the requested one; otherwise the answer
// would carry a control for another session. pending leaves the finalization to be done, so a
// finalize request follows.
CaptureHandshakeResponse stoppedResponse(const CaptureHandshakeRequest& request) {
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = request.sessionId;
    response.writerGeneration = 1;
    response.state = CaptureSessionState::ended;
    response.stopRequested = true;
    CaptureStopControlMessage control = stopControl(CaptureStopFinalization::pending);
    control.sessionId = request.sessionId;
    response.control = control;
    return response;
}

TEST(CaptureReconciliationTests, AdmissionAndOutcomes) {
    // error is the expected client error, empty for a normal return. handshakes and finalizations
    // count what reaches the transport, which shows how far a refused reconciliation got: 0 and 0
    // means before sending, 1 and 0 means after the gateway's answer.
    struct Row {
        const char* name;
        CaptureSourcePlan plan;
        std::function<void(CaptureSessionTestBundle&)> prepare;
        std::set<std::string> operations;
        std::optional<Case> error;
        size_t handshakes;
        size_t finalizations;
    };
    const auto answerStopped = [](CaptureSessionTestBundle& b) {
        b.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            return stoppedResponse(request);
        });
    };
    // stop is the operation that is required; session_read alone is refused before any request,
    // while stop alone is enough. An unscripted handshake reports the session as active, which
    // contradicts a consumed session and gives a protocol mismatch. A finalization answered with
    // transcriptRecoveryRequired(false) counts as success here, as the gateway has it in hand.
    const Row rows[] = {
        {"idle: hand-shakes and finalizes", CaptureSourcePlan::microphoneAndApplication, answerStopped,
         std::set<std::string>{"session_read", "stop"}, std::nullopt, 1, 1},
        {"no stop operation", CaptureSourcePlan::microphoneAndApplication, answerStopped, std::set<std::string>{"session_read"},
         Case::invalidState, 0, 0},
        {"the gateway reports the session active", CaptureSourcePlan::microphoneAndApplication, [](CaptureSessionTestBundle&) {},
         std::set<std::string>{"stop"}, Case::transportProtocolMismatch, 1, 0},
        {"the gateway owns the finalization and nothing local remains", CaptureSourcePlan::microphoneAndApplication,
         [answerStopped](CaptureSessionTestBundle& b) {
             answerStopped(b);
             b.transport->finalizations.enqueueError(CaptureClientError::transcriptRecoveryRequired(false));
         },
         std::set<std::string>{"stop"}, std::nullopt, 1, 1},
        {"a microphone-only plan", CaptureSourcePlan::microphoneOnly, answerStopped, std::set<std::string>{"stop"}, std::nullopt, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({row.plan, Spool::plain});
        row.prepare(bundle);
        // The controller is built but not started: reconciliation is for a controller without a
        // session of its own.
        auto controller = bundle.makeController();
        const size_t closesBefore = bundle.transport->closes.callCount();
        const CaptureHandoff handoff = stopHandoff(row.operations);
        auto task = bundle.runtime().spawn(
            [controller, handoff]() -> awaitable<void> { co_await controller->reconcileConsumedSession(handoff); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // An empty case is not taken as success by itself: when no error is expected, the task's
        // error must be empty too.
        EXPECT_EQ(clientErrorCase(task.error()), row.error);
        if (!row.error) {
            EXPECT_FALSE(task.error());
        }
        const auto handshakes = bundle.transport->handshakes.calls();
        ASSERT_EQ(handshakes.size(), row.handshakes);
        EXPECT_EQ(bundle.transport->finalizations.callCount(), row.finalizations);
        // The connection opened for the reconciliation is closed again on the failing path as
        // well: the row with the protocol mismatch has one handshake and one close. Where no
        // handshake was made, no close is made either.
        EXPECT_EQ(bundle.transport->closes.callCount() - closesBefore, row.handshakes) << "closed whenever it hand-shook";
        if (!handshakes.empty()) {
            // The request tells the gateway that no audio is waiting locally and that only the end
            // is to be settled. It still lists the sources of the configured plan, one or two,
            // although nothing is captured, and the microphone comes first.
            const CaptureHandshakeRequest& request = std::get<0>(handshakes[0]);
            EXPECT_EQ(request.zeroAudioTerminalReconciliation, true);
            EXPECT_FALSE(request.hasPendingLocalAudio);
            const size_t expected = row.plan == CaptureSourcePlan::microphoneOnly ? 1u : 2u;
            ASSERT_EQ(request.sources.size(), expected);
            EXPECT_EQ(request.sources[0], (CaptureSourceDescriptor{"mic-1", CaptureSourceKind::microphone, 1}));
        }
        // The reconciled session leaves nothing behind: the lifecycle is still idle and no record
        // is stored, so a later start is not affected by it.
        EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::idle) << "nothing of the controller changes";
        EXPECT_FALSE(bundle.persistence->stored());
        bundle.finish(controller);
    }
}

// A persisted session of the retired two-lane kind is refused before anything
// is sent, also when its stopped history is still readable and when the
// controller has no spool.
TEST(CaptureReconciliationTests, ARetiredTwoLaneRecordIsRefusedBeforeAnythingIsSent) {
    // spool decides whether a stopped history exists at all, and rejectRetired sets the
    // configuration switch. The last row differs from the first in that switch alone, so it shows
    // that the refusal comes from the switch and not from some other flaw in the record.
    struct Row {
        const char* name;
        Spool spool;
        bool rejectRetired;
        std::optional<Case> error;
    };
    const Row rows[] = {
        {"a readable stopped history", Spool::plain, true, Case::invalidSourceSet},
        {"no spool", Spool::none, true, Case::invalidSourceSet},
        {"retired sessions accepted", Spool::plain, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, row.spool});
        bundle.configuration.rejectRetiredTwoLaneSessions = row.rejectRetired;
        // An ended two-lane session whose stop is journaled, with nothing
        // left in the spool: its stopped history can still be read.
        CaptureSessionPersistenceRecord record;
        // The record belongs to session-8, while the handoff is for session-9. The refusal
        // therefore concerns what the controller has persisted, and not the session it is asked to
        // reconcile.
        record.session.sessionId = "session-8";
        record.session.meetingId = "meeting-8";
        record.session.twoLaneVersion = 1;
        record.session.state = CaptureSessionState::ended;
        record.stopIntent = CaptureStopIntent{"session-8", 5, CaptureTerminationReason::explicitStop};
        record.termination = CaptureTerminationReason::explicitStop;
        record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
        // Stored before makeController(). The same stop intent is put into the spool where there
        // is one, so that the record and the spool agree on the stop.
        bundle.persistence->store(record);
        if (row.spool != Spool::none) bundle.spool->stops["session-8"] = *record.stopIntent;
        // An answer is queued for the refused rows as well. The zero handshakes expected there
        // then mean that the controller did not ask, and not that it asked and got nothing.
        bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            return stoppedResponse(request);
        });
        auto controller = bundle.makeController();
        const CaptureHandoff handoff = stopHandoff();
        auto task = bundle.runtime().spawn(
            [controller, handoff]() -> awaitable<void> { co_await controller->reconcileConsumedSession(handoff); });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(clientErrorCase(task.error()), row.error);
        const size_t sent = row.error ? 0u : 1u;
        EXPECT_EQ(bundle.transport->handshakes.callCount(), sent);
        EXPECT_EQ(bundle.transport->finalizations.callCount(), sent);
        // Compared as a whole record, in the accepted row too: reconciling session-9 neither
        // clears nor rewrites what is stored about session-8.
        EXPECT_EQ(bundle.persistence->stored(), record) << "the record is left as it was";
        bundle.finish(controller);
    }
}

TEST(CaptureReconciliationTests, RefusedWhileTheControllerOwnsASession) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    scriptNumberedHandshakes(bundle);
    auto controller = bundle.startedController();
    // The start has made a handshake of its own, so the count is compared with this value and not
    // with 0.
    const size_t before = bundle.transport->handshakes.callCount();
    const CaptureHandoff handoff = stopHandoff();
    auto task = bundle.runtime().spawn(
        [controller, handoff]() -> awaitable<void> { co_await controller->reconcileConsumedSession(handoff); });
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // Even a handoff with every operation it needs is refused while a session is active, before
    // anything is sent. Going on would open a connection for session-9 on the transport that
    // session is using.
    EXPECT_EQ(clientErrorCase(task.error()), Case::invalidState);
    EXPECT_EQ(bundle.transport->handshakes.callCount(), before) << "no request is sent";
    bundle.finish(controller);
}

}  // namespace

