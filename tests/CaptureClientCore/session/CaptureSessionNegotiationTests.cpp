// Negotiation with the gateway: what the client offers and adopts, owed
// epochs falling back to the live ones, the gateway's control handlers and
// the platform-evidence stop; and the stopped session's drain on its fresh
// connection: batches, the handshake's stop acknowledgement, re-handshakes
// bounded by the retry policy, and durable waits.

#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Spool = CaptureSessionTestBundle::Options::Spool;

constexpr CaptureSourcePlan bothSources = CaptureSourcePlan::microphoneAndApplication;

// Echoes the session id of the request and grants whatever the caller passes; nullopt stands for a
// gateway that names no capabilities at all. The writer generation of 3 is relied on elsewhere:
// AdoptionTable expects it back as the caller generation for finalization jobs.
CaptureHandshakeResponse activeResponse(const CaptureHandshakeRequest& request,
                                        std::optional<CaptureGatewayCapabilities> capabilities) {
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = request.sessionId;
    response.writerGeneration = 3;
    response.sessionToken = "token";
    response.state = CaptureSessionState::active;
    response.capabilities = std::move(capabilities);
    return response;
}

// Sets the default answer, so it also serves the re-handshakes of a drain. Answers or errors that
// a test queues are used up first, which lets a test refuse one handshake and have the following
// ones accepted.
void answerHandshakesWith(CaptureSessionTestBundle& bundle, std::optional<CaptureGatewayCapabilities> capabilities) {
    bundle.transport->handshakes.setDefault(
        [capabilities](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            return activeResponse(request, capabilities);
        });
}

// ---- what is offered and adopted ------------------------------------------------------------

