/*
 * Runs the server side of the TLS handshake on a connection, then serves it, all in one detached
 * coroutine on io.
 */
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/gateway_peer/CaptureLoopbackServerImpl.h"

namespace CaptureTools {

void CaptureLoopbackServer::Impl::serveSecure(tcp::socket socket) {
    auto self = shared_from_this();
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls);
    tcp::socket* lowest = &stream->next_layer();
    auto body = [self, stream, lowest]() -> awaitable<void> {
        // Listed before the handshake, so a connection still negotiating is in the set too.
        self->sockets.insert(lowest);
        // A handshake failure arrives as a value, not an exception, so the erase below still runs.
        auto [handshakeError] = co_await stream->async_handshake(ssl::stream_base::server, tupleAwaitable);
        if (!handshakeError) co_await self->serve(stream, lowest);
        self->sockets.erase(lowest);
    };
    asio::co_spawn(io, std::move(body), asio::detached);
}

}  // namespace CaptureTools
