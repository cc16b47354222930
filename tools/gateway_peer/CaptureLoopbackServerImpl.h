/*
 * Holds the state the server shares with its connections and the coroutines that serve them,
 * written as templates over the stream type. serve() reads requests in a loop and passes each
 * handler's answer to reply(), or hands the connection to upgrade(), which refuses it or moves the
 * stream into a WebSocket session and runs that to its end. Connection state is touched on the
 * single server thread, which is why most of it has no lock. Calls from other threads arrive
 * through postWork. Sockets are registered by address in `sockets`, so a socket has to be taken
 * out before it moves or dies.
 */
#pragma once

// The state of a CaptureLoopbackServer and the code that serves one
// connection, shared by the server's source files: the connection code is
// compiled once for plain TCP (CaptureLoopbackServer+Plain.cpp) and once
// for TLS (CaptureLoopbackServer+TLS.cpp). Not part of the server's
// interface; only those files include it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "tools/gateway_peer/CaptureLoopbackServer.h"

namespace CaptureTools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// Makes co_await return the error code in a tuple instead of throwing, so each caller handles a
// closed or cancelled operation in line.
inline constexpr auto tupleAwaitable = asio::as_tuple(use_awaitable);

namespace loopback_detail {

// The request as the handlers see it.
CaptureLoopbackHTTPRequest toRequest(const http::request<http::string_body>& message);

}  // namespace loopback_detail

// Shared by the server object, the coroutines and the sessions. Member order matters: `io` refers
// into `context`, and the acceptor is built from `io`.
struct CaptureLoopbackServer::Impl : std::enable_shared_from_this<CaptureLoopbackServer::Impl> {
    CaptureLoopbackServerOptions options;
    CaptureLoopbackServerHandlers handlers;
    // Owned through pointers so that stop() can end them in order: pending
    // coroutines hold the Impl, and destroying the context releases them.
    std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>(1);
    // This reference and `acceptor` below dangle once stop() has reset their owners; postWork's
    // check of `stopped` keeps late callers away from them.
    asio::io_context& io = *context;
    std::optional<tcp::acceptor> acceptorStorage{std::in_place, io};
    tcp::acceptor& acceptor = *acceptorStorage;
    // Engaged when the options carry an identity; its presence sends accepted sockets to
    // serveSecure.
    std::optional<ssl::context> tls;
    std::thread thread;
    // Set once, under postMutex, and never cleared. Atomic because coroutines read it without the
    // lock.
    std::atomic<bool> stopped{false};
    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> nextSessionId{1};
    uint16_t boundPort = 0;
    std::mutex stopMutex;
    std::mutex postMutex;

    // Posts to the server thread unless the server is stopping.
    template <class F>
    bool postWork(F&& work) {
        // The lock covers both the check and the post, so stop() cannot destroy the context
        // between them. stop() releases this mutex before it joins, so a handler that calls send()
        // meanwhile does not deadlock.
        std::lock_guard guard(postMutex);
        if (stopped) return false;
        asio::post(io, std::forward<F>(work));
        return true;
    }

    // Every open socket, so that stop() ends hanging exchanges (server thread only).
    std::set<tcp::socket*> sockets;

    awaitable<void> acceptLoop();
    // Serves one accepted connection (CaptureLoopbackServer+Plain.cpp,
    // CaptureLoopbackServer+TLS.cpp).
    void servePlain(tcp::socket socket);
    void serveSecure(tcp::socket socket);
    template <class Stream>
    awaitable<void> serve(std::shared_ptr<Stream> stream, tcp::socket* lowest);
    template <class Stream>
    awaitable<void> reply(Stream& stream, const CaptureLoopbackHTTPReply& reply, bool& keepOpen);
    template <class Stream>
    awaitable<void> upgrade(std::shared_ptr<Stream> stream, tcp::socket* lowest,
                            http::request<http::string_body> request);
    // Suspends the calling coroutine, not the server thread, so other connections go on being
    // served.
    awaitable<void> sleep(int64_t milliseconds) {
        asio::steady_timer timer(io);
        timer.expires_after(std::chrono::milliseconds(milliseconds));
        auto [ignored] = co_await timer.async_wait(tupleAwaitable);
        (void)ignored;
    }
    awaitable<void> hangUntilClosed(tcp::socket& socket) {
        // Reads until the peer or stop() closes the connection.
        char scratch[256];
        // Bytes are taken from the TCP socket and thrown away, undecrypted under TLS. Reading is
        // what makes the peer's close show up, as an error that ends the loop.
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), tupleAwaitable);
            (void)n;
            if (ec) co_return;
        }
    }
};