TEST(CaptureSessionNegotiationTests, ReplayLiveTailTable) {
    // The tail is adopted as sent from 500 to 3000, both included. Outside that range, or when it
    // is absent, it becomes 2000 and is not clamped to the nearer end: 499 gives 2000, not 500.
    // When either side lacks replay marks no tail is adopted at all, even though the gateway sent
    // a valid 1000.
    struct Row {
        const char* name;
        bool clientEnables;
        std::optional<int64_t> gatewayReplayMark;
        std::optional<int64_t> gatewayTail;
        std::optional<int64_t> adopted;
    };
    const Row rows[] = {
        {"499", true, 1, 499, 2000},        {"500", true, 1, 500, 500},
        {"3000", true, 1, 3000, 3000},      {"3001", true, 1, 3001, 2000},
        {"absent", true, 1, std::nullopt, 2000},
        {"gateway without replay marks", true, std::nullopt, 1000, std::nullopt},
        {"client without replay marks", false, 1, 1000, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        // Left unset when the client has nothing to enable, and not set to an empty value. The
        // check on the request below expects the capabilities to be absent altogether in that
        // case.
        if (row.clientEnables) {
            CaptureClientCapabilities enabled;
            enabled.replayMarkVersion = 1;
            bundle.configuration.enabledClientCapabilities = enabled;
        }
        CaptureGatewayCapabilities granted;
        granted.replayMarkVersion = row.gatewayReplayMark;
        granted.replayLiveTailMs = row.gatewayTail;
        answerHandshakesWith(bundle, granted);
        auto controller = bundle.startedController();
        EXPECT_EQ(Probe::negotiatedVersions(bundle, controller).replayLiveTailMs, row.adopted);
        // The first element of a recorded handshake call is the request, so this checks what was
        // offered, while the probe above shows what was adopted from the answer.
        const auto request = std::get<0>(*bundle.transport->handshakes.lastCall());
        EXPECT_EQ(request.capabilities.has_value(), row.clientEnables);
        bundle.finish(controller);
    }
}

TEST(CaptureSessionNegotiationTests, AdoptionTable) {
    // Each row is three steps: what the client enables, what the gateway grants and what must hold
    // afterwards. The enable step also gets the bundle, because finalization jobs need a request
    // budget in the configuration besides the client's capability.
    struct Row {
        const char* name;
        std::function<void(CaptureClientCapabilities&, CaptureSessionTestBundle&)> enable;
        std::function<void(CaptureGatewayCapabilities&)> grant;
        std::function<void(const Probe::NegotiatedVersions&)> check;
    };
    // A grant counts only where its conditions are met. Dual watermarks need the client's consent
    // and durable ingress; finalization jobs need version 1 and a request budget. The caller
    // generation falls away together with the jobs, and when adopted it is the writer generation 3
    // of the response, not the granted version 1. The gap and batch versions are kept as received,
    // even 2 and 7, with nothing enabled by the client.
    const Row rows[] = {
        {"dual watermarks need durable ingress",
         [](auto& c, auto&) { c.dualWatermarkVersion = 1; },
         [](auto& g) { g.dualWatermarkVersion = 1; g.durableIngress = false; },
         [](const auto& v) { EXPECT_FALSE(v.dualWatermarkVersion); }},
        {"dual watermarks with durable ingress",
         [](auto& c, auto&) { c.dualWatermarkVersion = 1; },
         [](auto& g) { g.dualWatermarkVersion = 1; g.durableIngress = true; },
         [](const auto& v) { EXPECT_EQ(v.dualWatermarkVersion, 1); }},
        {"dual watermarks the client did not enable",
         [](auto&, auto&) {},
         [](auto& g) { g.dualWatermarkVersion = 1; g.durableIngress = true; },
         [](const auto& v) { EXPECT_FALSE(v.dualWatermarkVersion); }},
        {"finalization job version 2",
         [](auto& c, auto& b) { c.finalizationJobVersion = 1; b.configuration.finalizationJobRequestBudgetMilliseconds = 4000; },
         [](auto& g) { g.finalizationJobVersion = 2; g.finalizationCallerGenerationVersion = 1; },
         [](const auto& v) { EXPECT_FALSE(v.finalizationJobVersion); EXPECT_FALSE(v.finalizationCallerGeneration); }},
        {"finalization jobs with the caller's generation",
         [](auto& c, auto& b) { c.finalizationJobVersion = 1; b.configuration.finalizationJobRequestBudgetMilliseconds = 4000; },
         [](auto& g) { g.finalizationJobVersion = 1; g.finalizationCallerGenerationVersion = 1; },
         [](const auto& v) { EXPECT_EQ(v.finalizationJobVersion, 1); EXPECT_EQ(v.finalizationCallerGeneration, 3); }},
        {"finalization jobs without a request budget",
         [](auto& c, auto&) { c.finalizationJobVersion = 1; },
         [](auto& g) { g.finalizationJobVersion = 1; },
         [](const auto& v) { EXPECT_FALSE(v.finalizationJobVersion); }},
        {"gap and batch versions are stored unchanged",
         [](auto&, auto&) {},
         [](auto& g) { g.gapReconciliationVersion = 2; g.frameBatchVersion = 7; },
         [](const auto& v) { EXPECT_EQ(v.gapReconciliationVersion, 2); EXPECT_EQ(v.frameBatchVersion, 7); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        CaptureClientCapabilities enabled;
        // Runs before the session starts, since the row may change the configuration as well as
        // the capabilities, and both are used during the handshake.
        row.enable(enabled, bundle);
        bundle.configuration.enabledClientCapabilities = enabled;
        CaptureGatewayCapabilities granted;
        row.grant(granted);
        answerHandshakesWith(bundle, granted);
        auto controller = bundle.startedController();
        row.check(Probe::negotiatedVersions(bundle, controller));
        bundle.finish(controller);
    }
}

TEST(CaptureSessionNegotiationTests, OfferedCapabilitiesAndTheMicrophoneOnlyPlan) {
    {
        SCOPED_TRACE("nothing enabled: no capabilities at all");
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        auto controller = bundle.startedController();
        EXPECT_FALSE(std::get<0>(*bundle.transport->handshakes.lastCall()).capabilities.has_value());
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("microphone only");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneOnly, Spool::gapTracking});
        CaptureGatewayCapabilities granted;
        granted.microphoneOnlyVersion = 1;
        answerHandshakesWith(bundle, granted);
        auto controller = bundle.startedController();
        // The plan alone makes the client offer this capability; the test enables nothing.
        // Comparing the whole object also shows that nothing else is offered with it.
        CaptureClientCapabilities expected;
        expected.microphoneOnlyVersion = 1;
        EXPECT_EQ(std::get<0>(*bundle.transport->handshakes.lastCall()).capabilities, expected);
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("microphone only, answered without capabilities");
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneOnly, Spool::gapTracking});
        answerHandshakesWith(bundle, std::nullopt);
        // Uses makeController() and its own start task, because this start has to fail and the
        // test needs the error. A gateway that does not grant the microphone-only capability
        // cannot serve the plan, so the start ends in a protocol mismatch and the controller is
        // back at idle.
        auto controller = bundle.makeController();
        auto task = bundle.runtime().spawn([controller]() -> awaitable<void> {
            co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
        });
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(task.error()), Case::transportProtocolMismatch);
        EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::idle);
        bundle.finish(controller);
    }
}

