// Requests and their answers, one-way sends, the write chain, and the
// routing of everything the gateway sends, against scripted sockets.

#include "tests/CaptureClientCore/transport/GatewayTransportFixture.h"

namespace {

using namespace GatewayTransportTesting;

// Starts every test on a live connection, so a test only scripts what happens next. The test plays
// the gateway through the scripted socket: it reads what the transport wrote, delivers answers or
// failures, and moves the runtime's clock by hand.
class StreamTests : public GatewayTransportFixture {
protected:
    // Clearing the diagnostics comes last: many tests compare the complete list of lines at a
    // stage, and lines logged while connecting would otherwise count against them.
    void SetUp() override {
        make();
        socket = connect();
        diagnostics.clear();
    }

    // The lambda captures a local copy of the transport. Naming the member instead would capture
    // the fixture, and the coroutine would use whichever transport the fixture held by the time it
    // ran.
    CaptureTask<void> sendFreshness(CaptureSourceFreshnessUpdate update, std::string sessionToken = token) {
        auto t = transport;
        return start([t, update, sessionToken]() -> awaitable<void> { co_await t->sendFreshness(update, sessionToken); });
    }

    // A valid update with one live microphone source. Every call gives equal values, so a test can
    // encode a second copy for comparison, or spoil one field and know that this field caused the
    // refusal.
    static CaptureSourceFreshnessUpdate freshness() {
        CaptureSourceFreshnessUpdate update;
        update.sessionId = sessionId;
        update.writerGeneration = 7;
        update.sources.push_back(CaptureSourceFreshnessWire(1, "mic", CaptureSourceKind::microphone, 1,
                                                            CaptureSourceFreshnessWireCode::live, 10, 4, 3));
        return update;
    }

    // The connection opened by SetUp. A test that connects again has to store the new socket,
    // because this pointer goes on naming the old one.
    std::shared_ptr<ScriptedCaptureWebSocketTask> socket;
};

TEST_F(StreamTests, AFrameIsWrittenAsTextAndAnsweredByItsAcknowledgement) {
    auto task = sendFrame(frame(1));
    ASSERT_EQ(socket->sent(), std::vector<CaptureWebSocketMessage>{
                                  CaptureWebSocketMessage::text(CaptureGatewayWireCodec::encodeFrame(frame(1)))});
    // The frame has been written by now, yet the request stays open: it is the acknowledgement
    // that completes it, not the write.
    EXPECT_FALSE(task.isFinished());
    deliver(socket, acceptedAck(frame(1), CaptureIngestAcknowledgementPhase::accepted).toJson());
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), CaptureGatewayMessage::acknowledgement(
                                 acceptedAck(frame(1), CaptureIngestAcknowledgementPhase::accepted)));
    // The answer must also take down the request's time-out timer. One left behind could later
    // fire for a request that is already settled.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST_F(StreamTests, ADataMessageIsRoutedLikeText) {
    auto task = sendFrame(frame(1));
    // The same JSON arrives as bytes instead of text. This goes to the socket directly, so the
    // test has to run the runtime itself before looking at the task.
    socket->deliver(CaptureWebSocketMessage::data(encode(acceptedAck(frame(1)).toJson())));
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_NO_THROW(task.result());
}

TEST_F(StreamTests, ASecondRequestWithTheSameEventIdIsRefusedWithoutWriting) {
    auto first = sendFrame(frame(1));
    // frame(1) yields the same event id both times, and an answer could not tell two such requests
    // apart. The newcomer is refused, and the count of one shows that the refusal came before any
    // write.
    auto second = sendFrame(frame(1));
    EXPECT_EQ(clientErrorOf(second), CaptureClientError::acknowledgementMismatch());
    EXPECT_EQ(socket->sentCount(), 1u);
    deliver(socket, acceptedAck(frame(1)).toJson());
    // The refused request must not have displaced or removed the first one's entry, so the answer
    // still finds its owner.
    EXPECT_NO_THROW(first.result());
}

struct RefusedSendCase {
    const char* name;
    // When set, the transport is closed before the sends. That row uses the right token, so only
    // the closed state can explain the refusal.
    bool afterClose;
    const char* sessionToken;
};

class RefusedSendTests : public StreamTests, public ::testing::WithParamInterface<RefusedSendCase> {};

