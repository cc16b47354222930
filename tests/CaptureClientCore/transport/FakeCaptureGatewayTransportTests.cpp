// The fake transport answers from its scripts, records every call, drives
// the handlers its user installs, ends parked calls when their caller is
// cancelled, and offers exactly the optional interfaces a test chooses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "foundation/CaptureError.h"
#include "foundation/async/CaptureActor.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/transport/FakeCaptureGatewayTransport.h"

namespace {

using namespace CaptureClientCore;
using boost::asio::awaitable;
using CaptureFoundation::CancellationError;
using CaptureFoundation::CaptureTestRuntime;
using CaptureTestSupport::FakeCaptureGatewayTransport;
using CaptureTestSupport::FakeCaptureGatewayTransportOffering;
using CaptureTestSupport::FakeCaptureGatewayTransportWithout;

// The event id is derived from the sequence, so frame(2) carries "e2", and the hand-written
// acknowledgements below use the same pattern.
CaptureIngestFrame frame(int64_t sequence) {
    CaptureIngestFrame frame;
    frame.sessionId = "s";
    frame.sourceId = "mic";
    frame.sequence = sequence;
    frame.eventId = "e" + std::to_string(sequence);
    return frame;
}

// Both ends are included: batchOf(1, 3) holds frames 1, 2 and 3. A first above last gives an empty
// batch.
CaptureIngestFrameBatch batchOf(int64_t first, int64_t last) {
    CaptureIngestFrameBatch batch;
    for (int64_t s = first; s <= last; ++s) batch.frames.push_back(frame(s));
    return batch;
}

// The acknowledged sequence of an acknowledgement reply; -2 for any other reply.
int64_t acknowledgedThrough(const CaptureGatewayMessage& reply) {
    // The pointer is null when the reply is of another kind. The -2 returned then cannot be
    // mistaken for the -1 that coroutines below return when there is no acknowledgement to read.
    const CaptureIngestAck* ack = reply.asAcknowledgement();
    return ack ? ack->acknowledgedSequence : -2;
}

TEST(FakeCaptureGatewayTransportTests, ScriptedAnswersComeInOrderThenTheDefault) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    fake->sends.enqueueError(CaptureClientError::gatewayAcknowledgementTimeout());
    // The scripted answer acknowledges 41 for a frame whose sequence is 2. The default would have
    // said 2, so seeing 41 proves that this entry was used.
    fake->sends.enqueue([](const CaptureIngestFrame& f, const std::string&) {
        return CaptureIngestAck("ack", 1, f.sessionId, f.sourceId, f.sequence, 41, f.eventId);
    });
    // Calls go through the base interface, as production code would make them, while the scripts
    // and records are reached through the fake itself.
    CaptureGatewayTransport& transport = *fake;
    std::vector<std::string> outcomes;
    runtime.blockOn([&transport, &outcomes]() -> awaitable<void> {
        for (int64_t s = 1; s <= 3; ++s) {
            // The catch sits inside the loop so that the first call's scripted error becomes an
            // outcome and the remaining two calls are still made.
            try {
                CaptureIngestFrame f = frame(s);
                std::string token = "t";
                auto ack = co_await transport.send(f, token);
                outcomes.push_back(std::to_string(ack.acknowledgedSequence));
            } catch (const CaptureClientError& error) {
                outcomes.push_back(std::string(CaptureClientError::caseName(error.errorCase())));
            }
        }
    });
    // One outcome per source of answers: the queued error, the queued function, and then, with the
    // script used up, the default, which acknowledges the frame's own sequence 3.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"gatewayAcknowledgementTimeout", "41", "3"}));
    // The call that ended in an error is counted too, so index 1 below is the second call, the one
    // for sequence 2.
    ASSERT_EQ(fake->sends.callCount(), 3u);
    EXPECT_EQ(std::get<0>(fake->sends.calls()[1]).sequence, 2);
    EXPECT_EQ(std::get<1>(fake->sends.calls()[1]), "t");
}

