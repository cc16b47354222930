/*
 * Exercises the evidence coordinator from handshake to shutdown on simulated time. The fixture
 * builds a coordinator over a test runtime and a recording uploader. Activating it with an
 * accepted binding yields an observer; events recorded there are buffered until a periodic,
 * explicit or final flush uploads them as a batch. Tests compare request counts, session aliases
 * and batch contents, and take the runtime's pending timer count as the sign of the periodic task.
 * Spawned work progresses when a test calls runUntilIdle(), advance() or blockOn(), so checks on
 * uploads follow one of these calls.
 */
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/CaptureClientCore/evidence/CaptureEvidenceTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace CaptureEvidenceTestSupport;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;

// In milliseconds, the unit runtime.advance() takes, so one advance(kInterval) spans one periodic
// flush.
constexpr int64_t kInterval = 10'000;

class CaptureEvidenceCoordinatorTests : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the uploader, the sleeper and the coordinator are all
    // built on this runtime.
    CaptureTestRuntime runtime;
    // Separate from the runtime's time. The tests move only the latter, so flush timing does not
    // depend on this clock.
    std::shared_ptr<ManualEvidenceClock> clock = std::make_shared<ManualEvidenceClock>(20'000.0);
    std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>(runtime);
    std::shared_ptr<CaptureRetrySleeper> sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
    Url base = *Url::parse("https://gateway.example/edge");
    // Must stay the last member. Initialisers run in declaration order, and make() reads the
    // runtime, base, clock, uploader and sleeper above.
    std::shared_ptr<CaptureNativeEvidenceCoordinator> coordinator = make();

    // Returns null when create() refuses the handshake or the interval. Every coordinator made
    // here shares the fixture's uploader, so its request count covers them all.
    std::shared_ptr<CaptureNativeEvidenceCoordinator> make(CaptureEvidenceDesktopHandshake desktop = desktopHandshake(),
                                                           int64_t interval = kInterval) {
        return CaptureNativeEvidenceCoordinator::create(runtime, base, std::move(desktop), clock, uploader, interval,
                                                        sleeper);
    }

    void flushNow() {
        // The coroutine works on its own shared pointer, which keeps the coordinator alive until
        // the flush is done, whatever happens to the fixture's member.
        auto target = coordinator;
        runtime.blockOn([target]() -> boost::asio::awaitable<void> { co_await target->flushNow(); });
    }

    // The session aliases of the uploaded batches' events, in order.
    std::vector<std::string> uploadedAliases() {
        // Holds one entry per event, not per batch, so its size is also the number of events
        // uploaded.
        std::vector<std::string> aliases;
        for (const JsonValue& batch : uploader->batches()) {
            for (const JsonValue& envelope : batch["events"]) aliases.push_back(envelope["sessionAlias"]);
        }
        return aliases;
    }
};

struct DesktopRow {
    const char* name;
    // Edits one field of a handshake that is otherwise valid, so a refusal can be put down to that
    // field.
    std::function<void(CaptureEvidenceDesktopHandshake&)> change;
};

TEST_F(CaptureEvidenceCoordinatorTests, InvalidDesktopHandshakeGivesNoCoordinator) {
    ASSERT_TRUE(coordinator);
    EXPECT_EQ(coordinator->handshakeRequest().desktop, desktopHandshake());
    const DesktopRow rows[] = {
        {"app version", [](auto& d) { d.appVersion = "-1"; }},
        {"build number", [](auto& d) { d.buildNumber = "1.2"; }},
        {"git revision", [](auto& d) { d.gitRevision = std::string(40, 'G'); }},
        {"clock domain", [](auto& d) { d.clockSync.domain = "server_monotonic"; }},
        {"negative utc", [](auto& d) { d.clockSync.utcMs = -1; }},
        {"utc above 2^53 - 1", [](auto& d) { d.clockSync.utcMs = 9007199254740992; }},
        {"monotonic NaN", [](auto& d) { d.clockSync.monotonicMs = std::nan(""); }},
        {"monotonic negative", [](auto& d) { d.clockSync.monotonicMs = -1; }},
    };
    // Each row starts from a new valid handshake and goes through both forms of create(), so
    // neither form can skip a rule that the other applies.
    for (const DesktopRow& row : rows) {
        CaptureEvidenceDesktopHandshake desktop = desktopHandshake();
        row.change(desktop);
        EXPECT_FALSE(make(desktop)) << row.name;
        EXPECT_FALSE(CaptureNativeEvidenceCoordinator::create(runtime, base, desktop, clock)) << row.name;
    }
    // This form is given no uploader, interval or sleeper. The test reads its handshake request
    // and does not activate it, so nothing is uploaded.
    auto networked = CaptureNativeEvidenceCoordinator::create(runtime, base, desktopHandshake(), clock);
    ASSERT_TRUE(networked);
    EXPECT_EQ(networked->handshakeRequest().desktop, desktopHandshake());
    CaptureEvidenceDesktopHandshake negativeZero = desktopHandshake();
    // Negative zero compares equal to zero, so a check for values below zero lets it pass, while
    // the -1 row above is refused.
    negativeZero.clockSync.monotonicMs = -0.0;
    EXPECT_TRUE(make(negativeZero));
    // The interval must be at least 1: 0 and -10 give no coordinator, and 1 does.
    EXPECT_FALSE(make(desktopHandshake(), 0));
    EXPECT_FALSE(make(desktopHandshake(), -10));
    EXPECT_TRUE(make(desktopHandshake(), 1));
}