// Two sources that owe older epochs, and a gateway refusing every owed
// epoch as stale: both owed, each given up in turn, then only live epochs.
TEST(CaptureSessionNegotiationTests, OwedEpochsFallBackToTheLiveEpochs) {
    // The stored session has live epochs 3 for the microphone and 2 for the meeting audio, while
    // the spool still owes frames of epoch 1 for both. A handshake should name the owed epochs, so
    // that those frames can be delivered, for as long as the gateway accepts them.
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    storeStoppedSession(bundle, stoppedSession(bothSources, CaptureSessionState::ended, 3, 2),
                        stopIntentOf(CaptureTerminationReason::explicitStop));
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2});
    owe(bundle, "meeting-1", CaptureSourceKind::meetingAudio, 1, {1});
    const CaptureClientError stale = CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::staleSourceEpoch());
    // Four refusals, one for each combination the client can try. With fewer, a later handshake
    // would be accepted and the drain would go on.
    for (int refusal = 0; refusal < 4; ++refusal) bundle.transport->handshakes.enqueueError(stale);
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(task.error()), Case::gatewayProtocol) << "the last refusal is the caller's";
    const auto calls = bundle.transport->handshakes.calls();
    ASSERT_EQ(calls.size(), 4u);
    const auto epochs = [](const CaptureHandshakeRequest& request) {
        std::vector<int64_t> found;
        for (const auto& descriptor : request.sources) found.push_back(descriptor.sourceEpoch);
        return found;
    };
    // The microphone gives up its owed epoch first. When that is refused too, it returns to 1 and
    // the meeting audio gives up its own, and the last attempt names both live epochs: {1, 1}, {3,
    // 1}, {1, 2}, {3, 2}. Changing one source at a time keeps the other's owed frames deliverable
    // if just one epoch was stale.
    EXPECT_EQ(epochs(std::get<0>(calls[0])), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(epochs(std::get<0>(calls[1])), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(epochs(std::get<0>(calls[2])), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(epochs(std::get<0>(calls[3])), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(std::get<0>(calls[0]).hasPendingLocalAudio, true);
    // Three lines for four refusals: each of these led to another attempt. The fourth refuses the
    // live epochs, leaves nothing to fall back to and goes to the caller as the error.
    EXPECT_EQ(bundle.diagnostics->details("handshake_epoch"),
              (std::vector<std::string>{"outcome=owed_epoch_refused attempt=1", "outcome=owed_epoch_refused attempt=2",
                                        "outcome=owed_epoch_refused attempt=3"}));
    // The failed attempt does not give up the session; its finalization stays scheduled for a
    // later retry.
    EXPECT_TRUE(snapshotNow(bundle, controller).finalizationRetryScheduled);
    bundle.finish(controller);
}

// ---- the gateway's handlers and the platform-evidence stop --------------------------------

class ScrubbingSpool final : public InMemoryCaptureAudioSpool, public CapturePlatformEvidenceScrubbing {
public:
    // Notes the session before it may throw, so a failed scrub still counts as an attempt in the
    // test. The fixed result of 4 is the number expected in the log as scrubbed_records=4.
    int64_t scrubPlatformEvidence(const std::string& sessionId) override {
        scrubbed.push_back(sessionId);
        if (fails) throw CaptureSpoolError::corrupt();
        return 4;
    }
    std::vector<std::string> scrubbed;
    bool fails = false;
};

TEST(CaptureSessionNegotiationTests, PlatformEvidenceStopTable) {
    struct Row {
        const char* name;
        std::string messageSession;
        // Selects the spool the controller gets. With 0 the bundle's own spool stays in place,
        // which does not offer scrubbing, so the stop is logged with no_scrub and the
        // ScrubbingSpool object is left untouched.
        int spool;  // 0 plain, 1 scrubbing, 2 failing scrub
        const char* line;
    };
    const Row rows[] = {
        {"another session", "session-2", 1, "event=gateway_stopped_ignored reason=other_session"},
        {"scrubbed", "session-1", 1, "event=platform_evidence_stopped reason=disabled scrubbed_records=4"},
        {"no scrub", "session-1", 0, "event=platform_evidence_stopped reason=disabled no_scrub"},
        {"scrub failed", "session-1", 2,
         "event=platform_evidence_stopped reason=disabled scrub_failed code=domain=CaptureClientCore.CaptureSpoolError "
         "code=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::plain});
        auto scrubbing = std::make_shared<ScrubbingSpool>();
        scrubbing->fails = row.spool == 2;
        // Both places are set before the start: the configuration is what the controller uses, and
        // the bundle's pointer keeps the test helpers on the same spool.
        if (row.spool != 0) {
            bundle.spool = scrubbing;
            bundle.configuration.spool = scrubbing;
        }
        std::vector<std::pair<bool, std::optional<std::string>>> accepting;
        auto hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
        bundle.configuration.platformCueHub = hub;
        auto controller = bundle.startedController();
        const CapturePlatformEvidenceStoppedMessage message{row.messageSession,
                                                            CapturePlatformEvidenceStoppedMessage::Reason::disabled};
        auto transport = bundle.transport;
        // The delivery reports true in each row, also for the message about another session: the
        // handler is installed and takes the message, then decides by its session id whether to
        // act on it.
        const bool delivered = bundle.run([transport, message]() -> awaitable<bool> {
            co_return co_await transport->deliverPlatformEvidenceStopped(message);
        });
        EXPECT_TRUE(delivered);
        const auto lines = bundle.diagnostics->details("platform_speakers");
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 tests for a prefix. In the failing row the text is checked up to
        // "code=" and the error's own wording after it is left open.
        if (row.spool == 2) {
            EXPECT_EQ(lines[0].rfind("event=platform_evidence_stopped reason=disabled scrub_failed code=", 0), 0u)
                << lines[0];
        } else {
            EXPECT_EQ(lines[0], row.line);
        }
        // A scrub is expected when the message names this session and the spool can scrub,
        // including the scrub that fails. The two checks after it, on the hub and the negotiated
        // version, hold in all the rows, so the log line and the scrub count are what tell an
        // ignored message from one acted on.
        const bool withdrawn = row.messageSession == "session-1";
        EXPECT_EQ(scrubbing->scrubbed.size(), withdrawn && row.spool != 0 ? 1u : 0u);
        EXPECT_FALSE(hub->isAccepting());
        EXPECT_FALSE(Probe::negotiatedVersions(bundle, controller).platformEvidenceVersion);
        bundle.finish(controller);
    }
}

TEST(CaptureSessionNegotiationTests, HandlersFollowWhatTheTransportOffers) {
    {
        SCOPED_TRACE("control without platform evidence");
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        // This fake lacks one of the optional transport interfaces. The controller has to find out
        // for each interface separately whether it is offered: a missing one must neither fail the
        // start nor keep the handler of the other from being installed.
        auto transport = std::make_shared<FakeCaptureGatewayTransportWithout<CaptureGatewayPlatformEvidenceTransport>>();
        bundle.configuration.transport = transport;
        auto controller = bundle.startedController();
        EXPECT_TRUE(transport->hasControlHandler());
        EXPECT_FALSE(transport->hasPlatformEvidenceStoppedHandler());
        bundle.finish(controller);
        EXPECT_FALSE(transport->hasControlHandler()) << "shutdown removes the handlers";
    }
    {
        SCOPED_TRACE("platform evidence without control");
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        auto transport = std::make_shared<FakeCaptureGatewayTransportWithout<CaptureGatewayControlTransport>>();
        bundle.configuration.transport = transport;
        auto controller = bundle.startedController();
        EXPECT_FALSE(transport->hasControlHandler());
        EXPECT_TRUE(transport->hasPlatformEvidenceStoppedHandler());
        bundle.finish(controller);
    }
}

// ---- the stopped session's drain ------------------------------------------------------------

TEST(CaptureSessionStoppedDrainTests, OwedFramesGoOutInBatchesOfAtMost32ThenTheSessionIsFinalized) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
    std::vector<int64_t> microphone;
    // Forty frames in a row exceed one batch and go out as 32 and 8. The meeting audio owes 1, 2,
    // 3 and 5, so its batch ends before the jump and 5 goes out alone, giving 3 and 1. A hole in
    // what is owed splits the batches but does not stop the drain.
    for (int64_t sequence = 1; sequence <= 40; ++sequence) microphone.push_back(sequence);
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, microphone);
    owe(bundle, "meeting-1", CaptureSourceKind::meetingAudio, 1, {1, 2, 3, 5});  // 4 is missing
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    std::vector<size_t> sizes;
    for (const auto& call : bundle.transport->batches.calls()) sizes.push_back(std::get<0>(call).frames.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{32, 8, 3, 1})) << "a batch stops at a sequence jump";
    EXPECT_TRUE(bundle.spool->records.empty()) << "every owed frame acknowledged";
    // One connection serves both sources and all four batches. The finalization request is sent
    // once, when the spool holds no owed frames any more.
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 1u);
    EXPECT_EQ(std::get<0>(*bundle.transport->handshakes.lastCall()).hasPendingLocalAudio, true);
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    const auto acknowledged = bundle.spool->acknowledgements;
    ASSERT_FALSE(acknowledged.empty());
    // The sources are drained one after the other, the microphone first, so the last
    // acknowledgement belongs to the meeting audio and reaches its frame 5 beyond the hole.
    EXPECT_EQ(acknowledged.back().sourceId, "meeting-1");
    EXPECT_EQ(acknowledged.back().sequence, 5);
    EXPECT_TRUE(bundle.diagnostics->details("stopped_drain").empty()) << "nothing is logged on success";
    bundle.finish(controller);
}

