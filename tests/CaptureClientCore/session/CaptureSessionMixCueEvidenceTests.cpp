// The speaker-cue hub on the meeting-audio frames of mixed and two-lane
// sessions: each frame asks the hub for its evidence at the wall start the
// frame clock gives its placement, so a frame the bound source has not yet
// vouched for waits, and a frame without a trusted host time gets gap
// evidence.

#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Spool = CaptureSessionTestBundle::Options::Spool;

const PlatformCueSourceIdentity document = PlatformCueSourceIdentity::extensionDocument("doc-1");

PlatformCueReport aliveAt(int64_t aliveAtMs) {
    PlatformCueReport report;
    report.surface = PlatformSurface::teamsWeb;
    report.aliveAtMs = aliveAtMs;
    return report;
}

void scriptHandshake(CaptureSessionTestBundle& bundle, bool twoLane) {
    bundle.transport->handshakes.enqueue([twoLane](const CaptureHandshakeRequest& request, const std::string&,
                                                   const int64_t&) {
        CaptureHandshakeResponse response;
        response.protocolVersion = 1;
        response.sessionId = request.sessionId;
        response.writerGeneration = 1;
        response.sessionToken = "token";
        response.state = CaptureSessionState::active;
        CaptureGatewayCapabilities capabilities;
        if (twoLane) {
            capabilities.twoLaneVersion = 1;
        } else {
            capabilities.meetingMixVersion = 1;
        }
        capabilities.platformEvidenceVersion = 1;
        response.capabilities = capabilities;
        return response;
    });
}

// A chunk placed at 0 whose audio was captured `ageMs` before now on the
// host clock, or without a host time.
CaptureAudioChunk chunkCaptured(const CaptureTestClocks& clocks, std::optional<int64_t> ageMs) {
    CaptureAudioChunk chunk;
    chunk.data = std::vector<uint8_t>(3200, 3);
    chunk.sourceTimestampMs = 0;
    chunk.sourceTimestampIsFallback = false;
    if (ageMs) {
        chunk.sourceHostTimeNanoseconds =
            clocks.monotonicClock()->nowNanoseconds() - static_cast<uint64_t>(*ageMs) * 1'000'000;
    }
    return chunk;
}

TEST(CaptureSessionMixCueEvidenceTests, MeetingAudioFramesCarryTheEvidenceOfTheirWallStart) {
    struct Row {
        const char* name;
        std::optional<int64_t> ageMs;  // of the meeting-audio chunk
        int64_t aliveBeforeNowMs;      // the bound source was last alive this long ago
        bool evidence;                 // the frame carries evidence now
        PlatformCueHealth health;
    };
    // The frame's wall start is now - 300: it ends at now - 200.
    const Row rows[] = {
        {"vouched: the source was alive after the frame's end", 300, 0, true, PlatformCueHealth::ok},
        {"not yet vouched: the frame waits in the hub", 300, 250, false, PlatformCueHealth::ok},
        {"no host time: the frame has no wall start", std::nullopt, 0, true, PlatformCueHealth::gap},
    };
    for (const bool twoLane : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(twoLane ? "two lanes: " : "meeting mix: ") + row.name);
            CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
            if (twoLane) {
                bundle.configuration.twoLaneEnabled = true;
            } else {
                bundle.configuration.meetingMixEnabled = true;
            }
            auto hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
            bundle.configuration.platformCueHub = hub;
            scriptHandshake(bundle, twoLane);
            auto controller = bundle.startedController();
            ASSERT_TRUE(hub->isAccepting()) << "platform evidence was granted";
            const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
            // The source is bound and covers the time since a second before now.
            ASSERT_TRUE(hub->ingest(aliveAt(now - 1000), document, now - 1000));
            ASSERT_TRUE(hub->ingest(aliveAt(now - row.aliveBeforeNowMs), document, now));
            ASSERT_TRUE(hub->boundSource());

            CaptureAudioChunk microphone = chunkCaptured(bundle.clocks, 300);
            ASSERT_TRUE(bundle.microphone->deliver(microphone));
            ASSERT_TRUE(bundle.meetingAudio->deliver(chunkCaptured(bundle.clocks, row.ageMs)));
            bundle.runtime().runUntilIdle();

            std::vector<CaptureSpoolRecord> meeting;
            for (const auto& record : bundle.spool->appended) {
                if (record.sourceKind == CaptureSourceKind::meetingAudio) meeting.push_back(record);
                if (record.sourceKind == CaptureSourceKind::microphone) {
                    EXPECT_FALSE(record.platformEvidence) << "only meeting-audio frames carry cues";
                }
            }
            ASSERT_EQ(meeting.size(), 1u);
            EXPECT_EQ(meeting[0].platformEvidence.has_value(), row.evidence);
            if (row.evidence) {
                EXPECT_EQ(meeting[0].platformEvidence->health, row.health);
                EXPECT_EQ(meeting[0].platformEvidence->lagFrames, 0);
                EXPECT_EQ(meeting[0].platformEvidence->surface, PlatformSurface::teamsWeb);
                EXPECT_EQ(hub->pendingFrameCount(), 0);
            } else {
                EXPECT_EQ(hub->pendingFrameCount(), 1) << "held until the source vouches for it";
            }
            bundle.finish(controller);
        }
    }
}

}  // namespace
