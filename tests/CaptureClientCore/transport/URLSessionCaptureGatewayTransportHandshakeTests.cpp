// Handshake, connection lifecycle and the HTTP control plane of the gateway
// transport, against a scripted loader and scripted sockets.

#include "tests/CaptureClientCore/transport/GatewayTransportFixture.h"

namespace {

using namespace GatewayTransportTesting;

// The `retryable` key is written only when true, so the default call leaves it out rather than
// sending false. `errorBody("unauthorized")` therefore carries just `type` and `error`.
std::string errorBody(const std::string& code, bool retryable = false) {
    JsonValue body = JsonValue::object();
    body["type"] = "error";
    body["error"] = code;
    if (retryable) body["retryable"] = true;
    return encode(body);
}

// SetUp builds a transport with no connection. A test that needs an open stream calls `connect()`
// first, and its own handshake is then a second one on the same transport.
class HandshakeTests : public GatewayTransportFixture {
protected:
    void SetUp() override { make(); }

    // The lambda copies the transport, request and limit, so the task does not depend on this
    // function's locals if it is still waiting when the function returns. The bearer is fixed at
    // `bearer-1` and the default limit at 5000, and the header and log checks below rely on both.
    CaptureTask<CaptureHandshakeResponse> startHandshake(CaptureHandshakeRequest request = handshakeRequest(),
                                                         int64_t timeout = 5000) {
        auto t = transport;
        return start([t, request, timeout]() -> awaitable<CaptureHandshakeResponse> {
            co_return co_await t->handshake(request, std::string("bearer-1"), timeout);
        });
    }
};

// ---------------------------------------------------------------------------
// Failed replies

struct ReplyCase {
    const char* name;
    int64_t status;
    // A function rather than a string, so the body is encoded when the test runs and not while the
    // table is being built.
    std::function<std::string()> body;
    CaptureClientError expected;
};

// Starts from a reply that acknowledges mic up to 3 and applies one edit before encoding, so a row
// states just the fields that make the reply unacceptable.
std::string responseWith(const std::function<void(CaptureHandshakeResponse&)>& edit) {
    CaptureHandshakeResponse response = handshakeResponse({{"mic", 3}});
    edit(response);
    return encode(response.toJson());
}

class HandshakeReplyTests : public HandshakeTests, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HandshakeReplyTests, MapsTheReplyToItsErrorAndLeavesTheTransportAlone) {
    const ReplyCase& c = GetParam();
    const std::string body = c.body();
    // The reply is queued before the call starts. The handshake can then finish inside
    // `startHandshake()` without moving the clock, which is why the log line below can expect
    // `duration_ms=0`.
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(c.status, body));
    auto task = startHandshake();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(clientErrorOf(task), c.expected);
    // No socket may be opened for a refused reply, including the 200 replies whose content fails
    // the checks.
    EXPECT_TRUE(sockets.sockets().empty());
    // `rfind(prefix, 0) == 0` is a starts-with test, so the log line may carry further fields
    // after the byte count.
    EXPECT_EQ(diagnostics.details("gateway_start_handshake").back().rfind(
                  "phase=end outcome=failure duration_ms=0 status=" + std::to_string(c.status) +
                      " response_bytes=" + std::to_string(body.size()),
                  0),
              0u);
    EXPECT_EQ(diagnostics.failureCount("gateway_start_handshake"), 1u);
}

