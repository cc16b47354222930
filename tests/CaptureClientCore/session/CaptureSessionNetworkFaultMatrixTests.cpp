// The network fault matrix: a two-source session over the real gateway
// transport against the loopback gateway peer, whose replies are dropped,
// delayed, duplicated, reordered or whose connection closes mid-batch at
// seeded places. Every run must deliver every frame, release none before
// the peer holds it, and hand-shake a bounded number of times.
//
// Virtual time moves only while nothing is in flight between the client and
// the peer (see ClientAndPeerTraffic): an answer the peer sends, however
// slowly it gets there on a busy machine, arrives before the client's
// time-out for it can fire, and a dropped one times out on virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <sstream>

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
using CaptureTools::CaptureGatewayPeerStreamTraffic;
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

// What the client did on one stream socket. The transport calls the socket
// on the test thread; atomics keep any other caller safe.
struct ClientSocketTraffic {
    std::string tag;
    std::atomic<bool> resumed = false;
    // Cancelled by the client, or a send or receive failed: nothing more
    // is awaited on it.
    std::atomic<bool> finished = false;
    std::atomic<int64_t> sendsBegun = 0;
    std::atomic<int64_t> received = 0;
};

// The client layer's socket, counting what passes through it.
class CountingWebSocketTask final : public CaptureWebSocketTask {
public:
    CountingWebSocketTask(std::shared_ptr<CaptureWebSocketTask> inner, std::shared_ptr<ClientSocketTraffic> traffic)
        : inner_(std::move(inner)), traffic_(std::move(traffic)) {}

    void resume() override {
        traffic_->resumed = true;
        inner_->resume();
    }
    void cancel(int64_t closeCode, std::optional<std::string> reason) override {
        traffic_->finished = true;
        inner_->cancel(closeCode, std::move(reason));
    }
    boost::asio::awaitable<void> send(CaptureWebSocketMessage message) override {
        traffic_->sendsBegun += 1;
        std::exception_ptr failure;
        try {
            co_await inner_->send(std::move(message));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        traffic_->finished = true;
        std::rethrow_exception(failure);
    }
    boost::asio::awaitable<CaptureWebSocketMessage> receive() override {
        std::exception_ptr failure;
        CaptureWebSocketMessage message;
        try {
            message = co_await inner_->receive();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            traffic_->finished = true;
            std::rethrow_exception(failure);
        }
        traffic_->received += 1;
        co_return message;
    }
    void capturePing(PongReceiveHandler pongReceiveHandler) override { inner_->capturePing(std::move(pongReceiveHandler)); }

private:
    std::shared_ptr<CaptureWebSocketTask> inner_;
    std::shared_ptr<ClientSocketTraffic> traffic_;
};

// The client's HTTP exchanges and stream sockets, counted, beside what the
// peer saw on each stream. Each socket carries a header of its own so that
// its stream at the peer is found exactly.
class ClientAndPeerTraffic {
public:
    static constexpr std::string_view tagHeader = "X-Capture-Test-Socket";

    ClientAndPeerTraffic(CaptureHTTPClient client, const CaptureGatewayPeer& peer)
        : client_(std::move(client)), peer_(peer) {}

    URLSessionCaptureGatewayTransport::LoadData loadData() {
        return [this](CaptureHTTPRequest request) { return load(std::move(request)); };
    }

    URLSessionCaptureGatewayTransport::MakeWebSocketTask makeWebSocketTask() {
        return [this](CaptureHTTPRequest request) -> std::shared_ptr<CaptureWebSocketTask> {
            auto traffic = std::make_shared<ClientSocketTraffic>();
            traffic->tag = std::to_string(sockets_.size() + 1);
            request.setHeader(tagHeader, traffic->tag);
            sockets_.push_back(traffic);
            return std::make_shared<CountingWebSocketTask>(client_.makeWebSocketTask(std::move(request)), traffic);
        };
    }

