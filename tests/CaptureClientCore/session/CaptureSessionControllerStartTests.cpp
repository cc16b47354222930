// Session start: the road with each step failing in turn, the first
// handshake's retries on the virtual clock, cancellation at the awaits, a
// concurrent start, and a runtime destroyed with a start pending.

#include <gtest/gtest.h>

#include "CaptureClientCore/transport/CaptureURLError.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Stage = CaptureStartLatencyRecorder::Stage;

// Starts controller->start() as a task on the bundle's runtime without waiting for it; tests drive
// it with runUntilIdle() or the clock and then read the task's error. The lambda takes the
// controller by value, so a pending start keeps the controller alive, which
// RuntimeDestroyedWithAStartPending relies on. Dropping the returned task does not cancel the
// start: RefusalLinesAndTheConsumedPrepareWait discards two of them and still counts their
// diagnostic lines.
CaptureFoundation::CaptureTask<void> spawnStart(CaptureSessionTestBundle& bundle,
                                                const std::shared_ptr<CaptureSessionController>& controller,
                                                CaptureHandoff handoff, bool muted = false) {
    return bundle.runtime().spawn([controller, handoff, muted]() -> awaitable<void> {
        // crashRecovery is fixed here, and SuccessfulStartSavesTheSessionAndStartsTheSources reads
        // the same policy back from the stored record, so changing one means changing the other.
        co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery, muted);
    });
}