// For 401 and 403 the body decides first. A 401 with a decodable `unauthorized` message is
// terminal, while an empty 401 is read as an expired credential, and a 403 with an HTML body falls
// back to scope mismatch. The 200 rows fail on content instead. An acknowledgement of INT64_MAX is
// refused because the next sequence is the acknowledged one plus one, which would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeReplyTests,
    ::testing::Values(
        ReplyCase{"UnauthorizedEmpty", 401, [] { return std::string(); },
                  CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::credentialExpired())},
        ReplyCase{"UnauthorizedWithErrorMessage", 401, [] { return errorBody("unauthorized"); },
                  CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::unauthorized())},
        ReplyCase{"ForbiddenNotDecodable", 403, [] { return std::string("<html>"); },
                  CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::scopeMismatch())},
        ReplyCase{"ServerErrorEmpty", 500, [] { return std::string(); }, CaptureClientError::transportProtocolMismatch()},
        ReplyCase{"RetryableDraining", 503, [] { return errorBody("gateway_draining", true); },
                  CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode::gatewayDraining())},
        ReplyCase{"OkNotAResponse", 200, [] { return std::string("{}"); },
                  CaptureClientError::transportProtocolMismatch()},
        ReplyCase{"OkProtocolVersion2", 200,
                  [] { return responseWith([](auto& r) { r.protocolVersion = 2; }); },
                  CaptureClientError::transportProtocolMismatch()},
        ReplyCase{"OkOtherSession", 200, [] { return responseWith([](auto& r) { r.sessionId = "other"; }); },
                  CaptureClientError::transportProtocolMismatch()},
        ReplyCase{"OkEmptyTokenWithoutStop", 200,
                  [] { return responseWith([](auto& r) { r.sessionToken = ""; }); },
                  CaptureClientError::transportProtocolMismatch()},
        ReplyCase{"OkEmptyTokenStoppedWithoutControl", 200,
                  [] {
                      return responseWith([](auto& r) {
                          // An empty token, an ended state and a stop request are still not enough
                          // without a control message.
                          // `AStoppedSessionReplyIsReturnedAndLeavesTheTransportDisconnected` sets
                          // the same three fields, adds the control and gets the reply back.
                          r.sessionToken = "";
                          r.state = CaptureSessionState::ended;
                          r.stopRequested = true;
                      });
                  },
                  CaptureClientError::transportProtocolMismatch()},
        ReplyCase{"OkAcknowledgementAtTheLimit", 200,
                  [] { return responseWith([](auto& r) { r.acknowledgements["mic"] = INT64_MAX; }); },
                  CaptureClientError::transportProtocolMismatch()},
        ReplyCase{"OkNegativeAcknowledgement", 200,
                  [] { return responseWith([](auto& r) { r.acknowledgements["mic"] = -1; }); },
                  CaptureClientError::transportProtocolMismatch()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeTests, AFailedHandshakeLeavesTheExistingConnectionWorking) {
    auto socket = connect();
    // The second handshake gets a 200 with a wrong protocol version, so it fails after the
    // exchange but before the old connection would be replaced.
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(
        200, responseWith([](auto& r) { r.protocolVersion = 2; })));
    auto failed = startHandshake();
    EXPECT_EQ(clientErrorOf(failed), CaptureClientError::transportProtocolMismatch());
    // Sent with the token of the first connection. It must go out on the original socket and
    // complete from an acknowledgement delivered there, which shows that the failed handshake
    // changed neither token nor routing.
    auto send = sendFrame(frame(1));
    ASSERT_EQ(socket->sentCount(), 1u);
    deliver(socket, acceptedAck(frame(1)).toJson());
    ASSERT_TRUE(send.isFinished());
    EXPECT_EQ(send.result(), CaptureGatewayMessage::acknowledgement(acceptedAck(frame(1))));
    EXPECT_FALSE(socket->isCancelled());
}

// ---------------------------------------------------------------------------
// The request and the stream

TEST_F(HandshakeTests, PostsTheRequestAndOpensTheStreamForTheToken) {
    CaptureHandshakeRequest request = handshakeRequest();
    // Acknowledging only mic matters further down: it seeds mic at 41 and leaves meeting without a
    // starting point.
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, encode(handshakeResponse({{"mic", 41}}).toJson())));
    auto task = startHandshake(request);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), handshakeResponse({{"mic", 41}}));

    auto http = loader.requests().at(0);
    EXPECT_EQ(http.method, "POST");
    EXPECT_EQ(http.url.toString(), "https://gw.example.com/gw/v1/capture/handshake");
    EXPECT_EQ(http.header("Authorization"), "Bearer bearer-1");
    EXPECT_EQ(http.header("Content-Type"), "application/json");
    // The body is compared with the codec's own output for the same request, so the wire layout is
    // not repeated here.
    EXPECT_EQ(http.body, CaptureGatewayWireCodec::encodeHandshake(request));
    EXPECT_EQ(http.timeoutIntervalMilliseconds, 5000);

    auto socket = sockets.last();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->isResumed());
    // The stream address comes from the same base with https turned into wss. Its authorization
    // uses the session token from the reply, not the bearer that paid for the handshake.
    EXPECT_EQ(socket->request().url.toString(), "wss://gw.example.com/gw/v1/capture/stream");
    EXPECT_EQ(socket->request().header("Authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(socket->request().header("Sec-WebSocket-Protocol"), "capture-gateway.v1");
    EXPECT_EQ(diagnostics.details("gateway_transport"), std::vector<std::string>{"state=connected pending=0"});
    const auto lines = diagnostics.details("gateway_start_handshake");
    ASSERT_EQ(lines.size(), 2u);
    // `source_count` counts the sources in the request. It is 2 here although the reply lists only
    // mic.
    EXPECT_EQ(lines[0], "phase=begin timeout_ms=5000 source_count=2");
    // The prefix stops before the byte count, so the test does not depend on the encoded size of
    // the reply.
    EXPECT_EQ(lines[1].rfind("phase=end outcome=success duration_ms=0 status=200 response_bytes=", 0), 0u);

    // Seeded turns: 41 acknowledged gives 42; an unlisted source starts at 1.
    auto mic = sendBatch(batch(42, 45, "mic"));
    auto meeting = sendBatch(batch(1, 3, "meeting"));
    EXPECT_EQ(socket->sentCount(), 2u);
    // Sequences 42 to 45 have gone out, so mic's next turn is 46. A batch that begins at 47 would
    // leave a gap, so it is held back and the sent count stays at 2.
    auto parked = sendBatch(batch(47, 50, "mic"));
    EXPECT_EQ(socket->sentCount(), 2u);
}

struct LimitCase {
    const char* name;
    // The limit as passed by the caller, in milliseconds. It may be zero or negative.
    int64_t given;
    // The limit after clamping to the range 1 to 30000.
    int64_t effective;
};

class HandshakeLimitTests : public HandshakeTests, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HandshakeLimitTests, TheLimitIsRaisedToOneAndCappedAtThirtySeconds) {
    const LimitCase& c = GetParam();
    // No reply is queued, so the exchange stays open until the limit ends it.
    auto task = startHandshake(handshakeRequest(), c.given);
    // The clamped value, not the given one, must reach both the HTTP request and the log line.
    EXPECT_EQ(loader.requests().at(0).timeoutIntervalMilliseconds, c.effective);
    EXPECT_EQ(diagnostics.details("gateway_start_handshake").at(0),
              "phase=begin timeout_ms=" + std::to_string(c.effective) + " source_count=2");
    // Stops one millisecond short of the limit and then crosses it. With an effective limit of 1
    // this advances by 0 first, so the task must still be open at time zero and fail at 1 ms.
    runtime.advance(c.effective - 1);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(urlErrorOf(task), CaptureURLError::Code::timedOut);
    // The exchange itself was cancelled, so a late answer can open nothing.
    EXPECT_EQ(loader.cancelledCount(), 1);
    EXPECT_TRUE(sockets.sockets().empty());
}

