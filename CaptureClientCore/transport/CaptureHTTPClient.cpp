// GCC 12 takes the coroutine frame's own operator new/delete pair in Asio's
// awaitable for a mismatched allocation; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "CaptureClientCore/transport/CaptureHTTPClient.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/CaptureError.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTask.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using CaptureFoundation::CaptureContinuation;
using CaptureFoundation::CaptureRuntime;
using CaptureFoundation::CaptureStrand;
using CaptureFoundation::CaptureTimerService;

namespace {

constexpr auto tupleAwaitable = asio::as_tuple(use_awaitable);
constexpr uint32_t maximumHeaderBytes = 64 * 1024;
constexpr int64_t closeGraceMilliseconds = 1000;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> findHeader(const CaptureHTTPHeaderFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

bool isTokenCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// A field the client may send: a token name and a value without line breaks
// or other control characters (tab allowed), so no field can forge another.
bool isSendableHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenCharacter(static_cast<unsigned char>(c))) return false;
    }
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// The request target as it goes on the request line: visible ASCII only.
bool isSendableTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '#') return false;
    }
    return true;
}

bool isClientManagedHeader(std::string_view name) {
    return equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
           equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Transfer-Encoding") ||
           equalsIgnoringCase(name, "Upgrade");
}

bool isWebSocketManagedHeader(std::string_view name) {
    return isClientManagedHeader(name) || equalsIgnoringCase(name, "Sec-WebSocket-Key") ||
           equalsIgnoringCase(name, "Sec-WebSocket-Version") || equalsIgnoringCase(name, "Sec-WebSocket-Extensions");
}

bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::exception_ptr urlError(CaptureURLError::Code code, std::string message = {}) {
    return std::make_exception_ptr(CaptureURLError(code, std::move(message)));
}

// Refusals that need no connection: scheme, plain traffic off loopback, a
// request that cannot be written safely.
std::exception_ptr refusal(const CaptureHTTPRequest& request, bool webSocket) {
    const auto& url = request.url;
    const bool schemeOk = webSocket ? url.isWebSocket() : (url.scheme == "http" || url.scheme == "https");
    if (!schemeOk) return urlError(CaptureURLError::Code::unsupportedURL, "scheme not supported");
    if (url.host.empty()) return urlError(CaptureURLError::Code::badURL, "no host");
    if (url.port && (*url.port < 1 || *url.port > 65535)) return urlError(CaptureURLError::Code::badURL, "bad port");
    if (!url.isSecure() && !CaptureFoundation::url::isLoopbackHost(url.host)) {
        return urlError(CaptureURLError::Code::appTransportSecurityRequiresSecureConnection,
                        "plain connections are allowed to loopback hosts only");
    }
    if (!isSendableTarget(url.target())) return urlError(CaptureURLError::Code::badURL, "request target refused");
    for (const auto& [name, value] : request.headers) {
        if (!isSendableHeader(name, value)) return urlError(CaptureURLError::Code::badURL, "header field refused");
    }
    if (!webSocket) {
        for (char c : request.method) {
            if (!isTokenCharacter(static_cast<unsigned char>(c))) {
                return urlError(CaptureURLError::Code::badURL, "method refused");
            }
        }
        if (request.method.empty()) return urlError(CaptureURLError::Code::badURL, "method refused");
    }
    return nullptr;
}

// Server name indication and the host-name (or IP address) check of the
// peer's certificate, on one TLS connection.
bool prepareTLS(SSL* handle, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIPAddress(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1) return false;
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

std::exception_ptr tlsFailure(SSL* handle, const boost::system::error_code& ec) {
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
        return urlError(CaptureURLError::Code::serverCertificateUntrusted,
                        X509_verify_cert_error_string(verify));
    }
    return urlError(CaptureURLError::Code::secureConnectionFailed, ec.message());
}

