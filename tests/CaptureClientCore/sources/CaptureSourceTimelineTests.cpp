#include "CaptureClientCore/sources/CaptureSourceTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace CaptureClientCore;
using CaptureCapability::CaptureAudioCallbackGap;
using CaptureCapability::CaptureAudioCallbackGapReason;
using CaptureCapability::CaptureAudioCallbackPacket;
using Reason = CaptureSourceTimelineGapReason;

constexpr uint64_t kMs = 1'000'000;

CaptureAudioCallbackPacket packet(std::optional<uint64_t> host, std::optional<double> sampleTime, int64_t frames = 160,
                                  double rate = 16000) {
    CaptureAudioCallbackPacket p;
    p.sampleRate = rate;
    p.frameCount = frames;
    p.samples.assign(static_cast<size_t>(frames), 0.0f);
    p.timing.hostTimeNanoseconds = host;
    p.timing.sampleTime = sampleTime;
    return p;
}

TEST(CaptureSourceTimelineConfiguration, ClampsWhatIsGiven) {
    EXPECT_EQ(CaptureSourceTimelineConfiguration(-3.0, 0).driftTolerancePartsPerMillion, 0.0);
    EXPECT_EQ(CaptureSourceTimelineConfiguration(std::nan(""), -7).callbackSilenceThresholdMilliseconds, 1);
    EXPECT_EQ(CaptureSourceTimelineConfiguration(std::nan(""), std::nullopt).driftTolerancePartsPerMillion, 0.0);
    EXPECT_EQ(CaptureSourceTimelineConfiguration(std::nullopt, INT64_MAX).callbackSilenceThresholdMilliseconds,
              INT64_MAX / 1'000'000);
    EXPECT_EQ(CaptureSourceTimelineConfiguration::disabled(), CaptureSourceTimelineConfiguration(std::nullopt, std::nullopt));
    EXPECT_EQ(fromString("sleep_wake", static_cast<Reason*>(nullptr)), Reason::sleepWake);
    EXPECT_FALSE(fromString("sleepWake", static_cast<Reason*>(nullptr)));
    EXPECT_EQ(timelineGapReason(CaptureAudioCallbackGapReason::callbackOverrun), Reason::callbackOverrun);
}

TEST(CaptureSourceTimeline, FramesAreStampedFromTheFirstPacketAndTheBufferDrains) {
    CaptureSourceTimeline timeline(CaptureSourceTimelineConfiguration(50.0, 1000));
    const uint64_t start = 5000 * kMs;
    std::vector<uint64_t> stamps;
    for (int i = 0; i < 30; ++i) {
        const int emitted = (i % 10 == 9) ? 1 : 0;
        auto o = timeline.observe(packet(start + static_cast<uint64_t>(i) * 10 * kMs, i * 160.0), emitted);
        if (i == 0) {
            EXPECT_FALSE(o.driftPartsPerMillion);
            EXPECT_EQ(o.state, CaptureSourceTimelineState::unconfigured);
        } else {
            EXPECT_EQ(o.state, CaptureSourceTimelineState::aligned);
        }
        EXPECT_TRUE(o.gaps.empty());
        stamps.insert(stamps.end(), o.frameHostTimeNanoseconds.begin(), o.frameHostTimeNanoseconds.end());
        EXPECT_EQ(timeline.bufferedAudioDurationNanoseconds, static_cast<uint64_t>((i % 10 + 1) % 10) * 10 * kMs) << i;
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{start, start + 100 * kMs, start + 200 * kMs}));
    // Buffer empty: the next frame begins at the host time of the packet that starts it.
    auto o = timeline.observe(packet(start + 307 * kMs, 30 * 160.0), 0);
    EXPECT_EQ(timeline.nextFrameHostTimeNanoseconds, start + 307 * kMs);
    (void)o;
}