// Runs the controller's snapshot() coroutine on the runtime and hands back its result, so a test
// reads the state between two steps of a start without touching the controller's fields.
CaptureClientSnapshot snapshotOf(CaptureSessionTestBundle& bundle, const std::shared_ptr<CaptureSessionController>& controller) {
    return bundle.run([controller]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
}

// Reads the handoff through the probe, since the tests need to see whether a failed start let go
// of it; nullopt means the controller holds none.
std::optional<CaptureHandoff> handoffOf(CaptureSessionTestBundle& bundle,
                                        const std::shared_ptr<CaptureSessionController>& controller) {
    return Probe::handoff(bundle, controller);
}

// The token counterpart of handoffOf(): nullopt before a handshake has been accepted, and again
// once a failed start has dropped the connection.
std::optional<std::string> tokenOf(CaptureSessionTestBundle& bundle,
                                   const std::shared_ptr<CaptureSessionController>& controller) {
    return Probe::gatewaySessionToken(bundle, controller);
}

// The value of `key=` in a detail line.
std::string field(const std::string& detail, const std::string& key) {
    // The "=" belongs to the needle so that a key does not match a longer one: "attempt=" is not
    // found in "attempts=1".
    const std::string needle = key + "=";
    // The leading space ties the match to the start of a word, so "wait_ms" does not match inside
    // "prepare_start_wait_ms". rfind takes the last occurrence when a key is repeated.
    size_t at = detail.rfind(" " + needle);
    // The first key of a line has no space before it, so it is tried apart, with rfind(needle, 0)
    // matching at position 0 alone. In "outcome=scheduled attempt=2", "outcome" is found that way
    // at 0, while " attempt=" is found at 17 and the + 1 steps over the space to 18.
    at = at == std::string::npos ? (detail.rfind(needle, 0) == 0 ? 0 : std::string::npos) : at + 1;
    // A marker instead of an empty string, so that a missing key and a key with an empty value
    // give different test failures.
    if (at == std::string::npos) return "<absent>";
    const size_t begin = at + needle.size();
    // For "attempt" in "outcome=scheduled attempt=2 delay_ms=2000" begin is 26 and the next space
    // is at 27, which gives one character, "2". For the last key find() returns npos; npos - begin
    // is then a very large count, which substr() cuts at the end of the line.
    return detail.substr(begin, detail.find(' ', begin) - begin);
}

// Wraps pendingSpoolRecord() with the one option these tests vary. The creation time matters where
// a test checks the delivery backlog, which is the record's age on the virtual clock.
CaptureSpoolRecord pendingRecord(const std::string& sourceId, CaptureSourceKind kind, int64_t sequence, int64_t createdAtMs) {
    return pendingSpoolRecord(sourceId, kind, sequence, {.createdAtMs = createdAtMs});
}

// The gap is filled by position, so a change to the order of CaptureSessionGap's members has to be
// followed here. It names the session the default handoff uses.
CaptureSessionGap spoolFullGap(const std::string& sourceId) {
    return CaptureSessionGap{"session-1", sourceId, CaptureSourceKind::microphone, 1, 3, 4, 0, 100, CaptureGapReason::spoolFull};
}

// ---- the road, each step failing in turn -------------------------------------------

struct RoadRow {
    // Shown through SCOPED_TRACE, so a failing expectation in the shared loop tells which row it
    // belongs to.
    const char* name;
    // The kind of spool matters to the result: the row with a spool-full gap uses the plain spool,
    // since its refusal comes from gaps not being tracked.
    Spool spool = Spool::gapTracking;
    // Runs before makeController(), so changes to the configuration and to the fakes are both in
    // place when the controller is made. May be empty.
    std::function<void(CaptureSessionTestBundle&)> arrange;
    // Edits the otherwise valid default handoff just before the start; an empty function leaves it
    // as it is.
    std::function<void(CaptureHandoff&)> changeHandoff;
    // With expectError set and no case given, the loop checks that the start failed but not how,
    // as in the rows where loading the persisted record fails.
    std::optional<Case> expectedCase;  // none: no client error
    bool expectError = true;
    // The rows draw a line at the accepted handshake answer: a failure up to its validation leaves
    // the controller idle, a later one leaves it in error. A start that succeeds ends active, or
    // degraded when one of the two sources did not start.
    CaptureClientLifecycle lifecycle = CaptureClientLifecycle::idle;
    // Set for the rows that succeed, and for one that fails: when the first pending read fails,
    // the lifecycle is error yet the handoff and token stay.
    bool connectionKept = false;  // handoff and token left set
    bool sessionKept = false;
    // Failures before the handshake expect 0 closes, since nothing was opened. Failures from the
    // handshake on expect 1, except the first pending read, which keeps its connection and expects
    // 0.
    std::optional<size_t> closes;  // transport closes, when the row fixes them
    // A row has to set this: the loop compares it with a std::string, which needs a pointer that
    // is not null. "0" means the readiness check was reached, because the virtual clock does not
    // move during these starts.
    const char* readinessMs = nullptr;  // "-1" when never reached
};

// The rows follow the order of the steps inside start(), and each arranges one failure while the
// steps before it succeed. What is checked after a failure is how much was rolled back: lifecycle,
// session, handoff and token, transport closes and the diagnostic line.
TEST(CaptureSessionStartRoadTests, EachStepFailingInTurn) {
    // Filled by position in the order of RoadRow's members. The row "a source not ready", for
    // instance, ends in notReady, true, idle, false, false, 0, "0": that client error, lifecycle
    // idle, neither connection nor session kept, no close, readiness reached at 0 ms.
    const RoadRow rows[] = {
        {"retired two-lane record of the session", Spool::gapTracking,
         [](auto& b) {
             // With this flag the start looks at the persisted record ahead of the readiness
             // check, hence "-1" for readiness. The record below carries the same session id as
             // the handoff.
             b.configuration.rejectRetiredTwoLaneSessions = true;
             CaptureSessionPersistenceRecord record;
             record.session.sessionId = "session-1";
             record.session.twoLaneVersion = 1;
             record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
             b.persistence->store(record);
         },
         {}, Case::invalidSourceSet, true, CaptureClientLifecycle::idle, false, false, 0, "-1"},
        {"persisted record cannot be loaded", Spool::gapTracking,
         [](auto& b) {
             // The flag decides which load fails. Here failLoads(1) hits the early check for a
             // retired session, and the start ends idle with no close. In the row
             // "acknowledgements cannot be persisted" the flag is left alone, so the same
             // failLoads(1) hits a load after the handshake, and the start ends in error with one
             // close.
             b.configuration.rejectRetiredTwoLaneSessions = true;
             b.persistence->failLoads(1);
         },
         {}, std::nullopt, true, CaptureClientLifecycle::idle, false, false, 0, "-1"},
        {"spool pruning fails", Spool::gapTracking,
         [](auto& b) { b.spool->failNext(InMemorySpoolState::Operation::pruneExpired, CaptureSpoolError::diskFull()); },
         {}, Case::spoolFull, true, CaptureClientLifecycle::idle, false, false, 0, "-1"},
        {"spool already stopped the session", Spool::gapTracking,
         [](auto& b) { b.spool->stops["session-1"] = CaptureStopIntent{"session-1", 5, CaptureTerminationReason::explicitStop}; },
         {}, Case::invalidState, true, CaptureClientLifecycle::idle, false, false, 0, "-1"},
        {"stop intent cannot be read", Spool::gapTracking,
         [](auto& b) { b.spool->failNext(InMemorySpoolState::Operation::stopIntent, CaptureSpoolError::corrupt()); },
         {}, Case::spoolCorrupt, true, CaptureClientLifecycle::idle, false, false, 0, "-1"},
        {"handoff without stream", Spool::gapTracking, {},
         [](auto& h) { h.allowedOperations = {"handshake"}; }, Case::invalidHandoff, true, CaptureClientLifecycle::idle,
         false, false, 0, "-1"},
        {"a source not ready", Spool::gapTracking, [](auto& b) { b.meetingAudio->setReadiness(false, "no_app"); }, {},
         Case::notReady, true, CaptureClientLifecycle::idle, false, false, 0, "0"},
        {"identity cannot be loaded", Spool::gapTracking, [](auto& b) { b.identity->fails = true; }, {},
         Case::identityUnavailable, true, CaptureClientLifecycle::idle, false, false, 0, "0"},
        {"handshake refused for good", Spool::gapTracking,
         [](auto& b) { b.transport->handshakes.enqueueError(CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode("scope_mismatch"))); },
         {}, Case::gatewayTerminal, true, CaptureClientLifecycle::idle, false, false, 1, "0"},
        {"answer does not validate", Spool::gapTracking,
         [](auto& b) {
             // The request is sent with protocol version 1 and answered with 2, while the session
             // id matches, so the answer arrives but is refused and the transport is closed.
             b.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
                 CaptureHandshakeResponse response;
                 response.protocolVersion = 2;
                 response.sessionId = request.sessionId;
                 response.writerGeneration = 1;
                 response.sessionToken = "t";
                 return response;
             });
         },
         {}, Case::transportProtocolMismatch, true, CaptureClientLifecycle::idle, false, false, 1, "0"},
        {"gateway lacks the microphone-only capability", Spool::gapTracking,
         [](auto& b) {
             // The plan and the list of sources have to agree: pop_back() takes out the meeting
             // audio and leaves the microphone, so the start gets as far as the gateway's answer
             // before it fails.
             b.configuration.sourcePlan = CaptureSourcePlan::microphoneOnly;
             b.configuration.sources.pop_back();
         },
         {}, Case::transportProtocolMismatch, true, CaptureClientLifecycle::idle, false, false, 1, "0"},
        {"first pending read fails", Spool::gapTracking,
         [](auto& b) { b.spool->failAlways(InMemorySpoolState::Operation::pending, std::make_exception_ptr(CaptureSpoolError::storageUnavailable())); },
         {}, Case::spoolUnavailable, true, CaptureClientLifecycle::error, true, false, 0, "0"},
        {"gaps read fails", Spool::gapTracking,
         [](auto& b) { b.spool->failNext(InMemorySpoolState::Operation::gaps, CaptureSpoolError::corrupt()); }, {},
         Case::spoolCorrupt, true, CaptureClientLifecycle::error, false, false, 1, "0"},
        {"spool-full gap without gap tracking", Spool::plain,
         [](auto& b) { b.spool->recordedGaps.push_back(spoolFullGap("mic-1")); }, {},
         Case::gapReconciliationUnavailable, true, CaptureClientLifecycle::error, false, false, 1, "0"},
        {"pending gaps without gap reconciliation", Spool::gapTracking,
         [](auto& b) {
             // Put in unreportedGaps rather than recordedGaps: this gap still has to be delivered
             // to the gateway. The answer below leaves its capabilities unset, so there is no gap
             // reconciliation to deliver it with, and the start fails although the spool does
             // track gaps.
             b.spool->unreportedGaps.push_back(spoolFullGap("mic-1"));
             b.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
                 CaptureHandshakeResponse response;
                 response.protocolVersion = 1;
                 response.sessionId = request.sessionId;
                 response.writerGeneration = 1;
                 response.sessionToken = "t";
                 return response;
             });
         },
         {}, Case::gapReconciliationUnavailable, true, CaptureClientLifecycle::error, false, false, 1, "0"},
        {"acknowledgements cannot be persisted", Spool::gapTracking, [](auto& b) { b.persistence->failLoads(1); }, {},
         std::nullopt, true, CaptureClientLifecycle::error, false, false, 1, "0"},
        {"session record cannot be saved", Spool::gapTracking, [](auto& b) { b.persistence->failSavesAfter(1); }, {},
         Case::stopPersistenceFailed, true, CaptureClientLifecycle::error, false, false, 1, "0"},
        {"both sources start", Spool::gapTracking, {}, {}, std::nullopt, false, CaptureClientLifecycle::active, true, true,
         0, "0"},
        {"one of two sources starts", Spool::gapTracking,
         [](auto& b) { b.meetingAudio->starts.enqueueError(CaptureFoundation::PlatformError("tap", -50)); }, {},
         std::nullopt, false, CaptureClientLifecycle::degraded, true, true, 0, "0"},
    };
    for (const RoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new bundle for each row, so that failures queued in one row's fakes cannot reach the
        // next.
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, row.spool});
        if (row.arrange) row.arrange(bundle);
        // Made after arrange() has run; the configuration changes of the rows depend on this
        // order.
        auto controller = bundle.makeController();
        CaptureHandoff handoff = CaptureSessionTestBundle::handoff();
        if (row.changeHandoff) row.changeHandoff(handoff);
        auto task = spawnStart(bundle, controller, handoff);
        // Runs the start as far as it gets without moving the virtual clock. No row waits on time,
        // so the start has to be finished afterwards.
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(task.error() != nullptr, row.expectError);
        // Skipped when the row names no case; the line above has then already checked whether
        // there was an error at all.
        if (row.expectedCase) {
            EXPECT_EQ(clientErrorCase(task.error()), row.expectedCase);
        }
        const CaptureClientSnapshot snapshot = snapshotOf(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, row.lifecycle);
        EXPECT_EQ(snapshot.session.has_value(), row.sessionKept);
        EXPECT_EQ(handoffOf(bundle, controller).has_value(), row.connectionKept);
        EXPECT_EQ(tokenOf(bundle, controller).has_value(), row.connectionKept);
        if (row.closes) {
            EXPECT_EQ(bundle.transport->closes.callCount(), *row.closes);
        }
        const auto lines = bundle.diagnostics->details("runtime_start_stages");
        // One stage line per start, whether it failed or not. A failed start reports "incomplete",
        // and the stages it did not reach read "-1".
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(field(lines[0], "outcome"), row.expectError ? "incomplete" : "success");
        EXPECT_EQ(field(lines[0], "readiness_ms"), row.readinessMs);
        EXPECT_EQ(field(lines[0], "restored"), "false");
        bundle.finish(controller);
    }
}

