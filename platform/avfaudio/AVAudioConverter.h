#pragma once

// AVFAudio's sample-rate converter with pulled input: one conversion call
// fills an output buffer up to its capacity and asks an input block for
// frames whenever it needs more. The block answers with a buffer of up to
// the requested number of frames and a status: data available, no data
// now (the call ends with what it could make), or the end of the stream.
//
// `AVAudioConverter::make` gives the in-process converter
// (InProcessAVAudioConverter): a windowed-sinc resampler without priming,
// whose output starts with the first call, so that every call given n
// input frames makes exactly the output frames those n frames span at the
// output rate.

#include <functional>
#include <memory>
#include <optional>

#include "foundation/CaptureError.h"
#include "platform/avfaudio/AVAudioFormat.h"

namespace CapturePlatform {

enum class AVAudioConverterPrimeMethod {
    pre,     // the caller hands leading frames before the first output
    normal,  // leading output is withheld until the filter has filled
    none,    // no priming: output starts at once (trailing the input by the filter's half length)
};

enum class AVAudioConverterInputStatus { haveData, noDataNow, endOfStream };
enum class AVAudioConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

// The highest sample-rate converter quality (AVAudioQuality.max).
inline constexpr int64_t AVAudioQualityMax = 0x7F;
inline constexpr int64_t AVAudioQualityHigh = 0x60;
inline constexpr int64_t AVAudioQualityMedium = 0x40;
inline constexpr int64_t AVAudioQualityLow = 0x20;
inline constexpr int64_t AVAudioQualityMin = 0;

using AVAudioConverterInputBlock =
    std::function<std::shared_ptr<AVAudioPCMBuffer>(AVAudioPacketCount inNumberOfPackets,
                                                   AVAudioConverterInputStatus* outStatus)>;

class AVAudioConverter {
public:
    virtual ~AVAudioConverter() = default;

    // The platform converter between two formats, or none when it cannot
    // convert between them (the in-process converter takes 32-bit float
    // PCM of the same channel count on both sides).
    static std::unique_ptr<AVAudioConverter> make(const AVAudioFormat& from, const AVAudioFormat& to);

    virtual const AVAudioFormat& inputFormat() const = 0;
    virtual const AVAudioFormat& outputFormat() const = 0;

    virtual AVAudioConverterPrimeMethod primeMethod() const = 0;
    virtual void setPrimeMethod(AVAudioConverterPrimeMethod method) = 0;
    virtual int64_t sampleRateConverterQuality() const = 0;
    virtual void setSampleRateConverterQuality(int64_t quality) = 0;

    // Discards all internal state: the next conversion starts afresh.
    virtual void reset() = 0;

    // Fills `outputBuffer` (its frame length set to what was made) from
    // frames pulled through `inputBlock`. An error status comes with an
    // error in `*outError` when one is given.
    virtual AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& outputBuffer,
                                                 std::optional<CaptureFoundation::PlatformError>* outError,
                                                 const AVAudioConverterInputBlock& inputBlock) = 0;

    // An independent copy with the same state.
    virtual std::unique_ptr<AVAudioConverter> clone() const = 0;
};

// How converters are made; the default is AVAudioConverter::make.
using AVAudioConverterFactory =
    std::function<std::unique_ptr<AVAudioConverter>(const AVAudioFormat& from, const AVAudioFormat& to)>;

}  // namespace CapturePlatform