// Zero and -5 both become 1, 2500 passes through unchanged, and 30001 is cut to 30000.
INSTANTIATE_TEST_SUITE_P(Table, HandshakeLimitTests,
                         ::testing::Values(LimitCase{"Zero", 0, 1}, LimitCase{"Negative", -5, 1},
                                           LimitCase{"Ordinary", 2500, 2500}, LimitCase{"AboveCap", 30001, 30000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeTests, TheTwoArgumentHandshakeWaitsThirtySeconds) {
    auto t = transport;
    // `startHandshake()` passes a limit, so this test makes the two-argument call itself. The
    // request and bearer are locals of the coroutine and stay alive across the `co_await`.
    auto task = start([t]() -> awaitable<CaptureHandshakeResponse> {
        CaptureHandshakeRequest request = handshakeRequest();
        std::string bearer = "bearer-1";
        co_return co_await t->handshake(request, bearer);
    });
    EXPECT_EQ(diagnostics.details("gateway_start_handshake").at(0), "phase=begin timeout_ms=30000 source_count=2");
    // 29999 ms must leave the call waiting and one more must end it, which pins the default at
    // exactly 30000.
    runtime.advance(29999);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    EXPECT_EQ(urlErrorOf(task), CaptureURLError::Code::timedOut);
}

TEST_F(HandshakeTests, CleanupHandshakeLogsUnderItsOwnStage) {
    CaptureHandshakeRequest request = handshakeRequest();
    // This flag alone moves the log lines from `gateway_start_handshake` to
    // `gateway_cleanup_handshake`.
    request.zeroAudioTerminalReconciliation = true;
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(500));
    // The task can be dropped because the queued 500 has already finished it. The two lines
    // expected below are the begin and the end of a failed exchange.
    startHandshake(request);
    EXPECT_EQ(diagnostics.details("gateway_cleanup_handshake").size(), 2u);
    EXPECT_TRUE(diagnostics.details("gateway_start_handshake").empty());
}

TEST_F(HandshakeTests, CancellingTheCallerCancelsTheExchange) {
    auto task = startHandshake();
    task.cancel();
    // The cancellation is carried out by the runtime, so it has to run until idle before the
    // result is checked.
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_TRUE(failedWithCancellation(task));
    EXPECT_EQ(loader.cancelledCount(), 1);
    // The timer for the 5000 ms limit must go away together with the exchange, or it would still
    // fire for a call that has ended.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST_F(HandshakeTests, AStoppedSessionReplyIsReturnedAndLeavesTheTransportDisconnected) {
    auto old = connect();
    // Left unacknowledged on purpose. It is the one waiter counted as `pending=1` in the
    // disconnect line.
    auto waiting = sendFrame(frame(1));
    // The empty token is accepted here because the reply also says the session ended, asks for a
    // stop and carries a control message. With no token there is no stream to open.
    CaptureHandshakeResponse stopped = handshakeResponse({}, "");
    stopped.state = CaptureSessionState::ended;
    stopped.stopRequested = true;
    CaptureStopControlMessage control;
    control.sessionId = sessionId;
    control.finalization = CaptureStopFinalization::complete;
    stopped.control = control;
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, encode(stopped.toJson())));
    auto task = startHandshake();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), stopped);
    EXPECT_EQ(clientErrorOf(waiting), CaptureClientError::invalidState());
    EXPECT_TRUE(old->isCancelled());
    // Still the one socket from `connect()`: the stopped reply closes it and opens no other.
    EXPECT_EQ(sockets.sockets().size(), 1u);
    // The reason is the same `client_close` that an explicit `close()` logs, not the `replaced` of
    // a handshake that opens a new stream.
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=client_close code=invalidState pending=1"});
    // Nothing can be sent until the next handshake.
    auto refused = sendFrame(frame(2));
    EXPECT_EQ(clientErrorOf(refused), CaptureClientError::invalidState());
}

