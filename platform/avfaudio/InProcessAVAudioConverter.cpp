/*
 * Resamples float PCM by pulling input through the caller's block and weighting it with tabulated
 * filter taps. The constructor fixes the step between outputs, then builds the filter table and,
 * for few enough phases, a finished row of taps per phase. A convert call finds the last input
 * frame an output reads, asks the block until that frame is held, sums taps against the history
 * and finally trims it. Frame numbers count from the last reset, so history_, historyStart_ and
 * outputCount_ must move together. Nothing here locks.
 */
#include "platform/avfaudio/InProcessAVAudioConverter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace CapturePlatform {

namespace {

constexpr double kRolloff = 0.92;     // passband edge as a share of the lower Nyquist frequency
constexpr double kKaiserBeta = 8.6;   // about 90 dB of stopband attenuation
constexpr int64_t kParamError = -50;  // the platform's paramErr

// Term k is ((x/2)^k / k!) squared, built from the term before it. For x = 2 the terms run 1, 1,
// 0.25, 0.0278 and sum to about 2.28.
double besselI0(double x) {
    // Power series of the modified Bessel function of the first kind, order 0.
    double sum = 1.0;
    double term = 1.0;
    const double half = x / 2.0;
    for (int k = 1; k < 64; ++k) {
        term *= (half / k) * (half / k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// NaN and infinity fail here, as do rates such as 44100.5, which are then stepped in floating
// point.
bool isWhole(double value) { return std::isfinite(value) && value >= 1 && value <= 1e9 && std::fabs(value - std::round(value)) < 1e-9; }

bool isFloatPCM(const AVAudioFormat& format) { return format.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32; }

}  // namespace

std::unique_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& from, const AVAudioFormat& to) {
    return InProcessAVAudioConverter::make(from, to);
}

std::unique_ptr<InProcessAVAudioConverter> InProcessAVAudioConverter::make(const AVAudioFormat& from,
                                                                           const AVAudioFormat& to,
                                                                           std::shared_ptr<AVAudioConverterFaults> faults) {
    // Channels are not mixed: equal counts let convert use one channel index for both the history
    // and the output.
    if (!isFloatPCM(from) || !isFloatPCM(to) || from.channelCount() != to.channelCount()) return nullptr;
    return std::unique_ptr<InProcessAVAudioConverter>(new InProcessAVAudioConverter(from, to, std::move(faults)));
}

InProcessAVAudioConverter::InProcessAVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to,
                                                     std::shared_ptr<AVAudioConverterFaults> faults)
    : from_(from), to_(to), faults_(std::move(faults)), history_(from.channelCount()) {
    // Dividing by the common divisor keeps the number of phases small: 44100 to 16000 Hz reduces
    // to 441/160, so positions cycle through 160 fractions, while 48000 to 16000 Hz reduces to 3/1
    // and has a single phase.
    if (isWhole(from.sampleRate()) && isWhole(to.sampleRate())) {
        const auto in = static_cast<int64_t>(std::llround(from.sampleRate()));
        const auto out = static_cast<int64_t>(std::llround(to.sampleRate()));
        const int64_t divisor = std::gcd(in, out);
        rational_ = true;
        stepNumerator_ = in / divisor;
        stepDenominator_ = out / divisor;
    }
    step_ = from.sampleRate() / to.sampleRate();
    // Comes last because the phase rows depend on rational_ and stepDenominator_.
    buildFilter();
}

// Only the delay used by lastInputNeeded and convert depends on this, so the filter tables stay
// valid.
void InProcessAVAudioConverter::setPrimeMethod(AVAudioConverterPrimeMethod method) { primeMethod_ = method; }

void InProcessAVAudioConverter::setSampleRateConverterQuality(int64_t quality) {
    quality_ = std::clamp<int64_t>(quality, AVAudioQualityMin, AVAudioQualityMax);
    buildFilter();
}

void InProcessAVAudioConverter::buildFilter() {
    // Cutoff in cycles per input frame: below the lower of the two Nyquist frequencies.
    cutoff_ = 0.5 * std::min(1.0, to_.sampleRate() / from_.sampleRate()) * kRolloff;
    const double zeroCrossings = 4.0 + 12.0 * static_cast<double>(quality_) / static_cast<double>(AVAudioQualityMax);
    // From 48000 to 16000 Hz the cutoff is 0.5 × 1/3 × 0.92 = 0.1533, so 16 zero crossings take 16
    // / 0.3067 = 52.2, rounded up to 53 input frames on each side.
    halfLength_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(zeroCrossings / (2.0 * cutoff_))));
    // The two extra entries stay zero and give the interpolation in tapsFor a right-hand neighbour
    // at the filter's edge.
    const int64_t size = halfLength_ * kOversampling + 2;
    table_.assign(static_cast<size_t>(size), 0.0f);
    const double norm = besselI0(kKaiserBeta);
    for (int64_t i = 0; i < size; ++i) {
        const double t = static_cast<double>(i) / kOversampling;
        if (t >= static_cast<double>(halfLength_)) break;
        const double x = 2.0 * cutoff_ * t;
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double ratio = t / static_cast<double>(halfLength_);
        const double window = besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / norm;
        table_[static_cast<size_t>(i)] = static_cast<float>(2.0 * cutoff_ * sinc * window);
    }
    weights_.assign(static_cast<size_t>(2 * halfLength_ + 1), 0.0f);
    buildPhaseTaps();
}