TEST_P(RefusedSendTests, EverySendKindNeedsTheCurrentToken) {
    const RefusedSendCase& c = GetParam();
    if (c.afterClose) {
        auto t = transport;
        // Runs the close to its end before the first send, so the row tests a closed transport and
        // not a race with closing.
        runtime.blockOn([t]() -> awaitable<void> { co_await t->close(); });
    }
    EXPECT_EQ(clientErrorOf(sendFrame(frame(1), c.sessionToken)), CaptureClientError::invalidState());
    EXPECT_EQ(clientErrorOf(sendBatch(batch(1, 2), c.sessionToken)), CaptureClientError::invalidState());
    EXPECT_EQ(clientErrorOf(sendGap(gapRequest(1, 2), c.sessionToken)), CaptureClientError::invalidState());
    EXPECT_EQ(clientErrorOf(sendFreshness(freshness(), c.sessionToken)), CaptureClientError::invalidState());
    // The refusal has to come before the write: an error returned after the bytes had left would
    // still pass the four checks above.
    EXPECT_EQ(socket->sentCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSendTests,
                         ::testing::Values(RefusedSendCase{"OtherToken", false, "someone-else"},
                                           RefusedSendCase{"EmptyToken", false, ""},
                                           RefusedSendCase{"AfterClose", true, token}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTests, FreshnessIsOneWayAndChecked) {
    auto update = freshness();
    auto sent = sendFreshness(update);
    // Nothing was delivered to the socket, so the send finished on its write alone.
    ASSERT_TRUE(sent.isFinished());
    EXPECT_NO_THROW(sent.result());
    EXPECT_EQ(socket->sentTexts(), std::vector<std::string>{CaptureGatewayWireCodec::encodeFreshness(update)});

    // Three copies, each with a single fault: no sources, a version of 2, and a wrong type string.
    // The token is the right one here, so invalidState comes from the content check.
    auto empty = freshness();
    empty.sources.clear();
    auto versioned = freshness();
    versioned.sourceFreshnessVersion = 2;
    auto typed = freshness();
    typed.type = "freshness";
    for (const auto& bad : {empty, versioned, typed}) {
        EXPECT_EQ(clientErrorOf(sendFreshness(bad)), CaptureClientError::invalidState());
    }
    // Still the one valid update from the start of the test; none of the three bad ones reached
    // the socket.
    EXPECT_EQ(socket->sentCount(), 1u);
}

TEST_F(StreamTests, WritesLeaveInTheOrderTheyWereRegisteredWhateverTheirKind) {
    // With sends held, the first write stays unfinished and the other three have to queue, which
    // makes the order of the chain visible.
    socket->holdSends(true);
    auto a = sendFrame(frame(1));
    auto gap = sendGap(gapRequest(2, 3));
    auto oneWay = sendFreshness(freshness());
    // This batch starts at sequence 1, so its turn has come and only the write chain holds it
    // back. A batch further ahead, such as 9 to 12, would be parked for its turn and never reach
    // the socket here.
    auto b = sendBatch(batch(1, 2));
    // Only the first write is on the socket; the rest wait behind it.
    EXPECT_EQ(socket->sentCount(), 1u);
    // A one-way send is finished by its write, so it has to stay open while that write is queued.
    EXPECT_FALSE(oneWay.isFinished());
    socket->holdSends(false);
    runtime.runUntilIdle();
    // Releases the socket again until all four writes are out. The bound of four rounds keeps a
    // stuck chain from looping forever; the comparison below then fails instead.
    for (int i = 0; i < 4 && socket->sentCount() < 4; ++i) {
        socket->holdSends(false);
        runtime.runUntilIdle();
    }
    // The expected order is the order of the calls. The batch comes last although its first
    // sequence, 1, is lower than the gap's, so the chain does not sort by sequence.
    EXPECT_EQ(socket->sentTexts(), (std::vector<std::string>{CaptureGatewayWireCodec::encodeFrame(frame(1)),
                                                             CaptureGatewayWireCodec::encodeGap(gapRequest(2, 3)),
                                                             CaptureGatewayWireCodec::encodeFreshness(freshness()),
                                                             CaptureGatewayWireCodec::encodeFrameBatch(batch(1, 2))}));
    EXPECT_TRUE(oneWay.isFinished());
    // Requests wait for their answers, not for their writes.
    EXPECT_FALSE(a.isFinished());
    EXPECT_FALSE(b.isFinished());
}

TEST_F(StreamTests, AMissingAnswerEndsTheConnectionAfterTheRequestTimeOut) {
    auto first = sendFrame(frame(1));
    // The second frame is sent 10000 ms after the first, so the two requests have different
    // deadlines.
    runtime.advance(10000);
    auto second = sendFrame(frame(2));
    // 10000 + 19999 = 29999 ms since the first send, one short of the limit. The next single
    // millisecond reaches 30000 and fires the timer.
    runtime.advance(19999);
    EXPECT_FALSE(first.isFinished());
    runtime.advance(1);
    EXPECT_EQ(clientErrorOf(first), CaptureClientError::gatewayAcknowledgementTimeout());
    // The second request is only 20000 ms old. It fails with the same error because the time-out
    // ends the whole connection and not just the request that expired.
    EXPECT_EQ(clientErrorOf(second), CaptureClientError::gatewayAcknowledgementTimeout());
    EXPECT_EQ(socket->closeCode(), CaptureWebSocketCloseCode::goingAway);
    // Two requests were waiting but the line says pending=1, so one of them is no longer counted
    // when it is written.
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{
                                     "state=disconnected reason=transport_failure code=gatewayAcknowledgementTimeout pending=1"});
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST_F(StreamTests, WithAPolicyTheRequestTimeOutIsItsDeadline) {
    // The policy is given when the transport is made, so the one from SetUp cannot be reused. The
    // socket has to be replaced too, as the old one belongs to the earlier connection.
    make(policyWithDeadline(2000));
    socket = connect();
    auto task = sendFrame(frame(1));
    // The request is still open at 1999 ms and fails at 2000, far ahead of the 30000 ms that apply
    // without a policy.
    runtime.advance(1999);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    EXPECT_EQ(clientErrorOf(task), CaptureClientError::gatewayAcknowledgementTimeout());
}

TEST_F(StreamTests, ACancelledRequestDropsOneLateAnswerThenADuplicateEndsTheConnection) {
    auto task = sendFrame(frame(1));
    // The frame is already on the socket, so cancelling cannot take it back and the gateway may
    // still answer. That is why one late answer has to be expected.
    task.cancel();
    runtime.runUntilIdle();
    EXPECT_TRUE(failedWithCancellation(task));
    EXPECT_EQ(socket->sentCount(), 1u);
    // This answer belongs to the cancelled request and is dropped silently: the connection stays
    // and no mismatch is logged.
    deliver(socket, acceptedAck(frame(1)).toJson());
    EXPECT_FALSE(socket->isCancelled());
    EXPECT_TRUE(diagnostics.details("acknowledgement_mismatch").empty());
    // The allowance was for one answer and is used up. The same acknowledgement now matches
    // nothing and counts as a mismatch; the log shows ack(none) because it carries no phase.
    deliver(socket, acceptedAck(frame(1)).toJson());
    EXPECT_TRUE(socket->isCancelled());
    EXPECT_EQ(diagnostics.details("acknowledgement_mismatch"),
              std::vector<std::string>{"guard=no_pending_request kind=ack(none) pending=0"});
}

// Whatever happens first decides the request's one outcome; what comes
// after it finds nothing to do.
struct RaceCase {
    const char* name;
    // Applied strictly in this order to a single request that has already been sent.
    std::vector<std::string> events;  // "answer", "cancel", "close", "timeout"
    std::string outcome;              // "answered", "cancelled", "invalidState", "timeout"
};

class RequestRaceTests : public StreamTests, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RequestRaceTests, TheFirstEventDecidesExactlyOnce) {
    const RaceCase& c = GetParam();
    auto task = sendFrame(frame(1));
    for (const auto& event : c.events) {
        if (event == "answer") {
            // Uses the socket directly and leaves the runtime alone, so the next event can arrive
            // before the transport has worked through this one.
            socket->deliverText(encode(acceptedAck(frame(1)).toJson()));
        } else if (event == "cancel") {
            task.cancel();
        } else if (event == "close") {
            auto t = transport;
            // Spawned and not run to its end, for the same reason: the following event has to meet
            // a close that may still be under way.
            runtime.spawn([t]() -> awaitable<void> { co_await t->close(); });
        } else if (event == "timeout") {
            // The full request time-out without a policy. The clock has not moved since the send,
            // so this one step reaches the deadline.
            runtime.advance(30000);
        }
    }
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    if (c.outcome == "answered") {
        EXPECT_NO_THROW(task.result());
    } else if (c.outcome == "cancelled") {
        EXPECT_TRUE(failedWithCancellation(task));
    } else if (c.outcome == "invalidState") {
        EXPECT_EQ(clientErrorOf(task), CaptureClientError::invalidState());
    } else {
        EXPECT_EQ(clientErrorOf(task), CaptureClientError::gatewayAcknowledgementTimeout());
    }
    // Whichever event won, the request's timer must be gone, including in the rows where it never
    // fired.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

// The first two rows use the same two events in opposite order, so their different outcomes can
// only come from the order.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRaceTests,
    ::testing::Values(RaceCase{"AnswerThenCancel", {"answer", "cancel"}, "answered"},
                      RaceCase{"CancelThenAnswer", {"cancel", "answer"}, "cancelled"},
                      RaceCase{"CloseThenAnswer", {"close", "answer"}, "invalidState"},
                      RaceCase{"CancelThenClose", {"cancel", "close"}, "cancelled"},
                      RaceCase{"TimeoutThenAnswer", {"timeout", "answer"}, "timeout"},
                      RaceCase{"TimeoutThenCancel", {"timeout", "cancel"}, "timeout"},
                      RaceCase{"CloseThenTimeout", {"close", "timeout"}, "invalidState"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTests, SendWantsAnAcknowledgementWhileSendMessageTakesAControl) {
    CaptureStopControlMessage control;
    control.sessionId = sessionId;
    // The acknowledgement inside the control is what ties it to the waiting request for frame 1; a
    // control without one is treated as unsolicited.
    control.acknowledgement = acceptedAck(frame(1));
    control.finalization = CaptureStopFinalization::pending;

    auto message = sendFrame(frame(1));
    deliver(socket, control.toJson());
    ASSERT_TRUE(message.isFinished());
    EXPECT_EQ(message.result(), CaptureGatewayMessage::control(control));

    auto t = transport;
    // This caller goes through send, whose result type can hold only an acknowledgement. The frame
    // and token are locals of the coroutine, so they live until the awaited send is done.
    auto plain = start([t]() -> awaitable<CaptureIngestAck> {
        CaptureIngestFrame f = frame(2);
        std::string sessionToken = token;
        co_return co_await t->send(f, sessionToken);
    });
    // Points the same control at frame 2. With frame 1's acknowledgement it would not match the
    // request that is waiting now.
    control.acknowledgement = acceptedAck(frame(2));
    deliver(socket, control.toJson());
    EXPECT_EQ(clientErrorOf(plain), CaptureClientError::transportProtocolMismatch());
    // The control did reach the right request but was the wrong kind of answer for this call, so
    // only the caller fails and the connection goes on.
    EXPECT_FALSE(socket->isCancelled());
}

TEST_F(StreamTests, AMatchingGapAcknowledgementMovesTheTurnPastTheGap) {
    auto gap = sendGap(gapRequest(1, 8));
    deliver(socket, CaptureGapAcknowledgement::answering(gapRequest(1, 8)).toJson());
    ASSERT_TRUE(gap.isFinished());
    EXPECT_EQ(gap.result(), CaptureGapAcknowledgement::answering(gapRequest(1, 8)));
    // The acknowledged gap covers 1 to 8, so the turn is now at 9 and this batch is written at
    // once. The count of two is the gap plus the batch.
    auto next = sendBatch(batch(9, 12));
    EXPECT_EQ(socket->sentCount(), 2u);
}

TEST_F(StreamTests, AGapAcknowledgementThatFallsShortIsAMismatchAndTheTurnStays) {
    auto gap = sendGap(gapRequest(1, 8));
    CaptureGapAcknowledgement shortAck = CaptureGapAcknowledgement::answering(gapRequest(1, 8));
    // The gap asks for everything up to 8, so an acknowledgement of 7 leaves one sequence
    // uncovered and cannot be accepted as the answer.
    shortAck.acknowledgedSequence = 7;
    deliver(socket, shortAck.toJson());
    EXPECT_EQ(clientErrorOf(gap), CaptureClientError::acknowledgementMismatch());
    // The shortfall is the gap request's own failure; it does not end the connection.
    EXPECT_FALSE(socket->isCancelled());
    // Sequence 9 is still ahead of the turn because the gap was not accepted. The batch is parked,
    // and the single write on the socket is the gap.
    auto parked = sendBatch(batch(9, 12));
    EXPECT_EQ(socket->sentCount(), 1u);
}

TEST_F(StreamTests, AnErrorMessageFailsTheGapWithItsCode) {
    // The error message names no request. It ends the connection, and the waiting gap fails with
    // the code that the message carried.
    auto gap = sendGap(gapRequest(1, 8));
    JsonValue error = JsonValue::object();
    error["type"] = "error";
    error["error"] = "gap_conflict";
    deliver(socket, error);
    EXPECT_EQ(clientErrorOf(gap), CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::gapConflict()));
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{
                                     "state=disconnected reason=transport_failure code=gateway_protocol(gap_conflict) pending=1"});
}

TEST_F(StreamTests, AFailedWriteEndsTheConnectionWithTheWriteError) {
    // Set before the send, so the write itself fails and the request never gets as far as waiting
    // for an answer.
    socket->failSends(std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::networkConnectionLost)));
    auto task = sendFrame(frame(1));
    ASSERT_TRUE(task.isFinished());
    // The caller gets the socket's original error and not a general disconnect error. The log line
    // shows the same one as -1005, the number of networkConnectionLost in that domain.
    EXPECT_EQ(urlErrorOf(task), CaptureURLError::Code::networkConnectionLost);
    EXPECT_TRUE(socket->isCancelled());
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{
                                     "state=disconnected reason=transport_failure code=domain=NSURLErrorDomain code=-1005 pending=1"});
}