// Follows one successful start through all it leaves behind: the snapshot, the sources, the stored
// record, the request sent, the transport's handlers and the diagnostics. Then it shows that a
// second start is refused and that shutdown removes the handlers.
TEST(CaptureSessionStartRoadTests, SuccessfulStartSavesTheSessionAndStartsTheSources) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    // Created at the current virtual time, so that the advance of 1500 ms below becomes the
    // record's age and with it the expected backlog of 1500. The sequence 7 is the one expected
    // from issuedSequencesValue().
    bundle.spool->records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, 7, bundle.clocks.wallClock()->nowMilliseconds()));
    // The gateway holds its answer to the pending record: it stays pending.
    auto heldAnswer = bundle.transport->batches.enqueueSuspended();
    auto controller = bundle.makeController();
    // The last argument starts the session muted, which is checked twice below: in the snapshot
    // and at the microphone's gate itself.
    auto task = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff(), true);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    ASSERT_FALSE(task.error());
    // Moves the clock only after the start has finished, so the stage times stay 0 while the
    // backlog grows.
    bundle.clocks.advance(1500);

    const CaptureClientSnapshot snapshot = snapshotOf(bundle, controller);
    ASSERT_TRUE(snapshot.session.has_value());
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active);
    EXPECT_EQ(snapshot.capturingSources, (std::set<CaptureSourceKind>{CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio}));
    EXPECT_TRUE(snapshot.microphoneIsMuted);
    EXPECT_TRUE(Probe::microphoneGateIsMuted(bundle, controller));
    EXPECT_EQ(snapshot.session->writerGeneration, 1);
    EXPECT_EQ(snapshot.session->installationId, "installation-1");
    EXPECT_EQ(snapshot.session->sources,
              (std::vector<CaptureSourceDescriptor>{{"mic-1", CaptureSourceKind::microphone, 1},
                                                    {"meeting-1", CaptureSourceKind::meetingAudio, 1}}));
    EXPECT_EQ(snapshot.deliveryBacklogMs, 1500) << "the pending record's age";
    ASSERT_TRUE(snapshot.spoolStatus.has_value());
    EXPECT_EQ(bundle.microphone->startedEpochs(), std::vector<int64_t>{1});
    // Capturing by reference works here because run() returns the coroutine's result, so the
    // coroutine has ended before the locals go away. spawnStart() cannot do the same, as its task
    // outlives the call.
    const auto next = bundle.run(
        [&]() -> awaitable<std::map<std::string, int64_t>> { co_return co_await controller->issuedSequencesValue(); });
    EXPECT_EQ(next.at("mic-1"), 7) << "a pending spooled record raises the next sequence";

    // The record in the persistence must agree with the snapshot: active, with the policy given to
    // start(), and without a stop intent.
    const auto stored = bundle.persistence->stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->session.state, CaptureSessionState::active);
    EXPECT_EQ(stored->restorePolicy, CaptureSessionRestorePolicy::crashRecovery);
    EXPECT_FALSE(stored->stopIntent.has_value());

    ASSERT_EQ(bundle.transport->handshakes.callCount(), 1u);
    const auto [request, bearer, timeout] = *bundle.transport->handshakes.lastCall();
    EXPECT_EQ(bearer, "bearer-1");
    EXPECT_EQ(request.protocolVersion, 1);
    EXPECT_EQ(request.sources, snapshot.session->sources);
    EXPECT_FALSE(request.capabilities.has_value()) << "nothing to offer: no capabilities at all";
    // No virtual time has passed before the first attempt, so its timeout is the full 60000 ms
    // budget.
    EXPECT_EQ(timeout, 60000) << "the bounded handshake gets the whole remaining budget";
    EXPECT_TRUE(bundle.transport->hasDurableProgressHandler());
    EXPECT_TRUE(bundle.transport->hasControlHandler());

    const auto lines = bundle.diagnostics->details("runtime_start_stages");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "outcome"), "success");
    EXPECT_EQ(field(lines[0], "sources_ms"), "0");
    EXPECT_TRUE(bundle.diagnostics->details("start_latency").empty()) << "a live start keeps its latency record open";

    // A second start is refused before it touches anything.
    bundle.run([&]() -> awaitable<void> { co_await controller->setStartTimingContext(250, std::nullopt); });
    auto second = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(second.error()), Case::invalidState);
    // Still the single line of the first start: a start refused because a session exists writes no
    // stage line of its own.
    EXPECT_EQ(bundle.diagnostics->details("runtime_start_stages").size(), 1u);

    bundle.finish(controller);
    EXPECT_FALSE(bundle.transport->hasDurableProgressHandler()) << "shutdown removes the transport's handlers";
    EXPECT_FALSE(bundle.transport->hasControlHandler());
}