// One change to an otherwise acceptable binding, with the verdict expected from both the static
// check and activate().
struct BindingRow {
    const char* name;
    std::function<void(CaptureEvidenceHandshakeBinding&)> change;
    bool accepted;
};

// Valid extra entries for rows that lengthen the process list. The granted binding has three
// processes, so resize(16, gateway()) keeps those and appends 13 gateways, the longest list
// accepted here; a seventeenth entry is refused.
CaptureEvidenceProcessHeader web() { return processHeader("web", "browser_performance", 1, 2.5); }
CaptureEvidenceProcessHeader gateway() { return processHeader("gateway", "server_monotonic", 1, 2.5); }

TEST_F(CaptureEvidenceCoordinatorTests, BindingCheckDecidesEveryRule) {
    // Rows sit on both sides of a limit where there is one: a token of 31 bytes is refused and one
    // of 32 accepted. The token with an equals sign is 41 bytes long, so its length is in range
    // and the character decides.
    const BindingRow rows[] = {
        {"as granted", [](auto&) {}, true},
        {"path with trailing slash", [](auto& b) { b.uploadPath += "/"; }, false},
        {"other path", [](auto& b) { b.uploadPath = "/v1/capture/events"; }, false},
        {"token of 31 bytes", [](auto& b) { b.uploadToken = std::string(31, 'a'); }, false},
        {"token of 257 bytes", [](auto& b) { b.uploadToken = std::string(257, 'a'); }, false},
        {"token with equals sign", [](auto& b) { b.uploadToken = std::string(40, 'a') + "="; }, false},
        {"token of 32 letters", [](auto& b) { b.uploadToken = std::string(32, 'Q'); }, true},
        {"header record type", [](auto& b) { b.header.recordType = "capture_evidence_event"; }, false},
        {"header schema version", [](auto& b) { b.header.schemaVersion = 2; }, false},
        {"two processes", [](auto& b) { b.header.processes.pop_back(); }, false},
        {"four processes with web", [](auto& b) { b.header.processes.push_back(web()); }, true},
        {"sixteen processes", [](auto& b) { b.header.processes.resize(16, gateway()); }, true},
        {"seventeen processes", [](auto& b) { b.header.processes.resize(17, gateway()); }, false},
        {"desktop index 1", [](auto& b) { b.desktopProcessIndex = 1; }, false},
        {"desktop index 1 matching entry 1",
         [](auto& b) {
             // The index now points at the real desktop entry and the binding is still refused:
             // the desktop has to be entry 0, not merely the entry that the index names.
             std::swap(b.header.processes[0], b.header.processes[1]);
             b.desktopProcessIndex = 1;
         },
         false},
        {"backend before 2001-09-09",
         [](auto& b) {
             // Both clock values change together, because a backend whose monotonic value differs
             // from its UTC value is refused for that alone. This way only the lower bound
             // decides.
             b.header.processes[2].clockSync.utcMs = 999'999'999'999;
             b.header.processes[2].clockSync.monotonicMs = 999'999'999'999.0;
         },
         false},
        {"backend exactly at 10^12",
         [](auto& b) {
             // One millisecond more than the row above and accepted, so the bound of 10^12 is
             // inclusive.
             b.header.processes[2].clockSync.utcMs = 1'000'000'000'000;
             b.header.processes[2].clockSync.monotonicMs = 1'000'000'000'000.0;
         },
         true},
        {"backend monotonic differs from utc",
         [](auto& b) { b.header.processes[2].clockSync.monotonicMs += 0.5; }, false},
        {"backend domain", [](auto& b) { b.header.processes[2].clockSync.domain = "server_monotonic"; }, false},
        {"gateway kind", [](auto& b) { b.header.processes[1].provenance.kind = "web"; }, false},
        {"gateway domain", [](auto& b) { b.header.processes[1].clockSync.domain = "server_epoch"; }, false},
        {"fourth web with server clock",
         [](auto& b) {
             // The clock domain belongs to the process kind: server_monotonic is accepted on a
             // gateway entry but not on a web one.
             auto entry = web();
             entry.clockSync.domain = "server_monotonic";
             b.header.processes.push_back(entry);
         },
         false},
        {"fourth unknown kind", [](auto& b) { b.header.processes.push_back(processHeader("mobile", "x", 1, 1)); },
         false},
        {"fourth gateway", [](auto& b) { b.header.processes.push_back(gateway()); }, true},
        {"later entry schema version",
         [](auto& b) {
             // Entries past the required three are checked as well, so a valid fourth kind does
             // not excuse a wrong schema version.
             auto entry = web();
             entry.provenance.compatibleSchemaVersion = 2;
             b.header.processes.push_back(entry);
         },
         false},
        {"later entry negative monotonic",
         [](auto& b) {
             auto entry = web();
             entry.clockSync.monotonicMs = -1;
             b.header.processes.push_back(entry);
         },
         false},
        {"later entry negative zero monotonic",
         [](auto& b) {
             // Equal to zero in a comparison, so it passes where -1 does not, the same as in the
             // desktop handshake.
             auto entry = web();
             entry.clockSync.monotonicMs = -0.0;
             b.header.processes.push_back(entry);
         },
         true},
        {"gateway utc negative", [](auto& b) { b.header.processes[1].clockSync.utcMs = -5; }, false},
        {"desktop monotonic last bit",
         [](auto& b) {
             // Moves the value to the next representable double. The refusal shows that the echoed
             // desktop clock is compared exactly, without a tolerance.
             auto& m = b.header.processes[0].clockSync.monotonicMs;
             m = std::nextafter(m, std::numeric_limits<double>::infinity());
         },
         false},
        {"desktop utc", [](auto& b) { b.header.processes[0].clockSync.utcMs += 1; }, false},
        {"desktop kind", [](auto& b) { b.header.processes[0].provenance.kind = "gateway"; }, false},
        {"desktop platform missing", [](auto& b) { b.header.processes[0].provenance.platform.reset(); }, false},
        {"desktop platform other", [](auto& b) { b.header.processes[0].provenance.platform = "linux"; }, false},
        {"desktop app version missing", [](auto& b) { b.header.processes[0].provenance.appVersion.reset(); }, false},
        {"desktop app version differs", [](auto& b) { b.header.processes[0].provenance.appVersion = "1.4.1"; },
         false},
        {"desktop build differs", [](auto& b) { b.header.processes[0].provenance.buildNumber = "141"; }, false},
        {"desktop revision differs", [](auto& b) { b.header.processes[0].provenance.gitRevision[0] = '1'; }, false},
        {"desktop schema version", [](auto& b) { b.header.processes[0].provenance.compatibleSchemaVersion = 0; },
         false},
        {"artifact missing", [](auto& b) { b.header.processes[0].provenance.artifactSha256.reset(); }, false},
        {"artifact not a digest", [](auto& b) { b.header.processes[0].provenance.artifactSha256 = "abc"; }, false},
        {"alias not an evidence alias", [](auto& b) { b.header.sessionAlias = "session-1"; }, false},
    };
    for (const BindingRow& row : rows) {
        // A new binding for each row, so that changes do not pile up from one row to the next.
        CaptureEvidenceHandshakeBinding binding = acceptedBinding();
        row.change(binding);
        auto context = CaptureNativeEvidenceCoordinator::captureEvidenceProcessContext(binding, desktopHandshake());
        EXPECT_EQ(context.has_value(), row.accepted) << row.name;
        // A new coordinator as well: on a shared one, an accepted row would leave a pipeline
        // running that later rows would then meet.
        auto fresh = make();
        EXPECT_EQ(fresh->activate(binding) != nullptr, row.accepted) << row.name;
        // Ends the periodic task that an accepted row has started. On a refused row nothing was
        // activated, and finish() is allowed there too.
        fresh->finish();
    }
}

