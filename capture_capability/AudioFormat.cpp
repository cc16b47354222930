/*
 * Checks a stream format against the capture limits and throws at the first value out of range, so
 * a plain return means that rate, channels and width all passed.
 */
#include "capture_capability/AudioFormat.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureCapability {

void AudioFormatValidator::validate(const AudioFormat& format) {
    if (format.sampleRate < 8000 || format.sampleRate > 192000) {
        throw CaptureCapabilityError::invalidAudioFormat("sample rate must be 8 kHz through 192 kHz");
    }
    if (format.channels < 1 || format.channels > 8) {
        throw CaptureCapabilityError::invalidAudioFormat("channel count must be 1 through 8");
    }
    const int64_t bits = format.bitsPerChannel;
    if (bits != 16 && bits != 24 && bits != 32 && bits != 64) {
        throw CaptureCapabilityError::invalidAudioFormat("bits per channel must be 16, 24, 32, or 64");
    }
    // The width check above leaves 16 and 24 to refuse here: 24-bit integer passes, 24-bit float
    // throws.
    if (format.isFloat && bits != 32 && bits != 64) {
        throw CaptureCapabilityError::invalidAudioFormat("floating point PCM must be 32- or 64-bit");
    }
}

}  // namespace CaptureCapability