TEST(CaptureSessionStoppedDrainTests, HandshakeStopAcknowledgementReleasesWhatTheGatewayHolds) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::remoteStop));
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3, 4, 5});
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        // Passing an empty capabilities object, and not nullopt, makes the optional hold a value,
        // which the next line needs in order to set the batch version through it.
        CaptureHandshakeResponse response = activeResponse(request, CaptureGatewayCapabilities{});
        response.capabilities->frameBatchVersion = 1;
        response.state = CaptureSessionState::stopping;
        response.stopRequested = true;
        CaptureStopControlMessage control;
        control.sessionId = request.sessionId;
        control.finalization = CaptureStopFinalization::awaitingClientStop;
        // The acknowledgement inside the stop control covers mic-1 of epoch 1 through sequence 3,
        // and its event id names that same frame. The client has to apply it before it builds the
        // first batch, otherwise frames 1 to 3 would be sent again.
        control.acknowledgement =
            CaptureIngestAck("ack", 1, request.sessionId, "mic-1", 3, 3, CaptureEventIdentity::make("session-1", "mic-1", 1, 3));
        response.control = control;
        return response;
    });
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.error());
    const auto batches = bundle.transport->batches.calls();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(std::get<0>(batches[0]).frames.front().sequence, 4) << "the gateway already held 1 to 3";
    EXPECT_EQ(std::get<0>(batches[0]).frames.back().sequence, 5);
    // The five frames leave the spool in two steps: 1 to 3 through the acknowledgement in the
    // handshake, 4 and 5 through the one for the batch.
    EXPECT_TRUE(bundle.spool->records.empty());
    bundle.finish(controller);
}

