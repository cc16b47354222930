/*
 * Translates a handoff request into the HTTP client's own form, awaits the exchange and hands back
 * the body and status.
 */
#include "CaptureClientCore/webapi/URLSessionCaptureHandoffSender.h"

#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

URLSessionCaptureHandoffSender::URLSessionCaptureHandoffSender(CaptureHTTPClient session)
    : session_(std::move(session)) {}

boost::asio::awaitable<CaptureHandoffHTTPResponse> URLSessionCaptureHandoffSender::send(
    CaptureHandoffHTTPRequest request) {
    if (CaptureFoundation::isCurrentTaskCancelled()) throw CaptureFoundation::CancellationError();
    CaptureHTTPRequest exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    for (const auto& [name, value] : request.headers) exchange.setHeader(name, value);
    // The request was taken by value, so its body can be moved out instead of copied.
    exchange.body = std::move(request.body);
    exchange.timeoutIntervalMilliseconds = kRequestTimeoutMilliseconds;
    CaptureHTTPResponse response = co_await session_.load(std::move(exchange));
    // Only three-digit codes pass: 404 or 503 is returned as a value, while 0 or 1000 throws.
    if (response.statusCode < 100 || response.statusCode > 999) throw CaptureHandoffError::transportFailure();
    co_return CaptureHandoffHTTPResponse{std::move(response.body), response.statusCode};
}

}  // namespace CaptureClientCore
