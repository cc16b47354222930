// The first handshake of a session, retried within a time budget and an
// attempt count, the handshake request every handshake sends and the plain
// send of a running session's handshake.

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using Stage = CaptureStartLatencyRecorder::Stage;

namespace {

// Builds handshake requests and obtains a session's first handshake response, repeating failed
// attempts within a time budget. performInitialHandshake sends the same request in a loop, closes
// the transport after each failed attempt, then lets the retry policy choose between a wait and
// giving up; cancellation and errors that are not retryable leave the loop at once.
// transportHandshakeSend makes a send without retry, whose request is built only when it is
// called, so it carries the evidence and capabilities of that moment.
constexpr const char* initialHandshakeFunction = "performInitialHandshake(_:bearerToken:)";

}  // namespace

CaptureHandshakeRequest CaptureSessionController::makeHandshakeRequest(
    const CaptureHandoff& handoff, std::vector<CaptureSourceDescriptor> descriptors) const {
    CaptureHandshakeRequest request;
    request.protocolVersion = 1;
    request.sessionId = handoff.sessionId;
    request.meetingId = handoff.meetingId;
    request.sources = std::move(descriptors);
    if (evidenceCoordinator_) request.captureEvidence = evidenceCoordinator_->handshakeRequest();
    request.capabilities = advertisedClientCapabilities();
    return request;
}

// The returned callable copies the handoff and holds the controller weakly. If the controller is
// gone when the send begins, the call ends as a cancellation; once begun, the send keeps the
// controller alive. The callable itself must outlive the awaitable, because the coroutine reads
// its captures through it.
CaptureSessionController::HandshakeSend CaptureSessionController::transportHandshakeSend(
    const CaptureHandoff& handoff) {
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    return [weak, handoff](
               std::vector<CaptureSourceDescriptor> descriptors) -> boost::asio::awaitable<CaptureHandshakeResponse> {
        auto self = weak.lock();
        if (!self) throw CaptureFoundation::CancellationError();
        CaptureHandshakeRequest request = self->makeHandshakeRequest(handoff, std::move(descriptors));
        co_return co_await self->transport_->handshake(std::move(request), handoff.bearerToken);
    };
}

boost::asio::awaitable<CaptureHandshakeResponse> CaptureSessionController::performInitialHandshake(
    CaptureHandshakeRequest request, std::string bearerToken) {
    assertIsolated(__func__);
    // Taken once before the first attempt, so the budget covers the attempts, the closes and the
    // waits together.
    const int64_t startInstant = continuousNowNanoseconds();
    CaptureFoundation::checkCancellation();
    int64_t attempt = 1;
    int64_t waitedTotal = 0;
    std::exception_ptr lastError;
    auto elapsed = [&]() {
        return initialHandshakeElapsedMilliseconds(waitedTotal,
                                                   wholeMillisecondsBetween(startInstant, continuousNowNanoseconds()));
    };
    for (;;) {
        const int64_t remaining = CaptureFoundation::saturatingSub(initialHandshakeRetryBudgetMs_, elapsed());
        // With the budget spent, the caller gets the error of the last failed attempt.
        // recoveryExhausted is thrown only if no attempt was made, as with a budget of 0.
        if (remaining <= 0) {
            if (lastError) std::rethrow_exception(lastError);
            throw CaptureClientError::recoveryExhausted();
        }
        markStartStage(Stage::handshakeSent);
        std::exception_ptr attemptError;
        try {
            CaptureHandshakeResponse response;
            if (transportFeatures_.boundedHandshake) {
                // Only this form is told how much time is left. The plain handshake below has no
                // limit passed to it, so its lateness shows only after it returns.
                response = co_await transportFeatures_.boundedHandshake->handshake(request, bearerToken, remaining);
            } else {
                response = co_await transport_->handshake(request, bearerToken);
            }
            if (CaptureFoundation::isCurrentTaskCancelled()) throw CaptureFoundation::CancellationError();
            // A response that arrives too late counts as a failed attempt: with a budget of 1000
            // ms, one at 999 ms is returned and one at 1000 ms becomes timedOut, which the handler
            // below catches.
            if (wholeMillisecondsBetween(startInstant, continuousNowNanoseconds()) < initialHandshakeRetryBudgetMs_) {
                co_return response;
            }
            throw CaptureURLError(CaptureURLError::Code::timedOut);
        } catch (...) {
            // The error is kept and dealt with after the handler, since co_await is not allowed
            // inside one and the close must be awaited.
            attemptError = std::current_exception();
        }
        co_await transport_->close();
        // Cancellation wins over the attempt's own error, and a cancellation reported by the
        // transport is treated the same way, so neither is retried.
        if (CaptureFoundation::isCurrentTaskCancelled() || CaptureFoundation::isCancellation(attemptError)) {
            throw CaptureFoundation::CancellationError();
        }
        if (!isRetryableInitialHandshakeError(attemptError)) std::rethrow_exception(attemptError);
        // Measured again, because the attempt and the close have used up time since the top of the
        // loop.
        const int64_t remainingNow = CaptureFoundation::saturatingSub(initialHandshakeRetryBudgetMs_, elapsed());
        const InitialHandshakeRetryStep step =
            decideInitialHandshakeRetry(initialHandshakeRetryPolicy_, attempt, remainingNow,
                                        initialHandshakeAdvisedWaitMilliseconds(attemptError));
        if (!step.retry) {
            CaptureDiagnostics::event("gateway_start_retry",
                                      "outcome=exhausted attempts=" + std::to_string(attempt) +
                                          " elapsed_ms=" + std::to_string(elapsed()),
                                      CaptureDiagnostics::Level::info, initialHandshakeFunction);
            std::rethrow_exception(attemptError);
        }
        CaptureDiagnostics::event("gateway_start_retry",
                                  "outcome=scheduled attempt=" + std::to_string(attempt + 1) +
                                      " delay_ms=" + std::to_string(step.waitMs) + " delay_source=" + step.delaySource +
                                      " remaining_ms=" + std::to_string(remainingNow) +
                                      " reason=" + initialHandshakeRetryReason(attemptError),
                                  CaptureDiagnostics::Level::info, initialHandshakeFunction);
        co_await initialHandshakeRetrySleeper_->sleep(step.waitMs);
        CaptureFoundation::checkCancellation();
        // A wait is added only after it was slept through. lastError is set along with it, for the
        // budget test at the top of the loop.
        waitedTotal = CaptureFoundation::saturatingAdd(waitedTotal, step.waitMs);
        ++attempt;
        lastError = attemptError;
    }
}

}  // namespace CaptureClientCore