void InProcessAVAudioConverter::buildPhaseTaps() {
    constexpr int64_t kMaximumPhases = 4096;
    hasPhaseTaps_ = false;
    phaseTaps_.clear();
    // Without rows, tapsFor interpolates afresh for each output. The limit bounds memory, since a
    // phase costs 2 × halfLength_ floats.
    if (!rational_ || stepDenominator_ > kMaximumPhases) return;
    const auto width = static_cast<size_t>(2 * halfLength_);
    phaseTaps_.assign(static_cast<size_t>(stepDenominator_) * width, 0.0f);
    for (int64_t phase = 0; phase < stepDenominator_; ++phase) {
        const double fraction = static_cast<double>(phase) / static_cast<double>(stepDenominator_);
        float* row = phaseTaps_.data() + static_cast<size_t>(phase) * width;
        // While this flag is false tapsFor computes from table_; with it set, it would hand back
        // the unfinished row being filled here.
        hasPhaseTaps_ = false;
        const float* computed = nullptr;
        const size_t count = tapsFor(0, fraction, computed);
        std::copy(computed, computed + count, row);
    }
    hasPhaseTaps_ = true;
}

// The taps of an output at `fraction` past a whole input position, for the
// input frames first .. first + count - 1 where first = whole - delay -
// halfLength + 1: normalized to unit gain.
size_t InProcessAVAudioConverter::tapsFor(int64_t whole, double fraction, const float*& taps) {
    // An output exactly on an input frame has an odd, symmetric span; a fraction above zero brings
    // one more frame into reach. With halfLength_ at 53 that is 105 or 106 taps, matching
    // lastInputNeeded.
    const size_t count = static_cast<size_t>(2 * halfLength_) - (fraction > 0 ? 0 : 1);
    if (hasPhaseTaps_) {
        const auto phase = static_cast<int64_t>(std::llround(fraction * static_cast<double>(stepDenominator_)));
        taps = phaseTaps_.data() + static_cast<size_t>(phase) * static_cast<size_t>(2 * halfLength_);
        return count;
    }
    (void)whole;
    // Tap i reads the frame at distance t = fraction + halfLength - 1 - i
    // behind the filter's centre.
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double t = std::fabs(fraction + static_cast<double>(halfLength_ - 1) - static_cast<double>(i));
        const double x = t * kOversampling;
        const auto index = static_cast<size_t>(x);
        float weight = 0.0f;
        if (index + 1 < table_.size()) {
            const auto part = static_cast<float>(x - static_cast<double>(index));
            weight = table_[index] + (table_[index + 1] - table_[index]) * part;
        }
        weights_[i] = weight;
        sum += weight;
    }
    // Taps that sum to 1 pass a constant signal unchanged at each phase, so the level does not
    // ripple between outputs.
    const float scale = sum > 1e-6 ? static_cast<float>(1.0 / sum) : 1.0f;
    for (size_t i = 0; i < count; ++i) weights_[i] *= scale;
    taps = weights_.data();
    return count;
}

void InProcessAVAudioConverter::reset() {
    for (auto& channel : history_) channel.clear();
    historyStart_ = 0;
    outputCount_ = 0;
}

