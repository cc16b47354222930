// Ordered batch send turns and socket liveness, on virtual time.

#include <algorithm>
#include <random>

#include "tests/CaptureClientCore/transport/GatewayTransportFixture.h"

namespace {

using namespace GatewayTransportTesting;

// Drives the gateway transport over a scripted socket and a virtual clock, checking when batches
// reach the wire and when a silent connection is ended. The turn tests seed one stream at 8, so
// sequence 9 holds the turn: a batch starting there is written and moves the turn past its last
// frame, one further ahead parks, and one wholly behind goes out without moving it. A parked
// sender is settled by the turn reaching or passing it, by cancellation, by a deadline or by
// teardown. The liveness tests step the clock to either side of a ping or pong deadline. Results
// are read from the socket's texts, the task errors and the diagnostic lines.
class TurnTests : public GatewayTransportFixture {
protected:
    void SetUp() override {
        make();
        socket = connect(handshakeResponse({{"mic", 8}}));
        // Connecting may leave lines of its own, and later tests compare whole lists of details,
        // so the log starts empty here.
        diagnostics.clear();
    }

    // The first and last sequence of every batch written so far, in order.
    std::vector<std::pair<int64_t, int64_t>> writtenRuns() const {
        std::vector<std::pair<int64_t, int64_t>> runs;
        for (const auto& text : socket->sentTexts()) {
            auto json = CaptureFoundation::json::parse(text);
            // Single frames and gap requests share the socket, so anything that is not a batch is
            // passed over; a test can then expect no runs even after a single frame was sent.
            if (json.value("type", "") != "frame_batch") continue;
            auto parsed = CaptureIngestFrameBatch::fromJson(json);
            runs.emplace_back(parsed.frames.front().sequence, parsed.frames.back().sequence);
        }
        return runs;
    }

    void resync(int64_t next, std::string sessionToken = token, std::string sourceId = "mic") {
        transport->resyncBatchSendTurn(sessionId, 7, sourceId, next, sessionToken);
        // Senders released by the new turn write only when the runtime runs, so it is drained here
        // and callers can check the wire right after this returns.
        runtime.runUntilIdle();
    }