namespace loopback_detail {

// Reaches through the WebSocket and TLS layers to the TCP socket. The innermost layer has to be a
// plain tcp::socket for the return type to fit.
template <class Stream>
tcp::socket& lowestOf(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

// A WebSocket connection over either stream type. The public methods post their work to the server
// thread, where run() reads, pump() writes and terminate() ends the session; the atomics are the
// fields other threads may touch directly.
template <class Stream>
class ServerWebSocketSession final : public CaptureLoopbackWebSocketSession,
                                     public std::enable_shared_from_this<ServerWebSocketSession<Stream>> {
public:
    // server_ is declared first and so initialized first; resumeSignal_ reads the io_context
    // through it, as the parameter has been moved from by then.
    ServerWebSocketSession(std::shared_ptr<CaptureLoopbackServer::Impl> server, Stream stream,
                           CaptureLoopbackHTTPRequest request, int64_t identifier)
        : server_(std::move(server)),
          ws_(std::move(stream)),
          request_(std::move(request)),
          identifier_(identifier),
          resumeSignal_(server_->io) {}

    const CaptureLoopbackHTTPRequest& upgradeRequest() const override { return request_; }
    int64_t identifier() const override { return identifier_; }
    bool isOpen() const override { return open_.load(); }

    // Posting keeps call order, since the server thread runs posted work in turn. A message that
    // arrives after the session has ended is dropped without notice.
    void send(CaptureLoopbackWebSocketMessage message) override {
        auto self = this->shared_from_this();
        server_->postWork([self, message = std::move(message)]() mutable {
            if (!self->open_) return;
            self->outgoing_.push_back(std::move(message));
            self->pump();
        });
    }

    // Messages queued before this call still leave first: the running writer empties the queue
    // while closing_ stops a new one from starting. A second close does nothing.
    void close(int64_t code) override {
        auto self = this->shared_from_this();
        server_->postWork([self, code]() {
            if (!self->open_ || self->closing_) return;
            self->closing_ = true;
            auto body = [self, code]() -> awaitable<void> {
                while (self->writing_) co_await self->server_->sleep(1);
                auto [ignored] = co_await self->ws_.async_close(websocket::close_reason(
                                                                    static_cast<websocket::close_code>(code)),
                                                                tupleAwaitable);
                (void)ignored;
                // Runs whether or not the handshake succeeded, so the socket is closed and onClose
                // is reported either way.
                self->terminate();
            };
            asio::co_spawn(self->server_->io, std::move(body), asio::detached);
        });
    }

    void abort() override {
        auto self = this->shared_from_this();
        server_->postWork([self]() { self->terminate(); });
    }

    // The flag changes at once, on the caller's thread; the timer is cancelled on the server
    // thread, because it is not safe to share. Clearing the flag before the cancel means the woken
    // loop sees it cleared.
    void pauseReading(bool paused) override {
        paused_ = paused;
        if (paused) return;
        auto self = this->shared_from_this();
        server_->postWork([self]() { self->resumeSignal_.cancel(); });
    }

    // Lives as long as the connection: finishes the handshake, reports onOpen, then delivers
    // messages one at a time until a read fails or the session is terminated. `self` keeps the
    // session alive even if no handler holds it.
    awaitable<void> run(http::request<http::string_body> upgrade, CaptureLoopbackWebSocketAcceptance acceptance) {
        auto self = this->shared_from_this();
        // The stream was moved into ws_, so its socket has a new address and is registered anew.
        server_->sockets.insert(&lowestOf(ws_));
        std::optional<std::string> subprotocol = acceptance.subprotocol;
        // Has to be set before async_accept, which builds the response that the decorator changes.
        ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
            if (subprotocol) response.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
        // A longer message makes the read fail, which ends the session.
        ws_.read_message_max(static_cast<size_t>(server_->options.maximumMessageBytes));
        // serve() has already read the upgrade request, so it is passed in rather than read from
        // the socket again.
        auto [acceptError] = co_await ws_.async_accept(upgrade, tupleAwaitable);
        // open_ was never set, so neither onOpen nor onClose is called for a failed handshake.
        if (acceptError) {
            server_->sockets.erase(&lowestOf(ws_));
            co_return;
        }
        // Set before onOpen, so that messages sent from that handler are not dropped.
        open_ = true;
        if (server_->handlers.onOpen) server_->handlers.onOpen(self);
        beast::flat_buffer buffer;
        while (open_) {
            while (paused_ && open_) {
                // The timer serves as a wake-up signal: pauseReading(false) and terminate() cancel
                // it. Should the 24 hours run out, the loop checks the flag and waits again.
                resumeSignal_.expires_after(std::chrono::hours(24));
                auto [ignored] = co_await resumeSignal_.async_wait(tupleAwaitable);
                (void)ignored;
            }
            if (!open_) break;
            auto [readError, bytes] = co_await ws_.async_read(buffer, tupleAwaitable);
            (void)bytes;
            if (readError) break;
            CaptureLoopbackWebSocketMessage message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
            // async_read appends to the buffer; without this the next message would begin with the
            // bytes of this one.
            buffer.clear();
            if (server_->handlers.onMessage) server_->handlers.onMessage(self, std::move(message));
        }
        terminate();
    }

private:
    // Starts a writer unless one is running, since a WebSocket stream allows one write at a time.
    // Messages queued during a write are picked up by the same writer's loop.
    void pump() {
        if (writing_ || outgoing_.empty() || !open_ || closing_) return;
        writing_ = true;
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<void> {
            while (!self->outgoing_.empty() && self->open_) {
                // Moved into the coroutine's frame, because async_write does not copy the bytes
                // and terminate() may clear the queue during the write.
                CaptureLoopbackWebSocketMessage message = std::move(self->outgoing_.front());
                self->outgoing_.pop_front();
                self->ws_.text(message.text);
                auto [ec, n] = co_await self->ws_.async_write(asio::buffer(message.bytes), tupleAwaitable);
                (void)n;
                if (ec) {
                    self->terminate();
                    break;
                }
            }
            // Lets a waiting close() go ahead, or the next send() start a new writer.
            self->writing_ = false;
        };
        asio::co_spawn(server_->io, std::move(body), asio::detached);
    }

    // Reached from a failed read or write, a finished close and abort(), so it may run more than
    // once; the exchange lets onClose be called a single time.
    void terminate() {
        const bool wasOpen = open_.exchange(false);
        boost::system::error_code ignored;
        lowestOf(ws_).close(ignored);
        // Wakes a paused run(), which then finds open_ false and leaves.
        resumeSignal_.cancel();
        // Taken out before the session can be destroyed, so stop() never meets a dangling pointer.
        server_->sockets.erase(&lowestOf(ws_));
        outgoing_.clear();
        if (wasOpen && server_->handlers.onClose) server_->handlers.onClose(this->shared_from_this());
    }

    // Keeps the Impl alive, but not its io_context, which stop() destroys and which ws_ and
    // resumeSignal_ still use.
    std::shared_ptr<CaptureLoopbackServer::Impl> server_;
    websocket::stream<Stream> ws_;
    CaptureLoopbackHTTPRequest request_;
    const int64_t identifier_;
    std::atomic<bool> open_{false};
    // This flag and writing_ are read and written on the server thread, so they need no atomics.
    bool closing_ = false;
    bool writing_ = false;
    std::atomic<bool> paused_{false};
    asio::steady_timer resumeSignal_;
    std::deque<CaptureLoopbackWebSocketMessage> outgoing_;
};

}  // namespace loopback_detail

// `lowest` is the TCP socket inside `stream`. Requests on a connection are answered strictly in
// turn: the next is not parsed until reply() has returned.
template <class Stream>
awaitable<void> CaptureLoopbackServer::Impl::serve(std::shared_ptr<Stream> stream, tcp::socket* lowest) {
    // Outlives each request, because a read may already hold the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser takes a single message, so every request gets a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(static_cast<uint64_t>(options.maximumRequestBodyBytes));
        auto [readError, bytes] = co_await http::async_read(*stream, buffer, parser, tupleAwaitable);
        (void)bytes;
        // Covers the peer's close as well as a malformed request or a body over the limit; none of
        // these gets an answer.
        if (readError) co_return;
        ++requests;
        http::request<http::string_body> message = parser.release();
        if (websocket::is_upgrade(message)) {
            // The stream may be moved into a session, which would leave this address pointing at
            // an empty socket.
            sockets.erase(lowest);
            co_await upgrade(stream, lowest, std::move(message));
            co_return;
        }
        CaptureLoopbackHTTPReply answer = handlers.onRequest ? handlers.onRequest(loopback_detail::toRequest(message))
                                                             : CaptureLoopbackHTTPReply::empty(404);
        // Follows the request: HTTP/1.1 stays open unless it says "Connection: close", HTTP/1.0
        // closes unless it asks for keep-alive.
        bool keepOpen = message.keep_alive();
        co_await reply(*stream, answer, keepOpen);
        if (!keepOpen) {
            boost::system::error_code ignored;
            // Ends the sending side, then reads until the peer closes. Closing at once with unread
            // input could reset the connection and lose the reply.
            lowest->shutdown(tcp::socket::shutdown_send, ignored);
            co_await hangUntilClosed(*lowest);
            co_return;
        }
    }
}

