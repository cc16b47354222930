// GCC 12 takes the coroutine frame's own operator new/delete pair in Asio's
// awaitable for a mismatched allocation; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "tools/gateway_peer/CaptureLoopbackServer.h"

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
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace CaptureTools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(use_awaitable);

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

CaptureLoopbackHTTPRequest toRequest(const http::request<http::string_body>& message) {
    CaptureLoopbackHTTPRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    return request;
}

}  // namespace

std::optional<std::string> CaptureLoopbackHTTPRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::string CaptureLoopbackHTTPRequest::path() const { return target.substr(0, target.find('?')); }

CaptureLoopbackHTTPReply CaptureLoopbackHTTPReply::json(int64_t status, std::string body) {
    CaptureLoopbackHTTPReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
}

CaptureLoopbackHTTPReply CaptureLoopbackHTTPReply::empty(int64_t status) {
    CaptureLoopbackHTTPReply reply;
    reply.status = status;
    return reply;
}

CaptureLoopbackHTTPReply CaptureLoopbackHTTPReply::hang() {
    CaptureLoopbackHTTPReply reply;
    reply.action = Action::hang;
    return reply;
}

CaptureLoopbackHTTPReply CaptureLoopbackHTTPReply::closeWithoutReply() {
    CaptureLoopbackHTTPReply reply;
    reply.action = Action::closeWithoutReply;
    return reply;
}

CaptureLoopbackWebSocketAcceptance CaptureLoopbackWebSocketAcceptance::accepting(std::optional<std::string> subprotocol) {
    CaptureLoopbackWebSocketAcceptance acceptance;
    acceptance.subprotocol = std::move(subprotocol);
    return acceptance;
}

CaptureLoopbackWebSocketAcceptance CaptureLoopbackWebSocketAcceptance::refusing(int64_t status, std::string body) {
    CaptureLoopbackWebSocketAcceptance acceptance;
    acceptance.accept = false;
    acceptance.rejectStatus = status;
    acceptance.rejectBody = std::move(body);
    return acceptance;
}

struct CaptureLoopbackServer::Impl : std::enable_shared_from_this<CaptureLoopbackServer::Impl> {
    CaptureLoopbackServerOptions options;
    CaptureLoopbackServerHandlers handlers;
    // Owned through pointers so that stop() can end them in order: pending
    // coroutines hold the Impl, and destroying the context releases them.
    std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>(1);
    asio::io_context& io = *context;
    std::optional<tcp::acceptor> acceptorStorage{std::in_place, io};
    tcp::acceptor& acceptor = *acceptorStorage;
    std::optional<ssl::context> tls;
    std::thread thread;
    std::atomic<bool> stopped{false};
    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> nextSessionId{1};
    uint16_t boundPort = 0;
    std::mutex stopMutex;
    std::mutex postMutex;

    // Posts to the server thread unless the server is stopping.
    template <class F>
    bool postWork(F&& work) {
        std::lock_guard guard(postMutex);
        if (stopped) return false;
        asio::post(io, std::forward<F>(work));
        return true;
    }

    // Every open socket, so that stop() ends hanging exchanges (server thread only).
    std::set<tcp::socket*> sockets;

    awaitable<void> acceptLoop();
    template <class Stream>
    awaitable<void> serve(std::shared_ptr<Stream> stream, tcp::socket* lowest);
    template <class Stream>
    awaitable<void> reply(Stream& stream, const CaptureLoopbackHTTPReply& reply, bool& keepOpen);
    template <class Stream>
    awaitable<void> upgrade(std::shared_ptr<Stream> stream, tcp::socket* lowest,
                            http::request<http::string_body> request);
    awaitable<void> sleep(int64_t milliseconds) {
        asio::steady_timer timer(io);
        timer.expires_after(std::chrono::milliseconds(milliseconds));
        auto [ignored] = co_await timer.async_wait(tupleAwaitable);
        (void)ignored;
    }
    awaitable<void> hangUntilClosed(tcp::socket& socket) {
        // Reads until the peer or stop() closes the connection.
        char scratch[256];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), tupleAwaitable);
            (void)n;
            if (ec) co_return;
        }
    }
};