TEST(FakeCaptureGatewayTransportTests, ASuspendedAnswerHoldsTheCallerUntilTheTestDecides) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    // The answer has to be queued before the call is made, since a call arriving at an empty
    // script would take the default at once. The returned handle is how the test later ends that
    // call.
    auto held = fake->batches.enqueueSuspended();
    auto task = runtime.spawn([fake]() -> awaitable<CaptureGatewayMessage> {
        CaptureIngestFrameBatch batch = batchOf(1, 2);
        std::string token = "t";
        co_return co_await fake->sendBatchMessage(batch, token);
    });
    // Going idle does not mean the task is done: it returns with the call parked, which is the
    // state the next two checks look at.
    runtime.runUntilIdle();
    EXPECT_TRUE(held.isWaiting());
    EXPECT_FALSE(task.isFinished());
    held.fail(CaptureClientError::invalidState());
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // result() rethrows what the coroutine ended with, so the failure given to the handle arrives
    // at the caller as the same error type.
    EXPECT_THROW(task.result(), CaptureClientError);
    // The handle tells an ending chosen by the test apart from one caused by cancelling the
    // caller.
    EXPECT_FALSE(held.wasCancelled());
}

// A caller parked on a suspended answer as a controller drain would be: from
// inside an actor's isolated body.
class ParkedCaller final : public CaptureFoundation::CaptureActor {
public:
    ParkedCaller(CaptureFoundation::CaptureRuntime& runtime, std::shared_ptr<CaptureGatewayTransport> transport)
        : CaptureActor(runtime), transport_(std::move(transport)) {}

    awaitable<CaptureGatewayMessage> sendBatch(CaptureIngestFrameBatch batch) {
        // The lambda keeps its own copy of the batch because sendBatch is no coroutine: it returns
        // as soon as the awaitable is built, and its parameter may be gone before the body runs.
        // It holds a bare this, so whoever awaits the result must keep the actor alive, as the
        // tests do by capturing its shared_ptr.
        auto body = [this, batch]() -> awaitable<CaptureGatewayMessage> {
            // The batch interface is optional, so it is looked up at run time on the base pointer.
            // A transport that does not offer it ends the call with transportProtocolMismatch and
            // nothing is sent.
            auto* batches = dynamic_cast<CaptureGatewayFrameBatchTransport*>(transport_.get());
            if (!batches) throw CaptureClientError::transportProtocolMismatch();
            std::string token = "t";
            co_return co_await batches->sendBatchMessage(batch, token);
        };
        return isolated(std::move(body));
    }

    // The one-way counterpart of sendBatch, with the same capture and lifetime rules. The update
    // is left at its defaults because the tests look only at when the call ends, not at what it
    // carries.
    awaitable<void> sendFreshness() {
        auto body = [this]() -> awaitable<void> {
            auto* freshness = dynamic_cast<CaptureGatewayFreshnessTransport*>(transport_.get());
            if (!freshness) throw CaptureClientError::transportProtocolMismatch();
            CaptureSourceFreshnessUpdate update;
            std::string token = "t";
            co_await freshness->sendFreshness(update, token);
        };
        return isolated(std::move(body));
    }

private:
    std::shared_ptr<CaptureGatewayTransport> transport_;
};