void InProcessAVAudioConverter::position(int64_t k, int64_t& whole, double& fraction) const {
    if (rational_) {
        // k must not be negative. The 128-bit product cannot overflow, and deriving each position
        // from k leaves no error to build up. At 441/160, output 1 lies at 2 + 121/160 and output
        // 160 at exactly 441.
        const auto product = static_cast<unsigned __int128>(k) * static_cast<unsigned __int128>(stepNumerator_);
        whole = static_cast<int64_t>(product / static_cast<unsigned __int128>(stepDenominator_));
        fraction = static_cast<double>(static_cast<int64_t>(product % static_cast<unsigned __int128>(stepDenominator_))) /
                   static_cast<double>(stepDenominator_);
    } else {
        const long double p = static_cast<long double>(k) * static_cast<long double>(step_);
        whole = static_cast<int64_t>(std::floor(p));
        fraction = static_cast<double>(p - static_cast<long double>(whole));
    }
}

// The filter is centred at c = position − delay and reads the input frames
// n with |c − n| < halfLength.
int64_t InProcessAVAudioConverter::lastInputNeeded(int64_t k) const {
    int64_t whole = 0;
    double fraction = 0;
    position(k, whole, fraction);
    // Without priming the delay cancels the half length: the answer is whole, or whole − 1 on an
    // exact input frame. Output 0 thus gives −1 and needs no input at all.
    const int64_t delay = primeMethod_ == AVAudioConverterPrimeMethod::none ? halfLength_ : 0;
    return whole - delay + halfLength_ - (fraction > 0 ? 0 : 1);
}

void InProcessAVAudioConverter::appendInput(const AVAudioPCMBuffer& buffer) {
    const float* const* data = buffer.floatChannelData();
    if (!data) return;
    const AVAudioFrameCount frames = buffer.frameLength();
    const AVAudioChannelCount channels = from_.channelCount();
    // Each channel gains the same number of frames, which lets convert take history_[0].size() as
    // the length of them all.
    for (AVAudioChannelCount c = 0; c < channels; ++c) {
        auto& channel = history_[c];
        if (buffer.format().isInterleaved()) {
            for (AVAudioFrameCount f = 0; f < frames; ++f) channel.push_back(data[0][static_cast<size_t>(f) * channels + c]);
        } else {
            channel.insert(channel.end(), data[c], data[c] + frames);
        }
    }
}

void InProcessAVAudioConverter::discardInputBefore(int64_t frame) {
    // Capped at what is held, so a frame beyond the end just empties the history. Moving
    // historyStart_ by the same amount keeps absolute frame numbers valid.
    const int64_t drop = std::min<int64_t>(frame - historyStart_, static_cast<int64_t>(history_.empty() ? 0 : history_[0].size()));
    if (drop <= 0) return;
    for (auto& channel : history_) channel.erase(channel.begin(), channel.begin() + drop);
    historyStart_ += drop;
}

