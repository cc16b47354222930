/*
 * Exercises the pipeline that cuts reference and microphone packets into 480-sample blocks and
 * cancels, passes through or refuses the microphone audio. The fixture tests use a fake engine
 * that records calls and fails on demand, and a clock moved by hand, so timing follows the stamps
 * on the packets. References normally go in first, then processMicrophone judges their age against
 * its own packet and reports the gate state, any refusal and the whole blocks it emitted. The
 * closing tests call the pipeline from two threads and run the real canceller on an echo.
 */
#include "CaptureClientCore/sources/ReferenceEchoCancellationPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "aec_bridge/kelbrin_aec.h"
#include "tests/aec_bridge/SpeechLikeSignal.h"

namespace {

using CaptureCapability::CaptureAudioCallbackPacket;
using namespace CaptureClientCore;
using GateState = EchoCancellationMetrics::GateState;

constexpr uint64_t kMs = 1'000'000;

// Records what the pipeline asks of it; fails on demand. Capture turns the
// block into its negation so tests see which blocks were "cancelled".
class FakeEngine final : public EchoCancellationEngine {
public:
    bool reset() override {
        // Failed attempts are counted too, which lets the retry test see whether a reset was tried
        // at all.
        ++resets;
        return !failResets;
    }
    bool setRenderChannels(int32_t channels) override {
        renderChannels.push_back(channels);
        return !failRenderChannels;
    }
    bool setStreamDelayMilliseconds(int32_t delay) override {
        delays.push_back(delay);
        return !failDelay;
    }
    bool processRender(const int16_t*, size_t count) override {
        // The count covers all channels together, so a 10 ms stereo block shows up as 960.
        renderCounts.push_back(count);
        return !failRender;
    }
    bool processCapture(int16_t* samples, size_t count) override {
        ++captures;
        // A failing call leaves the samples as they were, so a positive value in the output means
        // uncancelled audio.
        if (failCapture) return false;
        for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(-samples[i]);
        return true;
    }
    EchoCancellationEngineStatistics metrics() override { return statistics; }

