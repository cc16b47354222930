// What every applied handshake does to the live delivery that follows it:
// the delivery watchdog's windows start again at the new connection, so an
// outage is never counted as a stall of the connection that ended it; and
// what is sent afterwards carries the writer generation the gateway gave
// that connection, whichever path opened it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

int64_t livenessNowMs(const CaptureSessionTestBundle& bundle) {
    return static_cast<int64_t>(bundle.clocks.continuousClock()->nowNanoseconds() / 1'000'000);
}

void advanceInTicks(CaptureSessionTestBundle& bundle, int64_t milliseconds) {
    while (milliseconds > 0) {
        const int64_t step = std::min<int64_t>(milliseconds, 5000);
        bundle.clocks.advance(step);
        bundle.runtime().runUntilIdle();
        milliseconds -= step;
    }
}

// Dual watermarks over durable ingress, frame batches and gap reconciliation.
CaptureGatewayCapabilities durableIngress() {
    CaptureGatewayCapabilities capabilities;
    capabilities.dualWatermarkVersion = 1;
    capabilities.durableIngress = true;
    capabilities.frameBatchVersion = 1;
    capabilities.gapReconciliationVersion = 1;
    return capabilities;
}

// The gateway's answer for its n-th connection to the bundle's session:
// active, stream token "token-<n>", writer generation n, nothing of either
// source durable yet.
CaptureHandshakeResponse connectionAnswer(int64_t connection, CaptureGatewayCapabilities capabilities) {
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = "session-1";
    response.writerGeneration = connection;
    response.sessionToken = "token-" + std::to_string(connection);
    response.state = CaptureSessionState::active;
    response.capabilities = capabilities;
    response.acknowledgements = {{"mic-1", 0}, {"meeting-1", 0}};
    return response;
}

CaptureGatewayMessage acceptedOnly(const CaptureIngestFrame& frame) {
    return CaptureGatewayMessage::acknowledgement(CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId,
                                                                   frame.sequence, 0, frame.eventId,
                                                                   CaptureIngestAcknowledgementPhase::accepted,
                                                                   frame.sequence, 0));
}

// The gateway accepts every batch and frame and makes nothing durable in its
// answer: durability comes later, as durable progress.
void acceptFramesWithoutDurability(CaptureSessionTestBundle& bundle) {
    bundle.transport->batches.setDefault(
        [](const CaptureIngestFrameBatch& batch, const std::string&) { return acceptedOnly(batch.frames.back()); });
    bundle.transport->messages.setDefault(
        [](const CaptureIngestFrame& frame, const std::string&) { return acceptedOnly(frame); });
}

CaptureIngestAck durableThrough(const CaptureIngestFrame& frame) {
    return CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                            CaptureIngestAcknowledgementPhase::durable, frame.sequence, frame.sequence);
}

// ---- the delivery windows ----------------------------------------------------------------

