/*
 * Turns an error code and an optional message into the text handed to the base class, and gives
 * each code a fixed name.
 */
#include "CaptureClientCore/transport/CaptureURLError.h"

namespace CaptureClientCore {

// With timedOut and the message "idle" the text reads "timedOut: idle"; an empty message leaves
// the bare name, without a colon.
CaptureURLError::CaptureURLError(Code code, std::string message)
    : CaptureError(message.empty() ? std::string(codeName(code)) : std::string(codeName(code)) + ": " + message),
      code_(code) {}

std::string_view CaptureURLError::codeName(Code code) {
    switch (code) {
        case Code::unknown: return "unknown";
        case Code::cancelled: return "cancelled";
        case Code::badURL: return "badURL";
        case Code::timedOut: return "timedOut";
        case Code::unsupportedURL: return "unsupportedURL";
        case Code::cannotFindHost: return "cannotFindHost";
        case Code::cannotConnectToHost: return "cannotConnectToHost";
        case Code::networkConnectionLost: return "networkConnectionLost";
        case Code::badServerResponse: return "badServerResponse";
        case Code::appTransportSecurityRequiresSecureConnection: return "appTransportSecurityRequiresSecureConnection";
        case Code::dataLengthExceedsMaximum: return "dataLengthExceedsMaximum";
        case Code::secureConnectionFailed: return "secureConnectionFailed";
        case Code::serverCertificateUntrusted: return "serverCertificateUntrusted";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace CaptureClientCore