bool isConnectionLoss(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
           ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
           ec == http::error::partial_message || ec == websocket::error::closed ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// A reply that breaks HTTP or the WebSocket protocol.
bool isProtocolError(const boost::system::error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_version).category() ||
           ec.category() == make_error_code(websocket::error::closed).category();
}

// Errors of an exchange or stream once connected.
std::exception_ptr transferFailure(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow ||
        ec == websocket::error::message_too_big) {
        return urlError(CaptureURLError::Code::dataLengthExceedsMaximum, ec.message());
    }
    if (isConnectionLoss(ec)) return urlError(CaptureURLError::Code::networkConnectionLost, ec.message());
    if (isProtocolError(ec)) {
        return urlError(CaptureURLError::Code::badServerResponse, ec.message());
    }
    return urlError(CaptureURLError::Code::networkConnectionLost, ec.message());
}

std::shared_ptr<ssl::context> makeTLSContext(const CaptureTLSConfiguration& tls) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* handle = context->native_handle();
    SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
    SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    if (tls.trustSystemRoots) {
        boost::system::error_code ec;
        context->set_default_verify_paths(ec);
        if (ec) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "system roots unavailable");
    }
    X509_STORE* store = SSL_CTX_get_cert_store(handle);
    for (const std::string& pem : tls.additionalTrustedRootsPEM) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        if (!bio) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "root certificate refused");
        int added = 0;
        while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            const int ok = X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
            if (ok != 1) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "root certificate refused");
            ++added;
        }
        ERR_clear_error();
        if (added == 0) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "root certificate refused");
    }
    return context;
}

// One millisecond watchdog on the runtime's timer service. `fire` runs on
// the owner's strand, only for the arming that is still current. The timer
// service is touched only while the runtime lives: an owner may be destroyed
// with the runtime's pending work.
class StrandWatchdog {
public:
    StrandWatchdog(CaptureRuntime& runtime, CaptureStrand strand)
        : timers_(runtime.timers()), lifetime_(runtime.lifetime()), strand_(std::move(strand)) {}
    ~StrandWatchdog() { disarm(); }
    StrandWatchdog(const StrandWatchdog&) = delete;
    StrandWatchdog& operator=(const StrandWatchdog&) = delete;

    // Must be called on the strand.
    void arm(int64_t milliseconds, std::function<void()> fire) {
        disarm();
        const uint64_t generation = ++generation_;
        auto state = state_;
        auto strand = strand_;
        std::function<void()> onTimer = [state, strand, generation, fire = std::move(fire)]() {
            asio::post(strand, [state, generation, fire]() {
                if (state->generation == generation && state->alive) fire();
            });
        };
        state_->generation = generation;
        lifetime_->deliver([&]() {
            timer_ = timers_.schedule(timers_.deadlineAfter(std::max<int64_t>(milliseconds, 1)), std::move(onTimer));
        });
    }

    void disarm() {
        state_->generation = 0;
        if (timer_) lifetime_->deliver([&]() { timers_.cancel(*timer_); });
        timer_.reset();
    }

    // After this no arming fires (the owner is going away).
    void end() {
        disarm();
        state_->alive = false;
    }

private:
    // Shared with posted timer callbacks; the owner may be destroyed on
    // another thread while one is queued.
    struct State {
        std::atomic<uint64_t> generation{0};
        std::atomic<bool> alive{true};
    };
    CaptureTimerService& timers_;
    std::shared_ptr<CaptureFoundation::CaptureRuntimeLifetime> lifetime_;
    CaptureStrand strand_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::optional<CaptureTimerService::TimerId> timer_;
    uint64_t generation_ = 0;
};

}  // namespace

struct CaptureHTTPClient::Impl {
    CaptureRuntime* runtime;
    CaptureHTTPClientConfiguration configuration;
    std::shared_ptr<ssl::context> tls;

    int64_t idleLimit(const CaptureHTTPRequest& request) const {
        return std::max<int64_t>(request.timeoutIntervalMilliseconds.value_or(
                                     configuration.defaultTimeoutIntervalMilliseconds),
                                 1);
    }
};

