/*
 * Holds the panel's finished display data and converts it to and from JSON, from the panel down
 * through its days to the rows. Rows and days arrive here already formatted, so nothing in this
 * code computes a date or a time. Each level writes its own keys and leaves nested lists to the
 * JSON helpers. The few fixed texts are looked up separately and are not part of the JSON.
 */
#include "CaptureClientCore/presentation/CaptureCalendarPanelRenderModel.h"

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// These names are the JSON format itself. Several serve more than one level: "dayNumber", "month"
// and "weekday" occur in rows and days, "rows" in days and the panel, so changing one changes each
// object that uses it.
constexpr std::string_view kEventId = "eventId";
constexpr std::string_view kId = "id";
constexpr std::string_view kDayNumber = "dayNumber";
constexpr std::string_view kMonth = "month";
constexpr std::string_view kWeekday = "weekday";
constexpr std::string_view kTitle = "title";
constexpr std::string_view kTimeText = "timeText";
constexpr std::string_view kTimeRangeText = "timeRangeText";
constexpr std::string_view kIsSupported = "isSupported";
constexpr std::string_view kIsImminent = "isImminent";
constexpr std::string_view kShowsStartNow = "showsStartNow";
constexpr std::string_view kIsToday = "isToday";
constexpr std::string_view kRows = "rows";
constexpr std::string_view kDays = "days";

}  // namespace

// The start time is copied into its own field first and moved only afterwards, when the range
// needs it. Members are initialised in declaration order, so timeText must stay declared before
// timeRangeText. With "14:00" and no range both fields read "14:00"; moving at the first use would
// leave nothing dependable for the second.
CaptureCalendarRowRenderModel::CaptureCalendarRowRenderModel(std::string eventId, std::string dayNumber,
                                                             std::string month, std::string weekday, std::string title,
                                                             std::string timeText,
                                                             std::optional<std::string> timeRangeText,
                                                             bool isSupported, bool isImminent, bool showsStartNow)
    : eventId(std::move(eventId)),
      dayNumber(std::move(dayNumber)),
      month(std::move(month)),
      weekday(std::move(weekday)),
      title(std::move(title)),
      timeText(timeText),
      timeRangeText(timeRangeText ? std::move(*timeRangeText) : std::move(timeText)),
      isSupported(isSupported),
      isImminent(isImminent),
      showsStartNow(showsStartNow) {}

JsonValue CaptureCalendarRowRenderModel::toJson() const {
    JsonValue out = JsonValue::object();
    json::put(out, kEventId, eventId);
    json::put(out, kDayNumber, dayNumber);
    json::put(out, kMonth, month);
    json::put(out, kWeekday, weekday);
    json::put(out, kTitle, title);
    json::put(out, kTimeText, timeText);
    json::put(out, kTimeRangeText, timeRangeText);
    json::put(out, kIsSupported, isSupported);
    json::put(out, kIsImminent, isImminent);
    json::put(out, kShowsStartNow, showsStartNow);
    return out;
}

CaptureCalendarRowRenderModel CaptureCalendarRowRenderModel::fromJson(const JsonValue& object) {
    json::requireObject(object);
    return CaptureCalendarRowRenderModel(
        json::required<std::string>(object, kEventId), json::required<std::string>(object, kDayNumber),
        json::required<std::string>(object, kMonth), json::required<std::string>(object, kWeekday),
        json::required<std::string>(object, kTitle), json::required<std::string>(object, kTimeText),
        json::required<std::string>(object, kTimeRangeText), json::required<bool>(object, kIsSupported),
        json::required<bool>(object, kIsImminent), json::required<bool>(object, kShowsStartNow));
}

JsonValue CaptureCalendarDayRenderModel::toJson() const {
    JsonValue out = JsonValue::object();
    json::put(out, kId, id);
    json::put(out, kDayNumber, dayNumber);
    json::put(out, kMonth, month);
    json::put(out, kWeekday, weekday);
    json::put(out, kIsToday, isToday);
    // The rows are written in full, not as references to the panel's own list.
    json::put(out, kRows, rows);
    return out;
}

CaptureCalendarDayRenderModel CaptureCalendarDayRenderModel::fromJson(const JsonValue& object) {
    json::requireObject(object);
    // A day has no constructor that asks for its fields, so a field added to the struct must also
    // be read here or it silently keeps its default.
    CaptureCalendarDayRenderModel day;
    day.id = json::required<std::string>(object, kId);
    day.dayNumber = json::required<std::string>(object, kDayNumber);
    day.month = json::required<std::string>(object, kMonth);
    day.weekday = json::required<std::string>(object, kWeekday);
    day.isToday = json::required<bool>(object, kIsToday);
    day.rows = json::required<std::vector<CaptureCalendarRowRenderModel>>(object, kRows);
    return day;
}

// The language is chosen at the call, so a string the caller keeps does not follow a later change
// of language.
std::string CaptureCalendarPanelRenderModel::emptyMessage() {
    return CaptureCapability::tr("No upcoming meetings", "今後の予定はありません", "Aucune réunion à venir");
}

std::string CaptureCalendarPanelRenderModel::noMeetingsToday() {
    return CaptureCapability::tr("No meetings today", "今日の予定はありません", "Aucune réunion aujourd'hui");
}

std::string CaptureCalendarPanelRenderModel::today() { return CaptureCapability::tr("Today", "今日", "Aujourd'hui"); }

// Each listed event appears twice when the days group the same rows: once in the flat list and
// once under its day.
JsonValue CaptureCalendarPanelRenderModel::toJson() const {
    JsonValue out = JsonValue::object();
    json::put(out, kRows, rows);
    json::put(out, kDays, days);
    return out;
}

// The two lists are read independently and are not compared, so their agreement rests on whoever
// wrote the JSON.
CaptureCalendarPanelRenderModel CaptureCalendarPanelRenderModel::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureCalendarPanelRenderModel panel;
    panel.rows = json::required<std::vector<CaptureCalendarRowRenderModel>>(object, kRows);
    panel.days = json::required<std::vector<CaptureCalendarDayRenderModel>>(object, kDays);
    return panel;
}

}  // namespace CaptureClientCore
