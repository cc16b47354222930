/*
 * Passes on a calendar event's filing reference when the service accepts one, leaving the form
 * check to `validated`.
 */
#include "CaptureClientCore/presentation/CaptureFilingRefIntent.h"

namespace CaptureClientCore::CaptureFilingRef {

std::optional<std::string> forIntent(const std::optional<CaptureCalendarEvent>& event, bool acceptsFilingRef) {
    if (!acceptsFilingRef || !event) return std::nullopt;
    return validated(event->filingRef);
}

}  // namespace CaptureClientCore::CaptureFilingRef
