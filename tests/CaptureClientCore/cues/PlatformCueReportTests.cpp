/*
 * Checks how PlatformCueReport is built and how source identities compare. Reports come either
 * from a speaking message of the browser extension, through fromMessage, or from separate values,
 * through make; both give the one form that the hub and tracker take in. No tracker is involved,
 * so the tests compare plain fields.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/bridge/MeetingObserverSpeakingMessage.h"
#include "CaptureClientCore/cues/PlatformCueReport.h"

namespace {

using namespace CaptureClientCore;

TEST(PlatformCueReport, SpeakingMessageBecomesAReportFieldByField) {
    MeetingObserverSpeakingMessage message;
    message.seq = 7;
    message.surface = PlatformSurface::meetWeb;
    message.health.visible = false;
    message.health.aliveAtMs = 5000;
    message.health.unhealthy = {{4000, 4100, PlatformCueHealth::hidden}};
    // The first change names devices/1 twice to show that speakers become a set. Its time is later
    // than the second one's, so sorting by time would show up as a changed order.
    message.changes = {{4200, {"devices/1", "devices/2", "devices/1"}}, {4100, {}}};
    message.rosters = {{4300, true, std::nullopt, {{"devices/1", "Ann", true, false}}}};

    auto report = PlatformCueReport::fromMessage(message);
    EXPECT_EQ(report.surface, PlatformSurface::meetWeb);
    EXPECT_EQ(report.aliveAtMs, 5000);
    // Hidden time reaches the report only through the unhealthy spans, so the overall health stays
    // ok.
    EXPECT_EQ(report.health, PlatformCueHealth::ok);  // visible false is not read
    ASSERT_EQ(report.changes.size(), 2u);
    EXPECT_EQ(report.changes[0].active, (std::set<std::string>{"devices/1", "devices/2"}));
    EXPECT_EQ(report.changes[1].atMs, 4100);  // message order kept
    ASSERT_EQ(report.rosters.size(), 1u);
    EXPECT_EQ(report.rosters[0].atMs, std::optional<int64_t>(4300));
    // The roster claims to be complete but has no count. The missing count must stay missing and
    // not turn into 0 or the number of entries.
    EXPECT_EQ(report.rosters[0].count, std::nullopt);
    EXPECT_EQ(report.rosters[0].entries[0], (PlatformRosterReportEntry{"devices/1", "Ann", true, false}));
    EXPECT_EQ(report.unhealthy, (std::vector<PlatformCueReport::UnhealthySpan>{{4000, 4100, PlatformCueHealth::hidden}}));
    EXPECT_EQ(report.seq, std::optional<int64_t>(7));

    MeetingObserverSpeakingMessage empty;
    auto bare = PlatformCueReport::fromMessage(empty);
    EXPECT_TRUE(bare.changes.empty() && bare.rosters.empty() && bare.unhealthy.empty());
    EXPECT_EQ(bare.health, PlatformCueHealth::ok);
    // A message has a sequence number even by default, so 0 arrives as a real number and not as
    // absent.
    EXPECT_EQ(bare.seq, std::optional<int64_t>(0));
}

TEST(PlatformCueReport, SingleRosterComesBeforeTheList) {
    // The three rosters differ only in their times 1, 2 and 3, which is enough to tell their order
    // in the result.
    PlatformRosterReport r{1, false, std::nullopt, {}}, s{2, false, std::nullopt, {}}, t{3, false, std::nullopt, {}};
    auto both = PlatformCueReport::make(PlatformSurface::zoomDesktop, 0, PlatformCueHealth::ok, {}, r, {s, t}, {}, {});
    EXPECT_EQ(both.rosters, (std::vector<PlatformRosterReport>{r, s, t}));
    auto listOnly = PlatformCueReport::make(PlatformSurface::zoomDesktop, 0, PlatformCueHealth::ok, {}, std::nullopt, {s},
                                            {}, {});
    EXPECT_EQ(listOnly.rosters, (std::vector<PlatformRosterReport>{s}));
}

// Two identities are equal only if they are of the same kind and agree in each field. Document ids
// are case-sensitive, and a document called 100 differs from a native reader with the number 100.
TEST(PlatformCueSourceIdentity, EqualByCaseAndEveryField) {
    using Id = PlatformCueSourceIdentity;
    EXPECT_EQ(Id::nativeReader(PlatformSurface::zoomDesktop, 100), Id::nativeReader(PlatformSurface::zoomDesktop, 100));
    EXPECT_NE(Id::nativeReader(PlatformSurface::zoomDesktop, 100), Id::nativeReader(PlatformSurface::zoomDesktop, 101));
    EXPECT_NE(Id::nativeReader(PlatformSurface::zoomDesktop, 100), Id::nativeReader(PlatformSurface::teamsDesktop, 100));
    EXPECT_EQ(Id::extensionDocument("Doc"), Id::extensionDocument("Doc"));
    EXPECT_NE(Id::extensionDocument("Doc"), Id::extensionDocument("doc"));
    EXPECT_NE(Id::extensionDocument("100"), Id::nativeReader(PlatformSurface::zoomDesktop, 100));
}

}  // namespace