TEST(CaptureSessionStoppedDrainTests, FailingSendsAreBoundedByTheRetryPolicy) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    storeStoppedSession(bundle, stoppedSession(CaptureSourcePlan::microphoneOnly), stopIntentOf(CaptureTerminationReason::explicitStop));
    // The bundle was built for both sources, so the configured sources and the plan are narrowed
    // together to match the stored session. The gateway also has to grant the microphone-only
    // capability, without which the handshake would not satisfy this plan.
    bundle.configuration.sources = {bundle.microphone};
    bundle.configuration.sourcePlan = CaptureSourcePlan::microphoneOnly;
    CaptureGatewayCapabilities granted;
    granted.microphoneOnlyVersion = 1;
    granted.frameBatchVersion = 1;
    answerHandshakesWith(bundle, granted);
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2});
    // An ignored message is an answer but not an acknowledgement of the batch, so each send fails
    // with acknowledgementMismatch without the transport throwing.
    bundle.transport->batches.setDefault([](const CaptureIngestFrameBatch&, const std::string&) {
        return CaptureGatewayMessage::ignored();
    });
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    // Four back-offs of 1000 ms fit exactly into this advance. The 2000 ms wait that follows
    // belongs to the finalization retry; it has begun but not run out when the checks are made.
    bundle.runtime().advance(4000);
    ASSERT_TRUE(task.isFinished());
    // Retry policy of 3 attempts: 4 sends, 3 re-handshakes after the first
    // connection, each back-off the delay of attempt 1.
    EXPECT_EQ(clientErrorCase(task.error()), Case::acknowledgementMismatch);
    EXPECT_EQ(bundle.transport->batches.callCount(), 4u);
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 4u);
    // The back-off stays at 1000 ms and does not grow, since each new connection counts its waits
    // from attempt 1 again. The limit comes from the number of failures, not from longer waits.
    EXPECT_EQ(bundle.retrySleeper->waits(), (std::vector<int64_t>{1000, 1000, 1000, 1000, 2000}))
        << "four back-offs, then the first finalization retry wait";
    const auto lines = bundle.diagnostics->details("stopped_drain");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "phase=send outcome=failure attempt=1 batch_size=2 first=1 code=acknowledgementMismatch");
    EXPECT_EQ(bundle.spool->records.size(), 2u) << "the spool keeps what was not delivered";
    EXPECT_TRUE(snapshotNow(bundle, controller).finalizationRetryScheduled);
    bundle.finish(controller);
}