TEST_F(StreamTests, AFailedOneWayWriteReturnsItsErrorAndReleasesTheChain) {
    socket->failSends(std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::networkConnectionLost)));
    auto task = sendFreshness(freshness());
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(urlErrorOf(task), CaptureURLError::Code::networkConnectionLost);
    // The next connection writes at once.
    auto fresh = connect(handshakeResponse({}, "stream-token-2"));
    // Had the failed freshness write kept its place in the chain, this frame would wait behind it
    // for good and the new socket would show no writes.
    auto next = sendFrame(frame(1), "stream-token-2");
    EXPECT_EQ(fresh->sentCount(), 1u);
}

TEST_F(StreamTests, AReceiveFailureEndsTheConnectionWithThatError) {
    auto task = sendFrame(frame(1));
    // Nothing was wrong with the write here: the failure reaches the transport through its receive
    // loop, and the open request gets that same error.
    socket->failReceive(std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::networkConnectionLost)));
    runtime.runUntilIdle();
    EXPECT_EQ(urlErrorOf(task), CaptureURLError::Code::networkConnectionLost);
    EXPECT_TRUE(socket->isCancelled());
}

// ---------------------------------------------------------------------------
// Routing: one row per kind of inbound message

struct RouteCase {
    const char* name;
    // A function, so the message is built inside the running test and not while the table is being
    // put together.
    std::function<JsonValue()> message;
    bool withControlHandler;
    // False means the message must end the connection, which the test reads from the socket being
    // cancelled.
    bool connectedAfter;
    // Without a value the test requires that no disconnect line was written at all.
    std::optional<std::string> disconnectCode;
    // Without a value only the acknowledgement_mismatch stage has to be empty; lines at other
    // stages are not checked.
    std::optional<std::pair<std::string, std::string>> logLine;  // stage, detail
};