TEST_F(CaptureEvidenceCoordinatorTests, AcceptedBindingGivesTheDesktopContext) {
    auto context = CaptureNativeEvidenceCoordinator::captureEvidenceProcessContext(acceptedBinding(),
                                                                                   desktopHandshake());
    ASSERT_TRUE(context);
    EXPECT_EQ(*context, processContext());
}

TEST_F(CaptureEvidenceCoordinatorTests, SameBindingTwiceKeepsOneObserverAndOneTask) {
    auto first = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->context(), processContext());
    runtime.runUntilIdle();
    // The single timer is the periodic task asleep until its first flush. A second task would show
    // up as a second timer in the check after the repeated activation.
    EXPECT_EQ(runtime.pendingTimerCount(), 1u);
    auto second = coordinator->activate(acceptedBinding());
    EXPECT_EQ(second, first);
    runtime.runUntilIdle();
    EXPECT_EQ(runtime.pendingTimerCount(), 1u);
}

TEST_F(CaptureEvidenceCoordinatorTests, PeriodicFlushComesOneIntervalAfterActivation) {
    auto observer = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(observer);
    // Lets the periodic task start and go to sleep at time 0, so its first flush is due at exactly
    // 10'000 ms.
    runtime.runUntilIdle();
    observer->recordStopFence();
    // Time stops at 9'999 ms with an event already buffered: activation does not flush at once,
    // and recording an event does not trigger an upload.
    runtime.advance(kInterval - 1);
    EXPECT_EQ(uploader->requestCount(), 0u);
    runtime.advance(1);
    ASSERT_EQ(uploader->requestCount(), 1u);
    const CaptureEvidenceUploadRequest request = uploader->requests()[0];
    EXPECT_EQ(request.url.toString(), "https://gateway.example/edge/v1/capture/evidence");
    EXPECT_EQ(request.authorization, "Bearer " + kUploadToken);

    // Nothing buffered: the next interval uploads nothing.
    runtime.advance(kInterval);
    EXPECT_EQ(uploader->requestCount(), 1u);
    observer->recordStopFence();
    observer->recordStopFence();
    runtime.advance(kInterval);
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 2u);
    // The batch at 10'000 ms had ordinal 0, the flush at 20'000 ms was empty, and this one at
    // 30'000 ms has ordinal 1. An empty flush therefore uses up no number.
    EXPECT_EQ(batches[1]["batchOrdinal"], 1);
    EXPECT_EQ(batches[1]["events"].size(), 2u);
}