TEST(FakeCaptureGatewayTransportTests, CancellingTheCallerEndsAParkedCallAtOnce) {
    // The three moments fix the order of cancelling, parking and deciding. On the test runtime
    // that order is exact, because spawned work advances only when the test runs it.
    enum class Moment { beforeTheCall, whileParked, afterTheAnswerWasDecided };
    struct Row {
        // voidCall picks the freshness call, which has no reply, over the batch call.
        // expectCancelled says which of the two endings must win.
        const char* name;
        Moment moment;
        bool voidCall;
        bool expectCancelled;
    };
    const std::vector<Row> rows = {
        {"batch, cancelled before it parks", Moment::beforeTheCall, false, true},
        {"batch, cancelled while parked", Moment::whileParked, false, true},
        {"batch, answer decided before the cancel", Moment::afterTheAnswerWasDecided, false, false},
        {"freshness, cancelled while parked", Moment::whileParked, true, true},
        {"freshness, answer decided before the cancel", Moment::afterTheAnswerWasDecided, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh runtime and fake per row keep call counts, leftover script entries and virtual
        // time from leaking into the next row.
        CaptureTestRuntime runtime;
        auto fake = std::make_shared<FakeCaptureGatewayTransport>();
        auto caller = std::make_shared<ParkedCaller>(runtime, fake);
        // Both calls get a held answer although a row uses only one. The unused one stays queued,
        // which matters for the follow-up batch at the end of the row.
        auto heldBatch = fake->batches.enqueueSuspended();
        auto heldFreshness = fake->freshness.enqueueSuspended();
        const bool voidCall = row.voidCall;
        auto task = runtime.spawn([caller, voidCall]() -> awaitable<int64_t> {
            if (voidCall) {
                co_await caller->sendFreshness();
                // The freshness call returns nothing, so -1 stands for its normal completion and
                // lets both kinds of row share one task type.
                co_return -1;
            }
            CaptureGatewayMessage reply = co_await caller->sendBatch(batchOf(1, 3));
            co_return acknowledgedThrough(reply);
        });
        auto decide = [&]() {
            if (voidCall) {
                heldFreshness.resolve();
            } else {
                // The acknowledgement covers sequence 3, the last frame of batchOf(1, 3), so an
                // answered batch row ends with 3.
                heldBatch.resolve(CaptureGatewayMessage::acknowledgement(
                    CaptureIngestAck("ack", 1, "s", "mic", 1, 3, "e3")));
            }
        };
        auto wasCancelled = [&]() { return voidCall ? heldFreshness.wasCancelled() : heldBatch.wasCancelled(); };
        auto isWaiting = [&]() { return voidCall ? heldFreshness.isWaiting() : heldBatch.isWaiting(); };
        switch (row.moment) {
            case Moment::beforeTheCall:
                // No runUntilIdle comes before this, so the task is cancelled before its body has
                // reached the fake. The call is still recorded once, as the count further down
                // requires.
                task.cancel();
                break;
            case Moment::whileParked:
                runtime.runUntilIdle();
                // Checking that the call is parked guards the row's meaning: without it, a call
                // that had not started or had already ended could pass for this case.
                ASSERT_TRUE(isWaiting());
                task.cancel();
                break;
            case Moment::afterTheAnswerWasDecided:
                runtime.runUntilIdle();
                ASSERT_TRUE(isWaiting());
                // Nothing runs between deciding and cancelling, so the caller has not yet seen its
                // answer when the cancel arrives. The answer must win all the same.
                decide();
                task.cancel();
                break;
        }
        runtime.runUntilIdle();
        // Promptly: no virtual time passes.
        ASSERT_TRUE(task.isFinished());
        // Elapsed time of 0 rules out a call that ended only because some timer ran out in virtual
        // time.
        EXPECT_EQ(runtime.elapsedMilliseconds(), 0);
        EXPECT_FALSE(isWaiting());
        EXPECT_EQ(wasCancelled(), row.expectCancelled);
        if (row.expectCancelled) {
            EXPECT_THROW(task.result(), CancellationError);
            // An answer decided after the cancel reaches no one.
            decide();
            runtime.runUntilIdle();
        } else {
            EXPECT_EQ(task.result(), voidCall ? -1 : 3);
        }
        // Each row makes exactly one call of its kind, whether it was cancelled or answered.
        EXPECT_EQ(voidCall ? fake->freshness.callCount() : fake->batches.callCount(), 1u);

        // The script goes on: the next call takes the default answer.
        auto next = runtime.spawn([caller]() -> awaitable<int64_t> {
            // In the batch rows the held entry was used up by the first call, even when that call
            // was cancelled. This call therefore gets the default, which acknowledges the last
            // frame, sequence 5.
            CaptureGatewayMessage reply = co_await caller->sendBatch(batchOf(4, 5));
            co_return acknowledgedThrough(reply);
        });
        runtime.runUntilIdle();
        if (voidCall) {
            // The batch answer is still held for the next batch.
            ASSERT_TRUE(heldBatch.isWaiting());
            // The answer names 5 like the default would, so one expectation below serves both
            // kinds of row.
            heldBatch.resolve(CaptureGatewayMessage::acknowledgement(CaptureIngestAck("ack", 1, "s", "mic", 4, 5, "e5")));
            runtime.runUntilIdle();
        }
        ASSERT_TRUE(next.isFinished());
        EXPECT_EQ(next.result(), 5);
    }
}

// Resolving and cancelling race from two threads while the caller parks on
// a threaded runtime: the call ends exactly once, with the answer or with
// CancellationError, and the answer tells which.
TEST(FakeCaptureGatewayTransportTests, AnswerAndCancellationRacingEndTheCallOnce) {
    // Four worker threads make the race real: the caller can be parking on one while the resolver
    // and canceller threads act on the handle and the task.
    CaptureFoundation::CaptureRuntime runtime(4);
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    int cancelledCount = 0;
    int answeredCount = 0;
    for (int round = 0; round < 300; ++round) {
        // Each round uses up its own entry and handle, so a round's outcome cannot come from an
        // earlier round's answer.
        auto held = fake->batches.enqueueSuspended();
        auto task = runtime.spawn([fake]() -> awaitable<int64_t> {
            CaptureIngestFrameBatch batch = batchOf(1, 1);
            std::string token = "t";
            CaptureGatewayMessage reply = co_await fake->sendBatchMessage(batch, token);
            co_return acknowledgedThrough(reply);
        });
        // Both threads spin on this flag and start together. Otherwise the thread created first
        // would nearly always win and the race would hardly be tested.
        std::atomic<bool> go{false};
        std::thread resolver([&go, held]() mutable {
            while (!go.load()) std::this_thread::yield();
            held.resolve(CaptureGatewayMessage::acknowledgement(CaptureIngestAck("ack", 1, "s", "mic", 1, 1, "e1")));
        });
        std::thread canceller([&go, task]() {
            while (!go.load()) std::this_thread::yield();
            task.cancel();
        });
        // Vary where the caller is when the race starts.
        if (round % 3 == 1) {
            while (!held.wasCalled()) std::this_thread::yield();
        }
        go.store(true);
        resolver.join();
        canceller.join();
        // The wait is bounded by ten seconds of real time, so a call that nobody ends shows up as
        // a failed round and not as a test that hangs.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!task.isFinished() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_TRUE(task.isFinished()) << "round " << round;
        bool cancelled = false;
        try {
            // Either ending is right here, since the threads decide which one comes first. The
            // only answer ever given acknowledges sequence 1, so any other value is an error.
            EXPECT_EQ(task.result(), 1);
            ++answeredCount;
        } catch (const CancellationError&) {
            cancelled = true;
            ++cancelledCount;
        }
        // The handle and the task must tell the same story: cancelled on both sides or answered on
        // both sides. Disagreement would mean that both endings had been accepted.
        EXPECT_EQ(held.wasCancelled(), cancelled) << "round " << round;
        EXPECT_FALSE(held.isWaiting());
    }
    // How the 300 rounds split between the two endings is left open, as it depends on scheduling.
    // Only the sum is fixed.
    EXPECT_EQ(cancelledCount + answeredCount, 300);
}

// close() ends the calls waiting on the connection with invalidState (a
// hung one included) and leaves the control-plane and one-way calls alone.
TEST(FakeCaptureGatewayTransportTests, CloseEndsTheCallsParkedOnTheConnection) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    auto heldSend = fake->sends.enqueueSuspended();
    auto heldMessage = fake->messages.enqueueSuspended();
    // This entry models a call that cancellation cannot end. It shows that close has its own way
    // to end parked calls and does not rely on cancelling them.
    auto hungBatch = fake->batches.enqueueIgnoringCancellation();
    auto heldGap = fake->gaps.enqueueSuspended();
    auto heldPoll = fake->polls.enqueueSuspended();
    auto heldFreshness = fake->freshness.enqueueSuspended();
    // Turns each call's ending into text, so that calls with different reply types fit into one
    // vector of tasks. The callable is taken by value and so lives in the coroutine's frame while
    // its call is parked.
    auto outcome = [](auto call) -> awaitable<std::string> {
        try {
            co_await call();
            co_return "answered";
        } catch (const CaptureClientError& error) {
            co_return std::string(CaptureClientError::caseName(error.errorCase()));
        }
    };
    // The order of the pushes matters: indexes 0 to 3 wait on the connection and must end at
    // close, while 4 is the control poll and 5 the freshness send, which must not.
    std::vector<CaptureFoundation::CaptureTask<std::string>> tasks;
    const std::string token = "t";
    tasks.push_back(runtime.spawn([=]() { return outcome([=]() { return fake->send(frame(1), token); }); }));
    tasks.push_back(runtime.spawn([=]() { return outcome([=]() { return fake->sendMessage(frame(2), token); }); }));
    tasks.push_back(runtime.spawn([=]() { return outcome([=]() { return fake->sendBatchMessage(batchOf(3, 4), token); }); }));
    tasks.push_back(runtime.spawn([=]() { return outcome([=]() { return fake->sendGap(CaptureGapRequest{}, token); }); }));
    tasks.push_back(runtime.spawn([=]() { return outcome([=]() { return fake->pollSessionControl("s", "b"); }); }));
    tasks.push_back(
        runtime.spawn([=]() { return outcome([=]() { return fake->sendFreshness(CaptureSourceFreshnessUpdate{}, token); }); }));
    runtime.runUntilIdle();
    for (const auto& held : {heldSend.isWaiting(), heldMessage.isWaiting(), hungBatch.isWaiting(), heldGap.isWaiting(),
                             heldPoll.isWaiting(), heldFreshness.isWaiting()}) {
        // All six calls must be parked before the close. One that had not yet arrived would be
        // treated as a call made after it and would prove nothing.
        ASSERT_TRUE(held);
    }
    runtime.blockOn([fake]() -> awaitable<void> { co_await fake->close(); });
    runtime.runUntilIdle();
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(tasks[i].isFinished()) << i;
        EXPECT_EQ(tasks[i].result(), "invalidState") << i;
    }
    // Ending by close is not reported as a cancellation, so wasCancelled speaks only of the caller
    // having been cancelled.
    EXPECT_FALSE(heldSend.wasCancelled());
    EXPECT_FALSE(tasks[4].isFinished()) << "the control plane is no part of the connection";
    EXPECT_FALSE(tasks[5].isFinished()) << "a one-way send waits for no answer";
    // An answer decided after the close reaches no one; the others still count.
    heldSend.resolve(CaptureIngestAck("ack", 1, "s", "mic", 1, 1, "e1"));
    heldPoll.resolve(CaptureSessionControlSnapshot{});
    heldFreshness.resolve();
    runtime.runUntilIdle();
    EXPECT_EQ(tasks[0].result(), "invalidState");
    EXPECT_EQ(tasks[4].result(), "answered");
    EXPECT_EQ(tasks[5].result(), "answered");
    EXPECT_EQ(fake->closes.callCount(), 1u);

    // A call after the close takes the script as usual.
    fake->sends.enqueueValue(CaptureIngestAck("ack", 1, "s", "mic", 9, 9, "e9"));
    auto after = runtime.spawn([=]() { return outcome([=]() { return fake->send(frame(9), token); }); });
    runtime.runUntilIdle();
    EXPECT_EQ(after.result(), "answered");
}