    int resets = 0, captures = 0;
    std::vector<int32_t> renderChannels, delays;
    std::vector<size_t> renderCounts;
    bool failResets = false, failRenderChannels = false, failDelay = false, failRender = false, failCapture = false;
    EchoCancellationEngineStatistics statistics;
};

// Time stands still until a test sets it, so recovery times can be checked exactly.
struct ManualUptime final : CaptureMonotonicClock {
    uint64_t nowNanoseconds() const override { return now; }
    uint64_t now = 0;
};

// Builds a packet holding one constant value. The sample time is derived from the host time, so
// 1,000 ms at 48 kHz becomes sample 48,000; without a host time it stays unset.
CaptureAudioCallbackPacket packet(int64_t frames, std::optional<uint64_t> host, double rate = 48000, int64_t channels = 1,
                                  float value = 0.25f) {
    CaptureAudioCallbackPacket p;
    p.channelCount = channels;
    p.sampleRate = rate;
    p.frameCount = frames;
    p.samples.assign(static_cast<size_t>(frames * channels), value);
    p.timing.hostTimeNanoseconds = host;
    if (host) p.timing.sampleTime = static_cast<double>(*host) / 1e9 * rate;
    return p;
}

class PipelineTest : public ::testing::Test {
protected:
    // Must run before the other members are used. Calling it again replaces engine, clock and
    // pipeline, which the tests that loop over cases rely on to start clean.
    void make(int64_t delay) {
        engine = std::make_shared<FakeEngine>();
        uptime = std::make_shared<ManualUptime>();
        pipeline = std::make_unique<ReferenceEchoCancellationPipeline>(delay, engine, uptime);
    }
    // n reference blocks ending at `host`.
    void references(int n, uint64_t host) {
        // Goes from oldest to newest: three blocks ending at 1,000 ms are stamped 980, 990 and
        // 1,000 ms.
        for (int i = 0; i < n; ++i) pipeline->appendReference(packet(480, host - static_cast<uint64_t>(n - 1 - i) * 10 * kMs));
    }
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<ManualUptime> uptime;
    std::unique_ptr<ReferenceEchoCancellationPipeline> pipeline;
};

TEST_F(PipelineTest, CoarseDelayIsClampedAndGivenToTheEngine) {
    // The delay is held to 0 through 500 ms, so 1,200 becomes 500 and -5 becomes 0, and the engine
    // gets the limited value.
    for (auto [given, stored] : std::vector<std::pair<int64_t, int64_t>>{{1200, 500}, {-5, 0}, {80, 80}}) {
        make(given);
        EXPECT_EQ(pipeline->state().coarseDelayMilliseconds, stored);
        EXPECT_EQ(engine->delays, std::vector<int32_t>{static_cast<int32_t>(stored)});
        EXPECT_FALSE(pipeline->state().failed);
    }
    engine = std::make_shared<FakeEngine>();
    // Has to be set before the pipeline is built, because the constructor already hands the delay
    // to the engine. A refusal there leaves the pipeline failed, with a recovery time of 0, so a
    // retry is due at once.
    engine->failDelay = true;
    ReferenceEchoCancellationPipeline failing(10, engine, std::make_shared<ManualUptime>());
    EXPECT_TRUE(failing.state().failed);
    EXPECT_EQ(failing.state().nextEngineRecoveryHostTimeNanoseconds, 0u);
}

TEST_F(PipelineTest, MicrophoneBeforeAnyReferenceIsWarmingWithoutResetOrAge) {
    make(80);
    auto refused = pipeline->processMicrophone(packet(480, 1000 * kMs), false);
    EXPECT_TRUE(refused.samples.empty());
    EXPECT_EQ(refused.refusedState, GateState::referenceWarming);
    EXPECT_EQ(refused.metrics.gateState, GateState::referenceWarming);
    EXPECT_FALSE(refused.metrics.referenceAgeMilliseconds);
    EXPECT_EQ(refused.metrics.suppressedFrameCount, 1);
    EXPECT_EQ(engine->resets, 0);

    // Bypass changes what is emitted, not the verdict: the gate reads bypass while refusedState
    // still names the cause. Of the 960 samples 959 are ready, which gives one block and leaves
    // 479 waiting.
    auto bypassed = pipeline->processMicrophone(packet(960, 1010 * kMs), true);
    EXPECT_EQ(bypassed.metrics.gateState, GateState::bypass);
    EXPECT_EQ(bypassed.refusedState, GateState::referenceWarming);
    EXPECT_FALSE(bypassed.cancelledAnyFrame);
    EXPECT_EQ(bypassed.samples.size(), 480u) << "one sample waits for its successor";
    EXPECT_NEAR(bypassed.samples[0], 0.25f, 1e-3) << "uncancelled";
    EXPECT_TRUE(bypassed.startsNewContinuity);
}

TEST_F(PipelineTest, StarvedReferenceResetsThenRewarms) {
    make(80);
    references(25, 1000 * kMs);
    // The newest reference is stamped 1,000 ms, so this packet finds it 200 ms old.
    auto starved = pipeline->processMicrophone(packet(480, 1200 * kMs), false);
    EXPECT_EQ(starved.refusedState, GateState::referenceStarved);
    ASSERT_TRUE(starved.metrics.referenceAgeMilliseconds);
    EXPECT_DOUBLE_EQ(*starved.metrics.referenceAgeMilliseconds, 200);
    EXPECT_EQ(engine->resets, 1);
    EXPECT_TRUE(pipeline->state().referenceTimingInvalid);
    // The old stamp is forgotten along with the reset, which is why the next packet is refused as
    // warming and not as starved again.
    EXPECT_FALSE(pipeline->state().lastReferenceHostTimeNanoseconds);

    auto rewarm = pipeline->processMicrophone(packet(480, 1210 * kMs), false);
    EXPECT_EQ(rewarm.refusedState, GateState::referenceWarming);
    // The first packet after the starvation finds the timing marked invalid, resets once more and
    // clears the mark; the packet after it has nothing left to clear.
    EXPECT_EQ(engine->resets, 2);
    EXPECT_FALSE(pipeline->state().referenceTimingInvalid);
    pipeline->processMicrophone(packet(480, 1220 * kMs), false);
    EXPECT_EQ(engine->resets, 2) << "warming without a further reset";

    // A reference that keeps arriving but stays old: starved each time, one reset.
    references(3, 1230 * kMs);
    // The newest reference is 1400 - 1230 = 170 ms old, which is starved and costs one reset. The
    // next pair, 1240 and 1410, is again 170 ms apart but belongs to the same spell, so the count
    // stays at 3.
    pipeline->processMicrophone(packet(480, 1400 * kMs), false);
    EXPECT_EQ(engine->resets, 3);
    references(1, 1240 * kMs);
    auto again = pipeline->processMicrophone(packet(480, 1410 * kMs), false);
    EXPECT_EQ(again.refusedState, GateState::referenceStarved);
    EXPECT_EQ(engine->resets, 3);
}

TEST_F(PipelineTest, NewerReferenceLimitFollowsTheCoarseDelay) {
    struct Case {
        int64_t delay;
        std::optional<GateState> refused;
    };
    // The reference is stamped 300 ms after the microphone, an age of -300. That lead is accepted
    // with a 250 ms delay and refused with 20 ms. One 480-sample packet completes no block, so no
    // refusal here means only that the age was accepted.
    for (auto [delay, refused] : std::vector<Case>{{250, std::nullopt}, {20, GateState::referenceStarved}}) {
        make(delay);
        references(1, 1300 * kMs);
        auto result = pipeline->processMicrophone(packet(480, 1000 * kMs), false);
        EXPECT_EQ(result.refusedState, refused) << delay;
        EXPECT_DOUBLE_EQ(*result.metrics.referenceAgeMilliseconds, -300);
    }
}

TEST_F(PipelineTest, TwentyBlocksWarmThenTheTwentyFirstIsCancelled) {
    make(40);
    references(20, 1000 * kMs);
    std::vector<EchoCancellationMicrophoneResult> results;
    for (int i = 0; i < 22; ++i) {
        // The microphone goes in before the reference of the same time, so from the second pass on
        // it meets a reference 10 ms old, which is still fresh.
        results.push_back(pipeline->processMicrophone(packet(480, (1000 + 10 * static_cast<uint64_t>(i)) * kMs), false));
        pipeline->appendReference(packet(480, (1000 + 10 * static_cast<uint64_t>(i)) * kMs));
    }
    // The first packet leaves 479 samples; every later one completes a block.
    for (int i = 0; i < 21; ++i) {
        EXPECT_TRUE(results[static_cast<size_t>(i)].samples.empty()) << i;
    }
    // 22 packets hold 10,560 samples, of which 10,559 are ready: 21 whole blocks and 479 left
    // over. The first 20 blocks are spent on warming, so only the last one comes out.
    EXPECT_EQ(pipeline->state().processedFrameCount, 21);
    ASSERT_EQ(results[21].samples.size(), 480u);
    EXPECT_TRUE(results[21].cancelledAnyFrame);
    EXPECT_NEAR(results[21].samples[0], -0.25f, 1e-3) << "the engine's output";
    EXPECT_EQ(results[21].metrics.gateState, GateState::referenceHealthy);
    // The first audio emitted after suppressed blocks opens a new stretch; the block that follows
    // directly continues it.
    EXPECT_TRUE(results[21].startsNewContinuity);
    EXPECT_EQ(results[21].metrics.suppressedFrameCount, 20);
    auto next = pipeline->processMicrophone(packet(480, 1220 * kMs), false);
    EXPECT_FALSE(next.startsNewContinuity);
    // Timing: the block's first sample came from the packet at 1010 ms, one sample back.
    ASSERT_TRUE(results[21].timing && results[21].timing->hostTimeNanoseconds);
    EXPECT_EQ(*next.timing->hostTimeNanoseconds - *results[21].timing->hostTimeNanoseconds, 10 * kMs);
}

TEST_F(PipelineTest, ReferenceFormatChangesAndMalformedPackets) {
    make(40);
    pipeline->appendReference(packet(480, 1000 * kMs, 48000, 2));
    EXPECT_EQ(engine->renderChannels, std::vector<int32_t>{2});
    EXPECT_EQ(engine->renderCounts, std::vector<size_t>{});  // 479 per channel so far
    pipeline->appendReference(packet(480, 1010 * kMs, 48000, 2));
    EXPECT_EQ(engine->renderCounts, std::vector<size_t>{960});
    // Going from stereo to mono resets the engine and announces the new channel count, so audio of
    // the two layouts is not mixed.
    pipeline->appendReference(packet(480, 1020 * kMs, 48000, 1));
    EXPECT_EQ(engine->resets, 1);
    EXPECT_EQ(engine->renderChannels, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(pipeline->state().referenceChannelCount, 1);

    // Three channels are not accepted: the pipeline is marked failed, and the recovery is left to
    // the next microphone packet.
    pipeline->appendReference(packet(480, 1030 * kMs, 48000, 3));
    EXPECT_TRUE(pipeline->state().failed);
    auto next = pipeline->processMicrophone(packet(480, 1040 * kMs), false);
    EXPECT_EQ(engine->resets, 2) << "the next packet starts over";
    EXPECT_FALSE(pipeline->state().failed);
    EXPECT_EQ(next.refusedState, GateState::referenceWarming);

    // Malformed: wrong sample count, no frames, bad rate.
    for (auto bad : {[] { auto p = packet(480, 2000 * kMs); p.samples.pop_back(); return p; }(), packet(0, 2000 * kMs),
                     packet(480, 2000 * kMs, std::nan("")), packet(480, 2000 * kMs, -48000)}) {
        // Each malformed packet gets a fresh pipeline; otherwise the failure from one case would
        // hide a missing failure in the next.
        make(40);
        pipeline->appendReference(bad);
        EXPECT_TRUE(pipeline->state().failed);
    }
}

TEST_F(PipelineTest, FailedResetIsRetriedOnTheDoublingSchedule) {
    make(40);
    engine->failRender = true;
    engine->failResets = true;
    // Two packets are needed, since the first is one sample short of a block. The engine's first
    // render, and with it the failure, comes with the second.
    references(2, 1000 * kMs);
    ASSERT_TRUE(pipeline->state().failed);
    uptime->now = 0;
    std::vector<uint64_t> waits;
    uint64_t at = 1000 * kMs;
    // Every pass stands exactly at the due time, lets one reset fail and reads the next due time.
    // The wait doubles from 250 ms to 4,000 ms, and the following 8,000 is cut to 5,000, where it
    // stays.
    for (int i = 0; i < 8; ++i) {
        uptime->now = at;
        auto result = pipeline->processMicrophone(packet(480, at), false);
        EXPECT_EQ(result.refusedState, GateState::processingFailed);
        const auto next = pipeline->state().nextEngineRecoveryHostTimeNanoseconds;
        waits.push_back((next - at) / kMs);
        // Not yet due: refused without another reset.
        const int resets = engine->resets;
        // Stamped one nanosecond before the retry is due, with the clock unmoved, so the engine
        // must be left alone.
        pipeline->processMicrophone(packet(480, next - 1), false);
        EXPECT_EQ(engine->resets, resets);
        at = next;
    }
    EXPECT_EQ(waits, (std::vector<uint64_t>{250, 500, 1000, 2000, 4000, 5000, 5000, 5000}));
    engine->failResets = false;
    engine->failRender = false;
    // Once a reset succeeds at the due time, the failure is cleared and the attempt count returns
    // to 0.
    uptime->now = at;
    pipeline->processMicrophone(packet(480, at), false);
    EXPECT_FALSE(pipeline->state().failed);
    EXPECT_EQ(pipeline->state().engineRecoveryAttempt, 0);
}

TEST_F(PipelineTest, RefusedPacketsCountTheirBlocks) {
    // Blocks are counted from the packet's own frames, rounded down but never below one: 1024 /
    // 480 gives 2, while 100 frames still count as 1. The 4,800-frame packet counts 10, although
    // one of its samples is still held back.
    for (auto [frames, blocks] : std::vector<std::pair<int64_t, int64_t>>{{1024, 2}, {512, 1}, {100, 1}, {4800, 10}}) {
        make(40);
        auto result = pipeline->processMicrophone(packet(frames, 1000 * kMs), false);
        EXPECT_EQ(result.metrics.suppressedFrameCount, blocks) << frames;
    }
}

TEST_F(PipelineTest, CaptureFailureDropsOrPassesThrough) {
    for (bool bypass : {false, true}) {
        make(40);
        references(30, 1000 * kMs);
        // 22 packets make 21 blocks, enough to finish the 20 warming blocks, so the next call
        // reaches the engine's capture step. The stamps are only 1 ms apart, which keeps the
        // newest reference, at 1,000 ms, from going stale.
        for (int i = 0; i < 22; ++i) pipeline->processMicrophone(packet(480, (1000 + static_cast<uint64_t>(i)) * kMs), false);
        engine->failCapture = true;
        // With the 479 samples carried over, 1,919 are ready: three whole blocks and 479 left. In
        // bypass all three are passed on even though the engine fails.
        auto result = pipeline->processMicrophone(packet(1440, 1030 * kMs), bypass);
        EXPECT_TRUE(pipeline->state().failed);
        if (bypass) {
            EXPECT_EQ(result.samples.size(), 3u * 480) << "every whole block, uncancelled";
            EXPECT_NEAR(result.samples[0], 0.25f, 1e-3);
            EXPECT_EQ(result.metrics.gateState, GateState::bypass);
            EXPECT_EQ(result.refusedState, GateState::processingFailed);
        } else {
            EXPECT_TRUE(result.samples.empty());
            EXPECT_EQ(result.metrics.gateState, GateState::processingFailed);
            EXPECT_EQ(pipeline->state().microphoneCarryCount, 0u);
        }
    }
}

// A refusal that drops microphone audio must not leave earlier samples in
// the carry to be stamped as contiguous with audio after the gap.
TEST_F(PipelineTest, DroppingRefusalDropsTheMicrophoneCarry) {
    make(40);
    auto first = pipeline->processMicrophone(packet(700, 1000 * kMs), true);  // bypassed, 219 samples carried
    ASSERT_EQ(first.samples.size(), 480u);
    ASSERT_GT(pipeline->state().microphoneCarryCount, 0u);
    auto dropped = pipeline->processMicrophone(packet(700, 1100 * kMs), false);
    EXPECT_TRUE(dropped.samples.empty());
    EXPECT_EQ(pipeline->state().microphoneCarryCount, 0u);
    auto after = pipeline->processMicrophone(packet(700, 1200 * kMs), true);
    ASSERT_FALSE(after.samples.empty());
    ASSERT_TRUE(after.timing && after.timing->hostTimeNanoseconds);
    EXPECT_EQ(*after.timing->hostTimeNanoseconds, 1200 * kMs) << "anchored on the new packet, not on dropped audio";
    EXPECT_TRUE(after.startsNewContinuity);
}

TEST_F(PipelineTest, MetricsCarryEngineStatisticsAndAge) {
    make(60);
    // The third and fourth values are the residual echo likelihood and its recent maximum. They
    // differ, 0.1 against 0.9, so taking the wrong one would show.
    engine->statistics = {12.5, 20.0, 0.1, 0.9, 0.05, 48};
    references(1, 1000 * kMs);
    // Reports the state it is given without any microphone audio, and works out the age from the
    // time passed in: 1030 - 1000 = 30 ms. Without a time there is no age.
    auto metrics = pipeline->gatedMetrics(GateState::outputPathUnavailable, 1030 * kMs);
    EXPECT_EQ(metrics.gateState, GateState::outputPathUnavailable);
    EXPECT_EQ(metrics.coarseDelayMilliseconds, 60);
    EXPECT_DOUBLE_EQ(*metrics.referenceAgeMilliseconds, 30);
    EXPECT_EQ(metrics.echoReturnLossDB, 12.5);
    EXPECT_EQ(metrics.echoReturnLossEnhancementDB, 20.0);
    EXPECT_EQ(metrics.residualEchoLikelihood, 0.1) << "not the recent maximum";
    EXPECT_EQ(metrics.divergentFilterFraction, 0.05);
    EXPECT_EQ(metrics.estimatedDelayMilliseconds, 48);
    EXPECT_FALSE(pipeline->gatedMetrics(GateState::bypass, std::nullopt).referenceAgeMilliseconds);
}

TEST(ReferencePathVocabulary, RawValues) {
    // These strings are matched exactly and are not uniform: some reasons are camel case, others
    // use underscores, and referenceStarved and starved are separate reasons. The gate state
    // spells its own value reference_starved and does not accept the reason's form.
    EXPECT_EQ(toString(ReferencePathReason::referenceStarved), "referenceStarved");
    EXPECT_EQ(toString(ReferencePathReason::starved), "starved");
    EXPECT_EQ(toString(ReferencePathReason::processingFailed), "processingFailed");
    EXPECT_EQ(toString(ReferencePathReason::routeChange), "route_change");
    for (auto reason : allReferencePathReasons) {
        // The null pointer carries no data; its type picks the fromString overload for the enum.
        EXPECT_EQ(fromString(toString(reason), static_cast<ReferencePathReason*>(nullptr)), reason);
    }
    for (auto state : allReferencePathStates) {
        EXPECT_EQ(fromString(toString(state), static_cast<ReferencePathState*>(nullptr)), state);
    }
    EXPECT_EQ(toString(GateState::outputPathUnavailable), "output_path_unavailable");
    EXPECT_EQ(fromString("reference_starved", static_cast<GateState*>(nullptr)), GateState::referenceStarved);
    EXPECT_FALSE(fromString("referenceStarved", static_cast<GateState*>(nullptr)));
}

// The reference worker and the microphone worker call in from their own threads.
TEST(ReferenceEchoCancellationPipelineThreads, ReferenceAndMicrophoneWorkersRunConcurrently) {
    auto engine = std::make_shared<FakeEngine>();
    ReferenceEchoCancellationPipeline pipeline(40, engine);
    // Both threads spin on this flag, so neither gets through its packets before the other has
    // been created.
    std::atomic<bool> go{false};
    std::thread reference([&] {
        while (!go) std::this_thread::yield();
        // 441 frames at 44.1 kHz last 10 ms, so both threads step through stream time at the same
        // rate, in stereo and with resampling on this side.
        for (uint64_t i = 0; i < 400; ++i) pipeline.appendReference(packet(441, (1000 + 10 * i) * kMs, 44100, 2));
    });
    std::atomic<int> malformed{0};
    std::thread microphone([&] {
        while (!go) std::this_thread::yield();
        for (uint64_t i = 0; i < 400; ++i) {
            // Alternating bypass runs both the path that emits uncancelled audio and the one that
            // drops it.
            auto result = pipeline.processMicrophone(packet(480, (1000 + 10 * i) * kMs), i % 2 == 0);
            // Either thread may run ahead, so the gate state can vary between runs and is not
            // checked. What must hold is that the output is whole blocks, possibly none, and that
            // the delay is intact.
            if (result.samples.size() % 480 != 0 || result.metrics.coarseDelayMilliseconds != 40) ++malformed;
            pipeline.gatedMetrics(GateState::bypass, (1000 + 10 * i) * kMs);
        }
    });
    go = true;
    reference.join();
    microphone.join();
    EXPECT_EQ(malformed.load(), 0) << "every result is whole blocks";
    EXPECT_FALSE(pipeline.state().failed);
}

// The real canceller behind the pipeline: a far end at 44.1 kHz stereo,
// played through an echo path (50 ms, -10 dB) into a 48 kHz microphone.
TEST(ReferenceEchoCancellationPipelineQuality, CancelsEchoOfAResampledStereoReference) {
    auto handle = kelbrin_aec_create(48000);
    ASSERT_NE(handle, nullptr);
    auto engine = std::make_shared<WebRTCEchoCancellationEngine>(handle);
    // The hint is 30 ms against an echo at 50 ms, so the canceller has to make up the difference.
    ReferenceEchoCancellationPipeline pipeline(30, engine);

    const double seconds = 14;
    const double farRate = 44100;
    auto farEnd = CaptureTestAudio::speechLike(seconds, farRate, {120, 5, 0.6});
    // The same signal as the microphone hears it, at 48 kHz after 50 ms and attenuation.
    std::vector<float> farAt48(static_cast<size_t>(seconds * 48000));
    // Linear interpolation from 44.1 to 48 kHz: output sample 100 falls at 91.875, so it takes
    // sample 91 plus 0.875 of the step to sample 92. The loop ends where no right-hand neighbour
    // exists, and the remainder stays zero.
    for (size_t i = 0; i < farAt48.size(); ++i) {
        const double x = static_cast<double>(i) * farRate / 48000.0;
        const auto j = static_cast<size_t>(x);
        if (j + 1 >= farEnd.size()) break;
        farAt48[i] = static_cast<float>(farEnd[j] + (farEnd[j + 1] - farEnd[j]) * (x - static_cast<double>(j)));
    }
    auto echo = CaptureTestAudio::echoPath(farAt48, 48000, 50, 0.3);

    double inEnergy = 0, outEnergy = 0;
    const uint64_t start = 5'000'000'000;
    for (size_t block = 0; block * 480 + 480 <= echo.size(); ++block) {
        const uint64_t host = start + block * 10 * kMs;
        CaptureAudioCallbackPacket reference;
        reference.channelCount = 2;
        reference.sampleRate = farRate;
        reference.frameCount = 441;
        reference.timing.hostTimeNanoseconds = host;
        for (size_t i = 0; i < 441; ++i) {
            // The same value goes to both channels, and reads beyond the far end give silence.
            const float v = block * 441 + i < farEnd.size() ? farEnd[block * 441 + i] : 0.0f;
            reference.samples.push_back(v);
            reference.samples.push_back(v);
        }
        // The reference goes in before the microphone packet with the same stamp, so it is there
        // when its age is judged.
        pipeline.appendReference(reference);

        CaptureAudioCallbackPacket microphone;
        microphone.sampleRate = 48000;
        microphone.frameCount = 480;
        microphone.timing.hostTimeNanoseconds = host;
        microphone.samples.assign(echo.begin() + static_cast<std::ptrdiff_t>(block * 480),
                                  echo.begin() + static_cast<std::ptrdiff_t>(block * 480 + 480));
        auto result = pipeline.processMicrophone(microphone, true);
        // The output trails this packet by nearly a block, so the two energies cover slightly
        // different samples. Over about 10 s of signal that shift hardly changes the ratio.
        if (block >= 400 && !result.samples.empty()) {  // after 4 s
            for (size_t i = 0; i < 480; ++i) {
                inEnergy += static_cast<double>(microphone.samples[i]) * microphone.samples[i];
            }
            for (float v : result.samples) outEnergy += static_cast<double>(v) * v;
        }
    }
    ASSERT_GT(inEnergy, 0);
    const double erle = 10 * std::log10(inEnergy / std::max(outEnergy, 1e-12));
    EXPECT_GE(erle, 15.0);
    auto metrics = pipeline.gatedMetrics(GateState::referenceHealthy, start);
    // The fake engine returns whatever a test sets, so this is where the real one is shown to
    // supply the statistic.
    EXPECT_TRUE(metrics.echoReturnLossEnhancementDB.has_value());
    std::printf("pipeline ERLE %.1f dB\n", erle);
}

}  // namespace
