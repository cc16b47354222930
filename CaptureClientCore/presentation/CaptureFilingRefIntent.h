#pragma once

// The filing reference a meeting start from a calendar event may carry.

#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureFilingRef.h"
#include "CaptureClientCore/presentation/CaptureCalendarEvent.h"

namespace CaptureClientCore::CaptureFilingRef {

// Absent unless the service accepts filing references and an event is
// given; then the event's reference when it is well formed.
std::optional<std::string> forIntent(const std::optional<CaptureCalendarEvent>& event, bool acceptsFilingRef);

}  // namespace CaptureClientCore::CaptureFilingRef