// All three starts fail at the readiness check, so what differs between their lines is the wait
// handed over by setStartTimingContext().
TEST(CaptureSessionStartRoadTests, RefusalLinesAndTheConsumedPrepareWait) {
    CaptureSessionTestBundle bundle;
    // Not ready and without a reason: the refusal line then prints "unknown" for the source. The
    // microphone is ready and so is not listed as blocked.
    bundle.meetingAudio->setReadiness(false, std::nullopt);
    auto controller = bundle.makeController();
    bundle.run([&]() -> awaitable<void> { co_await controller->setStartTimingContext(-40, std::nullopt); });
    auto first = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(first.error()), Case::notReady);
    EXPECT_EQ(bundle.diagnostics->details("start-refused"),
              std::vector<std::string>{"handoffIsValid=true blocked=[meeting_audio=unknown]"});
    bundle.run([&]() -> awaitable<void> { co_await controller->setStartTimingContext(120, std::nullopt); });
    // The task is dropped on purpose; the outcome is read from the diagnostic lines below.
    spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    // No timing context is set before this start, so a wait of 120 here would mean that the
    // previous start had not consumed it.
    spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    const auto lines = bundle.diagnostics->details("runtime_start_stages");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(field(lines[0], "prepare_start_wait_ms"), "0") << "a negative wait is stored as 0";
    EXPECT_EQ(field(lines[1], "prepare_start_wait_ms"), "120");
    EXPECT_EQ(field(lines[2], "prepare_start_wait_ms"), "0") << "the wait is consumed by one start";
    for (const auto& line : lines) {
        // Identity, handshake and sources all come after readiness, so a start refused there
        // leaves the three at -1.
        EXPECT_EQ(field(line, "identity_ms"), "-1");
        EXPECT_EQ(field(line, "handshake_ms"), "-1");
        EXPECT_EQ(field(line, "sources_ms"), "-1");
    }
    EXPECT_EQ(bundle.diagnostics->details("start_latency").size(), 3u) << "each failed start closes its latency record";
    EXPECT_EQ(field(bundle.diagnostics->details("start_latency")[0], "outcome"), "incomplete");
    bundle.finish(controller);
}

