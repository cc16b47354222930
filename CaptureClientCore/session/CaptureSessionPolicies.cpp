/*
 * Holds the rules by which a session judges failures and checks what the gateway and the spool
 * hand back; it keeps no state, so each answer follows from the arguments and the constants below.
 * Handshake failures are sorted into retryable or not, and the wait before a retry is fitted into
 * the time that remains. Handshake responses, stop controls and spool records are compared with
 * the session's own identity, and a mismatch is thrown as a client error. A failed send is first
 * reduced to a kind by `classifySendFailure`, then `applySendFailureLadder` walks the step table
 * for that kind of send, acting through the session object it is given.
 */
#include "CaptureClientCore/session/CaptureSessionPolicies.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/session/CaptureConnectionAuthoritySupport.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CaptureError.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using SessionSupport::clientErrorOf;

namespace {

// Applied both where advice is read from an error and where the wait is chosen, so advice that
// reaches the decision by another way is bounded too: 120000 becomes 30000.
constexpr int64_t advisedWaitCapMs = 30000;
// Time that a retry wait may not eat into. With this much or less remaining no retry is granted,
// so the attempt after a wait still has time to run.
constexpr int64_t lastStretchMs = 5000;
constexpr std::string_view urlErrorDomain = "NSURLErrorDomain";

// timedOut, cannotFindHost, cannotConnectToHost, networkConnectionLost,
// dnsLookupFailed, notConnectedToInternet, internationalRoamingOff,
// callIsActive, dataNotAllowed, requestBodyStreamExhausted.
constexpr std::array<int64_t, 10> retryableURLErrorCodes{-1001, -1003, -1004, -1005, -1006,
                                                         -1009, -1018, -1019, -1020, -1021};

constexpr std::array<std::string_view, 6> retryableGatewayCodes{"provider_capacity", "writer_claim_unavailable",
                                                                "handshake_timeout", "gateway_draining",
                                                                "gateway_starting",  "gateway_misrouted"};

// The retryable case alone is not enough: the error must also carry a wire code from the list,
// matched exactly. The test for a missing code also guards the dereference below it.
bool isRetryableGatewayError(const CaptureClientError& error) {
    if (!error.is(CaptureClientError::Case::gatewayRetryable) || !error.wireErrorCode()) return false;
    const std::string& raw = error.wireErrorCode()->rawValue();
    return std::find(retryableGatewayCodes.begin(), retryableGatewayCodes.end(), raw) != retryableGatewayCodes.end();
}

CaptureClientError protocolMismatch() { return CaptureClientError::transportProtocolMismatch(); }

}  // namespace

// A client error is decided by its wire code alone and never reaches the domain check. `error`
// must hold an exception, since rethrowing a null pointer is undefined.
bool isRetryableInitialHandshakeError(const std::exception_ptr& error) {
    if (const std::optional<CaptureClientError> clientError = clientErrorOf(error)) {
        return isRetryableGatewayError(*clientError);
    }
    try {
        std::rethrow_exception(error);
    } catch (const CaptureFoundation::CaptureError& other) {
        // The numeric codes mean something only within this domain; an equal number from another
        // domain must not count as retryable.
        if (other.domain() != urlErrorDomain) return false;
        return std::find(retryableURLErrorCodes.begin(), retryableURLErrorCodes.end(), other.code()) !=
               retryableURLErrorCodes.end();
    } catch (...) {
        // Exceptions of unknown type are treated as permanent.
        return false;
    }
}

// Unlike the retry test, this asks only for the retryable case, not for a listed wire code.
// Missing, zero or negative advice gives no value, and `decideInitialHandshakeRetry` then falls
// back to the policy's delay.
std::optional<int64_t> initialHandshakeAdvisedWaitMilliseconds(const std::exception_ptr& error) {
    const std::optional<CaptureClientError> clientError = clientErrorOf(error);
    if (!clientError || !clientError->is(CaptureClientError::Case::gatewayRetryable)) return std::nullopt;
    std::optional<int64_t> advice = clientError->retryAfterMs();
    if (!advice || *advice <= 0) return std::nullopt;
    return std::min(*advice, advisedWaitCapMs);
}

