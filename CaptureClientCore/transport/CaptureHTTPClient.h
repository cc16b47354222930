#pragma once

// The one network client of the system: HTTP(S) requests and WebSocket
// streams over TCP, with TLS for https and wss. The gateway transport, the
// evidence uploader and the web API all go through it.
//
//     CaptureHTTPClient client(runtime, CaptureHTTPClientConfiguration{});
//     CaptureHTTPRequest request;
//     request.method = "POST";
//     request.url = *CaptureFoundation::Url::parse("https://gateway.example/v1/capture/evidence");
//     request.setHeader("Authorization", "Bearer " + token);
//     request.setHeader("Content-Type", "application/json");
//     request.body = bytes;
//     request.timeoutIntervalMilliseconds = 60000;
//     CaptureHTTPResponse response = co_await client.load(request);   // any status, body read whole
//
// What it guarantees:
// - https/wss verify the server's certificate chain against the system's
//   trusted roots (or the roots the configuration gives), send the host name
//   as SNI and check it against the certificate (DNS names; IP addresses
//   against IP entries). TLS 1.2 or later.
// - Plain http/ws is refused (CaptureURLError::appTransportSecurityRequiresSecureConnection)
//   unless the host is a loopback host (foundation/Url.h isLoopbackHost).
// - Redirects are not followed: a 3xx reply is returned like any other.
// - A response body above maximumResponseBodyBytes, and a received WebSocket
//   message above maximumWebSocketMessageBytes, fails the exchange with
//   CaptureURLError::dataLengthExceedsMaximum (both 1 MiB by default).
// - Time-outs: the request's timeout interval is an idle limit, restarted by
//   every completed step (connect, TLS handshake, each write, each read).
//   For a WebSocket it bounds the opening (connect, TLS and upgrade) only;
//   an open stream has no idle limit (the gateway transport pings it). The
//   configuration's resource time-out bounds a whole HTTP exchange. Both
//   run on the runtime's timer service, so a test runtime drives them with
//   virtual time. Passing a limit gives CaptureURLError::timedOut.
// - Cancelling the calling task closes the connection at once and the call
//   throws CaptureFoundation::CancellationError.
// - Other failures throw CaptureURLError with the platform's codes. No
//   request header, token or body appears in any error text or log.
// - One connection per request ("Connection: close"); nothing is cached,
//   no cookies are kept, no credentials are taken from URLs.
//
// The client is immutable after construction and may be used from any
// thread and task; copies share one TLS context. The runtime must outlive
// the client and every exchange and stream made from it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureClientCore/transport/CaptureURLError.h"
#include "CaptureClientCore/transport/CaptureWebSocketTask.h"
#include "foundation/Url.h"

namespace CaptureFoundation {
class CaptureRuntime;
}

namespace CaptureClientCore {

// Header fields in order; names compare without regard to letter case.
using CaptureHTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct CaptureHTTPRequest {
    std::string method = "GET";
    CaptureFoundation::Url url;
    CaptureHTTPHeaderFields headers;
    std::string body;
    // The idle limit of the exchange; absent: the configuration's default.
    // Values below 1 count as 1.
    std::optional<int64_t> timeoutIntervalMilliseconds;

    // Replaces every field of that name (or appends one).
    void setHeader(std::string_view name, std::string value);
    // The first field of that name.
    std::optional<std::string> header(std::string_view name) const;

    bool operator==(const CaptureHTTPRequest&) const = default;
};

struct CaptureHTTPResponse {
    // The HTTP status. 0 stands for a response that is not an HTTP response
    // (only substitute loaders produce one; callers treat it as a failure).
    int64_t statusCode = 0;
    CaptureHTTPHeaderFields headers;
    std::string body;

    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
    std::optional<std::string> header(std::string_view name) const;

    bool operator==(const CaptureHTTPResponse&) const = default;
};

struct CaptureTLSConfiguration {
    // Trust the system's root certificates (the default verify paths).
    bool trustSystemRoots = true;
    // Further trusted roots, each one or more PEM certificates (a test CA,
    // a deployment's private CA).
    std::vector<std::string> additionalTrustedRootsPEM;

    bool operator==(const CaptureTLSConfiguration&) const = default;
};

struct CaptureHTTPClientConfiguration {
    static constexpr int64_t defaultBodyLimitBytes = 1 << 20;

    CaptureTLSConfiguration tls;
    // The idle limit of a request that gives none.
    int64_t defaultTimeoutIntervalMilliseconds = 60000;
    // The limit of a whole HTTP exchange, absent for none.
    std::optional<int64_t> resourceTimeoutMilliseconds;
    int64_t maximumResponseBodyBytes = defaultBodyLimitBytes;
    int64_t maximumWebSocketMessageBytes = defaultBodyLimitBytes;

    bool operator==(const CaptureHTTPClientConfiguration&) const = default;
};

class CaptureHTTPClient {
public:
    // Throws CaptureURLError::secureConnectionFailed when a given root
    // certificate does not parse or the system roots cannot be loaded.
    CaptureHTTPClient(CaptureFoundation::CaptureRuntime& runtime, CaptureHTTPClientConfiguration configuration);
    ~CaptureHTTPClient();
    CaptureHTTPClient(const CaptureHTTPClient&);
    CaptureHTTPClient& operator=(const CaptureHTTPClient&);

    // One exchange: connects, writes the request, reads the whole response.
    // The request's scheme must be http or https (ws/wss give
    // unsupportedURL). "Host", "Content-Length" and "Connection" are set by
    // the client; a body is sent for any method that has one.
    boost::asio::awaitable<CaptureHTTPResponse> load(CaptureHTTPRequest request) const;

    // A WebSocket stream for a ws/wss request (http/https are mapped to
    // ws/wss), not yet started. The request's headers go out with the
    // upgrade; a "Sec-WebSocket-Protocol" header is offered as the
    // subprotocol and a reply naming another one fails the opening. The
    // method and body are ignored. Refusals (scheme, non-loopback plain ws)
    // surface as the failure of the first send or receive.
    std::shared_ptr<CaptureWebSocketTask> makeWebSocketTask(CaptureHTTPRequest request) const;

    const CaptureHTTPClientConfiguration& configuration() const;

    // The shared state of the client and its exchanges (defined with them).
    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

}  // namespace CaptureClientCore