// The gateway answers the handshake with a session that has already ended. Such a stop has to be
// written to the spool's journal, and here that write fails. The start then ends with
// stopPersistenceFailed rather than with the spool's own disk-full error.
TEST(CaptureSessionStartRoadTests, StopJournalFailureOnTheRemoteStopRoad) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    // Fails the next markStop, the write that records the remote stop.
    bundle.spool->failNext(InMemorySpoolState::Operation::markStop, CaptureSpoolError::diskFull());
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        CaptureHandshakeResponse response;
        response.protocolVersion = 1;
        response.sessionId = request.sessionId;
        response.writerGeneration = 2;
        // The ended state, the stop request with its time and the stop control message below
        // together describe a session that was stopped remotely; this leads the start to the stop
        // journal instead of to the sources.
        response.state = CaptureSessionState::ended;
        response.stopRequested = true;
        response.stopRequestedAt = 1234;
        CaptureStopControlMessage control;
        control.sessionId = request.sessionId;
        control.finalization = CaptureStopFinalization::complete;
        response.control = control;
        CaptureGatewayCapabilities capabilities;
        capabilities.gapReconciliationVersion = 1;
        response.capabilities = capabilities;
        return response;
    });
    auto controller = bundle.makeController();
    auto task = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(clientErrorCase(task.error()), Case::stopPersistenceFailed);
    const CaptureClientSnapshot snapshot = snapshotOf(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::error);
    // Unlike the error rows of EachStepFailingInTurn, the session stays in the snapshot, marked as
    // failed, while the token is gone and the transport closed.
    ASSERT_TRUE(snapshot.session.has_value());
    EXPECT_EQ(snapshot.session->state, CaptureSessionState::error);
    EXPECT_FALSE(tokenOf(bundle, controller).has_value());
    EXPECT_EQ(bundle.transport->closes.callCount(), 1u);
    EXPECT_TRUE(bundle.microphone->startedEpochs().empty()) << "a stopped session starts no source";
    bundle.finish(controller);
}

// ---- the first handshake's retries --------------------------------------------------

