/*
 * Starts, feeds and stops a scripted HTTP and WebSocket server that runs on one thread. The
 * constructor loads the TLS identity, binds, listens, queues the accept loop and then starts the
 * thread; accepted sockets go to the plain or the TLS connection code. Callers on other threads
 * reach the server thread through postWork, which refuses work once stop() has set its flag.
 * stop() closes the acceptor and the registered sockets on the server thread, joins that thread,
 * and destroys the acceptor before the io_context it belongs to.
 */
#include "tools/gateway_peer/CaptureLoopbackServer.h"

#include <boost/beast/core/string.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <stdexcept>

#include "tools/gateway_peer/CaptureLoopbackServerImpl.h"

namespace CaptureTools {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return boost::beast::iequals(a, b);
}

// OpenSSL's last error as text, its queue emptied.
std::string openSSLError(const char* otherwise) {
    // ERR_get_error removes the earliest entry and gives 0 for an empty queue. The entries behind
    // it are dropped so that they are not reported for a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return otherwise;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A key's algorithm as OpenSSL names it ("RSA", "EC", "ED25519").
std::string keyTypeOf(const EVP_PKEY* key) {
    // A null key (a certificate whose public key cannot be decoded) and a key without a name both
    // give "unknown", since a std::string cannot be made from a null pointer.
    const char* name = key ? EVP_PKEY_get0_type_name(key) : nullptr;
    return name ? name : "unknown";
}

// "an RSA", "an EC", "a DSA": the article of an algorithm's letters as they are read.
std::string withArticle(const std::string& type) {
    // The empty test comes first because front() needs at least one character.
    const bool vowelSound =
        !type.empty() && std::string_view("AEFHILMNORSX").find(type.front()) != std::string_view::npos;
    return (vowelSound ? "an " : "a ") + type;
}

// Asked for an encrypted key's pass phrase: the server takes none, and
// notes that it was asked.
int refusePassPhrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative length makes the PEM read fail; the flag lets loadIdentity tell an encrypted key
    // from a malformed one.
    return -1;
}

// Loads `identity` into `context`: the chain first, then its key. The key
// is read once, here, without a pass phrase (an encrypted key is refused,
// never prompted for), and must be the private key of the chain's first
// certificate: OpenSSL alone keeps a key of another type than the
// certificate beside it, and every handshake would then fail.
std::optional<CaptureLoopbackTLSIdentityRefusal> loadIdentity(ssl::context& context,
                                                              const CaptureLoopbackTLSIdentity& identity) {
    using File = CaptureLoopbackTLSIdentityRefusal::File;
    boost::system::error_code ec;
    context.use_certificate_chain(asio::buffer(identity.certificateChainPEM), ec);
    if (ec) return CaptureLoopbackTLSIdentityRefusal{File::certificateChain, ec.message()};
    // Entries left in the queue by earlier calls would otherwise be given as the reason the key
    // failed.
    ERR_clear_error();
    // The BIO reads the PEM text in place, without a copy, so `identity` has to outlive it.
    const std::unique_ptr<BIO, decltype(&BIO_free)> text(
        BIO_new_mem_buf(identity.privateKeyPEM.data(), static_cast<int>(identity.privateKeyPEM.size())), &BIO_free);
    if (!text) return CaptureLoopbackTLSIdentityRefusal{File::privateKey, openSSLError("out of memory")};
    bool askedForPassPhrase = false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(text.get(), nullptr, &refusePassPhrase, &askedForPassPhrase), &EVP_PKEY_free);
    if (!key) {
        if (askedForPassPhrase) {
            ERR_clear_error();
            return CaptureLoopbackTLSIdentityRefusal{
                File::privateKey, "it is encrypted; the server takes an unencrypted key and asks for no pass phrase"};
        }
        return CaptureLoopbackTLSIdentityRefusal{File::privateKey, openSSLError("no PEM private key")};
    }
    // Borrowed from the context, so it is not freed here.
    X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
    if (!certificate) return CaptureLoopbackTLSIdentityRefusal{File::certificateChain, "no certificate"};
    if (X509_check_private_key(certificate, key.get()) != 1) {
        ERR_clear_error();
        // The types choose the message: an RSA key with an EC certificate gives "an RSA key for an
        // EC certificate", while an RSA key with another RSA key's certificate gives the wording
        // about the chain's first certificate.
        const std::string keyType = keyTypeOf(key.get());
        const std::string certificateType = keyTypeOf(X509_get0_pubkey(certificate));
        return CaptureLoopbackTLSIdentityRefusal{
            File::keyAndCertificate,
            keyType != certificateType
                ? withArticle(keyType) + " key for " + withArticle(certificateType) + " certificate"
                : "the " + keyType + " key is not the one of the chain's first certificate"};
    }
    // The context takes its own reference to the key, so the unique_ptr still releases this one.
    if (SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
        return CaptureLoopbackTLSIdentityRefusal{File::privateKey, openSSLError("the key is refused")};
    }
    return std::nullopt;
}

}  // namespace

