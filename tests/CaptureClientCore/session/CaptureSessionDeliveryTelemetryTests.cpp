// The "capture_delivery" line written after answered requests: at most one
// a second across sources, with the source's pending records at that time;
// and the operation it and the start's latency line name.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/unified_log/UnifiedLog.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Spool = CaptureSessionTestBundle::Options::Spool;

CaptureAudioChunk chunk(int64_t timestampMs) {
    CaptureAudioChunk value;
    value.data = std::vector<uint8_t>(3200, 7);
    value.sourceTimestampMs = timestampMs;
    return value;
}

// Single frames (no batches negotiated), each answered at once: answers
// 999 ms after the last line add none, 1000 ms after it add one; a wall
// clock set back does not hold the line back.
TEST(CaptureSessionDeliveryTelemetryTests, OneLineASecondWhateverTheAnswers) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        return activeHandshake(request, CaptureGatewayCapabilities{});
    });
    auto controller = bundle.startedController();
    const auto answerOne = [&](int64_t timestampMs) {
        ASSERT_TRUE(bundle.microphone->deliver(chunk(timestampMs)));
        bundle.runtime().runUntilIdle();
    };
    answerOne(0);
    ASSERT_EQ(bundle.diagnostics->count("capture_delivery"), 1u);
    EXPECT_EQ(bundle.diagnostics->details("capture_delivery")[0].rfind("pending_count=0 oldest_pending_ms=0 batch_size=1", 0), 0u)
        << bundle.diagnostics->details("capture_delivery")[0];
    bundle.clocks.advance(999);
    answerOne(100);
    answerOne(200);
    EXPECT_EQ(bundle.diagnostics->count("capture_delivery"), 1u) << "999 ms after the line";
    bundle.clocks.advance(1);
    answerOne(300);
    EXPECT_EQ(bundle.diagnostics->count("capture_delivery"), 2u) << "1000 ms after the line";
    bundle.clocks.adjustWallClock(-5000);
    answerOne(400);
    EXPECT_EQ(bundle.diagnostics->count("capture_delivery"), 3u) << "a clock set back writes the line";
    EXPECT_EQ(bundle.transport->messages.callCount(), 5u);
    bundle.finish(controller);
}

// The delivery line and the start's latency line, written once the first
// frame is answered, name the operations that write them.
TEST(CaptureSessionDeliveryTelemetryTests, TheTelemetryLinesNameTheirOperations) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    auto log = std::make_shared<CapturePlatform::UnifiedLogRecorder>();
    CapturePlatform::installUnifiedLogBackend(log);
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        return activeHandshake(request, CaptureGatewayCapabilities{});
    });
    auto controller = bundle.startedController();
    ASSERT_TRUE(bundle.microphone->deliver(chunk(0)));
    bundle.runtime().runUntilIdle();
    std::map<std::string, std::vector<std::string>> sites;
    for (const CapturePlatform::UnifiedLogEntry& entry : log->entries()) {
        if (entry.arguments.size() < 2) continue;
        sites[entry.arguments[0]].push_back(entry.arguments[1]);
    }
    EXPECT_EQ(sites["capture_delivery"],
              std::vector<std::string>{"recordDelivery(sessionId:sourceId:batchSize:startedAt:)"});
    EXPECT_EQ(sites["start_latency"], std::vector<std::string>{"emitStartLatency(outcome:)"});
    bundle.finish(controller);
}

}  // namespace
