#pragma once

// Small helpers shared by the controller's source files (not installed).

#include <string>
#include <string_view>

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

}  // namespace CaptureClientCore::SessionSupport
