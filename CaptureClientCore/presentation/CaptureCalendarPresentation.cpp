/*
 * Filters, orders and labels calendar events for the panel and the meeting notice. Both go through
 * the same listing step, which drops unsuitable events, sorts the rest and cuts the list. The
 * panel then marks rows and hands them to the formatter for text and day grouping, while the
 * notice narrows the events before listing and takes the first that is due. Every decision is made
 * against the caller's nowMs, so one call sees a single moment throughout.
 */
#include "CaptureClientCore/presentation/CaptureCalendarPresentation.h"

#include <algorithm>

#include "CaptureClientCore/presentation/CaptureCalendarRowFormatter.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace {

using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// ASCII. ASCII text is already in canonical composition, which lets sortKey skip the
// normalisation.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Identifiers in canonical composition: their UTF-8 bytes then order as
// their code points do.
std::string sortKey(const std::string& id) { return isAscii(id) ? id : CaptureFoundation::text::nfc(id); }

// Both leads count from the start; times within a lead of the 64-bit
// limits saturate.
bool startsWithin(const CaptureCalendarEvent& event, int64_t leadMs, int64_t nowMs) {
    // The window runs from the start minus the lead up to, but not including, the end. A start at
    // 3600000 with a lead of 600000 counts from 3000000 on, and an event already running still
    // counts.
    return !event.isAllDay && saturatingSub(event.startMs, leadMs) <= nowMs && nowMs < event.endMs;
}

}  // namespace

CaptureCapability::CaptureText CaptureCalendarPresentation::untitledEventText() {
    return {"Untitled meeting", "無題の会議", "Réunion sans titre"};
}

std::string CaptureCalendarPresentation::untitledEvent() { return untitledEventText().resolved(); }

std::vector<CaptureCalendarEvent> CaptureCalendarPresentation::listedEvents(const std::vector<CaptureCalendarEvent>& events,
                                                                            int64_t nowMs) {
    const int64_t horizon = saturatingAdd(nowMs, listingHorizonMs);
    // The pointers refer to the caller's vector, so sorting moves small entries instead of whole
    // events, and each key is computed once rather than at every comparison.
    struct Entry {
        const CaptureCalendarEvent* event;
        std::string key;
    };
    std::vector<Entry> kept;
    for (const auto& event : events) {
        // An event ending exactly at nowMs is dropped, while one starting exactly at the horizon
        // is kept.
        if (event.isAllDay || !(nowMs < event.endMs) || event.startMs > horizon) continue;
        kept.push_back({&event, sortKey(event.id)});
    }
    // Events with equal start and equal key keep their input order; duplicates are not removed.
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
        if (a.event->startMs != b.event->startMs) return a.event->startMs < b.event->startMs;
        return a.key < b.key;
    });
    std::vector<CaptureCalendarEvent> listed;
    // The cut comes after the sort, so of 50 suitable events the 40 earliest remain.
    const size_t count = std::min(kept.size(), maximumRows);
    listed.reserve(count);
    for (size_t i = 0; i < count; ++i) listed.push_back(*kept[i].event);
    return listed;
}

bool CaptureCalendarPresentation::isImminent(const CaptureCalendarEvent& event, int64_t nowMs) {
    return startsWithin(event, imminenceLeadMs, nowMs);
}

std::optional<CaptureCalendarEvent> CaptureCalendarPresentation::imminentEvent(
    const std::vector<CaptureCalendarEvent>& events, int64_t nowMs) {
    for (auto& event : listedEvents(events, nowMs)) {
        if (isImminent(event, nowMs)) return event;
    }
    return std::nullopt;
}

bool CaptureCalendarPresentation::isNoticeable(const CaptureCalendarEvent& event, int64_t nowMs) {
    return startsWithin(event, noticeLeadMs, nowMs);
}

std::optional<CaptureCalendarEvent> CaptureCalendarPresentation::noticeEvent(
    const std::vector<CaptureCalendarEvent>& events, int64_t nowMs, const std::set<std::string>& dismissedEventIds,
    bool isStartAvailable) {
    if (!isStartAvailable) return std::nullopt;
    // Filtering comes before listing so that events without a link, or dismissed ones, do not use
    // up the limited places and push out one that could be offered.
    std::vector<CaptureCalendarEvent> candidates;
    for (const auto& event : events) {
        if (event.isSupported() && !dismissedEventIds.contains(event.id)) candidates.push_back(event);
    }
    for (auto& event : listedEvents(candidates, nowMs)) {
        if (isNoticeable(event, nowMs)) return event;
    }
    return std::nullopt;
}

std::string CaptureCalendarPresentation::displayTitle(const CaptureCalendarEvent& event) {
    std::string trimmed = CaptureFoundation::text::trimmed(event.title);
    return trimmed.empty() ? untitledEvent() : trimmed;
}

CaptureCapability::CaptureText CaptureCalendarPresentation::displayTitleText(const CaptureCalendarEvent& event) {
    std::string trimmed = CaptureFoundation::text::trimmed(event.title);
    return trimmed.empty() ? untitledEventText() : CaptureCapability::CaptureText::verbatim(std::move(trimmed));
}

CaptureCalendarPanelRenderModel CaptureCalendarPresentation::panel(const std::vector<CaptureCalendarEvent>& events,
                                                                   int64_t nowMs,
                                                                   CaptureCalendarAuthorization authorization,
                                                                   bool isStartAvailable, const std::string& timeZone,
                                                                   const CapturePlatform::Locale& locale) {
    // Without access even today's heading is missing, whereas an authorised panel with no events
    // still has one day.
    if (authorization != CaptureCalendarAuthorization::authorized) return CaptureCalendarPanelRenderModel::empty();
    const CaptureCalendarRowFormatter formatter(timeZone, locale);
    const auto listed = listedEvents(events, nowMs);
    // Listing an already listed vector again changes nothing, so the imminent event is one of the
    // rows below.
    const auto imminent = imminentEvent(listed, nowMs);
    CaptureCalendarPanelRenderModel panel;
    panel.rows.reserve(listed.size());
    for (const auto& event : listed) {
        const bool rowIsImminent = imminent && imminent->id == event.id;
        // Unlike the imminent mark, this holds for every event within its lead and needs no
        // meeting link. Of two events starting in 5 and 8 minutes, both show it but only the first
        // is marked imminent.
        const bool showsStartNow = isStartAvailable && startsWithin(event, imminenceLeadMs, nowMs);
        panel.rows.push_back(formatter.row(event, rowIsImminent, showsStartNow));
    }
    // The formatter pairs events and rows by index, so both lists must keep the same order.
    panel.days = formatter.days(listed, panel.rows, nowMs);
    return panel;
}

}  // namespace CaptureClientCore