TEST(CaptureSessionInitialHandshakeTests, RetriesWithPolicyDelaysThenSucceeds) {
    // Three refusals are queued and nothing after them, so the fourth attempt gets the fake
    // transport's usual answer and succeeds.
    CaptureSessionTestBundle bundle;
    for (int i = 0; i < 3; ++i) {
        bundle.transport->handshakes.enqueueError(
            CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_starting")));
    }
    auto controller = bundle.makeController();
    auto task = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    // The waits double: 2000, 4000, 8000. No runUntilIdle() stands between the advances: advance()
    // also runs what came due, so the next attempt has failed and its wait has begun before the
    // clock moves again.
    bundle.clocks.advance(2000);
    bundle.clocks.advance(4000);
    EXPECT_FALSE(task.isFinished());
    bundle.clocks.advance(8000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    EXPECT_EQ(bundle.handshakeSleeper->waits(), (std::vector<int64_t>{2000, 4000, 8000}));
    EXPECT_EQ(bundle.transport->closes.callCount(), 3u) << "every failed attempt closes the transport";
    const auto lines = bundle.diagnostics->details("gateway_start_retry");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "outcome=scheduled attempt=2 delay_ms=2000 delay_source=policy remaining_ms=60000 reason=gateway_starting");
    // A retry line names the attempt to come, not the one that failed: the first failure announces
    // attempt 2, the third announces attempt 4.
    EXPECT_EQ(field(lines[2], "attempt"), "4");
    const auto calls = bundle.transport->handshakes.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The budget covers waits as well as attempts: after the first wait 60000 - 2000 = 58000 ms
    // are left.
    EXPECT_EQ(std::get<2>(calls[1]), 58000) << "the next attempt's timeout is what is left of the budget";
    EXPECT_EQ(std::get<0>(calls[0]), std::get<0>(calls[3])) << "every attempt sends the same request";
    const auto stages = bundle.diagnostics->details("runtime_start_stages");
    ASSERT_EQ(stages.size(), 1u);
    // The stage covers all four attempts and the waits between them: 2000 + 4000 + 8000 = 14000
    // ms.
    EXPECT_EQ(field(stages[0], "handshake_ms"), "14000");
    bundle.finish(controller);
}

// Checks how the wait before a retry is chosen from the gateway's advice, the policy and the
// budget, and when there is no retry. The last 5 s of the budget are kept for the attempt itself.
TEST(CaptureSessionInitialHandshakeTests, ExhaustionAdviceAndBudget) {
    struct Row {
        const char* name;
        int64_t budgetMs;
        // The first number is the count of attempts, the first one included, and the second is the
        // first wait in ms: with 1 a single failure exhausts the policy, with 2 one retry follows.
        CaptureRetryPolicy policy;
        // Exception pointers, so that one table can hold gateway errors and network errors side by
        // side.
        std::vector<std::exception_ptr> failures;
        // Used twice: as the amounts by which the clock is advanced, and as the waits the sleeper
        // must have recorded. A wrong wait therefore shows up as a difference in the list or as a
        // start that does not finish.
        std::vector<int64_t> waits;
        std::vector<std::string> outcomes;  // of the retry lines
        // No value means that the attempt after the listed failures succeeds and the start ends
        // without an error.
        std::optional<Case> error;
    };
    // Builds a retryable refusal with optional advice in ms on how long to wait; without advice
    // the policy's delay applies.
    auto retryable = [](std::optional<int64_t> advice) {
        return std::make_exception_ptr(
            CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("provider_capacity"), advice));
    };
    // For the row with a budget of 20000 the policy asks for 30000, but 20000 - 5000 = 15000 is
    // the longest wait allowed, which leaves 5000 for the next attempt. With a budget of 5000
    // nothing is left to wait in, so the first failure exhausts it. In the "session_stopped" row
    // the error has the retryable case and still ends the start with no retry line: the wire code
    // decides, not the case alone.
    const Row rows[] = {
        {"one attempt only", 60000, CaptureRetryPolicy(1, 2000, 30000), {retryable(std::nullopt)}, {}, {"exhausted"},
         Case::gatewayRetryable},
        {"advice capped at 30 s", 60000, CaptureRetryPolicy(2, 2000, 30000), {retryable(45000)}, {30000},
         {"scheduled"}, std::nullopt},
        {"advice of 0 falls back to the policy", 60000, CaptureRetryPolicy(2, 2000, 30000), {retryable(0)}, {2000},
         {"scheduled"}, std::nullopt},
        {"wait cut before the last 5 s", 20000, CaptureRetryPolicy(3, 30000, 30000), {retryable(std::nullopt)}, {15000},
         {"scheduled"}, std::nullopt},
        {"5 s or less left: no retry", 5000, CaptureRetryPolicy(3, 1000, 30000), {retryable(std::nullopt)}, {},
         {"exhausted"}, Case::gatewayRetryable},
        {"not retryable: no line", 60000, CaptureRetryPolicy(3, 1000, 30000),
         {std::make_exception_ptr(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("session_stopped")))},
         {}, {}, Case::gatewayRetryable},
        {"network errors retry", 60000, CaptureRetryPolicy(3, 1000, 30000),
         {std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::cannotConnectToHost))}, {1000}, {"scheduled"},
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle;
        bundle.configuration.initialHandshakeRetryBudgetMs = row.budgetMs;
        bundle.configuration.initialHandshakeRetryPolicy = row.policy;
        for (const auto& failure : row.failures) bundle.transport->handshakes.enqueueErrorPointer(failure);
        auto controller = bundle.makeController();
        auto task = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
        bundle.runtime().runUntilIdle();
        // The loop does nothing when no wait is expected; the start must then have ended in the
        // runUntilIdle() above.
        for (int64_t wait : row.waits) bundle.clocks.advance(wait);
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(clientErrorCase(task.error()), row.error);
        EXPECT_EQ(bundle.handshakeSleeper->waits(), row.waits);
        std::vector<std::string> outcomes;
        for (const auto& line : bundle.diagnostics->details("gateway_start_retry")) outcomes.push_back(field(line, "outcome"));
        EXPECT_EQ(outcomes, row.outcomes);
        // Wrapping the literal in std::string compares the text rather than two pointers. Renaming
        // the row in the table means renaming it here too, or the timeout check is silently
        // skipped.
        if (row.name == std::string("wait cut before the last 5 s")) {
            EXPECT_EQ(std::get<2>(bundle.transport->handshakes.calls().back()), 5000);
        }
        bundle.finish(controller);
    }
}

// The handshake is held until the whole budget of 8000 ms has gone by and is then answered. The
// answer is valid in itself, so elapsed time is the reason for dropping it.
TEST(CaptureSessionInitialHandshakeTests, AnswerAfterTheBudgetIsDroppedAsTimedOut) {
    CaptureSessionTestBundle bundle;
    bundle.configuration.initialHandshakeRetryBudgetMs = 8000;
    auto answer = bundle.transport->handshakes.enqueueSuspended();
    auto controller = bundle.makeController();
    auto task = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    bundle.clocks.advance(8000);
    CaptureHandshakeRequest request;
    request.sessionId = "session-1";
    // Version, session id, token and state are those of an accepted start, so a start that took
    // the answer would show the token "late" at the end of the test.
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = "session-1";
    response.writerGeneration = 1;
    response.sessionToken = "late";
    response.state = CaptureSessionState::active;
    answer.resolve(response);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // The timeout is a CaptureURLError and not a client error, so it is rethrown to look at its
    // type and code instead of going through clientErrorCase().
    try {
        std::rethrow_exception(task.error());
    } catch (const CaptureURLError& error) {
        EXPECT_TRUE(error.is(CaptureURLError::Code::timedOut));
    } catch (...) {
        ADD_FAILURE() << "expected the timed-out error";
    }
    EXPECT_EQ(bundle.transport->closes.callCount(), 1u);
    const auto lines = bundle.diagnostics->details("gateway_start_retry");
    ASSERT_EQ(lines.size(), 1u);
    // The line counts the attempt that was answered late, attempts=1, and the full 8000 ms. With
    // the budget used up no retry is scheduled.
    EXPECT_EQ(lines[0], "outcome=exhausted attempts=1 elapsed_ms=8000");
    EXPECT_FALSE(tokenOf(bundle, controller).has_value());
    bundle.finish(controller);
}

// ---- cancellation, concurrency, teardown ------------------------------------------------

