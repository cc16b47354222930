#pragma once

// What the calendar panel draws: one row per listed event, and the same
// rows grouped under day headings, today first.

#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct CaptureCalendarRowRenderModel {
    std::string eventId;
    std::string dayNumber;
    std::string month;
    std::string weekday;
    std::string title;
    std::string timeText;
    std::string timeRangeText;
    bool isSupported = false;
    bool isImminent = false;
    bool showsStartNow = false;

    // Without a time range, the start time stands in for it.
    CaptureCalendarRowRenderModel(std::string eventId, std::string dayNumber, std::string month, std::string weekday,
                                  std::string title, std::string timeText, std::optional<std::string> timeRangeText,
                                  bool isSupported, bool isImminent, bool showsStartNow);

    // Every key written and required.
    CaptureFoundation::JsonValue toJson() const;
    static CaptureCalendarRowRenderModel fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CaptureCalendarRowRenderModel&) const = default;
};

struct CaptureCalendarDayRenderModel {
    std::string id;  // "yyyy-mm-dd" of the day in the panel's time zone
    std::string dayNumber;
    std::string month;
    std::string weekday;
    bool isToday = false;
    std::vector<CaptureCalendarRowRenderModel> rows;

    CaptureFoundation::JsonValue toJson() const;
    static CaptureCalendarDayRenderModel fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CaptureCalendarDayRenderModel&) const = default;
};

struct CaptureCalendarPanelRenderModel {
    std::vector<CaptureCalendarRowRenderModel> rows;
    std::vector<CaptureCalendarDayRenderModel> days;

    // No rows and no days.
    static CaptureCalendarPanelRenderModel empty() { return {}; }

    // Texts the app may show with the panel, in the current app language.
    static std::string emptyMessage();
    static std::string noMeetingsToday();
    static std::string today();

    // No rows (the panel may still have a day, today).
    bool isEmpty() const { return rows.empty(); }

    CaptureFoundation::JsonValue toJson() const;
    static CaptureCalendarPanelRenderModel fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CaptureCalendarPanelRenderModel&) const = default;
};

}  // namespace CaptureClientCore
