#pragma once

// The session controller's pure decisions: no runtime, no state. Back-off of
// the first handshake, the retryable errors and the gateway's advice,
// budgets and elapsed times, spool error mapping, the classification of a
// handshake answer and the host start of a restored session.

#include <cstdint>
#include <exception>
#include <optional>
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

}  // namespace CaptureClientCore
