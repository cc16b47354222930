#pragma once

// The echo canceller as the reference pipeline uses it: 10 ms blocks of
// 16-bit far-end (render) and microphone (capture) audio, a stream delay
// and the canceller's statistics. `WebRTCEchoCancellationEngine` is the one
// made over the flat interface kelbrin_aec; tests give the pipeline fakes.
// An engine is not safe for concurrent use; the pipeline calls it under its
// own lock.

#include <cstddef>
#include <cstdint>
#include <optional>

struct kelbrin_aec;

namespace CaptureClientCore {

// The canceller's statistics; each value is absent until the canceller reports it.
struct EchoCancellationEngineStatistics {
    std::optional<double> echoReturnLossDB;
    std::optional<double> echoReturnLossEnhancementDB;
    std::optional<double> residualEchoLikelihood;
    std::optional<double> residualEchoLikelihoodRecentMax;
    std::optional<double> divergentFilterFraction;
    std::optional<int32_t> delayMilliseconds;

    bool operator==(const EchoCancellationEngineStatistics&) const = default;
};

class EchoCancellationEngine {
public:
    virtual ~EchoCancellationEngine() = default;

    // Each returns true on success.
    virtual bool reset() = 0;
    virtual bool setRenderChannels(int32_t channels) = 0;
    virtual bool setStreamDelayMilliseconds(int32_t delayMilliseconds) = 0;
    // `count` interleaved samples of one far-end block.
    virtual bool processRender(const int16_t* samples, size_t count) = 0;
    // One mono microphone block, cancelled in place.
    virtual bool processCapture(int16_t* samples, size_t count) = 0;
    virtual EchoCancellationEngineStatistics metrics() = 0;
};

// Owns one kelbrin_aec handle (none: every call fails) and destroys it with itself.
class WebRTCEchoCancellationEngine final : public EchoCancellationEngine {
public:
    explicit WebRTCEchoCancellationEngine(kelbrin_aec* handle);
    ~WebRTCEchoCancellationEngine() override;
    WebRTCEchoCancellationEngine(const WebRTCEchoCancellationEngine&) = delete;
    WebRTCEchoCancellationEngine& operator=(const WebRTCEchoCancellationEngine&) = delete;

    bool reset() override;
    bool setRenderChannels(int32_t channels) override;
    bool setStreamDelayMilliseconds(int32_t delayMilliseconds) override;
    bool processRender(const int16_t* samples, size_t count) override;
    bool processCapture(int16_t* samples, size_t count) override;
    EchoCancellationEngineStatistics metrics() override;

private:
    kelbrin_aec* handle_;
};

}  // namespace CaptureClientCore
