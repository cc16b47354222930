// The meeting's sound: the microphone hears the user plus the far end
// delayed and attenuated, the same seed gives the same samples, and the
// scene plays it through the audio stand-ins as the sources read them,
// aligned whenever each reader starts. The ERLE meter judges what a
// canceller made of it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "tools/meeting_sim/EchoReturnLossEnhancementMeter.h"
#include "tools/meeting_sim/MeetingAudioScene.h"
#include "tools/meeting_sim/MeetingSound.h"

namespace {

using namespace CaptureTools;
using namespace CapturePlatform;
using CaptureCapability::CaptureAudioCallbackEvent;

MeetingSoundConfiguration shortMeeting(uint64_t seed) {
    MeetingSoundConfiguration c;
    c.seed = seed;
    c.seconds = 12;
    c.sampleRate = 16000;
    return c;
}

double energy(const std::vector<float>& x, size_t begin, size_t end) {
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// The lag in [0, maxLag] where the far end best matches the microphone
// over [begin, end) (normalized cross-correlation).
int64_t bestLag(const std::vector<float>& far, const std::vector<float>& mic, int64_t maxLag, size_t begin, size_t end) {
    int64_t best = -1;
    double bestScore = -1;
    for (int64_t lag = 0; lag <= maxLag; ++lag) {
        double dot = 0;
        double farEnergy = 0;
        for (size_t i = begin; i < end; ++i) {
            dot += static_cast<double>(mic[i]) * far[i - static_cast<size_t>(lag)];
            farEnergy += static_cast<double>(far[i - static_cast<size_t>(lag)]) * far[i - static_cast<size_t>(lag)];
        }
        const double score = dot / std::sqrt(std::max(farEnergy, 1e-12));
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

TEST(MeetingSoundTest, TheMicrophoneHearsTheUserAndTheFarEndDelayedAndAttenuated) {
    for (uint64_t seed : {1u, 7u, 42u}) {
        const auto sound = MeetingSound::make(shortMeeting(seed));
        SCOPED_TRACE(seed);
        EXPECT_GE(sound.echoDelayMilliseconds, 40);
        EXPECT_LE(sound.echoDelayMilliseconds, 120);
        EXPECT_GE(sound.echoGainDecibels, -20);
        EXPECT_LE(sound.echoGainDecibels, -10);
        // Cross-correlation finds the delay, to the sample.
        EXPECT_EQ(bestLag(sound.farEnd, sound.microphone, 16000 * 150 / 1000, 8000, 40000), sound.echoDelayFrames);
        // The echo's level: the far end's energy less the path's loss.
        const size_t n = sound.microphone.size();
        const auto d = static_cast<size_t>(sound.echoDelayFrames);
        const double farDb = 10 * std::log10(energy(sound.farEnd, 0, n - d));
        const double echoDb = 10 * std::log10(energy(sound.echo, d, n));
        EXPECT_NEAR(echoDb - farDb, sound.echoGainDecibels, 0.01);
        // What is left of the microphone beside user and echo is the low noise.
        double residual = 0;
        for (size_t i = 0; i < n; ++i) {
            const double r = sound.microphone[i] - sound.user[i] - sound.echo[i];
            residual += r * r;
        }
        EXPECT_NEAR(10 * std::log10(residual / static_cast<double>(n)), -60, 1);
        // Both talk; the far end opens alone; some stretches have the far end alone later too.
        EXPECT_TRUE(sound.farEndOnly(0.5, 3.5));
        EXPECT_FALSE(sound.userSpeaks(0, 4));
        EXPECT_GT(energy(sound.user, 0, n), 0);
        bool userLater = false;
        for (double t = 4; t < 11; t += 0.5) userLater = userLater || sound.userSpeaks(t, t + 0.5);
        EXPECT_TRUE(userLater);
        // Two voices, not one: the user's speech hardly correlates with the far end's.
        double dot = 0;
        for (size_t i = 0; i < n; ++i) dot += static_cast<double>(sound.farEnd[i]) * sound.user[i];
        EXPECT_LT(std::abs(dot) / std::sqrt(energy(sound.farEnd, 0, n) * energy(sound.user, 0, n)), 0.1);
    }
}

TEST(MeetingSoundTest, TheSameSeedGivesTheSameSamplesAndAnotherSeedOthers) {
    const auto a = MeetingSound::make(shortMeeting(3));
    const auto b = MeetingSound::make(shortMeeting(3));
    const auto c = MeetingSound::make(shortMeeting(4));
    EXPECT_EQ(a.microphone, b.microphone);
    EXPECT_EQ(a.farEnd, b.farEnd);
    EXPECT_EQ(a.echoDelayFrames, b.echoDelayFrames);
    EXPECT_NE(a.microphone, c.microphone);
    EXPECT_NE(a.farEnd, c.farEnd);
    for (float v : a.microphone) ASSERT_TRUE(std::isfinite(v) && std::abs(v) < 1.0f);
}

TEST(MeetingSoundTest, FixedEchoPathAndBadArgumentsAreRefused) {
    auto c = shortMeeting(1);
    c.echoDelayMilliseconds = 75;
    c.echoGainDecibels = -12;
    const auto sound = MeetingSound::make(c);
    EXPECT_EQ(sound.echoDelayFrames, 1200);
    EXPECT_EQ(sound.echoGainDecibels, -12);
    c.seconds = 0;
    EXPECT_THROW(MeetingSound::make(c), std::invalid_argument);
    c.seconds = 5;
    c.echoDelayMilliseconds = 5000;
    EXPECT_THROW(MeetingSound::make(c), std::invalid_argument);
    EXPECT_THROW(synthesizeSpeech({}, 1, 1, 100), std::invalid_argument);
}

// Counts a consumer's events so the test can run one device cycle at a time.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    size_t events = 0;
    std::vector<float> samples;  // first channel of every packet
    void note(const CaptureAudioCallbackEvent& event) {
        std::lock_guard lock(mutex);
        if (const auto* packet = event.packetValue()) {
            for (size_t i = 0; i < packet->samples.size(); i += static_cast<size_t>(packet->channelCount)) {
                samples.push_back(packet->samples[i]);
            }
        }
        if (!event.isFenced()) ++events;
        changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events >= n; });
    }
};

TEST(MeetingAudioSceneTest, TheSourcesReadTheMeetingAlignedWheneverTheyStart) {
    MeetingAudioSceneConfiguration configuration;
    configuration.sound.seed = 5;
    configuration.sound.seconds = 2;
    MeetingAudioScene scene(configuration);
    const auto& sound = scene.sound();
    ASSERT_EQ(scene.meetingSteps(), 200);

    // The meeting application's own tap, from the first step.
    auto tapProgress = std::make_shared<Progress>();
    CaptureCapability::CoreAudioProcessTapBackend tap(
        std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
        CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses, scene.hal());
    tap.startTimed({scene.meetingProcess()}, [tapProgress](CaptureAudioCallbackEvent event) { tapProgress->note(event); });
    ASSERT_EQ(scene.hal()->aggregateDevices().size(), 1u);
    const AudioObjectID aggregate = scene.hal()->aggregateDevices()[0].deviceID;

    auto micProgress = std::make_shared<Progress>();
    CaptureClientCore::MacOSMicrophoneCaptureBackend microphone(CaptureClientCore::MacOSMicrophoneCaptureBackend::Environment{
        scene.toolbox(), std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(scene.hal()), nullptr, nullptr});

    size_t tapCycles = 0;
    size_t micCycles = 0;
    auto wait = [&](AudioObjectID device) {
        if (device == aggregate) {
            ASSERT_TRUE(tapProgress->waitFor(++tapCycles));
        } else {
            ASSERT_TRUE(micProgress->waitFor(++micCycles));
        }
    };
    // The microphone starts 37 steps late.
    EXPECT_EQ(scene.advance(37, wait), 37);
    microphone.startTimed(scene.microphone(), [micProgress](CaptureAudioCallbackEvent event) { micProgress->note(event); });
    EXPECT_EQ(scene.advance(63, wait), 63 * 2);
    microphone.stop();
    tap.stop();
    EXPECT_DOUBLE_EQ(scene.seconds(), 1.0);

    const size_t cycle = configuration.cycleFrames;
    std::lock_guard tapLock(tapProgress->mutex);
    std::lock_guard micLock(micProgress->mutex);
    ASSERT_EQ(tapProgress->samples.size(), 100 * cycle);
    ASSERT_EQ(micProgress->samples.size(), 63 * cycle);
    for (size_t i = 0; i < tapProgress->samples.size(); ++i) {
        ASSERT_NEAR(tapProgress->samples[i], sound.farEnd[i], 1e-6) << i;
    }
    for (size_t i = 0; i < micProgress->samples.size(); ++i) {
        ASSERT_NEAR(micProgress->samples[i], sound.microphone[37 * cycle + i], 1e-6) << i;
    }
}

TEST(EchoReturnLossEnhancementMeterTest, JudgesWindowsAfterWarmUpAboveTheFloorAndInTheFilter) {
    // 1 kHz: 4 s of a loud input; the output is the input 20 dB down for the
    // first 2 s and 30 dB down after; then 1 s of silence.
    constexpr double rate = 1000;
    std::vector<float> input(7000, 0.0f);
    std::vector<float> output(7000, 0.0f);
    for (size_t i = 0; i < 6000; ++i) {
        input[i] = static_cast<float>(0.5 * std::sin(0.3 * static_cast<double>(i)));
        output[i] = input[i] * static_cast<float>(i < 3000 ? 0.1 : std::pow(10.0, -1.5));
    }
    EchoReturnLossEnhancementMeter meter(rate, 0.5, 1.0, -50);
    meter.setWindowFilter([](double start, double) { return start < 5.0; });
    // In uneven pieces: windows do not depend on how samples arrive.
    meter.append(std::span(input).first(1234), std::span(output).first(1234));
    meter.append(std::span(input).subspan(1234), std::span(output).subspan(1234));
    const auto& windows = meter.windows();
    ASSERT_EQ(windows.size(), 14u);
    EXPECT_FALSE(windows[0].judged);  // warm-up
    EXPECT_FALSE(windows[1].judged);
    EXPECT_TRUE(windows[2].judged);
    EXPECT_NEAR(windows[2].erleDecibels, 20, 0.01);
    EXPECT_NEAR(windows[8].erleDecibels, 30, 0.01);
    EXPECT_FALSE(windows[10].judged);  // the filter
    EXPECT_FALSE(windows[13].judged);  // silence
    EXPECT_TRUE(std::isfinite(windows[13].erleDecibels));
    EXPECT_EQ(meter.judgedWindows(), 8);
    // Energy-weighted over 4 windows at 20 dB and 4 at 30 dB.
    const double expected = 10 * std::log10(8 / (4 * 0.01 + 4 * 0.001));
    ASSERT_TRUE(meter.overallDecibels());
    EXPECT_NEAR(*meter.overallDecibels(), expected, 0.01);

    EchoReturnLossEnhancementMeter empty(rate);
    EXPECT_EQ(empty.overallDecibels(), std::nullopt);
    EXPECT_THROW(empty.append(std::span(input).first(3), std::span(output).first(2)), std::invalid_argument);
    EXPECT_THROW(EchoReturnLossEnhancementMeter(0), std::invalid_argument);
    EXPECT_THROW(EchoReturnLossEnhancementMeter(rate, std::nan("")), std::invalid_argument);
}

}  // namespace