TEST_F(HandshakeTests, ANewHandshakeReplacesTheConnectionAndFailsItsWaiters) {
    auto old = connect();
    // Three frames wait on the first connection. All of them must fail with invalidState when it
    // is replaced, and the disconnect line counts them as `pending=3`.
    auto a = sendFrame(frame(1));
    auto b = sendFrame(frame(2));
    auto c = sendFrame(frame(3));
    auto fresh = connect(handshakeResponse({}, "stream-token-2"));
    EXPECT_NE(fresh, old);
    for (auto* task : {&a, &b, &c}) EXPECT_EQ(clientErrorOf(*task), CaptureClientError::invalidState());
    EXPECT_EQ(old->closeCode(), CaptureWebSocketCloseCode::goingAway);
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=replaced pending=3"});
    // The old token is refused, the new one works; a message from the old socket is not routed.
    EXPECT_EQ(clientErrorOf(sendFrame(frame(4))), CaptureClientError::invalidState());
    auto d = sendFrame(frame(4), "stream-token-2");
    // The same acknowledgement is delivered twice, first through the old socket and then through
    // the new one. From the old one it must neither finish the send nor tear down the new
    // connection, even though it matches the waiting frame exactly.
    deliver(old, acceptedAck(frame(4)).toJson());
    EXPECT_FALSE(d.isFinished());
    EXPECT_FALSE(fresh->isCancelled());
    deliver(fresh, acceptedAck(frame(4)).toJson());
    EXPECT_TRUE(d.isFinished());
}

TEST_F(HandshakeTests, CloseIsSilentWithoutAConnectionAndFailsWaitersWithOne) {
    auto t = transport;
    // Closing twice before any handshake must be harmless and write no diagnostics, so `close()`
    // can be called without checking for a connection.
    runtime.blockOn([t]() -> awaitable<void> {
        co_await t->close();
        co_await t->close();
    });
    EXPECT_TRUE(diagnostics.events().empty());
    auto socket = connect();
    auto waiting = sendFrame(frame(1));
    runtime.blockOn([t]() -> awaitable<void> { co_await t->close(); });
    EXPECT_EQ(clientErrorOf(waiting), CaptureClientError::invalidState());
    EXPECT_EQ(socket->closeCode(), CaptureWebSocketCloseCode::goingAway);
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=client_close code=invalidState pending=1"});
    // One failure in total: the two earlier closes added nothing to the count.
    EXPECT_EQ(diagnostics.failureCount("gateway_transport_disconnect"), 1u);
}

// ---------------------------------------------------------------------------
// Dual watermarks

struct WatermarkCase {
    const char* name;
    // Whether the handshake request offers dual watermarks. The next two fields are the server's
    // side of the agreement.
    bool clientOffers;
    std::optional<int64_t> serverVersion;
    // Missing and false are separate cases, and both leave durable acknowledgements refused.
    std::optional<bool> durableIngress;
    bool negotiated;
};

class WatermarkTests : public HandshakeTests, public ::testing::WithParamInterface<WatermarkCase> {};