namespace {

template <class Stream>
tcp::socket& lowestOf(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

template <class Stream>
class ServerWebSocketSession final : public CaptureLoopbackWebSocketSession,
                                     public std::enable_shared_from_this<ServerWebSocketSession<Stream>> {
public:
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

    void send(CaptureLoopbackWebSocketMessage message) override {
        auto self = this->shared_from_this();
        server_->postWork([self, message = std::move(message)]() mutable {
            if (!self->open_) return;
            self->outgoing_.push_back(std::move(message));
            self->pump();
        });
    }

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
                self->terminate();
            };
            asio::co_spawn(self->server_->io, std::move(body), asio::detached);
        });
    }

    void abort() override {
        auto self = this->shared_from_this();
        server_->postWork([self]() { self->terminate(); });
    }

    void pauseReading(bool paused) override {
        paused_ = paused;
        if (paused) return;
        auto self = this->shared_from_this();
        server_->postWork([self]() { self->resumeSignal_.cancel(); });
    }

    awaitable<void> run(http::request<http::string_body> upgrade, CaptureLoopbackWebSocketAcceptance acceptance) {
        auto self = this->shared_from_this();
        server_->sockets.insert(&lowestOf(ws_));
        std::optional<std::string> subprotocol = acceptance.subprotocol;
        ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
            if (subprotocol) response.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
        ws_.read_message_max(static_cast<size_t>(server_->options.maximumMessageBytes));
        auto [acceptError] = co_await ws_.async_accept(upgrade, tupleAwaitable);
        if (acceptError) {
            server_->sockets.erase(&lowestOf(ws_));
            co_return;
        }
        open_ = true;
        if (server_->handlers.onOpen) server_->handlers.onOpen(self);
        beast::flat_buffer buffer;
        while (open_) {
            while (paused_ && open_) {
                resumeSignal_.expires_after(std::chrono::hours(24));
                auto [ignored] = co_await resumeSignal_.async_wait(tupleAwaitable);
                (void)ignored;
            }
            if (!open_) break;
            auto [readError, bytes] = co_await ws_.async_read(buffer, tupleAwaitable);
            (void)bytes;
            if (readError) break;
            CaptureLoopbackWebSocketMessage message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
            buffer.clear();
            if (server_->handlers.onMessage) server_->handlers.onMessage(self, std::move(message));
        }
        terminate();
    }

private:
    void pump() {
        if (writing_ || outgoing_.empty() || !open_ || closing_) return;
        writing_ = true;
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<void> {
            while (!self->outgoing_.empty() && self->open_) {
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
            self->writing_ = false;
        };
        asio::co_spawn(server_->io, std::move(body), asio::detached);
    }

    void terminate() {
        const bool wasOpen = open_.exchange(false);
        boost::system::error_code ignored;
        lowestOf(ws_).close(ignored);
        resumeSignal_.cancel();
        server_->sockets.erase(&lowestOf(ws_));
        outgoing_.clear();
        if (wasOpen && server_->handlers.onClose) server_->handlers.onClose(this->shared_from_this());
    }

    std::shared_ptr<CaptureLoopbackServer::Impl> server_;
    websocket::stream<Stream> ws_;
    CaptureLoopbackHTTPRequest request_;
    const int64_t identifier_;
    std::atomic<bool> open_{false};
    bool closing_ = false;
    bool writing_ = false;
    std::atomic<bool> paused_{false};
    asio::steady_timer resumeSignal_;
    std::deque<CaptureLoopbackWebSocketMessage> outgoing_;
};

}  // namespace

awaitable<void> CaptureLoopbackServer::Impl::acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tupleAwaitable);
        if (ec) {
            if (stopped || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        socket.set_option(tcp::no_delay(true));
        if (tls) {
            auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls);
            tcp::socket* lowest = &stream->next_layer();
            auto body = [self, stream, lowest]() -> awaitable<void> {
                self->sockets.insert(lowest);
                auto [handshakeError] = co_await stream->async_handshake(ssl::stream_base::server, tupleAwaitable);
                if (!handshakeError) co_await self->serve(stream, lowest);
                self->sockets.erase(lowest);
            };
            asio::co_spawn(io, std::move(body), asio::detached);
        } else {
            auto stream = std::make_shared<tcp::socket>(std::move(socket));
            tcp::socket* lowest = stream.get();
            auto body = [self, stream, lowest]() -> awaitable<void> {
                self->sockets.insert(lowest);
                co_await self->serve(stream, lowest);
                self->sockets.erase(lowest);
            };
            asio::co_spawn(io, std::move(body), asio::detached);
        }
    }
}

template <class Stream>
awaitable<void> CaptureLoopbackServer::Impl::serve(std::shared_ptr<Stream> stream, tcp::socket* lowest) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(static_cast<uint64_t>(options.maximumRequestBodyBytes));
        auto [readError, bytes] = co_await http::async_read(*stream, buffer, parser, tupleAwaitable);
        (void)bytes;
        if (readError) co_return;
        ++requests;
        http::request<http::string_body> message = parser.release();
        if (websocket::is_upgrade(message)) {
            sockets.erase(lowest);
            co_await upgrade(stream, lowest, std::move(message));
            co_return;
        }
        CaptureLoopbackHTTPReply answer = handlers.onRequest ? handlers.onRequest(toRequest(message))
                                                             : CaptureLoopbackHTTPReply::empty(404);
        bool keepOpen = message.keep_alive();
        co_await reply(*stream, answer, keepOpen);
        if (!keepOpen) {
            boost::system::error_code ignored;
            lowest->shutdown(tcp::socket::shutdown_send, ignored);
            co_await hangUntilClosed(*lowest);
            co_return;
        }
    }
}

