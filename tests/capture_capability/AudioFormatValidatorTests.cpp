/*
 * Checks which audio formats are accepted and which message a refusal carries, first on formats
 * given directly and then on Core Audio stream descriptions, whose fractional sample rate is
 * rounded before the range check. A helper turns the validator's exception into an optional
 * message, so accepted and refused formats fit in one table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "capture_capability/AudioFormat.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"

using namespace CaptureCapability;

namespace {
std::optional<std::string> refusal(const AudioFormat& format) {
    try {
        AudioFormatValidator::validate(format);
        return std::nullopt;
    } catch (const CaptureCapabilityError& error) {
        // EXPECT lets the message still be returned when the case is wrong. An exception of
        // another type is not caught here and fails the test.
        EXPECT_EQ(error.errorCase(), CaptureCapabilityError::Case::invalidAudioFormat);
        return error.detail();
    }
}
}  // namespace

TEST(AudioFormatValidatorTest, ChecksInOrderWithTheirMessages) {
    const std::string rate = "sample rate must be 8 kHz through 192 kHz";
    const std::string channels = "channel count must be 1 through 8";
    const std::string bits = "bits per channel must be 16, 24, 32, or 64";
    const std::string floating = "floating point PCM must be 32- or 64-bit";
    struct Case {
        AudioFormat format;
        std::optional<std::string> message;
    };
    // Covers both sides of the limits: 8000 passes and 7999 does not. 16 bits pass the bit check
    // but not as floating point, so that row reaches the last message.
    const Case cases[] = {
        {{8000, 1, 16, false, true}, std::nullopt},
        {{192000, 8, 32, true, false}, std::nullopt},
        {{7999, 1, 16, false, true}, rate},
        {{192001, 1, 16, false, true}, rate},
        {{48000, 0, 16, false, true}, channels},
        {{48000, 9, 16, false, true}, channels},
        {{0, 0, 8, true, true}, rate},  // the first failing check wins
        {{48000, 2, 8, true, true}, bits},
        {{48000, 2, 16, true, true}, floating},
        {{48000, 2, 24, false, false}, std::nullopt},
        {{48000, 2, 64, false, true}, std::nullopt},
        {{48000, 2, 64, true, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.format), c.message) << c.format.sampleRate << "/" << c.format.channels << "/"
                                                << c.format.bitsPerChannel << "/" << c.format.isFloat;
    }
}

TEST(AudioFormatValidatorTest, CoreAudioFormatsAreRoundedAndChecked) {
    using namespace CapturePlatform;
    auto description = makeLinearPCMDescription(44099.5, 2, 32, true, false);
    EXPECT_EQ(validatedAudioFormat(description), (AudioFormat{44100, 2, 32, true, false}));
    description.mSampleRate = 7999.5;  // rounds to 8000
    EXPECT_EQ(validatedAudioFormat(description).sampleRate, 8000);
    // NaN, infinity and 1e300 do not fit an integer type, and converting them would be undefined,
    // so they must be refused before that; -48000 converts but is out of range.
    for (double rate : {std::nan(""), static_cast<double>(INFINITY), 1e300, -48000.0}) {
        description.mSampleRate = rate;
        EXPECT_THROW(validatedAudioFormat(description), CaptureCapabilityError) << rate;
    }
}
