// The session controller's per-frame path on its runtime: a chunk of each
// source admitted, stamped, spooled, sent to the gateway and acknowledged,
// counted on the thread that runs the runtime (the spool and the fake
// gateway included: their copies of each record and frame count too), and
// the runtime's turns it takes. Ceilings that hold what the path costs
// today: once over the harness's in-memory spool and single frames, once as
// the pipeline ships (the encrypted file spool, frame batches, both
// watermarks). The lane watchdog's and the health check's look at the
// planned sources take none. A third run has the microphone report its
// worker's admissions at the usual cadence (one per 10 ms callback, a chunk
// with every tenth), with source freshness tracked: the coalesced
// admissions cost no turn beyond the chunks'.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/session/CaptureSessionPipelineSetup.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

#include "tests/support/AllocationCounting.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Spool = CaptureSessionTestBundle::Options::Spool;

constexpr double kAllocationsPerFrameCeiling = 43;
constexpr double kShippingAllocationsPerFrameCeiling = 46;
// A frame of each source: its drain's turn and half of the one both
// sources' chunks arrive in here.
constexpr double kShippingTurnsPerFrameCeiling = 1.5;
constexpr double kAdmittingAllocationsPerFrameCeiling = 130;
// The freshness a frame carries costs its allocations; the admissions add
// none and no turn: the first goes alone, the rest ride on the chunks.
constexpr double kAdmittingTurnsPerFrameCeiling = 1.5;

CaptureAudioChunk chunkAt(int64_t timestampMs) {
    CaptureAudioChunk value;
    value.data = std::vector<uint8_t>(3200, 7);
    value.sourceTimestampMs = timestampMs;
    return value;
}

struct PerFrame {
    double allocations = 0;
    double turns = 0;
};

// Fifty frames of each source to warm up, then fifty counted: each pair of
// chunks delivered, then 100 ms of the session. With `admitting`, the
// microphone's worker admits ten callbacks in those 100 ms, 10 ms apart,
// the chunks going with the tenth (the admissions and chunks come from the
// sources' threads: only the runtime's work on them is counted).
PerFrame countPerFrame(CaptureSessionTestBundle& bundle, AdmittingFakeCaptureAudioSource* admitting = nullptr) {
    for (int i = 0; i < 50; ++i) {
        for (int callback = 0; admitting && callback < 9; ++callback) {
            EXPECT_TRUE(admitting->admit());
            bundle.runtime().runUntilIdle();
            bundle.clocks.advance(10);
        }
        if (admitting) {
            EXPECT_TRUE(admitting->admit());
        }
        EXPECT_TRUE(bundle.microphone->deliver(chunkAt(1000 + 100 * i)));
        EXPECT_TRUE(bundle.meetingAudio->deliver(chunkAt(1000 + 100 * i)));
        bundle.clocks.advance(admitting ? 10 : 100);
        bundle.runtime().runUntilIdle();
    }
    int64_t allocations = 0;
    size_t turns = 0;
    const int frames = 50;
    for (int i = 0; i < frames; ++i) {
        for (int callback = 0; admitting && callback < 9; ++callback) {
            EXPECT_TRUE(admitting->admit());
            allocations += CaptureTestAllocations::allocationsDuring([&] {
                turns += bundle.runtime().runUntilIdle();
                bundle.clocks.advance(10);
            });
        }
        if (admitting) {
            EXPECT_TRUE(admitting->admit());
        }
        EXPECT_TRUE(bundle.microphone->deliver(chunkAt(6000 + 100 * i)));
        EXPECT_TRUE(bundle.meetingAudio->deliver(chunkAt(6000 + 100 * i)));
        allocations += CaptureTestAllocations::allocationsDuring([&] {
            turns += bundle.runtime().runUntilIdle();
            bundle.clocks.advance(admitting ? 10 : 100);
            turns += bundle.runtime().runUntilIdle();
        });
    }
    return {static_cast<double>(allocations) / (2.0 * frames), static_cast<double>(turns) / (2.0 * frames)};
}

}  // namespace

TEST(CaptureSessionAllocationTest, ThePerFramePathStaysUnderItsCeiling) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
        return activeHandshake(request, CaptureGatewayCapabilities{});
    });
    auto controller = bundle.startedController();
    const PerFrame cost = countPerFrame(bundle);
    std::printf("controller: %.1f allocations per frame\n", cost.allocations);
    EXPECT_LE(cost.allocations, kAllocationsPerFrameCeiling);
    bundle.finish(controller);
}

TEST(CaptureSessionAllocationTest, TheShippingPipelinesPerFramePathStaysUnderItsCeilings) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    const auto directory = freshDirectory("capture-session-allocation-" + std::to_string(::getpid()));
    bundle.configuration.spool = fileSpool(directory);
    CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    scriptGateway(*bundle.transport, 1, true);
    auto controller = bundle.startedController();
    const PerFrame cost = countPerFrame(bundle);
    std::printf("shipping pipeline: %.1f allocations, %.2f turns per frame\n", cost.allocations, cost.turns);
    EXPECT_LE(cost.allocations, kShippingAllocationsPerFrameCeiling);
    EXPECT_LE(cost.turns, kShippingTurnsPerFrameCeiling);
    bundle.finish(controller);
    std::filesystem::remove_all(directory);
}

TEST(CaptureSessionAllocationTest, AdmissionsAtTheUsualCadenceCostNoTurnBeyondTheChunks) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    // The same session twice: with the microphone's admissions, and without.
    const auto measure = [](bool admissions) {
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        auto microphone = std::make_shared<AdmittingFakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
        bundle.microphone = microphone;
        bundle.configuration.sources.front() = microphone;
        grantSourceFreshness(bundle, 1500, 10000);
        auto controller = bundle.startedController();
        const PerFrame cost = countPerFrame(bundle, admissions ? microphone.get() : nullptr);
        bundle.finish(controller);
        return cost;
    };
    const PerFrame admitting = measure(true);
    const PerFrame chunksOnly = measure(false);
    std::printf("admitting microphone: %.1f allocations, %.2f turns per frame (chunks only: %.1f, %.2f)\n",
                admitting.allocations, admitting.turns, chunksOnly.allocations, chunksOnly.turns);
    EXPECT_LE(admitting.allocations, kAdmittingAllocationsPerFrameCeiling);
    EXPECT_LE(admitting.turns, kAdmittingTurnsPerFrameCeiling);
    EXPECT_EQ(admitting.turns, chunksOnly.turns) << "the held admissions ride on the chunks' turns";
}
