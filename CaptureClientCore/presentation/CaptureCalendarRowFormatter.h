#pragma once

// Dates and times of the calendar panel, for the time zone and locale the
// app passes in: day of month ("d"), abbreviated month ("MMM") and weekday
// ("EEE"), and the start time in the locale's preferred 12- or 24-hour
// clock ("jmm"), each with the locale's best pattern for its skeleton. The
// formatters use the locale's own calendar; a Gregorian calendar in the
// same zone groups events by day. One formatter serves one panel
// computation; it is not shared between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CaptureClientCore/presentation/CaptureCalendarEvent.h"
#include "CaptureClientCore/presentation/CaptureCalendarPanelRenderModel.h"
#include "platform/locale/Locale.h"

namespace CaptureClientCore {

class CaptureCalendarRowFormatter {
public:
    // `timeZone` is an IANA zone identifier; one the zone data does not
    // know formats as GMT.
    CaptureCalendarRowFormatter(const std::string& timeZone, const CapturePlatform::Locale& locale);
    ~CaptureCalendarRowFormatter();
    CaptureCalendarRowFormatter(const CaptureCalendarRowFormatter&) = delete;
    CaptureCalendarRowFormatter& operator=(const CaptureCalendarRowFormatter&) = delete;

    CaptureCalendarRowRenderModel row(const CaptureCalendarEvent& event, bool isImminent, bool showsStartNow) const;
    // `rows[i]` is the row of `events[i]`; today comes first, also without
    // rows, then the other days in the order of their first rows. An event
    // that began on an earlier day is filed under today.
    std::vector<CaptureCalendarDayRenderModel> days(const std::vector<CaptureCalendarEvent>& events,
                                                    const std::vector<CaptureCalendarRowRenderModel>& rows,
                                                    int64_t nowMs) const;
    std::string timeText(int64_t startMs) const;
    // The start time, then " – " and the end time when the end is after the start.
    std::string timeRangeText(int64_t startMs, int64_t endMs) const;

    // The start of the day (local midnight) of the instant, in the zone.
    int64_t startOfDayMs(int64_t instantMs) const;
    // "yyyy-mm-dd" of the day of the instant, in the zone.
    std::string dayIdentifier(int64_t instantMs) const;

private:
    struct Formatters;
    std::unique_ptr<Formatters> formatters_;
};

}  // namespace CaptureClientCore
