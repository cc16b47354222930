#pragma once

// The stream format of a device, a process tap or the microphone unit as
// the capture capability describes it, and the validator that refuses
// formats outside the capture limits.

#include <cstdint>

namespace CaptureCapability {

struct AudioFormat {
    int64_t sampleRate = 0;      // frames per second
    int64_t channels = 0;        // channels per frame
    int64_t bitsPerChannel = 0;  // sample width
    bool isFloat = false;        // floating point (else signed integer)
    bool isInterleaved = false;  // channels in one buffer (else one buffer per channel)

    bool operator==(const AudioFormat&) const = default;
};

class AudioFormatValidator {
public:
    AudioFormatValidator() = delete;

    // Throws CaptureCapabilityError.invalidAudioFormat with the message of
    // the first failing check: the rate (8 kHz through 192 kHz), the
    // channels (1 through 8), the bits (16, 24, 32 or 64), and for floating
    // point 32 or 64 bits. Interleaving plays no part.
    static void validate(const AudioFormat& format);
};

}  // namespace CaptureCapability