TEST_P(WatermarkTests, DurableAcknowledgementsAreTakenOnlyWhenNegotiated) {
    const WatermarkCase& c = GetParam();
    std::vector<CaptureIngestAck> delivered;
    // The handler is set in every row, including those that must refuse. The expected
    // `handler=true` in the log line shows that the refusal comes from the negotiation and not
    // from a missing handler.
    transport->setDurableProgressHandler([&delivered](CaptureIngestAck ack) -> awaitable<void> {
        delivered.push_back(ack);
        co_return;
    });
    CaptureHandshakeResponse response = handshakeResponse();
    CaptureGatewayCapabilities capabilities;
    capabilities.dualWatermarkVersion = c.serverVersion;
    capabilities.durableIngress = c.durableIngress;
    response.capabilities = capabilities;
    auto socket = connect(response, handshakeRequest({"mic", "meeting"}, c.clientOffers));
    // A durable acknowledgement for mic with accepted and durable progress both at 5, the same
    // numbers that the mismatch line must report.
    CaptureIngestAck durable("ack", 1, sessionId, "mic", 5, 5, "mic-5", CaptureIngestAcknowledgementPhase::durable, 5, 5);
    deliver(socket, durable.toJson());
    // Without the agreement the message is a protocol violation: the socket is cancelled, the
    // handler sees nothing and the failed guard is logged. With it, the socket stays open and the
    // handler gets one acknowledgement.
    EXPECT_EQ(socket->isCancelled(), !c.negotiated);
    EXPECT_EQ(delivered.size(), c.negotiated ? 1u : 0u);
    if (!c.negotiated) {
        EXPECT_EQ(diagnostics.details("acknowledgement_mismatch"),
                  std::vector<std::string>{"guard=durable_route negotiated=false handler=true sequence=5 acknowledged=5 "
                                           "declared_accepted=5 declared_durable=5"});
    }
}

// Durable acknowledgements need the client's offer, server version 1 and `durableIngress` set to
// true. The first row has all three, and each later row spoils exactly one of them.
INSTANTIATE_TEST_SUITE_P(Table, WatermarkTests,
                         ::testing::Values(WatermarkCase{"AllThree", true, 1, true, true},
                                           WatermarkCase{"NoDurableIngress", true, 1, std::nullopt, false},
                                           WatermarkCase{"DurableIngressFalse", true, 1, false, false},
                                           WatermarkCase{"ClientDidNotOffer", false, 1, true, false},
                                           WatermarkCase{"ServerOtherVersion", true, 2, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The stream address

struct StreamURLCase {
    const char* name;
    const char* scheme;
    const char* path;
    std::optional<std::string> expected;  // none: refused
};

// Needs no fixture, because `makeStreamURL` is static and works without a transport.
class StreamURLTests : public ::testing::TestWithParam<StreamURLCase> {};

TEST_P(StreamURLTests, DerivesTheStreamAddressFromTheBase) {
    const StreamURLCase& c = GetParam();
    Url base = *Url::parse("https://gw.example.com:8443/");
    // Scheme and path are written straight into the parsed URL, so `makeStreamURL` receives
    // exactly the row's text, including an empty path or an upper-case scheme.
    base.scheme = c.scheme;
    base.path = c.path;
    // The query and the port 8443 must both survive into the stream address.
    base.query = "region=eu";
    if (c.expected) {
        EXPECT_EQ(URLSessionCaptureGatewayTransport::makeStreamURL(base).toString(), *c.expected);
    } else {
        EXPECT_THROW(URLSessionCaptureGatewayTransport::makeStreamURL(base), CaptureClientError);
    }
}

// http becomes ws and https becomes wss, whatever the letter case. A trailing slash is dropped
// before the suffix is added, so `/gw/` gives `/gw/v1/capture/stream` without a double slash, and
// an empty path gives the same result as `/`.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamURLTests,
    ::testing::Values(
        StreamURLCase{"BasePathWithSlashes", "https", "/gw/", "wss://gw.example.com:8443/gw/v1/capture/stream?region=eu"},
        StreamURLCase{"EmptyPath", "https", "", "wss://gw.example.com:8443/v1/capture/stream?region=eu"},
        StreamURLCase{"RootPath", "http", "/", "ws://gw.example.com:8443/v1/capture/stream?region=eu"},
        StreamURLCase{"UpperCaseScheme", "HTTPS", "/a/b", "wss://gw.example.com:8443/a/b/v1/capture/stream?region=eu"},
        StreamURLCase{"OtherScheme", "ftp", "/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandshakeTests, AnUnusableBaseSchemeFailsAfterTheReply) {
    Url base = *Url::parse("https://gw.example.com/");
    base.scheme = "ftp";
    // Builds the transport again with this base, in place of the one from SetUp.
    makeWithURL(base);
    // The reply itself is valid. The call fails because no stream address can be derived from an
    // ftp base, and `status=200` in the end line shows that this happens after the exchange. No
    // socket is created.
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, encode(handshakeResponse().toJson())));
    auto task = startHandshake();
    EXPECT_EQ(clientErrorOf(task), CaptureClientError::transportProtocolMismatch());
    EXPECT_EQ(diagnostics.details("gateway_start_handshake").back().rfind(
                  "phase=end outcome=failure duration_ms=0 status=200", 0),
              0u);
    EXPECT_TRUE(sockets.sockets().empty());
}

// ---------------------------------------------------------------------------
// The control plane

class ControlPlaneTests : public GatewayTransportFixture {
protected:
    void SetUp() override { make(); }

    // Builds a status that passes the acceptance rules, then lets the caller change it. The
    // default `edit` is an empty function, which would throw if called, hence the test before the
    // call.
    std::string jobStatus(const std::function<void(CaptureFinalizationJobStatus&)>& edit = {}) {
        CaptureFinalizationJobStatus status;
        status.jobId = "job-1";
        status.sessionId = sessionId;
        status.sourceFenced = true;
        status.attemptCount = 0;
        if (edit) edit(status);
        return encode(status.toJson());
    }

    // The fixed 1234 is the end time that must appear as `endedAtMs` in the posted body.
    CaptureTask<void> finalize(std::string id = sessionId) {
        auto t = transport;
        return start([t, id]() -> awaitable<void> { co_await t->finalizeSession(id, std::string("bearer-1"), 1234); });
    }

    CaptureTask<CaptureFinalizationJobStatus> createJob(int64_t timeout = 5000, std::string id = sessionId) {
        auto t = transport;
        // `key-1` and 7 travel as `requestKey` and `writerGeneration` in the request body.
        return start([t, timeout, id]() -> awaitable<CaptureFinalizationJobStatus> {
            co_return co_await t->createFinalizationJob(id, std::string("bearer-1"), std::string("key-1"), 7, timeout);
        });
    }

    CaptureTask<CaptureFinalizationJobStatus> readJob(std::string jobId = "job-1", int64_t timeout = 5000) {
        auto t = transport;
        return start([t, jobId, timeout]() -> awaitable<CaptureFinalizationJobStatus> {
            co_return co_await t->finalizationJobStatus(jobId, std::string("bearer-1"), timeout);
        });
    }

    // The poll takes no limit from the caller, unlike the job calls.
    CaptureTask<CaptureSessionControlSnapshot> poll(std::string id = sessionId) {
        auto t = transport;
        return start([t, id]() -> awaitable<CaptureSessionControlSnapshot> {
            co_return co_await t->pollSessionControl(id, std::string("bearer-1"));
        });
    }
};

TEST_F(ControlPlaneTests, FinalizePostsTheEndTimeAndAcceptsAnyTwoHundred) {
    // A 204 has no body, so success here depends on the status alone.
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(204));
    auto task = finalize();
    ASSERT_TRUE(task.isFinished());
    // The task yields no value. `result()` is called because it would throw if the call had
    // failed.
    EXPECT_NO_THROW(task.result());
    auto request = loader.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.toString(), "https://gw.example.com/gw/v1/capture/sessions/session-1");
    EXPECT_EQ(request.body, R"({"endedAtMs":1234})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer bearer-1");
    EXPECT_EQ(request.timeoutIntervalMilliseconds, 15000);
    // A finalize call writes no diagnostics, in contrast to the begin and end lines of a
    // handshake.
    EXPECT_TRUE(diagnostics.events().empty());
}

