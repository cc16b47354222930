#pragma once

// Small helpers shared by the session's source files (not installed).

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureClientSnapshot.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"

namespace CaptureClientCore::SessionSupport {

inline bool isRunningLifecycle(CaptureClientLifecycle lifecycle) {
    return lifecycle == CaptureClientLifecycle::active || lifecycle == CaptureClientLifecycle::degraded ||
           lifecycle == CaptureClientLifecycle::reconnecting;
}

inline bool isTerminalLifecycle(CaptureClientLifecycle lifecycle) {
    return lifecycle == CaptureClientLifecycle::stopping || lifecycle == CaptureClientLifecycle::ended ||
           lifecycle == CaptureClientLifecycle::error;
}

inline std::string_view lifecycleName(CaptureClientLifecycle lifecycle) {
    switch (lifecycle) {
        case CaptureClientLifecycle::idle: return "idle";
        case CaptureClientLifecycle::active: return "active";
        case CaptureClientLifecycle::degraded: return "degraded";
        case CaptureClientLifecycle::reconnecting: return "reconnecting";
        case CaptureClientLifecycle::stopping: return "stopping";
        case CaptureClientLifecycle::ended: return "ended";
        case CaptureClientLifecycle::error: return "error";
    }
    return "unknown";
}

inline std::string kindName(CaptureSourceKind kind) { return std::string(toString(kind)); }

inline const char* boolText(bool value) { return value ? "true" : "false"; }

// The client error a failure carries; none for no failure or another type.
inline std::optional<CaptureClientError> clientErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const CaptureClientError& caught) {
        return caught;
    } catch (...) {
        return std::nullopt;
    }
}

// Whether a failure is the client error of the given case (any payload).
inline bool clientErrorIs(const std::exception_ptr& error, CaptureClientError::Case errorCase) {
    const std::optional<CaptureClientError> caught = clientErrorOf(error);
    return caught && caught->is(errorCase);
}

}  // namespace CaptureClientCore::SessionSupport