// ---------------------------------------------------------------------------
// Requests and responses

void CaptureHTTPRequest::setHeader(std::string_view name, std::string value) {
    auto it = std::remove_if(headers.begin(), headers.end(),
                             [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
    headers.erase(it, headers.end());
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> CaptureHTTPRequest::header(std::string_view name) const { return findHeader(headers, name); }

std::optional<std::string> CaptureHTTPResponse::header(std::string_view name) const { return findHeader(headers, name); }

// ---------------------------------------------------------------------------
// One HTTP exchange

namespace {

class HTTPExchange : public std::enable_shared_from_this<HTTPExchange> {
public:
    enum class Abort { cancelled, timedOut };

    HTTPExchange(std::shared_ptr<const CaptureHTTPClient::Impl> impl, CaptureHTTPRequest request)
        : impl_(std::move(impl)),
          request_(std::move(request)),
          strand_(impl_->runtime->makeStrand()),
          resolver_(strand_),
          socket_(strand_),
          idle_(*impl_->runtime, strand_),
          resource_(*impl_->runtime, strand_) {}

    const CaptureStrand& strand() const { return strand_; }

    // From any thread.
    void abortFromOutside(Abort reason) {
        auto self = shared_from_this();
        asio::post(strand_, [self, reason]() { self->abort(reason); });
    }

    awaitable<CaptureHTTPResponse> run() {
        auto self = shared_from_this();
        try {
            CaptureHTTPResponse response = co_await exchange();
            finish();
            co_return response;
        } catch (...) {
            finish();
            throw;
        }
    }

private:
    enum class Phase { resolve, connect, tls, transfer };

    void abort(Abort reason) {
        if (abort_ || finished_) return;
        abort_ = reason;
        resolver_.cancel();
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);
    }

    void finish() {
        finished_ = true;
        idle_.end();
        resource_.end();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    void armIdle() {
        std::weak_ptr<HTTPExchange> weak = weak_from_this();
        idle_.arm(impl_->idleLimit(request_), [weak]() {
            if (auto self = weak.lock()) self->abort(Abort::timedOut);
        });
    }

    // Throws when the exchange was aborted, or for `ec`.
    void check(const boost::system::error_code& ec, Phase phase) {
        if (abort_) {
            if (*abort_ == Abort::cancelled) throw CaptureFoundation::CancellationError();
            throw CaptureURLError(CaptureURLError::Code::timedOut);
        }
        if (!ec) return;
        switch (phase) {
            case Phase::resolve:
                throw CaptureURLError(CaptureURLError::Code::cannotFindHost, ec.message());
            case Phase::connect:
                throw CaptureURLError(CaptureURLError::Code::cannotConnectToHost, ec.message());
            case Phase::tls:
                std::rethrow_exception(tlsFailure(tls_->native_handle(), ec));
            case Phase::transfer:
                std::rethrow_exception(transferFailure(ec));
        }
    }

    awaitable<CaptureHTTPResponse> exchange() {
        if (auto refused = refusal(request_, false)) std::rethrow_exception(refused);
        check({}, Phase::resolve);
        if (impl_->configuration.resourceTimeoutMilliseconds) {
            std::weak_ptr<HTTPExchange> weak = weak_from_this();
            resource_.arm(*impl_->configuration.resourceTimeoutMilliseconds, [weak]() {
                if (auto self = weak.lock()) self->abort(Abort::timedOut);
            });
        }
        const auto& url = request_.url;
        armIdle();
        auto [resolveError, endpoints] =
            co_await resolver_.async_resolve(url.host, std::to_string(url.effectivePort()), tupleAwaitable);
        check(resolveError, Phase::resolve);
        armIdle();
        auto [connectError, endpoint] = co_await asio::async_connect(socket_, endpoints, tupleAwaitable);
        (void)endpoint;
        check(connectError, Phase::connect);
        socket_.set_option(tcp::no_delay(true));
        if (url.isSecure()) {
            tls_.emplace(socket_, *impl_->tls);
            if (!prepareTLS(tls_->native_handle(), url.host)) {
                throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "host name refused");
            }
            armIdle();
            auto [handshakeError] = co_await tls_->async_handshake(ssl::stream_base::client, tupleAwaitable);
            check(handshakeError, Phase::tls);
            co_return co_await transfer(*tls_);
        }
        co_return co_await transfer(socket_);
    }

    template <class Stream>
    awaitable<CaptureHTTPResponse> transfer(Stream& stream) {
        const auto& url = request_.url;
        http::request<http::string_body> message;
        message.version(11);
        message.method_string(request_.method);
        message.target(url.target());
        message.set(http::field::host, url.authority());
        for (const auto& [name, value] : request_.headers) {
            if (!isClientManagedHeader(name)) message.insert(name, value);
        }
        message.set(http::field::connection, "close");
        message.body() = request_.body;
        const bool sendsLength = !request_.body.empty() || (request_.method != "GET" && request_.method != "HEAD" &&
                                                             request_.method != "DELETE" && request_.method != "OPTIONS");
        if (sendsLength) message.content_length(request_.body.size());

        armIdle();
        auto [writeError, written] = co_await http::async_write(stream, message, tupleAwaitable);
        (void)written;
        check(writeError, Phase::transfer);

        beast::flat_buffer buffer;
        for (;;) {
            http::response_parser<http::string_body> parser;
            parser.body_limit(static_cast<uint64_t>(std::max<int64_t>(impl_->configuration.maximumResponseBodyBytes, 0)));
            parser.header_limit(maximumHeaderBytes);
            if (request_.method == "HEAD") parser.skip(true);

            armIdle();
            auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, tupleAwaitable);
            (void)headerBytes;
            check(headerError, Phase::transfer);
            const unsigned status = parser.get().result_int();
            if (status >= 100 && status < 200 && status != 101) continue;  // interim reply

            while (!parser.is_done()) {
                armIdle();
                auto [readError, bytes] = co_await http::async_read_some(stream, buffer, parser, tupleAwaitable);
                (void)bytes;
                if (readError == ssl::error::stream_truncated && parser.need_eof() && !abort_) {
                    // A TLS peer that ends a length-less body without close_notify.
                    boost::system::error_code eofError;
                    parser.put_eof(eofError);
                    check(eofError, Phase::transfer);
                    break;
                }
                check(readError, Phase::transfer);
            }

            CaptureHTTPResponse response;
            response.statusCode = status;
            for (const auto& field : parser.get()) {
                response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            response.body = std::move(parser.get().body());
            co_return response;
        }
    }

    std::shared_ptr<const CaptureHTTPClient::Impl> impl_;
    CaptureHTTPRequest request_;
    CaptureStrand strand_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    std::optional<ssl::stream<tcp::socket&>> tls_;
    StrandWatchdog idle_;
    StrandWatchdog resource_;
    std::optional<Abort> abort_;
    bool finished_ = false;
};

// ---------------------------------------------------------------------------
// One WebSocket stream

template <class Stream>
class BeastWebSocketTask final : public CaptureWebSocketTask,
                                 public std::enable_shared_from_this<BeastWebSocketTask<Stream>> {
public:
    static constexpr bool secure = !std::is_same_v<Stream, tcp::socket>;
    using Socket = websocket::stream<Stream>;

    BeastWebSocketTask(std::shared_ptr<const CaptureHTTPClient::Impl> impl, CaptureHTTPRequest request)
        : impl_(std::move(impl)),
          request_(std::move(request)),
          strand_(impl_->runtime->makeStrand()),
          resolver_(strand_),
          watchdog_(*impl_->runtime, strand_) {
        if constexpr (secure) {
            socket_.emplace(strand_, *impl_->tls);
        } else {
            socket_.emplace(strand_);
        }
    }

    ~BeastWebSocketTask() override = default;

    void resume() override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self]() {
            if (self->phase_ != Phase::created) return;
            self->phase_ = Phase::opening;
            auto body = [self]() -> awaitable<void> { co_await self->open(); };
            asio::co_spawn(self->strand_, std::move(body), asio::detached);
        });
    }

    void cancel(int64_t closeCode, std::optional<std::string> reason) override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self, closeCode, reason = std::move(reason)]() { self->cancelOnStrand(closeCode, reason); });
    }

    awaitable<void> send(CaptureWebSocketMessage message) override {
        auto self = this->shared_from_this();
        auto body = [self, message = std::move(message)]() -> awaitable<void> {
            if (auto failure = self->terminalFailure()) std::rethrow_exception(failure);
            auto install = [self, message](CaptureContinuation<void> done) {
                Outgoing item;
                item.message = message;
                item.done.emplace(std::move(done));
                self->outgoing_.push_back(std::move(item));
                self->pumpWrites();
            };
            co_await CaptureFoundation::withContinuation<void>(std::move(install));
        };
        co_await asio::co_spawn(strand_, std::move(body), use_awaitable);
    }

    awaitable<CaptureWebSocketMessage> receive() override {
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<CaptureWebSocketMessage> { co_return co_await self->receiveOnStrand(); };
        co_return co_await asio::co_spawn(strand_, std::move(body), use_awaitable);
    }

    void capturePing(PongReceiveHandler pongReceiveHandler) override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self, handler = std::move(pongReceiveHandler)]() mutable {
            if (auto failure = self->terminalFailure()) {
                if (handler) handler(failure);
                return;
            }
            Outgoing item;
            item.ping = std::move(handler);
            item.isPing = true;
            self->outgoing_.push_back(std::move(item));
            self->pumpWrites();
        });
    }