    // True when nothing is in flight: no HTTP exchange runs, and on every
    // socket the client still uses the stream is open at the peer, the peer
    // handled every message the client began to send, the client took
    // every message the peer queued, and no scripted delay runs. What the
    // client waits for then comes only from its own timers (a dropped
    // answer's time-out, a back-off), so virtual time may move.
    bool atRest() const { return inFlight().empty(); }

    // What is in flight, for a failure message (empty at rest).
    std::string inFlight() const {
        std::ostringstream out;
        if (exchangesRunning_ > 0) out << exchangesRunning_ << " HTTP exchange(s) running; ";
        const std::vector<CaptureGatewayPeerStreamTraffic> streams = peer_.streamTraffic();
        for (const auto& socket : sockets_) {
            if (!socket->resumed || socket->finished) continue;
            const CaptureGatewayPeerStreamTraffic* stream = nullptr;
            for (const auto& candidate : streams) {
                for (const auto& [name, value] : candidate.upgradeHeaders) {
                    if (name == tagHeader && value == socket->tag) stream = &candidate;
                }
            }
            if (!stream) {
                out << "socket " << socket->tag << " opening; ";
            } else if (stream->ending) {
                out << "socket " << socket->tag << " ended at the peer, not yet at the client; ";
            } else if (stream->messagesHandled != socket->sendsBegun || stream->messagesSent != socket->received ||
                       stream->delayedAnswers > 0) {
                out << "socket " << socket->tag << ": sent " << socket->sendsBegun << ", handled "
                    << stream->messagesHandled << ", answered " << stream->messagesSent << ", received "
                    << socket->received << ", delayed " << stream->delayedAnswers << "; ";
            }
        }
        return out.str();
    }

private:
    boost::asio::awaitable<CaptureHTTPResponse> load(CaptureHTTPRequest request) {
        exchangesRunning_ += 1;
        std::exception_ptr failure;
        CaptureHTTPResponse response;
        try {
            response = co_await client_.load(std::move(request));
        } catch (...) {
            failure = std::current_exception();
        }
        exchangesRunning_ -= 1;
        if (failure) std::rethrow_exception(failure);
        co_return response;
    }

    CaptureHTTPClient client_;
    const CaptureGatewayPeer& peer_;
    std::atomic<int64_t> exchangesRunning_ = 0;
    std::vector<std::shared_ptr<ClientSocketTraffic>> sockets_;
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
    ClientAndPeerTraffic traffic(CaptureHTTPClient(bundle.runtime(), http), peer);
    // The standard construction, with the batch-turn deadline on the
    // virtual clock too.
    auto transport = URLSessionCaptureGatewayTransport::create(
        bundle.runtime(), *CaptureFoundation::Url::parse(peer.baseURL() + "/gw/"), traffic.loadData(),
        traffic.makeWebSocketTask(), std::nullopt, URLSessionCaptureGatewayTransport::defaultFinalizationTimeoutMilliseconds,
        std::nullopt, URLSessionCaptureGatewayTransport::defaultBatchTurnWaitTimeoutMilliseconds,
        bundle.clocks.monotonicClock());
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
    // 100 ms of virtual time, a millisecond at a time, each once nothing is
    // in flight. The real-time bound only turns a run that never comes to
    // rest (a fault) into a failure rather than a hang.
    bool rested = true;
    const auto settle = [&]() {
        for (int step = 0; step < 100 && rested; ++step) {
            rested = bundle.runtime().runUntil([&]() { return traffic.atRest(); }, std::chrono::seconds(120));
            if (!rested) ADD_FAILURE() << "client and peer never came to rest: " << traffic.inFlight();
            bundle.runtime().advance(1);
        }
    };
    for (int64_t at = 0; at < result.framesPerSource && rested; ++at) {
        bundle.microphone->deliver(chunk(at * 100));
        bundle.meetingAudio->deliver(chunk(at * 100));
        settle();
    }
    const auto delivered = [&]() {
        return peer.acceptedThrough("session-1", "mic-1") >= result.framesPerSource &&
               peer.acceptedThrough("session-1", "meeting-1") >= result.framesPerSource && spool->records.empty();
    };
    for (int round = 0; round < 1500 && rested && !delivered(); ++round) settle();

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
