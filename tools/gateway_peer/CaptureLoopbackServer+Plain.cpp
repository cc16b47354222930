/*
 * Serves one unencrypted connection in a detached coroutine on io, listing its socket in the
 * shared set meanwhile.
 */
#include "tools/gateway_peer/CaptureLoopbackServerImpl.h"

namespace CaptureTools {

void CaptureLoopbackServer::Impl::servePlain(tcp::socket socket) {
    auto self = shared_from_this();
    auto stream = std::make_shared<tcp::socket>(std::move(socket));
    tcp::socket* lowest = stream.get();
    // The captures keep server and socket alive after this function returns.
    auto body = [self, stream, lowest]() -> awaitable<void> {
        self->sockets.insert(lowest);
        co_await self->serve(stream, lowest);
        self->sockets.erase(lowest);
    };
    asio::co_spawn(io, std::move(body), asio::detached);
}

}  // namespace CaptureTools