// Builds a message by hand for kinds, or malformed shapes, that are easier to write as raw JSON.
// If a key is given twice, the later value wins.
JsonValue object(std::initializer_list<std::pair<const char*, JsonValue>> members) {
    JsonValue json = JsonValue::object();
    for (const auto& [key, value] : members) json[key] = value;
    return json;
}

class RouteTests : public StreamTests, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTests, RoutesOrDisconnectsAsTheKindSays) {
    const RouteCase& c = GetParam();
    std::vector<CaptureStopControlMessage> controls;
    if (c.withControlHandler) {
        // The handler stores into a local of the test, so the list has to stay alive for as long
        // as the transport may call it.
        transport->setControlHandler([&controls](CaptureStopControlMessage control) -> awaitable<void> {
            controls.push_back(control);
            co_return;
        });
    }
    // Lets any work queued by setting the handler finish before the message arrives.
    runtime.runUntilIdle();
    deliver(socket, c.message());
    EXPECT_EQ(socket->isCancelled(), !c.connectedAfter);
    // No row has a request open, so the count at the end of the line is 0 throughout.
    if (c.disconnectCode) {
        EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=transport_failure code=" +
                                                              *c.disconnectCode + " pending=0"});
    } else {
        EXPECT_TRUE(disconnectLines().empty());
    }
    if (c.logLine) {
        // Compares the whole list at that stage, so a second line or a repeated one fails the row
        // as well.
        EXPECT_EQ(diagnostics.details(c.logLine->first), std::vector<std::string>{c.logLine->second});
    } else {
        EXPECT_TRUE(diagnostics.details("acknowledgement_mismatch").empty());
    }
    // A handler alone is not enough: in the row whose control carries an acknowledgement the
    // handler is set, but the message ends the connection and must not reach it.
    EXPECT_EQ(controls.size(), c.withControlHandler && c.connectedAfter ? 1u : 0u);
}

