// The gateway transport over the real client layer against the loopback
// gateway peer: handshakes, acknowledgements in both phases, scripted
// misbehaviour, ordering under concurrency, and TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/transport/CaptureTestCertificateAuthority.h"
#include "tests/support/transport/CaptureTransportTestDoubles.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTools;
using boost::asio::awaitable;
using CaptureFoundation::CaptureRuntime;
using CaptureFoundation::CaptureTask;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;

// The builders below and the peer calls in the tests share this one id, so that acceptedThrough,
// requestStop and the push calls address the session which the handshake opened.
constexpr const char* sessionId = "session-int-1";

// Both sources are declared with epoch 1, the epoch that frame() stamps on its frames. Unless dual
// watermarks are offered, capabilities stays unset rather than being sent with empty content.
CaptureHandshakeRequest handshakeRequest(bool offerDual = false) {
    CaptureHandshakeRequest request;
    request.sessionId = sessionId;
    request.meetingId = "meeting-1";
    request.sources = {CaptureSourceDescriptor{"mic", CaptureSourceKind::microphone, 1},
                       CaptureSourceDescriptor{"meeting", CaptureSourceKind::meetingAudio, 1}};
    if (offerDual) {
        CaptureClientCapabilities capabilities;
        capabilities.dualWatermarkVersion = 1;
        request.capabilities = capabilities;
    }
    return request;
}

// Derives the event id and the timestamp from the sequence, so a test can predict them: sequence 8
// of "mic" gives the event id "mic-8" and 160 ms. Any source id other than "mic" is treated as
// meeting audio.
CaptureIngestFrame frame(int64_t sequence, const std::string& sourceId = "mic") {
    CaptureIngestFrame frame;
    frame.sessionId = sessionId;
    frame.writerGeneration = 1;
    frame.sourceId = sourceId;
    frame.sourceKind = sourceId == "mic" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
    frame.sourceEpoch = 1;
    frame.sequence = sequence;
    frame.eventId = sourceId + "-" + std::to_string(sequence);
    frame.sourceTimestampMs = sequence * 20;
    frame.audioBase64 = "AAAAAAAAAAA=";
    return frame;
}

// Both ends are inclusive and the frames are in rising sequence order, so batch(1, 8) holds eight
// frames and its last event id is "mic-8". A first above last gives an empty batch.
CaptureIngestFrameBatch batch(int64_t first, int64_t last, const std::string& sourceId = "mic") {
    CaptureIngestFrameBatch batch;
    for (int64_t s = first; s <= last; ++s) batch.frames.push_back(frame(s, sourceId));
    return batch;
}

