/*
 * Builds the description of the stream WebSocket request from a URL, a session token and the fixed
 * subprotocol; it opens no connection itself.
 */
#include "CaptureClientCore/model/CaptureGatewayProtocol.h"

namespace CaptureClientCore {

CaptureGatewayWebSocketRequest CaptureGatewayProtocol::webSocketRequest(std::string url,
                                                                        std::string_view sessionToken) {
    std::string authorization = "Bearer ";
    authorization.append(sessionToken);
    return CaptureGatewayWebSocketRequest{std::move(url), std::move(authorization), std::string(webSocketSubprotocol)};
}

}  // namespace CaptureClientCore