// A stopped session owing mic-1 frames 1 to 3 to a gateway that takes
// batches and reports accepted and durable watermarks apart.
void oweThreeFramesToADualWatermarkGateway(CaptureSessionTestBundle& bundle) {
    // Dual watermarks are adopted when the client enables them and the gateway grants both the
    // version and durable ingress. Without any one of the three, the drain would not tell accepted
    // frames from durable ones, and the tests below would not reach the durable wait.
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    CaptureGatewayCapabilities granted;
    granted.frameBatchVersion = 1;
    granted.dualWatermarkVersion = 1;
    granted.durableIngress = true;
    answerHandshakesWith(bundle, granted);
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
}

TEST(CaptureSessionStoppedDrainTests, AcceptedButNotDurableIsWaitedForNotResent) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    oweThreeFramesToADualWatermarkGateway(bundle);
    // Accepted through 3, durable through nothing.
    bundle.transport->batches.setDefault([](const CaptureIngestFrameBatch& batch, const std::string&) {
        const CaptureIngestFrame& last = batch.frames.back();
        // The acknowledgement names the last frame of the batch but puts the durable watermark at
        // 0. With acceptedThrough at 3, the client may neither send the frames again nor remove
        // them from the spool: the gateway has them but could still lose them.
        CaptureIngestAck ack("ack", 1, last.sessionId, last.sourceId, last.sequence, 0, last.eventId);
        ack.acceptedThrough = last.sequence;
        ack.durableThrough = 0;
        return CaptureGatewayMessage::acknowledgement(ack);
    });
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(bundle.transport->batches.callCount(), 1u);
    // Pending counts the frames the spool still holds and unsent those the gateway has not
    // accepted yet. With 3 pending and 0 unsent there is nothing to send, so the drain waits.
    EXPECT_EQ(linesStartingWith(bundle, "stopped_drain", "phase=rebase"),
              std::vector<std::string>{"phase=rebase accepted=3 pending=3 unsent=0"});
    // Stepping to 9999 and then by 1 pins the durable wait to exactly 10000 ms. The 20000 ms
    // further down hold two more such waits, which makes three timeouts in all.
    bundle.runtime().advance(9999);
    EXPECT_TRUE(linesStartingWith(bundle, "stopped_drain", "phase=durable_wait").empty());
    bundle.runtime().advance(1);
    EXPECT_EQ(linesStartingWith(bundle, "stopped_drain", "phase=durable_wait"),
              std::vector<std::string>{"phase=durable_wait outcome=timeout waits=1 accepted=3 durable=0 pending=3"});
    // Each timeout re-hand-shakes; three in a row end the drain.
    bundle.runtime().advance(20000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(clientErrorCase(task.error()), Case::gatewayAcknowledgementTimeout);
    EXPECT_EQ(linesStartingWith(bundle, "stopped_drain", "phase=durable_wait").size(), 3u);
    // The session must not be finalized while accepted frames are not durable, so the drain ends
    // with a timeout and sends no finalization request.
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 0u);
    bundle.finish(controller);
}