TEST(CaptureSourceTimeline, HolesBySilenceThresholdAndSampleJumps) {
    struct Case {
        std::optional<int64_t> thresholdMs;
        uint64_t holeMs;
        double sampleAdvance;  // beyond the previous end
        std::optional<Reason> expected;
    };
    const std::vector<Case> cases = {
        {1000, 1000, 0, Reason::callbackSilence},
        {1000, 1000, 16000, Reason::callbackSilence},
        {1000, 999, 16000, Reason::sampleDiscontinuity},
        {1000, 999, 0, std::nullopt},
        {std::nullopt, 60000, 0, std::nullopt},
        {std::nullopt, 10, 0.5, std::nullopt},
        {std::nullopt, 10, 0.51, Reason::sampleDiscontinuity},
    };
    for (const auto& c : cases) {
        CaptureSourceTimeline timeline(CaptureSourceTimelineConfiguration(std::nullopt, c.thresholdMs));
        timeline.observe(packet(1000 * kMs, 0), 0);  // ends at 1010 ms, sample 160
        auto o = timeline.observe(packet((1010 + c.holeMs) * kMs, 160 + c.sampleAdvance), 0);
        SCOPED_TRACE(c.holeMs);
        EXPECT_EQ(o.state, CaptureSourceTimelineState::unconfigured);
        if (!c.expected) {
            EXPECT_TRUE(o.gaps.empty());
            continue;
        }
        ASSERT_EQ(o.gaps.size(), 1u);
        EXPECT_EQ(o.gaps[0], (CaptureSourceTimelineGap{*c.expected, 1010 * kMs, (1010 + c.holeMs) * kMs,
                                                       static_cast<int64_t>(c.holeMs * 16)}));
    }
    // A packet not after the latest end never makes a gap.
    CaptureSourceTimeline timeline(CaptureSourceTimelineConfiguration(std::nullopt, 1));
    timeline.observe(packet(1000 * kMs, 0), 0);
    EXPECT_TRUE(timeline.observe(packet(1010 * kMs, 99999), 0).gaps.empty());
    EXPECT_TRUE(timeline.observe(packet(900 * kMs, 99999), 0).gaps.empty());
}

TEST(CaptureSourceTimeline, BufferedAudioIsPlacedBeforeThePacketAfterAHole) {
    CaptureSourceTimeline timeline(CaptureSourceTimelineConfiguration(std::nullopt, 100));
    timeline.observe(packet(1000 * kMs, 0, 800), 0);  // 50 ms buffered, ends 1050
    auto o = timeline.observe(packet(2000 * kMs, 800, 800), 1);
    ASSERT_EQ(o.gaps.size(), 1u);
    EXPECT_EQ(o.gaps[0].reason, Reason::callbackSilence);
    EXPECT_EQ(o.frameHostTimeNanoseconds, std::vector<uint64_t>{1950 * kMs});
    EXPECT_EQ(timeline.bufferedAudioDurationNanoseconds, 0u);
}

