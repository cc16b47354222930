/*
 * Builds calendar events and carries them to and from JSON. An event comes either from a system
 * calendar entry, whose texts are searched for a meeting link, or from JSON, where the link found
 * earlier is read back without a new search. Both paths end in the same constructor, which stores
 * what it is given.
 */
#include "CaptureClientCore/presentation/CaptureCalendarEvent.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {

namespace json = CaptureFoundation::json;

// Writing and reading share this table, so a changed text changes both directions at once. A new
// enumerator needs its own row and a larger array size.
constexpr std::array<wire::EnumText<CaptureCalendarAuthorization>, 3> kAuthorizations{{
    {CaptureCalendarAuthorization::notDetermined, "notDetermined"},
    {CaptureCalendarAuthorization::denied, "denied"},
    {CaptureCalendarAuthorization::authorized, "authorized"},
}};

constexpr std::string_view kId = "id";
constexpr std::string_view kTitle = "title";
constexpr std::string_view kStartMs = "startMs";
constexpr std::string_view kEndMs = "endMs";
constexpr std::string_view kIsAllDay = "isAllDay";
constexpr std::string_view kMeeting = "meeting";
constexpr std::string_view kFilingRef = "filingRef";

}  // namespace

std::string_view toString(CaptureCalendarAuthorization authorization) {
    return wire::textOf(kAuthorizations, authorization);
}
// The unnamed pointer is never read; its type alone selects this overload, since C++ cannot
// overload on the return type.
std::optional<CaptureCalendarAuthorization> fromString(std::string_view text, CaptureCalendarAuthorization*) {
    return wire::valueOf(kAuthorizations, text);
}

// Nothing is checked here: the end may lie before the start and the title may be blank, so code
// that uses the event has to cope with both.
CaptureCalendarEvent::CaptureCalendarEvent(std::string id, std::string title, int64_t startMs, int64_t endMs,
                                           bool isAllDay, std::optional<CaptureDetectedMeeting> meeting,
                                           std::optional<std::string> filingRef)
    : id(std::move(id)),
      title(std::move(title)),
      startMs(startMs),
      endMs(endMs),
      isAllDay(isAllDay),
      meeting(std::move(meeting)),
      filingRef(std::move(filingRef)) {}

CaptureCalendarEvent CaptureCalendarEvent::fromCalendarEntry(std::string id, std::string title, int64_t startMs,
                                                             int64_t endMs, bool isAllDay,
                                                             const std::optional<std::string>& location,
                                                             const std::optional<std::string>& notes,
                                                             const std::optional<std::string>& urlText,
                                                             std::optional<std::string> filingRef) {
    // The URL field is searched before the notes.
    std::optional<CaptureDetectedMeeting> meeting;
    // Holding pointers avoids copying the texts. With no link in the location and one in the URL
    // field, the loop stops at the second text and the notes are not searched.
    for (const auto* candidate : {&location, &urlText, &notes}) {
        meeting = CaptureMeetingURLDetector::detect(*candidate);
        if (meeting) break;
    }
    return CaptureCalendarEvent(std::move(id), std::move(title), startMs, endMs, isAllDay, std::move(meeting),
                                std::move(filingRef));
}

// Whether the event is supported is not written, because it follows from the presence of
// "meeting".
CaptureFoundation::JsonValue CaptureCalendarEvent::toJson() const {
    CaptureFoundation::JsonValue out = CaptureFoundation::JsonValue::object();
    json::put(out, kId, id);
    json::put(out, kTitle, title);
    json::put(out, kStartMs, startMs);
    json::put(out, kEndMs, endMs);
    json::put(out, kIsAllDay, isAllDay);
    json::putIfPresent(out, kMeeting, meeting);
    json::putIfPresent(out, kFilingRef, filingRef);
    return out;
}

CaptureCalendarEvent CaptureCalendarEvent::fromJson(const CaptureFoundation::JsonValue& object) {
    json::requireObject(object);
    // The order in which constructor arguments are evaluated is unspecified, so with several bad
    // keys it is not fixed which one is met first.
    return CaptureCalendarEvent(json::required<std::string>(object, kId), json::required<std::string>(object, kTitle),
                                json::required<int64_t>(object, kStartMs), json::required<int64_t>(object, kEndMs),
                                json::required<bool>(object, kIsAllDay),
                                json::optional<CaptureDetectedMeeting>(object, kMeeting),
                                json::optional<std::string>(object, kFilingRef));
}

}  // namespace CaptureClientCore