// Returns the error only when the task ended in a CaptureClientError. Success and any other
// exception type both give nullopt, so comparing the result with an expected error fails in either
// case. The callers finish the task first, because result() is read here without waiting.
template <class T>
std::optional<CaptureClientError> clientErrorOf(const CaptureTask<T>& task) {
    try {
        task.result();
    } catch (const CaptureClientError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// The transport on the virtual-time runtime, talking to a peer.
class PeerFixture : public ::testing::Test {
protected:
    // The order matters: the peer has to exist before its base URL can be read, and the client
    // before the transport that uses it. Handlers and scripted replies can be set once this
    // returns, since the handshake is a separate step.
    void start(CaptureGatewayPeerOptions options = {}, std::optional<std::string> rootPEM = std::nullopt,
               std::optional<std::string> host = std::nullopt) {
        peer = std::make_unique<CaptureGatewayPeer>(options);
        CaptureHTTPClientConfiguration configuration;
        // With the system roots off, a TLS peer can be accepted only through the root passed in as
        // rootPEM.
        configuration.tls.trustSystemRoots = false;
        if (rootPEM) configuration.tls.additionalTrustedRootsPEM = {*rootPEM};
        client.emplace(runtime, configuration);
        // The base URL carries a path here, while the ping test and ThreadedStream use the peer's
        // bare URL, so both shapes are exercised.
        transport = URLSessionCaptureGatewayTransport::create(runtime, *Url::parse(peer->baseURL(host) + "/gw/"),
                                                              *client, std::nullopt);
    }

    // Closes the transport and lets the closing handshake finish, so that
    // no socket work is left when the runtime goes.
    void TearDown() override {
        // The transport is null when a test ends before start() got as far as creating it.
        if (transport) {
            auto t = transport;
            runtime.blockOn([t]() -> awaitable<void> { co_await t->close(); });
        }
        transport.reset();
        // The result is ignored on purpose of the wait alone: a stream still open after five
        // seconds ends the wait without failing the test.
        if (peer) runtime.runUntil([&]() { return peer->openStreams() == 0; }, std::chrono::seconds(5));
        // The condition is never true, so this simply drives the runtime for the whole span. Other
        // tests use the same form to let pending client work run.
        runtime.runUntil([]() { return false; }, std::chrono::milliseconds(2));
    }

    template <class F>
    auto spawn(F body) {
        return runtime.spawn(std::move(body));
    }

    // Drives the client while waiting for the peer's state.
    bool runUntilPeer(const std::function<bool(const CaptureGatewayPeer&)>& condition) {
        // Returns false if the condition does not become true in the time runUntil allows, so
        // callers wrap it in an assertion.
        return runtime.runUntil([&]() { return condition(*peer); });
    }

    // Drives the runtime until the task has ended in any way, including by an exception, which
    // only result() then brings out. It returns void because gtest's fatal assertions need that,
    // and such an assertion leaves this helper, not the test that called it.
    template <class T>
    void finish(const CaptureTask<T>& task) {
        ASSERT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    }

    // The closure holds its own copies of the transport pointer, the request and the bearer,
    // because the body runs on the runtime after this call has returned.
    CaptureTask<CaptureHandshakeResponse> handshake(CaptureHandshakeRequest request = handshakeRequest(),
                                                    std::string bearer = "bearer-1") {
        auto t = transport;
        return spawn([t, request, bearer]() -> awaitable<CaptureHandshakeResponse> {
            co_return co_await t->handshake(request, bearer, 10000);
        });
    }

    // Waits for the peer to count the stream as open as well as for the handshake reply. Tests
    // that push messages or pause the stream right afterwards depend on that second wait. If the
    // handshake failed, result() throws and the test ends there.
    std::string connect(CaptureHandshakeRequest request = handshakeRequest()) {
        auto task = handshake(std::move(request));
        finish(task);
        std::string token = task.result().sessionToken;
        EXPECT_TRUE(runUntilPeer([](const CaptureGatewayPeer& p) { return p.openStreams() == 1; }));
        return token;
    }

    // Returns as soon as the send is spawned, so a test can have several batches under way before
    // it drives the runtime with finish().
    CaptureTask<CaptureGatewayMessage> sendBatch(CaptureIngestFrameBatch b, std::string token) {
        auto t = transport;
        return spawn([t, b, token]() -> awaitable<CaptureGatewayMessage> { co_return co_await t->sendBatchMessage(b, token); });
    }

    CaptureTask<CaptureGatewayMessage> sendFrame(CaptureIngestFrame f, std::string token) {
        auto t = transport;
        return spawn([t, f, token]() -> awaitable<CaptureGatewayMessage> { co_return co_await t->sendMessage(f, token); });
    }

    // Members are destroyed in reverse order, so the runtime, declared first, outlives the peer,
    // the client and the transport. Keep it first.
    CaptureTestRuntime runtime;
    std::unique_ptr<CaptureGatewayPeer> peer;
    std::optional<CaptureHTTPClient> client;
    std::shared_ptr<URLSessionCaptureGatewayTransport> transport;
    // Tests look entries up by event name and the beginning of the detail text, which makes the
    // wording of the transport's diagnostics part of what they check.
    CaptureTestSupport::CaptureDiagnosticsRecorder diagnostics;
};

// ---------------------------------------------------------------------------
// Handshake

struct PeerReplyCase {
    // Also used as the gtest parameter name, so it has to be unique in its table and made of
    // characters gtest accepts there, with no spaces or hyphens.
    const char* name;
    int64_t status;
    std::string body;
    CaptureClientError expected;
};

class PeerHandshakeTests : public PeerFixture, public ::testing::WithParamInterface<PeerReplyCase> {};

TEST_P(PeerHandshakeTests, StatusAndBodyGiveTheirError) {
    const PeerReplyCase& c = GetParam();
    start();
    // Has to be queued before the handshake is spawned, or the peer would answer with its normal
    // reply.
    peer->queueHandshakeReply(CaptureLoopbackHTTPReply::json(c.status, c.body));
    auto task = handshake();
    finish(task);
    EXPECT_EQ(clientErrorOf(task), c.expected);
    // A refused handshake must not go on to open a stream.
    EXPECT_EQ(peer->streamsOpened(), 0);
}

// With an empty body the status alone decides: 401 gives credentialExpired and 403 scopeMismatch.
// With a JSON error body the code comes from the body, and the retryable 503 also carries its 250
// ms into the error. A body that cannot be read as a reply is a protocol mismatch, whether the
// status is 502 or 200.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerHandshakeTests,
    ::testing::Values(
        PeerReplyCase{"Unauthorized", 401, "", CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::credentialExpired())},
        PeerReplyCase{"Forbidden", 403, "", CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::scopeMismatch())},
        PeerReplyCase{"ErrorBody", 409, R"({"type":"error","error":"stale_writer"})",
                      CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::staleWriter())},
        PeerReplyCase{"Draining", 503, R"({"type":"error","error":"gateway_draining","retryable":true,"retryAfterMs":250})",
                      CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode::gatewayDraining(), 250)},
        PeerReplyCase{"BadGateway", 502, "<html>", CaptureClientError::transportProtocolMismatch()},
        PeerReplyCase{"OkGarbage", 200, "not json", CaptureClientError::transportProtocolMismatch()}),
    [](const auto& info) { return std::string(info.param.name); });