// The gateway stops answering at 8 s; the reconnect begun then gets its
// answer only at 37 s, past the 35 s the watchdog allows a window without
// durable progress (no live policy); durability comes 4 s after the new
// connection accepted the owed frame. The new connection holds: no stall,
// no further handshake, and the audio captured afterwards goes out live on it.
TEST(CaptureSessionHandshakeAdoptionTests, AReconnectAfterALongOutageHoldsAndLiveDeliveryGoesOn) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    bundle.transport->handshakes.enqueueValue(connectionAnswer(1, durableIngress()));
    acceptFramesWithoutDurability(bundle);
    auto controller = bundle.startedController();
    ASSERT_TRUE(bundle.microphone->deliver(audioChunkAt(0)));
    bundle.runtime().runUntilIdle();
    ASSERT_EQ(bundle.transport->batches.callCount(), 1u) << "the first frame went out, accepted, not durable";

    // The first tick opens the microphone's window at 5 s.
    advanceInTicks(bundle, 5000);
    const int64_t windowOpenedMs = livenessNowMs(bundle);
    EXPECT_EQ(Probe::deliveryWindowStartMs(bundle, controller, "mic-1"), windowOpenedMs);

    // 8 s: the gateway stops answering; the reconnect's handshake hangs.
    advanceInTicks(bundle, 3000);
    auto outage = bundle.transport->handshakes.enqueueSuspended();
    auto reconnect = spawnReconnect(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(outage.isWaiting());

    // 37 s: the gateway answers; the owed frame goes out on the new connection.
    advanceInTicks(bundle, 29000);
    EXPECT_EQ(bundle.diagnostics->count("delivery_stall"), 0u) << "no window is judged while the reconnect runs";
    const size_t batchesBefore = bundle.transport->batches.callCount();
    outage.resolve(connectionAnswer(2, durableIngress()));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(reconnect.isFinished());
    EXPECT_FALSE(reconnect.error());
    const int64_t handshakeAppliedMs = livenessNowMs(bundle);
    EXPECT_EQ(Probe::deliveryWindowStartMs(bundle, controller, "mic-1"), handshakeAppliedMs)
        << "the applied handshake starts the window again";
    const auto resent = bundle.transport->batches.calls();
    ASSERT_GT(resent.size(), batchesBefore) << "the owed frame went out again on the new connection";
    EXPECT_EQ(std::get<1>(resent.back()), "token-2");
    const CaptureIngestFrame owed = std::get<0>(resent.back()).frames.back();

    // 40 s: 35 s after the window the outage left, 3 s after the handshake.
    advanceInTicks(bundle, 3000);
    EXPECT_EQ(bundle.diagnostics->count("delivery_stall"), 0u)
        << "no stall is counted over a window older than the last applied handshake";
    EXPECT_EQ(Probe::gatewaySessionToken(bundle, controller), "token-2") << "the working connection is kept";

    // 41 s: durability, late; then live audio goes out on the same connection.
    advanceInTicks(bundle, 1000);
    auto transport = bundle.transport;
    EXPECT_TRUE(bundle.run([transport, owed]() -> awaitable<bool> {
        co_return co_await transport->deliverDurableProgress(durableThrough(owed), std::string("token-2"));
    }));
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(bundle.microphone->deliver(audioChunkAt(41000)));
    bundle.runtime().runUntilIdle();
    const auto live = bundle.transport->batches.calls();
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(std::get<1>(live.back()), "token-2");
    EXPECT_EQ(std::get<0>(live.back()).frames.back().sequence, owed.sequence + 1) << "the live frame went out";

    advanceInTicks(bundle, 10000);
    EXPECT_EQ(bundle.diagnostics->count("delivery_stall"), 0u);
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 2u) << "the connection that ended the outage was never replaced";
    EXPECT_EQ(Probe::gatewaySessionToken(bundle, controller), "token-2");
    bundle.finish(controller);
}