// The two error rows differ only in their code: stale_writer is reported as gateway_protocol and
// unauthorized as gateway_terminal. Both end the connection.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteTests,
    ::testing::Values(
        RouteCase{"ErrorMessage", [] { return object({{"type", "error"}, {"error", "stale_writer"}}); }, false, false,
                  "gateway_protocol(stale_writer)", std::nullopt},
        RouteCase{"TerminalErrorMessage", [] { return object({{"type", "error"}, {"error", "unauthorized"}}); }, false,
                  false, "gateway_terminal(unauthorized)", std::nullopt},
        RouteCase{"AcceptedAckNobodyWaitsFor",
                  [] { return acceptedAck(frame(9), CaptureIngestAcknowledgementPhase::accepted).toJson(); }, false,
                  false, "acknowledgementMismatch",
                  std::pair<std::string, std::string>{"acknowledgement_mismatch",
                                                      "guard=no_pending_request kind=ack(accepted) pending=0"}},
        RouteCase{"GapAckNobodyWaitsFor",
                  [] { return CaptureGapAcknowledgement::answering(gapRequest(1, 2)).toJson(); }, false, false,
                  "acknowledgementMismatch",
                  std::pair<std::string, std::string>{"acknowledgement_mismatch",
                                                      "guard=no_pending_request kind=gap_ack pending=0"}},
        RouteCase{"ControlWithAckNobodyWaitsFor",
                  [] {
                      // The acknowledgement makes this control an answer, and no request waits for
                      // frame 3. The handler set in this row does not rescue it.
                      CaptureStopControlMessage control;
                      control.sessionId = sessionId;
                      control.acknowledgement = acceptedAck(frame(3));
                      return control.toJson();
                  },
                  true, false, "acknowledgementMismatch",
                  std::pair<std::string, std::string>{"acknowledgement_mismatch",
                                                      "guard=no_pending_request kind=control(ack=true) pending=0"}},
        RouteCase{"UnsolicitedControlWithoutHandler",
                  [] {
                      // Without an acknowledgement the control is unsolicited and could only go to
                      // a handler. None is set, so it is unroutable and the connection ends.
                      CaptureStopControlMessage control;
                      control.sessionId = sessionId;
                      return control.toJson();
                  },
                  false, false, "acknowledgementMismatch",
                  std::pair<std::string, std::string>{"acknowledgement_mismatch",
                                                      "guard=unroutable_message kind=control(ack=false)"}},
        RouteCase{"UnsolicitedControlWithHandler",
                  [] {
                      // The same unsolicited control with a handler set is delivered, logged with
                      // its finalization, and leaves the connection open.
                      CaptureStopControlMessage control;
                      control.sessionId = sessionId;
                      control.finalization = CaptureStopFinalization::complete;
                      return control.toJson();
                  },
                  true, true, std::nullopt,
                  std::pair<std::string, std::string>{"gateway_control", "route=unsolicited finalization=complete pending=0"}},
        RouteCase{"DurableAckNotNegotiated",
                  [] {
                      // All four numbers agree at 4, so the shape is not at fault. The log names
                      // the reasons: durable progress was not negotiated and no handler is set.
                      return CaptureIngestAck("ack", 1, sessionId, "mic", 4, 4, "mic-4",
                                              CaptureIngestAcknowledgementPhase::durable, 4, 4)
                          .toJson();
                  },
                  false, false, "acknowledgementMismatch",
                  std::pair<std::string, std::string>{
                      "acknowledgement_mismatch",
                      "guard=durable_route negotiated=false handler=false sequence=4 acknowledged=4 declared_accepted=4 "
                      "declared_durable=4"}},
        RouteCase{"PlatformEvidenceStopped",
                  [] {
                      // This notice does not need a handler; it is logged and the connection
                      // stays. The malformed one in the next row, with an unknown reason and no
                      // version or session, is ignored instead of ending the connection.
                      return object({{"type", "platform_evidence_stopped"},
                                     {"protocolVersion", 1},
                                     {"sessionId", sessionId},
                                     {"reason", "revoked"}});
                  },
                  false, true, std::nullopt,
                  std::pair<std::string, std::string>{"platform_speakers", "event=gateway_stopped reason=revoked"}},
        RouteCase{"MalformedPlatformEvidenceStopped",
                  [] { return object({{"type", "platform_evidence_stopped"}, {"reason", "bored"}}); }, false, true,
                  std::nullopt,
                  std::pair<std::string, std::string>{"platform_speakers",
                                                      "event=gateway_stopped_ignored reason=malformed"}},
        RouteCase{"UnknownType", [] { return object({{"type", "hello"}}); }, false, false, "transportProtocolMismatch",
                  std::nullopt},
        RouteCase{"NotAnObject", [] { return JsonValue::array(); }, false, false, "transportProtocolMismatch",
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTests, TheControlHandlerIsCalledAtMostTwiceAndLogged) {
    int calls = 0;
    transport->setControlHandler([&calls](CaptureStopControlMessage) -> awaitable<void> {
        ++calls;
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself and not come out of the awaitable.
        throw CaptureClientError::stopPersistenceFailed();
        co_return;
    });
    runtime.runUntilIdle();
    CaptureStopControlMessage control;
    control.sessionId = sessionId;
    deliver(socket, control.toJson());
    // One delivered control leads to both calls: the failed first attempt is repeated without a
    // new message from the gateway.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(diagnostics.details("gateway_control"),
              (std::vector<std::string>{"route=unsolicited finalization=awaiting_client_stop pending=0",
                                        "route=unsolicited outcome=failure code=stopPersistenceFailed attempt=1",
                                        "route=unsolicited outcome=failure code=stopPersistenceFailed attempt=2"}));
    // Two failures, one for each attempt; the first of the three lines only records the routing.
    EXPECT_EQ(diagnostics.failureCount("gateway_control"), 2u);
    // Nothing further: the connection stays and the loop goes on routing.
    EXPECT_FALSE(socket->isCancelled());
    EXPECT_TRUE(disconnectLines().empty());
    // A message of another kind proves that the receive loop survived the failing handler, and it
    // cannot itself raise the handler's call count.
    deliver(socket, object({{"type", "platform_evidence_stopped"},
                            {"protocolVersion", 1},
                            {"sessionId", sessionId},
                            {"reason", "revoked"}}));
    EXPECT_EQ(diagnostics.details("platform_speakers"),
              std::vector<std::string>{"event=gateway_stopped reason=revoked"});
    EXPECT_EQ(calls, 2) << "no third call";
    EXPECT_FALSE(socket->isCancelled());
}

