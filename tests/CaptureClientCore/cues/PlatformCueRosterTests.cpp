/*
 * Tests how rosters decide whether a participant is still the same one. A roster arrives in a
 * report, or through applyRoster, and counts as verified only if it is complete and its count
 * matches its entries. A verified roster ends the generation of those it omits, and after a long
 * stretch without verification also of listed ones whose identity is in doubt. The results are
 * read from generationRenewals, from lifetime and from the roster attached to the next frame.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformCueTracker.h"
#include "CueTestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CueTestSupport;

struct RosterFixture : ::testing::Test {
    PlatformCueTracker tracker;
    PlatformSurface surface = PlatformSurface::teamsDesktop;
    PlatformCueSourceIdentity source = PlatformCueSourceIdentity::nativeReader(PlatformSurface::teamsDesktop, 7);

    void SetUp() override { tracker.bind(source, surface); }
    // A report carrying one roster at its end; no sequence numbers.
    bool ingestRoster(PlatformRosterReport r, int64_t atMs) {
        // Leaving out the sequence number keeps sequence checks out of these tests.
        auto rep = report(atMs, {}, std::nullopt, surface);
        rep.rosters = {std::move(r)};
        return tracker.ingest(rep, source, atMs);
    }
    std::optional<PlatformCueTracker::LifetimeView> life(const std::string& ref) { return tracker.lifetime(surface, ref); }
};

TEST_F(RosterFixture, VerifiedRosterRenewsOmittedParticipants) {
    ASSERT_TRUE(ingestRoster(verified({"name:Ann", "name:Bob"}), 1000));
    ASSERT_TRUE(ingestRoster(verified({"name:Ann"}), 1200));
    EXPECT_EQ(tracker.generationRenewals(), (std::map<std::string, int64_t>{{"complete_omission", 1}}));
    EXPECT_FALSE(life("name:Bob")->alive);
    ASSERT_TRUE(ingestRoster(verified({"name:Ann", "name:Bob"}), 1400));
    EXPECT_TRUE(tracker.generationRenewals().empty());  // only the current ingest
    // Ann and Bob first took slots 0 and 1. The returning Bob is treated as someone new, with
    // generation 1 and the fresh slot 2, so old evidence for slot 1 cannot be taken for him.
    EXPECT_EQ(life("name:Bob"), (PlatformCueTracker::LifetimeView{1, 2, true, 1400, false}));
    auto frame = tracker.frame(1400, 0, 0);
    ASSERT_TRUE(frame && frame->roster);
    EXPECT_EQ(frame->roster->entries.back(),
              (CapturePlatformRosterEntry{2, "name:Bob", 1, "Bob", false, false}));
}

// An empty verified roster is a statement that nobody is there, not a lack of data, so both
// participants are renewed.
TEST_F(RosterFixture, EmptyVerifiedRosterRenewsEveryone) {
    ASSERT_TRUE(ingestRoster(verified({"name:Ann", "name:Bob"}), 1000));
    ASSERT_TRUE(ingestRoster(verified({}), 1200));
    EXPECT_EQ(tracker.generationRenewals(), (std::map<std::string, int64_t>{{"complete_omission", 2}}));
}

// The stretch begins with the unverified roster at 2000. Verification at 12000 comes after exactly
// 10000 ms and renews nothing; one millisecond more passes the limit.
TEST_F(RosterFixture, LongUnverifiedStretchRenewsListedNames) {
    struct Case {
        int64_t verifiedAtMs;
        bool staleReport;
        std::map<std::string, int64_t> renewals;
    };
    const Case cases[] = {
        {12000, false, {}},                         // exactly 10000 ms: nothing
        {12001, false, {{"name_derived", 1}}},      // desktop names
        {12001, true, {{"report_boundary", 1}}},    // the stretch has a broken report sequence
    };
    for (const auto& c : cases) {
        // A new tracker for each case keeps generations and the start of the stretch from carrying
        // over.
        PlatformCueTracker t;
        t.bind(document, PlatformSurface::teamsWeb);
        auto withRoster = [&](PlatformRosterReport r, int64_t at, std::optional<int64_t> seq) {
            auto rep = report(at, {}, seq);
            rep.rosters = {std::move(r)};
            return t.ingest(rep, document, at);
        };
        ASSERT_TRUE(withRoster(verified({"name:Ann"}), 1000, 1));
        ASSERT_TRUE(withRoster(roster({"name:Ann"}, false, std::nullopt), 2000, 2));
        if (c.staleReport) {
            // The alive time moves forward but sequence number 2 is repeated, so the report is
            // refused. The refusal is still remembered for the stretch and changes the reason
            // given at its end.
            ASSERT_FALSE(t.ingest(report(2100, {}, 2), document, 2100));
        }
        // Reports keep the source alive in between; rosters are applied at the end.
        for (int64_t at = 2500; at < c.verifiedAtMs; at += 500) ASSERT_TRUE(t.ingest(report(at), document, at));
        ASSERT_TRUE(withRoster(verified({"name:Ann"}), c.verifiedAtMs, std::nullopt));
        EXPECT_EQ(t.generationRenewals(), c.renewals) << c.verifiedAtMs << " " << c.staleReport;
        EXPECT_EQ(t.unverifiedSinceMs(), std::nullopt);
    }
}

TEST(PlatformCueRosters, MeetDeviceReferencesRenewOnlyWhenNotSeen) {
    PlatformCueTracker t;
    t.bind(document, PlatformSurface::meetWeb);
    auto apply = [&](PlatformRosterReport r, int64_t at) {
        auto rep = report(at, {}, std::nullopt, PlatformSurface::meetWeb);
        rep.rosters = {std::move(r)};
        return t.ingest(rep, document, at);
    };
    ASSERT_TRUE(apply(verified({"devices/1", "devices/2", "name:x"}), 1000));
    ASSERT_TRUE(apply(roster({"devices/1", "devices/2", "name:x"}, false, std::nullopt), 1500));
    for (int64_t at = 2000; at < 11000; at += 500) ASSERT_TRUE(t.ingest(report(at, {}, std::nullopt, PlatformSurface::meetWeb), document, at));
    // This roster lists only devices/1. Being unverified, it renews nobody by omission, but it
    // does refresh when devices/1 was last seen.
    ASSERT_TRUE(apply(roster({"devices/1"}, false, std::nullopt), 11000));
    ASSERT_TRUE(apply(verified({"devices/1", "devices/2", "name:x"}), 11600));
    // The stretch from 1500 to 11600 is 10100 ms. The name is renewed because names alone do not
    // prove identity, and devices/2 because it was last listed at 1500.
    EXPECT_EQ(t.generationRenewals(),
              (std::map<std::string, int64_t>{{"name_derived", 1}, {"observation_gap", 1}}));
    EXPECT_EQ(t.lifetime(PlatformSurface::meetWeb, "devices/1")->gen, 0);  // seen 600 ms ago: kept
    EXPECT_EQ(t.lifetime(PlatformSurface::meetWeb, "devices/2")->gen, 1);
}

TEST_F(RosterFixture, UnverifiedRostersAreStoredIncomplete) {
    // Both rosters claim to be complete, but one has no count and the other counts 2 for a single
    // entry. Neither claim can be confirmed, so both start an unverified stretch.
    for (auto r : {roster({"name:Ann"}, true, std::nullopt), roster({"name:Ann"}, true, 2)}) {
        PlatformCueTracker t;
        t.bind(source, surface);
        auto rep = report(1000, {}, std::nullopt, surface);
        rep.rosters = {r};
        ASSERT_TRUE(t.ingest(rep, source, 1000));
        EXPECT_EQ(t.unverifiedSinceMs(), std::optional<int64_t>(1000));
        auto frame = t.frame(1000, 0, 0);
        ASSERT_TRUE(frame && frame->roster);
        EXPECT_FALSE(frame->roster->complete);
        EXPECT_EQ(frame->roster->entries.size(), 1u);
    }
}

TEST_F(RosterFixture, ParticipantWithoutSlotIsLeftOutAndRosterIsIncomplete) {
    // Each point replaces the speaker before it, but slots stay taken after someone stops, so all
    // 256 are used up.
    for (int i = 0; i < 256; ++i) tracker.appendPoint(500, {"name:P" + std::to_string(i)});
    ASSERT_TRUE(ingestRoster(verified({"name:P0", "name:New"}), 1000));
    auto frame = tracker.frame(1000, 0, 0);
    ASSERT_TRUE(frame && frame->roster);
    // The roster was verified, yet the newcomer has no slot and cannot be listed. Calling the rest
    // complete would wrongly say that this person is absent.
    EXPECT_FALSE(frame->roster->complete);
    ASSERT_EQ(frame->roster->entries.size(), 1u);
    EXPECT_EQ(frame->roster->entries[0].ref, "name:P0");
    EXPECT_EQ(tracker.slotExhaustions(), 1);
}

TEST_F(RosterFixture, RenewedSpeakerStopsBeingReportedAtOnce) {
    ASSERT_TRUE(tracker.ingest(report(1000, {}, std::nullopt, surface), source, 1000));
    ASSERT_TRUE(tracker.ingest(report(1100, {change(1050, {})}, std::nullopt, surface), source, 1100));
    ASSERT_TRUE(tracker.ingest(report(1200, {change(1150, {"name:Ann"})}, std::nullopt, surface), source, 1200));
    ASSERT_TRUE(ingestRoster(verified({"name:Bob"}), 1250));  // Ann omitted: renewed while speaking
    ASSERT_TRUE(tracker.ingest(report(1300, {}, std::nullopt, surface), source, 1300));
    auto frame = tracker.frame(1200, 0, 0);
    ASSERT_TRUE(frame);
    // No report says that Ann stopped. The stop comes from the roster at 1250, which is offset 50
    // in the frame starting at 1200, and suppression keeps the older cue from showing her as
    // active again.
    EXPECT_EQ(frame->evidence.transitions, (std::vector<CapturePlatformTransition>{{0, false, 50}}));
    EXPECT_TRUE(frame->evidence.active.empty());
    EXPECT_TRUE(tracker.suppressed().contains("name:Ann"));
}

// One reference cannot stand for two entries, so the whole list is given up instead of one of the
// two being picked.
TEST_F(RosterFixture, DuplicateReferencesStoreTheEmptyRoster) {
    ASSERT_TRUE(ingestRoster(roster({"name:Ann", "name:Ann"}, false, 2), 1000));
    auto frame = tracker.frame(1000, 0, 0);
    ASSERT_TRUE(frame && frame->roster);
    EXPECT_EQ(*frame->roster, *CapturePlatformRoster::make(surface, 1, false, std::nullopt, {}));
}

TEST_F(RosterFixture, TooManyPendingStatesMergeTheOldestIntoAnIncompleteOne) {
    // One state more than the limit of 256 is added before a frame takes any, so the two oldest
    // have to be merged. The merged state is incomplete because it no longer records what changed
    // between them.
    for (int i = 0; i < 257; ++i) tracker.applyRoster(verified({"name:Ann"}), 1000 + i);
    EXPECT_EQ(tracker.rosterStateCount(), 256u);
    ASSERT_TRUE(tracker.ingest(report(1400, {}, std::nullopt, surface), source, 1400));
    auto frame = tracker.frame(1300, 0, 0);
    ASSERT_TRUE(frame && frame->roster);
    EXPECT_FALSE(frame->roster->complete);  // every state was complete but the merged one
}

}  // namespace