template <class Stream>
awaitable<void> CaptureLoopbackServer::Impl::reply(Stream& stream, const CaptureLoopbackHTTPReply& answer,
                                                    bool& keepOpen) {
    using Action = CaptureLoopbackHTTPReply::Action;
    if (answer.delayMilliseconds > 0) co_await sleep(answer.delayMilliseconds);
    tcp::socket& lowest = lowestOf(stream);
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
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = answer.body;
    response.keep_alive(keepOpen);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, tupleAwaitable);
    (void)n;
    if (ec) keepOpen = false;
}

template <class Stream>
awaitable<void> CaptureLoopbackServer::Impl::upgrade(std::shared_ptr<Stream> stream, tcp::socket* lowest,
                                                      http::request<http::string_body> message) {
    CaptureLoopbackHTTPRequest request = toRequest(message);
    CaptureLoopbackWebSocketAcceptance acceptance = handlers.onUpgrade
                                                        ? handlers.onUpgrade(request)
                                                        : CaptureLoopbackWebSocketAcceptance::refusing(404);
    if (!acceptance.accept) {
        sockets.insert(lowest);
        CaptureLoopbackHTTPReply refusal = CaptureLoopbackHTTPReply::json(acceptance.rejectStatus, acceptance.rejectBody);
        bool keepOpen = false;
        co_await reply(*stream, refusal, keepOpen);
        boost::system::error_code ignored;
        lowest->close(ignored);
        sockets.erase(lowest);
        co_return;
    }
    auto session = std::make_shared<ServerWebSocketSession<Stream>>(shared_from_this(), std::move(*stream),
                                                                    std::move(request), nextSessionId++);
    co_await session->run(std::move(message), std::move(acceptance));
}

CaptureLoopbackServer::CaptureLoopbackServer(CaptureLoopbackServerOptions options, CaptureLoopbackServerHandlers handlers)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->handlers = std::move(handlers);
    if (impl_->options.tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        boost::system::error_code ec;
        impl_->tls->use_certificate_chain(asio::buffer(impl_->options.tls->certificateChainPEM), ec);
        if (!ec) impl_->tls->use_private_key(asio::buffer(impl_->options.tls->privateKeyPEM), ssl::context::pem, ec);
        if (ec) throw std::runtime_error("loopback server: TLS identity refused: " + ec.message());
    }
    tcp::endpoint endpoint(asio::ip::make_address(impl_->options.bindAddress), impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->boundPort = impl_->acceptor.local_endpoint().port();
    auto impl = impl_;
    auto loop = [impl]() -> awaitable<void> { co_await impl->acceptLoop(); };
    asio::co_spawn(impl_->io, std::move(loop), asio::detached);
    impl_->thread = std::thread([impl]() { impl->io.run(); });
}

CaptureLoopbackServer::~CaptureLoopbackServer() { stop(); }

uint16_t CaptureLoopbackServer::port() const { return impl_->boundPort; }

bool CaptureLoopbackServer::isSecure() const { return impl_->tls.has_value(); }

std::string CaptureLoopbackServer::baseURL(std::optional<std::string> host) const {
    std::string name = host.value_or(impl_->options.bindAddress);
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return std::string(isSecure() ? "https" : "http") + "://" + name + ":" + std::to_string(port());
}

void CaptureLoopbackServer::post(std::function<void()> work) { impl_->postWork(std::move(work)); }

void CaptureLoopbackServer::postAfter(int64_t milliseconds, std::function<void()> work) {
    if (milliseconds <= 0) {
        post(std::move(work));
        return;
    }
    auto impl = impl_;
    impl_->postWork([impl, milliseconds, work = std::move(work)]() mutable {
        auto body = [impl, milliseconds, work = std::move(work)]() -> awaitable<void> {
            co_await impl->sleep(milliseconds);
            if (!impl->stopped) work();
        };
        asio::co_spawn(impl->io, std::move(body), asio::detached);
    });
}

int64_t CaptureLoopbackServer::requestCount() const { return impl_->requests.load(); }

void CaptureLoopbackServer::stop() {
    std::lock_guard guard(impl_->stopMutex);
    auto impl = impl_;
    {
        std::lock_guard posting(impl_->postMutex);
        if (impl_->stopped.exchange(true)) return;
        asio::post(impl_->io, [impl]() {
            boost::system::error_code ignored;
            impl->acceptor.close(ignored);
            for (tcp::socket* socket : impl->sockets) socket->close(ignored);
            impl->sockets.clear();
            impl->io.stop();
        });
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->acceptorStorage.reset();
    impl_->context.reset();
}

}  // namespace CaptureTools