// `keepOpen` comes in as the request's wish and is set to false when the connection cannot carry
// another request. The delay applies to every action, not just to a normal answer.
template <class Stream>
awaitable<void> CaptureLoopbackServer::Impl::reply(Stream& stream, const CaptureLoopbackHTTPReply& answer,
                                                    bool& keepOpen) {
    using Action = CaptureLoopbackHTTPReply::Action;
    if (answer.delayMilliseconds > 0) co_await sleep(answer.delayMilliseconds);
    tcp::socket& lowest = loopback_detail::lowestOf(stream);
    switch (answer.action) {
        case Action::hang:
            co_await hangUntilClosed(lowest);
            keepOpen = false;
            co_return;
        case Action::closeWithoutReply: {
            boost::system::error_code ignored;
            lowest.close(ignored);
            keepOpen = false;
            co_return;
        }
        case Action::stallBody: {
            // Promises 1024 bytes more than it sends: a 5-byte body is announced as 1029, so the
            // client goes on waiting for the rest.
            std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\nContent-Length: " +
                               std::to_string(answer.body.size() + 1024) + "\r\n\r\n" + answer.body;
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), tupleAwaitable);
            (void)ec;
            (void)n;
            co_await hangUntilClosed(lowest);
            keepOpen = false;
            co_return;
        }
        case Action::respond:
            break;
    }
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = answer.body;
    response.keep_alive(keepOpen);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, tupleAwaitable);
    (void)n;
    if (ec) keepOpen = false;
}

