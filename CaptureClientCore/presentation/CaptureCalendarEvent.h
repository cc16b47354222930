#pragma once

// One upcoming entry of the user's system calendar as the app hands it to
// the core, with the online meeting link found in its free-text fields, and
// how far the app may read the calendar.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/webapi/CaptureMeetingURLDetector.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Raw values are the case names.
enum class CaptureCalendarAuthorization { notDetermined, denied, authorized };

std::string_view toString(CaptureCalendarAuthorization authorization);
std::optional<CaptureCalendarAuthorization> fromString(std::string_view text, CaptureCalendarAuthorization*);

struct CaptureCalendarEvent {
    std::string id;     // the entry's identifier; also the event's identity
    std::string title;  // as entered; may be empty or blank
    int64_t startMs = 0;
    int64_t endMs = 0;
    bool isAllDay = false;
    std::optional<CaptureDetectedMeeting> meeting;
    std::optional<std::string> filingRef;

    CaptureCalendarEvent(std::string id, std::string title, int64_t startMs, int64_t endMs, bool isAllDay,
                         std::optional<CaptureDetectedMeeting> meeting, std::optional<std::string> filingRef);

    // A system calendar entry: the meeting link is the first one found in
    // the location, then the URL field, then the notes. The three texts
    // are only searched, never kept.
    static CaptureCalendarEvent fromCalendarEntry(std::string id, std::string title, int64_t startMs, int64_t endMs,
                                                  bool isAllDay, const std::optional<std::string>& location,
                                                  const std::optional<std::string>& notes,
                                                  const std::optional<std::string>& urlText,
                                                  std::optional<std::string> filingRef);

    // The event has a recognised meeting link.
    bool isSupported() const { return meeting.has_value(); }

    // "meeting" and "filingRef" are left out when absent, and may be
    // missing or null when read; the other five keys are required.
    CaptureFoundation::JsonValue toJson() const;
    static CaptureCalendarEvent fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CaptureCalendarEvent&) const = default;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureCalendarAuthorization);
