// A stopped session's owed audio delivered to the loopback gateway peer over
// real sockets, on real threads: every owed frame made durable on a fresh
// connection, then the session finalized.

#include <gtest/gtest.h>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;

// Seeds the state a stopped session leaves behind, 370 spooled records and a stored stop intent,
// then runs one finalizeStoppedSession call to its end. The result is checked from three sides:
// what the peer accepted, what the controller reports, and what is left in the spool.
TEST(CaptureSessionStoppedDrainPeerTests, EveryOwedFrameIsDeliveredThenTheSessionIsFinalized) {
    // Each pass builds its own peer, runtime, spool and controller, so the counts of one handshake
    // and one finalization start from zero even though both passes use the same session id.
    for (bool dualWatermarks : {false, true}) {
        SCOPED_TRACE(dualWatermarks ? "dual watermarks" : "single watermark");
        CaptureTools::CaptureGatewayPeerOptions options;
        options.grantDualWatermarks = dualWatermarks;
        // Declared before the runtime, transport and controller, so it is destroyed after them and
        // its socket endpoint outlasts everything that may still talk to it.
        CaptureTools::CaptureGatewayPeer peer(options);
        CaptureFoundation::CaptureRuntime runtime(4);
        CaptureHTTPClientConfiguration http;
        http.tls.trustSystemRoots = false;
        auto transport = URLSessionCaptureGatewayTransport::create(
            runtime, *CaptureFoundation::Url::parse(peer.baseURL()), CaptureHTTPClient(runtime, http), std::nullopt);

        auto spool = std::make_shared<InMemoryGapTrackingSpool>();
        auto persistence = std::make_shared<ScriptedSessionPersistence>();
        auto sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
        CaptureSessionController::Configuration configuration;
        configuration.sources = {std::make_shared<FakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone),
                                 std::make_shared<FakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio)};
        configuration.identityStore = std::make_shared<FakeIdentityStore>();
        configuration.transport = transport;
        configuration.persistence = persistence;
        configuration.clock = std::make_shared<SystemCaptureClock>();
        configuration.monotonicClock = std::make_shared<SystemCaptureMonotonicClock>();
        configuration.livenessClock = std::make_shared<SystemCaptureContinuousClock>();
        configuration.spool = spool;
        configuration.retrySleeper = sleeper;
        configuration.initialHandshakeRetrySleeper = sleeper;
        configuration.controlPollSleeper = sleeper;
        // The mode is switched on at both ends: the peer's option grants it and the client must
        // enable it here. In the first pass the configuration keeps its default capabilities.
        if (dualWatermarks) {
            CaptureClientCapabilities enabled;
            enabled.dualWatermarkVersion = 1;
            configuration.enabledClientCapabilities = enabled;
        }

        CaptureSessionPersistenceRecord record;
        record.session = stoppedSession();
        record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
        record.stopIntent = stopIntentOf(CaptureTerminationReason::explicitStop);
        record.termination = CaptureTerminationReason::explicitStop;
        persistence->store(record);
        // The spool gets the same stop intent as the persisted record, so both stores agree on how
        // session-1 ended.
        spool->stops["session-1"] = *record.stopIntent;
        // Sequences run from 1 without gaps, and the two sources have different lengths, 300 and
        // 70, so a mix-up between their watermarks would show in the checks below.
        for (int64_t sequence = 1; sequence <= 300; ++sequence) {
            spool->records.push_back(spooledRecord("mic-1", CaptureSourceKind::microphone, 1, sequence));
        }
        for (int64_t sequence = 1; sequence <= 70; ++sequence) {
            spool->records.push_back(spooledRecord("meeting-1", CaptureSourceKind::meetingAudio, 1, sequence));
        }

        auto controller = CaptureSessionController::create(runtime, configuration);
        // Blocks the test thread until finalization completes, so the peer can be queried straight
        // afterwards without polling.
        runtime.blockOn([controller]() -> awaitable<void> {
            co_await controller->finalizeStoppedSession(CaptureSessionTestBundle::handoff());
        });
        EXPECT_EQ(peer.acceptedThrough("session-1", "mic-1"), 300);
        EXPECT_EQ(peer.acceptedThrough("session-1", "meeting-1"), 70);
        const auto handshakes = peer.handshakes();
        // A failed ASSERT_EQ leaves the test body, which keeps the index below from reading an
        // empty list. A second handshake would also fail here.
        ASSERT_EQ(handshakes.size(), 1u);
        EXPECT_EQ(handshakes[0].hasPendingLocalAudio, true);
        const auto finalizations = peer.finalizations();
        ASSERT_EQ(finalizations.size(), 1u);
        EXPECT_EQ(finalizations[0].sessionId, "session-1");
        const CaptureClientSnapshot snapshot =
            runtime.blockOn([controller]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_FALSE(snapshot.finalizationPending);
        // Only durable acknowledgements release the spool.
        const size_t left = runtime.blockOn([controller, spool]() -> awaitable<size_t> {
            // The snapshot value is discarded; only the wait for it matters.
            co_await controller->snapshot();  // after the controller's last turn
            co_return spool->records.size();
        });
        // The accepted watermarks alone would not show this: all 370 records must also have been
        // removed locally.
        EXPECT_EQ(left, 0u);
        // Runs while the runtime still exists, before the pass's objects are destroyed in reverse
        // order of declaration.
        runtime.blockOn([controller]() -> awaitable<void> { co_await controller->shutdown(); });
    }
}

}  // namespace
