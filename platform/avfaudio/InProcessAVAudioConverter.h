#pragma once

// The in-process sample-rate converter: a Kaiser-windowed sinc resampler
// for 32-bit float PCM of any channel count.
//
// Output frame k stands for input position k × inRate ÷ outRate. Without
// priming (the default) the filter is centred half its length behind that
// position, so it reads only input frames before the position: once the
// frames [0, b) have been handed over, every output whose position is at
// most b can be made, and nothing is held back. The output therefore trails the input
// by the filter's half length (about 1.1 ms from 48 kHz to 16 kHz at the
// highest quality), and the very first outputs start from silence. With
// `normal` priming the filter is centred on the position itself: outputs
// line up with the input, and each call holds back the outputs whose
// filter reaches past the input it was given.
//
// Integral rates are stepped exactly (rational positions), so 4800 frames
// at 48000 Hz always give 1600 frames at 16000 Hz, and 4410 at 44100 Hz do
// too. The quality (0 to 127) sets the filter's length: 4 to 16 zero
// crossings on each side of the centre.
//
// Tests inject faults through AVAudioConverterFaults: an output limit per
// call, an error, or an error status.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/avfaudio/AVAudioConverter.h"

namespace CapturePlatform {

struct AVAudioConverterFaults {
    int64_t conversionsBeforeFault = 0;  // calls that run normally before the faults apply
    std::optional<AVAudioFrameCount> maximumOutputFrames;  // a call stops after this many frames
    std::optional<int64_t> errorCode;  // a call fails with this error ("NSOSStatusErrorDomain")
    bool errorStatusWithoutError = false;  // a call answers `error` and gives no error
    int64_t conversions = 0;  // calls seen so far
};

class InProcessAVAudioConverter final : public AVAudioConverter {
public:
    // None unless both formats are 32-bit float PCM with one channel count.
    static std::unique_ptr<InProcessAVAudioConverter> make(const AVAudioFormat& from, const AVAudioFormat& to,
                                                           std::shared_ptr<AVAudioConverterFaults> faults = nullptr);

    const AVAudioFormat& inputFormat() const override { return from_; }
    const AVAudioFormat& outputFormat() const override { return to_; }
    AVAudioConverterPrimeMethod primeMethod() const override { return primeMethod_; }
    void setPrimeMethod(AVAudioConverterPrimeMethod method) override;
    int64_t sampleRateConverterQuality() const override { return quality_; }
    void setSampleRateConverterQuality(int64_t quality) override;
    void reset() override;
    AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& outputBuffer,
                                         std::optional<CaptureFoundation::PlatformError>* outError,
                                         const AVAudioConverterInputBlock& inputBlock) override;
    std::unique_ptr<AVAudioConverter> clone() const override;

    // The filter's half length in input frames (the output's delay without priming).
    int64_t halfLengthInputFrames() const { return halfLength_; }

private:
    InProcessAVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to,
                              std::shared_ptr<AVAudioConverterFaults> faults);

    void buildFilter();
    // Input position of output frame k: whole part and fraction.
    void position(int64_t k, int64_t& whole, double& fraction) const;
    // The last input frame that output k reads.
    int64_t lastInputNeeded(int64_t k) const;
    void appendInput(const AVAudioPCMBuffer& buffer);
    void discardInputBefore(int64_t frame);

    AVAudioFormat from_;
    AVAudioFormat to_;
    std::shared_ptr<AVAudioConverterFaults> faults_;
    AVAudioConverterPrimeMethod primeMethod_ = AVAudioConverterPrimeMethod::none;
    int64_t quality_ = AVAudioQualityHigh;

    // Rational stepping when both rates are whole numbers: position(k) = k × num ÷ den.
    bool rational_ = false;
    int64_t stepNumerator_ = 1;
    int64_t stepDenominator_ = 1;
    double step_ = 1.0;

    // The filter: h(t) for |t| < halfLength_ input frames, tabulated every
    // 1 ÷ kOversampling frame.
    static constexpr int64_t kOversampling = 512;
    int64_t halfLength_ = 1;
    double cutoff_ = 1.0;
    std::vector<float> table_;
    std::vector<float> weights_;  // the current output's taps
    // With rational stepping and not too many phases: the normalized taps
    // of every phase (stepDenominator_ rows of 2 x halfLength_), made once.
    std::vector<float> phaseTaps_;
    bool hasPhaseTaps_ = false;
    void buildPhaseTaps();
    // The taps of output k (with `fraction` its phase) into weights_; their count.
    size_t tapsFor(int64_t whole, double fraction, const float*& taps);

    // Input frames [historyStart_, historyStart_ + history_[c].size()), per channel.
    std::vector<std::vector<float>> history_;
    int64_t historyStart_ = 0;
    int64_t outputCount_ = 0;  // output frames made since the start or the last reset
};

}  // namespace CapturePlatform
