/*
 * Turns event times into localised row texts and groups the rows by calendar day, using ICU. The
 * constructor prepares the date formatters and a Gregorian calendar for one locale and time zone,
 * and the other methods reuse them. Rows are formatted first; the grouping then takes those
 * finished rows together with their events, finds each event's local midnight and builds the day
 * headings from it. Day calculations move the shared calendar even in const methods, so one
 * formatter must not be used from two threads at once.
 */
#include "CaptureClientCore/presentation/CaptureCalendarRowFormatter.h"

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "CaptureClientCore/presentation/CaptureCalendarPresentation.h"

namespace CaptureClientCore {

namespace {

// Skeletons name the wanted fields and ICU supplies their order and punctuation. The "j" stands
// for the locale's preferred hour cycle, so five past two in the afternoon uses a 12-hour clock in
// American English and reads 14:05 in French.
constexpr char kDaySkeleton[] = "d";
constexpr char kMonthSkeleton[] = "MMM";
constexpr char kWeekdaySkeleton[] = "EEE";
constexpr char kTimeSkeleton[] = "jmm";

// An instant of the data model as ICU's point in time (milliseconds as a
// double, so that the milliseconds survive).
UDate toUDate(int64_t ms) { return static_cast<UDate>(ms); }

// The date formatter for a skeleton: the locale's best pattern, in the
// locale and the zone. Falls back to the skeleton itself as the pattern if
// the pattern generator cannot be made for the locale.
std::unique_ptr<icu::SimpleDateFormat> makeFormatter(icu::DateTimePatternGenerator* generator, const char* skeleton,
                                                     const icu::Locale& locale, const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(skeleton);
    if (generator != nullptr) {
        icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), status);
        if (U_SUCCESS(status)) pattern = best;
    }
    // ICU calls do nothing when handed a failed status, so an error left by the pattern lookup
    // would make this constructor fail as well.
    status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        formatter = std::make_unique<icu::SimpleDateFormat>(pattern, icu::Locale::getRoot(), status);
    }
    // The formatter keeps its own copy of the zone. Without this call it would use the process's
    // default zone.
    formatter->setTimeZone(zone);
    return formatter;
}

}  // namespace

struct CaptureCalendarRowFormatter::Formatters {
    std::unique_ptr<icu::SimpleDateFormat> day;
    std::unique_ptr<icu::SimpleDateFormat> month;
    std::unique_ptr<icu::SimpleDateFormat> weekday;
    std::unique_ptr<icu::SimpleDateFormat> time;
    // Scratch space for the day calculations: each use sets the time first and relies on nothing
    // left from an earlier call.
    std::unique_ptr<icu::GregorianCalendar> calendar;

    static std::string format(const icu::SimpleDateFormat& formatter, int64_t ms) {
        icu::UnicodeString text;
        formatter.format(toUDate(ms), text);
        std::string out;
        text.toUTF8String(out);
        return out;
    }
};

CaptureCalendarRowFormatter::CaptureCalendarRowFormatter(const std::string& timeZone,
                                                         const CapturePlatform::Locale& locale)
    : formatters_(std::make_unique<Formatters>()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale = icu::Locale::forLanguageTag(locale.identifier(), status);
    // The root locale gives neutral formats, so an unusable language tag does not stop the
    // formatter from being built.
    if (U_FAILURE(status) || icuLocale.isBogus()) icuLocale = icu::Locale::getRoot();
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));

    status = U_ZERO_ERROR;
    formatters_->calendar = std::make_unique<icu::GregorianCalendar>(*zone, icuLocale, status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        formatters_->calendar = std::make_unique<icu::GregorianCalendar>(*zone, icu::Locale::getRoot(), status);
    }

    status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    // A null generator makes makeFormatter use the skeletons as patterns. The generator is needed
    // only during construction, since each formatter holds its finished pattern.
    if (U_FAILURE(status)) generator.reset();
    formatters_->day = makeFormatter(generator.get(), kDaySkeleton, icuLocale, *zone);
    formatters_->month = makeFormatter(generator.get(), kMonthSkeleton, icuLocale, *zone);
    formatters_->weekday = makeFormatter(generator.get(), kWeekdaySkeleton, icuLocale, *zone);
    formatters_->time = makeFormatter(generator.get(), kTimeSkeleton, icuLocale, *zone);
}

// Defined where Formatters is complete, because std::unique_ptr needs the full type to delete it.
CaptureCalendarRowFormatter::~CaptureCalendarRowFormatter() = default;