struct FinalizeFailureCase {
    const char* name;
    int64_t status;
    std::string body;
    CaptureClientError expected;
};

class FinalizeFailureTests : public ControlPlaneTests, public ::testing::WithParamInterface<FinalizeFailureCase> {};

TEST_P(FinalizeFailureTests, ANonSuccessReplyGoesThroughTheHTTPErrorMapping) {
    const FinalizeFailureCase& c = GetParam();
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(c.status, c.body));
    EXPECT_EQ(clientErrorOf(finalize()), c.expected);
}

// A 409 has no fallback meaning of its own: with a decodable message it becomes that protocol
// error, and with an empty body it is a protocol mismatch. An empty 403 maps to scope mismatch, as
// it does for the handshake.
INSTANTIATE_TEST_SUITE_P(
    Table, FinalizeFailureTests,
    ::testing::Values(FinalizeFailureCase{"ConflictWithMessage", 409, errorBody("session_stopped"),
                                          CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::sessionStopped())},
                      FinalizeFailureCase{"ConflictEmpty", 409, "", CaptureClientError::transportProtocolMismatch()},
                      FinalizeFailureCase{"Forbidden", 403, "", CaptureClientError::gatewayTerminal(
                                                                    CaptureGatewayWireErrorCode::scopeMismatch())}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlPlaneTests, FinalizeTimesOutAfterFifteenSeconds) {
    auto task = finalize();
    // 14999 ms leaves the call waiting and one more ends it, matching the 15000 set on the
    // request.
    runtime.advance(14999);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    EXPECT_EQ(urlErrorOf(task), CaptureURLError::Code::timedOut);
}

struct IdentifierCase {
    const char* name;
    std::string identifier;
};

class SessionIdentifierTests : public ControlPlaneTests, public ::testing::WithParamInterface<IdentifierCase> {};