// Each way a running session opens a new connection applies its handshake
// through the same step, and each starts every window again. The session
// owes one accepted frame that never becomes durable; the window opened at
// 5 s, the new connection comes at 30 s.
TEST(CaptureSessionHandshakeAdoptionTests, EveryAppliedHandshakeStartsTheDeliveryWindowsAgain) {
    enum class Path { reconnect, credentialRotation, sourceReplacement, stoppedSession };
    struct Row {
        const char* name;
        Path path;
    };
    const Row rows[] = {
        {"reconnect", Path::reconnect},
        {"credential rotation", Path::credentialRotation},
        {"source replacement", Path::sourceReplacement},
        {"stopped session's connection", Path::stoppedSession},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        bundle.configuration.enabledClientCapabilities = enabled;
        auto connections = std::make_shared<std::atomic<int64_t>>(0);
        bundle.transport->handshakes.setDefault(
            [connections](const CaptureHandshakeRequest&, const std::string&, const int64_t&) {
                return connectionAnswer(++*connections, durableIngress());
            });
        acceptFramesWithoutDurability(bundle);
        auto authority = std::make_shared<ScriptedCredentialAuthority>();
        std::optional<int64_t> expiresAt;
        if (row.path == Path::credentialRotation) {
            // Renewed 60 s before it expires: at 30 s.
            bundle.configuration.credentialRotator = authority;
            expiresAt = bundle.clocks.wallClock()->nowMilliseconds() + 90000;
            authority->rotations.enqueueValue(ScriptedCredentialAuthority::renewed(
                "bearer-2", bundle.clocks.wallClock()->nowMilliseconds() + 3'600'000));
        }
        const CaptureHandoff handoff("session-1", "meeting-1", "bearer-1", std::nullopt, expiresAt,
                                     {"handshake", "stream", "rotate", "stop"});
        auto controller = bundle.makeController();
        auto started = bundle.runtime().spawn([controller, handoff]() -> awaitable<void> {
            co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery);
        });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(started.isFinished());
        ASSERT_FALSE(started.error());
        ASSERT_TRUE(bundle.microphone->deliver(audioChunkAt(0)));
        bundle.runtime().runUntilIdle();

        advanceInTicks(bundle, 5000);
        const int64_t windowOpenedMs = livenessNowMs(bundle);
        ASSERT_EQ(Probe::deliveryWindowStartMs(bundle, controller, "mic-1"), windowOpenedMs);
        advanceInTicks(bundle, 25000);
        const int64_t connectedMs = livenessNowMs(bundle);

        std::optional<CaptureFoundation::CaptureTask<void>> task;
        std::optional<CaptureFoundation::CaptureTask<int64_t>> restart;
        switch (row.path) {
            case Path::reconnect:
                task = spawnReconnect(bundle, controller);
                break;
            case Path::credentialRotation:
                break;  // the rotation came due at 30 s
            case Path::sourceReplacement:
                restart = bundle.runtime().spawn([controller]() -> awaitable<int64_t> {
                    co_return co_await controller->restartSource(CaptureSourceKind::meetingAudio);
                });
                break;
            case Path::stoppedSession:
                task = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->stop(); });
                break;
        }
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(bundle.transport->handshakes.callCount(), 2u) << "one new connection";
        if (row.path == Path::credentialRotation) {
            EXPECT_EQ(std::get<1>(bundle.transport->handshakes.calls().back()), "bearer-2");
        }
        if (row.path == Path::reconnect) {
            EXPECT_TRUE(task->isFinished());
            EXPECT_FALSE(task->error());
        }
        if (restart) {
            EXPECT_TRUE(restart->isFinished());
            EXPECT_FALSE(restart->error());
        }
        EXPECT_EQ(Probe::deliveryWindowStartMs(bundle, controller, "mic-1"), connectedMs)
            << "the window opened at " << windowOpenedMs << " runs from the new connection";
        bundle.finish(controller);
    }
}

// ---- the writer generation ----------------------------------------------------------------

// A gateway that gives each connection a writer generation of its own (and
// dual watermarks, frame batches, gaps and source freshness), and refuses,
// as "stale_writer", a frame, gap or freshness update stamped with any other
// than its latest connection's.
struct GenerationCheckingGateway {
    explicit GenerationCheckingGateway(CaptureSessionTestBundle& bundle)
        : connections(std::make_shared<std::atomic<int64_t>>(0)) {
        CaptureGatewayCapabilities capabilities;
        capabilities.frameBatchVersion = 1;
        capabilities.gapReconciliationVersion = 1;
        capabilities.sourceFreshnessVersion = 1;
        capabilities.dualWatermarkVersion = 1;
        capabilities.durableIngress = true;
        auto current = connections;
        bundle.transport->handshakes.setDefault(
            [current, capabilities](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
                const int64_t connection = ++*current;
                CaptureHandshakeResponse response = activeResponse(request, "token-" + std::to_string(connection),
                                                                   capabilities);
                response.writerGeneration = connection;
                return response;
            });
        const auto check = [current](int64_t writerGeneration) {
            if (writerGeneration != current->load()) {
                throw CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::staleWriter());
            }
        };
        bundle.transport->batches.setDefault([check](const CaptureIngestFrameBatch& batch, const std::string&) {
            for (const CaptureIngestFrame& frame : batch.frames) check(frame.writerGeneration);
            const CaptureIngestFrame& last = batch.frames.back();
            return CaptureGatewayMessage::acknowledgement(durableThrough(last));
        });
        bundle.transport->messages.setDefault([check](const CaptureIngestFrame& frame, const std::string&) {
            check(frame.writerGeneration);
            return CaptureGatewayMessage::acknowledgement(durableThrough(frame));
        });
        bundle.transport->gaps.setDefault([check](const CaptureGapRequest& gap, const std::string&) {
            check(gap.writerGeneration);
            return CaptureGapAcknowledgement::answering(gap);
        });
        bundle.transport->freshness.setDefault([check](const CaptureSourceFreshnessUpdate& update, const std::string&) {
            check(update.writerGeneration);
            return std::monostate{};
        });
    }

    std::shared_ptr<std::atomic<int64_t>> connections;
};

