#include "tools/gateway_peer/CaptureLoopbackServer.h"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <stdexcept>

#include "tools/gateway_peer/CaptureLoopbackServerImpl.h"

namespace CaptureTools {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return boost::beast::iequals(a, b);
}

// Loads `identity` into `context`: the chain first, then its key.
std::optional<CaptureLoopbackTLSIdentityRefusal> loadIdentity(ssl::context& context,
                                                              const CaptureLoopbackTLSIdentity& identity) {
    using File = CaptureLoopbackTLSIdentityRefusal::File;
    boost::system::error_code ec;
    context.use_certificate_chain(asio::buffer(identity.certificateChainPEM), ec);
    if (ec) return CaptureLoopbackTLSIdentityRefusal{File::certificateChain, ec.message()};
    context.use_private_key(asio::buffer(identity.privateKeyPEM), ssl::context::pem, ec);
    if (ec) return CaptureLoopbackTLSIdentityRefusal{File::privateKey, ec.message()};
    return std::nullopt;
}

}  // namespace

std::optional<CaptureLoopbackTLSIdentityRefusal> tlsIdentityRefusal(const CaptureLoopbackTLSIdentity& identity) {
    ssl::context context(ssl::context::tls_server);
    return loadIdentity(context, identity);
}

namespace loopback_detail {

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

}  // namespace loopback_detail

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
            serveSecure(std::move(socket));
        } else {
            servePlain(std::move(socket));
        }
    }
}

CaptureLoopbackServer::CaptureLoopbackServer(CaptureLoopbackServerOptions options, CaptureLoopbackServerHandlers handlers)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->handlers = std::move(handlers);
    if (impl_->options.tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        if (const auto refused = loadIdentity(*impl_->tls, *impl_->options.tls)) {
            throw std::runtime_error("loopback server: TLS identity refused: " + refused->reason);
        }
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
