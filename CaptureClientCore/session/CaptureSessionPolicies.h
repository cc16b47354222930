#pragma once

// The session controller's pure decisions: no runtime, no state. Back-off of
// the first handshake, the retryable errors and the gateway's advice,
// budgets and elapsed times, spool error mapping, the classification of a
// handshake answer, the host start of a restored session, and the ladder a
// failed send climbs.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureSession.h"
#include "CaptureClientCore/model/CaptureHandoff.h"
#include "CaptureClientCore/model/CaptureHandshakeResponse.h"
#include "CaptureClientCore/model/CaptureSourceDescriptor.h"
#include "CaptureClientCore/model/CaptureStopControlMessage.h"

namespace CaptureClientCore {

// A failed first handshake that a later attempt may not meet again: the
// gateway starting, draining, misrouted, at capacity or out of a writer
// claim, a handshake time-out, or the network briefly gone.
bool isRetryableInitialHandshakeError(const std::exception_ptr& error);

// The gateway's advised wait: a retryable gateway error's retry-after above
// 0, capped at 30000 ms.
std::optional<int64_t> initialHandshakeAdvisedWaitMilliseconds(const std::exception_ptr& error);

// The "reason=" of a retry line: the retryable gateway code, else "transport".
std::string initialHandshakeRetryReason(const std::exception_ptr& error);

// Time used of the first handshake's budget: the larger of the waits taken
// and the clock's elapsed milliseconds, never below 0.
int64_t initialHandshakeElapsedMilliseconds(int64_t waitedTotalMs, int64_t clockElapsedMs);

// What to do after a retryable failed attempt.
struct InitialHandshakeRetryStep {
    bool retry = false;
    int64_t waitMs = 0;              // when retrying
    std::string delaySource;         // "policy" or "server_advice"
    bool operator==(const InitialHandshakeRetryStep&) const = default;
};

// A retry is scheduled only below `maxAttempts` and with more than 5000 ms
// left; its wait (the advice, else the policy's delay of the attempt) never
// reaches into the last 5000 ms.
InitialHandshakeRetryStep decideInitialHandshakeRetry(const CaptureRetryPolicy& policy, int64_t attempt,
                                                      int64_t remainingMs, std::optional<int64_t> advisedWaitMs);

// Whole milliseconds from `startNanoseconds` to `nowNanoseconds`, 0 when not later.
int64_t wholeMillisecondsBetween(int64_t startNanoseconds, int64_t nowNanoseconds);

// A spool failure as the client error the controller reports.
CaptureClientError mapSpoolError(const std::exception_ptr& error);

// The host start of a restored session: now less the wall time since its
// start (at least 0), none when that falls below 0.
std::optional<uint64_t> restoredSessionHostStart(uint64_t nowNanoseconds, int64_t nowMs, int64_t startedAtMs);

// How the gateway answered a handshake.
enum class CaptureHandshakeDisposition { active, stopping, stopped };

// Whether a stop control may report the session's end (a finalization
// complete or pending) rather than await the client's stop: a live stream's
// stop may not.
enum class CaptureTerminalFinalization { refused, allowed };

// Checks a stop control against the session (terminal finalizations only
// when allowed); throws transportProtocolMismatch or acknowledgementMismatch.
void validateStopControl(const CaptureStopControlMessage& control, const CaptureHandoff& handoff,
                         const std::vector<CaptureSourceDescriptor>& descriptors,
                         CaptureTerminalFinalization terminalFinalization, std::optional<int64_t> dualWatermarkVersion);

// Whether a handshake may be answered for a session the gateway already
// stopped (stopping or ended, with its stop control), or only as active.
enum class CaptureStoppedSessionAnswer { refused, allowed };

// Checks a handshake answer against the handoff and descriptors and
// classifies it; throws transportProtocolMismatch or acknowledgementMismatch.
CaptureHandshakeDisposition validateHandshakeResponse(const CaptureHandshakeResponse& response,
                                                      const CaptureHandoff& handoff,
                                                      const std::vector<CaptureSourceDescriptor>& descriptors,
                                                      CaptureStoppedSessionAnswer stoppedAnswer,
                                                      std::optional<int64_t> dualWatermarkVersion);

// Checks that a spooled record belongs to the session (ids, a source of the
// session with its kind, epoch and sequence at least 1, its own event id);
// throws transportProtocolMismatch.
void validateSpoolRecord(const CaptureSpoolRecord& record, const CaptureSession& session);

// ---- the ladder of a failed send ---------------------------------------------------

// The sends whose failure climbs a ladder: a drain's frame send (one frame,
// a batch or the pipelined drain, with the handling of the reply and the
// remote stop it sets off), a drain's gap send, and the immediate send of a
// session without a spool.
enum class CaptureSendKind { frame, gap, unspooled };

// What a failure was, as far as the ladders tell errors apart.
enum class CaptureSendFailureKind {
    cancellation,
    acknowledgementTimeout,
    terminalProviderFailure,  // a provider failure that is not retryable
    terminalGateway,
    gapUnreconcilable,
    other,
};

CaptureSendFailureKind classifySendFailure(const std::exception_ptr& error);

// The rungs, each read or done at the moment the ladder reaches it.
enum class CaptureSendFailureStep {
    endWhenTaskCancelled,         // the task is cancelled: end
    endWhenCancellationArrived,   // the task is cancelled and the failure is that cancellation: end
    markStalledOnTimeout,         // an acknowledgement time-out marks the transport stalled
    fenceTerminalProvider,        // a non-retryable provider failure fences the session
    recordAmbiguousDisposition,   // audio the provider may have consumed becomes repairs or gaps
    fenceAuthorityLoss,           // a terminal gateway error fences the session (origin "drain")
    endWhenStopping,              // lifecycle stopping, ended or error: end
    failOnUnreconcilableGap,      // a gap the gateway cannot reconcile fails the session: end
    invalidateAttemptToken,       // the attempt's token, when still held, is cleared
    invalidateAttemptGeneration,  // the same, and only while the session keeps the attempt's writer generation
    degradeSource,
};

// What the failed send leaves the caller to do.
enum class CaptureSendFailureOutcome {
    end,
    nextPass,
    nextAttempt,
    fenceTerminalProvider,  // the fence, awaited; then end
    fenceAuthorityLoss,     // the fence with origin "drain", awaited; then end
};

// One send kind's rungs in their order, and where the ladder ends when no
// rung ended it.
struct CaptureSendFailureLadder {
    std::span<const CaptureSendFailureStep> steps;
    CaptureSendFailureOutcome afterLastStep = CaptureSendFailureOutcome::end;
};

// The frame and gap sends of a drain follow the drain's failure order: only
// frames carry audio whose consumption may be ambiguous, and a frame's token
// is cleared before the lifecycle test and only while the writer generation
// is still the attempt's, a gap's after it under the token alone. The
// send without a spool leaves the token alone and is not retried.
CaptureSendFailureLadder sendFailureLadder(CaptureSendKind kind);

// How the ambiguous disposition ended.
enum class CaptureAmbiguousDispositionResult {
    failed,       // degrade the source whatever the lifecycle; end
    recordedGap,  // the gaps go out first: next pass
    noGap,        // climb on
};

// The session a ladder reads and acts on, at each rung.
class CaptureSendFailureSession {
public:
    virtual bool taskCancelled() const = 0;
    virtual bool lifecycleEnding() const = 0;  // stopping, ended or error
    virtual bool holdsAttemptToken() const = 0;
    virtual bool keepsAttemptWriterGeneration() const = 0;
    virtual void markTransportStalled() = 0;
    virtual CaptureAmbiguousDispositionResult recordAmbiguousDisposition() = 0;
    virtual void clearToken() = 0;
    virtual void degradeSource() = 0;
    virtual void failSession() = 0;  // lifecycle and session state error

protected:
    ~CaptureSendFailureSession() = default;
};

// Climbs the send kind's ladder for one failure.
CaptureSendFailureOutcome applySendFailureLadder(CaptureSendKind kind, CaptureSendFailureKind failure,
                                                 CaptureSendFailureSession& session);

}  // namespace CaptureClientCore