AVAudioConverterOutputStatus InProcessAVAudioConverter::convert(AVAudioPCMBuffer& outputBuffer,
                                                                std::optional<CaptureFoundation::PlatformError>* outError,
                                                                const AVAudioConverterInputBlock& inputBlock) {
    AVAudioFrameCount capacity = outputBuffer.frameCapacity();
    if (faults_) {
        ++faults_->conversions;
        // With conversionsBeforeFault at 2, the third call is the first affected. An error code
        // takes precedence over the bare error status.
        if (faults_->conversions > faults_->conversionsBeforeFault) {
            if (faults_->errorCode) {
                outputBuffer.setFrameLength(0);
                if (outError) *outError = CaptureFoundation::PlatformError("NSOSStatusErrorDomain", *faults_->errorCode);
                return AVAudioConverterOutputStatus::error;
            }
            if (faults_->errorStatusWithoutError) {
                outputBuffer.setFrameLength(0);
                return AVAudioConverterOutputStatus::error;
            }
            if (faults_->maximumOutputFrames) capacity = std::min(capacity, *faults_->maximumOutputFrames);
        }
    }
    float* const* out = outputBuffer.floatChannelData();
    if (!out || outputBuffer.format().channelCount() != to_.channelCount() || !inputBlock) {
        outputBuffer.setFrameLength(0);
        if (outError) *outError = CaptureFoundation::PlatformError("NSOSStatusErrorDomain", kParamError);
        return AVAudioConverterOutputStatus::error;
    }
    const AVAudioChannelCount channels = to_.channelCount();
    const bool interleavedOut = outputBuffer.format().isInterleaved();
    const int64_t delay = primeMethod_ == AVAudioConverterPrimeMethod::none ? halfLength_ : 0;
    // Both flags last for this call only; a later call that lacks input asks the block again.
    bool endOfStream = false;
    bool dry = false;
    AVAudioFrameCount produced = 0;
    while (produced < capacity) {
        const int64_t k = outputCount_;
        const int64_t needed = lastInputNeeded(k);
        while (!dry && !endOfStream && needed >= historyStart_ + static_cast<int64_t>(history_[0].size())) {
            // Ask for everything this call can use: up to the first input of
            // the output after the last one that fits, so that nothing the
            // caller hands over in this call is left unread.
            const int64_t wanted = lastInputNeeded(k + (capacity - produced)) - (historyStart_ + static_cast<int64_t>(history_[0].size())) + 1;
            const auto request = static_cast<AVAudioPacketCount>(std::clamp<int64_t>(wanted, 1, 1 << 24));
            AVAudioConverterInputStatus status = AVAudioConverterInputStatus::noDataNow;
            std::shared_ptr<AVAudioPCMBuffer> buffer = inputBlock(request, &status);
            if (status == AVAudioConverterInputStatus::endOfStream) {
                endOfStream = true;
            } else if (status == AVAudioConverterInputStatus::noDataNow || !buffer || buffer->frameLength() == 0) {
                // An empty buffer ends the asking too, otherwise this loop could spin on it. A
                // block that leaves the status alone also lands here, because of the preset value.
                dry = true;
            } else if (!isFloatPCM(buffer->format()) || buffer->format().channelCount() != from_.channelCount()) {
                outputBuffer.setFrameLength(produced);
                if (outError) *outError = CaptureFoundation::PlatformError("NSOSStatusErrorDomain", kParamError);
                return AVAudioConverterOutputStatus::error;
            } else {
                appendInput(*buffer);
            }
        }
        // Outputs the history still covers are made even after the input stops; the first one it
        // cannot cover ends the call.
        if (needed >= historyStart_ + static_cast<int64_t>(history_[0].size())) break;

        int64_t whole = 0;
        double fraction = 0;
        position(k, whole, fraction);
        const int64_t first = whole - delay - halfLength_ + 1;
        const float* taps = nullptr;
        const size_t count = tapsFor(whole, fraction, taps);
        for (AVAudioChannelCount c = 0; c < channels; ++c) {
            const std::vector<float>& input = history_[c];
            float value = 0.0f;
            // The last frame is known to be held by now; with the first one held too, the loops
            // need no bounds test.
            if (first >= historyStart_) {
                // Four running sums, so that the products pipeline.
                const float* x = input.data() + (first - historyStart_);
                float a0 = 0.0f;
                float a1 = 0.0f;
                float a2 = 0.0f;
                float a3 = 0.0f;
                size_t i = 0;
                for (; i + 4 <= count; i += 4) {
                    a0 += taps[i] * x[i];
                    a1 += taps[i + 1] * x[i + 1];
                    a2 += taps[i + 2] * x[i + 2];
                    a3 += taps[i + 3] * x[i + 3];
                }
                for (; i < count; ++i) a0 += taps[i] * x[i];
                value = (a0 + a1) + (a2 + a3);
            } else {
                // The start of the stream: frames before the first input are silence.
                for (size_t i = 0; i < count; ++i) {
                    const int64_t n = first + static_cast<int64_t>(i);
                    if (n >= historyStart_) value += taps[i] * input[static_cast<size_t>(n - historyStart_)];
                }
            }
            if (interleavedOut) {
                out[0][static_cast<size_t>(produced) * channels + c] = value;
            } else {
                out[c][produced] = value;
            }
        }
        ++produced;
        ++outputCount_;
    }
    outputBuffer.setFrameLength(produced);
    // Keep only the input the next output can still read.
    int64_t whole = 0;
    double fraction = 0;
    position(outputCount_, whole, fraction);
    // Without priming, at 3/1 and a half length of 53, 1600 outputs from 4800 frames put the next
    // first tap at 4800 − 106 + 1 = 4695, so 105 frames stay.
    discardInputBefore(std::max<int64_t>(0, whole - delay - halfLength_ + 1));
    // A full buffer wins over the end of the stream, which a later call then has to learn from the
    // block again. A call cut short by maximumOutputFrames does not count as full.
    if (produced == capacity && capacity == outputBuffer.frameCapacity()) return AVAudioConverterOutputStatus::haveData;
    if (endOfStream) return AVAudioConverterOutputStatus::endOfStream;
    return AVAudioConverterOutputStatus::inputRanDry;
}

// The copy takes the history and position along and continues on its own, but faults_ is shared,
// so calls on either converter count towards the same record.
std::unique_ptr<AVAudioConverter> InProcessAVAudioConverter::clone() const {
    return std::unique_ptr<AVAudioConverter>(new InProcessAVAudioConverter(*this));
}

}  // namespace CapturePlatform
