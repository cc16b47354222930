/*
 * Gives the calendar tests one fixed instant, time units in milliseconds and an event builder, so
 * that times can be written as offsets from a known Monday morning.
 */
#pragma once

#include <optional>
#include <string>

#include "CaptureClientCore/presentation/CaptureCalendarEvent.h"

namespace CaptureClientCore::calendar_test {

inline constexpr int64_t kMinute = 60'000;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;
// Monday 2026-12-14 10:00 UTC.
inline constexpr int64_t kMondayTenUtc = 1'797'242'400'000;

inline CaptureDetectedMeeting zoomMeeting() { return {"https://zoom.us/j/123456789", CaptureMeetingPlatform::zoom}; }

// The event carries a Zoom link unless withMeeting is false, and its last argument, the filing
// reference, is left unset.
inline CaptureCalendarEvent event(std::string id, int64_t startMs, int64_t endMs, bool withMeeting = true,
                                  bool isAllDay = false, std::string title = "Sync") {
    return CaptureCalendarEvent(std::move(id), std::move(title), startMs, endMs, isAllDay,
                                withMeeting ? std::optional(zoomMeeting()) : std::nullopt, std::nullopt);
}

}  // namespace CaptureClientCore::calendar_test
