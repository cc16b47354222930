/*
 * Sums the squares of paired input and output samples and closes a window each time enough frames
 * have arrived. Both append overloads feed add(), which calls closeWindow() to turn the sums into
 * decibels, decide whether the window is judged and start afresh. Judged windows also add to
 * running totals, from which overallDecibels() takes its ratio.
 */
#include "tools/meeting_sim/EchoReturnLossEnhancementMeter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace CaptureTools {

namespace {

// A silent output is 120 dB below full scale, not minus infinity.
constexpr double kEnergyFloor = 1e-12;

// Takes a mean square, hence 10 and not 20 before the logarithm: 0.01 gives -20 dB.
double decibels(double meanSquare) { return 10 * std::log10(std::max(meanSquare, kEnergyFloor)); }

}  // namespace

EchoReturnLossEnhancementMeter::EchoReturnLossEnhancementMeter(double sampleRate, double windowSeconds,
                                                               double warmUpSeconds, double silenceFloorDecibels)
    : sampleRate_(sampleRate) {
    if (!(sampleRate > 0) || !(windowSeconds > 0) || !(warmUpSeconds >= 0) || !std::isfinite(sampleRate) ||
        !std::isfinite(windowSeconds) || !std::isfinite(warmUpSeconds) || !std::isfinite(silenceFloorDecibels)) {
        throw std::invalid_argument("ERLE meter: rate, window and warm-up must be positive and finite");
    }
    // At least one frame, because add() tests for equality after counting and would never match
    // zero.
    windowFrames_ = std::max<int64_t>(1, std::llround(windowSeconds * sampleRate));
    warmUpFrames_ = std::llround(warmUpSeconds * sampleRate);
    // Kept as a mean square, so that closeWindow() compares it directly: -50 dB becomes 0.00001.
    floorEnergy_ = std::pow(10.0, silenceFloorDecibels / 10);
}

void EchoReturnLossEnhancementMeter::append(std::span<const float> input, std::span<const float> output) {
    if (input.size() != output.size()) throw std::invalid_argument("ERLE meter: input and output differ in length");
    for (size_t i = 0; i < input.size(); ++i) add(input[i], output[i]);
}

void EchoReturnLossEnhancementMeter::append(std::span<const int16_t> input, std::span<const int16_t> output) {
    if (input.size() != output.size()) throw std::invalid_argument("ERLE meter: input and output differ in length");
    // Dividing by 32768 maps the lowest sample, -32768, to exactly -1.
    for (size_t i = 0; i < input.size(); ++i) add(input[i] / 32768.0, output[i] / 32768.0);
}

void EchoReturnLossEnhancementMeter::add(double input, double output) {
    // Non-finite samples count as silence rather than poisoning the sums.
    if (!std::isfinite(input)) input = 0;
    if (!std::isfinite(output)) output = 0;
    inputEnergy_ += input * input;
    outputEnergy_ += output * output;
    ++frames_;
    // A window may span several append calls, so block sizes don't matter. A partly filled last
    // window is not reported.
    if (++inWindow_ == windowFrames_) closeWindow();
}

void EchoReturnLossEnhancementMeter::closeWindow() {
    EchoReturnLossEnhancementWindow window;
    window.endSeconds = static_cast<double>(frames_) / sampleRate_;
    // frames_ already includes this window. At 48000 Hz the second half-second window has 48000 -
    // 24000 frames before it and starts at 0.5 s.
    window.startSeconds = static_cast<double>(frames_ - inWindow_) / sampleRate_;
    const double inputMean = inputEnergy_ / static_cast<double>(inWindow_);
    const double outputMean = outputEnergy_ / static_cast<double>(inWindow_);
    window.inputDecibels = decibels(inputMean);
    window.outputDecibels = decibels(outputMean);
    window.erleDecibels = window.inputDecibels - window.outputDecibels;
    // The whole window must lie after the warm-up. The filter is asked last, only about windows
    // that passed the other tests.
    window.judged = frames_ - inWindow_ >= warmUpFrames_ && inputMean >= floorEnergy_ &&
                    (!filter_ || filter_(window.startSeconds, window.endSeconds));
    if (window.judged) {
        judgedInput_ += inputEnergy_;
        judgedOutput_ += outputEnergy_;
    }
    windows_.push_back(window);
    inWindow_ = 0;
    inputEnergy_ = 0;
    outputEnergy_ = 0;
}

std::optional<double> EchoReturnLossEnhancementMeter::overallDecibels() const {
    if (judgedWindows() == 0) return std::nullopt;
    // Loud windows weigh more: input energies 100 and 1 with outputs 1 and 1 give 10 log10(101 /
    // 2), about 17 dB, where averaging 20 and 0 dB would give 10.
    return 10 * std::log10(std::max(judgedInput_, kEnergyFloor) / std::max(judgedOutput_, kEnergyFloor));
}

int64_t EchoReturnLossEnhancementMeter::judgedWindows() const {
    int64_t n = 0;
    for (const auto& window : windows_) n += window.judged ? 1 : 0;
    return n;
}

}  // namespace CaptureTools
