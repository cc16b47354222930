// Construction, lifecycle reactions, snapshot and readiness of the controller.

#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Controller = CaptureSessionController;
using Probe = CaptureSessionControllerProbe;

// Reduces the outcome of construction to one comparable value: nullopt when create returns, the
// error's case when it throws a CaptureClientError. The controller it built is dropped at once,
// since just the refusal matters here. Another exception type passes through and fails the calling
// test instead of being mistaken for a refusal.
std::optional<CaptureClientError::Case> constructionError(const Controller::Configuration& configuration,
                                                           CaptureFoundation::CaptureRuntime& runtime) {
    try {
        Controller::create(runtime, configuration);
        return std::nullopt;
    } catch (const CaptureClientError& error) {
        return error.errorCase();
    }
}

// Each row applies a small change to the configuration the bundle prepared and compares the result
// of constructionError with the expected case. Rows expecting nullopt sit beside the refusals, so
// the table also pins down which variations must stay legal, such as the two sources listed in
// reversed order.
TEST(CaptureSessionControllerConstructionTests, RefusesConfigurationsThatDoNotFitThePlan) {
    using Case = CaptureClientError::Case;
    using Spool = CaptureSessionTestBundle::Options::Spool;
    struct Row {
        const char* name;
        CaptureSourcePlan plan;
        Spool spool;
        // Runs after the bundle has filled in the configuration, so an empty body tests the
        // bundle's own settings for that plan and spool.
        std::function<void(Controller::Configuration&)> change;
        std::optional<Case> expected;
    };
    // The rows that call this capture it by reference, which holds because the table is built and
    // consumed inside this test body.
    auto source = [](const char* id, CaptureSourceKind kind) {
        return std::make_shared<FakeCaptureAudioSource>(id, kind);
    };
    const auto both = CaptureSourcePlan::microphoneAndApplication;
    const auto micOnly = CaptureSourcePlan::microphoneOnly;
    const Row rows[] = {
        {"two kinds", both, Spool::none, [](auto&) {}, std::nullopt},
        {"two kinds, reversed order", both, Spool::none,
         [](auto& c) { std::swap(c.sources[0], c.sources[1]); }, std::nullopt},
        {"microphone only", micOnly, Spool::none, [](auto&) {}, std::nullopt},
        {"two of one kind", both, Spool::none,
         [&](auto& c) { c.sources[1] = source("mic-2", CaptureSourceKind::microphone); }, Case::invalidSourceSet},
        {"missing meeting audio", both, Spool::none, [](auto& c) { c.sources.pop_back(); }, Case::invalidSourceSet},
        {"extra source", micOnly, Spool::none,
         [&](auto& c) { c.sources.push_back(source("app", CaptureSourceKind::meetingAudio)); }, Case::invalidSourceSet},
        {"empty source id", both, Spool::none,
         [&](auto& c) { c.sources[1] = source("", CaptureSourceKind::meetingAudio); }, Case::invalidSourceSet},
        {"shared source id", both, Spool::none,
         [&](auto& c) { c.sources[1] = source("mic-1", CaptureSourceKind::meetingAudio); }, Case::invalidSourceSet},
        {"mix and two lanes, even without spool", both, Spool::none,
         [](auto& c) {
             // With no spool, either flag alone gives spoolUnavailable, as later rows expect.
             // Setting both and expecting invalidSourceSet therefore fixes the order of the
             // checks: the clash between the modes is reported ahead of the absent spool.
             c.meetingMixEnabled = true;
             c.twoLaneEnabled = true;
         },
         Case::invalidSourceSet},
        {"mix under microphone only", micOnly, Spool::plain, [](auto& c) { c.meetingMixEnabled = true; },
         Case::invalidSourceSet},
        {"two lanes under microphone only", micOnly, Spool::plain, [](auto& c) { c.twoLaneEnabled = true; },
         Case::invalidSourceSet},
        {"mix without spool", both, Spool::none, [](auto& c) { c.meetingMixEnabled = true; }, Case::spoolUnavailable},
        {"mix with a mixer-journal spool", both, Spool::plain, [](auto& c) { c.meetingMixEnabled = true; }, std::nullopt},
        {"two lanes without spool", both, Spool::none, [](auto& c) { c.twoLaneEnabled = true; }, Case::spoolUnavailable},
        {"two lanes with spool", both, Spool::gapTracking, [](auto& c) { c.twoLaneEnabled = true; }, std::nullopt},
    };
    for (const Row& row : rows) {
        // A fresh bundle per row is needed because change edits the configuration in place; a
        // popped or replaced source would otherwise carry over into the next row.
        CaptureSessionTestBundle bundle({row.plan, row.spool, true});
        row.change(bundle.configuration);
        EXPECT_EQ(constructionError(bundle.configuration, bundle.runtime()), row.expected) << row.name;
        // Checked for accepted and refused rows alike: once create has returned or thrown, the
        // runtime must hold no live task.
        EXPECT_EQ(bundle.runtime().liveTaskCount(), 0u) << row.name << ": construction starts nothing";
    }
}

