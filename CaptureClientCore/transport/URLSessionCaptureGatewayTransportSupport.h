#pragma once

// Helpers shared by the source files of URLSessionCaptureGatewayTransport;
// not part of its interface.

#include <exception>
#include <string>
#include <string_view>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/CaptureError.h"
#include "foundation/LogFieldSanitizer.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore::transport_detail {

// Log stages.
inline constexpr std::string_view stageTransport = "gateway_transport";
inline constexpr std::string_view stageDisconnect = "gateway_transport_disconnect";
inline constexpr std::string_view stageStartHandshake = "gateway_start_handshake";
inline constexpr std::string_view stageCleanupHandshake = "gateway_cleanup_handshake";
inline constexpr std::string_view stageAcknowledgementMismatch = "acknowledgement_mismatch";
inline constexpr std::string_view stagePlatformSpeakers = "platform_speakers";
inline constexpr std::string_view stageGatewayControl = "gateway_control";
inline constexpr std::string_view stageDeliveryStall = "delivery_stall";

// Disconnect reasons.
inline constexpr std::string_view reasonTransportFailure = "transport_failure";
inline constexpr std::string_view reasonClientClose = "client_close";
inline constexpr std::string_view reasonTurnWaitDeadline = "turn_wait_deadline";

// The operations named as the function of their log lines.
inline constexpr std::string_view functionHandshake = "handshake(_:bearerToken:timeoutMilliseconds:)";
inline constexpr std::string_view functionDisconnect = "disconnect(error:reason:)";
inline constexpr std::string_view functionDisconnectForReplacement = "disconnectForReplacement()";
inline constexpr std::string_view functionRoute = "route(_:from:)";
inline constexpr std::string_view functionWaitForBatchSendTurn =
    "waitForBatchSendTurn(_:firstSequence:lastSequence:over:)";
inline constexpr std::string_view functionExpireBatchSendTurn =
    "expireBatchSendTurn(_:firstSequence:lastSequence:waitedMilliseconds:from:)";
inline constexpr std::string_view functionResyncBatchSendTurn =
    "resyncBatchSendTurn(sessionId:writerGeneration:sourceId:nextSequence:sessionToken:)";
inline constexpr std::string_view functionAdvanceBatchSendTurn = "advanceBatchSendTurn(_:through:)";
inline constexpr std::string_view functionUnsolicitedControl = "route(_:from:) unsolicited control";

inline std::exception_ptr clientError(CaptureClientError error) { return std::make_exception_ptr(std::move(error)); }

// The short code of an error for a log detail. An error that carries the
// gateway's own code text goes through the field sanitizer.
inline std::string logCode(const std::exception_ptr& error) {
    std::string code = CaptureDiagnostics::code(error);
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CaptureClientError& clientError) {
        if (clientError.wireErrorCode()) return CaptureFoundation::sanitizeLogField(code);
    } catch (...) {
    }
    return code;
}

// Waits until a task has finished, whatever its outcome (nothing to wait
// for without one). Chains hold their predecessor's state this way.
inline boost::asio::awaitable<void> joinTask(std::shared_ptr<CaptureFoundation::CaptureTaskState> task) {
    if (!task) co_return;
    auto install = [task](CaptureFoundation::CaptureContinuation<void> waiter) {
        task->addCompletionWaiter(std::move(waiter));
    };
    co_await CaptureFoundation::withContinuation<void>(std::move(install));
}

inline std::shared_ptr<CaptureFoundation::CaptureTaskState> taskState(
    const std::optional<CaptureFoundation::CaptureTask<void>>& task) {
    return task ? task->state() : nullptr;
}

// A failure line gets an error object of its own: the diagnostics reporter
// reads it on its queue, and the error the transport hands on to waiters is
// then never shared with that thread.
inline std::exception_ptr diagnosticCopy(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureClientError& typed) {
        return std::make_exception_ptr(typed);
    } catch (const CaptureURLError& typed) {
        return std::make_exception_ptr(typed);
    } catch (const CaptureFoundation::CancellationError& typed) {
        return std::make_exception_ptr(typed);
    } catch (const CaptureFoundation::PlatformError& typed) {
        return std::make_exception_ptr(typed);
    } catch (...) {
    }
    return error;
}

inline void logFailure(std::string_view stage, const std::exception_ptr& error, std::string_view function,
                       uint64_t line = __builtin_LINE()) {
    CaptureDiagnostics::failure(stage, diagnosticCopy(error), function, line);
}

inline std::string boolText(bool value) { return value ? "true" : "false"; }

inline void logEvent(std::string_view stage, const std::string& detail, std::string_view function,
                     CaptureDiagnostics::Level level = CaptureDiagnostics::Level::info, uint64_t line = __builtin_LINE()) {
    CaptureDiagnostics::event(stage, detail, level, function, line);
}

}  // namespace CaptureClientCore::transport_detail
