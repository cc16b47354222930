/*
 * Runs the session's decision functions on hand-built input: whether and when to retry a first
 * handshake, how spool errors become client errors, clock arithmetic for a restored session, which
 * handshake answers and stop controls are accepted, and what a failed send leads to. Most tests
 * are tables whose rows start from a valid base and change a fact or two, so a failing row,
 * printed by its name, points at one rule. The handoff, response and stop control builders share
 * the session id "s-1" and must keep agreeing, or valid rows would be refused as mismatches. The
 * last two tests split a failed send into two stages: the error is first classified, then the kind
 * of send and the class drive a ladder of actions on a recording session.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/session/CaptureSessionPolicies.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/CaptureError.h"

namespace {

using namespace CaptureClientCore;

// Wrapped as an exception_ptr because the functions under test take the error in that form.
// Leaving out retryAfterMs stands for a gateway that gave no advice on the wait.
std::exception_ptr retryable(const char* code, std::optional<int64_t> retryAfterMs = std::nullopt) {
    return std::make_exception_ptr(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode(code), retryAfterMs));
}

std::exception_ptr url(CaptureURLError::Code code) { return std::make_exception_ptr(CaptureURLError(code)); }

// The error type alone does not decide: a gatewayRetryable with "session_stopped" is refused, and
// "gateway_starting" is refused once it arrives as gatewayTerminal. Platform errors need both
// domain and code to match, so -1001, the time-out code of NSURLErrorDomain, counts for nothing
// under NSPOSIXErrorDomain.
TEST(InitialHandshakeRetryTests, RetryableErrors) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool retryable;
    };
    const Row rows[] = {
        {"provider_capacity", retryable("provider_capacity"), true},
        {"writer_claim_unavailable", retryable("writer_claim_unavailable"), true},
        {"handshake_timeout", retryable("handshake_timeout"), true},
        {"gateway_draining", retryable("gateway_draining"), true},
        {"gateway_starting", retryable("gateway_starting"), true},
        {"gateway_misrouted", retryable("gateway_misrouted"), true},
        {"session_stopped retryable code", retryable("session_stopped"), false},
        {"gateway terminal", std::make_exception_ptr(CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode("gateway_starting"))), false},
        {"invalid handoff", std::make_exception_ptr(CaptureClientError::invalidHandoff()), false},
        {"timed out", url(CaptureURLError::Code::timedOut), true},
        {"cannot find host", url(CaptureURLError::Code::cannotFindHost), true},
        {"cannot connect", url(CaptureURLError::Code::cannotConnectToHost), true},
        {"connection lost", url(CaptureURLError::Code::networkConnectionLost), true},
        {"not connected (platform error)", std::make_exception_ptr(CaptureFoundation::PlatformError("NSURLErrorDomain", -1009)), true},
        {"body stream exhausted", std::make_exception_ptr(CaptureFoundation::PlatformError("NSURLErrorDomain", -1021)), true},
        {"bad server response", url(CaptureURLError::Code::badServerResponse), false},
        {"certificate untrusted", url(CaptureURLError::Code::serverCertificateUntrusted), false},
        {"other domain, same code", std::make_exception_ptr(CaptureFoundation::PlatformError("NSPOSIXErrorDomain", -1001)), false},
        {"not a capture error", std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const Row& row : rows) EXPECT_EQ(isRetryableInitialHandshakeError(row.error), row.retryable) << row.name;
}

TEST(InitialHandshakeRetryTests, AdvisedWaitAndReason) {
    // Advice is capped at 30000 ms, so a gateway asking for 45000 cannot hold the client longer
    // than that; 1200 lies below the cap and passes unchanged.
    EXPECT_EQ(initialHandshakeAdvisedWaitMilliseconds(retryable("gateway_starting", 45000)), 30000);
    EXPECT_EQ(initialHandshakeAdvisedWaitMilliseconds(retryable("gateway_starting", 1200)), 1200);
    // Zero and negative advice count as no advice, the same as a missing value, so a caller falls
    // back to its own policy instead of retrying at once.
    EXPECT_EQ(initialHandshakeAdvisedWaitMilliseconds(retryable("gateway_starting", 0)), std::nullopt);
    EXPECT_EQ(initialHandshakeAdvisedWaitMilliseconds(retryable("gateway_starting", -5)), std::nullopt);
    EXPECT_EQ(initialHandshakeAdvisedWaitMilliseconds(retryable("gateway_starting")), std::nullopt);
    EXPECT_EQ(initialHandshakeAdvisedWaitMilliseconds(url(CaptureURLError::Code::timedOut)), std::nullopt);
    EXPECT_EQ(initialHandshakeRetryReason(retryable("gateway_draining")), "gateway_draining");
    // A transport error carries no gateway code, so its reason is the fixed word "transport",
    // whereas a gateway error is reported under its own code.
    EXPECT_EQ(initialHandshakeRetryReason(url(CaptureURLError::Code::timedOut)), "transport");
}

TEST(InitialHandshakeRetryTests, RetryDecisionTable) {
    // Four attempts in total, with a first wait of 2000 ms that doubles each time: attempt 1 waits
    // 2000, attempt 3 waits 2000 * 2 * 2 = 8000, and attempt 4 is the last, so nothing follows it.
    const CaptureRetryPolicy policy(4, 2000, 30000);
    struct Row {
        const char* name;
        CaptureRetryPolicy policy;
        // Counted from 1, and it is the attempt that has just failed: with a policy of one
        // attempt, attempt 1 already allows no retry.
        int64_t attempt;
        // The last 5000 ms are kept free for the attempt itself, so a wait is cut to remainingMs -
        // 5000. With 20000 left, a wait of 30000 becomes 15000; with 5001 left it becomes 1; with
        // exactly 5000 nothing remains and there is no retry.
        int64_t remainingMs;
        // When present it replaces the policy's wait, but it does not buy further attempts: advice
        // of 1000 under a policy of one attempt still ends in no retry.
        std::optional<int64_t> advice;
        // Holds the verdict, the wait and the source of the wait. A refusal has a wait of 0 yet
        // still names the source that was consulted, so "server_advice" can appear beside false.
        InitialHandshakeRetryStep expected;
    };
    const Row rows[] = {
        {"first retry by policy", policy, 1, 58000, std::nullopt, {true, 2000, "policy"}},
        {"third retry doubles", policy, 3, 58000, std::nullopt, {true, 8000, "policy"}},
        {"advice wins", policy, 1, 58000, 12000, {true, 12000, "server_advice"}},
        {"wait cut before the last 5000 ms", CaptureRetryPolicy(4, 30000, 30000), 1, 20000, std::nullopt,
         {true, 15000, "policy"}},
        {"5000 ms left: no retry", policy, 1, 5000, std::nullopt, {false, 0, "policy"}},
        {"5001 ms left: 1 ms wait", policy, 1, 5001, std::nullopt, {true, 1, "policy"}},
        {"last attempt: no retry", policy, 4, 58000, std::nullopt, {false, 0, "policy"}},
        {"one attempt only", CaptureRetryPolicy(1, 2000, 30000), 1, 58000, 1000, {false, 0, "server_advice"}},
    };
    for (const Row& row : rows) {
        // The whole step is compared, so a refusal with a leftover wait or the wrong source fails
        // as well.
        EXPECT_EQ(decideInitialHandshakeRetry(row.policy, row.attempt, row.remainingMs, row.advice), row.expected)
            << row.name;
    }
    // The larger of the two figures is taken, with 0 as the floor: (6000, 3) gives 6000, (0, 700)
    // gives 700 and (-3, -9) gives 0. Taking the smaller would let a sleep that returns early
    // stretch the retries beyond their budget.
    EXPECT_EQ(initialHandshakeElapsedMilliseconds(6000, 3), 6000) << "early sleepers still use the budget";
    EXPECT_EQ(initialHandshakeElapsedMilliseconds(0, 700), 700);
    EXPECT_EQ(initialHandshakeElapsedMilliseconds(-3, -9), 0);
}

TEST(SessionPolicyTests, SpoolErrorsMapToClientErrors) {
    using Case = CaptureSpoolError::Case;
    // Several spool cases share one client case: both ways of running out of room become
    // spoolFull, and an event conflict is reported as unavailable. Corruption keeps a case of its
    // own.
    const std::pair<Case, CaptureClientError::Case> rows[] = {
        {Case::keyUnavailable, CaptureClientError::Case::spoolUnavailable},
        {Case::corrupt, CaptureClientError::Case::spoolCorrupt},
        {Case::capacityExceeded, CaptureClientError::Case::spoolFull},
        {Case::diskFull, CaptureClientError::Case::spoolFull},
        {Case::storageUnavailable, CaptureClientError::Case::spoolUnavailable},
        {Case::eventConflict, CaptureClientError::Case::spoolUnavailable},
    };
    for (auto [spoolCase, clientCase] : rows) {
        EXPECT_EQ(mapSpoolError(std::make_exception_ptr(CaptureSpoolError(spoolCase))).errorCase(), clientCase);
    }
    // An exception that is not a spool error still maps to a client error, so the caller need not
    // handle a second kind of result.
    EXPECT_EQ(mapSpoolError(std::make_exception_ptr(std::runtime_error("x"))).errorCase(),
              CaptureClientError::Case::spoolUnavailable);
}

TEST(SessionPolicyTests, DeadlinesAndHostStartOfARestoredSession) {
    // Nanoseconds go in and whole milliseconds come out, rounded down: the difference of
    // 240,999,999 ns is 240 ms, not 241.
    EXPECT_EQ(wholeMillisecondsBetween(1'000'000'000, 1'240'999'999), 240);
    // An end before the start gives 0 instead of a negative duration.
    EXPECT_EQ(wholeMillisecondsBetween(5, 3), 0);
    // The session's age is taken from the wall clock and subtracted from the host clock: 5000 -
    // 2000 = 3000 ms, or 3,000,000,000 ns, so 10,000,000,000 becomes 7,000,000,000.
    EXPECT_EQ(restoredSessionHostStart(10'000'000'000, 5000, 2000), 7'000'000'000u);
    EXPECT_EQ(restoredSessionHostStart(10'000'000'000, 2000, 5000), 10'000'000'000u) << "a start in the future counts 0";
    // The host clock stands at 1 ms while the session is 3000 ms old, as can happen when the host
    // clock began after the session did. The result is unsigned, so a subtraction without this
    // check would wrap to a huge value.
    EXPECT_EQ(restoredSessionHostStart(1'000'000, 5000, 2000), std::nullopt) << "would fall below 0";
    // INT64_MAX - INT64_MIN does not fit in int64_t, and signed overflow is undefined behaviour in
    // C++, so the arithmetic has to saturate before the check against 0.
    EXPECT_EQ(restoredSessionHostStart(10, INT64_MAX, INT64_MIN), std::nullopt) << "sums saturate, never overflow";
}

CaptureHandoff sessionHandoff() { return CaptureHandoff("s-1", "m-1", "bearer", std::nullopt, std::nullopt, {"handshake", "stream"}); }

// The valid base for the disposition table. It must pass untouched, which the row "active" proves;
// otherwise the rows expecting a mismatch could pass for a reason other than the one they name.
// Its one acknowledgement is for "mic", a source that the table's descriptors contain.
CaptureHandshakeResponse activeResponse() {
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = "s-1";
    response.writerGeneration = 3;
    response.sessionToken = "token";
    response.acknowledgements = {{"mic", 4}};
    response.state = CaptureSessionState::active;
    return response;
}

// Carries no acknowledgement, so rows that use it directly test the finalization alone.
CaptureStopControlMessage stopControl(CaptureStopFinalization finalization) {
    CaptureStopControlMessage control;
    control.sessionId = "s-1";
    control.finalization = finalization;
    return control;
}

TEST(HandshakeValidationTests, DispositionTable) {
    const std::vector<CaptureSourceDescriptor> descriptors{{"mic", CaptureSourceKind::microphone, 1},
                                                           {"app", CaptureSourceKind::meetingAudio, 1}};
    using Result = std::variant<CaptureHandshakeDisposition, CaptureClientError::Case>;
    // The expected result is either a disposition or an error case, so accepted and refused
    // answers fit in one table. Bad acknowledgements have their own error case; the other refusals
    // here are protocol mismatches.
    struct Row {
        const char* name;
        std::function<void(CaptureHandshakeResponse&)> change;
        // Says whether this caller can accept an answer about a session already stopping or ended.
        // The same stopping response is accepted under allowed and is a mismatch under refused.
        CaptureStoppedSessionAnswer stoppedAnswer;
        Result expected;
    };
    const auto mismatch = CaptureClientError::Case::transportProtocolMismatch;
    const auto allowed = CaptureStoppedSessionAnswer::allowed;
    const auto refused = CaptureStoppedSessionAnswer::refused;
    const Row rows[] = {
        {"active", [](auto&) {}, allowed, CaptureHandshakeDisposition::active},
        {"protocol 2", [](auto& r) { r.protocolVersion = 2; }, allowed, mismatch},
        {"other session", [](auto& r) { r.sessionId = "s-2"; }, allowed, mismatch},
        {"generation 0", [](auto& r) { r.writerGeneration = 0; }, allowed, mismatch},
        {"unknown source acknowledged", [](auto& r) { r.acknowledgements["x"] = 1; }, allowed,
         CaptureClientError::Case::acknowledgementMismatch},
        {"negative acknowledgement", [](auto& r) { r.acknowledgements["mic"] = -1; }, allowed,
         CaptureClientError::Case::acknowledgementMismatch},
        {"active without token", [](auto& r) { r.sessionToken.clear(); }, allowed, mismatch},
        {"stop requested without control", [](auto& r) { r.stopRequested = true; }, allowed, mismatch},
        {"active with stop", [](auto& r) {
             // The control is well formed by itself; the contradiction is a stop request beside
             // the state active, which activeResponse has set.
             r.stopRequested = true;
             r.control = stopControl(CaptureStopFinalization::awaitingClientStop);
         }, allowed, mismatch},
        {"stopping, awaiting client stop", [](auto& r) {
             // An accepted stopping answer has the state, the flag and the control in agreement,
             // and here it still has the session token from the base.
             r.state = CaptureSessionState::stopping;
             r.stopRequested = true;
             r.control = stopControl(CaptureStopFinalization::awaitingClientStop);
         }, allowed, CaptureHandshakeDisposition::stopping},
        {"stopping but not allowed", [](auto& r) {
             r.state = CaptureSessionState::stopping;
             r.stopRequested = true;
             r.control = stopControl(CaptureStopFinalization::awaitingClientStop);
         }, refused, mismatch},
        {"ended, complete, no token", [](auto& r) {
             // The token is cleared because an ended session is accepted here without one.
             // Dropping that line would leave the base's "token" in place, as in the refused row
             // that follows.
             r.state = CaptureSessionState::ended;
             r.stopRequested = true;
             r.sessionToken.clear();
             r.control = stopControl(CaptureStopFinalization::complete);
         }, allowed, CaptureHandshakeDisposition::stopped},
        {"ended, pending, with token", [](auto& r) {
             r.state = CaptureSessionState::ended;
             r.stopRequested = true;
             r.control = stopControl(CaptureStopFinalization::pending);
         }, allowed, mismatch},
        {"ended, awaiting client stop", [](auto& r) {
             // An ended session cannot still be waiting for the client's stop, so state and
             // finalization contradict each other.
             r.state = CaptureSessionState::ended;
             r.stopRequested = true;
             r.control = stopControl(CaptureStopFinalization::awaitingClientStop);
         }, allowed, mismatch},
        {"degraded state", [](auto& r) { r.state = CaptureSessionState::degraded; }, allowed, mismatch},
        {"control of another session", [](auto& r) {
             // The same as the accepted stopping answer up to the last assignment. The response
             // itself still names "s-1", so the control's session id has to be checked separately.
             r.state = CaptureSessionState::stopping;
             r.stopRequested = true;
             r.control = stopControl(CaptureStopFinalization::awaitingClientStop);
             r.control->sessionId = "s-2";
         }, allowed, mismatch},
    };
    for (const Row& row : rows) {
        // Built anew for each row, since change edits it in place and the edits would otherwise
        // pile up from row to row.
        CaptureHandshakeResponse response = activeResponse();
        row.change(response);
        Result result;
        // A refusal is thrown, not returned, so both paths are folded into result before
        // comparing. Exceptions of another type are not caught and fail the test.
        try {
            result = validateHandshakeResponse(response, sessionHandoff(), descriptors, row.stoppedAnswer, std::nullopt);
        } catch (const CaptureClientError& error) {
            result = error.errorCase();
        }
        EXPECT_EQ(result, row.expected) << row.name;
    }
}

TEST(HandshakeValidationTests, StopControlAcknowledgementTable) {
    const std::vector<CaptureSourceDescriptor> descriptors{{"mic", CaptureSourceKind::microphone, 1}};
    // Starts from an acknowledgement of sequence 5 that passes and lets a row spoil it. The event
    // id repeats the session, source and sequence, so a row that changes the source or sequence
    // also rewrites the id; otherwise the id check could refuse it first and hide the rule meant.
    auto withAck = [](std::function<void(CaptureIngestAck&)> change) {
        CaptureStopControlMessage control = stopControl(CaptureStopFinalization::awaitingClientStop);
        CaptureIngestAck ack("ack", 1, "s-1", "mic", 5, 5, "s-1:mic:e1:s5");
        change(ack);
        control.acknowledgement = ack;
        return control;
    };
    struct Row {
        const char* name;
        CaptureStopControlMessage control;
        // Without a value the legacy rule holds: acknowledgedSequence has to match the sequence,
        // so 4 against 5 is refused. With 1, acceptedThrough and durableThrough are judged
        // instead.
        std::optional<int64_t> dual;
        bool valid;
        // Rows that leave this out get refused. An awaitingClientStop control passes under either
        // setting, while complete and pending pass only with allowed.
        CaptureTerminalFinalization terminalFinalization = CaptureTerminalFinalization::refused;
    };
    const Row rows[] = {
        {"legacy watermark", withAck([](auto&) {}), std::nullopt, true},
        {"legacy behind", withAck([](auto& a) { a.acknowledgedSequence = 4; }), std::nullopt, false},
        {"event id of another sequence", withAck([](auto& a) { a.eventId = "s-1:mic:e1:s6"; }), std::nullopt, false},
        {"event id of another session", withAck([](auto& a) { a.eventId = "s-2:mic:e1:s5"; }), std::nullopt, false},
        {"unknown source", withAck([](auto& a) {
             a.sourceId = "app";
             a.eventId = "s-1:app:e1:s5";
         }), std::nullopt, false},
        {"sequence 0", withAck([](auto& a) {
             a.sequence = 0;
             a.eventId = "s-1:mic:e1:s0";
         }), std::nullopt, false},
        {"dual watermarks agree", withAck([](auto& a) {
             // Accepted may run ahead of durable: 7 is at least 5, and durable reaches the
             // acknowledged sequence 5.
             a.acceptedThrough = 7;
             a.durableThrough = 5;
         }), 1, true},
        {"dual without durable", withAck([](auto& a) { a.acceptedThrough = 7; }), 1, false},
        {"dual durable beyond accepted", withAck([](auto& a) {
             // Reverses the order of the two watermarks: nothing can be durable through 5 when it
             // was accepted only through 4.
             a.acceptedThrough = 4;
             a.durableThrough = 5;
         }), 1, false},
        {"awaiting client stop, terminal allowed", withAck([](auto&) {}), std::nullopt, true,
         CaptureTerminalFinalization::allowed},
        {"complete, terminal refused", stopControl(CaptureStopFinalization::complete), std::nullopt, false},
        {"complete, terminal allowed", stopControl(CaptureStopFinalization::complete), std::nullopt, true,
         CaptureTerminalFinalization::allowed},
        {"pending, terminal refused", stopControl(CaptureStopFinalization::pending), std::nullopt, false},
        {"pending, terminal allowed", stopControl(CaptureStopFinalization::pending), std::nullopt, true,
         CaptureTerminalFinalization::allowed},
    };
    for (const Row& row : rows) {
        bool valid = true;
        try {
            // The function gives its verdict by throwing. Which client error it throws is not
            // compared here, so a change of error case would go unnoticed by this table.
            validateStopControl(row.control, sessionHandoff(), descriptors, row.terminalFinalization, row.dual);
        } catch (const CaptureClientError&) {
            valid = false;
        }
        EXPECT_EQ(valid, row.valid) << row.name;
    }
}

// ---- the ladder of a failed send

std::exception_ptr providerFailure(bool retryable) {
    CaptureProviderFailure failure;
    failure.schemaVersion = 1;
    // This flag alone moves the failure between classes: false makes it a terminal provider
    // failure, true leaves it an ordinary one that the ladder may retry.
    failure.retryable = retryable;
    return std::make_exception_ptr(CaptureClientError::providerFailure(failure));
}

// Classification looks only at the error, not at the session or the kind of send. Errors with no
// rung of their own, such as an acknowledgement mismatch or a lost connection, become other and
// take the ordinary path.
TEST(SendFailureLadderTests, FailuresAreToldApart) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        CaptureSendFailureKind kind;
    };
    const Row rows[] = {
        {"cancellation", std::make_exception_ptr(CaptureFoundation::CancellationError()),
         CaptureSendFailureKind::cancellation},
        {"acknowledgement time-out", std::make_exception_ptr(CaptureClientError::gatewayAcknowledgementTimeout()),
         CaptureSendFailureKind::acknowledgementTimeout},
        {"provider failure, not retryable", providerFailure(false), CaptureSendFailureKind::terminalProviderFailure},
        {"provider failure, retryable", providerFailure(true), CaptureSendFailureKind::other},
        {"gateway terminal",
         std::make_exception_ptr(CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode("session_stopped"))),
         CaptureSendFailureKind::terminalGateway},
        {"gap not reconcilable", std::make_exception_ptr(CaptureClientError::gapReconciliationUnavailable()),
         CaptureSendFailureKind::gapUnreconcilable},
        {"acknowledgement mismatch", std::make_exception_ptr(CaptureClientError::acknowledgementMismatch()),
         CaptureSendFailureKind::other},
        {"a transport's own error", url(CaptureURLError::Code::networkConnectionLost), CaptureSendFailureKind::other},
    };
    for (const Row& row : rows) EXPECT_EQ(classifySendFailure(row.error), row.kind) << row.name;
}

// A session whose reads are fixed and whose actions are written down in order.
struct RecordingSession final : CaptureSendFailureSession {
    // The defaults describe a healthy session: running, still holding the token and writer
    // generation of the attempt, with no gap to record. A test then changes just the fact it is
    // about.
    bool cancelled = false;
    bool ending = false;
    bool holdsToken = true;
    bool keepsGeneration = true;
    CaptureAmbiguousDispositionResult disposition = CaptureAmbiguousDispositionResult::noGap;
    // Words in the order of the calls, joined by single spaces. Comparing the whole string catches
    // a missing, extra or swapped action, and an empty string means the ladder did nothing.
    std::string actions;

    bool taskCancelled() const override { return cancelled; }
    bool lifecycleEnding() const override { return ending; }
    bool holdsAttemptToken() const override { return holdsToken; }
    bool keepsAttemptWriterGeneration() const override { return keepsGeneration; }
    void markTransportStalled() override { note("stalled"); }
    // Noted before the result is returned, so a disposition that fails still shows up in the
    // actions.
    CaptureAmbiguousDispositionResult recordAmbiguousDisposition() override {
        note("disposition");
        return disposition;
    }
    void clearToken() override { note("token"); }
    void degradeSource() override { note("degrade"); }
    void failSession() override { note("error"); }

private:
    // The space goes in front of each word except the first, so the text matches the table's
    // strings without a trailing space.
    void note(const char* action) { actions += actions.empty() ? action : std::string(" ") + action; }
};

TEST(SendFailureLadderTests, EachSendKindClimbsItsOwnLadder) {
    using Kind = CaptureSendKind;
    using Failure = CaptureSendFailureKind;
    using Outcome = CaptureSendFailureOutcome;
    using Disposition = CaptureAmbiguousDispositionResult;
    // Mirrors the recording session's readable fields with the same defaults, so the named
    // variants below state only what differs.
    struct Facts {
        bool cancelled = false;
        bool ending = false;
        bool holdsToken = true;
        bool keepsGeneration = true;
        Disposition disposition = Disposition::noGap;
    };
    const Facts plain;
    const Facts cancelled{.cancelled = true};
    const Facts ending{.ending = true};
    const Facts tokenReplaced{.holdsToken = false};
    const Facts olderGeneration{.keepsGeneration = false};
    // Two facts at once, to show their order: ending alone would stop the ladder without a
    // degrade, but a failed disposition is handled earlier and degrades the source even then.
    const Facts dispositionFailedWhileEnding{.ending = true, .disposition = Disposition::failed};
    const Facts dispositionRecordedGap{.disposition = Disposition::recordedGap};
    struct Row {
        const char* name;
        Kind kind;
        Failure failure;
        Facts facts;
        const char* actions;
        Outcome outcome;
    };
    // A frame climbs in this order: cancellation, stall mark, provider fence, disposition, gateway
    // fence, token, lifecycle, degrade, retry. A gap send records no disposition and tests the
    // lifecycle before it touches the token, so "ending" yields "disposition token" for a frame
    // and nothing for a gap. An unspooled send neither clears the token nor retries, and it ends
    // quietly on cancellation only if the task itself was cancelled as well.
    const Row rows[] = {
        // A drain's frame send.
        {"frame: cancelled task ends first", Kind::frame, Failure::other, cancelled, "", Outcome::end},
        {"frame: ordinary failure", Kind::frame, Failure::other, plain, "disposition token degrade",
         Outcome::nextAttempt},
        {"frame: time-out marks the stall, then retries", Kind::frame, Failure::acknowledgementTimeout, plain,
         "stalled disposition token degrade", Outcome::nextAttempt},
        {"frame: terminal provider fences before the disposition", Kind::frame, Failure::terminalProviderFailure,
         plain, "", Outcome::fenceTerminalProvider},
        {"frame: failed disposition degrades whatever the lifecycle", Kind::frame, Failure::other,
         dispositionFailedWhileEnding, "disposition degrade", Outcome::end},
        {"frame: a recorded gap goes out first", Kind::frame, Failure::other, dispositionRecordedGap, "disposition",
         Outcome::nextPass},
        {"frame: terminal gateway fences after the disposition", Kind::frame, Failure::terminalGateway, plain,
         "disposition", Outcome::fenceAuthorityLoss},
        {"frame: token cleared before the lifecycle test", Kind::frame, Failure::other, ending, "disposition token",
         Outcome::end},
        {"frame: a replaced token stays", Kind::frame, Failure::other, tokenReplaced, "disposition degrade",
         Outcome::nextAttempt},
        {"frame: an older writer generation leaves the token", Kind::frame, Failure::other, olderGeneration,
         "disposition degrade", Outcome::nextAttempt},
        {"frame: an unreconcilable gap is an ordinary failure", Kind::frame, Failure::gapUnreconcilable, plain,
         "disposition token degrade", Outcome::nextAttempt},

        // A drain's gap send.
        {"gap: cancelled task ends first", Kind::gap, Failure::acknowledgementTimeout, cancelled, "", Outcome::end},
        {"gap: ordinary failure, no disposition", Kind::gap, Failure::other, plain, "token degrade",
         Outcome::nextAttempt},
        {"gap: time-out marks the stall, then retries", Kind::gap, Failure::acknowledgementTimeout, plain,
         "stalled token degrade", Outcome::nextAttempt},
        {"gap: terminal provider fences", Kind::gap, Failure::terminalProviderFailure, plain, "",
         Outcome::fenceTerminalProvider},
        {"gap: terminal gateway fences", Kind::gap, Failure::terminalGateway, plain, "",
         Outcome::fenceAuthorityLoss},
        {"gap: lifecycle test before the token", Kind::gap, Failure::other, ending, "", Outcome::end},
        {"gap: time-out while stopping only marks the stall", Kind::gap, Failure::acknowledgementTimeout, ending,
         "stalled", Outcome::end},
        {"gap: unreconcilable gap fails the session, token kept", Kind::gap, Failure::gapUnreconcilable, plain,
         "degrade error", Outcome::end},
        {"gap: a replaced token stays", Kind::gap, Failure::other, tokenReplaced, "degrade", Outcome::nextAttempt},
        {"gap: no writer generation condition", Kind::gap, Failure::other, olderGeneration, "token degrade",
         Outcome::nextAttempt},

        // The send without a spool.
        {"unspooled: the task's own cancellation ends", Kind::unspooled, Failure::cancellation, cancelled, "",
         Outcome::end},
        {"unspooled: another failure of a cancelled task still degrades", Kind::unspooled, Failure::other, cancelled,
         "degrade", Outcome::end},
        {"unspooled: a cancellation of a running task degrades", Kind::unspooled, Failure::cancellation, plain,
         "degrade", Outcome::end},
        {"unspooled: ordinary failure keeps the token, no retry", Kind::unspooled, Failure::other, plain, "degrade",
         Outcome::end},
        {"unspooled: time-out marks the stall", Kind::unspooled, Failure::acknowledgementTimeout, plain,
         "stalled degrade", Outcome::end},
        {"unspooled: terminal provider fences", Kind::unspooled, Failure::terminalProviderFailure, plain, "",
         Outcome::fenceTerminalProvider},
        {"unspooled: terminal gateway fences", Kind::unspooled, Failure::terminalGateway, plain, "",
         Outcome::fenceAuthorityLoss},
        {"unspooled: nothing while stopping", Kind::unspooled, Failure::other, ending, "", Outcome::end},
        {"unspooled: an unreconcilable gap is an ordinary failure", Kind::unspooled, Failure::gapUnreconcilable,
         plain, "degrade", Outcome::end},
    };
    for (const Row& row : rows) {
        // A new session for each row keeps the action string from carrying over words of the row
        // before.
        RecordingSession session;
        session.cancelled = row.facts.cancelled;
        session.ending = row.facts.ending;
        session.holdsToken = row.facts.holdsToken;
        session.keepsGeneration = row.facts.keepsGeneration;
        session.disposition = row.facts.disposition;
        // Must run before the actions are compared, because this call fills them. A fence appears
        // only in the returned outcome, not among the actions, so both checks are needed.
        EXPECT_EQ(applySendFailureLadder(row.kind, row.failure, session), row.outcome) << row.name;
        EXPECT_EQ(session.actions, row.actions) << row.name;
    }
}

}  // namespace