TEST(FakeCaptureGatewayTransportTests, DefaultsAnswerLikeAWillingGateway) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    CaptureHandshakeRequest request;
    request.sessionId = "s";
    request.sources = {CaptureSourceDescriptor{"mic", CaptureSourceKind::microphone, 1}};
    auto response = runtime.blockOn([fake, request]() -> awaitable<CaptureHandshakeResponse> {
        std::string bearer = "b";
        // The handshake with a time limit belongs to an optional interface, so it is reached
        // through as and not through the base transport.
        co_return co_await fake->as<CaptureGatewayBoundedHandshakeTransport>().handshake(request, bearer, 3000);
    });
    EXPECT_EQ(response.sessionToken, FakeCaptureGatewayTransport::defaultSessionToken);
    // The default handshake answers with one entry per source in the request, each at 0, meaning
    // that nothing is acknowledged yet.
    EXPECT_EQ(response.acknowledgements, (std::map<std::string, int64_t>{{"mic", 0}}));
    // A recorded handshake is a tuple whose third element is the limit, here the 3000 passed in
    // above.
    EXPECT_EQ(std::get<2>(*fake->handshakes.lastCall()), 3000);
    CaptureGapRequest gap;
    gap.sessionId = "s";
    gap.startSequence = 4;
    gap.endSequence = 9;
    auto ack = runtime.blockOn([fake, gap]() -> awaitable<CaptureGapAcknowledgement> {
        std::string token = "t";
        co_return co_await fake->sendGap(gap, token);
    });
    // The default gap reply is built from the request, so it matches whichever range was asked
    // for, here 4 to 9.
    EXPECT_TRUE(ack.matches(gap));
}

