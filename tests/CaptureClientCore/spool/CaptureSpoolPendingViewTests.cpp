// Pending views: the same records as pending(), without copying them, and
// unchanged by whatever the spool does afterwards.

#include "CaptureClientCore/spool/CaptureSpoolPendingView.h"

#include <gtest/gtest.h>

#include <thread>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;

// Copies the records out by iteration, so that a view can be compared with the vector pending()
// returns and kept after the spool changes.
std::vector<CaptureSpoolRecord> copyOf(const CaptureSpoolPendingView& view) {
    std::vector<CaptureSpoolRecord> out;
    for (const auto& record : view) out.push_back(record);
    return out;
}

// Compares views with pending() for whole sessions and for single sources. Pairs that hold no
// records are included on purpose: there the view must be empty too. The spool must not change
// during the call, since the two sides are fetched one after the other.
void expectViewsMatchPending(CaptureEncryptedSpool& spool, const char* when) {
    for (const std::string session : {"s1", "s2"}) {
        const auto view = spool.pendingView(session, std::nullopt);
        EXPECT_EQ(copyOf(view), spool.pending(session, std::nullopt)) << when << " " << session;
        EXPECT_EQ(view.size(), spool.pending(session, std::nullopt).size()) << when;
        for (const std::string source : {"a", "b", "mic"}) {
            const auto one = spool.pendingView(session, source);
            EXPECT_EQ(copyOf(one), spool.pending(session, source)) << when << " " << session << "/" << source;
            for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], copyOf(one)[i]);
        }
    }
}

TEST(CaptureSpoolPendingViewTests, ViewsFollowEveryWayRecordsComeAndGo) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 400; ++i) spool->append(record(i, "a"));  // lanes of more than one chunk
    for (int i = 1; i <= 300; ++i) spool->append(record(i, "b"));
    expectViewsMatchPending(*spool, "after appends");
    // An acknowledgement covers everything up to its sequence, so 301 to 400 remain in this lane
    // and its front moves past many records at once.
    spool->acknowledge(ackOf(record(300, "a")));
    expectViewsMatchPending(*spool, "after an acknowledgement");
    spool->discard(makeGap(1, 5, CaptureGapReason::liveAgeExceeded, "b"));
    expectViewsMatchPending(*spool, "after a discard at the front");
    for (int i = 1; i <= 5; ++i) spool->append(record(i, "mic", "s2"));
    // Only s2 is stopped, so the prune runs with a stopped session beside s1, which is still open.
    spool->markStop(stopOf("s2", 0, CaptureTerminationReason::explicitStop));
    spool->pruneExpired(CaptureEncryptedSpool::retentionAfterStopMs);
    expectViewsMatchPending(*spool, "after a prune");
    spool->scrubPlatformEvidence("s1");
    expectViewsMatchPending(*spool, "after a scrub");
    // This spool gets its records by loading the stored file instead of by appends, so its views
    // are built from another path.
    auto reloaded = harness.open();
    expectViewsMatchPending(*reloaded, "after a reload");
}

TEST(CaptureSpoolPendingViewTests, DiscardInTheMiddleOfALane) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 300; ++i) spool->append(record(i));
    // Records remain on both sides of the gap, so the lane's sequences are no longer contiguous
    // and a position can't be worked out from a sequence number.
    spool->discard(makeGap(100, 120, CaptureGapReason::liveAgeExceeded));
    expectViewsMatchPending(*spool, "after a discard in the middle");
    spool->append(record(301));
    expectViewsMatchPending(*spool, "after an append behind it");
}

TEST(CaptureSpoolPendingViewTests, AViewIsASnapshotThatSharesTheRecords) {
    SpoolHarness harness;
    auto spool = harness.open();
    for (int i = 1; i <= 10; ++i) spool->append(record(i));
    const auto view = spool->pendingView("s1", std::string("mic"));
    // These copies are taken before any change and serve as the baseline; comparing the view only
    // with itself later would prove nothing.
    const auto copies = copyOf(view);
    spool->acknowledge(ackOf(record(9)));
    for (int i = 11; i <= 400; ++i) spool->append(record(i));
    EXPECT_EQ(copyOf(view), copies) << "later changes do not show in an earlier view";
    EXPECT_EQ(view.size(), 10u);
    EXPECT_EQ(view.front().sequence, 1);
    EXPECT_EQ(view.back().sequence, 10);
    // The view holds the spool's own records, not copies.
    const auto later = spool->pendingView("s1", std::string("mic"));
    // Two views made separately return the same pointer, which could not be if each had copied the
    // record.
    EXPECT_EQ(later.shared(0).get(), spool->pendingView("s1", std::string("mic")).shared(0).get());
    EXPECT_EQ(later.front().sequence, 10);
    EXPECT_EQ(later.records(3).size(), 3u);
    // Even records copied out of a view share the audio buffer, so only the other fields are
    // duplicated.
    EXPECT_TRUE(later.records(1)[0].audio.sharesBuffer(later.front().audio));
    EXPECT_TRUE(spool->pendingView("other", std::nullopt).empty());
}

TEST(CaptureSpoolPendingViewTests, ViewsAreSafeToReadWhileTheSpoolChanges) {
    SpoolHarness harness;
    auto spool = harness.open();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 1500; ++i) {
            spool->append(record(i));
            // The acknowledgement trails the newest record by three: at 7 it covers up to 4 and
            // leaves 5 to 7. The front is trimmed while the back grows, and the lane is not
            // emptied.
            if (i % 7 == 0) spool->acknowledge(ackOf(record(i - 3)));
        }
        done = true;
    });
    int64_t views = 0;
    // The body runs before the flag is tested, so at least one view is read even if the writer
    // finishes first.
    do {
        const auto view = spool->pendingView("s1", std::nullopt);
        int64_t previous = 0;
        for (const auto& r : view) {
            ASSERT_GT(r.sequence, previous);
            previous = r.sequence;
            ASSERT_EQ(r.audio.size(), 64u);
        }
        ++views;
    } while (!done);
    // The writer must have ended before the final comparison, because a change between fetching a
    // view and calling pending() would make them differ.
    writer.join();
    EXPECT_GT(views, 0);
    expectViewsMatchPending(*spool, "at the end");
}

}  // namespace
