/*
 * Tests PlatformCueHub, which stands between cue sources and outgoing audio frames. Reports enter
 * through ingest, are checked, and may bind their source to the tracker; outgoingFrame queues each
 * frame until a report vouches for it, or releases it as gap when the queue is full. Acceptance
 * with a session id gates both paths, and leaving it writes a summary and drops the binding. Log
 * lines and acceptance changes leave through callbacks, which may call back into the hub. The last
 * test runs all of this from three threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "CueTestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CueTestSupport;

struct HubFixture : ::testing::Test {
    std::vector<std::string> lines;
    std::vector<bool> observed;
    // Declared after the vectors its callbacks write to, so they exist before the hub does and are
    // destroyed after it.
    PlatformCueHub hub{[this](const std::string& line) { lines.push_back(line); }};

    void SetUp() override {
        hub.setAcceptingObserver([this](bool accepting) { observed.push_back(accepting); });
        hub.setAccepting(true, std::string("s1"));
        // Turning acceptance on already notified the observer. Clearing here lets tests compare
        // the complete lists with what they caused themselves.
        observed.clear();
        lines.clear();
    }
    bool feed(int64_t aliveMs, const PlatformCueSourceIdentity& from = document) {
        // The report's alive time doubles as the current time, so reports from this helper are
        // never ahead of the clock.
        return hub.ingest(report(aliveMs), from, aliveMs);
    }
};

TEST_F(HubFixture, NotAcceptingGivesNothingAndCountsNothing) {
    PlatformCueHub idle([](const std::string&) {});
    EXPECT_FALSE(idle.outgoingFrame(1000, 1000).has_value());
    EXPECT_EQ(idle.counters(), PlatformCueHub::Counters{});
    EXPECT_FALSE(idle.ingest(report(1000), document, 1000));
}

// Reports reach 12000, so the frames ending at 11900 and 12000 go out with no lag. The ten
// starting at 12000 to 12900 wait. The frame at 13000 would be the eleventh in the queue, so the
// oldest is given up as gap, with a lag of 10 because it started ten frames earlier.
TEST_F(HubFixture, HoldsUnvouchedFramesUpToTenThenForcesAGap) {
    ASSERT_TRUE(feed(11500));
    ASSERT_TRUE(feed(12000));
    for (int64_t start : {11800, 11900}) {
        auto e = hub.outgoingFrame(start, 12000);
        ASSERT_TRUE(e.has_value()) << start;
        EXPECT_EQ(e->evidence.lagFrames, 0);
        EXPECT_EQ(e->evidence.health, PlatformCueHealth::ok);
    }
    for (int64_t i = 0; i < 10; ++i) EXPECT_FALSE(hub.outgoingFrame(12000 + i * 100, 12000).has_value()) << i;
    EXPECT_EQ(hub.pendingFrameCount(), 10);
    auto forced = hub.outgoingFrame(13000, 12000);
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(forced->evidence.lagFrames, 10);
    EXPECT_EQ(forced->evidence.health, PlatformCueHealth::gap);
    EXPECT_EQ(hub.counters().forcedGapFrames, 1);
}

TEST_F(HubFixture, SkipsUnhealthyFramesAndCarriesTheirRosters) {
    ASSERT_TRUE(feed(11500));
    ASSERT_TRUE(feed(12000));
    // Without this call the binding's empty roster would still be waiting and would mix with the
    // two rosters under test.
    ASSERT_TRUE(hub.outgoingFrame(11900, 12000).has_value());  // takes the binding's empty roster
    for (int64_t i = 0; i < 5; ++i) ASSERT_FALSE(hub.outgoingFrame(12000 + i * 100, 12000).has_value());
    // One report vouches for every pending frame; it stalled (more than a
    // second since the last), so every frame is gap and without transitions.
    auto r = report(13200);
    // The times put the incomplete roster in the frame starting at 12000 and the verified one in
    // the frame starting at 12200. Both frames are skipped, so their rosters have to travel with
    // the frame that is released.
    r.rosters = {roster({"name:Ann"}, false, std::nullopt, 12050), verified({"name:Ann"}, 12250)};
    ASSERT_TRUE(hub.ingest(r, document, 13200));
    auto released = hub.outgoingFrame(12500, 13200);
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(released->evidence.lagFrames, 0);  // the newest pending frame
    // Six frames are pending once 12500 is added. The five older ones are skipped and the newest
    // goes out, although it is gap as well.
    EXPECT_EQ(hub.counters().skippedUnhealthyFrames, 5);
    ASSERT_TRUE(released->roster.has_value());
    // Merging keeps the newest entries but also the incompleteness of any roster on the way, so a
    // receiver is not told that nothing was missed.
    EXPECT_FALSE(released->roster->complete);  // a skipped roster was not complete
    EXPECT_EQ(released->roster->entries.size(), 1u);
}

TEST_F(HubFixture, LeavingAcceptanceWritesTheSummaryUnbindsAndTellsTheObserver) {
    ASSERT_TRUE(feed(1000));
    // The report vouches only up to 1000, so these three frames are still queued when acceptance
    // ends. They are counted as undescribed, not as forced gaps.
    for (int64_t start : {1000, 1100, 1200}) ASSERT_FALSE(hub.outgoingFrame(start, 1000).has_value());
    hub.setAccepting(false, std::string("s1"));
    EXPECT_EQ(lines, (std::vector<std::string>{"event=session_summary forced_gap_frames=0 skipped_unhealthy_frames=0 "
                                               "undescribed_frames=3 slot_exhaustions=0"}));
    EXPECT_FALSE(hub.boundSource().has_value());
    EXPECT_EQ(observed, (std::vector<bool>{false}));
    EXPECT_FALSE(feed(1300));
    EXPECT_EQ(lines.back(), "event=speaking_dropped reason=not_accepting total=1");
}

// A changed session id ends the old session even though acceptance stays on: the summary is
// written and the tracker replaced, but the observer hears nothing because its value did not
// change. Acceptance without an id counts as off.
TEST_F(HubFixture, AcceptanceNeedsASessionIdAndANewSessionStartsAFreshTracker) {
    ASSERT_TRUE(feed(1000));
    hub.setAccepting(true, std::string("s2"));
    EXPECT_TRUE(hub.isAccepting());
    EXPECT_TRUE(observed.empty());  // stayed on
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("event=session_summary", 0), 0u);
    EXPECT_FALSE(hub.boundSource().has_value());
    // Epoch 0 means that nothing has been bound yet; the first accepted report raises it to 1.
    EXPECT_EQ(hub.trackerSnapshot().epoch(), 0);

    hub.setAccepting(true, std::nullopt);
    EXPECT_FALSE(hub.isAccepting());
    EXPECT_EQ(observed, (std::vector<bool>{false}));
}

// A report from another source takes over the tracker and raises the epoch, which separates
// evidence of the two bindings. Unbinding by kind or by identity affects the binding only if it
// matches.
TEST_F(HubFixture, MostRecentSourceWinsTheTracker) {
    ASSERT_TRUE(feed(1000));
    EXPECT_EQ(hub.trackerSnapshot().epoch(), 1);
    auto native = report(1100, {}, std::nullopt, PlatformSurface::zoomDesktop);
    EXPECT_TRUE(hub.ingest(native, zoomReader, 1100));
    EXPECT_EQ(hub.trackerSnapshot().epoch(), 2);
    EXPECT_EQ(hub.boundSource(), std::optional<PlatformCueSourceIdentity>(zoomReader));
    hub.unbindExtensionDocuments();  // a native binding stays
    EXPECT_TRUE(hub.boundSource().has_value());
    hub.unbind(zoomReader);
    EXPECT_FALSE(hub.boundSource().has_value());
}

TEST_F(HubFixture, DropLinesComeWithTheFirstAndEveryHundredthDrop) {
    for (int i = 0; i < 101; ++i) hub.noteDropped("decode");
    EXPECT_EQ(lines, (std::vector<std::string>{"event=speaking_dropped reason=decode total=1",
                                               "event=speaking_dropped reason=decode total=101"}));
    lines.clear();
    ASSERT_TRUE(feed(1000));
    // This is the first drop for going backwards, yet it writes no line. The count is shared by
    // all reasons, so a new reason does not restart it.
    EXPECT_FALSE(hub.ingest(report(900), document, 1000));  // backwards
    EXPECT_TRUE(lines.empty());  // the 102nd drop
}

TEST_F(HubFixture, SlotExhaustionsAreLoggedSparsely) {
    ASSERT_TRUE(feed(1000));
    ASSERT_TRUE(hub.ingest(report(1100, {change(1050, {})}), document, 1100));
    int64_t at = 1100;
    auto speakBatch = [&](int first, int count) {
        std::set<std::string> refs;
        for (int i = first; i < first + count; ++i) refs.insert("name:P" + std::to_string(i));
        // Each batch needs a later time than the one before, and names not used before, so that
        // each name asks for a new slot.
        at += 10;
        // A failed ASSERT leaves only this lambda, not the test, which would carry on with the
        // next batch.
        ASSERT_TRUE(hub.ingest(report(at, {change(at, refs)}), document, at));
    };
    for (int i = 0; i < 16; ++i) speakBatch(i * 16, 16);  // 256 slots used
    EXPECT_TRUE(lines.empty());
    speakBatch(256, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"event=slot_exhausted total=1"}));
    // The names P257 to P352 add 96 to the one already counted, giving 97. The three from P400
    // make 100, and P500 makes 101, which is 100 after the last line written.
    for (int i = 0; i < 6; ++i) speakBatch(257 + i * 16, 16);  // 97 in all
    EXPECT_EQ(lines.size(), 1u);
    speakBatch(400, 3);  // 100 in all: 99 since the last line
    EXPECT_EQ(lines.size(), 1u);
    speakBatch(500, 1);
    EXPECT_EQ(lines.back(), "event=slot_exhausted total=101");
}

// The unverified stretch runs from 1500 to 11600, which is 10100 ms and so over the 10000 ms
// limit. C is missing from the verified roster and is renewed for that; A and B are listed but
// known only by name, so they are renewed for the long stretch. Lines follow the alphabetical
// order of the reasons.
TEST_F(HubFixture, RenewalLinesInReasonOrder) {
    auto withRoster = [&](PlatformRosterReport r, int64_t at) {
        auto rep = report(at);
        rep.rosters = {std::move(r)};
        return hub.ingest(rep, document, at);
    };
    ASSERT_TRUE(withRoster(verified({"name:A", "name:B", "name:C"}), 1000));
    ASSERT_TRUE(withRoster(roster({"name:A", "name:B", "name:C"}, false, std::nullopt), 1500));
    // A report every 500 ms keeps the source from counting as stalled, which happens after more
    // than a second.
    for (int64_t at = 2000; at <= 11500; at += 500) ASSERT_TRUE(feed(at));
    lines.clear();
    ASSERT_TRUE(withRoster(verified({"name:A", "name:B"}), 11600));
    EXPECT_EQ(lines, (std::vector<std::string>{"event=roster_generation_renewed reason=complete_omission count=1",
                                               "event=roster_generation_renewed reason=name_derived count=2"}));
}

TEST_F(HubFixture, AllowedSourcesKeepOtherDocumentsOut) {
    hub.setAllowedSources(std::vector{document});
    ASSERT_TRUE(feed(1000));
    auto injected = report(1100);
    injected.rosters = {verified({"name:Mallory"})};
    // The list is checked before the report can bind its source or add its roster, so the refused
    // document leaves no trace but the drop line.
    EXPECT_FALSE(hub.ingest(injected, otherDocument, 1100));
    EXPECT_EQ(hub.boundSource(), std::optional<PlatformCueSourceIdentity>(document));  // not rebound
    EXPECT_EQ(lines, (std::vector<std::string>{"event=speaking_dropped reason=not_allowed total=1"}));
    EXPECT_FALSE(hub.trackerSnapshot().lifetime(PlatformSurface::teamsWeb, "name:Mallory").has_value());

    // A new list also applies to the present binding, which is dropped at once and not at the next
    // report.
    hub.setAllowedSources(std::vector{otherDocument});  // the bound document leaves
    EXPECT_FALSE(hub.boundSource().has_value());
    EXPECT_FALSE(feed(1200));
    hub.setAllowedSources(std::nullopt);  // any source again: the last to report wins
    EXPECT_TRUE(feed(1300));
    EXPECT_TRUE(hub.ingest(report(1300), otherDocument, 1300));
    EXPECT_EQ(hub.boundSource(), std::optional<PlatformCueSourceIdentity>(otherDocument));
}

// The alive time is a day ahead of the current time of 1050. It has to be refused before rebinding
// and before it reaches the tracker: once such a time was stored, honest reports like the one at
// 1100 would look as if they went backwards.
TEST_F(HubFixture, FarFutureReportNeitherRebindsNorPoisonsTheTracker) {
    ASSERT_TRUE(feed(1000));
    EXPECT_FALSE(hub.ingest(report(1000 + 86400000), otherDocument, 1050));
    EXPECT_EQ(lines.back(), "event=speaking_dropped reason=out_of_window total=1");
    EXPECT_EQ(hub.boundSource(), std::optional<PlatformCueSourceIdentity>(document));
    EXPECT_TRUE(feed(1100));
}

TEST_F(HubFixture, SpeakingMessagesComeFromTheirDocument) {
    MeetingObserverSpeakingMessage message;
    message.seq = 1;
    message.surface = PlatformSurface::meetWeb;
    message.health.aliveAtMs = 1000;
    // The document id comes from the caller and not from the message, so a message cannot name its
    // own source.
    EXPECT_TRUE(hub.ingest(message, "doc-1", 1000));
    EXPECT_EQ(hub.boundSource(), std::optional<PlatformCueSourceIdentity>(document));
}

TEST_F(HubFixture, CallbacksMayCallBackIntoTheHub) {
    std::optional<bool> seen;
    // The lambda refers to the hub that is still being constructed. That works because it runs
    // only on later calls. If the hub held a non-recursive lock while calling out, isAccepting
    // would deadlock here.
    PlatformCueHub reentrant([&](const std::string&) { (void)reentrant.isAccepting(); });
    reentrant.setAcceptingObserver([&](bool) { seen = reentrant.isAccepting(); });
    reentrant.setAccepting(true, std::string("s"));
    reentrant.setAccepting(false, std::string("s"));  // writes a summary line: report calls back in
    // The observer runs after the state has changed, so the value it reads back is already the new
    // one.
    EXPECT_EQ(seen, std::optional<bool>(false));
}

// Sources report, frames go out and acceptance flips on three threads at
// once; every answer stays well-formed.
TEST(PlatformCueHubStress, IngestOutgoingFramesAndAcceptingRace) {
    std::atomic<int64_t> lineCount{0};
    PlatformCueHub hub([&](const std::string&) { lineCount.fetch_add(1); });
    std::atomic<int64_t> observerCalls{0};
    hub.setAcceptingObserver([&](bool) {
        observerCalls.fetch_add(1);
        (void)hub.pendingFrameCount();  // calling back in must not deadlock
    });
    hub.setAccepting(true, std::string("s"));
    std::atomic<bool> stop{false};
    // Worker threads only count; the checks run after the joins, when the numbers can no longer
    // change.
    std::atomic<int64_t> accepted{0}, frames{0}, malformed{0};

    std::thread extension([&] {
        for (int64_t i = 0; !stop.load(); ++i) {
            int64_t at = 10000 + i * 20;
            auto r = report(at, {change(at, {"name:P" + std::to_string(i % 20)})}, i);
            if (i % 7 == 0) r.rosters = {verified({"name:P1", "name:P2"})};
            // Ten of every fifty reports come from the other document, so the binding moves
            // between documents as well as to and from the native reader.
            if (hub.ingest(r, i % 50 < 40 ? document : otherDocument, at)) accepted.fetch_add(1);
        }
    });
    std::thread scanner([&] {
        for (int64_t i = 0; !stop.load(); ++i) {
            int64_t at = 10000 + i * 30;
            hub.ingest(report(at, {}, std::nullopt, PlatformSurface::zoomDesktop), zoomReader, at);
            if (i % 100 == 0) hub.unbind(zoomReader);
        }
    });
    std::thread controller([&] {
        // Frames go out at least 20,000 times, and past that until a report was
        // accepted and a frame carried evidence: a loaded machine may not run
        // the reporting threads early.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto bothSeen = [&] { return accepted.load() > 0 && frames.load() > 0; };
        for (int64_t i = 0; i < 20000 || (!bothSeen() && std::chrono::steady_clock::now() < giveUp); ++i) {
            // Every thirteenth frame has no start time, which mixes frames of unknown position
            // into the queue while it is being filled and emptied.
            auto e = hub.outgoingFrame(i % 13 == 0 ? std::nullopt : std::optional<int64_t>(10000 + i * 100), 10000 + i * 100);
            if (e) {
                frames.fetch_add(1);
                if (!CapturePlatformEvidence::isValid(e->evidence.lagFrames, e->evidence.active, e->evidence.transitions)) {
                    malformed.fetch_add(1);
                }
            }
            if (hub.pendingFrameCount() > PlatformSpeakerWire::evidenceLagMaxFrames) malformed.fetch_add(1);
            // Toggling stops at 20000 even if the loop runs on, which keeps the number of observer
            // calls exact. It happens at 999, 1999 and so on up to 19999, twenty times, with
            // session ids that alternate.
            if (i < 20000 && i % 1000 == 999) {
                hub.setAccepting(false, std::string("s"));
                hub.setAccepting(true, std::string(i % 2000 == 999 ? "s" : "t"));
            }
        }
        stop.store(true);
    });
    // The controller is the one that sets stop, so the other two threads end only after its loop
    // is done.
    controller.join();
    extension.join();
    scanner.join();

    EXPECT_EQ(malformed.load(), 0);
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(frames.load(), 0);
    EXPECT_EQ(observerCalls.load(), 1 + 2 * 20);  // on, then off and on again twenty times
    EXPECT_GE(lineCount.load(), 20);              // one summary per accepting period at least
}

}  // namespace
