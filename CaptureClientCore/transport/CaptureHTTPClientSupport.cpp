/*
 * Decides what a request may contain, sets up TLS, turns library errors into CaptureURLError
 * values and runs the time-out watchdog. An opening calls refusal() before it touches the network
 * and prepareTLS() between connect and handshake; tlsFailure() and transferFailure() then name
 * whatever goes wrong. These checks hand back an exception_ptr, null from refusal() meaning
 * accepted, so a coroutine can store the failure and give it to several waiters, whereas
 * makeTLSContext() throws. StrandWatchdog moves each timer callback onto the owner's strand and
 * uses a generation number to drop callbacks that a later arm() or disarm() has overtaken.
 */
#include "CaptureClientCore/transport/CaptureHTTPClientSupport.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <utility>

#include "foundation/Url.h"

namespace CaptureClientCore::http_client_detail {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can have; callers cast first.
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
    // An empty name is refused, while an empty value passes the loop below and is allowed.
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenCharacter(static_cast<unsigned char>(c))) return false;
    }
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Refuses CR and LF among the control characters: a value such as "a\r\nX: b" would
        // otherwise go out as two header lines. Bytes from 0x80 up pass.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// The request target as it goes on the request line: visible ASCII only.
bool isSendableTarget(std::string_view target) {
    // Spaces, control characters and non-ASCII bytes must already be percent-encoded: "/a b" is
    // refused, "/a%20b" passes. A '#' is refused because a fragment is not part of a request
    // target.
    if (target.empty() || target.front() != '/') return false;
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '#') return false;
    }
    return true;
}

// Tells address literals from DNS names by parsing alone, without a lookup; prepareTLS() picks the
// kind of certificate check from the answer.
bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Includes the errors that closing the socket on this side produces (operation_aborted,
// bad_descriptor), as well as http and websocket codes that isProtocolError() would also match.
bool isConnectionLoss(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
           ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
           ec == http::error::partial_message || ec == websocket::error::closed ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return boost::beast::iequals(a, b);
}

// Returns a copy of the first match. A field that is present but empty gives an empty string, not
// nullopt.
std::optional<std::string> findHeader(const CaptureHTTPHeaderFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// These fields describe the connection and the framing of the body, so a caller's value could
// contradict what is really sent.
bool isClientManagedHeader(std::string_view name) {
    return equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
           equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Transfer-Encoding") ||
           equalsIgnoringCase(name, "Upgrade");
}

// Sec-WebSocket-Protocol is left out on purpose of this list: the caller's value has to reach the
// upgrade request.
bool isWebSocketManagedHeader(std::string_view name) {
    return isClientManagedHeader(name) || equalsIgnoringCase(name, "Sec-WebSocket-Key") ||
           equalsIgnoringCase(name, "Sec-WebSocket-Version") || equalsIgnoringCase(name, "Sec-WebSocket-Extensions");
}

std::exception_ptr urlError(CaptureURLError::Code code, std::string message) {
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
        // The method goes on the request line, so it must be a token too. An empty one passes this
        // loop and is caught after it. A WebSocket opening ignores the method, hence no check
        // there.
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
    // These are the parameters of this one connection, so the expected host does not leak into the
    // context shared by other connections. They must be set before the handshake, which is when
    // the certificate is verified.
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is matched against the certificate's IP entries and returns before the server
    // name is set, because SNI carries DNS names only.
    if (isIPAddress(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1) return false;
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

std::exception_ptr tlsFailure(SSL* handle, const boost::system::error_code& ec) {
    // A rejected chain and a host-name mismatch both leave a verify result other than X509_V_OK,
    // which says more than the general handshake error in ec. With X509_V_OK the handshake failed
    // for another reason, such as no common protocol version.
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
        return urlError(CaptureURLError::Code::serverCertificateUntrusted,
                        X509_verify_cert_error_string(verify));
    }
    return urlError(CaptureURLError::Code::secureConnectionFailed, ec.message());
}

// A reply that breaks HTTP or the WebSocket protocol.
bool isProtocolError(const boost::system::error_code& ec) {
    // Compares categories, not values, so it matches every code of the two libraries, including
    // size limits and closed connections. Callers must sort those out first.
    return ec.category() == make_error_code(http::error::bad_version).category() ||
           ec.category() == make_error_code(websocket::error::closed).category();
}

// Errors of an exchange or stream once connected.
std::exception_ptr transferFailure(const boost::system::error_code& ec) {
    // The order matters: body_limit and partial_message also belong to the categories
    // isProtocolError() accepts, and tested later they would be reported as badServerResponse.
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
    // Without system roots and without additional ones the store stays empty, and no server
    // certificate verifies.
    if (tls.trustSystemRoots) {
        boost::system::error_code ec;
        context->set_default_verify_paths(ec);
        if (ec) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "system roots unavailable");
    }
    X509_STORE* store = SSL_CTX_get_cert_store(handle);
    for (const std::string& pem : tls.additionalTrustedRootsPEM) {
        // The BIO reads directly from the string's memory without copying it; pem outlives it
        // within this iteration.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        if (!bio) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "root certificate refused");
        int added = 0;
        // One string may hold several certificates: two in a row give added == 2. The store takes
        // its own reference, so the local one is freed whether or not adding worked.
        while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            const int ok = X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
            if (ok != 1) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "root certificate refused");
            ++added;
        }
        // The loop ends with a failed read, which leaves an entry in the thread's OpenSSL error
        // queue. Left there, it could be taken for the error of a later TLS call.
        ERR_clear_error();
        if (added == 0) throw CaptureURLError(CaptureURLError::Code::secureConnectionFailed, "root certificate refused");
    }
    return context;
}

// Replaces the current arming. If arming 1 has already posted its callback when arming 2 is made,
// the callback carries 1, finds 2 in the shared state and does nothing. The callbacks capture the
// shared state and the strand rather than this, since the watchdog may be gone when they run.
void StrandWatchdog::arm(int64_t milliseconds, std::function<void()> fire) {
    disarm();
    const uint64_t generation = ++generation_;
    auto state = state_;
    auto strand = strand_;
    std::function<void()> onTimer = [state, strand, generation, fire = std::move(fire)]() {
        asio::post(strand, [state, generation, fire]() {
            if (state->generation == generation && state->alive) fire();
        });
    };
    // Set before the timer is scheduled, so that a timer expiring at once already finds its own
    // number.
    state_->generation = generation;
    lifetime_->deliver([&]() {
        timer_ = timers_.schedule(timers_.deadlineAfter(std::max<int64_t>(milliseconds, 1)), std::move(onTimer));
    });
}

void StrandWatchdog::disarm() {
    // Numbers start at 1, so 0 matches no arming. This also silences a callback that is already
    // queued on the strand, where cancelling the timer comes too late.
    state_->generation = 0;
    if (timer_) lifetime_->deliver([&]() { timers_.cancel(*timer_); });
    timer_.reset();
}

void StrandWatchdog::end() {
    disarm();
    state_->alive = false;
}

}  // namespace CaptureClientCore::http_client_detail