TEST(FakeCaptureGatewayTransportTests, DrivesTheInstalledHandlersAndRecordsResyncs) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    std::vector<std::optional<std::string>> tokens;
    // The handler writes to a local by reference. That holds because blockOn delivers to it while
    // this test body is still running.
    fake->setConnectionScopedDurableProgressHandler(
        [&tokens](CaptureIngestAck, std::optional<std::string> token) -> awaitable<void> {
            tokens.push_back(token);
            co_return;
        });
    // No control handler was installed, so delivery reports false. The result tells a test whether
    // its message reached anyone.
    bool withoutControl = runtime.blockOn([fake]() -> awaitable<bool> {
        CaptureStopControlMessage control;
        co_return co_await fake->deliverControl(control);
    });
    EXPECT_FALSE(withoutControl);
    bool delivered = runtime.blockOn([fake]() -> awaitable<bool> {
        CaptureIngestAck ack;
        std::optional<std::string> token = std::string("tok");
        co_return co_await fake->deliverDurableProgress(ack, token);
    });
    EXPECT_TRUE(delivered);
    EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{std::string("tok")}));
    // The resync is a plain call with no reply to await, so the fake just stores its arguments,
    // and resyncs() shows them in call order.
    fake->resyncBatchSendTurn("s", 2, "mic", 17, "t");
    EXPECT_EQ(fake->resyncs(), (std::vector<FakeCaptureGatewayTransport::Resync>{{"s", 2, "mic", 17, "t"}}));
}

