#pragma once

// Which calendar events the calendar panel and the meeting notice show, in
// which order, which one is imminent, which one the notice offers, and how
// an event's title reads. The caller passes the time in; nothing is kept.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "CaptureClientCore/presentation/CaptureCalendarEvent.h"
#include "CaptureClientCore/presentation/CaptureCalendarPanelRenderModel.h"
#include "platform/locale/Locale.h"

namespace CaptureClientCore {

class CaptureCalendarPresentation {
public:
    CaptureCalendarPresentation() = delete;

    static constexpr int64_t listingHorizonMs = 1209600000;  // 14 days
    static constexpr int64_t imminenceLeadMs = 600000;       // 10 minutes
    static constexpr int64_t noticeLeadMs = 60000;           // 1 minute
    static constexpr size_t maximumRows = 40;

    static CaptureCapability::CaptureText untitledEventText();
    // `untitledEventText` in the current app language.
    static std::string untitledEvent();

    // Timed events that have not ended and start within the horizon, by
    // start then id, at most `maximumRows`.
    static std::vector<CaptureCalendarEvent> listedEvents(const std::vector<CaptureCalendarEvent>& events, int64_t nowMs);
    static bool isImminent(const CaptureCalendarEvent& event, int64_t nowMs);
    // The first listed event that is imminent.
    static std::optional<CaptureCalendarEvent> imminentEvent(const std::vector<CaptureCalendarEvent>& events,
                                                             int64_t nowMs);
    static bool isNoticeable(const CaptureCalendarEvent& event, int64_t nowMs);
    // The event the meeting notice offers: the first listed, noticeable
    // event with a meeting link that was not dismissed; none while no
    // meeting can be started.
    static std::optional<CaptureCalendarEvent> noticeEvent(const std::vector<CaptureCalendarEvent>& events,
                                                           int64_t nowMs,
                                                           const std::set<std::string>& dismissedEventIds,
                                                           bool isStartAvailable);
    // The trimmed title, or the untitled text when nothing remains.
    static std::string displayTitle(const CaptureCalendarEvent& event);
    // The same choice as a text, the untitled one left unresolved.
    static CaptureCapability::CaptureText displayTitleText(const CaptureCalendarEvent& event);

    // The calendar panel's rows and days; empty unless authorized.
    // `timeZone` is an IANA zone identifier ("Europe/Paris"); an identifier
    // the zone data does not know formats as GMT.
    static CaptureCalendarPanelRenderModel panel(const std::vector<CaptureCalendarEvent>& events, int64_t nowMs,
                                                 CaptureCalendarAuthorization authorization, bool isStartAvailable,
                                                 const std::string& timeZone, const CapturePlatform::Locale& locale);
};

}  // namespace CaptureClientCore
