#pragma once

// The error of the network client layer: what the URL loading system reports
// when an exchange does not produce a complete response. It carries the
// platform's own domain ("NSURLErrorDomain") and its negative codes, so that
// diagnostics read "domain=NSURLErrorDomain code=-1001" as on the platform.
//
// Its text never holds a header, a token or a request body.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/CaptureError.h"

namespace CaptureClientCore {

class CaptureURLError final : public CaptureFoundation::CaptureError {
public:
    static constexpr std::string_view errorDomain = "NSURLErrorDomain";

    enum class Code : int64_t {
        unknown = -1,
        cancelled = -999,                 // the exchange or socket was cancelled
        badURL = -1000,                   // the address cannot be used for a request
        timedOut = -1001,                 // idle or whole-exchange time-out
        unsupportedURL = -1002,           // a scheme the client does not speak
        cannotFindHost = -1003,           // name resolution failed
        cannotConnectToHost = -1004,      // the connection was refused or unreachable
        networkConnectionLost = -1005,    // the peer closed or reset mid-exchange
        badServerResponse = -1011,        // malformed reply, refused WebSocket upgrade
        appTransportSecurityRequiresSecureConnection = -1022,  // plain http/ws to a non-loopback host
        dataLengthExceedsMaximum = -1103, // a body or message above the client's bound
        secureConnectionFailed = -1200,   // the TLS handshake failed
        serverCertificateUntrusted = -1202,  // peer verification or host-name check failed
    };

    explicit CaptureURLError(Code code, std::string message = {});

    Code errorCode() const { return code_; }
    bool is(Code code) const { return code_ == code; }

    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureURLError"; }
    std::string domain() const override { return std::string(errorDomain); }
    int64_t code() const override { return static_cast<int64_t>(code_); }

    bool operator==(const CaptureURLError& other) const { return code_ == other.code_; }

    static std::string_view codeName(Code code);

private:
    Code code_;
};

}  // namespace CaptureClientCore
