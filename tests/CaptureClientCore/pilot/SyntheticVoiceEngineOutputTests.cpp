/*
 * Runs SyntheticVoiceEngineOutput against an in-process audio engine, covering device choice,
 * failed starts, scheduling, conversion, configuration changes and limits on clip files. The
 * fixture owns the host clock and the wall clock as plain numbers that stand still, so start times
 * can be checked exactly. The usual path is to start silence, prepare a clip from a WAV file
 * written on the spot, play it, and then ask the engine what it was given. Failures are compared
 * by their case, not by message text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "CaptureClientCore/pilot/SyntheticVoiceEngineOutput.h"
#include "platform/avfaudio/InProcessAVAudioEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CaptureClientCore;
using CapturePlatform::AVAudioFileError;
using CapturePlatform::InProcessAVAudioEngine;
using Case = SyntheticVoiceOutputError::Case;

// Writes a 16-bit PCM file with a 44-byte header. Numbers go out in memory order, which fits the
// format on a little-endian host only. For example, 48,000 mono frames give 96,000 data bytes and
// a file of 96,044.
void writeWav(const std::filesystem::path& path, uint32_t rate, uint16_t channels, uint32_t frames) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t dataBytes = frames * channels * 2;
    out.write("RIFF", 4);
    // The size field leaves out its own 8 leading bytes, hence 36 bytes of remaining header plus
    // the data.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second, then bytes per frame: 44,100 Hz stereo gives 176,400 and 4.
    u32(rate * channels * 2);
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (uint32_t f = 0; f < frames; ++f) {
        // Channels carry the same sample, interleaved frame by frame.
        for (uint16_t c = 0; c < channels; ++c) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(f * 0.05))));
    }
}

// Other exception types pass through to the test framework. When nothing is thrown, the failure is
// already recorded, so the returned case merely satisfies the signature and cannot make a test
// pass.
Case caseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SyntheticVoiceOutputError& e) {
        return e.failureCase();
    }
    ADD_FAILURE() << "no SyntheticVoiceOutputError";
    return Case::format;
}

class SyntheticVoiceEngineOutputTest : public ::testing::Test {
protected:
    std::shared_ptr<SyntheticVoiceEngineOutput> make(std::optional<std::string> uid = std::nullopt,
                                                     int64_t maximumBytes = CapturePlatform::AVAudioFile::defaultMaximumBytes) {
        // The clock is read through the fixture at call time, so a test may change wallMs after
        // creating the output.
        return SyntheticVoiceEngineOutput::create(std::move(uid), engine, [this] { return wallMs; }, maximumBytes);
    }
    const CapturePlatform::AVAudioPCMBuffer& bufferOf(const std::shared_ptr<const SyntheticVoiceClip>& clip) {
        // The first star follows the pointer from any_cast, the second the shared pointer stored
        // in the clip. The clip must come from prepare(), because any_cast gives null for another
        // payload type, and the reference lasts only as long as the clip.
        return **std::any_cast<std::shared_ptr<CapturePlatform::AVAudioPCMBuffer>>(&clip->payload());
    }

    // Declared before the engine, whose clock reads it, so it is already set when the engine is
    // built.
    uint64_t hostNs = 5'000'000'000;
    int64_t wallMs = 1'000'000;
    std::shared_ptr<InProcessAVAudioEngine> engine =
        std::make_shared<InProcessAVAudioEngine>(48000, [this] { return hostNs; });
    CaptureTestSupport::TemporaryDirectory temp{"pilot-voice"};
};

TEST_F(SyntheticVoiceEngineOutputTest, StartsOnceOnTheChosenDevice) {
    auto unknown = make("missing-uid");
    // No device with this uid has been added, so the start fails before anything renders.
    EXPECT_EQ(caseOf([&] { unknown->startSilence(); }), Case::device);
    EXPECT_FALSE(unknown->isRendering());

    engine->addDevice("speaker-uid", 73);
    auto output = make("speaker-uid");
    output->startSilence();
    // The second start must change nothing; a repeated registration would show as two observers
    // below.
    output->startSilence();
    EXPECT_TRUE(output->isRendering());
    EXPECT_EQ(engine->currentDevice(), 73u);
    EXPECT_EQ(engine->observerCount(), 1u);
    EXPECT_EQ(engine->connectedFormat()->channelCount(), 1u);
    EXPECT_EQ(engine->connectedFormat()->sampleRate(), 48000);
}

TEST_F(SyntheticVoiceEngineOutputTest, StartFailures) {
    engine->addDevice("uid", 5);
    engine->refuseDeviceSelection(-50);
    // The uid is known this time, yet a refused selection ends in the same case as an unknown
    // device.
    EXPECT_EQ(caseOf([&] { make("uid")->startSilence(); }), Case::device);

    // A separate engine with a sample rate of zero, which leaves no usable output format.
    auto rateless = std::make_shared<InProcessAVAudioEngine>(0);
    EXPECT_EQ(caseOf([&] { SyntheticVoiceEngineOutput::create(std::nullopt, rateless)->startSilence(); }), Case::format);

    engine->failNextStart(561015905);
    auto output = make();
    // The engine's own error comes through unchanged, which is why caseOf() does not fit here.
    EXPECT_THROW(output->startSilence(), CapturePlatform::AVAudioEngineError);
    EXPECT_FALSE(output->isRendering());
    // The file does not exist either, but the missing start is what gets reported.
    EXPECT_EQ(caseOf([&] { output->prepare(temp.path() / "none.wav"); }), Case::notRendering);
}

TEST_F(SyntheticVoiceEngineOutputTest, PlayStartsPastTimesAtOnceAndFutureTimesOnTheHostClock) {
    writeWav(temp.path() / "mono.wav", 48000, 1, 4800);
    auto output = make();
    output->startSilence();
    auto clip = output->prepare(temp.path() / "mono.wav");
    EXPECT_EQ(bufferOf(clip).frameLength(), 4800u);
    int completions = 0;
    // Asked for 5 ms ago, the clip starts now, and the returned time is the real start, not the
    // asked one.
    EXPECT_EQ(output->play(clip, wallMs - 5, [&] { ++completions; }), wallMs);
    EXPECT_EQ(output->play(clip, wallMs + 750, [&] { ++completions; }), wallMs + 750);
    auto scheduled = engine->scheduled();
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_FALSE(scheduled[0].hostTimeNs);
    // 750 ms ahead on the wall clock becomes 5,000,000,000 + 750,000,000 = 5,750,000,000 ns on the
    // host clock.
    EXPECT_EQ(scheduled[1].hostTimeNs, hostNs + 750'000'000);
    engine->playBack(1);
    // Repeated on purpose: the completion must not run a second time.
    engine->playBack(1);
    EXPECT_EQ(completions, 1);
    // A start time whose host time does not fit is refused, not wrapped.
    EXPECT_EQ(caseOf([&] { output->play(clip, INT64_MAX, [] {}); }), Case::format);
    // The payload is an int, not an audio buffer, so the clip is refused instead of being misread.
    EXPECT_EQ(caseOf([&] { output->play(std::make_shared<const SyntheticVoiceClip>(42), wallMs, [] {}); }), Case::format);
}

TEST_F(SyntheticVoiceEngineOutputTest, StereoAt44100IsConvertedToTheOutputRateInOneChannel) {
    writeWav(temp.path() / "stereo.wav", 44100, 2, 44100);
    auto output = make();
    output->startSilence();
    auto clip = output->prepare(temp.path() / "stereo.wav");
    const auto& buffer = bufferOf(clip);
    EXPECT_EQ(buffer.format().channelCount(), 1u);
    EXPECT_EQ(buffer.format().sampleRate(), 48000);
    // One second of audio is 44,100 frames before and 48,000 after conversion. The margin allows
    // for a few frames more or less from the resampler.
    EXPECT_NEAR(static_cast<double>(buffer.frameLength()), 48000, 64);
}

TEST_F(SyntheticVoiceEngineOutputTest, ConfigurationChangeCallsTheHandlerOnceAndStopNever) {
    auto output = make();
    int stopped = 0;
    output->setStoppedHandler([&] { ++stopped; });
    output->startSilence();
    engine->changeConfiguration();
    // The first change has already ended rendering, so this one has nothing to report.
    engine->changeConfiguration();
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(output->isRendering());
    output->startSilence();
    // A deliberate stop also drops the observer, so the change that follows does not reach the
    // handler, although it is still set.
    output->stop();
    engine->changeConfiguration();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(engine->observerCount(), 0u);
    writeWav(temp.path() / "mono.wav", 48000, 1, 10);
    auto clip = output->prepare(temp.path() / "mono.wav");  // still works after a stop
    // Preparing needs an earlier successful start, while playing needs the output to be rendering
    // now.
    EXPECT_EQ(caseOf([&] { output->play(clip, wallMs, [] {}); }), Case::notRendering);
}

// A clip path is outside input: a FIFO must not block the open, and a
// file above the cap is refused before it is read.
TEST_F(SyntheticVoiceEngineOutputTest, ClipFilesMustBeRegularAndWithinTheCap) {
    auto output = make(std::nullopt, 10'000);
    output->startSilence();
    const auto fifo = temp.path() / "clip.wav";
    // Nobody opens the other end, so an ordinary blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        output->prepare(fifo);
        FAIL() << "a FIFO was accepted";
    } catch (const AVAudioFileError& e) {
        EXPECT_EQ(e.failureCase(), AVAudioFileError::Case::notRegularFile);
    }
    // 96,044 bytes against a cap of 10,000.
    writeWav(temp.path() / "big.wav", 48000, 1, 48000);
    try {
        output->prepare(temp.path() / "big.wav");
        FAIL() << "an oversized file was accepted";
    } catch (const AVAudioFileError& e) {
        EXPECT_EQ(e.failureCase(), AVAudioFileError::Case::tooLarge);
    }
}

// A clip's rate is outside input too: rates far from the output's (the
// converter's filter and the converted clip grow with the ratio) and clips
// whose converted form outgrows the cap are refused; ordinary ones are not.
TEST_F(SyntheticVoiceEngineOutputTest, ClipRatesFarFromTheOutputOrConvertedBeyondTheCapAreRefused) {
    auto output = make(std::nullopt, 10'000);  // converted clips up to 80,000 bytes
    output->startSilence();
    struct Row {
        uint32_t rate;
        uint32_t frames;
        bool accepted;
    };
    // The rows close in on the allowed ratio: 16 times passes in both directions, while 20 times
    // down and 24 times up do not. The largest file is 8,044 bytes, below the file cap, so
    // refusals here come from the rate or the converted size.
    const Row rows[] = {
        {1, 1000, false},        // 48,000 times up
        {2000, 100, false},      // 24 times up
        {960000, 1000, false},   // 20 times down
        {3000, 2000, false},     // 16 times up: 33,024 frames, beyond the cap
        {3000, 500, true},       // 16 times up: 9,024 frames
        {768000, 4000, true},    // 16 times down
        {44100, 4000, true},
    };
    for (const Row& row : rows) {
        // The frame count is part of the name because the rate 3000 appears twice.
        const auto path = temp.path() / ("r" + std::to_string(row.rate) + "-" + std::to_string(row.frames) + ".wav");
        writeWav(path, row.rate, 1, row.frames);
        if (row.accepted) {
            EXPECT_EQ(bufferOf(output->prepare(path)).format().sampleRate(), 48000) << row.rate;
        } else {
            EXPECT_EQ(caseOf([&] { output->prepare(path); }), Case::format) << row.rate << " " << row.frames;
        }
    }
}

}  // namespace