// Both attempts use the same transport, so this also shows that a refused handshake leaves it able
// to try again. The peer's own refusal gives a terminal unauthorized error, unlike the bare 401 in
// the table above, which gives credentialExpired.
TEST_F(PeerFixture, TheBearerTokenIsChecked) {
    CaptureGatewayPeerOptions options;
    options.bearerToken = "right";
    start(options);
    auto wrong = handshake(handshakeRequest(), "wrong");
    finish(wrong);
    EXPECT_EQ(clientErrorOf(wrong), CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::unauthorized()));
    auto right = handshake(handshakeRequest(), "right");
    finish(right);
    EXPECT_FALSE(right.result().sessionToken.empty());
}

// A stop requested before the handshake comes back as an ordinary reply and not as an exception.
// Callers therefore have to look at stopRequested, since the session token is empty in that case.
TEST_F(PeerFixture, AStoppedSessionGetsTheStoppedReplyAndNoStream) {
    start();
    peer->requestStop(sessionId, "user_stop");
    auto task = handshake();
    finish(task);
    const CaptureHandshakeResponse reply = task.result();
    EXPECT_TRUE(reply.sessionToken.empty());
    EXPECT_TRUE(reply.stopRequested);
    ASSERT_TRUE(reply.control);
    EXPECT_EQ(reply.control->stopReason, "user_stop");
    EXPECT_EQ(peer->streamsOpened(), 0);
}

TEST_F(PeerFixture, AHandshakeThatIsNeverAnsweredTimesOutOnVirtualTime) {
    start();
    peer->queueHandshakeReply(CaptureLoopbackHTTPReply::hang());
    auto t = transport;
    // Spawned by hand because the handshake() helper has a fixed limit of 10000 ms, and this test
    // needs 2000.
    auto task = spawn([t]() -> awaitable<CaptureHandshakeResponse> {
        CaptureHandshakeRequest request = handshakeRequest();
        std::string bearer = "b";
        co_return co_await t->handshake(request, bearer, 2000);
    });
    // The clock may move only once the request has reached the peer. Otherwise the limit could run
    // out before anything was sent, and the test would not cover a request left unanswered.
    ASSERT_TRUE(runtime.runUntil([&]() { return peer->httpRequests().size() == 1; }));
    runtime.advance(2000);
    finish(task);
    // The timeout arrives as a CaptureURLError, which clientErrorOf would report as nullopt, so it
    // is caught here directly.
    try {
        task.result();
        FAIL() << "the handshake succeeded";
    } catch (const CaptureURLError& error) {
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::timedOut);
    }
}

// ---------------------------------------------------------------------------
// The stream

TEST_F(PeerFixture, FramesAndBatchesAreAcknowledgedUnderTheLastEventId) {
    start();
    const std::string token = connect();
    auto single = sendFrame(frame(1), token);
    finish(single);
    const CaptureGatewayMessage singleAnswer = single.result();
    EXPECT_EQ(singleAnswer.asAcknowledgement()->eventId, "mic-1");
    // The batch starts again at sequence 1, which the peer has already accepted as a single frame.
    // The repeat must not upset the answer: it still names the last event, "mic-8", and the peer
    // ends at 8.
    auto multiple = sendBatch(batch(1, 8), token);
    finish(multiple);
    const CaptureGatewayMessage answer = multiple.result();
    const CaptureIngestAck* ack = answer.asAcknowledgement();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->eventId, "mic-8");
    EXPECT_EQ(ack->acknowledgedSequence, 8);
    EXPECT_EQ(peer->acceptedThrough(sessionId, "mic"), 8);
}

// The second phase needs both sides: the peer grants dual watermarks through its options, and the
// client offers them with handshakeRequest(true). The handler is set before connecting, so it is
// in place for the first batch.
TEST_F(PeerFixture, DurableAcknowledgementsReachTheHandlerWhenNegotiated) {
    CaptureGatewayPeerOptions options;
    options.grantDualWatermarks = true;
    start(options);
    std::atomic<int64_t> durableThrough{0};
    transport->setDurableProgressHandler([&durableThrough](CaptureIngestAck ack) -> awaitable<void> {
        // An acknowledgement without a durable watermark stores -1, which can be mistaken neither
        // for the initial 0 nor for the expected 4.
        durableThrough = ack.durableThrough.value_or(-1);
        co_return;
    });
    const std::string token = connect(handshakeRequest(true));
    auto task = sendBatch(batch(1, 4), token);
    finish(task);
    const CaptureGatewayMessage answer = task.result();
    // The sender gets the accepted phase as its answer. The durable progress comes separately
    // through the handler, possibly later, hence the wait below.
    EXPECT_EQ(answer.asAcknowledgement()->phase, CaptureIngestAcknowledgementPhase::accepted);
    ASSERT_TRUE(runtime.runUntil([&]() { return durableThrough.load() == 4; }));
}

