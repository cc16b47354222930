// The session controller's per-frame path on its runtime: a chunk of each
// source admitted, stamped, spooled, sent to the gateway and acknowledged,
// counted on the thread that runs the runtime (the harness's in-memory spool
// and fake gateway included: their copies of each record and frame count
// too). A ceiling that holds what the path allocates today; the lane
// watchdog's and the health check's look at the planned sources take none.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

#include "tests/support/AllocationCounting.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Spool = CaptureSessionTestBundle::Options::Spool;

constexpr double kAllocationsPerFrameCeiling = 53;

CaptureAudioChunk chunkAt(int64_t timestampMs) {
    CaptureAudioChunk value;
    value.data = std::vector<uint8_t>(3200, 7);
    value.sourceTimestampMs = timestampMs;
    return value;
}

}  // namespace

TEST(CaptureSessionAllocationTest, ThePerFramePathStaysUnderItsCeiling) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        return activeHandshake(request, CaptureGatewayCapabilities{});
    });
    auto controller = bundle.startedController();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(bundle.microphone->deliver(chunkAt(1000 + 100 * i)));
        ASSERT_TRUE(bundle.meetingAudio->deliver(chunkAt(1000 + 100 * i)));
        bundle.clocks.advance(100);
        bundle.runtime().runUntilIdle();
    }
    int64_t total = 0;
    const int frames = 50;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(bundle.microphone->deliver(chunkAt(6000 + 100 * i)));
        ASSERT_TRUE(bundle.meetingAudio->deliver(chunkAt(6000 + 100 * i)));
        total += CaptureTestAllocations::allocationsDuring([&] {
            bundle.clocks.advance(100);
            bundle.runtime().runUntilIdle();
        });
    }
    const double perFrame = static_cast<double>(total) / (2.0 * frames);
    std::printf("controller: %.1f allocations per frame\n", perFrame);
    EXPECT_LE(perFrame, kAllocationsPerFrameCeiling);
    bundle.finish(controller);
}