// The same spool object is tried with the mix and then with two lanes. The first must fail and the
// second succeed, which shows that the refusal comes from what the mix requires of a spool, not
// from the object being unusable as one.
TEST(CaptureSessionControllerConstructionTests, MixNeedsTheMixerJournalNotJustASpool) {
    CaptureSessionTestBundle bundle;
    // A spool that is only a CaptureAudioSpool.
    class BareSpool final : public CaptureAudioSpool {
    public:
        // Empty bodies are enough because the test goes no further than construction: no session
        // is started, so nothing here depends on records being kept.
        void append(const CaptureSpoolRecord&) override {}
        std::vector<CaptureSpoolRecord> pending(const std::string&, const std::optional<std::string>&) override { return {}; }
        void acknowledge(const CaptureSpoolAcknowledgement&) override {}
        void recordGap(const CaptureSessionGap&) override {}
        std::vector<CaptureSessionGap> gaps(const std::string&) override { return {}; }
        void markStop(const CaptureStopIntent&) override {}
        std::optional<CaptureStopIntent> stopIntent(const std::string&) override { return std::nullopt; }
        std::vector<CaptureSpoolRecord> pruneExpired(const std::string&, int64_t) override { return {}; }
        int64_t byteCount() override { return 0; }
    };
    bundle.configuration.spool = std::make_shared<BareSpool>();
    bundle.configuration.meetingMixEnabled = true;
    EXPECT_EQ(constructionError(bundle.configuration, bundle.runtime()), CaptureClientError::Case::spoolUnavailable);
    // The mix has to be switched off before two lanes are switched on, because the two flags
    // together are refused as invalidSourceSet.
    bundle.configuration.meetingMixEnabled = false;
    bundle.configuration.twoLaneEnabled = true;
    EXPECT_EQ(constructionError(bundle.configuration, bundle.runtime()), std::nullopt);
}

