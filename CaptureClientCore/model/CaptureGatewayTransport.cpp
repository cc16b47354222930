/*
 * Supplies the default behaviour for transports that do not override the optional operations. Each
 * default either builds on a virtual the transport must implement, send or
 * setDurableProgressHandler, or fails outright.
 */
#include "CaptureClientCore/model/CaptureGatewayTransport.h"

#include <utility>

#include "CaptureClientCore/model/CaptureClientError.h"

namespace CaptureClientCore {

namespace {

// A coroutine of its own, so that the handler is held by its frame rather
// than by the wrapping lambda.
boost::asio::awaitable<void> forwardWithoutConnection(
    CaptureGatewayDurableProgressTransport::ConnectionScopedDurableProgressHandler handler, CaptureIngestAck ack) {
    co_await handler(std::move(ack), std::nullopt);
}

}  // namespace

boost::asio::awaitable<CaptureGatewayMessage> CaptureGatewayTransport::sendMessage(CaptureIngestFrame frame,
                                                                                   std::string sessionToken) {
    CaptureIngestAck ack = co_await send(std::move(frame), std::move(sessionToken));
    co_return CaptureGatewayMessage::acknowledgement(std::move(ack));
}

boost::asio::awaitable<void> CaptureGatewayTransport::finalizeSession(std::string, std::string, int64_t) {
    throw CaptureClientError::finalizationFailed();
    // Never reached, but it makes this function a coroutine, so the error surfaces when the result
    // is awaited and not at the call.
    co_return;
}

void CaptureGatewayDurableProgressTransport::setConnectionScopedDurableProgressHandler(
    ConnectionScopedDurableProgressHandler handler) {
    // Tested before wrapping, because a std::function holding the lambda below would never be
    // empty and so could not mean removal.
    if (!handler) {
        setDurableProgressHandler(nullptr);
        return;
    }
    setDurableProgressHandler(
        [handler = std::move(handler)](CaptureIngestAck ack) { return forwardWithoutConnection(handler, std::move(ack)); });
}

}  // namespace CaptureClientCore