// The identifier becomes part of the path, so all three calls check it before building a request.
// No reply is queued: the calls must fail by themselves and the loader must have seen nothing.
TEST_P(SessionIdentifierTests, SessionIdsThatCouldNameAnotherResourceNeverReachAURL) {
    const std::string id = GetParam().identifier;
    EXPECT_EQ(clientErrorOf(finalize(id)), CaptureClientError::invalidState());
    EXPECT_EQ(clientErrorOf(createJob(5000, id)), CaptureClientError::invalidState());
    EXPECT_EQ(clientErrorOf(poll(id)), CaptureClientError::invalidState());
    EXPECT_TRUE(loader.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SessionIdentifierTests,
                         ::testing::Values(IdentifierCase{"Empty", ""}, IdentifierCase{"DotDot", ".."},
                                           IdentifierCase{"Slash", "a/../../admin"}, IdentifierCase{"Space", "a b"},
                                           IdentifierCase{"Query", "a?x=1"},
                                           IdentifierCase{"TooLong", std::string(257, 'a')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlPlaneTests, CreateJobPostsTheRequestAndChecksTheSession) {
    // The job id is chosen by the server, so the client has nothing to compare it with and takes
    // it from the reply. Dashes, underscores and capitals are allowed in it.
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, jobStatus([](auto& s) { s.jobId = "any-job_ID"; })));
    auto task = createJob();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result().jobId, "any-job_ID");
    auto request = loader.requests().at(0);
    EXPECT_EQ(request.url.toString(), "https://gw.example.com/gw/v1/capture/sessions/session-1/finalization-jobs");
    // Both sides are parsed before comparing, so key order and spacing in the body do not matter.
    EXPECT_TRUE(CaptureFoundation::json::equivalent(
        CaptureFoundation::json::parse(request.body),
        CaptureFoundation::json::parse(R"({"protocolVersion":1,"finalizationJobVersion":1,"requestKey":"key-1","writerGeneration":7})")));

    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, jobStatus([](auto& s) { s.sessionId = "other"; })));
    EXPECT_EQ(clientErrorOf(createJob()), CaptureClientError::transportProtocolMismatch());
}

// The reverse of job creation: this caller knows the job id but passes no session, so a foreign
// session is returned as it is, while `job-2` in answer to `job-1` is refused.
TEST_F(ControlPlaneTests, JobStatusChecksTheJobIdButNotTheSession) {
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, jobStatus([](auto& s) { s.sessionId = "other"; })));
    auto task = readJob();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result().sessionId, "other");
    EXPECT_EQ(loader.requests().at(0).url.toString(), "https://gw.example.com/gw/v1/capture/finalization-jobs/job-1");
    EXPECT_EQ(loader.requests().at(0).method, "GET");

    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, jobStatus([](auto& s) { s.jobId = "job-2"; })));
    EXPECT_EQ(clientErrorOf(readJob()), CaptureClientError::transportProtocolMismatch());
}

TEST_F(ControlPlaneTests, AJobIdGoesIntoThePathAsOneSegment) {
    auto task = readJob("a/b?c");
    // The slash becomes `%2F` and the question mark `%3F`, so neither can start a new segment or a
    // query. Unlike session ids, a job id with such characters is escaped rather than refused.
    EXPECT_EQ(loader.requests().at(0).url.target(), "/gw/v1/capture/finalization-jobs/a%2Fb%3Fc");
    // No reply was queued, so the call is still open. It is cancelled and drained so that no work
    // is left when the test ends.
    task.cancel();
    runtime.runUntilIdle();
}

struct JobRuleCase {
    const char* name;
    std::function<void(CaptureFinalizationJobStatus&)> edit;
    bool accepted;
};

class JobRuleTests : public ControlPlaneTests, public ::testing::WithParamInterface<JobRuleCase> {};

TEST_P(JobRuleTests, AStatusIsAcceptedOnlyWhenEveryRuleHolds) {
    const JobRuleCase& c = GetParam();
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, jobStatus(c.edit)));
    // Goes through `createJob()` because that call does not compare the job id. `readJob()` would
    // expect `job-1`, and the 256-character id could not be accepted.
    auto task = createJob();
    ASSERT_TRUE(task.isFinished());
    if (c.accepted) {
        EXPECT_NO_THROW(task.result());
    } else {
        EXPECT_EQ(clientErrorOf(task), CaptureClientError::transportProtocolMismatch());
    }
}

