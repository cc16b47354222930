// The network fault matrix: a two-source session over the real gateway
// transport against the loopback gateway peer, whose replies are dropped,
// delayed, duplicated, reordered or whose connection closes mid-batch at
// seeded places. Every run must deliver every frame, release none before
// the peer holds it, and hand-shake a bounded number of times.

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "foundation/Url.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using CaptureTools::CaptureGatewayPeer;
using CaptureTools::CaptureGatewayPeerOptions;
using CaptureTools::CaptureGatewayPeerReply;
using Kind = CaptureGatewayPeerReply::Kind;

// The in-memory spool that checks, at each release, that the peer already
// holds the record released.
class PeerCheckedSpool final : public InMemoryCaptureAudioSpool {
public:
    explicit PeerCheckedSpool(const CaptureGatewayPeer& peer) : peer_(peer) {}
    void acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) override {
        if (peer_.acceptedThrough(acknowledgement.sessionId, acknowledgement.sourceId) < acknowledgement.sequence) {
            releasedEarly += 1;
        }
        InMemoryCaptureAudioSpool::acknowledge(acknowledgement);
    }
    int64_t releasedEarly = 0;

private:
    const CaptureGatewayPeer& peer_;
};

CaptureAudioChunk chunk(int64_t timestampMs) {
    CaptureAudioChunk value;
    value.data = std::vector<uint8_t>(3200, 3);
    value.sourceTimestampMs = timestampMs;
    return value;
}

struct MatrixRun {
    int64_t framesPerSource = 0;
    int64_t releasedEarly = 0;
    int64_t micAccepted = 0;
    int64_t meetingAccepted = 0;
    size_t pendingAfter = 0;
    size_t handshakes = 0;
    int64_t faults = 0;
};

MatrixRun runSession(Kind fault, uint32_t seed) {
    MatrixRun result;
    CaptureGatewayPeerOptions options;
    options.grantDualWatermarks = true;
    CaptureGatewayPeer peer(options);
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication,
                                     CaptureSessionTestBundle::Options::Spool::plain});
    auto spool = std::make_shared<PeerCheckedSpool>(peer);
    bundle.spool = spool;
    bundle.configuration.spool = spool;
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    bundle.configuration.retryPolicy = CaptureRetryPolicy(4, 200, 2000);

    CaptureHTTPClientConfiguration http;
    http.tls.trustSystemRoots = false;
    CaptureHTTPClient client(bundle.runtime(), http);
    auto transport = URLSessionCaptureGatewayTransport::create(
        bundle.runtime(), *CaptureFoundation::Url::parse(peer.baseURL() + "/gw/"), client, std::nullopt);
    bundle.transport.reset();
    bundle.configuration.transport = transport;

    // Faults at seeded places among the first stream requests.
    std::mt19937 random(seed);
    std::vector<CaptureGatewayPeerReply> replies(12, CaptureGatewayPeerReply::acknowledge());
    for (int at = 0; at < 3; ++at) {
        CaptureGatewayPeerReply reply = CaptureGatewayPeerReply::of(fault);
        if (fault == Kind::acknowledge) reply.delayMilliseconds = 5 + static_cast<int64_t>(random() % 20);
        replies[random() % replies.size()] = reply;
    }
    for (const CaptureGatewayPeerReply& reply : replies) result.faults += reply.kind == Kind::acknowledge ? 0 : 1;
    peer.queueReplies(replies);

    auto controller = bundle.makeController();
    auto started = bundle.runtime().spawn([controller]() -> boost::asio::awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
    });
    EXPECT_TRUE(bundle.runtime().runUntil([&]() { return started.isFinished(); }));
    EXPECT_FALSE(started.error());

    result.framesPerSource = 24;
    const auto settle = [&]() {
        bundle.runtime().runUntil([]() { return false; }, std::chrono::milliseconds(3));
        bundle.runtime().advance(100);
    };
    for (int64_t at = 0; at < result.framesPerSource; ++at) {
        bundle.microphone->deliver(chunk(at * 100));
        bundle.meetingAudio->deliver(chunk(at * 100));
        settle();
    }
    const auto delivered = [&]() {
        return peer.acceptedThrough("session-1", "mic-1") >= result.framesPerSource &&
               peer.acceptedThrough("session-1", "meeting-1") >= result.framesPerSource && spool->records.empty();
    };
    for (int round = 0; round < 1500 && !delivered(); ++round) settle();

    result.releasedEarly = spool->releasedEarly;
    result.micAccepted = peer.acceptedThrough("session-1", "mic-1");
    result.meetingAccepted = peer.acceptedThrough("session-1", "meeting-1");
    result.pendingAfter = spool->records.size();
    result.handshakes = peer.handshakes().size();

    auto shutdown = bundle.runtime().spawn([controller]() -> boost::asio::awaitable<void> { co_await controller->shutdown(); });
    bundle.runtime().runUntil([&]() { return shutdown.isFinished(); });
    auto closed = bundle.runtime().spawn([transport]() -> boost::asio::awaitable<void> { co_await transport->close(); });
    bundle.runtime().runUntil([&]() { return closed.isFinished(); });
    bundle.runtime().runUntil([&]() { return peer.openStreams() == 0; }, std::chrono::seconds(5));
    bundle.runtime().runUntil([]() { return false; }, std::chrono::milliseconds(2));
    return result;
}

TEST(CaptureSessionNetworkFaultMatrixTests, EveryFrameDeliveredNoneReleasedEarlyHandshakesBounded) {
    struct Row {
        const char* name;
        Kind fault;
    };
    const Row rows[] = {
        {"drop", Kind::drop},
        {"delay", Kind::acknowledge},
        {"duplicate", Kind::duplicate},
        {"reorder", Kind::holdForReorder},
        {"close mid-batch", Kind::closeConnection},
    };
    for (const Row& row : rows) {
        for (uint32_t seed : {11u, 23u, 37u}) {
            SCOPED_TRACE(std::string(row.name) + " seed " + std::to_string(seed));
            const MatrixRun run = runSession(row.fault, seed);
            EXPECT_EQ(run.micAccepted, run.framesPerSource) << "no microphone frame lost";
            EXPECT_EQ(run.meetingAccepted, run.framesPerSource) << "no meeting-audio frame lost";
            EXPECT_EQ(run.pendingAfter, 0u) << "every frame released once durable";
            EXPECT_EQ(run.releasedEarly, 0) << "no frame released before the peer held it";
            EXPECT_GE(run.handshakes, 1u);
            EXPECT_LE(run.handshakes, 1u + 2u * static_cast<size_t>(run.faults)) << "handshakes stay bounded";
        }
    }
}

}  // namespace
