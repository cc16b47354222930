/*
 * Checks the rules that choose events, apart from any formatting: which are listed and in what
 * order, which one is imminent, which one deserves a notice, and how a title is shown. Each rule
 * is a static function of the events and a given time, so the tests can probe limits to the
 * millisecond. The rules narrow step by step. Listing reaches to a far horizon, imminence to ten
 * minutes before the start and a notice to one minute, and none of them accepts an all-day event.
 */
#include "CaptureClientCore/presentation/CaptureCalendarPresentation.h"

#include <gtest/gtest.h>

#include "CalendarTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace calendar_test;
using CaptureCapability::CaptureAppLanguage;
using Presentation = CaptureCalendarPresentation;

constexpr int64_t now = kMondayTenUtc;

std::vector<std::string> ids(const std::vector<CaptureCalendarEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
}

TEST(CaptureCalendarPresentationTests, ListingBoundsAndOrder) {
    // An event that ends exactly now is over, while one more millisecond keeps it. The horizon is
    // inclusive for the start time, so only the event 1 ms beyond it is dropped.
    const std::vector<CaptureCalendarEvent> events = {
        event("ends-now", now - kHour, now),
        event("ends-later", now - kHour, now + 1),
        event("horizon", now + Presentation::listingHorizonMs, now + Presentation::listingHorizonMs + kHour),
        event("past-horizon", now + Presentation::listingHorizonMs + 1, now + Presentation::listingHorizonMs + kHour),
        event("running", now - kDay, now + kDay),
        event("all-day", now, now + kDay, true, true),
        event("b", now + kHour, now + 2 * kHour),
        event("a", now + kHour, now + 2 * kHour),
    };
    EXPECT_EQ(ids(Presentation::listedEvents(events, now)),
              (std::vector<std::string>{"running", "ends-later", "a", "b", "horizon"}));
}

TEST(CaptureCalendarPresentationTests, ListingComparesIdentifiersCanonically) {
    // "é" composed (U+00E9) and decomposed (e + U+0301) are the same identifier
    // order-wise; both sort after "f" as U+00E9 does.
    const std::vector<CaptureCalendarEvent> events = {
        event("\u00e9", now + kHour, now + 2 * kHour),
        event("f", now + kHour, now + 2 * kHour),
        event("e\u0301x", now + kHour, now + 2 * kHour),
        event("e", now + kHour, now + 2 * kHour),
    };
    EXPECT_EQ(ids(Presentation::listedEvents(events, now)),
              (std::vector<std::string>{"e", "f", "\u00e9", "e\u0301x"}));
}

TEST(CaptureCalendarPresentationTests, ListingKeepsFortyAndInputOrderOnFullTies) {
    std::vector<CaptureCalendarEvent> events;
    // Adds 41 events with the latest start first. The list holds 40, and the one dropped is e40,
    // the latest, so sorting has to come before the cut.
    for (int i = 40; i >= 0; --i) {
        char id[8];
        std::snprintf(id, sizeof id, "e%02d", i);
        events.push_back(event(id, now + i * kMinute, now + kDay));
    }
    const auto listed = Presentation::listedEvents(events, now);
    ASSERT_EQ(listed.size(), 40u);
    EXPECT_EQ(listed.front().id, "e00");
    EXPECT_EQ(listed.back().id, "e39");

    // These two agree in start, end and identifier and differ only in title, so the sort must be
    // stable to keep them in input order.
    auto first = event("same", now, now + kHour);
    first.title = "first";
    auto second = event("same", now, now + kHour);
    second.title = "second";
    const auto tied = Presentation::listedEvents({first, second}, now);
    EXPECT_EQ(tied[0].title, "first");
    EXPECT_EQ(tied[1].title, "second");
}