private:
    enum class Phase { created, opening, open, failed, cancelled };

    struct Outgoing {
        std::optional<CaptureWebSocketMessage> message;
        std::optional<CaptureContinuation<void>> done;
        bool isPing = false;
        PongReceiveHandler ping;
    };

    std::exception_ptr terminalFailure() const {
        if (phase_ == Phase::failed || phase_ == Phase::cancelled) return failure_;
        return nullptr;
    }

    auto& lowest() { return beast::get_lowest_layer(*socket_); }

    void closeLowest() {
        boost::system::error_code ignored;
        resolver_.cancel();
        lowest().cancel(ignored);
        lowest().close(ignored);
    }

    // Fails every waiter with `error`.
    void failWaiters(const std::exception_ptr& error) {
        auto waiters = std::move(openWaiters_);
        openWaiters_.clear();
        for (auto& waiter : waiters) waiter.resumeThrowing(error);
        auto outgoing = std::move(outgoing_);
        outgoing_.clear();
        for (auto& item : outgoing) {
            if (item.done) item.done->resumeThrowing(error);
            if (item.isPing && item.ping) item.ping(error);
        }
        if (auto receiver = std::exchange(receiveWaiter_, std::nullopt)) receiver->resumeThrowing(error);
        auto pongs = std::move(awaitingPong_);
        awaitingPong_.clear();
        for (auto& handler : pongs) {
            if (handler) handler(error);
        }
    }

    void failConnection(std::exception_ptr error) {
        if (phase_ == Phase::failed || phase_ == Phase::cancelled) return;
        phase_ = Phase::failed;
        failure_ = error;
        watchdog_.end();
        failWaiters(error);
        closeLowest();
    }

    void cancelOnStrand(int64_t closeCode, const std::optional<std::string>& reason) {
        if (phase_ == Phase::cancelled) return;
        const Phase previous = phase_;
        phase_ = Phase::cancelled;
        failure_ = urlError(CaptureURLError::Code::cancelled, "the stream was cancelled");
        failWaiters(failure_);
        if (previous != Phase::open) {
            watchdog_.end();
            closeLowest();
            return;
        }
        websocket::close_reason why(static_cast<websocket::close_code>(closeCode));
        if (reason) why.reason = reason->substr(0, 123);
        auto self = this->shared_from_this();
        std::weak_ptr<BeastWebSocketTask> weak = self;
        watchdog_.arm(closeGraceMilliseconds, [weak]() {
            if (auto me = weak.lock()) me->closeLowest();
        });
        auto body = [self, why]() -> awaitable<void> {
            auto [ignored] = co_await self->socket_->async_close(why, tupleAwaitable);
            (void)ignored;
            self->watchdog_.end();
            self->closeLowest();
        };
        asio::co_spawn(strand_, std::move(body), asio::detached);
    }

    std::exception_ptr openFailure(const boost::system::error_code& ec, int phase) {
        if (timedOut_) return urlError(CaptureURLError::Code::timedOut);
        switch (phase) {
            case 0: return urlError(CaptureURLError::Code::cannotFindHost, ec.message());
            case 1: return urlError(CaptureURLError::Code::cannotConnectToHost, ec.message());
            case 2:
                if constexpr (secure) return tlsFailure(socket_->next_layer().native_handle(), ec);
                return urlError(CaptureURLError::Code::secureConnectionFailed, ec.message());
            default:
                if (isProtocolError(ec) && ec != websocket::error::closed) {
                    return urlError(CaptureURLError::Code::badServerResponse, ec.message());
                }
                return transferFailure(ec);
        }
    }

    // Ends the opening unless it was cancelled or timed out meanwhile.
    bool stillOpening(const boost::system::error_code& ec, int phase) {
        if (phase_ != Phase::opening) return false;
        if (ec || timedOut_) {
            failConnection(openFailure(ec, phase));
            return false;
        }
        return true;
    }

    awaitable<void> open() {
        auto self = this->shared_from_this();
        if (auto refused = refusal(request_, true)) {
            failConnection(refused);
            co_return;
        }
        const auto& url = request_.url;
        std::weak_ptr<BeastWebSocketTask> weak = self;
        watchdog_.arm(impl_->idleLimit(request_), [weak]() {
            auto me = weak.lock();
            if (!me || me->phase_ != Phase::opening) return;
            me->timedOut_ = true;
            me->closeLowest();
        });

        auto [resolveError, endpoints] =
            co_await resolver_.async_resolve(url.host, std::to_string(url.effectivePort()), tupleAwaitable);
        if (!stillOpening(resolveError, 0)) co_return;
        auto [connectError, endpoint] = co_await asio::async_connect(lowest(), endpoints, tupleAwaitable);
        (void)endpoint;
        if (!stillOpening(connectError, 1)) co_return;
        lowest().set_option(tcp::no_delay(true));
        if constexpr (secure) {
            if (!prepareTLS(socket_->next_layer().native_handle(), url.host)) {
                failConnection(urlError(CaptureURLError::Code::secureConnectionFailed, "host name refused"));
                co_return;
            }
            auto [handshakeError] = co_await socket_->next_layer().async_handshake(ssl::stream_base::client,
                                                                                     tupleAwaitable);
            if (!stillOpening(handshakeError, 2)) co_return;
        }

        std::optional<std::string> offered;
        CaptureHTTPHeaderFields fields;
        for (const auto& [name, value] : request_.headers) {
            if (equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) offered = value;
            if (!isWebSocketManagedHeader(name)) fields.emplace_back(name, value);
        }
        socket_->set_option(websocket::stream_base::decorator([fields](websocket::request_type& upgrade) {
            for (const auto& [name, value] : fields) upgrade.set(name, value);
        }));
        socket_->read_message_max(
            static_cast<size_t>(std::max<int64_t>(impl_->configuration.maximumWebSocketMessageBytes, 1)));
        socket_->auto_fragment(false);
        std::weak_ptr<BeastWebSocketTask> pongTarget = self;
        socket_->control_callback([pongTarget](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            if (auto me = pongTarget.lock()) me->pongArrived();
        });

        websocket::response_type reply;
        auto [upgradeError] = co_await socket_->async_handshake(reply, url.authority(), url.target(), tupleAwaitable);
        if (!stillOpening(upgradeError, 3)) co_return;
        if (!acceptsSubprotocol(offered, reply)) {
            failConnection(urlError(CaptureURLError::Code::badServerResponse, "subprotocol not offered"));
            co_return;
        }
        watchdog_.end();
        phase_ = Phase::open;
        auto waiters = std::move(openWaiters_);
        openWaiters_.clear();
        for (auto& waiter : waiters) waiter.resume();
        pumpWrites();
    }

    static bool acceptsSubprotocol(const std::optional<std::string>& offered, const websocket::response_type& reply) {
        auto it = reply.find(http::field::sec_websocket_protocol);
        if (it == reply.end()) return true;
        if (!offered) return false;
        const std::string chosen(it->value());
        size_t start = 0;
        while (start <= offered->size()) {
            size_t end = offered->find(',', start);
            if (end == std::string::npos) end = offered->size();
            std::string item = offered->substr(start, end - start);
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            if (item == chosen) return true;
            start = end + 1;
        }
        return false;
    }

    void pongArrived() {
        if (awaitingPong_.empty()) return;
        PongReceiveHandler handler = std::move(awaitingPong_.front());
        awaitingPong_.pop_front();
        if (handler) handler(nullptr);
    }

    void pumpWrites() {
        if (writing_ || outgoing_.empty() || phase_ != Phase::open) return;
        writing_ = true;
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<void> { co_await self->writeLoop(); };
        asio::co_spawn(strand_, std::move(body), asio::detached);
    }

    awaitable<void> writeLoop() {
        auto self = this->shared_from_this();
        while (!outgoing_.empty() && phase_ == Phase::open) {
            Outgoing item = std::move(outgoing_.front());
            outgoing_.pop_front();
            boost::system::error_code ec;
            if (item.isPing) {
                awaitingPong_.push_back(std::move(item.ping));
                const websocket::ping_data payload;
                auto [pingError] = co_await socket_->async_ping(payload, tupleAwaitable);
                ec = pingError;
            } else {
                socket_->text(item.message->kind == CaptureWebSocketMessage::Kind::text);
                auto [writeError, bytes] =
                    co_await socket_->async_write(asio::buffer(item.message->bytes), tupleAwaitable);
                (void)bytes;
                ec = writeError;
            }
            if (ec) {
                std::exception_ptr error = phase_ == Phase::open ? transferFailure(ec) : failure_;
                if (item.done) item.done->resumeThrowing(error);
                failConnection(error);
                break;
            }
            if (item.done) item.done->resume();
        }
        writing_ = false;
        // Items queued after a failure were failed by it; the loop restarts
        // for items queued while it was finishing.
        pumpWrites();
    }

    awaitable<CaptureWebSocketMessage> receiveOnStrand() {
        auto self = this->shared_from_this();
        if (receiveWaiter_) throw CaptureURLError(CaptureURLError::Code::unknown, "a receive is already waiting");
        if (phase_ == Phase::created || phase_ == Phase::opening) {
            auto install = [self](CaptureContinuation<void> waiter) {
                if (auto failure = self->terminalFailure()) {
                    waiter.resumeThrowing(failure);
                } else if (self->phase_ == Phase::open) {
                    waiter.resume();
                } else {
                    self->openWaiters_.push_back(std::move(waiter));
                }
            };
            co_await CaptureFoundation::withContinuation<void>(std::move(install));
        }
        if (auto failure = terminalFailure()) std::rethrow_exception(failure);
        if (receiveWaiter_) throw CaptureURLError(CaptureURLError::Code::unknown, "a receive is already waiting");
        // The waiter is failed at once by a cancel or a failure, without
        // waiting for the read to come back.
        auto install = [self](CaptureContinuation<CaptureWebSocketMessage> waiter) {
            if (auto failure = self->terminalFailure()) {
                waiter.resumeThrowing(failure);
                return;
            }
            self->receiveWaiter_.emplace(std::move(waiter));
            self->startRead();
        };
        co_return co_await CaptureFoundation::withContinuation<CaptureWebSocketMessage>(std::move(install));
    }

    void startRead() {
        if (reading_) return;
        reading_ = true;
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<void> {
            self->readBuffer_.clear();
            auto [readError, bytes] = co_await self->socket_->async_read(self->readBuffer_, tupleAwaitable);
            (void)bytes;
            self->reading_ = false;
            if (readError) {
                self->failConnection(self->phase_ == Phase::open ? transferFailure(readError) : self->failure_);
                co_return;
            }
            CaptureWebSocketMessage message;
            message.kind =
                self->socket_->got_text() ? CaptureWebSocketMessage::Kind::text : CaptureWebSocketMessage::Kind::data;
            message.bytes = beast::buffers_to_string(self->readBuffer_.data());
            self->readBuffer_.clear();
            if (auto waiter = std::exchange(self->receiveWaiter_, std::nullopt)) waiter->resume(std::move(message));
        };
        asio::co_spawn(strand_, std::move(body), asio::detached);
    }

    std::shared_ptr<const CaptureHTTPClient::Impl> impl_;
    CaptureHTTPRequest request_;
    CaptureStrand strand_;
    tcp::resolver resolver_;
    std::optional<Socket> socket_;
    StrandWatchdog watchdog_;

    // Touched on the strand only.
    Phase phase_ = Phase::created;
    std::exception_ptr failure_;
    bool timedOut_ = false;
    bool writing_ = false;
    bool reading_ = false;
    std::optional<CaptureContinuation<CaptureWebSocketMessage>> receiveWaiter_;
    std::vector<CaptureContinuation<void>> openWaiters_;
    std::deque<Outgoing> outgoing_;
    std::deque<PongReceiveHandler> awaitingPong_;
    beast::flat_buffer readBuffer_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The client

