/*
 * Sends one HTTP/1.1 request per connection and returns the whole reply in memory. load() creates
 * an HTTPExchange and runs it on the exchange's own strand through resolve, connect, an optional
 * TLS handshake and transfer. Cancellation and both timeouts go through abort(), which records a
 * reason and closes the socket; the pending step then ends and check() turns the reason into the
 * exception thrown. Because all of this happens on the strand, the exchange's state needs no lock.
 * WebSocket requests are only handed on to the matching task factory.
 */
#include "CaptureClientCore/transport/CaptureHTTPClient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CaptureClientCore/transport/CaptureHTTPClientSupport.h"
#include "foundation/CaptureError.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using CaptureFoundation::CaptureRuntime;
using CaptureFoundation::CaptureStrand;
using namespace http_client_detail;

// ---------------------------------------------------------------------------
// Requests and responses

void CaptureHTTPRequest::setHeader(std::string_view name, std::string value) {
    // Removes every field of that name in any letter case before adding the new one, so setting
    // "accept" replaces both "Accept" and "ACCEPT". The new field goes to the end of the list.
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

constexpr uint32_t maximumHeaderBytes = 64 * 1024;

// State of a single request, used once. It must be owned by a shared_ptr, since run() and the
// abort paths take references to it from itself. Members are touched on the strand only; other
// threads enter through abortFromOutside().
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
        // The strong reference keeps the exchange alive until the posted abort has run, even if
        // the request ends first.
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
            // Both ways out stop the watchdogs and close the socket, so no timer or connection
            // outlasts the result.
            finish();
            throw;
        }
    }

