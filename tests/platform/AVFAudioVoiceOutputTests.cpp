/*
 * Checks that WAV files decode into float channels or fail with the right error case, and that the
 * in-process audio engine keeps and plays back what it is given. The file tests build their bytes
 * in memory with wav, store them with write in a temporary directory and open them again, so a
 * test controls the header fields itself. The engine test is one sequence in which later steps
 * build on the device, player and observer set up earlier.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/InProcessAVAudioEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CapturePlatform;

// Assembles a plain RIFF file with a 16-byte fmt chunk and one data chunk, 44 bytes in all before
// the samples. The numbers are copied straight from memory, so a little-endian host is required.
// For 2 channels of 16 bits at 22050 Hz, the byte rate is 22050 * 2 * 16 / 8 = 88200 and the block
// size is 4.
std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& samples) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string fmt = u16(tag) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
                      u16(static_cast<uint16_t>(channels * bits / 8)) + u16(bits);
    std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "data" + u32(static_cast<uint32_t>(samples.size())) + samples;
    return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

AVAudioFileError::Case failureOf(const std::filesystem::path& path, int64_t maximumBytes = AVAudioFile::defaultMaximumBytes) {
    try {
        AVAudioFile::openForReading(path, maximumBytes);
    } catch (const AVAudioFileError& e) {
        return e.failureCase();
    }
    // Reached only when the file opened. The recorded failure is what counts; the returned value
    // is filler, so a caller that expects malformed still fails.
    ADD_FAILURE() << "opened " << path;
    return AVAudioFileError::Case::malformed;
}

TEST(AVAudioFileTests, DecodesIntegerAndFloatPCMIntoFloatChannels) {
    CaptureTestSupport::TemporaryDirectory temp("avaudiofile");
    // Samples are interleaved by channel, so four values make two stereo frames. Full scale is
    // 32768: 16384 / 32768 = 0.5.
    int16_t s16[] = {16384, -16384, 0, 32767};
    write(temp.path() / "s16.wav", wav(1, 2, 22050, 16, std::string(reinterpret_cast<const char*>(s16), sizeof(s16))));
    auto file = AVAudioFile::openForReading(temp.path() / "s16.wav");
    EXPECT_EQ(file.length(), 2);
    EXPECT_EQ(file.processingFormat().channelCount(), 2u);
    EXPECT_EQ(file.processingFormat().sampleRate(), 22050);
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), 2);
    file.read(*buffer);
    EXPECT_FLOAT_EQ(buffer->floatChannelData()[0][0], 0.5f);
    EXPECT_FLOAT_EQ(buffer->floatChannelData()[1][0], -0.5f);
    EXPECT_FLOAT_EQ(buffer->floatChannelData()[0][1], 0.0f);

    float f32[] = {0.25f, -1.0f};
    write(temp.path() / "f32.wav", wav(3, 1, 48000, 32, std::string(reinterpret_cast<const char*>(f32), sizeof(f32))));
    auto floats = AVAudioFile::openForReading(temp.path() / "f32.wav");
    auto out = AVAudioPCMBuffer::make(floats.processingFormat(), 2);
    floats.read(*out);
    EXPECT_EQ(out->floatChannelData()[0][1], -1.0f);
    // The file holds two frames, so a one-frame buffer has to raise an error instead of receiving
    // part of them.
    auto tooSmall = AVAudioPCMBuffer::make(floats.processingFormat(), 1);
    EXPECT_THROW(floats.read(*tooSmall), AVAudioFileError);
}

TEST(AVAudioFileTests, RefusesWhatItCannotOrMustNotRead) {
    CaptureTestSupport::TemporaryDirectory temp("avaudiofile");
    write(temp.path() / "text.wav", "hello, not audio");
    EXPECT_EQ(failureOf(temp.path() / "text.wav"), AVAudioFileError::Case::unsupportedFormat);
    write(temp.path() / "adpcm.wav", wav(2, 1, 8000, 4, "ab"));
    EXPECT_EQ(failureOf(temp.path() / "adpcm.wav"), AVAudioFileError::Case::unsupportedFormat);
    // The data chunk still announces 8 bytes while only 4 are left, which separates a truncated
    // file from an unknown format.
    std::string cut = wav(1, 1, 8000, 16, std::string(8, '\0'));
    write(temp.path() / "cut.wav", cut.substr(0, cut.size() - 4));
    EXPECT_EQ(failureOf(temp.path() / "cut.wav"), AVAudioFileError::Case::malformed);
    EXPECT_EQ(failureOf(temp.path() / "missing.wav"), AVAudioFileError::Case::unreadable);
    std::filesystem::create_directory(temp.path() / "dir.wav");
    EXPECT_EQ(failureOf(temp.path() / "dir.wav"), AVAudioFileError::Case::notRegularFile);
    // A FIFO would block an ordinary open until a writer came: refused first.
    ASSERT_EQ(::mkfifo((temp.path() / "fifo.wav").c_str(), 0600), 0);
    EXPECT_EQ(failureOf(temp.path() / "fifo.wav"), AVAudioFileError::Case::notRegularFile);
    write(temp.path() / "big.wav", wav(1, 1, 8000, 16, std::string(2000, '\0')));
    EXPECT_EQ(failureOf(temp.path() / "big.wav", 1000), AVAudioFileError::Case::tooLarge);
}

TEST(InProcessAVAudioEngineTests, KnowsNoDeviceUnlessToldAndKeepsWhatItIsGiven) {
    auto engine = AVAudioEngine::make();
    EXPECT_FALSE(engine->deviceForUID("BuiltInSpeakerDevice"));
    InProcessAVAudioEngine inProcess(44100, [] { return uint64_t{99}; });
    inProcess.addDevice("usb", 12);
    EXPECT_EQ(inProcess.deviceForUID("usb"), 12u);
    EXPECT_EQ(inProcess.setOutputDevice(12), 0);
    EXPECT_EQ(inProcess.currentDevice(), 12u);
    inProcess.start();
    inProcess.playerPlay();
    EXPECT_TRUE(inProcess.playerIsPlaying());
    auto format = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 44100, 1, false);
    int played = 0;
    inProcess.scheduleBuffer(AVAudioPCMBuffer::make(*format, 10), 1234, [&] { ++played; });
    ASSERT_EQ(inProcess.scheduled().size(), 1u);
    EXPECT_EQ(inProcess.scheduled()[0].hostTimeNs, 1234u);
    inProcess.playBack(0);
    EXPECT_EQ(played, 1);
    int notified = 0;
    auto token = inProcess.addConfigurationChangeObserver([&] { ++notified; });
    inProcess.changeConfiguration();
    EXPECT_EQ(notified, 1);
    // A configuration change is expected to leave the engine stopped as well as to notify the
    // observer.
    EXPECT_FALSE(inProcess.isRunning());
    inProcess.removeConfigurationChangeObserver(token);
    inProcess.changeConfiguration();
    EXPECT_EQ(notified, 1);
}

}  // namespace
