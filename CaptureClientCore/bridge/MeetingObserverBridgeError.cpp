/*
 * Gives each bridge error case a fixed name, used both as the exception's text and as the reason
 * reported for a caught error. The names are string literals, so a returned view stays valid after
 * the exception is gone.
 */
#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"

namespace CaptureClientCore {

MeetingObserverBridgeError::MeetingObserverBridgeError(Case value)
    : CaptureError(std::string(caseName(value))), case_(value) {}

std::string_view MeetingObserverBridgeError::caseName(Case value) {
    switch (value) {
    case Case::invalidDescriptor: return "invalidDescriptor";
    case Case::invalidFrame: return "invalidFrame";
    case Case::unauthorizedPeer: return "unauthorizedPeer";
    case Case::connectionClosed: return "connectionClosed";
    case Case::transportFailure: return "transportFailure";
    }
    return "unknown";
}

std::string_view MeetingObserverBridgeError::reasonName(const std::exception_ptr& error) {
    if (!error) return "unknown";
    try {
        // An exception_ptr cannot be inspected directly; rethrowing it lets the catch clauses sort
        // it by type, and nothing escapes.
        std::rethrow_exception(error);
    } catch (const MeetingObserverBridgeError& bridgeError) {
        return caseName(bridgeError.errorCase());
    } catch (...) {
        return "unknown";
    }
}

}  // namespace CaptureClientCore