// The gap stands in for sequences 1 to 10, which at 20 ms each end at 200 ms. The batch after it
// starts at 11, so reaching 12 shows that it was not held back waiting for the ten frames that
// were never sent.
TEST_F(PeerFixture, AGapIsAcknowledgedAndTheTurnMovesPastIt) {
    start();
    const std::string token = connect();
    CaptureGapRequest gap;
    gap.sessionId = sessionId;
    gap.writerGeneration = 1;
    gap.sourceId = "mic";
    gap.sourceEpoch = 1;
    gap.startSequence = 1;
    gap.endSequence = 10;
    gap.startedAtMs = 0;
    gap.endedAtMs = 200;
    gap.reason = CaptureGapReason::spoolFull;
    auto t = transport;
    auto gapTask = spawn([t, gap, token]() -> awaitable<CaptureGapAcknowledgement> { co_return co_await t->sendGap(gap, token); });
    finish(gapTask);
    EXPECT_TRUE(gapTask.result().matches(gap));
    auto next = sendBatch(batch(11, 12), token);
    finish(next);
    EXPECT_EQ(peer->acceptedThrough(sessionId, "mic"), 12);
}

TEST_F(PeerFixture, ADroppedAnswerTimesOutAndEndsTheConnection) {
    start();
    const std::string token = connect();
    peer->queueReplies({CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::drop)});
    auto task = sendFrame(frame(1), token);
    // The peer must have the frame before the clock moves, so that what runs out is the wait for
    // the answer and not the sending.
    ASSERT_TRUE(runUntilPeer([](const CaptureGatewayPeer& p) { return p.frames().size() == 1; }));
    // Lets the client work off what the send left pending before the clock jumps by 30000 ms. The
    // wait for the answer has to have begun by then.
    runtime.runUntil([]() { return false; }, std::chrono::milliseconds(5));
    runtime.advance(30000);
    finish(task);
    EXPECT_EQ(clientErrorOf(task), CaptureClientError::gatewayAcknowledgementTimeout());
    EXPECT_TRUE(runUntilPeer([](const CaptureGatewayPeer& p) { return p.openStreams() == 0; }));
}

// The first copy answers the request, so the send itself succeeds. The second copy finds no
// request waiting, which the transport reports under the no_pending_request guard before it ends
// the connection.
TEST_F(PeerFixture, ADuplicatedAnswerEndsTheConnectionAsAMismatch) {
    start();
    const std::string token = connect();
    peer->queueReplies({CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::duplicate)});
    auto task = sendFrame(frame(1), token);
    finish(task);
    EXPECT_NO_THROW(task.result());
    ASSERT_TRUE(runtime.runUntil([&]() {
        return !diagnostics.detailsStartingWith("acknowledgement_mismatch", "guard=no_pending_request").empty();
    }));
    EXPECT_TRUE(runUntilPeer([](const CaptureGatewayPeer& p) { return p.openStreams() == 0; }));
}

TEST_F(PeerFixture, ReorderedAnswersStillReachTheirRequests) {
    start();
    const std::string token = connect();
    // Only one reply is scripted, so it applies to the first batch, and the second is answered in
    // the normal way.
    peer->queueReplies({CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::holdForReorder)});
    // Both batches are spawned before either is awaited, since the second answer has to overtake
    // the first. Were answers paired with requests by arrival, the first sender would get "mic-8"
    // instead of "mic-4".
    auto first = sendBatch(batch(1, 4), token);
    auto second = sendBatch(batch(5, 8), token);
    finish(first);
    finish(second);
    const CaptureGatewayMessage firstAnswer = first.result();
    const CaptureGatewayMessage secondAnswer = second.result();
    EXPECT_EQ(firstAnswer.asAcknowledgement()->eventId, "mic-4");
    EXPECT_EQ(secondAnswer.asAcknowledgement()->eventId, "mic-8");
}

struct MisbehaviourCase {
    const char* name;
    CaptureGatewayPeerReply reply;
    // Judges the finished task itself, because the cases end in different exception types: a
    // CaptureURLError for a lost connection and a CaptureClientError for an error the gateway
    // sent.
    std::function<bool(const CaptureTask<CaptureGatewayMessage>&)> expectation;
};

class PeerMisbehaviourTests : public PeerFixture, public ::testing::WithParamInterface<MisbehaviourCase> {};

