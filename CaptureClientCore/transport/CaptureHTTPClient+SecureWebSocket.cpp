/*
 * Builds the WebSocket task for wss requests, instantiating BeastWebSocketTask over a TLS stream
 * that owns its TCP socket; the template comes from the shared WebSocket header.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "CaptureClientCore/transport/CaptureHTTPClientWebSocket.h"

namespace CaptureClientCore::http_client_detail {

std::shared_ptr<CaptureWebSocketTask> makeSecureWebSocketTask(std::shared_ptr<const CaptureHTTPClient::Impl> impl,
                                                              CaptureHTTPRequest request) {
    return std::make_shared<BeastWebSocketTask<ssl::stream<tcp::socket>>>(std::move(impl), std::move(request));
}

}  // namespace CaptureClientCore::http_client_detail