// Each row changes one field of an otherwise valid status. The job id may have 256 characters but
// not 257 and must not be empty. A dot, a space or a letter outside ASCII is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, JobRuleTests,
    ::testing::Values(
        JobRuleCase{"NotFenced", [](auto& s) { s.sourceFenced = false; }, false},
        JobRuleCase{"NegativeAttempts", [](auto& s) { s.attemptCount = -1; }, false},
        JobRuleCase{"JobVersion2", [](auto& s) { s.finalizationJobVersion = 2; }, false},
        JobRuleCase{"ProtocolVersion2", [](auto& s) { s.protocolVersion = 2; }, false},
        JobRuleCase{"JobId256", [](auto& s) { s.jobId = std::string(256, 'Z'); }, true},
        JobRuleCase{"JobId257", [](auto& s) { s.jobId = std::string(257, 'Z'); }, false},
        JobRuleCase{"JobIdEmpty", [](auto& s) { s.jobId = ""; }, false},
        JobRuleCase{"JobIdDot", [](auto& s) { s.jobId = "job.1"; }, false},
        JobRuleCase{"JobIdSpace", [](auto& s) { s.jobId = "job 1"; }, false},
        JobRuleCase{"JobIdAccent", [](auto& s) { s.jobId = "jöb"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct JobLimitCase {
    const char* name;
    int64_t given;
    int64_t effective;
};

class JobLimitTests : public ControlPlaneTests, public ::testing::WithParamInterface<JobLimitCase> {};

// Job creation shares the lower bound of 1 with the handshake but not its upper bound: 120000
// passes unchanged, where a handshake would be cut to 30000.
TEST_P(JobLimitTests, TheJobLimitIsRaisedToOneWithNoCap) {
    const JobLimitCase& c = GetParam();
    auto task = createJob(c.given);
    EXPECT_EQ(loader.requests().at(0).timeoutIntervalMilliseconds, c.effective);
    runtime.advance(c.effective - 1);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    EXPECT_EQ(urlErrorOf(task), CaptureURLError::Code::timedOut);
}

INSTANTIATE_TEST_SUITE_P(Table, JobLimitTests,
                         ::testing::Values(JobLimitCase{"Zero", 0, 1}, JobLimitCase{"TwoMinutes", 120000, 120000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlPlaneTests, ThePollReturnsAnySnapshotAndRefusesOtherBodies) {
    CaptureSessionControlSnapshot snapshot;
    // Protocol version 9 and a foreign session id would both be refused in a handshake reply. The
    // poll hands the snapshot over unchecked, so its caller has to judge these fields.
    snapshot.protocolVersion = 9;
    snapshot.sessionId = "another-session";
    snapshot.meetingId = "m";
    snapshot.stopRequested = true;
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, encode(snapshot.toJson())));
    auto task = poll();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), snapshot);
    EXPECT_EQ(loader.requests().at(0).timeoutIntervalMilliseconds, 60000);
    EXPECT_EQ(loader.requests().at(0).method, "GET");

    // Valid JSON that is not a snapshot is still refused, even with status 200.
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, R"({"hello":1})"));
    EXPECT_EQ(clientErrorOf(poll()), CaptureClientError::transportProtocolMismatch());
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(401));
    EXPECT_EQ(clientErrorOf(poll()),
              CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::credentialExpired()));
}

TEST_F(ControlPlaneTests, ThePollHasNoTimeLimitOfItsOwn) {
    auto task = poll();
    // The 60000 seen in the previous test is only a value on the HTTP request. The transport
    // starts no timer of its own, so after 600000 ms the call is still open and ends only by
    // cancellation.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
    runtime.advance(600000);
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    runtime.runUntilIdle();
    EXPECT_TRUE(failedWithCancellation(task));
}

TEST_F(ControlPlaneTests, ControlCallsLeaveTheStreamAsItWas) {
    auto socket = connect();
    // A waiter is left open across the failing control call, to show that the error reaches only
    // the caller of `finalize()` and not the stream.
    auto waiting = sendFrame(frame(1));
    loader.enqueue(ScriptedCaptureHTTPLoader::respond(500));
    EXPECT_EQ(clientErrorOf(finalize()), CaptureClientError::transportProtocolMismatch());
    EXPECT_FALSE(socket->isCancelled());
    EXPECT_FALSE(waiting.isFinished());
    deliver(socket, acceptedAck(frame(1)).toJson());
    EXPECT_TRUE(waiting.isFinished());
}

TEST(CaptureHTTPErrorTests, ADecodableErrorBodyWinsOverTheStatus) {
    CaptureHTTPResponse response;
    response.statusCode = 403;
    // With no decodable body a 403 would mean scope mismatch. Here the body's code and its
    // `retryable` flag decide instead, which gives a retryable error.
    EXPECT_EQ(captureHTTPError(errorBody("gateway_starting", true), response),
              CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode::gatewayStarting()));
    response.statusCode = 0;  // not an HTTP response
    EXPECT_EQ(captureHTTPError("", response), CaptureClientError::transportProtocolMismatch());
}

}  // namespace