    std::shared_ptr<ScriptedCaptureWebSocketTask> socket;
};

// With the turn at 9, the batches from 25 and 17 both park. Writing 9 to 16 moves the turn to 17,
// which releases 17 to 24, which moves it to 25 and releases the last, all from one submission and
// with no answer delivered.
TEST_F(TurnTests, BatchesArrivingOutOfOrderLeaveInSequenceOrder) {
    auto c = sendBatch(batch(25, 32));
    auto b = sendBatch(batch(17, 24));
    EXPECT_TRUE(writtenRuns().empty());
    auto a = sendBatch(batch(9, 16));
    EXPECT_EQ(writtenRuns(), (std::vector<std::pair<int64_t, int64_t>>{{9, 16}, {17, 24}, {25, 32}}));
    // The turn passes on when a write is queued, before any answer.
    EXPECT_FALSE(a.isFinished());
}

// Any order of submission gives the sequence order on the wire.
class TurnOrderPropertyTests : public TurnTests, public ::testing::WithParamInterface<unsigned> {};

// Twelve batches of four cover 9 to 56 without a hole: index 0 is 9 to 12, index 1 is 13 to 16,
// index 11 is 53 to 56. Whichever comes first in the shuffle, the wire must show them by index.
TEST_P(TurnOrderPropertyTests, EveryPermutationLeavesInOrder) {
    constexpr int64_t count = 12;
    constexpr int64_t size = 4;
    std::vector<int64_t> order(count);
    for (int64_t i = 0; i < count; ++i) order[i] = i;
    // The seed is the test parameter, so a failing order comes back when the same case is run
    // again with the same standard library.
    std::mt19937 random(GetParam());
    std::shuffle(order.begin(), order.end(), random);
    std::vector<CaptureTask<CaptureGatewayMessage>> tasks;
    for (int64_t i : order) tasks.push_back(sendBatch(batch(9 + i * size, 9 + i * size + size - 1)));
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (int64_t i = 0; i < count; ++i) expected.emplace_back(9 + i * size, 9 + i * size + size - 1);
    EXPECT_EQ(writtenRuns(), expected);
    for (int64_t i = 0; i < count; ++i) {
        // The acknowledgement names the last frame of a batch, 12 for the first, and that one
        // answer must finish the whole batch. Answers go out in sequence order while the tasks are
        // kept in shuffled order, so each has to find its own sender.
        deliver(socket, acceptedAck(frame(9 + i * size + size - 1)).toJson());
    }
    for (const auto& task : tasks) EXPECT_NO_THROW(task.result());
}

INSTANTIATE_TEST_SUITE_P(Seeds, TurnOrderPropertyTests, ::testing::Values(1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u));

TEST_F(TurnTests, ABatchWhollyBehindTheTurnGoesAtOnceAndTheTurnStays) {
    auto behind = sendBatch(batch(3, 6));
    EXPECT_EQ(writtenRuns(), (std::vector<std::pair<int64_t, int64_t>>{{3, 6}}));
    // Had the batch ending at 6 pulled the turn back to 7, this one would park and only one run
    // would be on the wire.
    auto next = sendBatch(batch(9, 10));
    EXPECT_EQ(writtenRuns().size(), 2u);
}

struct RefusalCase {
    const char* name;
    int64_t first;
    int64_t last;
    // Sends the same batch once beforehand, so that the one under test finds a waiter already
    // parked at its first sequence.
    bool parkFirst;
    std::string detail;
};

class TurnRefusalTests : public TurnTests, public ::testing::WithParamInterface<RefusalCase> {};

// A batch from 5 to 12 has frames on both sides of the turn at 9, so it can neither go at once nor
// wait. Two batches parked at 20 would both claim the same turn, so the later one is refused. The
// refusal costs only that sender: the earlier one stays parked and the socket stays open.
TEST_P(TurnRefusalTests, AStraddlingOrDuplicateBatchIsAMismatch) {
    const RefusalCase& c = GetParam();
    std::optional<CaptureTask<CaptureGatewayMessage>> parked;
    if (c.parkFirst) parked = sendBatch(batch(c.first, c.last));
    auto refused = sendBatch(batch(c.first, c.last));
    EXPECT_EQ(clientErrorOf(refused), CaptureClientError::acknowledgementMismatch());
    EXPECT_EQ(diagnostics.details("acknowledgement_mismatch"), std::vector<std::string>{c.detail});
    if (parked) {
        EXPECT_FALSE(parked->isFinished());
    }
    EXPECT_FALSE(socket->isCancelled());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurnRefusalTests,
    ::testing::Values(RefusalCase{"Straddles", 5, 12, false, "guard=batch_turn source=mic first=5 next=9 last=12 waiter=false"},
                      RefusalCase{"SecondParkedAtTheSameFirst", 20, 24, true,
                                  "guard=batch_turn source=mic first=20 next=9 last=24 waiter=true"}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    int64_t first;
    int64_t last;
    const char* sourceId;
};

class TurnInvalidTests : public TurnTests, public ::testing::WithParamInterface<InvalidCase> {};

// These fail with an invalid state and leave no mismatch line, which sets them apart from a
// well-formed batch that merely disagrees with the turn. The handshake seeded only the mic stream,
// so a camera batch has no turn to be measured against.
TEST_P(TurnInvalidTests, InvalidRunsAndUnseededStreamsAreRefused) {
    const InvalidCase& c = GetParam();
    CaptureIngestFrameBatch b;
    // Only the two ends are built, so a last sequence below the first can be expressed as well.
    b.frames = {frame(c.first, c.sourceId), frame(c.last, c.sourceId)};
    EXPECT_EQ(clientErrorOf(sendBatch(b)), CaptureClientError::invalidState());
    EXPECT_TRUE(diagnostics.details("acknowledgement_mismatch").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TurnInvalidTests,
                         ::testing::Values(InvalidCase{"FirstZero", 0, 3, "mic"},
                                           InvalidCase{"LastBelowFirst", 12, 11, "mic"},
                                           InvalidCase{"UnseededSource", 1, 2, "camera"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnTests, AnEmptyOrWronglyVersionedBatchIsRefused) {
    CaptureIngestFrameBatch empty;
    // This batch and the next start at the turn and would be written if not for the one field
    // changed in each, so that field alone accounts for the refusal.
    CaptureIngestFrameBatch versioned = batch(9, 10);
    versioned.frameBatchVersion = 2;
    CaptureIngestFrameBatch typed = batch(9, 10);
    typed.type = "frames";
    for (const auto& b : {empty, versioned, typed}) EXPECT_EQ(clientErrorOf(sendBatch(b)), CaptureClientError::invalidState());
    EXPECT_EQ(socket->sentCount(), 0u);
}

// Frame 9 goes out singly, yet the batch from 10 still parks, since only batches move the turn
// here. The batch holding just 9 is then written, moves the turn to 10 and so releases 10 to 12.
TEST_F(TurnTests, SingleFramesLeaveTheTurnWhereItWas) {
    auto single = sendFrame(frame(9, "mic", "single-9"));
    auto parked = sendBatch(batch(10, 12));
    EXPECT_TRUE(writtenRuns().empty());
    auto atTurn = sendBatch(batch(9, 9));
    EXPECT_EQ(clientErrorOf(atTurn), std::nullopt);  // written: the turn was still 9
    EXPECT_EQ(writtenRuns(), (std::vector<std::pair<int64_t, int64_t>>{{9, 9}, {10, 12}}));
}

// Nothing moves the turn from 9, so the batch at 20 runs out its 10000 ms wait. That ends the
// whole connection, and the unanswered single frame fails with the same error. The parked batch is
// counted under waiters and the single frame under pending, which is why both read 1.
TEST_F(TurnTests, AParkedBatchExpiresWhenItsStreamStandsStill) {
    auto parked = sendBatch(batch(20, 24));
    auto pending = sendFrame(frame(100));
    // One millisecond short of the deadline, the sender must still be waiting.
    runtime.advance(9999);
    EXPECT_FALSE(parked.isFinished());
    runtime.advance(250);
    ASSERT_TRUE(parked.isFinished());
    EXPECT_EQ(clientErrorOf(parked), CaptureClientError::gatewayAcknowledgementTimeout());
    EXPECT_EQ(clientErrorOf(pending), CaptureClientError::gatewayAcknowledgementTimeout());
    const auto stall = diagnostics.details("delivery_stall");
    ASSERT_EQ(stall.size(), 1u);
    EXPECT_EQ(stall[0], "reason=turn_wait first=20 last=24 next=9 waited_ms=10000 waiters=1 pending=1");
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=turn_wait_deadline "
                                                          "code=gatewayAcknowledgementTimeout pending=1"});
    EXPECT_TRUE(socket->isCancelled());
    // A timer left behind here would belong to a connection that has already ended.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

// The wait is measured from the last time the turn moved, not from when the batch parked. Seven
// rounds of 9000 ms add up to 63000, far over the 10000 limit, but each resync starts the wait
// afresh. A deadline fixed at parking would fire in the second round.
TEST_F(TurnTests, AParkedBatchWhoseStreamKeepsMovingNeverExpires) {
    auto parked = sendBatch(batch(100, 104));
    for (int64_t next = 20; next < 90; next += 10) {
        runtime.advance(9000);
        resync(next);
    }
    EXPECT_FALSE(parked.isFinished());
    EXPECT_TRUE(diagnostics.details("delivery_stall").empty());
    resync(100);
    EXPECT_EQ(writtenRuns(), (std::vector<std::pair<int64_t, int64_t>>{{100, 104}}));
}

TEST_F(TurnTests, CancellingAParkedSenderLeavesTheTurnAndRemovesItsDeadline) {
    auto parked = sendBatch(batch(20, 24));
    parked.cancel();
    // The cancelled sender unwinds on the runtime, so its result is there only after this.
    runtime.runUntilIdle();
    EXPECT_TRUE(failedWithCancellation(parked));
    // Twice the deadline passes; a timer that outlived its sender would log a stall and cancel the
    // socket.
    runtime.advance(20000);
    EXPECT_TRUE(diagnostics.details("delivery_stall").empty());
    EXPECT_FALSE(socket->isCancelled());
    auto atTurn = sendBatch(batch(9, 12));
    EXPECT_EQ(writtenRuns(), (std::vector<std::pair<int64_t, int64_t>>{{9, 12}}));
}

struct ResyncCase {
    const char* name;
    int64_t next;
    const char* sessionToken;
    const char* sourceId;
    bool moves;
};

class ResyncTests : public TurnTests, public ::testing::WithParamInterface<ResyncCase> {};

// A resync counts only for a known stream, with the connection's own token and a sequence above
// the turn. The parked batch is always on the mic stream, whatever source the resync names, so it
// shows whether that stream's turn moved.
TEST_P(ResyncTests, OnlyMovesTheTurnForward) {
    const ResyncCase& c = GetParam();
    auto parked = sendBatch(batch(c.next, c.next + 3));
    resync(c.next, c.sessionToken, c.sourceId);
    if (c.moves) {
        EXPECT_EQ(diagnostics.details("gateway_transport"),
                  std::vector<std::string>{"phase=turn_resync from=9 to=" + std::to_string(c.next)});
        EXPECT_EQ(writtenRuns().size(), 1u);
    } else {
        EXPECT_TRUE(diagnostics.details("gateway_transport").empty());
        // At 9 the batch is already at the turn and was written before the resync, so one run is
        // expected although nothing moved. At 15 the ignored resync leaves it parked.
        EXPECT_EQ(writtenRuns().size(), c.next <= 9 ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ResyncTests,
                         ::testing::Values(ResyncCase{"Higher", 15, token, "mic", true},
                                           ResyncCase{"AtTheTurn", 9, token, "mic", false},
                                           ResyncCase{"OtherToken", 15, "other", "mic", false},
                                           ResyncCase{"UnseededSource", 15, token, "camera", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A turn that jumps past a parked sender decides it at once.
struct JumpCase {
    const char* name;
    int64_t parkedFirst;
    int64_t parkedLast;
    int64_t resyncTo;
    bool proceeds;
};

class TurnJumpTests : public TurnTests, public ::testing::WithParamInterface<JumpCase> {};

// After the jump to 20, a batch of 12 to 15 lies wholly behind and is written, while 12 to 25 has
// frames on both sides and fails as a mismatch. Neither can wait for its first sequence, because
// the turn never goes back.
TEST_P(TurnJumpTests, ASenderPassedByTheTurnProceedsOrFailsAtOnce) {
    const JumpCase& c = GetParam();
    auto parked = sendBatch(batch(c.parkedFirst, c.parkedLast));
    resync(c.resyncTo);
    if (c.proceeds) {
        EXPECT_EQ(writtenRuns(), (std::vector<std::pair<int64_t, int64_t>>{{c.parkedFirst, c.parkedLast}}));
        // Written but not answered, so the sender is still waiting for its acknowledgement.
        EXPECT_FALSE(parked.isFinished());
    } else {
        EXPECT_EQ(clientErrorOf(parked), CaptureClientError::acknowledgementMismatch());
        EXPECT_TRUE(writtenRuns().empty());
    }
    // Long enough for a leftover turn deadline to show itself as a stall line.
    runtime.advance(20000);
    EXPECT_TRUE(diagnostics.details("delivery_stall").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TurnJumpTests,
                         ::testing::Values(JumpCase{"WhollyBehind", 12, 15, 20, true},
                                           JumpCase{"Straddling", 12, 25, 20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The gap takes the place of frames 9 to 12, so once it is acknowledged the turn stands at 13 and
// the parked batch goes without any resync.
TEST_F(TurnTests, AGapAcknowledgementWakesTheBatchRightAfterIt) {
    auto parked = sendBatch(batch(13, 16));
    auto gap = sendGap(gapRequest(9, 12));
    deliver(socket, CaptureGapAcknowledgement::answering(gapRequest(9, 12)).toJson());
    EXPECT_NO_THROW(gap.result());
    EXPECT_EQ(writtenRuns(), (std::vector<std::pair<int64_t, int64_t>>{{13, 16}}));
}

TEST_F(TurnTests, ATeardownFailsParkedSendersWithItsError) {
    auto parked = sendBatch(batch(20, 24));
    auto t = transport;
    runtime.blockOn([t]() -> awaitable<void> { co_await t->close(); });
    // Closing gives the sender its own error, not the timeout it would get by waiting, and the
    // timer count below shows that its deadline went too.
    EXPECT_EQ(clientErrorOf(parked), CaptureClientError::invalidState());
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

// ---------------------------------------------------------------------------
// Liveness

class LivenessTests : public GatewayTransportFixture {};

TEST_F(LivenessTests, WithoutAPolicyNothingIsPinged) {
    make();
    auto socket = connect();
    runtime.advance(120000);
    EXPECT_EQ(socket->pingCount(), 0u);
    EXPECT_FALSE(socket->isCancelled());
}

// The same 30000 ms serves as the interval before a ping and the limit for its pong. Pings fall at
// 30000 and, after a pong at 31000, at 61000; with no second pong the connection ends at 91000.
TEST_F(LivenessTests, PingsEveryIntervalAndEndsTheConnectionWhenAPongIsMissing) {
    make(policyWithDeadline(30000));
    auto socket = connect();
    auto waiting = sendFrame(frame(1));
    deliver(socket, acceptedAck(frame(1)).toJson());
    runtime.advance(29999);
    EXPECT_EQ(socket->pingCount(), 0u);
    runtime.advance(1);
    EXPECT_EQ(socket->pingCount(), 1u);
    // Answering late separates the two possible schedules: counted from the pong the next ping is
    // due at 61000, counted from the previous ping it would come at 60000.
    runtime.advance(1000);
    ASSERT_TRUE(socket->answerPing());
    runtime.runUntilIdle();
    // The next ping is one interval after the pong.
    runtime.advance(29999);
    EXPECT_EQ(socket->pingCount(), 1u);
    runtime.advance(1);
    EXPECT_EQ(socket->pingCount(), 2u);
    // The first frame was already acknowledged, so this is the one request that the disconnect
    // line counts and that the ending must fail.
    auto pending = sendFrame(frame(2));
    runtime.advance(29999);
    EXPECT_FALSE(socket->isCancelled());
    runtime.advance(1);
    EXPECT_TRUE(socket->isCancelled());
    EXPECT_EQ(clientErrorOf(pending), CaptureClientError::gatewayAcknowledgementTimeout());
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=transport_failure "
                                                          "code=gatewayAcknowledgementTimeout pending=1"});
    // A late pong changes nothing.
    socket->answerPing();
    runtime.runUntilIdle();
    // Still one line: the teardown is not reported a second time.
    EXPECT_EQ(disconnectLines().size(), 1u);
}

// The disconnect line carries the ping's own error by domain and number, where a missing pong is
// reported as a timeout. Nothing was sent, so pending is 0.
TEST_F(LivenessTests, APingErrorEndsTheConnectionWithThatError) {
    make(policyWithDeadline(5000));
    auto socket = connect();
    runtime.advance(5000);
    ASSERT_TRUE(socket->answerPing(std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::networkConnectionLost))));
    runtime.runUntilIdle();
    EXPECT_TRUE(socket->isCancelled());
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=transport_failure "
                                                          "code=domain=NSURLErrorDomain code=-1005 pending=0"});
}

// The old socket's ping goes unanswered at 5000, and its pong limit falls at 10000, just when the
// new connection sends its first ping. If the old loop still acted then, it would end the new
// connection or add a second disconnect line.
TEST_F(LivenessTests, ANewConnectionDuringAPingHasItsOwnLoop) {
    make(policyWithDeadline(5000));
    auto old = connect();
    runtime.advance(5000);
    ASSERT_EQ(old->pingCount(), 1u);
    auto fresh = connect(handshakeResponse({}, "stream-token-2"));
    runtime.advance(5000);
    EXPECT_EQ(old->pingCount(), 1u);
    EXPECT_EQ(fresh->pingCount(), 1u);
    EXPECT_FALSE(fresh->isCancelled());
    EXPECT_EQ(disconnectLines(), std::vector<std::string>{"state=disconnected reason=replaced pending=0"});
}

// The close comes 2000 ms into a 5000 ms interval, while the loop is sleeping. It must drop that
// sleep and not wake later to ping a closed socket.
TEST_F(LivenessTests, ATeardownDuringTheIntervalEndsTheLoop) {
    make(policyWithDeadline(5000));
    auto socket = connect();
    runtime.advance(2000);
    auto t = transport;
    runtime.blockOn([t]() -> awaitable<void> { co_await t->close(); });
    runtime.advance(20000);
    EXPECT_EQ(socket->pingCount(), 0u);
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

}  // namespace