TEST(CaptureSessionStoppedDrainTests, DurableProgressEndsTheWaitAndReleasesTheFrames) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    oweThreeFramesToADualWatermarkGateway(bundle);
    // Same answer as in the test before, given through the constructor: phase accepted, accepted
    // through 3, durable through 0.
    bundle.transport->batches.setDefault([](const CaptureIngestFrameBatch& batch, const std::string&) {
        const CaptureIngestFrame& last = batch.frames.back();
        return CaptureGatewayMessage::acknowledgement(CaptureIngestAck("ack", 1, last.sessionId, last.sourceId,
                                                                       last.sequence, 0, last.eventId,
                                                                       CaptureIngestAcknowledgementPhase::accepted,
                                                                       last.sequence, 0));
    });
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    // Well below the 10000 ms of the durable wait, so the drain is still parked and has not timed
    // out or made a new handshake when the progress arrives.
    bundle.runtime().advance(4000);
    EXPECT_FALSE(task.isFinished()) << "parked in the durable wait";
    // Raises the durable watermark from 0 to 3 for the same source and epoch, which covers all
    // three owed frames. One message is therefore enough to release them and let the drain go on
    // to the finalization.
    const CaptureIngestAck durable("ack", 1, "session-1", "mic-1", 3, 3,
                                   CaptureEventIdentity::make("session-1", "mic-1", 1, 3),
                                   CaptureIngestAcknowledgementPhase::durable, 3, 3);
    auto transport = bundle.transport;
    EXPECT_TRUE(bundle.run([transport, durable]() -> awaitable<bool> {
        // The token equals the one activeResponse() hands out, so the progress belongs to the
        // connection the drain is waiting on.
        co_return co_await transport->deliverDurableProgress(durable, std::string("token"));
    }));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    EXPECT_TRUE(bundle.spool->records.empty());
    EXPECT_EQ(bundle.transport->batches.callCount(), 1u) << "accepted frames are not sent again";
    EXPECT_TRUE(linesStartingWith(bundle, "stopped_drain", "phase=durable_wait").empty());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    bundle.finish(controller);
}