TEST_F(StreamTests, AControlHandlerThatFailsOnceSucceedsOnTheSecondCall) {
    int calls = 0;
    transport->setControlHandler([&calls](CaptureStopControlMessage) -> awaitable<void> {
        // Counts before comparing, so the first call throws and the second falls through to a
        // normal return.
        if (++calls == 1) throw CaptureClientError::stopPersistenceFailed();
        co_return;
    });
    runtime.runUntilIdle();
    CaptureStopControlMessage control;
    control.sessionId = sessionId;
    deliver(socket, control.toJson());
    EXPECT_EQ(calls, 2);
    // Only the last line is checked: the success is logged with the attempt that achieved it,
    // which is 2.
    EXPECT_EQ(diagnostics.details("gateway_control").back(), "route=unsolicited outcome=success attempt=2");
}

TEST_F(StreamTests, ThePlatformEvidenceHandlerGetsTheNotice) {
    std::vector<CapturePlatformEvidenceStoppedMessage> notices;
    transport->setPlatformEvidenceStoppedHandler([&notices](CapturePlatformEvidenceStoppedMessage m) -> awaitable<void> {
        notices.push_back(m);
        co_return;
    });
    runtime.runUntilIdle();
    deliver(socket, object({{"type", "platform_evidence_stopped"},
                            {"protocolVersion", 1},
                            {"sessionId", sessionId},
                            {"reason", "refused"}}));
    // Has to stop the test on a wrong count, since the next line reads the first element.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].reason, CapturePlatformEvidenceStoppedMessage::Reason::refused);
}

