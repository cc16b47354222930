#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureGatewayWireErrorCode.h"
#include "CaptureClientCore/model/CaptureProviderFailure.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The gateway's "error" message: on the stream, in a gap reply and as the
// body of a failed HTTP reply. The code travels under the key "error".
struct CaptureGatewayErrorMessage {
    std::string type = "error";
    CaptureGatewayWireErrorCode code{"unrecognized"};
    std::optional<std::string> message;          // carried, never interpreted
    bool retryable = false;
    std::optional<int64_t> retryAfterMs;         // only a positive value is held
    std::optional<CaptureProviderFailure> providerFailure;
    bool recoveryAdmitted = false;

    CaptureGatewayErrorMessage() = default;
    // Keeps retryAfterMs only when it is positive.
    CaptureGatewayErrorMessage(std::string type, CaptureGatewayWireErrorCode code, std::optional<std::string> message,
                               bool retryable, std::optional<int64_t> retryAfterMs,
                               std::optional<CaptureProviderFailure> providerFailure, bool recoveryAdmitted);

    bool operator==(const CaptureGatewayErrorMessage&) const = default;

    // "unauthorized", "scope_mismatch" or "operation_not_allowed".
    bool isTerminalAuthorityLoss() const;
    // retryable and one of the six capacity and routing codes.
    bool isRetryableHandshakeFailure() const;

    // The client error for the message; providerPolicyEnabled says whether
    // the caller handles provider failures as such.
    CaptureClientError clientError(bool providerPolicyEnabled = false) const;

    static CaptureGatewayErrorMessage fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
