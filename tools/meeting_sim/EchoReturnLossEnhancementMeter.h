#pragma once

// Echo return loss enhancement over time: how much quieter an echo
// canceller's output is than its input, in windows of aligned samples.
// ERLE = 10 log10(input energy / output energy) in dB, judged only where
// it means something: after the warm-up, in windows whose input is above
// the silence floor, and (when a window filter is set) in the windows it
// accepts, typically those where only the far end speaks, so the near
// end's speech in the output is not taken for residual echo.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace CaptureTools {

struct EchoReturnLossEnhancementWindow {
    double startSeconds = 0;
    double endSeconds = 0;
    double inputDecibels = 0;   // RMS of the input, dB full scale
    double outputDecibels = 0;  // RMS of the output, dB full scale
    double erleDecibels = 0;
    bool judged = false;        // after warm-up, above the floor, accepted by the filter
};

class EchoReturnLossEnhancementMeter {
public:
    using WindowFilter = std::function<bool(double startSeconds, double endSeconds)>;

    // Throws std::invalid_argument for a rate or window that is not positive.
    explicit EchoReturnLossEnhancementMeter(double sampleRate, double windowSeconds = 0.5, double warmUpSeconds = 4,
                                            double silenceFloorDecibels = -50);

    void setWindowFilter(WindowFilter filter) { filter_ = std::move(filter); }

    // Aligned runs of the canceller's input and output (full scale 1, or
    // 16-bit PCM); the two must be of equal length.
    void append(std::span<const float> input, std::span<const float> output);
    void append(std::span<const int16_t> input, std::span<const int16_t> output);

    const std::vector<EchoReturnLossEnhancementWindow>& windows() const { return windows_; }
    // Over every judged window together (energy ratio, not a mean of dB);
    // none before the first.
    std::optional<double> overallDecibels() const;
    int64_t judgedWindows() const;

private:
    void add(double input, double output);
    void closeWindow();

    double sampleRate_;
    int64_t windowFrames_;
    int64_t warmUpFrames_;
    double floorEnergy_;
    WindowFilter filter_;
    int64_t frames_ = 0;
    int64_t inWindow_ = 0;
    double inputEnergy_ = 0;
    double outputEnergy_ = 0;
    double judgedInput_ = 0;
    double judgedOutput_ = 0;
    std::vector<EchoReturnLossEnhancementWindow> windows_;
};

}  // namespace CaptureTools