TEST_F(CaptureEvidenceCoordinatorTests, RefusedBindingLeavesTheRunningPipeline) {
    auto observer = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(observer);
    // Another session alias alone would be accepted and would replace the pipeline, so the wrong
    // path set next is the only ground for refusal.
    CaptureEvidenceHandshakeBinding refused = acceptedBinding(kOtherSessionAlias);
    refused.uploadPath = "/elsewhere";
    EXPECT_FALSE(coordinator->activate(refused));
    runtime.runUntilIdle();
    observer->recordStopFence();
    runtime.advance(kInterval);
    EXPECT_EQ(uploadedAliases(), std::vector<std::string>{kSessionAlias});
    // Returning the same observer shows that the refused binding did not displace the stored one.
    EXPECT_EQ(coordinator->activate(acceptedBinding()), observer);
}

TEST_F(CaptureEvidenceCoordinatorTests, NewTokenKeepsTheObserverAndRebindsTheReporter) {
    auto observer = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(observer);
    CaptureEvidenceHandshakeBinding renewed = acceptedBinding();
    // The token is not part of the process context. Changing it alone therefore keeps the
    // observer, its buffer and the one periodic task, and affects only the authorization of later
    // uploads.
    renewed.uploadToken = std::string(64, 'R');
    EXPECT_EQ(coordinator->activate(renewed), observer);
    runtime.runUntilIdle();
    EXPECT_EQ(runtime.pendingTimerCount(), 1u);
    observer->recordStopFence();
    runtime.advance(kInterval);
    ASSERT_EQ(uploader->requestCount(), 1u);
    EXPECT_EQ(uploader->requests()[0].authorization, "Bearer " + std::string(64, 'R'));
}