// The names of the optional interfaces `transport` answers dynamic_cast for.
std::vector<std::string> offeredInterfaces(CaptureGatewayTransport& transport) {
    std::vector<std::string> offered;
    // The interface appears only as a template argument and cannot be deduced from the name, which
    // is why the calls below spell out operator(). The checks run in a fixed order, so the result
    // has that order whatever order a type lists its interfaces in.
    auto check = [&]<class Interface>(const char* name) {
        if (dynamic_cast<Interface*>(&transport) != nullptr) offered.push_back(name);
    };
    check.operator()<CaptureGatewayBoundedHandshakeTransport>("boundedHandshake");
    check.operator()<CaptureGatewayGapTransport>("gap");
    check.operator()<CaptureGatewayFrameBatchTransport>("frameBatch");
    check.operator()<CaptureGatewayDurableProgressTransport>("durableProgress");
    check.operator()<CaptureGatewayBatchTurnResync>("batchTurnResync");
    check.operator()<CaptureGatewayControlTransport>("control");
    check.operator()<CaptureGatewayPlatformEvidenceTransport>("platformEvidence");
    check.operator()<CaptureGatewayFreshnessTransport>("freshness");
    check.operator()<CaptureGatewayControlPolling>("controlPolling");
    check.operator()<CaptureGatewayFinalizationJobTransport>("finalizationJob");
    return offered;
}