private:
    enum class Phase { resolve, connect, tls, transfer };

    void abort(Abort reason) {
        // The first reason wins: a cancellation arriving after a timeout is still reported as
        // timedOut. After finish() an abort does nothing.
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
        // The watchdog is a member of the exchange, so a strong reference in its handler would let
        // the exchange keep itself alive.
        std::weak_ptr<HTTPExchange> weak = weak_from_this();
        idle_.arm(impl_->idleLimit(request_), [weak]() {
            if (auto self = weak.lock()) self->abort(Abort::timedOut);
        });
    }

    // Throws when the exchange was aborted, or for `ec`.
    void check(const boost::system::error_code& ec, Phase phase) {
        // The abort reason comes before `ec`, because closing the socket makes the pending step
        // fail with an error that would otherwise be reported as a network failure.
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
        // With an empty error code this throws only for an abort that reached the strand before
        // the exchange began.
        check({}, Phase::resolve);
        // Armed once, this limit spans the whole exchange, while the idle limit is armed anew
        // before each network step.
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
        // The endpoints are tried in turn until one connects, all within the one idle limit armed
        // above.
        auto [connectError, endpoint] = co_await asio::async_connect(socket_, endpoints, tupleAwaitable);
        (void)endpoint;
        check(connectError, Phase::connect);
        socket_.set_option(tcp::no_delay(true));
        if (url.isSecure()) {
            // The TLS stream only refers to socket_, so abort() can close the connection the same
            // way with or without TLS.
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
        // insert() keeps repeated fields of one name, where set() would leave only the last. Names
        // the client manages itself are skipped, so a caller cannot replace them.
        for (const auto& [name, value] : request_.headers) {
            if (!isClientManagedHeader(name)) message.insert(name, value);
        }
        // Asks the server to close after the reply; the connection is not reused.
        message.set(http::field::connection, "close");
        message.body() = request_.body;
        // An empty POST still sends "Content-Length: 0", telling the server that no body follows;
        // an empty GET sends no length. A GET with a 5-byte body sends 5.
        const bool sendsLength = !request_.body.empty() || (request_.method != "GET" && request_.method != "HEAD" &&
                                                             request_.method != "DELETE" && request_.method != "OPTIONS");
        if (sendsLength) message.content_length(request_.body.size());

        armIdle();
        auto [writeError, written] = co_await http::async_write(stream, message, tupleAwaitable);
        (void)written;
        check(writeError, Phase::transfer);

        beast::flat_buffer buffer;
        for (;;) {
            // A parser reads one message, so each interim reply needs a new one. The buffer stays
            // outside the loop because it may already hold the first bytes of the next reply.
            http::response_parser<http::string_body> parser;
            // A negative limit becomes 0; cast directly to unsigned, -1 would turn into an
            // enormous limit.
            parser.body_limit(static_cast<uint64_t>(std::max<int64_t>(impl_->configuration.maximumResponseBodyBytes, 0)));
            parser.header_limit(maximumHeaderBytes);
            // A HEAD reply may announce a Content-Length but carries no body; without this the
            // parser would wait for bytes that never come.
            if (request_.method == "HEAD") parser.skip(true);

            armIdle();
            auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, tupleAwaitable);
            (void)headerBytes;
            check(headerError, Phase::transfer);
            const unsigned status = parser.get().result_int();
            // 100 or 103 is dropped and the next header read; 101 is final, as no further HTTP
            // reply follows it.
            if (status >= 100 && status < 200 && status != 101) continue;  // interim reply

            while (!parser.is_done()) {
                armIdle();
                auto [readError, bytes] = co_await http::async_read_some(stream, buffer, parser, tupleAwaitable);
                (void)bytes;
                // need_eof() limits this to replies whose end is marked by the closing connection.
                // One cut short of its announced length still fails in the check below, as does an
                // aborted one.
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
    // Declared after socket_, which it refers to, so that it is destroyed first.
    std::optional<ssl::stream<tcp::socket&>> tls_;
    StrandWatchdog idle_;
    StrandWatchdog resource_;
    std::optional<Abort> abort_;
    bool finished_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The client

CaptureHTTPClient::CaptureHTTPClient(CaptureRuntime& runtime, CaptureHTTPClientConfiguration configuration) {
    auto impl = std::make_shared<Impl>();
    // Only a pointer is kept: the runtime must outlive the client, its copies and their requests.
    impl->runtime = &runtime;
    // The context must be built before the next line moves the configuration away.
    impl->tls = http_client_detail::makeTLSContext(configuration.tls);
    impl->configuration = std::move(configuration);
    impl_ = std::move(impl);
}

CaptureHTTPClient::~CaptureHTTPClient() = default;
// Copies use the same Impl, and with it one TLS context and one set of limits.
CaptureHTTPClient::CaptureHTTPClient(const CaptureHTTPClient&) = default;
CaptureHTTPClient& CaptureHTTPClient::operator=(const CaptureHTTPClient&) = default;

const CaptureHTTPClientConfiguration& CaptureHTTPClient::configuration() const { return impl_->configuration; }

// The cancel handler may run on another thread, so it only posts an abort; the caller gets
// CancellationError once the pending step has ended. Handler and body each hold the exchange,
// which therefore lives as long as either may still use it.
awaitable<CaptureHTTPResponse> CaptureHTTPClient::load(CaptureHTTPRequest request) const {
    auto exchange = std::make_shared<HTTPExchange>(impl_, std::move(request));
    std::function<void()> onCancel = [exchange]() { exchange->abortFromOutside(HTTPExchange::Abort::cancelled); };
    auto body = [exchange]() -> awaitable<CaptureHTTPResponse> { co_return co_await exchange->run(); };
    auto operation = asio::co_spawn(exchange->strand(), std::move(body), use_awaitable);
    co_return co_await CaptureFoundation::withTaskCancellationHandler<CaptureHTTPResponse>(std::move(operation),
                                                                                           std::move(onCancel));
}

std::shared_ptr<CaptureWebSocketTask> CaptureHTTPClient::makeWebSocketTask(CaptureHTTPRequest request) const {
    // Maps web schemes to their WebSocket forms first, so https becomes wss and takes the TLS
    // task, while http becomes ws and takes the plain one.
    if (request.url.scheme == "http") request.url.scheme = "ws";
    if (request.url.scheme == "https") request.url.scheme = "wss";
    if (request.url.scheme == "wss") return http_client_detail::makeSecureWebSocketTask(impl_, std::move(request));
    return http_client_detail::makePlainWebSocketTask(impl_, std::move(request));
}

}  // namespace CaptureClientCore
