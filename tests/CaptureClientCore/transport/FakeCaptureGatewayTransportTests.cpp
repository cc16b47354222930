// The fake transport answers from its scripts, records every call, and
// drives the handlers its user installs.

// GCC 12 takes the coroutine frame's own operator new/delete pair in Asio's
// awaitable for a mismatched allocation; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/transport/FakeCaptureGatewayTransport.h"

namespace {

using namespace CaptureClientCore;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTestRuntime;
using CaptureTestSupport::FakeCaptureGatewayTransport;

CaptureIngestFrame frame(int64_t sequence) {
    CaptureIngestFrame frame;
    frame.sessionId = "s";
    frame.sourceId = "mic";
    frame.sequence = sequence;
    frame.eventId = "e" + std::to_string(sequence);
    return frame;
}

TEST(FakeCaptureGatewayTransportTests, ScriptedAnswersComeInOrderThenTheDefault) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    fake->sends.enqueueError(CaptureClientError::gatewayAcknowledgementTimeout());
    fake->sends.enqueue([](const CaptureIngestFrame& f, const std::string&) {
        return CaptureIngestAck("ack", 1, f.sessionId, f.sourceId, f.sequence, 41, f.eventId);
    });
    CaptureGatewayTransport& transport = *fake;
    std::vector<std::string> outcomes;
    runtime.blockOn([&transport, &outcomes]() -> awaitable<void> {
        for (int64_t s = 1; s <= 3; ++s) {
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
    EXPECT_EQ(outcomes, (std::vector<std::string>{"gatewayAcknowledgementTimeout", "41", "3"}));
    ASSERT_EQ(fake->sends.callCount(), 3u);
    EXPECT_EQ(std::get<0>(fake->sends.calls()[1]).sequence, 2);
    EXPECT_EQ(std::get<1>(fake->sends.calls()[1]), "t");
}

TEST(FakeCaptureGatewayTransportTests, ASuspendedAnswerHoldsTheCallerUntilTheTestDecides) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    auto held = fake->batches.enqueueSuspended();
    auto task = runtime.spawn([fake]() -> awaitable<CaptureGatewayMessage> {
        CaptureIngestFrameBatch batch;
        batch.frames = {frame(1), frame(2)};
        std::string token = "t";
        co_return co_await fake->sendBatchMessage(batch, token);
    });
    runtime.runUntilIdle();
    EXPECT_TRUE(held.isWaiting());
    EXPECT_FALSE(task.isFinished());
    held.fail(CaptureClientError::invalidState());
    runtime.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_THROW(task.result(), CaptureClientError);
}

TEST(FakeCaptureGatewayTransportTests, DefaultsAnswerLikeAWillingGateway) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    CaptureHandshakeRequest request;
    request.sessionId = "s";
    request.sources = {CaptureSourceDescriptor{"mic", CaptureSourceKind::microphone, 1}};
    auto response = runtime.blockOn([fake, request]() -> awaitable<CaptureHandshakeResponse> {
        std::string bearer = "b";
        co_return co_await fake->handshake(request, bearer, 3000);
    });
    EXPECT_EQ(response.sessionToken, FakeCaptureGatewayTransport::defaultSessionToken);
    EXPECT_EQ(response.acknowledgements, (std::map<std::string, int64_t>{{"mic", 0}}));
    EXPECT_EQ(std::get<2>(*fake->handshakes.lastCall()), 3000);
    CaptureGapRequest gap;
    gap.sessionId = "s";
    gap.startSequence = 4;
    gap.endSequence = 9;
    auto ack = runtime.blockOn([fake, gap]() -> awaitable<CaptureGapAcknowledgement> {
        std::string token = "t";
        co_return co_await fake->sendGap(gap, token);
    });
    EXPECT_TRUE(ack.matches(gap));
}

TEST(FakeCaptureGatewayTransportTests, DrivesTheInstalledHandlersAndRecordsResyncs) {
    CaptureTestRuntime runtime;
    auto fake = std::make_shared<FakeCaptureGatewayTransport>();
    std::vector<std::optional<std::string>> tokens;
    fake->setConnectionScopedDurableProgressHandler(
        [&tokens](CaptureIngestAck, std::optional<std::string> token) -> awaitable<void> {
            tokens.push_back(token);
            co_return;
        });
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
    fake->resyncBatchSendTurn("s", 2, "mic", 17, "t");
    EXPECT_EQ(fake->resyncs(), (std::vector<FakeCaptureGatewayTransport::Resync>{{"s", 2, "mic", 17, "t"}}));
}

}  // namespace
