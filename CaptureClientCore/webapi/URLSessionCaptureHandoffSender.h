#pragma once

// The production sender of web API requests: one exchange through the
// system's network client (TLS with peer verification, plain http only to
// loopback hosts, no redirects followed, capped bodies), a 60-second idle
// limit. Returns every HTTP status as a value and never reads the body;
// the calling client judges the reply.

#include <boost/asio/awaitable.hpp>

#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"

namespace CaptureClientCore {

class URLSessionCaptureHandoffSender final : public CaptureHandoffRequestSending {
public:
    static constexpr int64_t kRequestTimeoutMilliseconds = 60'000;

    // The client the desktop app configured.
    explicit URLSessionCaptureHandoffSender(CaptureHTTPClient session);

    const CaptureHTTPClient& session() const { return session_; }

    // A task already cancelled: CancellationError, nothing sent. A failed
    // exchange: the client's error unchanged. A reply that is not HTTP:
    // CaptureHandoffError::transportFailure.
    boost::asio::awaitable<CaptureHandoffHTTPResponse> send(CaptureHandoffHTTPRequest request) override;

private:
    const CaptureHTTPClient session_;
};

}  // namespace CaptureClientCore