// A retryable gateway error without a wire code is reported as "transport" too, like every failure
// that is not a retryable gateway error.
std::string initialHandshakeRetryReason(const std::exception_ptr& error) {
    const std::optional<CaptureClientError> clientError = clientErrorOf(error);
    if (clientError && clientError->is(CaptureClientError::Case::gatewayRetryable) && clientError->wireErrorCode()) {
        return CaptureGatewayWireErrorCode::sanitized(clientError->wireErrorCode()->rawValue());
    }
    return "transport";
}

// The larger measure wins, so neither waits the clock did not count nor time spent outside the
// waits is lost: 1500 waited against 1200 on the clock gives 1500. Negative inputs count as 0.
int64_t initialHandshakeElapsedMilliseconds(int64_t waitedTotalMs, int64_t clockElapsedMs) {
    return std::max<int64_t>({0, waitedTotalMs, clockElapsedMs});
}

// The delay and its source are settled before the retry is granted, so `delaySource` is filled in
// even when the step refuses. Example: a delay of 4000 with 8000 remaining waits min(4000, 8000 -
// 5000) = 3000.
InitialHandshakeRetryStep decideInitialHandshakeRetry(const CaptureRetryPolicy& policy, int64_t attempt,
                                                      int64_t remainingMs, std::optional<int64_t> advisedWaitMs) {
    InitialHandshakeRetryStep step;
    int64_t delay = 0;
    if (advisedWaitMs && *advisedWaitMs > 0) {
        // Advice replaces the policy's delay even when it is the shorter of the two.
        delay = std::min(*advisedWaitMs, advisedWaitCapMs);
        step.delaySource = "server_advice";
    } else {
        delay = policy.delayMilliseconds(attempt);
        step.delaySource = "policy";
    }
    // The attempt limit holds against server advice as well: advice changes how long to wait, not
    // how often to try.
    if (attempt >= policy.maxAttempts() || remainingMs <= lastStretchMs) return step;
    step.retry = true;
    // The remaining time minus the last stretch is positive after the check above, so the floor of
    // 0 matters only for a negative delay from the policy.
    step.waitMs = std::max<int64_t>(0, std::min(delay, remainingMs - lastStretchMs));
    return step;
}

// Rounds down, so 1999999 ns gives 1. Equal or reversed stamps give 0, and the saturating
// subtraction keeps a very distant negative start from overflowing.
int64_t wholeMillisecondsBetween(int64_t startNanoseconds, int64_t nowNanoseconds) {
    if (nowNanoseconds <= startNanoseconds) return 0;
    return CaptureFoundation::saturatingSub(nowNanoseconds, startNanoseconds) / 1'000'000;
}

// Several causes fold into one client error: a capacity limit and a full disk both become
// `spoolFull`, while unlisted spool cases and exceptions of other types become `spoolUnavailable`.
CaptureClientError mapSpoolError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureSpoolError& spoolError) {
        switch (spoolError.errorCase()) {
            case CaptureSpoolError::Case::keyUnavailable: return CaptureClientError::spoolUnavailable();
            case CaptureSpoolError::Case::corrupt: return CaptureClientError::spoolCorrupt();
            case CaptureSpoolError::Case::capacityExceeded:
            case CaptureSpoolError::Case::diskFull: return CaptureClientError::spoolFull();
            default: return CaptureClientError::spoolUnavailable();
        }
    } catch (...) {
        return CaptureClientError::spoolUnavailable();
    }
}

// Works out what the host clock read at session start by subtracting the elapsed wall time from
// its current reading. With the host clock at 10 s, wall time 5000 and start 2000, the result is 7
// s in nanoseconds. A start later than now counts as no time elapsed and gives the current
// reading.
std::optional<uint64_t> restoredSessionHostStart(uint64_t nowNanoseconds, int64_t nowMs, int64_t startedAtMs) {
    const int64_t sinceStartMs = std::max<int64_t>(0, CaptureFoundation::saturatingSub(nowMs, startedAtMs));
    std::optional<int64_t> sinceStartNs = CaptureFoundation::checkedMul(sinceStartMs, int64_t{1'000'000});
    // No value when the product overflows or the session is older than the host clock's reading,
    // as after a restart of that clock; the unsigned subtraction below would wrap otherwise. The
    // cast cannot wrap because the elapsed time was floored at 0.
    if (!sinceStartNs || static_cast<uint64_t>(*sinceStartNs) > nowNanoseconds) return std::nullopt;
    return nowNanoseconds - static_cast<uint64_t>(*sinceStartNs);
}

