/*
 * Builds the WebSocket task for unencrypted requests, instantiating the same BeastWebSocketTask
 * template directly over a TCP socket, with no TLS layer.
 */
#include <boost/asio/ip/tcp.hpp>

#include "CaptureClientCore/transport/CaptureHTTPClientWebSocket.h"

namespace CaptureClientCore::http_client_detail {

std::shared_ptr<CaptureWebSocketTask> makePlainWebSocketTask(std::shared_ptr<const CaptureHTTPClient::Impl> impl,
                                                             CaptureHTTPRequest request) {
    return std::make_shared<BeastWebSocketTask<tcp::socket>>(std::move(impl), std::move(request));
}

}  // namespace CaptureClientCore::http_client_detail