TEST(CaptureCalendarPresentationTests, ImminenceAndNoticeBounds) {
    struct Case {
        const char* what;
        CaptureCalendarEvent event;
        bool imminent;
        bool noticeable;
    };
    // Both limits include their bound: a start 600000 ms ahead is imminent and one 60000 ms ahead
    // is noticeable, but 1 ms more is not. A running event stays both until its end. In the last
    // case, subtracting now from the start would overflow 64 bits, so the comparison has to be
    // arranged another way.
    const Case cases[] = {
        {"starts in 10 minutes", event("a", now + 600'000, now + kHour), true, false},
        {"starts in 10 minutes and 1 ms", event("a", now + 600'001, now + kHour), false, false},
        {"starts in 1 minute", event("a", now + 60'000, now + kHour), true, true},
        {"starts in 1 minute and 1 ms", event("a", now + 60'001, now + kHour), true, false},
        {"running", event("a", now - kHour, now + 1), true, true},
        {"ended now", event("a", now - kHour, now), false, false},
        {"all-day, running", event("a", now - kHour, now + kHour, true, true), false, false},
        {"near the 64-bit limits", event("a", INT64_MIN + 5, INT64_MAX), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Presentation::isImminent(c.event, now), c.imminent) << c.what;
        EXPECT_EQ(Presentation::isNoticeable(c.event, now), c.noticeable) << c.what;
    }
    const auto later = event("later", now + 5 * kMinute, now + kHour);
    const auto sooner = event("sooner", now + 2 * kMinute, now + kHour);
    const auto notYet = event("not-yet", now + kHour, now + 2 * kHour);
    // Both later and sooner are within ten minutes. The earliest start wins, whatever the input
    // order.
    EXPECT_EQ(Presentation::imminentEvent({notYet, later, sooner}, now)->id, "sooner");
    EXPECT_FALSE(Presentation::imminentEvent({notYet}, now));
    EXPECT_FALSE(Presentation::listedEvents({event("x", now, now + 1, true, true)}, now).size());
}

TEST(CaptureCalendarPresentationTests, NoticeEvent) {
    const auto withoutLink = event("no-link", now, now + kHour, false);
    const auto first = event("first", now + 10'000, now + kHour);
    const auto second = event("second", now + 20'000, now + kHour);
    const auto distant = event("distant", now + 5 * kMinute, now + kHour);
    // The event without a link starts first but is passed over, since a notice needs a meeting
    // link. Of the others, the earliest start wins.
    EXPECT_EQ(Presentation::noticeEvent({second, withoutLink, first, distant}, now, {}, true)->id, "first");
    EXPECT_FALSE(Presentation::noticeEvent({withoutLink}, now, {}, true));
    // Identifiers in the third argument are skipped, and the next candidate takes their place
    // until none is left.
    EXPECT_EQ(Presentation::noticeEvent({first, second}, now, {"first"}, true)->id, "second");
    EXPECT_FALSE(Presentation::noticeEvent({first, second}, now, {"first", "second"}, true));
    // With the last argument false there is no notice, even for an event that otherwise qualifies.
    EXPECT_FALSE(Presentation::noticeEvent({first}, now, {}, false));
    // Five minutes ahead is imminent but still outside the one minute for a notice.
    EXPECT_FALSE(Presentation::noticeEvent({distant}, now, {}, true));
}

TEST(CaptureCalendarPresentationTests, DisplayTitles) {
    struct Case {
        const char* title;
        std::string en, ja, fr;
    };
    // Trimming covers Unicode spaces such as U+3000, U+2028 and U+00A0, not just ASCII. A title
    // with nothing left gets the translated placeholder. Otherwise just the ends are trimmed, and
    // the double space inside stays.
    const Case cases[] = {
        {" \n\t\u3000\u2028", "Untitled meeting", "無題の会議", "Réunion sans titre"},
        {"", "Untitled meeting", "無題の会議", "Réunion sans titre"},
        {"  Retro \n", "Retro", "Retro", "Retro"},
        {"\u00a0Plan  de route ?\u00a0", "Plan  de route ?", "Plan  de route ?", "Plan  de route ?"},
    };
    for (const auto& c : cases) {
        const auto e = event("x", now, now + 1, true, false, c.title);
        // displayTitle() returns a finished string, so it has to run inside withLanguage().
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, [&] { return Presentation::displayTitle(e); }), c.en);
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, [&] { return Presentation::displayTitle(e); }), c.ja);
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, [&] { return Presentation::displayTitle(e); }), c.fr);
    }
    // displayTitleText() returns a text value instead of a string. A real title is wrapped as
    // verbatim, so it reads the same in every language.
    EXPECT_EQ(Presentation::displayTitleText(event("x", 0, 1, true, false, "  ")), Presentation::untitledEventText());
    EXPECT_EQ(Presentation::displayTitleText(event("x", 0, 1, true, false, " Retro ")),
              CaptureCapability::CaptureText::verbatim("Retro"));
}

}  // namespace
}  // namespace CaptureClientCore
