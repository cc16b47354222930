/*
 * Checks the calendar panel from events to finished texts: row order, grouping by day, localized
 * dates and times, start buttons, empty panels and the JSON form of the result. Most tests start
 * from four shared events placed around one fixed Monday and pass them through panel() with a
 * chosen zone and locale. The zone decides which day an event falls on, the locale shapes the
 * dates and times, and the app language chooses the wording. That last setting is not a parameter
 * but is put in force around a call by withLanguage().
 */
#include "CaptureClientCore/presentation/CaptureCalendarPresentation.h"

#include <gtest/gtest.h>

#include "CalendarTestSupport.h"
#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "CaptureClientCore/presentation/CaptureCalendarRowFormatter.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using namespace calendar_test;
using CaptureCapability::CaptureAppLanguage;
using CapturePlatform::HourCycle;
using CapturePlatform::Locale;
using Presentation = CaptureCalendarPresentation;
using Authorization = CaptureCalendarAuthorization;

namespace json = CaptureFoundation::json;

// The hour cycle is given explicitly, so the expected clock texts do not depend on a default for
// the language or region.
const Locale enUS{"en", std::nullopt, "US", HourCycle::h12};
const Locale jaJP{"ja", std::nullopt, "JP", HourCycle::h23};
const Locale frFR{"fr", std::nullopt, "FR", HourCycle::h23};
const std::string nnbsp = "\u202f";  // CLDR's space before AM and PM

constexpr int64_t now = kMondayTenUtc;
// Sunday 23:00 to Monday 11:00, Monday 15:00, Wednesday 09:00, Tuesday 08:00 (UTC).
const CaptureCalendarEvent A = event("A", now - 11 * kHour, now + kHour);
// The one shared event without a meeting link, used to show that such events are still listed.
const CaptureCalendarEvent B = event("B", now + 5 * kHour, now + 6 * kHour, false);
const CaptureCalendarEvent C = event("C", now + 2 * kDay - kHour, now + 2 * kDay - 30 * kMinute);
const CaptureCalendarEvent D = event("D", now + kDay - 2 * kHour, now + kDay - kHour);

CaptureCalendarPanelRenderModel panelIn(const std::string& zone, const Locale& locale, bool isStartAvailable = true) {
    // The events go in out of order, so the expected order has to come from panel() itself.
    return Presentation::panel({C, B, A, D}, now, Authorization::authorized, isStartAvailable, zone, locale);
}

std::vector<std::string> rowIds(const std::vector<CaptureCalendarRowRenderModel>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.eventId);
    return out;
}