// ---------------------------------------------------------------------------
// Durable progress

class DurableTests : public GatewayTransportFixture {
protected:
    // Builds the response but does not connect, unlike StreamTests, so that each test can set its
    // handler before the handshake. The response offers both the dual watermark version and
    // durable ingress.
    void SetUp() override {
        make();
        CaptureHandshakeResponse response = handshakeResponse();
        CaptureGatewayCapabilities capabilities;
        capabilities.dualWatermarkVersion = 1;
        capabilities.durableIngress = true;
        response.capabilities = capabilities;
        dualResponse = response;
    }

    // Sequence, acknowledged sequence and both watermarks are all set to the same number, which is
    // the consistent form: durable(4) is event mic-4 with everything at 4.
    static CaptureIngestAck durable(int64_t through) {
        return CaptureIngestAck("ack", 1, sessionId, "mic", through, through, "mic-" + std::to_string(through),
                                CaptureIngestAcknowledgementPhase::durable, through, through);
    }

    // Used together with a handshake request whose last argument is true; with the two, the log
    // lines of the shape tests report negotiated=true.
    CaptureHandshakeResponse dualResponse;
};

TEST_F(DurableTests, DeliveriesRunOneAtATimeInArrivalOrderWithTheConnectionToken) {
    std::vector<std::pair<int64_t, std::optional<std::string>>> delivered;
    // Holds the first handler call suspended until the test resumes it, which gives the test a
    // moment in which a delivery is under way.
    std::optional<CaptureFoundation::CaptureContinuation<void>> gate;
    transport->setConnectionScopedDurableProgressHandler(
        [&](CaptureIngestAck ack, std::optional<std::string> connection) -> awaitable<void> {
            // A missing watermark would be recorded as -1 and show up in the comparison.
            delivered.emplace_back(ack.durableThrough.value_or(-1), connection);
            // Only the first delivery stops at the gate. The second returns directly, so a single
            // resume is enough to finish both.
            if (delivered.size() == 1) {
                auto install = [&gate](CaptureFoundation::CaptureContinuation<void> c) { gate.emplace(std::move(c)); };
                co_await CaptureFoundation::withContinuation<void>(std::move(install));
            }
        });
    auto socket = connect(dualResponse, handshakeRequest({"mic"}, true));
    // An ordinary request kept open, so that its answer can show whether routing continues while a
    // handler is suspended.
    auto waiting = sendFrame(frame(9));
    deliver(socket, durable(4).toJson());
    deliver(socket, durable(6).toJson());
    // The second waits for the first handler; the loop goes on routing.
    deliver(socket, acceptedAck(frame(9), CaptureIngestAcknowledgementPhase::accepted).toJson());
    EXPECT_TRUE(waiting.isFinished());
    // Progress 6 has arrived but its handler has not been called, as the one for 4 has not
    // returned yet.
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_TRUE(gate);
    gate->resume();
    runtime.runUntilIdle();
    // Both arrive in order, 4 before 6, and each carries the token of the connection it came in
    // on.
    EXPECT_EQ(delivered, (std::vector<std::pair<int64_t, std::optional<std::string>>>{{4, token}, {6, token}}));
}

