/*
 * Pins the status text and comparisons of the meeting link state, and the check that yields a
 * calendar event's filing reference. The two parts share no state. Status lines depend on the
 * state and the optional provider but not on the app language, and a filing reference comes back
 * only when the intent is accepted and the reference is well formed.
 */
#include "CaptureClientCore/presentation/CaptureMeetingLinkState.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "CaptureClientCore/presentation/CaptureFilingRefIntent.h"

namespace CaptureClientCore {
namespace {

using CaptureCapability::CaptureAppLanguage;
using Link = CaptureMeetingLinkState;
using Provider = MeetingObserverProvider;

TEST(CaptureMeetingLinkStateTests, StatusLinesAreEnglishInEveryLanguage) {
    struct Case {
        Link state;
        std::optional<Provider> provider;
        const char* line;
    };
    // Without a provider the wording falls back to "Meeting link" and "the meeting tab". The
    // number in a connected state never reaches the text: 999999, far above the freshness window
    // of 6000, still reads as connected.
    const Case cases[] = {
        {Link::connected(250), Provider::googleMeet, "Meet link: connected"},
        {Link::connected(999999), std::nullopt, "Meeting link: connected"},
        {Link::notConnected(), Provider::teams, "Teams link: not connected. Reload the Teams tab."},
        {Link::notConnected(), std::nullopt, "Meeting link: not connected. Reload the meeting tab."},
        {Link::stale(), std::nullopt, "Meeting link: stale. Reload the meeting tab."},
        {Link::stale(), Provider::zoom, "Zoom link: stale. Reload the Zoom tab."},
    };
    for (auto language : CaptureAppLanguage::allCases()) {
        CaptureAppLanguage::withLanguage(language, [&] {
            for (const auto& c : cases) EXPECT_EQ(c.state.statusLine(c.provider), c.line);
            // This shorter line leaves out the advice to reload the tab.
            EXPECT_EQ(Link::notConnectedStatusLine(Provider::googleMeet), "Meet link: not connected.");
            EXPECT_EQ(Link::notConnectedStatusLine(std::nullopt), "Meeting link: not connected.");
        });
    }
}

TEST(CaptureMeetingLinkStateTests, StatusAndEquality) {
    // Status compares only the kind of state, while equality also compares the number it carries.
    EXPECT_TRUE(Link::connected(100).hasSameStatus(Link::connected(5000)));
    EXPECT_NE(Link::connected(100), Link::connected(5000));
    EXPECT_EQ(Link::connected(100), Link::connected(100));
    EXPECT_FALSE(Link::stale().hasSameStatus(Link::notConnected()));
    EXPECT_TRUE(Link::connected(0).isConnected());
    EXPECT_FALSE(Link::stale().isConnected());
    EXPECT_EQ(Link::freshnessWindowMs, 6000);
}

TEST(CaptureFilingRefIntentTests, OnlyAcceptedWellFormedReferences) {
    const std::string good = "c:abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";
    // Only the filing reference varies between events, so a refusal below comes from it or from
    // the flag.
    auto event = [](std::optional<std::string> filingRef) {
        return CaptureCalendarEvent("e1", "Sync", 0, 1, false, std::nullopt, std::move(filingRef));
    };
    EXPECT_EQ(CaptureFilingRef::forIntent(event(good), true), good);
    EXPECT_FALSE(CaptureFilingRef::forIntent(event(good), false));
    EXPECT_FALSE(CaptureFilingRef::forIntent(event("c:short"), true));
    EXPECT_FALSE(CaptureFilingRef::forIntent(event(std::nullopt), true));
    // A missing event gives no reference, even when accepted.
    EXPECT_FALSE(CaptureFilingRef::forIntent(std::nullopt, true));
}

}  // namespace
}  // namespace CaptureClientCore