template <class Calls, class Generation>
std::vector<int64_t> generationsFrom(const Calls& calls, size_t first, Generation generation) {
    std::vector<int64_t> generations;
    for (size_t at = first; at < calls.size(); ++at) generation(std::get<0>(calls[at]), generations);
    return generations;
}

// After the app restarts the microphone, its new connection has writer
// generation 2: the gap the microphone owes, the meeting audio's next frame
// and the freshness update that announces the new instance all carry 2. The
// gateway takes each of them on that connection: no further handshake, and
// nothing of the connection is fenced as a replaced one.
TEST(CaptureSessionHandshakeAdoptionTests, AReplacementStampsWhatFollowsWithItsConnectionsWriterGeneration) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    bundle.configuration.liveTransportPolicy = CaptureLiveTransportPolicy::make(
        5000, 30000, 60000, CaptureOldAudioDisposition::deferForRepair,
        CaptureAmbiguousConsumptionDisposition::deferForRepair);
    CaptureClientCapabilities enabled;
    enabled.sourceFreshnessVersion = 1;
    enabled.dualWatermarkVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    GenerationCheckingGateway gateway(bundle);
    auto controller = bundle.startedController();
    ASSERT_TRUE(bundle.meetingAudio->deliver(audioChunkAt(0)));
    bundle.runtime().runUntilIdle();
    ASSERT_EQ(bundle.transport->batches.callCount(), 1u);
    EXPECT_EQ(std::get<0>(bundle.transport->batches.calls()[0]).frames[0].writerGeneration, 1);

    // The spool gave up two microphone frames while they waited: the
    // microphone owes a gap over them, which its next drain sends.
    bundle.spool->unreportedGaps.push_back(CaptureSessionGap{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 1,
                                                             2, 0, 200, CaptureGapReason::spoolFull});
    const size_t batchesBefore = bundle.transport->batches.callCount();
    const size_t messagesBefore = bundle.transport->messages.callCount();
    const size_t freshnessBefore = bundle.transport->freshness.callCount();
    auto restart = bundle.runtime().spawn([controller]() -> awaitable<int64_t> {
        co_return co_await controller->restartSource(CaptureSourceKind::microphone);
    });
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(restart.isFinished());
    EXPECT_FALSE(restart.error());
    ASSERT_TRUE(bundle.meetingAudio->deliver(audioChunkAt(100)));
    bundle.runtime().runUntilIdle();

    EXPECT_EQ(bundle.transport->handshakes.callCount(), 2u) << "the replacement's handshake, and no other";
    const auto frameGenerations = [](const auto& sent, std::vector<int64_t>& into) {
        if constexpr (std::is_same_v<std::decay_t<decltype(sent)>, CaptureIngestFrameBatch>) {
            for (const CaptureIngestFrame& frame : sent.frames) into.push_back(frame.writerGeneration);
        } else {
            into.push_back(sent.writerGeneration);
        }
    };
    std::vector<int64_t> frames = generationsFrom(bundle.transport->batches.calls(), batchesBefore, frameGenerations);
    const std::vector<int64_t> singles =
        generationsFrom(bundle.transport->messages.calls(), messagesBefore, frameGenerations);
    frames.insert(frames.end(), singles.begin(), singles.end());
    EXPECT_EQ(frames, std::vector<int64_t>{2}) << "the meeting audio's next frame";
    EXPECT_EQ(generationsFrom(bundle.transport->gaps.calls(), 0, frameGenerations), std::vector<int64_t>{2})
        << "the microphone's gap";
    const std::vector<int64_t> freshness =
        generationsFrom(bundle.transport->freshness.calls(), freshnessBefore, frameGenerations);
    ASSERT_FALSE(freshness.empty()) << "the new instance was announced";
    EXPECT_EQ(freshness, std::vector<int64_t>(freshness.size(), 2));
    EXPECT_EQ(bundle.diagnostics->count("delivery_fence"), 0u);
    EXPECT_EQ(bundle.diagnostics->count("capture_freshness_send"), 0u) << "no update was refused";
    EXPECT_TRUE(bundle.spool->unreportedGaps.empty()) << "the gateway took the gap";
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->writerGeneration, 2);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::active);
    ASSERT_TRUE(bundle.persistence->stored());
    EXPECT_EQ(bundle.persistence->stored()->session.writerGeneration, 2) << "the saved session holds it too";
    bundle.finish(controller);
}

}  // namespace