TEST_F(DurableTests, AFailingHandlerEndsTheConnectionWithItsError) {
    transport->setDurableProgressHandler([](CaptureIngestAck) -> awaitable<void> {
        // Unlike a failing control handler, whose errors are only logged, a failure here ends the
        // connection, and the disconnect line carries the handler's own error.
        throw CaptureClientError::spoolUnavailable();
        co_return;
    });
    auto socket = connect(dualResponse, handshakeRequest({"mic"}, true));
    deliver(socket, durable(3).toJson());
    EXPECT_TRUE(socket->isCancelled());
    EXPECT_EQ(disconnectLines(),
              std::vector<std::string>{"state=disconnected reason=transport_failure code=spoolUnavailable pending=0"});
}

TEST_F(DurableTests, ProgressQueuedBeforeATeardownIsNeverDelivered) {
    std::vector<int64_t> delivered;
    std::optional<CaptureFoundation::CaptureContinuation<void>> gate;
    transport->setDurableProgressHandler([&](CaptureIngestAck ack) -> awaitable<void> {
        delivered.push_back(*ack.durableThrough);
        if (delivered.size() == 1) {
            auto install = [&gate](CaptureFoundation::CaptureContinuation<void> c) { gate.emplace(std::move(c)); };
            co_await CaptureFoundation::withContinuation<void>(std::move(install));
        }
    });
    auto socket = connect(dualResponse, handshakeRequest({"mic"}, true));
    deliver(socket, durable(2).toJson());
    // Stays queued behind the suspended handler for 2, so it has been received but not delivered
    // when the connection is replaced.
    deliver(socket, durable(5).toJson());
    // Connecting again tears down the first connection, and the queued progress goes with it.
    connect(handshakeResponse({}, "stream-token-2"), handshakeRequest({"mic"}, true));
    // The old handler now returns, which is the moment a surviving queue would hand over 5. The
    // result must still be just 2.
    gate->resume();
    runtime.runUntilIdle();
    EXPECT_EQ(delivered, std::vector<int64_t>{2});
}

// One durable acknowledgement for sequence 8 with its watermarks varied. An empty optional stands
// for a watermark the message does not declare.
struct DurableShapeCase {
    const char* name;
    std::optional<int64_t> acceptedThrough;
    std::optional<int64_t> durableThrough;
    int64_t acknowledged;
    std::string detail;
};

class DurableShapeTests : public DurableTests, public ::testing::WithParamInterface<DurableShapeCase> {};

TEST_P(DurableShapeTests, AnAcknowledgementWithoutBothMatchingWatermarksEndsTheConnection) {
    const DurableShapeCase& c = GetParam();
    // With a handler set and the capability negotiated, only the shape of the acknowledgement is
    // left as a reason to reject it.
    transport->setDurableProgressHandler([](CaptureIngestAck) -> awaitable<void> { co_return; });
    auto socket = connect(dualResponse, handshakeRequest({"mic"}, true));
    deliver(socket, CaptureIngestAck("ack", 1, sessionId, "mic", 8, c.acknowledged, "mic-8",
                                     CaptureIngestAcknowledgementPhase::durable, c.acceptedThrough, c.durableThrough)
                        .toJson());
    EXPECT_TRUE(socket->isCancelled());
    EXPECT_EQ(diagnostics.details("acknowledgement_mismatch"), std::vector<std::string>{c.detail});
}

// In the first row the durable watermark is 7 while 8 is acknowledged, so the two disagree. In the
// second they agree at 8, but the accepted watermark is absent and logged as nil.
INSTANTIATE_TEST_SUITE_P(
    Table, DurableShapeTests,
    ::testing::Values(DurableShapeCase{"DurableDiffersFromAcknowledged", 8, 7, 8,
                                       "guard=durable_route negotiated=true handler=true sequence=8 acknowledged=8 "
                                       "declared_accepted=8 declared_durable=7"},
                      DurableShapeCase{"NoAcceptedWatermark", std::nullopt, 8, 8,
                                       "guard=durable_route negotiated=true handler=true sequence=8 acknowledged=8 "
                                       "declared_accepted=nil declared_durable=8"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
