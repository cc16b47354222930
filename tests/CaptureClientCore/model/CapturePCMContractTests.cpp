/*
 * Pins the fixed PCM frame layout and checks that the audio format announced on the wire agrees
 * with it.
 */
#include "CaptureClientCore/model/CapturePCMContract.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureAudioFormat.h"

namespace CaptureCapability {
namespace {

TEST(CapturePCMContractTests, FrameContract) {
    EXPECT_EQ(CapturePCMContract::sampleRate, 16000);
    EXPECT_EQ(CapturePCMContract::channels, 1);
    EXPECT_EQ(CapturePCMContract::frameDurationMilliseconds, 100);
    // 16000 samples a second for 100 ms are 1600 samples; at 2 bytes each on one channel that
    // makes 3200 bytes.
    EXPECT_EQ(CapturePCMContract::samplesPerFrame, 1600);
    EXPECT_EQ(CapturePCMContract::bytesPerFrame, 3200);
    // The wire format announced on frames matches the contract.
    auto format = CaptureClientCore::CaptureAudioFormat::engineFormat();
    EXPECT_EQ(format.sampleRateHz, CapturePCMContract::sampleRate);
    EXPECT_EQ(format.channels, CapturePCMContract::channels);
    EXPECT_EQ(format.frameDurationMs, CapturePCMContract::frameDurationMilliseconds);
    EXPECT_EQ(format.encoding, "pcm_s16le");
}

}  // namespace
}  // namespace CaptureCapability