TEST(CaptureSessionStartCancellationTests, CancelledAtEachAwaitOfTheRoad) {
    struct Row {
        const char* name;
        // Queues whatever holds the start at the named place; it runs before the controller is
        // made.
        std::function<void(CaptureSessionTestBundle&)> suspend;  // makes the start wait there
        // Decides which ending is expected. Before the sources are reached, a cancelled start goes
        // back to idle and keeps no session. Once a source has begun to start, the session is
        // stopped as by an explicit stop, journaled and finalized.
        bool sourcesStarted;
    };
    const Row rows[] = {
        {"in the handshake", [](auto& b) { b.transport->handshakes.enqueueSuspended(); }, false},
        {"in the close after a failed attempt",
         [](auto& b) {
             b.transport->handshakes.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_starting")));
             b.transport->closes.enqueueSuspended();
         },
         false},
        {"in the retry wait",
         [](auto& b) {
             // Nothing is suspended here: the failed attempt leads to a retry wait on the virtual
             // clock, and since the test does not advance the clock, the start stays in that wait.
             b.transport->handshakes.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_starting")));
         },
         false},
        {"in the microphone's start", [](auto& b) { b.microphone->starts.enqueueSuspended(); }, true},
        {"in the meeting audio's start", [](auto& b) { b.meetingAudio->starts.enqueueSuspended(); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        row.suspend(bundle);
        auto controller = bundle.makeController();
        auto task = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
        bundle.runtime().runUntilIdle();
        // Makes sure that the start really is waiting; otherwise the cancellation would be tested
        // on a start that had already ended.
        ASSERT_FALSE(task.isFinished());
        task.cancel();
        // cancel() needs turns of the runtime to take effect: the start has to unwind and, in the
        // rows with sources, complete the stop and its finalization.
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // The caller sees a cancellation in both groups of rows, also where a complete stop was
        // carried out on the way.
        EXPECT_TRUE(CaptureFoundation::isCancellation(task.error()));
        const CaptureClientSnapshot snapshot = snapshotOf(bundle, controller);
        EXPECT_TRUE(snapshot.capturingSources.empty()) << "a cancelled start leaves nothing capturing";
        if (row.sourcesStarted) {
            // The explicit stop: journaled, sources stopped within their
            // deadline, the session finalized with the gateway.
            EXPECT_EQ(bundle.spool->stops.count("session-1"), 1u);
            EXPECT_EQ(bundle.spool->stops["session-1"].reason, CaptureTerminationReason::explicitStop);
            EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
            EXPECT_FALSE(snapshot.finalizationPending);
            EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
            EXPECT_FALSE(bundle.microphone->isCapturing());
        } else {
            EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::idle);
            EXPECT_FALSE(snapshot.session.has_value());
        }
        // A cancelled start still writes its one stage line.
        EXPECT_EQ(bundle.diagnostics->details("runtime_start_stages").size(), 1u);
        bundle.finish(controller);
    }
}

// Holds the first start in its handshake and tries a second start and two restorations against it.
// None of them may change the session, the stored record, the diagnostics or the timing of the
// first, which then completes as if alone.
TEST(CaptureSessionStartCancellationTests, SecondStartWhileOneIsInFlightTouchesNothing) {
    CaptureSessionTestBundle bundle;
    auto answer = bundle.transport->handshakes.enqueueSuspended();
    auto controller = bundle.makeController();
    auto first = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
    bundle.runtime().runUntilIdle();
    // Handed over while the first start is running. The stage line at the end reads 0 for this
    // wait, so the running start did not pick up the 77.
    bundle.run([&]() -> awaitable<void> { co_await controller->setStartTimingContext(77, std::nullopt); });
    // Another session id, so that the final check for "session-1" would show if this start had
    // replaced the first one's session.
    auto second = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff("session-2"));
    auto restoreNothing = bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
    });
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(second.error()), Case::invalidState);
    EXPECT_FALSE(restoreNothing.error()) << "no record: the restoration has nothing to do";
    // With a stored record that matches the handoff there is now something to resume, so the same
    // call that did nothing before runs into the start in flight and is refused.
    CaptureSessionPersistenceRecord stored;
    stored.session.sessionId = "session-1";
    stored.session.meetingId = "meeting-1";
    stored.session.installationId = "installation-1";
    stored.session.sources = {{"mic-1", CaptureSourceKind::microphone, 1}, {"meeting-1", CaptureSourceKind::meetingAudio, 1}};
    stored.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
    bundle.persistence->store(stored);
    auto resume = bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
    });
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(resume.error()), Case::invalidState) << "a resuming restoration is refused";
    // The refused restoration must leave the record as it was stored, field for field.
    EXPECT_EQ(bundle.persistence->stored(), stored);
    EXPECT_TRUE(bundle.diagnostics->details("runtime_start_stages").empty());
    EXPECT_TRUE(bundle.diagnostics->details("start_latency").empty()) << "the first start's record is not superseded";
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = "session-1";
    response.writerGeneration = 1;
    response.sessionToken = "token";
    response.state = CaptureSessionState::active;
    CaptureGatewayCapabilities capabilities;
    capabilities.gapReconciliationVersion = 1;
    response.capabilities = capabilities;
    // Only now does the first start go on; all the checks above were made while it was waiting for
    // this answer.
    answer.resolve(response);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(first.isFinished());
    EXPECT_FALSE(first.error());
    const auto lines = bundle.diagnostics->details("runtime_start_stages");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "prepare_start_wait_ms"), "0");
    EXPECT_EQ(snapshotOf(bundle, controller).session->sessionId, "session-1");
    // The wait given during the first start belongs to the next one.
    bundle.finish(controller);
}