TEST(CaptureCalendarPanelTests, WorkedExampleGroupsByDayTodayFirst) {
    const auto panel = panelIn("UTC", enUS);
    // Rows are sorted by start time: Sunday 23:00, Monday 15:00, Tuesday 08:00, Wednesday 09:00.
    EXPECT_EQ(rowIds(panel.rows), (std::vector<std::string>{"A", "B", "D", "C"}));
    ASSERT_EQ(panel.days.size(), 3u);
    EXPECT_EQ(panel.days[0].id, "2026-12-14");
    EXPECT_TRUE(panel.days[0].isToday);
    // A began on Sunday but is still running, so it is filed under today and no Sunday group
    // appears.
    EXPECT_EQ(rowIds(panel.days[0].rows), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(panel.days[1].id, "2026-12-15");
    EXPECT_FALSE(panel.days[1].isToday);
    EXPECT_EQ(rowIds(panel.days[1].rows), (std::vector<std::string>{"D"}));
    EXPECT_EQ(panel.days[2].id, "2026-12-16");
    EXPECT_EQ(rowIds(panel.days[2].rows), (std::vector<std::string>{"C"}));
    for (const auto& row : panel.rows) {
        // A is already running. The next event, B, starts five hours from now, too far off to be
        // imminent or to offer a start.
        EXPECT_EQ(row.isImminent, row.eventId == "A") << row.eventId;
        EXPECT_EQ(row.showsStartNow, row.eventId == "A") << row.eventId;
    }
    EXPECT_TRUE(panel.rows[0].isSupported);
    // B has no meeting link, so it is listed but not supported.
    EXPECT_FALSE(panel.rows[1].isSupported);
    EXPECT_FALSE(panel.isEmpty());
}

// The same panel in three locales and zones: en_US in UTC, ja_JP in
// Tokyo (UTC+9), fr_FR in Paris (UTC+1 in December).
TEST(CaptureCalendarPanelTests, RowAndDayTextsPerLocaleAndZone) {
    struct Case {
        std::string zone;
        Locale locale;
        std::vector<std::string> dayIds;
        std::vector<std::vector<std::string>> dayRows;
        // Row A: day, month, weekday, time, range; the first day's heading.
        std::string dayNumber, month, weekday, time, range, todayDay, todayMonth, todayWeekday;
    };
    // The same instants land on different days. B starts at 15:00 UTC, which is midnight on
    // Tuesday in Tokyo, so there it moves from today's group to D's. A starts at 23:00 UTC on
    // Sunday, which is 08:00 on Monday in Tokyo and 00:00 on Monday in Paris.
    const Case cases[] = {
        {"UTC", enUS, {"2026-12-14", "2026-12-15", "2026-12-16"}, {{"A", "B"}, {"D"}, {"C"}}, "13", "Dec", "Sun",
         "11:00" + nnbsp + "PM", "11:00" + nnbsp + "PM \u2013 11:00" + nnbsp + "AM", "14", "Dec", "Mon"},
        {"Asia/Tokyo", jaJP, {"2026-12-14", "2026-12-15", "2026-12-16"}, {{"A"}, {"B", "D"}, {"C"}}, "14日", "12月",
         "月", "8:00", "8:00 \u2013 20:00", "14日", "12月", "月"},
        {"Europe/Paris", frFR, {"2026-12-14", "2026-12-15", "2026-12-16"}, {{"A", "B"}, {"D"}, {"C"}}, "14", "déc.",
         "lun.", "00:00", "00:00 \u2013 12:00", "14", "déc.", "lun."},
    };
    for (const auto& c : cases) {
        const auto panel = panelIn(c.zone, c.locale);
        // Stops the test on a wrong count, because the loop below indexes panel.days by the
        // expected size.
        ASSERT_EQ(panel.days.size(), c.dayIds.size()) << c.zone;
        for (size_t i = 0; i < c.dayIds.size(); ++i) {
            EXPECT_EQ(panel.days[i].id, c.dayIds[i]) << c.zone;
            EXPECT_EQ(rowIds(panel.days[i].rows), c.dayRows[i]) << c.zone << " day " << i;
        }
        const auto& a = panel.rows[0];
        // The row shows the day on which A starts, while the heading below shows today. In UTC
        // these differ, 13 against 14, because A began the evening before.
        EXPECT_EQ(a.dayNumber, c.dayNumber) << c.zone;
        EXPECT_EQ(a.month, c.month) << c.zone;
        EXPECT_EQ(a.weekday, c.weekday) << c.zone;
        EXPECT_EQ(a.timeText, c.time) << c.zone;
        EXPECT_EQ(a.timeRangeText, c.range) << c.zone;
        EXPECT_EQ(panel.days[0].dayNumber, c.todayDay) << c.zone;
        EXPECT_EQ(panel.days[0].month, c.todayMonth) << c.zone;
        EXPECT_EQ(panel.days[0].weekday, c.todayWeekday) << c.zone;
    }
}

TEST(CaptureCalendarPanelTests, HourCycleOfTheLocaleChoosesTheClock) {
    // Same language and region as enUS, so the hour cycle is the only cause of the different clock
    // text.
    const CaptureCalendarRowFormatter h23("UTC", Locale{"en", std::nullopt, "US", HourCycle::h23});
    EXPECT_EQ(h23.timeText(now + 5 * kHour), "15:00");
    const CaptureCalendarRowFormatter h12("UTC", enUS);
    EXPECT_EQ(h12.timeText(now + 5 * kHour), "3:00" + nnbsp + "PM");
    // An end equal to the start, or before it, gives a single time instead of a range.
    EXPECT_EQ(h12.timeRangeText(now, now), "10:00" + nnbsp + "AM");
    EXPECT_EQ(h12.timeRangeText(now, now - 1), "10:00" + nnbsp + "AM");
}

TEST(CaptureCalendarPanelTests, UnknownZoneFormatsAsGmt) {
    // An unknown or empty zone name falls back to GMT without an error. Whole panels are compared,
    // so grouping and texts both have to agree.
    EXPECT_EQ(panelIn("Nowhere/Atlantis", enUS), panelIn("UTC", enUS));
    EXPECT_EQ(panelIn("", frFR), panelIn("Etc/GMT", frFR));
}

TEST(CaptureCalendarPanelTests, TitlesFollowTheAppLanguage) {
    // The title is a single space, which counts as no title.
    const auto untitled = event("u", now + kHour, now + 2 * kHour, true, false, " ");
    for (auto [language, expected] : {std::pair{CaptureAppLanguage::en, "Untitled meeting"},
                                      std::pair{CaptureAppLanguage::ja, "無題の会議"},
                                      std::pair{CaptureAppLanguage::fr, "Réunion sans titre"}}) {
        const auto panel = CaptureAppLanguage::withLanguage(language, [&] {
            // The locale stays French for all three languages, so the title can only follow the
            // app language.
            return Presentation::panel({untitled}, now, Authorization::authorized, true, "UTC", frFR);
        });
        EXPECT_EQ(panel.rows.at(0).title, expected);
    }
}

TEST(CaptureCalendarPanelTests, AuthorizationStartAvailabilityAndEmptyPanels) {
    for (auto authorization : {Authorization::notDetermined, Authorization::denied}) {
        const auto panel = Presentation::panel({A, B}, now, authorization, true, "UTC", enUS);
        // Without authorization the events are dropped and the panel has no day groups at all,
        // unlike the authorized panel without events below.
        EXPECT_EQ(panel, CaptureCalendarPanelRenderModel::empty());
        EXPECT_TRUE(panel.days.empty());
    }
    const auto none = Presentation::panel({}, now, Authorization::authorized, true, "UTC", enUS);
    EXPECT_TRUE(none.isEmpty());
    // An authorized panel always keeps a group for today, even without rows, and still reports
    // itself as empty.
    ASSERT_EQ(none.days.size(), 1u);
    EXPECT_TRUE(none.days[0].isToday);
    EXPECT_TRUE(none.days[0].rows.empty());

    // Two events within ten minutes: only the first is imminent, both offer a
    // start, the one without a meeting link too.
    const auto soon = event("soon", now + 2 * kMinute, now + kHour, false);
    const auto sooner = event("sooner", now + kMinute, now + kHour);
    const auto both = Presentation::panel({soon, sooner}, now, Authorization::authorized, true, "UTC", enUS);
    EXPECT_EQ(rowIds(both.rows), (std::vector<std::string>{"sooner", "soon"}));
    EXPECT_TRUE(both.rows[0].isImminent);
    EXPECT_FALSE(both.rows[1].isImminent);
    EXPECT_TRUE(both.rows[0].showsStartNow && both.rows[1].showsStartNow);
    EXPECT_FALSE(both.rows[1].isSupported);
    // When starting is unavailable the start buttons go away, but the first row stays imminent,
    // since that depends on the event alone.
    const auto unavailable = Presentation::panel({soon, sooner}, now, Authorization::authorized, false, "UTC", enUS);
    EXPECT_FALSE(unavailable.rows[0].showsStartNow || unavailable.rows[1].showsStartNow);
    EXPECT_TRUE(unavailable.rows[0].isImminent);
}

TEST(CaptureCalendarPanelTests, DayIdentifiersArePadded) {
    const CaptureCalendarRowFormatter formatter("UTC", enUS);
    EXPECT_EQ(formatter.dayIdentifier(1'772'701'620'000), "2026-03-05");    // 2026-03-05T09:07Z
    const auto early = formatter.dayIdentifier(-61'000'000'000'000);  // a year below 1000
    // Ten characters are the full YYYY-MM-DD form, so the two-digit year has been padded to four.
    EXPECT_EQ(early.size(), 10u);
    EXPECT_TRUE(early.starts_with("003")) << early;
    const CaptureCalendarRowFormatter tokyo("Asia/Tokyo", jaJP);
    // 15 hours after Monday 10:00 UTC is 01:00 on Tuesday in UTC and 10:00 on Tuesday in Tokyo.
    EXPECT_EQ(tokyo.dayIdentifier(now + 15 * kHour), "2026-12-15");
    // 10:00 on the 15th in Tokyo; its midnight is 15:00 UTC on the 14th.
    EXPECT_EQ(tokyo.startOfDayMs(now + 15 * kHour), now + 5 * kHour);
}

TEST(CaptureCalendarPanelTests, RenderModelJsonRoundTrips) {
    const auto panel = panelIn("Europe/Paris", frFR);
    const auto encoded = panel.toJson();
    // The trip goes through encoded text, not just the JSON value, so the accented French texts
    // are covered too.
    EXPECT_EQ(CaptureCalendarPanelRenderModel::fromJson(json::parse(json::encode(encoded))), panel);
    const auto row = encoded["rows"][0];
    // Every one of these keys is required: removing any single one makes decoding throw. A new
    // required field belongs in this list as well.
    for (const char* key : {"eventId", "dayNumber", "month", "weekday", "title", "timeText", "timeRangeText",
                            "isSupported", "isImminent", "showsStartNow"}) {
        EXPECT_TRUE(row.contains(key)) << key;
        // A fresh copy for each key, so exactly one is missing at a time.
        auto missing = row;
        missing.erase(key);
        EXPECT_THROW(CaptureCalendarRowRenderModel::fromJson(missing), CaptureFoundation::JsonDecodingError) << key;
    }
    auto day = encoded["days"][0];
    day.erase("isToday");
    EXPECT_THROW(CaptureCalendarDayRenderModel::fromJson(day), CaptureFoundation::JsonDecodingError);
    auto noDays = encoded;
    noDays.erase("days");
    EXPECT_THROW(CaptureCalendarPanelRenderModel::fromJson(noDays), CaptureFoundation::JsonDecodingError);

    // With no range text given, the constructor uses the plain time in its place.
    const CaptureCalendarRowRenderModel withoutRange("e", "1", "Jan", "Thu", "T", "9:00", std::nullopt, false, false,
                                                     false);
    EXPECT_EQ(withoutRange.timeRangeText, "9:00");
}

TEST(CaptureCalendarPanelTests, PanelTextsPerLanguage) {
    using Panel = CaptureCalendarPanelRenderModel;
    struct Case {
        // Holds the function rather than its result, because the text must be looked up while
        // withLanguage() has the language in force.
        std::function<std::string()> text;
        std::string en, ja, fr;
    };
    const std::vector<Case> cases = {
        {Panel::emptyMessage, "No upcoming meetings", "今後の予定はありません", "Aucune réunion à venir"},
        {Panel::noMeetingsToday, "No meetings today", "今日の予定はありません", "Aucune réunion aujourd'hui"},
        {Panel::today, "Today", "今日", "Aujourd'hui"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, c.text), c.en);
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, c.text), c.ja);
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, c.text), c.fr);
    }
}

}  // namespace
}  // namespace CaptureClientCore