TEST(FakeCaptureGatewayTransportTests, OffersExactlyTheChosenInterfaces) {
    struct Row {
        const char* name;
        // Rows hold factories and not objects, so each transport is created inside its own trace
        // scope and dropped before the next row.
        std::function<std::shared_ptr<CaptureGatewayTransport>()> make;
        std::vector<std::string> offered;
    };
    // This list and the ones in the rows must follow the order of the checks in offeredInterfaces,
    // because the vectors are compared element by element.
    const std::vector<std::string> all = {"boundedHandshake", "gap",     "frameBatch",       "durableProgress",
                                          "batchTurnResync",  "control", "platformEvidence", "freshness",
                                          "controlPolling",   "finalizationJob"};
    const std::vector<Row> rows = {
        {"default", [] { return std::make_shared<FakeCaptureGatewayTransport>(); }, all},
        {"base only", [] { return std::make_shared<FakeCaptureGatewayTransportOffering<>>(); }, {}},
        {"batches and gaps, in any order",
         [] {
             // The template arguments come in the opposite order to the expected list, which shows
             // that their order has no influence on what is offered.
             return std::make_shared<
                 FakeCaptureGatewayTransportOffering<CaptureGatewayFrameBatchTransport, CaptureGatewayGapTransport>>();
         },
         {"gap", "frameBatch"}},
        {"everything but batches",
         [] { return std::make_shared<FakeCaptureGatewayTransportWithout<CaptureGatewayFrameBatchTransport>>(); },
         {"boundedHandshake", "gap", "durableProgress", "batchTurnResync", "control", "platformEvidence", "freshness",
          "controlPolling", "finalizationJob"}},
        {"no bounded handshake, no turn resync",
         [] {
             return std::make_shared<FakeCaptureGatewayTransportWithout<CaptureGatewayBoundedHandshakeTransport,
                                                                         CaptureGatewayBatchTurnResync>>();
         },
         {"gap", "frameBatch", "durableProgress", "control", "platformEvidence", "freshness", "controlPolling",
          "finalizationJob"}},
        {"control without platform evidence",
         [] { return std::make_shared<FakeCaptureGatewayTransportOffering<CaptureGatewayControlTransport>>(); },
         {"control"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto transport = row.make();
        EXPECT_EQ(offeredInterfaces(*transport), row.offered);
    }
    // Leaving out nothing must give the very same type as the full fake, not just an equivalent
    // one, so the two names can be used interchangeably.
    static_assert(std::is_same_v<FakeCaptureGatewayTransportWithout<>, FakeCaptureGatewayTransport>);
    // Whether an interface is offered is also known at compile time, so a test can choose by it
    // without a dynamic_cast.
    static_assert(FakeCaptureGatewayTransportOffering<CaptureGatewayGapTransport>::offers<CaptureGatewayGapTransport>);
    static_assert(!FakeCaptureGatewayTransportOffering<CaptureGatewayGapTransport>::offers<CaptureGatewayFrameBatchTransport>);
}

// A variant answers its interfaces from the same scripts as the full fake;
// the base handshake records no limit.
TEST(FakeCaptureGatewayTransportTests, AChosenSubsetAnswersFromTheSharedScripts) {
    CaptureTestRuntime runtime;
    using BatchesOnly = FakeCaptureGatewayTransportOffering<CaptureGatewayFrameBatchTransport>;
    auto fake = std::make_shared<BatchesOnly>();
    // A second pointer to the same object, seen only as the base interface. The coroutine has to
    // discover batches by dynamic_cast, while the test keeps the first pointer for scripts and
    // records.
    std::shared_ptr<CaptureGatewayTransport> transport = fake;
    fake->batches.enqueueValue(CaptureGatewayMessage::acknowledgement(CaptureIngestAck("ack", 1, "s", "mic", 1, 7, "e7")));
    auto acknowledged = runtime.blockOn([transport]() -> awaitable<int64_t> {
        CaptureHandshakeRequest request;
        request.sessionId = "s";
        std::string bearer = "b";
        CaptureHandshakeResponse response = co_await transport->handshake(request, bearer);
        auto* batches = dynamic_cast<CaptureGatewayFrameBatchTransport*>(transport.get());
        // With the interface absent the coroutine ends with -1, which fails the check for 7 below
        // without dereferencing a null pointer.
        if (!batches) co_return -1;
        CaptureIngestFrameBatch batch = batchOf(1, 2);
        CaptureGatewayMessage reply = co_await batches->sendBatchMessage(batch, response.sessionToken);
        co_return acknowledgedThrough(reply);
    });
    EXPECT_EQ(acknowledged, 7);
    ASSERT_EQ(fake->handshakes.callCount(), 1u);
    // The handshake went through the base interface, which takes no limit, so the third element is
    // recorded as 0.
    EXPECT_EQ(std::get<2>(*fake->handshakes.lastCall()), 0);
    ASSERT_EQ(fake->batches.callCount(), 1u);
    // The token handed out by the default handshake is the one that arrived with the batch, so the
    // two calls are tied together as in a real session.
    EXPECT_EQ(std::get<1>(*fake->batches.lastCall()), FakeCaptureGatewayTransport::defaultSessionToken);
    // Without the durable-progress interface nothing can be installed.
    bool delivered = runtime.blockOn([fake]() -> awaitable<bool> {
        CaptureIngestAck ack;
        std::optional<std::string> token;
        co_return co_await fake->deliverDurableProgress(ack, token);
    });
    // With no way to install a handler, delivery finds none and reports false instead of failing.
    EXPECT_FALSE(delivered);
}

}  // namespace
