#pragma once

// Whether and why a session may be resumed after a relaunch.

#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// String values are the case names.
enum class CaptureSessionRestorePolicy {
    none,                       // not resumed; restoring leaves the record alone
    explicitActiveTestSession,  // an explicitly started, active test session
    crashRecovery,              // may be resumed after the app ended unexpectedly
};

std::string_view toString(CaptureSessionRestorePolicy policy);
std::optional<CaptureSessionRestorePolicy> fromString(std::string_view text, CaptureSessionRestorePolicy*);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureSessionRestorePolicy);