CaptureHTTPClient::CaptureHTTPClient(CaptureRuntime& runtime, CaptureHTTPClientConfiguration configuration) {
    auto impl = std::make_shared<Impl>();
    impl->runtime = &runtime;
    impl->tls = makeTLSContext(configuration.tls);
    impl->configuration = std::move(configuration);
    impl_ = std::move(impl);
}

CaptureHTTPClient::~CaptureHTTPClient() = default;
CaptureHTTPClient::CaptureHTTPClient(const CaptureHTTPClient&) = default;
CaptureHTTPClient& CaptureHTTPClient::operator=(const CaptureHTTPClient&) = default;

const CaptureHTTPClientConfiguration& CaptureHTTPClient::configuration() const { return impl_->configuration; }

awaitable<CaptureHTTPResponse> CaptureHTTPClient::load(CaptureHTTPRequest request) const {
    auto exchange = std::make_shared<HTTPExchange>(impl_, std::move(request));
    std::function<void()> onCancel = [exchange]() { exchange->abortFromOutside(HTTPExchange::Abort::cancelled); };
    auto body = [exchange]() -> awaitable<CaptureHTTPResponse> { co_return co_await exchange->run(); };
    auto operation = asio::co_spawn(exchange->strand(), std::move(body), use_awaitable);
    co_return co_await CaptureFoundation::withTaskCancellationHandler<CaptureHTTPResponse>(std::move(operation),
                                                                                           std::move(onCancel));
}

std::shared_ptr<CaptureWebSocketTask> CaptureHTTPClient::makeWebSocketTask(CaptureHTTPRequest request) const {
    if (request.url.scheme == "http") request.url.scheme = "ws";
    if (request.url.scheme == "https") request.url.scheme = "wss";
    if (request.url.scheme == "wss") {
        return std::make_shared<BeastWebSocketTask<ssl::stream<tcp::socket>>>(impl_, std::move(request));
    }
    return std::make_shared<BeastWebSocketTask<tcp::socket>>(impl_, std::move(request));
}

}  // namespace CaptureClientCore
