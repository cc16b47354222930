#pragma once

// What the source files of CaptureHTTPClient share: the client's state, the
// checks and error mapping common to HTTP exchanges and WebSocket streams,
// and the strand watchdog behind their time-outs. Not part of the client's
// interface; only the client's own files include it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "CaptureClientCore/transport/CaptureWebSocketTask.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

namespace http_client_detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using CaptureFoundation::CaptureRuntime;
using CaptureFoundation::CaptureStrand;
using CaptureFoundation::CaptureTimerService;

inline constexpr auto tupleAwaitable = asio::as_tuple(asio::use_awaitable);

bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::optional<std::string> findHeader(const CaptureHTTPHeaderFields& fields, std::string_view name);
bool isClientManagedHeader(std::string_view name);
bool isWebSocketManagedHeader(std::string_view name);
std::exception_ptr urlError(CaptureURLError::Code code, std::string message = {});

// Refusals that need no connection: scheme, plain traffic off loopback, a
// request that cannot be written safely.
std::exception_ptr refusal(const CaptureHTTPRequest& request, bool webSocket);

// Server name indication and the host-name (or IP address) check of the
// peer's certificate, on one TLS connection.
bool prepareTLS(SSL* handle, const std::string& host);
std::exception_ptr tlsFailure(SSL* handle, const boost::system::error_code& ec);

// A reply that breaks HTTP or the WebSocket protocol.
bool isProtocolError(const boost::system::error_code& ec);

// Errors of an exchange or stream once connected.
std::exception_ptr transferFailure(const boost::system::error_code& ec);

// The TLS client context of one client: peer verification, TLS 1.2 or later.
std::shared_ptr<ssl::context> makeTLSContext(const CaptureTLSConfiguration& tls);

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
    void arm(int64_t milliseconds, std::function<void()> fire);
    void disarm();
    // After this no arming fires (the owner is going away).
    void end();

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

// WebSocket streams of each kind (CaptureHTTPClient+WebSocket.cpp,
// CaptureHTTPClient+SecureWebSocket.cpp), not yet started.
std::shared_ptr<CaptureWebSocketTask> makePlainWebSocketTask(std::shared_ptr<const CaptureHTTPClient::Impl> impl,
                                                             CaptureHTTPRequest request);
std::shared_ptr<CaptureWebSocketTask> makeSecureWebSocketTask(std::shared_ptr<const CaptureHTTPClient::Impl> impl,
                                                              CaptureHTTPRequest request);

}  // namespace http_client_detail

struct CaptureHTTPClient::Impl {
    CaptureFoundation::CaptureRuntime* runtime;
    CaptureHTTPClientConfiguration configuration;
    std::shared_ptr<boost::asio::ssl::context> tls;

    int64_t idleLimit(const CaptureHTTPRequest& request) const {
        return std::max<int64_t>(request.timeoutIntervalMilliseconds.value_or(
                                     configuration.defaultTimeoutIntervalMilliseconds),
                                 1);
    }
};

}  // namespace CaptureClientCore
