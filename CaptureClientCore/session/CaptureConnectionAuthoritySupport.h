#pragma once

// Small helpers shared by the connection authority's source files (not
// installed): error classification and log formatting.

#include <exception>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"

namespace CaptureClientCore::AuthoritySupport {

inline bool isTerminalProviderError(const std::exception_ptr& error) {
    std::optional<CaptureClientError> caught = SessionSupport::clientErrorOf(error);
    return caught && caught->is(CaptureClientError::Case::providerFailure) && caught->failure() &&
           !caught->failure()->retryable;
}

// The web API's answer that the session is over for good.
inline bool isHandoffSessionTerminal(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CaptureHandoffError& caught) {
        return caught.errorCase() == CaptureHandoffError::Case::sessionTerminal;
    } catch (...) {
        return false;
    }
}

inline std::string orNone(const std::optional<std::string>& value) { return value ? *value : "none"; }
inline std::string orNone(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "none"; }

}  // namespace CaptureClientCore::AuthoritySupport