// Saving after an acknowledgement keeps a stop the stored record holds, and
// gives it its termination when the record had none.
TEST(CaptureSessionNegotiationTests, AcknowledgementSaveKeepsTheStoredStop) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    auto controller = bundle.startedController();
    // Changes the stored record behind the running controller, which was started without a stop.
    // The next save is then made from a state that knows no stop, and it must merge with what is
    // stored and not overwrite it.
    CaptureSessionPersistenceRecord record = *bundle.persistence->stored();
    record.stopIntent = stopIntentOf(CaptureTerminationReason::remoteStop, 777);
    record.termination.reset();
    bundle.persistence->store(record);
    CaptureAudioChunk chunk;
    chunk.data = std::vector<uint8_t>(3200, 7);
    chunk.sourceTimestampMs = 1000;
    ASSERT_TRUE(bundle.microphone->deliver(chunk));
    bundle.runtime().runUntilIdle();
    // Gives the delivery and the save that follows the acknowledgement time to run. The assertion
    // after it makes sure an acknowledgement did arrive; without one the stored stop would be
    // intact just because nothing was saved.
    bundle.runtime().advance(100);
    ASSERT_FALSE(bundle.spool->acknowledgements.empty()) << "the frame was delivered and acknowledged";
    const auto stored = bundle.persistence->stored();
    ASSERT_TRUE(stored && stored->stopIntent);
    // The request time 777 identifies the very stop that was stored, so a stop created anew would
    // be noticed. The termination was cleared above and is filled in from the reason of that stop.
    EXPECT_EQ(stored->stopIntent->requestedAtMs, 777);
    EXPECT_EQ(stored->termination, CaptureTerminationReason::remoteStop);
    bundle.finish(controller);
}


TEST(CaptureSessionNegotiationTests, AnOwedEpochIsNeverAdvertisedBelowWhatTheGatewayAccepted) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneOnly, Spool::gapTracking});
    CaptureGatewayCapabilities granted;
    granted.microphoneOnlyVersion = 1;
    granted.frameBatchVersion = 1;
    answerHandshakesWith(bundle, granted);
    // The live epoch is 3, while the two owed frames were captured under epoch 1. The first
    // handshake therefore names 1 and gets the one queued refusal; the second names 3 and is
    // accepted by the default answer.
    storeStoppedSession(bundle, stoppedSession(CaptureSourcePlan::microphoneOnly, CaptureSessionState::ended, 3),
                        stopIntentOf(CaptureTerminationReason::explicitStop));
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2});
    bundle.transport->handshakes.enqueueError(
        CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::staleSourceEpoch()));
    // Fails the first batch in a way that may be retried, which forces another handshake while the
    // epoch 1 frames are still owed. That is the moment when the client could wrongly go back to
    // advertising 1.
    bundle.transport->batches.enqueueError(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    // Lets the 1000 ms back-off after the failed send run out, so the third handshake takes place
    // and the batch is sent again.
    bundle.runtime().advance(1000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    const auto calls = bundle.transport->handshakes.calls();
    ASSERT_EQ(calls.size(), 3u) << "owed refused, live accepted, then the re-handshake after the failed send";
    EXPECT_EQ(std::get<0>(calls[0]).sources.front().sourceEpoch, 1);
    EXPECT_EQ(std::get<0>(calls[1]).sources.front().sourceEpoch, 3);
    EXPECT_EQ(std::get<0>(calls[2]).sources.front().sourceEpoch, 3) << "the gateway accepted 3 for this source";
    // The frames of epoch 1 are delivered over a connection that advertised epoch 3: falling back
    // to the live epoch changes what the handshake names and does not discard the owed audio.
    EXPECT_TRUE(bundle.spool->records.empty());
    bundle.finish(controller);
}

}  // namespace