// Reads internal state through the probe for two contrasting set-ups: a microphone-only controller
// without the mix, then one with the mix, speaker evidence and a live transport policy. Speaker
// evidence and the freshness tracker are expected absent in the first and present in the second.
TEST(CaptureSessionControllerConstructionTests, StoredValuesAfterConstruction) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneOnly});
    // Zero budgets are neither refused nor kept: both read back as 1 below. An absent finalization
    // budget is a separate case, and the second half of the test expects it to stay nullopt.
    bundle.configuration.initialHandshakeRetryBudgetMs = 0;
    bundle.configuration.finalizationJobRequestBudgetMilliseconds = 0;
    bundle.configuration.speakerEvidenceEnabled = true;
    auto controller = bundle.makeController();
    // Only the plan's lane has an epoch and a capture activity.
    EXPECT_EQ(Probe::laneEpoch(bundle, controller, CaptureSourceKind::microphone), 1);
    EXPECT_EQ(Probe::laneEpoch(bundle, controller, CaptureSourceKind::meetingAudio), std::nullopt);
    // The optional carries two facts: a value of false means the lane exists but is not capturing
    // yet, while nullopt means the plan has no such lane. Comparing with a wrapped false keeps the
    // two apart.
    EXPECT_EQ(Probe::laneCaptureActivity(bundle, controller, CaptureSourceKind::microphone),
              std::optional<bool>(false));
    EXPECT_EQ(Probe::laneCaptureActivity(bundle, controller, CaptureSourceKind::meetingAudio), std::nullopt);
    EXPECT_EQ(Probe::initialHandshakeRetryBudgetMs(bundle, controller), 1);
    EXPECT_EQ(Probe::finalizationJobRequestBudgetMs(bundle, controller), 1);
    EXPECT_FALSE(Probe::mixerHasSpeakerEvidence(bundle, controller)) << "speaker evidence needs the meeting mix";
    EXPECT_FALSE(Probe::hasFreshnessTracker(bundle, controller));
    // A snapshot has to be available before any start. The backlog is then a plain 0, whereas
    // session and spool status are absent rather than filled with defaults.
    CaptureClientSnapshot snapshot =
        bundle.run([&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::idle);
    EXPECT_FALSE(snapshot.session.has_value());
    EXPECT_FALSE(snapshot.spoolStatus.has_value());
    EXPECT_EQ(snapshot.deliveryBacklogMs, 0);
    bundle.finish(controller);

    // The mix is accepted just with both sources and a spool that has the mixer journal, so plan
    // and spool are chosen to pass those checks before the flag is set.
    CaptureSessionTestBundle mixed({CaptureSourcePlan::microphoneAndApplication, CaptureSessionTestBundle::Options::Spool::plain});
    mixed.configuration.meetingMixEnabled = true;
    mixed.configuration.speakerEvidenceEnabled = true;
    mixed.configuration.finalizationJobRequestBudgetMilliseconds = std::nullopt;
    mixed.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
        1000, 3000, 6000, CaptureOldAudioDisposition::deferForRepair, CaptureAmbiguousConsumptionDisposition::deferForRepair);
    auto mixController = mixed.makeController();
    EXPECT_TRUE(Probe::mixerHasSpeakerEvidence(mixed, mixController));
    EXPECT_EQ(Probe::startingMeetingMixVersion(mixed, mixController), 1);
    EXPECT_TRUE(Probe::usesMixAdmission(mixed, mixController));
    EXPECT_TRUE(Probe::hasFreshnessTracker(mixed, mixController));
    EXPECT_EQ(Probe::finalizationJobRequestBudgetMs(mixed, mixController), std::nullopt);
    mixed.finish(mixController);
}

