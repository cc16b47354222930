#pragma once

// Small helpers shared by the session's source files (not installed).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureClientSnapshot.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/spool/CaptureSpoolPendingView.h"
#include "foundation/CaptureError.h"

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

// The plain name of a failure's type for a diagnostics line: the last part
// of its qualified name ("CaptureClientError"), "Error" for a failure that
// is not one of ours.
inline std::string plainErrorTypeName(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureFoundation::CaptureError& captureError) {
        const std::string qualified = captureError.qualifiedTypeName();
        const auto dot = qualified.rfind('.');
        return dot == std::string::npos ? qualified : qualified.substr(dot + 1);
    } catch (...) {
        return "Error";
    }
}

// A per-source number, 0 for a source the map does not hold.
inline int64_t valueOr0(const std::map<std::string, int64_t>& values, const std::string& key) {
    auto found = values.find(key);
    return found == values.end() ? 0 : found->second;
}

// The first position in [begin, end) of the view whose sequence is above
// `sequence`, found by halving: the records of one source are in ascending
// sequence order.
inline size_t firstPositionAbove(const CaptureSpoolPendingView& view, size_t begin, size_t end, int64_t sequence) {
    while (begin < end) {
        const size_t middle = begin + (end - begin) / 2;
        if (view[middle].sequence <= sequence) {
            begin = middle + 1;
        } else {
            end = middle;
        }
    }
    return begin;
}

// A frame's event id: "<session>:<source>:e<epoch>:s<sequence>", built in
// one allocation.
inline std::string frameEventId(const std::string& sessionId, const std::string& sourceId, int64_t epoch,
                                int64_t sequence) {
    char digits[48];
    const int written = std::snprintf(digits, sizeof digits, ":e%lld:s%lld", static_cast<long long>(epoch),
                                      static_cast<long long>(sequence));
    std::string id;
    id.reserve(sessionId.size() + 1 + sourceId.size() + static_cast<size_t>(written));
    id.append(sessionId).append(1, ':').append(sourceId).append(digits, static_cast<size_t>(written));
    return id;
}

}  // namespace CaptureClientCore::SessionSupport