// The end of the connection is checked from the client's side: a later send with the same token
// must be refused with invalidState.
TEST_P(PeerMisbehaviourTests, TheBatchFailsAndTheConnectionEnds) {
    const MisbehaviourCase& c = GetParam();
    start();
    const std::string token = connect();
    peer->queueReplies({c.reply});
    auto task = sendBatch(batch(1, 4), token);
    finish(task);
    EXPECT_TRUE(c.expectation(task));
    // A later send needs a new handshake.
    auto refused = sendFrame(frame(5), token);
    finish(refused);
    EXPECT_EQ(clientErrorOf(refused), CaptureClientError::invalidState());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerMisbehaviourTests,
    ::testing::Values(
        MisbehaviourCase{"ClosedMidBatch", CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::closeConnection),
                         [](const auto& task) {
                             // A task that succeeds, or throws another type, falls through to the
                             // false at the end. An orderly close must give exactly
                             // networkConnectionLost, while the aborted case below accepts any
                             // CaptureURLError code.
                             try {
                                 task.result();
                             } catch (const CaptureURLError& error) {
                                 return error.is(CaptureURLError::Code::networkConnectionLost);
                             } catch (...) {
                             }
                             return false;
                         }},
        MisbehaviourCase{"AbortedMidBatch", CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::abortConnection),
                         [](const auto& task) {
                             try {
                                 task.result();
                             } catch (const CaptureURLError&) {
                                 return true;
                             } catch (...) {
                             }
                             return false;
                         }},
        MisbehaviourCase{"ErrorInsteadOfAnswer", CaptureGatewayPeerReply::error("sequence_gap"),
                         [](const auto& task) {
                             return clientErrorOf(task) ==
                                    CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::sequenceGap());
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// One message does two jobs here: it tells the client to stop and carries the acknowledgement of
// the batch in flight. The sender must receive it as its answer, read through asControl(), instead
// of being left waiting for a plain acknowledgement.
TEST_F(PeerFixture, AStopControlCarryingTheAcknowledgementAnswersTheBatch) {
    start();
    const std::string token = connect();
    CaptureGatewayPeerReply reply = CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::stopControl);
    reply.finalization = CaptureStopFinalization::pending;
    peer->queueReplies({reply});
    auto task = sendBatch(batch(1, 4), token);
    finish(task);
    const CaptureGatewayMessage answer = task.result();
    const CaptureStopControlMessage* control = answer.asControl();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->acknowledgement->eventId, "mic-4");
    EXPECT_EQ(control->finalization, CaptureStopFinalization::pending);
}

TEST_F(PeerFixture, PushedMessagesAreRouted) {
    start();
    std::atomic<int> controls{0};
    std::atomic<int> notices{0};
    transport->setControlHandler([&controls](CaptureStopControlMessage) -> awaitable<void> {
        ++controls;
        co_return;
    });
    transport->setPlatformEvidenceStoppedHandler([&notices](CapturePlatformEvidenceStoppedMessage) -> awaitable<void> {
        ++notices;
        co_return;
    });
    const std::string token = connect();
    ASSERT_TRUE(peer->pushControl(sessionId, CaptureStopFinalization::awaitingClientStop));
    ASSERT_TRUE(peer->pushPlatformEvidenceStopped(sessionId, "disabled"));
    // Both notices must have arrived before the error is pushed, because the error ends the stream
    // that carries them.
    ASSERT_TRUE(runtime.runUntil([&]() { return controls.load() == 1 && notices.load() == 1; }));
    ASSERT_TRUE(peer->pushError("unauthorized"));
    EXPECT_TRUE(runUntilPeer([](const CaptureGatewayPeer& p) { return p.openStreams() == 0; }));
    ASSERT_TRUE(runtime.runUntil([&]() {
        return !diagnostics.detailsStartingWith("gateway_transport", "state=disconnected").empty();
    }));
    // Comparing the whole list also proves that the disconnect was reported exactly once. No send
    // was outstanding, hence pending=0.
    EXPECT_EQ(diagnostics.detailsStartingWith("gateway_transport", "state=disconnected"),
              std::vector<std::string>{
                  "state=disconnected reason=transport_failure code=gateway_terminal(unauthorized) pending=0"});
}