// Runs the constructor's loading step on a throwaway context, so a caller learns the same verdict,
// with the file at fault, before any socket is opened.
std::optional<CaptureLoopbackTLSIdentityRefusal> tlsIdentityRefusal(const CaptureLoopbackTLSIdentity& identity) {
    ssl::context context(ssl::context::tls_server);
    return loadIdentity(context, identity);
}

namespace loopback_detail {

// Copies everything into owned strings, so the result stays valid after upgrade() moves the
// message on. Repeated fields stay separate entries.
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

// A field that is present but empty gives an empty string; nullopt means there is no such field.
std::optional<std::string> CaptureLoopbackHTTPRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// "/a?b=1" gives "/a". Without a '?', find returns npos and substr keeps the whole target.
std::string CaptureLoopbackHTTPRequest::path() const { return target.substr(0, target.find('?')); }

// The body is sent as given, not checked to be JSON. upgrade() builds its refusals with this too.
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

// Status, headers and body are not used for this action; reply() just holds the connection.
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

// The body goes out labelled application/json, because upgrade() passes it through
// CaptureLoopbackHTTPReply::json.
CaptureLoopbackWebSocketAcceptance CaptureLoopbackWebSocketAcceptance::refusing(int64_t status, std::string body) {
    CaptureLoopbackWebSocketAcceptance acceptance;
    acceptance.accept = false;
    acceptance.rejectStatus = status;
    acceptance.rejectBody = std::move(body);
    return acceptance;
}

awaitable<void> CaptureLoopbackServer::Impl::acceptLoop() {
    // Keeps the Impl alive while the loop is suspended in async_accept.
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tupleAwaitable);
        if (ec) {
            // Closing the acceptor aborts the pending accept and ends the loop. Other errors
            // concern a single connection attempt, so the server goes on listening.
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
    // The asio calls from here to listen() throw on failure, before the thread exists, so there is
    // nothing to join.
    tcp::endpoint endpoint(asio::ip::make_address(impl_->options.bindAddress), impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Read back after the bind: with port 0 in the options this is the port the system chose.
    impl_->boundPort = impl_->acceptor.local_endpoint().port();
    auto impl = impl_;
    auto loop = [impl]() -> awaitable<void> { co_await impl->acceptLoop(); };
    // Queued before the thread starts, because io.run() returns at once when the context has no
    // work.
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

// Work handed over after stop() has begun is dropped silently.
void CaptureLoopbackServer::post(std::function<void()> work) { impl_->postWork(std::move(work)); }

void CaptureLoopbackServer::postAfter(int64_t milliseconds, std::function<void()> work) {
    if (milliseconds <= 0) {
        post(std::move(work));
        return;
    }
    auto impl = impl_;
    // Goes through postWork so that the coroutine is spawned on the server thread and never on a
    // context that stop() has destroyed.
    impl_->postWork([impl, milliseconds, work = std::move(work)]() mutable {
        auto body = [impl, milliseconds, work = std::move(work)]() -> awaitable<void> {
            co_await impl->sleep(milliseconds);
            if (!impl->stopped) work();
        };
        asio::co_spawn(impl->io, std::move(body), asio::detached);
    });
}

int64_t CaptureLoopbackServer::requestCount() const { return impl_->requests.load(); }

// Joins the server thread, so it must be called from another one. stopMutex is held to the end: a
// concurrent second caller returns once the first has finished.
void CaptureLoopbackServer::stop() {
    std::lock_guard guard(impl_->stopMutex);
    auto impl = impl_;
    {
        // Setting the flag and posting the teardown under postMutex makes the teardown the last
        // work posted from outside; work posted earlier is queued ahead of it.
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
    // The acceptor goes first because it uses the context. Destroying the context then frees the
    // suspended coroutines and the references to the Impl they hold; the local `impl` keeps it
    // alive meanwhile.
    impl_->acceptorStorage.reset();
    impl_->context.reset();
}

}  // namespace CaptureTools