// Ends the runtime at two different waits of a start and checks that the task finishes and the
// controller is destroyed, so that no coroutine frame keeps it alive.
TEST(CaptureSessionStartCancellationTests, RuntimeDestroyedWithAStartPending) {
    for (int where = 0; where < 2; ++where) {
        auto bundle = std::make_unique<CaptureSessionTestBundle>();
        if (where == 0) {
            // The 60000 ms run on the virtual clock, which this test does not advance, so the
            // source is still starting when the runtime goes.
            bundle->microphone->delayStarts(bundle->runtime(), 60000);  // the start path: a source starting
        } else {  // the handshake path: a retry wait
            bundle->transport->handshakes.enqueueError(
                CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_starting")));
        }
        auto controller = bundle->makeController();
        auto task = spawnStart(*bundle, controller, CaptureSessionTestBundle::handoff());
        bundle->runtime().runUntilIdle();
        ASSERT_FALSE(task.isFinished());
        // Only the pending start holds the controller now; the runtime's end
        // destroys it with the start's frames.
        std::weak_ptr<CaptureSessionController> weak = controller;
        // Gives up the test's own reference. The check below proves that the pending start holds
        // one, without which the final expired() would say nothing about the runtime's part in it.
        controller.reset();
        ASSERT_FALSE(weak.expired());
        bundle->clocks.destroyRuntime();
        // The task handle outlives the runtime and has to report an end, or whoever waits for it
        // would wait forever.
        EXPECT_TRUE(task.isFinished()) << "a start whose runtime went ends abandoned";
        EXPECT_TRUE(weak.expired());
    }
}

}  // namespace

namespace {

// The handshake answer acknowledges sequence 3 of the microphone. The start must then release what
// the gateway already holds from the spool, but refuse if a record it would release does not carry
// the identity expected for its sequence.
TEST(CaptureSessionStartRoadTests, HandshakeAcknowledgementsReleaseWhatTheGatewayHolds) {
    struct Row {
        const char* name;
        std::string corruptEventIdOf;  // a record whose event id is wrong ("" none)
        bool succeeds;
    };
    const Row rows[] = {{"records and gap prefix released", "", true},
                        {"a spooled record of another identity", "session-1:mic-1:e1:s2", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        // Sequences 1 to 5 lie on both sides of the acknowledgement at 3: 1, 2 and 3 are to be
        // released, 4 and 5 have to stay.
        for (int64_t sequence = 1; sequence <= 5; ++sequence) {
            CaptureSpoolRecord record = pendingRecord("mic-1", CaptureSourceKind::microphone, sequence, 0);
            // Changes e1 to e9 in the event id and leaves the sequence at 2. That lies within the
            // acknowledged range, so the release meets the record whose id does not fit.
            if (record.eventId == row.corruptEventIdOf) record.eventId = "session-1:mic-1:e9:s2";
            bundle.spool->records.push_back(record);
        }
        bundle.spool->unreportedGaps.push_back(
            CaptureSessionGap{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 2, 4, 0, 300, CaptureGapReason::spoolFull});
        bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            CaptureHandshakeResponse response;
            response.protocolVersion = 1;
            response.sessionId = request.sessionId;
            response.writerGeneration = 2;
            response.sessionToken = "token";
            // The gap above runs from sequence 2 to 4, so an acknowledgement at 3 covers its front
            // part and leaves 4 to be reported. That is why one unreported gap is still expected
            // afterwards.
            response.acknowledgements = {{"mic-1", 3}};
            response.state = CaptureSessionState::active;
            CaptureGatewayCapabilities capabilities;
            capabilities.gapReconciliationVersion = 1;
            response.capabilities = capabilities;
            return response;
        });
        // The gap's delivery fails, so the drain leaves what the handshake did not release.
        bundle.transport->gaps.enqueueError(CaptureClientError::invalidState());
        auto controller = bundle.makeController();
        auto task = spawnStart(bundle, controller, CaptureSessionTestBundle::handoff());
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        if (row.succeeds) {
            ASSERT_FALSE(task.error());
            std::vector<int64_t> left;
            for (const auto& record : bundle.spool->records) left.push_back(record.sequence);
            // Exactly the records above the acknowledgement. The failed gap delivery keeps the
            // drain from sending these as well, which would hide what the handshake itself
            // released.
            EXPECT_EQ(left, (std::vector<int64_t>{4, 5}));
            ASSERT_EQ(bundle.spool->unreportedGaps.size(), 1u) << "the gap's durable prefix is acknowledged";
            const auto next = bundle.run([&]() -> awaitable<std::map<std::string, int64_t>> {
                co_return co_await controller->issuedSequencesValue();
            });
            // The highest spooled sequence counts, not the acknowledged 3; numbering on from 3
            // would give out 4 and 5 a second time.
            EXPECT_EQ(next.at("mic-1"), 5);
            // The acknowledgement is also written to the session record, so it is known there
            // after the records themselves have left the spool.
            EXPECT_EQ(bundle.persistence->stored()->session.acknowledgements.at("mic-1"), 3);
        } else {
            // The mismatch ends the start as a protocol error: lifecycle error, no session kept
            // and the connection closed once.
            EXPECT_EQ(clientErrorCase(task.error()), Case::transportProtocolMismatch);
            EXPECT_EQ(snapshotOf(bundle, controller).lifecycle, CaptureClientLifecycle::error);
            EXPECT_FALSE(snapshotOf(bundle, controller).session.has_value());
            EXPECT_EQ(bundle.transport->closes.callCount(), 1u);
        }
        bundle.finish(controller);
    }
}

}  // namespace