// Builds the peer, client and transport by hand, because start() passes no policy and this test
// needs its own.
TEST_F(PeerFixture, AnUnansweredPingEndsTheConnectionWithAPolicy) {
    peer = std::make_unique<CaptureGatewayPeer>();
    CaptureHTTPClientConfiguration configuration;
    configuration.tls.trustSystemRoots = false;
    client.emplace(runtime, configuration);
    // The 5000 is the step by which the clock is advanced below. Both values of 60000 lie beyond
    // the 10000 ms the test covers, so they do not come into play.
    auto policy = CaptureLiveTransportPolicy::make(5000, 60000, 60000, CaptureOldAudioDisposition::deferForRepair,
                                                   CaptureAmbiguousConsumptionDisposition::deferForRepair);
    transport = URLSessionCaptureGatewayTransport::create(runtime, *Url::parse(peer->baseURL()), *client, policy);
    const std::string token = connect();
    ASSERT_TRUE(peer->pauseStream(true));
    // The peer's read that was already waiting takes this frame; after it
    // the peer reads nothing, so pings get no pong.
    auto task = sendFrame(frame(1), token);
    // The frame is answered before the clock moves, so nothing is pending and the disconnect below
    // can come only from the ping, not from a frame whose answer is overdue.
    finish(task);
    EXPECT_NO_THROW(task.result());
    // The first step must leave the connection up, and only the second, with the ping still
    // unanswered, may end it. A single jump of 10000 ms would not show that difference.
    runtime.advance(5000);
    runtime.runUntil([]() { return false; }, std::chrono::milliseconds(20));
    EXPECT_TRUE(diagnostics.detailsStartingWith("gateway_transport", "state=disconnected").empty());
    runtime.advance(5000);
    ASSERT_TRUE(runtime.runUntil([&]() {
        return !diagnostics.detailsStartingWith("gateway_transport", "state=disconnected").empty();
    }));
    // An unanswered ping is reported with the same code as an overdue acknowledgement. The
    // pending=0 tells the two apart.
    EXPECT_EQ(diagnostics.detailsStartingWith("gateway_transport", "state=disconnected"),
              std::vector<std::string>{
                  "state=disconnected reason=transport_failure code=gatewayAcknowledgementTimeout pending=0"});
    // Reading again, the peer takes the client's closing handshake and the
    // stream ends at once (instead of leaving the teardown to wait for it).
    ASSERT_TRUE(peer->pauseStream(false));
    EXPECT_TRUE(runUntilPeer([](const CaptureGatewayPeer& p) { return p.openStreams() == 0; }));
}

TEST_F(PeerFixture, ControlPlaneCallsReachThePeer) {
    start();
    connect();
    auto t = transport;
    auto created = spawn([t]() -> awaitable<CaptureFinalizationJobStatus> {
        // Named locals live in the coroutine frame until the call has completed, so the arguments
        // stay valid however long it is suspended.
        std::string id = sessionId, bearer = "b", key = "k-1";
        co_return co_await t->createFinalizationJob(id, bearer, key, 1, 5000);
    });
    finish(created);
    const std::string jobId = created.result().jobId;
    std::vector<CaptureFinalizationJobState> states;
    // Each query moves the peer's job on by one state, so three queries made one after another see
    // queued, running and complete. Running them at once would lose that order.
    for (int i = 0; i < 3; ++i) {
        auto status = spawn([t, jobId]() -> awaitable<CaptureFinalizationJobStatus> {
            std::string bearer = "b";
            co_return co_await t->finalizationJobStatus(jobId, bearer, 5000);
        });
        finish(status);
        states.push_back(status.result().state);
    }
    EXPECT_EQ(states, (std::vector<CaptureFinalizationJobState>{CaptureFinalizationJobState::queued,
                                                                CaptureFinalizationJobState::running,
                                                                CaptureFinalizationJobState::complete}));
    auto finalized = spawn([t]() -> awaitable<void> {
        std::string id = sessionId, bearer = "b";
        co_await t->finalizeSession(id, bearer, 999);
    });
    finish(finalized);
    EXPECT_NO_THROW(finalized.result());
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(peer->finalizations().size(), 1u);
    EXPECT_EQ(peer->finalizations()[0].endedAtMs, 999);
    peer->requestStop(sessionId);
    auto polled = spawn([t]() -> awaitable<CaptureSessionControlSnapshot> {
        std::string id = sessionId, bearer = "b";
        co_return co_await t->pollSessionControl(id, bearer);
    });
    finish(polled);
    EXPECT_TRUE(polled.result().stopRequested);
}

// ---------------------------------------------------------------------------
// TLS

struct PeerTLSCase {
    const char* name;
    // Goes into the base URL and so decides which name the certificate is checked against. Both
    // hosts reach the same loopback peer, but the certificate is issued for "localhost" only.
    const char* host;
    bool succeeds;
};

class PeerTLSTests : public PeerFixture, public ::testing::WithParamInterface<PeerTLSCase> {};

TEST_P(PeerTLSTests, TheHandshakeAndStreamRunOverVerifiedTLS) {
    const PeerTLSCase& c = GetParam();
    CaptureTestSupport::CaptureTestCertificateAuthority authority;
    auto identity = authority.issueServerIdentity({"localhost"}, {});
    CaptureGatewayPeerOptions options;
    options.server.tls = CaptureLoopbackTLSIdentity{identity.certificateChainPEM, identity.privateKeyPEM};
    start(options, authority.rootCertificatePEM(), std::string(c.host));
    auto task = handshake();
    finish(task);
    // The authority's root is trusted in both cases, so a failure here comes from the host name
    // alone. The branch returns early because there is no token to go on with.
    if (!c.succeeds) {
        try {
            task.result();
            FAIL() << "a wrong host name was accepted";
        } catch (const CaptureURLError& error) {
            EXPECT_EQ(error.errorCode(), CaptureURLError::Code::serverCertificateUntrusted);
        }
        return;
    }
    const std::string token = task.result().sessionToken;
    auto sent = sendBatch(batch(1, 2), token);
    finish(sent);
    const CaptureGatewayMessage answer = sent.result();
    EXPECT_EQ(answer.asAcknowledgement()->eventId, "mic-2");
}