TEST_F(CaptureEvidenceCoordinatorTests, NewContextRetiresAndFlushesTheOldPipeline) {
    auto first = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(first);
    // Recorded but not yet flushed, so this event would be lost if replacing the pipeline simply
    // dropped the old one.
    first->recordStopFence();
    auto second = coordinator->activate(acceptedBinding(kOtherSessionAlias));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->context().sessionAlias, kOtherSessionAlias);
    // The retired pair is flushed once at once, under its own grant.
    runtime.runUntilIdle();
    // No time has passed since activation, so this upload comes from the retirement and not from
    // the periodic task.
    ASSERT_EQ(uploader->requestCount(), 1u);
    EXPECT_EQ(uploadedAliases(), std::vector<std::string>{kSessionAlias});
    EXPECT_EQ(uploader->batches()[0]["header"]["sessionAlias"], kSessionAlias);

    // The new pipeline runs on the same periodic task.
    EXPECT_EQ(runtime.pendingTimerCount(), 1u);
    first->recordStopFence();  // nobody drains the retired observer any more
    second->recordStopFence();
    runtime.advance(kInterval);
    // Two aliases, not three: the event recorded on the retired observer after its last flush is
    // not uploaded.
    EXPECT_EQ(uploadedAliases(), (std::vector<std::string>{kSessionAlias, kOtherSessionAlias}));
    auto batches = uploader->batches();
    EXPECT_EQ(batches.back()["batchOrdinal"], 0);  // the new reporter numbers from 0
}

TEST_F(CaptureEvidenceCoordinatorTests, BindingForAnotherClockSyncIsRefused) {
    auto first = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(first);
    // Another desktop process with another clock-sync point gets its own
    // coordinator; a binding for it is refused here.
    CaptureEvidenceDesktopHandshake moved = desktopHandshake();
    // The binding below carries the same moved clock, so it agrees with the new coordinator's
    // handshake and disagrees with the fixture's. That makes one binding refused by the first and
    // accepted by the second.
    moved.clockSync.monotonicMs += 1;
    CaptureEvidenceHandshakeBinding forMoved = acceptedBinding();
    forMoved.header.processes[0].clockSync = moved.clockSync;
    EXPECT_FALSE(coordinator->activate(forMoved));
    auto other = make(moved);
    auto observer = other->activate(forMoved);
    ASSERT_TRUE(observer);
    EXPECT_EQ(observer->context().clockSyncMonotonicMs, moved.clockSync.monotonicMs);
    other->finish();
}

TEST_F(CaptureEvidenceCoordinatorTests, FlushNowMovesBufferedEvidence) {
    flushNow();  // nothing installed: nothing happens
    EXPECT_EQ(uploader->requestCount(), 0u);
    auto observer = coordinator->activate(acceptedBinding());
    observer->recordStopFence();
    observer->beginReconnect();
    // Both events leave in a single batch without waiting for the interval, and in the order they
    // were recorded, so the reconnect is at index 1.
    flushNow();
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["events"].size(), 2u);
    EXPECT_EQ(batches[0]["events"][1]["event"]["eventName"], "native.reconnect");
}

TEST_F(CaptureEvidenceCoordinatorTests, FinishFlushesOnceAndStopsEverything) {
    auto observer = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(observer);
    runtime.runUntilIdle();
    observer->recordStopFence();
    coordinator->finish();
    // finish() returns before the upload is made; the final flush runs once the runtime is driven.
    runtime.runUntilIdle();
    EXPECT_EQ(uploader->requestCount(), 1u);
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);

    // Finishing is permanent. Even the binding that was active a moment ago is refused, so a
    // caller needs a new coordinator to go on.
    EXPECT_FALSE(coordinator->activate(acceptedBinding()));
    EXPECT_FALSE(coordinator->activate(acceptedBinding(kOtherSessionAlias)));
    coordinator->finish();
    // Neither the second finish() nor an event recorded after the first leads to another upload,
    // even across three intervals.
    observer->recordStopFence();
    runtime.advance(3 * kInterval);
    EXPECT_EQ(uploader->requestCount(), 1u);
}