// Faults in the control itself throw a protocol mismatch, faults in its acknowledgement an
// acknowledgement mismatch. The acknowledgement is optional, and without one the check ends early.
void validateStopControl(const CaptureStopControlMessage& control, const CaptureHandoff& handoff,
                         const std::vector<CaptureSourceDescriptor>& descriptors,
                         CaptureTerminalFinalization terminalFinalization,
                         std::optional<int64_t> dualWatermarkVersion) {
    // The emptiness test is needed besides the comparison, because two empty session ids would be
    // equal.
    if (control.type != "control" || control.protocolVersion != 1 || control.command != "stop" ||
        control.sessionId.empty() || control.sessionId != handoff.sessionId) {
        throw protocolMismatch();
    }
    // Where terminal finalization is refused, a control that reports the finalization as pending
    // or complete is rejected; only one still awaiting the client's stop passes.
    if (terminalFinalization == CaptureTerminalFinalization::refused &&
        control.finalization != CaptureStopFinalization::awaitingClientStop) {
        throw protocolMismatch();
    }
    if (!control.acknowledgement) return;
    const CaptureIngestAck& ack = *control.acknowledgement;
    const bool knownSource = std::any_of(descriptors.begin(), descriptors.end(),
                                         [&](const CaptureSourceDescriptor& d) { return d.sourceId == ack.sourceId; });
    bool watermarksAgree = false;
    // Under version 1 the acknowledged sequence is the durable watermark and may trail the event's
    // own sequence: sequence 12, accepted 15, durable and acknowledged 10 agree. Without that
    // version the same numbers fail, since 10 is below 12.
    if (dualWatermarkVersion == 1) {
        watermarksAgree = ack.acceptedThrough && ack.durableThrough && *ack.acceptedThrough >= ack.sequence &&
                          *ack.acceptedThrough >= *ack.durableThrough && *ack.durableThrough == ack.acknowledgedSequence;
    } else {
        watermarksAgree = ack.acknowledgedSequence >= ack.sequence;
    }
    // Only the two ends of the event id are compared; what lies between them is not examined.
    // Session "a", source "mic" and sequence 7 require "a:mic:" in front and ":s7" at the end.
    const std::string prefix = handoff.sessionId + ":" + ack.sourceId + ":";
    const std::string suffix = ":s" + std::to_string(ack.sequence);
    // The length test keeps the ends from sharing characters: "a:mic:s7" matches both but has 8
    // characters where 9 are needed. It also keeps the size subtraction below from wrapping.
    const bool eventIdFits = !ack.eventId.empty() && ack.eventId.size() >= prefix.size() + suffix.size() &&
                             ack.eventId.compare(0, prefix.size(), prefix) == 0 &&
                             ack.eventId.compare(ack.eventId.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (ack.type != "ack" || ack.protocolVersion != 1 || ack.sessionId != handoff.sessionId || !knownSource ||
        ack.sequence <= 0 || !watermarksAgree || !eventIdFits) {
        throw CaptureClientError::acknowledgementMismatch();
    }
}

CaptureHandshakeDisposition validateHandshakeResponse(const CaptureHandshakeResponse& response,
                                                      const CaptureHandoff& handoff,
                                                      const std::vector<CaptureSourceDescriptor>& descriptors,
                                                      CaptureStoppedSessionAnswer stoppedAnswer,
                                                      std::optional<int64_t> dualWatermarkVersion) {
    if (response.protocolVersion != 1 || response.sessionId != handoff.sessionId || response.writerGeneration <= 0) {
        throw protocolMismatch();
    }
    // A sequence of 0 is accepted here, whereas the acknowledgement inside a stop control must be
    // at least 1.
    for (const auto& [sourceId, sequence] : response.acknowledgements) {
        const bool known = std::any_of(descriptors.begin(), descriptors.end(),
                                       [&](const CaptureSourceDescriptor& d) { return d.sourceId == sourceId; });
        if (!known || sequence < 0) throw CaptureClientError::acknowledgementMismatch();
    }
    // The flag and the control must come together; either one without the other is refused.
    if (response.control.has_value() != response.stopRequested) throw protocolMismatch();
    if (response.control) {
        // Every finalization is let through at this point, because the switch below judges it
        // together with the state and the token.
        validateStopControl(*response.control, handoff, descriptors, CaptureTerminalFinalization::allowed,
                            dualWatermarkVersion);
    }
    if (response.state == CaptureSessionState::active) {
        if (response.sessionToken.empty() || response.stopRequested) throw protocolMismatch();
        return CaptureHandshakeDisposition::active;
    }
    // A caller that does not accept stopped sessions gets a mismatch here even when the answer is
    // well formed.
    if (stoppedAnswer == CaptureStoppedSessionAnswer::refused) throw protocolMismatch();
    const bool stopState =
        response.state == CaptureSessionState::stopping || response.state == CaptureSessionState::ended;
    if (!stopState || !response.stopRequested || !response.control) throw protocolMismatch();
    switch (response.control->finalization) {
        // The session token separates the two outcomes: a session still awaiting the client's stop
        // must be stopping and carry one, while a complete or pending finalization must carry
        // none.
        case CaptureStopFinalization::awaitingClientStop:
            if (response.state != CaptureSessionState::stopping || response.sessionToken.empty()) {
                throw protocolMismatch();
            }
            return CaptureHandshakeDisposition::stopping;
        case CaptureStopFinalization::complete:
        case CaptureStopFinalization::pending:
            if (!response.sessionToken.empty()) throw protocolMismatch();
            return CaptureHandshakeDisposition::stopped;
    }
    throw protocolMismatch();
}

// The source must match in both id and kind, and the event id is rebuilt from the record's own
// fields, so a record whose epoch or sequence disagrees with its id is refused. Epochs and
// sequences start at 1.
void validateSpoolRecord(const CaptureSpoolRecord& record, const CaptureSession& session) {
    const bool knownSource = std::any_of(session.sources.begin(), session.sources.end(), [&](const CaptureSourceDescriptor& d) {
        return d.sourceId == record.sourceId && d.sourceKind == record.sourceKind;
    });
    if (record.sessionId != session.sessionId || record.meetingId != session.meetingId || !knownSource ||
        record.sourceEpoch < 1 || record.sequence < 1 ||
        record.eventId != CaptureEventIdentity::make(record.sessionId, record.sourceId, record.sourceEpoch, record.sequence)) {
        throw protocolMismatch();
    }
}


// The order decides when an error fits several tests: cancellation comes before everything else,
// and a terminal provider failure before the general terminal gateway case, because the ladder
// fences the two differently.
CaptureSendFailureKind classifySendFailure(const std::exception_ptr& error) {
    if (CaptureFoundation::isCancellation(error)) return CaptureSendFailureKind::cancellation;
    const std::optional<CaptureClientError> clientError = clientErrorOf(error);
    if (!clientError) return CaptureSendFailureKind::other;
    if (clientError->is(CaptureClientError::Case::gatewayAcknowledgementTimeout)) {
        return CaptureSendFailureKind::acknowledgementTimeout;
    }
    if (AuthoritySupport::isTerminalProviderError(error)) return CaptureSendFailureKind::terminalProviderFailure;
    if (clientError->is(CaptureClientError::Case::gatewayTerminal)) return CaptureSendFailureKind::terminalGateway;
    if (clientError->is(CaptureClientError::Case::gapReconciliationUnavailable)) {
        return CaptureSendFailureKind::gapUnreconcilable;
    }
    return CaptureSendFailureKind::other;
}

namespace {

using Step = CaptureSendFailureStep;

// Order matters here. The ambiguous disposition is recorded before authority loss is looked at, so
// a recorded gap starts the next pass without reaching that fence. The token is invalidated before
// the stopping check, so it can be cleared even while the session ends.
constexpr std::array frameSendSteps{
    Step::endWhenTaskCancelled, Step::markStalledOnTimeout,        Step::fenceTerminalProvider,
    Step::recordAmbiguousDisposition, Step::fenceAuthorityLoss,    Step::invalidateAttemptGeneration,
    Step::endWhenStopping,      Step::degradeSource,
};

// In contrast to frames, an ending session leaves before its token is touched, and an
// unreconcilable gap is handled before the step that would clear the token.
constexpr std::array gapSendSteps{
    Step::endWhenTaskCancelled, Step::markStalledOnTimeout, Step::fenceTerminalProvider,  Step::fenceAuthorityLoss,
    Step::endWhenStopping,      Step::failOnUnreconcilableGap, Step::invalidateAttemptToken, Step::degradeSource,
};

// This ladder never clears the token, and its end means no further attempt.
constexpr std::array unspooledSendSteps{
    Step::endWhenCancellationArrived, Step::markStalledOnTimeout, Step::fenceTerminalProvider,
    Step::fenceAuthorityLoss,         Step::endWhenStopping,      Step::degradeSource,
};

}  // namespace

CaptureSendFailureLadder sendFailureLadder(CaptureSendKind kind) {
    switch (kind) {
        case CaptureSendKind::frame: return {frameSendSteps, CaptureSendFailureOutcome::nextAttempt};
        case CaptureSendKind::gap: return {gapSendSteps, CaptureSendFailureOutcome::nextAttempt};
        case CaptureSendKind::unspooled: return {unspooledSendSteps, CaptureSendFailureOutcome::end};
    }
    return {unspooledSendSteps, CaptureSendFailureOutcome::end};
}

// Steps run in table order, and the effects of earlier ones stand when a later one returns. For a
// gap send that timed out in a running session, the transport is marked stalled, the attempt's
// token is cleared if still held, the source is degraded and the next attempt follows.
CaptureSendFailureOutcome applySendFailureLadder(CaptureSendKind kind, CaptureSendFailureKind failure,
                                                 CaptureSendFailureSession& session) {
    const CaptureSendFailureLadder ladder = sendFailureLadder(kind);
    for (const Step step : ladder.steps) {
        switch (step) {
            case Step::endWhenTaskCancelled:
                if (session.taskCancelled()) return CaptureSendFailureOutcome::end;
                break;
            case Step::endWhenCancellationArrived:
                // A cancellation that did not come from this task's own cancellation goes on down
                // the ladder as an ordinary failure.
                if (failure == CaptureSendFailureKind::cancellation && session.taskCancelled()) {
                    return CaptureSendFailureOutcome::end;
                }
                break;
            case Step::markStalledOnTimeout:
                // Marking the stall does not end the walk; the later steps still apply to a
                // timeout.
                if (failure == CaptureSendFailureKind::acknowledgementTimeout) session.markTransportStalled();
                break;
            case Step::fenceTerminalProvider:
                if (failure == CaptureSendFailureKind::terminalProviderFailure) {
                    return CaptureSendFailureOutcome::fenceTerminalProvider;
                }
                break;
            case Step::recordAmbiguousDisposition:
                // Only `noGap` lets the walk continue. A failed recording degrades the source and
                // ends the send, and a recorded gap asks for a new pass instead of another
                // attempt.
                switch (session.recordAmbiguousDisposition()) {
                    case CaptureAmbiguousDispositionResult::failed:
                        session.degradeSource();
                        return CaptureSendFailureOutcome::end;
                    case CaptureAmbiguousDispositionResult::recordedGap: return CaptureSendFailureOutcome::nextPass;
                    case CaptureAmbiguousDispositionResult::noGap: break;
                }
                break;
            case Step::fenceAuthorityLoss:
                if (failure == CaptureSendFailureKind::terminalGateway) return CaptureSendFailureOutcome::fenceAuthorityLoss;
                break;
            case Step::endWhenStopping:
                if (session.lifecycleEnding()) return CaptureSendFailureOutcome::end;
                break;
            case Step::failOnUnreconcilableGap:
                // A gap the gateway cannot reconcile is no fault of the
                // connection: the token stays, and the session fails as for
                // the same answer from the gap lookup.
                if (failure == CaptureSendFailureKind::gapUnreconcilable) {
                    session.degradeSource();
                    session.failSession();
                    return CaptureSendFailureOutcome::end;
                }
                break;
            case Step::invalidateAttemptToken:
                // Clearing depends on the session still holding the token this attempt used, so
                // that a token obtained since then is kept.
                if (session.holdsAttemptToken()) session.clearToken();
                break;
            case Step::invalidateAttemptGeneration:
                // Stricter than the step above: the writer generation must also still be the
                // attempt's before the token is dropped.
                if (session.holdsAttemptToken() && session.keepsAttemptWriterGeneration()) session.clearToken();
                break;
            case Step::degradeSource: session.degradeSource(); break;
        }
    }
    return ladder.afterLastStep;
}

}  // namespace CaptureClientCore