template <class Stream>
awaitable<void> CaptureLoopbackServer::Impl::upgrade(std::shared_ptr<Stream> stream, tcp::socket* lowest,
                                                      http::request<http::string_body> message) {
    CaptureLoopbackHTTPRequest request = loopback_detail::toRequest(message);
    CaptureLoopbackWebSocketAcceptance acceptance = handlers.onUpgrade
                                                        ? handlers.onUpgrade(request)
                                                        : CaptureLoopbackWebSocketAcceptance::refusing(404);
    if (!acceptance.accept) {
        // serve() took the socket out; it is registered again so that stop() can end a refusal
        // still being written.
        sockets.insert(lowest);
        CaptureLoopbackHTTPReply refusal = CaptureLoopbackHTTPReply::json(acceptance.rejectStatus, acceptance.rejectBody);
        bool keepOpen = false;
        co_await reply(*stream, refusal, keepOpen);
        boost::system::error_code ignored;
        lowest->close(ignored);
        sockets.erase(lowest);
        co_return;
    }
    // From here the socket lives inside the session; `*stream` and `lowest` are not to be used
    // again.
    auto session = std::make_shared<loopback_detail::ServerWebSocketSession<Stream>>(
        shared_from_this(), std::move(*stream), std::move(request), nextSessionId++);
    co_await session->run(std::move(message), std::move(acceptance));
}

}  // namespace CaptureTools