TEST(CaptureSessionControllerReadinessTests, AsksEverySourceInPlanOrder) {
    struct Row {
        const char* name;
        CaptureSourcePlan plan;
        std::string bearer;
        // Applied to the meeting source in every row, the microphone-only one included. There it
        // is false while ready is still true, which shows that a source outside the plan does not
        // count.
        bool meetingReady;
        size_t entries;
        bool handoffValid;
        bool ready;
    };
    const Row rows[] = {
        {"both ready", CaptureSourcePlan::microphoneAndApplication, "bearer", true, 2, true, true},
        {"meeting audio not ready", CaptureSourcePlan::microphoneAndApplication, "bearer", false, 2, true, false},
        {"empty bearer, sources still asked", CaptureSourcePlan::microphoneAndApplication, "", true, 2, false, false},
        {"microphone only asks one", CaptureSourcePlan::microphoneOnly, "bearer", false, 1, true, true},
    };
    for (const Row& row : rows) {
        CaptureSessionTestBundle bundle({row.plan});
        bundle.meetingAudio->setReadiness(row.meetingReady, "no_app");
        auto controller = bundle.makeController();
        CaptureHandoff handoff = CaptureSessionTestBundle::handoff();
        // An empty bearer makes the handoff invalid and the overall answer not ready, yet two
        // source entries are still expected, so the handoff check must not cut the questioning
        // short.
        handoff.bearerToken = row.bearer;
        CaptureReadiness readiness = bundle.run([&]() -> awaitable<CaptureReadiness> {
            co_return co_await controller->readiness(handoff);
        });
        EXPECT_EQ(readiness.sources.size(), row.entries) << row.name;
        EXPECT_EQ(readiness.sources.front().sourceKind, CaptureSourceKind::microphone) << row.name;
        EXPECT_EQ(readiness.handoffIsValid, row.handoffValid) << row.name;
        EXPECT_EQ(readiness.isReady(), row.ready) << row.name;
        CaptureClientSnapshot snapshot = bundle.run([&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        EXPECT_EQ(snapshot.readiness, readiness) << row.name << ": the snapshot shows the last readiness";
        bundle.finish(controller);
    }
}

}  // namespace

namespace {

TEST(CaptureSessionControllerSnapshotTests, BacklogAndSpoolStatus) {
    struct Row {
        const char* name;
        std::vector<int64_t> createdBeforeNowMs;  // ages of pending records
        bool statusFails;
        int64_t backlog;
    };
    // The backlog is the age of the oldest pending record, not a sum: ages 5500 and 2500 give
    // 5500. A record dated 3000 ms ahead has age -3000, which is floored at 0. In the last row the
    // status read fails, yet the backlog of 1000 is still reported and spoolStatus is left empty.
    const Row rows[] = {
        {"oldest of two records", {5500, 2500}, false, 5500},
        {"records from the future", {-3000}, false, 0},
        {"nothing pending", {}, false, 0},
        {"status unreadable", {1000}, true, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                         CaptureSessionTestBundle::Options::Spool::gapTracking});
        auto controller = bundle.makeController();
        bundle.run([&]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        // Ages become creation times relative to the bundle's own wall clock, so the exact
        // comparison below relies on that clock standing still until the snapshot is taken.
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        int64_t sequence = 0;
        for (int64_t age : row.createdBeforeNowMs) {
            CaptureSpoolRecord record;
            record.sessionId = "session-1";
            record.sourceId = "mic-1";
            record.sequence = ++sequence;
            record.createdAtMs = now - age;
            // Placed straight into the spool's storage once the session has started, so the
            // records do not pass through the controller's capture path and their ages stay under
            // the test's control.
            bundle.spool->records.push_back(record);
        }
        // Armed after start so that the failure meets the snapshot rather than the session's
        // start-up.
        if (row.statusFails) bundle.spool->failAlways(InMemorySpoolState::Operation::status, std::make_exception_ptr(CaptureSpoolError::corrupt()));
        const CaptureClientSnapshot snapshot =
            bundle.run([&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        EXPECT_EQ(snapshot.deliveryBacklogMs, row.backlog);
        EXPECT_EQ(snapshot.spoolStatus.has_value(), !row.statusFails);
        EXPECT_FALSE(snapshot.freshness.has_value()) << "no dual watermarks negotiated";
        bundle.finish(controller);
    }
}

TEST(CaptureSessionControllerSnapshotTests, EndedLifecycleClosesTheCueHub) {
    // The adopted stopped session ends the lifecycle with no handshake: only
    // the lifecycle reaction talks to the hub.
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                     CaptureSessionTestBundle::Options::Spool::gapTracking});
    auto hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
    std::vector<bool> changes;
    // Registered before the hub is opened, so that the recorded list begins with the opening
    // itself.
    hub->setAcceptingObserver([&changes](bool accepting) { changes.push_back(accepting); });
    // Opened by hand because no handshake will do it here; the later closing would otherwise have
    // nothing to change.
    hub->setAccepting(true, "session-1");
    bundle.configuration.platformCueHub = hub;
    CaptureSessionPersistenceRecord record;
    record.session.sessionId = "session-1";
    record.session.meetingId = "meeting-1";
    record.session.sources = {{"mic-1", CaptureSourceKind::microphone, 1}, {"meeting-1", CaptureSourceKind::meetingAudio, 1}};
    record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
    bundle.persistence->store(record);
    // The stop intent is keyed by the same session id as the persisted record. That match is what
    // lets the restore below find the session already stopped and end the lifecycle instead of
    // resuming it.
    bundle.spool->stops["session-1"] = CaptureStopIntent{"session-1", 9, CaptureTerminationReason::explicitStop};
    auto controller = bundle.makeController();
    bundle.run([&]() -> awaitable<void> { co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff()); });
    EXPECT_FALSE(hub->isAccepting());
    // The full sequence is compared, not just the final state, so a hub that was reopened and
    // closed again during the restore would fail here.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    bundle.finish(controller);
}

}  // namespace