// With no pipeline installed there is nothing to flush, but finish() still closes the coordinator
// to later activations.
TEST_F(CaptureEvidenceCoordinatorTests, FinishBeforeActivationFlushesNothing) {
    coordinator->finish();
    runtime.runUntilIdle();
    EXPECT_FALSE(coordinator->activate(acceptedBinding()));
    runtime.advance(kInterval);
    EXPECT_EQ(uploader->requestCount(), 0u);
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST_F(CaptureEvidenceCoordinatorTests, ReleasingTheCoordinatorRightAfterFinishLosesNothing) {
    auto observer = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(observer);
    observer->recordStopFence();
    observer->recordStopFence();
    coordinator->finish();
    // Dropped before the runtime has run the final flush. Both events still arrive, so that flush
    // does not rely on the fixture's pointer to stay alive.
    coordinator.reset();
    runtime.runUntilIdle();
    auto batches = uploader->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["events"].size(), 2u);
}

TEST_F(CaptureEvidenceCoordinatorTests, ReleasedCoordinatorStopsItsPeriodicTask) {
    auto observer = coordinator->activate(acceptedBinding());
    ASSERT_TRUE(observer);
    runtime.runUntilIdle();
    EXPECT_EQ(runtime.pendingTimerCount(), 1u);
    // Released without finish(). The periodic task must not keep the coordinator alive, or its
    // timer would still be pending after the runtime runs.
    coordinator.reset();
    runtime.runUntilIdle();
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
    // The observer outlives the coordinator and can still be called, but nothing is left to upload
    // what it records.
    observer->recordStopFence();
    runtime.advance(2 * kInterval);
    EXPECT_EQ(uploader->requestCount(), 0u);
}

TEST_F(CaptureEvidenceCoordinatorTests, FailedUploadsAreRetriedByLaterFlushes) {
    auto observer = coordinator->activate(acceptedBinding());
    runtime.runUntilIdle();
    // The first upload is answered with status 500 and the second fails outright. The third has no
    // scripted outcome and succeeds, as the lack of a fourth request shows.
    uploader->script({int64_t{500}, UploadFails{}});
    observer->recordStopFence();
    runtime.advance(kInterval);
    runtime.advance(kInterval);
    runtime.advance(kInterval);
    auto requests = uploader->requests();
    ASSERT_EQ(requests.size(), 3u);
    // Flushes at 10'000, 20'000 and 30'000 ms send the same bytes. A failed batch is kept as it
    // was first built, not renumbered or merged with later events.
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(requests[1].body, requests[2].body);
    runtime.advance(kInterval);
    EXPECT_EQ(uploader->requestCount(), 3u);
}

TEST_F(CaptureEvidenceCoordinatorTests, SlowUploadDoesNotStackFlushes) {
    // Each upload lasts 30'000 ms, three times the interval, so further flushes fall due while one
    // is still in progress.
    uploader->holdMilliseconds = 3 * kInterval;
    auto observer = coordinator->activate(acceptedBinding());
    runtime.runUntilIdle();
    observer->recordStopFence();
    runtime.advance(kInterval);
    EXPECT_EQ(uploader->outstanding(), 1);
    observer->recordStopFence();
    runtime.advance(kInterval);
    EXPECT_EQ(uploader->outstanding(), 1);
    // At 20'000 ms the first upload, begun at 10'000 ms, is still running until 40'000 ms. The
    // second event has to wait for it.
    EXPECT_EQ(uploader->requestCount(), 1u);
    // Time goes to 50'000 ms, past the end of the first upload at 40'000 ms, so the waiting event
    // has been sent by then.
    runtime.advance(3 * kInterval);
    EXPECT_GE(uploader->requestCount(), 2u);
    EXPECT_LE(uploader->outstanding(), 1);
    coordinator->finish();
    // Longer than the 30'000 ms an upload takes, so the one in progress when finish() was called
    // has ended before the totals are checked.
    runtime.advance(4 * kInterval);
    // finish() ended the wait, not the upload in progress, and the final
    // flush left its batch to that upload: each event went out once.
    EXPECT_EQ(uploadedAliases().size(), 2u);
    EXPECT_EQ(uploader->requestCount(), 2u);
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace CaptureClientCore