CaptureCalendarRowRenderModel CaptureCalendarRowFormatter::row(const CaptureCalendarEvent& event, bool isImminent,
                                                               bool showsStartNow) const {
    return CaptureCalendarRowRenderModel(
        event.id, Formatters::format(*formatters_->day, event.startMs),
        Formatters::format(*formatters_->month, event.startMs), Formatters::format(*formatters_->weekday, event.startMs),
        CaptureCalendarPresentation::displayTitle(event), timeText(event.startMs),
        timeRangeText(event.startMs, event.endMs), event.isSupported(), isImminent, showsStartNow);
}

std::string CaptureCalendarRowFormatter::timeText(int64_t startMs) const {
    return Formatters::format(*formatters_->time, startMs);
}

std::string CaptureCalendarRowFormatter::timeRangeText(int64_t startMs, int64_t endMs) const {
    std::string text = timeText(startMs);
    // An event with no length, or with its end before its start, shows just the start time.
    // Otherwise 10:00 to 11:00 reads "10:00 – 11:00" on a 24-hour clock, with no date even if the
    // end falls on another day.
    if (startMs >= endMs) return text;
    return text + " \u2013 " + timeText(endMs);
}

int64_t CaptureCalendarRowFormatter::startOfDayMs(int64_t instantMs) const {
    icu::GregorianCalendar& calendar = *formatters_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(toUDate(instantMs), status);
    // Clearing the fields lets ICU find midnight by the zone's rules, which also holds on days of
    // 23 or 25 hours, where arithmetic with a fixed day length would miss it.
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate midnight = calendar.getTime(status);
    // One check covers both calls, as a failed setTime leaves its error in status. The instant
    // itself then serves as the day.
    if (U_FAILURE(status) || !std::isfinite(midnight)) return instantMs;
    return static_cast<int64_t>(midnight);
}

std::string CaptureCalendarRowFormatter::dayIdentifier(int64_t instantMs) const {
    icu::GregorianCalendar& calendar = *formatters_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(toUDate(instantMs), status);
    // A component the calendar does not give is written as 0.
    auto component = [&](UCalendarDateFields field) {
        UErrorCode fieldStatus = U_ZERO_ERROR;
        const int32_t value = calendar.get(field, fieldStatus);
        return U_SUCCESS(status) && U_SUCCESS(fieldStatus) ? value : 0;
    };
    int32_t year = component(UCAL_EXTENDED_YEAR);
    // ICU counts months from 0, so March is 2 and is written as 03. If the time could not be set,
    // nothing is added and the whole identifier becomes 0000-00-00.
    const int32_t month = component(UCAL_MONTH) + (U_SUCCESS(status) ? 1 : 0);
    const int32_t day = component(UCAL_DATE);
    // Three 32-bit numbers of at most 11 characters, two hyphens and the terminator take 36 bytes,
    // so the text fits.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
    return buffer;
}

std::vector<CaptureCalendarDayRenderModel> CaptureCalendarRowFormatter::days(
    const std::vector<CaptureCalendarEvent>& events, const std::vector<CaptureCalendarRowRenderModel>& rows,
    int64_t nowMs) const {
    const int64_t today = startOfDayMs(nowMs);
    // Today is entered before any event is seen, so it comes first and is present even with no
    // rows.
    std::vector<int64_t> dayList{today};
    std::map<int64_t, std::vector<CaptureCalendarRowRenderModel>> rowsByDay;
    const size_t count = std::min(events.size(), rows.size());
    for (size_t i = 0; i < count; ++i) {
        const int64_t start = startOfDayMs(events[i].startMs);
        // An event that began on an earlier day goes under today. If now is Tuesday, events from
        // Monday, Tuesday and Thursday give two days: Tuesday with two rows and Thursday with one.
        const int64_t day = start >= today ? start : today;
        // The test must precede the insertion below, since operator[] creates the entry. Days are
        // listed in order of first appearance, so their order depends on events arriving sorted by
        // start.
        if (!rowsByDay.contains(day) && day != today) dayList.push_back(day);
        rowsByDay[day].push_back(rows[i]);
    }
    std::vector<CaptureCalendarDayRenderModel> result;
    result.reserve(dayList.size());
    for (int64_t day : dayList) {
        CaptureCalendarDayRenderModel model;
        model.id = dayIdentifier(day);
        model.dayNumber = Formatters::format(*formatters_->day, day);
        model.month = Formatters::format(*formatters_->month, day);
        model.weekday = Formatters::format(*formatters_->weekday, day);
        model.isToday = day == today;
        // Moving the rows out is fine because each day occurs once in dayList and the map is
        // local.
        if (auto it = rowsByDay.find(day); it != rowsByDay.end()) model.rows = std::move(it->second);
        result.push_back(std::move(model));
    }
    return result;
}

}  // namespace CaptureClientCore