TEST(CaptureSourceTimeline, DriftAgainstTheToleranceInBothSigns) {
    struct Case {
        double hostScale;  // host ns per sample-clock ns
        CaptureSourceTimelineState expected;
    };
    for (auto [scale, expected] : std::vector<Case>{{1.0 + 100e-6, CaptureSourceTimelineState::aligned},
                                                    {1.0 + 101e-6, CaptureSourceTimelineState::degraded},
                                                    {1.0 - 101e-6, CaptureSourceTimelineState::degraded},
                                                    {1.0, CaptureSourceTimelineState::aligned}}) {
        CaptureSourceTimeline timeline(CaptureSourceTimelineConfiguration(100.0, std::nullopt));
        timeline.observe(packet(1'000'000'000, 0), 0);
        auto o = timeline.observe(packet(1'000'000'000 + static_cast<uint64_t>(std::llround(1e9 * scale)), 16000), 0);
        ASSERT_TRUE(o.driftPartsPerMillion);
        EXPECT_NEAR(*o.driftPartsPerMillion, (scale - 1) * 1e6, 1e-3);
        EXPECT_EQ(o.state, expected) << scale;
    }
    // Anchored without a sample time: drift stays absent until a discontinuity.
    CaptureSourceTimeline noSampleTime(CaptureSourceTimelineConfiguration(100.0, std::nullopt));
    noSampleTime.observe(packet(1000 * kMs, std::nullopt), 0);
    EXPECT_FALSE(noSampleTime.observe(packet(1010 * kMs, 160), 0).driftPartsPerMillion);
}

TEST(CaptureSourceTimeline, SleepRebasesTheTimeline) {
    CaptureSourceTimeline timeline;
    timeline.observe(packet(5000 * kMs, 0, 480, 48000), 0);
    const auto before = timeline;
    EXPECT_FALSE(timeline.markDiscontinuity(Reason::callbackSilence, 10'000 * kMs, 70'000 * kMs));
    EXPECT_FALSE(timeline.markDiscontinuity(Reason::sleepWake, 70'000 * kMs, 10'000 * kMs));
    EXPECT_EQ(timeline, before) << "refused discontinuities change nothing";

    auto gap = timeline.markDiscontinuity(Reason::sleepWake, 10'000 * kMs, 70'000 * kMs);
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->droppedFrameCount, 2'880'000);
    EXPECT_FALSE(timeline.anchorHostTimeNanoseconds);
    EXPECT_EQ(timeline.nextFrameHostTimeNanoseconds, 70'000 * kMs);
    timeline.observe(packet(70'005 * kMs, 999'999, 480, 48000), 1);
    EXPECT_EQ(timeline.anchorHostTimeNanoseconds, 70'005 * kMs);
    EXPECT_EQ(timeline.anchorSampleTime, 999'999);
    EXPECT_TRUE(timeline.markDiscontinuity(Reason::deviceDiscontinuity, 80'000 * kMs, 80'000 * kMs));
}

TEST(CaptureSourceTimeline, DropRunsThroughHostOrSampleTimes) {
    CaptureSourceTimeline timeline;
    timeline.observe(packet(1000 * kMs, 16000), 0);  // anchor: sample 16000 at 1000 ms; end sample 16160 at 1010 ms

    CaptureAudioCallbackGap run;
    run.reason = CaptureAudioCallbackGapReason::ringOverflow;
    run.startedAtSampleTime = 17600;  // 100 ms after the anchor
    run.endedAtSampleTime = 19200;
    run.droppedFrameCount = -4;
    auto gap = timeline.observe(run);
    ASSERT_TRUE(gap);
    EXPECT_EQ(*gap, (CaptureSourceTimelineGap{Reason::ringOverflow, 1100 * kMs, 1200 * kMs, 0}));
    EXPECT_EQ(timeline.nextFrameHostTimeNanoseconds, 1200 * kMs);
    EXPECT_EQ(timeline.latestPacketEndSampleTime, 19200);

    CaptureAudioCallbackGap early = run;
    early.startedAtSampleTime = 100;
    early.endedAtSampleTime = 200;
    EXPECT_FALSE(timeline.observe(early)) << "before both anchor and latest end";

    CaptureAudioCallbackGap hosts;
    hosts.reason = CaptureAudioCallbackGapReason::packetTooLarge;
    hosts.startedAtHostTimeNanoseconds = 2000 * kMs;
    hosts.endedAtHostTimeNanoseconds = 1999 * kMs;
    EXPECT_FALSE(timeline.observe(hosts)) << "reversed";
    hosts.endedAtHostTimeNanoseconds = 2100 * kMs;
    hosts.droppedFrameCount = 1600;
    EXPECT_EQ(timeline.observe(hosts)->droppedFrameCount, 1600);

    // Without the anchor's sample time, sample times go through the latest end.
    CaptureSourceTimeline viaEnd;
    viaEnd.observe(packet(1000 * kMs, std::nullopt), 0);
    viaEnd.observe(packet(1010 * kMs, 500), 0);  // end sample 660 at 1020 ms
    CaptureAudioCallbackGap fromEnd = run;
    fromEnd.startedAtSampleTime = 660;
    fromEnd.endedAtSampleTime = 820;
    EXPECT_EQ(viaEnd.observe(fromEnd), (CaptureSourceTimelineGap{Reason::ringOverflow, 1020 * kMs, 1030 * kMs, 0}));
}

TEST(CaptureSourceTimeline, UnusableInputsGiveNothing) {
    CaptureSourceTimeline timeline;
    auto o = timeline.observe(packet(std::nullopt, 0), 5);
    EXPECT_TRUE(o.frameHostTimeNanoseconds.empty());
    EXPECT_EQ(timeline.latestPacketEndSampleTime, 160) << "the sample end is kept even without host time";
    o = timeline.observe(packet(1000 * kMs, 160), -3);
    EXPECT_TRUE(o.frameHostTimeNanoseconds.empty());
    EXPECT_EQ(timeline.bufferedAudioDurationNanoseconds, 10 * kMs);
    // Extreme host times saturate instead of wrapping.
    CaptureSourceTimeline late;
    o = late.observe(packet(UINT64_MAX - 5, 0), 3);
    ASSERT_EQ(o.frameHostTimeNanoseconds.size(), 3u);
    EXPECT_EQ(o.frameHostTimeNanoseconds[2], UINT64_MAX);
}

}  // namespace