INSTANTIATE_TEST_SUITE_P(Table, PeerTLSTests,
                         ::testing::Values(PeerTLSCase{"MatchingName", "localhost", true},
                                           PeerTLSCase{"WrongName", "127.0.0.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Concurrency on a threaded runtime

class ThreadedPeerTests : public ::testing::TestWithParam<unsigned> {};

// A handshaken stream to the peer on a four-thread runtime.
struct ThreadedStream {
    // Members are initialised in the order of their declaration, and each initialiser uses the
    // ones before it: the client needs the runtime, the transport needs both, and the token comes
    // from a handshake run on them. A failed handshake throws out of the constructor.
    explicit ThreadedStream(CaptureGatewayPeer& peer)
        : client(runtime, untrustedRoots()),
          transport(URLSessionCaptureGatewayTransport::create(runtime, *Url::parse(peer.baseURL()), client, std::nullopt)),
          token(runtime.blockOn([transport = transport]() -> awaitable<std::string> {
              CaptureHandshakeRequest request = handshakeRequest();
              std::string bearer = "b";
              auto reply = co_await transport->handshake(request, bearer, 10000);
              co_return reply.sessionToken;
          })) {}

    static CaptureHTTPClientConfiguration untrustedRoots() {
        CaptureHTTPClientConfiguration configuration;
        configuration.tls.trustSystemRoots = false;
        return configuration;
    }

    // True once the peer has no stream open; then gives the client's side
    // of the closing handshake, which runs on the runtime's threads, time
    // to finish.
    bool waitUntilClosed(CaptureGatewayPeer& peer) {
        // Blocking this thread is fine here, because the runtime has threads of its own and does
        // not need to be driven as in PeerFixture.
        const bool closed = peer.waitUntil([](const CaptureGatewayPeer& p) { return p.openStreams() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return closed;
    }

    // For tests that end with the stream still open. The race test closes the transport itself and
    // calls only waitUntilClosed.
    void closeAndWait(CaptureGatewayPeer& peer) {
        runtime.blockOn([transport = transport]() -> awaitable<void> { co_await transport->close(); });
        EXPECT_TRUE(waitUntilClosed(peer));
    }

    // Has to stay the first member: it is built before everything that runs on it and destroyed
    // after it.
    CaptureRuntime runtime{4};
    CaptureHTTPClient client;
    std::shared_ptr<URLSessionCaptureGatewayTransport> transport;
    std::string token;
};

// Batches of one source handed over from many tasks at once, in any order,
// reach the peer in sequence order, and every sender completes exactly once.
TEST_P(ThreadedPeerTests, ConcurrentBatchesLeaveInSequenceOrder) {
    // Declared before the stream, so that it is destroyed after it and is still there while the
    // client side goes down.
    CaptureGatewayPeer peer;
    ThreadedStream stream(peer);
    CaptureRuntime& runtime = stream.runtime;
    const auto& transport = stream.transport;
    const std::string& token = stream.token;
    constexpr int64_t count = 32;
    constexpr int64_t size = 5;
    std::vector<int64_t> order(count);
    for (int64_t i = 0; i < count; ++i) order[i] = i;
    // Seeding from the parameter ties the spawn order to the seed, so a failure can be run again
    // with the same one.
    std::mt19937 random(GetParam());
    std::shuffle(order.begin(), order.end(), random);
    std::vector<CaptureTask<CaptureGatewayMessage>> tasks;
    for (int64_t i : order) {
        // With five frames a batch, i = 0 covers 1 to 5 and i = 31 covers 156 to 160. The ranges
        // meet without gap or overlap, so the peer must end at 160.
        CaptureIngestFrameBatch b = batch(1 + i * size, (i + 1) * size);
        tasks.push_back(runtime.spawn([transport, b, token]() -> awaitable<CaptureGatewayMessage> {
            co_return co_await transport->sendBatchMessage(b, token);
        }));
    }
    for (const auto& task : tasks) {
        task.waitBlocking();
        EXPECT_NO_THROW(task.result());
    }
    const auto batches = peer.batches();
    ASSERT_EQ(static_cast<int64_t>(batches.size()), count);
    // The peer's list is in arrival order, so the first sequences must read 1, 6, 11 and so on. A
    // batch spawned ahead of its turn therefore has to be held until the lower ones have gone.
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(batches[i].frames.front().sequence, 1 + i * size);
    EXPECT_EQ(peer.acceptedThrough(sessionId, "mic"), count * size);
    stream.closeAndWait(peer);
}

// Waves of 64 batches of one source in flight at once on a threaded
// runtime: the peer answers in order with a rising watermark, and the
// callers, which apply what they get in the order it reaches them, never
// see it fall.
TEST_P(ThreadedPeerTests, PipelinedCallersSeeAnswersInWireOrder) {
    CaptureGatewayPeer peer;
    ThreadedStream stream(peer);
    CaptureRuntime& runtime = stream.runtime;
    const auto& transport = stream.transport;
    const std::string& token = stream.token;
    constexpr int64_t waves = 8;
    constexpr int64_t inFlight = 64;
    // Seeds 1 and 7 give two frames a batch and seed 42 gives one, so the last watermark is 1024
    // or 512.
    const int64_t size = 1 + static_cast<int64_t>(GetParam() % 2);
    std::mutex mutex;
    std::vector<int64_t> observed;
    // Runs on across the waves, so each wave continues the sequence where the one before ended.
    int64_t next = 1;
    for (int64_t wave = 0; wave < waves; ++wave) {
        std::vector<CaptureTask<void>> tasks;
        for (int64_t i = 0; i < inFlight; ++i, next += size) {
            CaptureIngestFrameBatch b = batch(next, next + size - 1);
            tasks.push_back(runtime.spawn([transport, b, token, &mutex, &observed]() -> awaitable<void> {
                const CaptureGatewayMessage answer = co_await transport->sendBatchMessage(b, token);
                const CaptureIngestAck* ack = answer.asAcknowledgement();
                std::lock_guard guard(mutex);
                // The answer is recorded in the caller's own coroutine, so the list shows the
                // order in which callers got to act on their answers. The -1 lies below every real
                // sequence, so an answer of another kind after a real one shows up as a fall.
                observed.push_back(ack ? ack->acknowledgedSequence : -1);
            }));
        }
        // The whole wave is awaited before the next begins, which keeps at most 64 batches in
        // flight.
        for (const auto& task : tasks) {
            task.waitBlocking();
            EXPECT_NO_THROW(task.result());
        }
    }
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(static_cast<int64_t>(observed.size()), waves * inFlight);
        // Collects the positions, not just a flag, so that a failure prints where the order broke.
        std::vector<size_t> falls;
        for (size_t i = 1; i < observed.size(); ++i) {
            if (observed[i] < observed[i - 1]) falls.push_back(i);
        }
        EXPECT_EQ(falls, std::vector<size_t>{}) << "answers at these places reached their callers out of order";
        EXPECT_EQ(observed.back(), waves * inFlight * size);
    }
    stream.closeAndWait(peer);
}

// Answers, cancellations and a teardown racing on real threads: every
// request ends exactly once and nothing is left waiting.
TEST_P(ThreadedPeerTests, EveryRequestEndsExactlyOnceUnderRaces) {
    CaptureGatewayPeer peer;
    std::mt19937 random(GetParam());
    std::vector<CaptureGatewayPeerReply> replies;
    for (int i = 0; i < 40; ++i) replies.push_back(CaptureGatewayPeerReply::acknowledge(random() % 3));
    // Queued before the stream is opened, so the script is complete by the time the first frame
    // arrives.
    peer.queueReplies(replies);
    ThreadedStream stream(peer);
    CaptureRuntime& runtime = stream.runtime;
    const auto& transport = stream.transport;
    const std::string& token = stream.token;
    std::atomic<int64_t> outcomes{0};
    std::vector<CaptureTask<void>> tasks;
    for (int64_t s = 1; s <= 40; ++s) {
        // Odd sequences go to "mic" and even ones to "meeting", so requests of two sources share
        // the stream and the teardown.
        CaptureIngestFrame f = frame(s, s % 2 ? "mic" : "meeting");
        tasks.push_back(runtime.spawn([transport, f, token, &outcomes]() -> awaitable<void> {
            try {
                // Whether a send is answered, cancelled or cut off by the close depends on the
                // race, so every kind of ending is accepted. What counts is that it ends.
                co_await transport->sendMessage(f, token);
            } catch (...) {
            }
            // Placed after the try block, so success and failure both add exactly one. The
            // expected 40 therefore includes the cancelled sends.
            ++outcomes;
        }));
    }
    // Cancels every third task, 14 of the 40, while others may be sending or waiting for answers.
    for (size_t i = 0; i < tasks.size(); i += 3) tasks[i].cancel();
    // A pause of 0 to 3 ms moves the point at which the close meets the requests still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4));
    runtime.blockOn([transport]() -> awaitable<void> { co_await transport->close(); });
    // Only waits and never calls result(), since how a task ended is not checked here. A request
    // left hanging would block the test at this point.
    for (const auto& task : tasks) task.waitBlocking();
    EXPECT_EQ(outcomes.load(), 40);
    EXPECT_TRUE(stream.waitUntilClosed(peer));
}

// The mix of odd and even seeds matters to PipelinedCallersSeeAnswersInWireOrder, which takes its
// batch size from the seed's parity.
INSTANTIATE_TEST_SUITE_P(Seeds, ThreadedPeerTests, ::testing::Values(1u, 7u, 42u));

}  // namespace
