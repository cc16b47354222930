#pragma once

// What the microphone source asks of a microphone backend: start on one
// input device (none: the system's default input) delivering samples or
// hand-off events, stop, the format while running, and the voice-processing
// decision applied before a start.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "capture_capability/AudioFormat.h"
#include "capture_capability/CaptureAudioCallbackEvent.h"
#include "CaptureClientCore/sources/MicrophoneVoiceProcessingPolicy.h"

namespace CaptureClientCore {

// Handlers may be called from any thread, concurrently with their owner.
using MicrophoneSampleHandler = std::function<void(std::vector<float>)>;
using MicrophoneEventHandler = std::function<void(const CaptureCapability::CaptureAudioCallbackEvent&)>;

class MicrophoneCaptureBackend {
public:
    virtual ~MicrophoneCaptureBackend() = default;
    virtual std::optional<CaptureCapability::AudioFormat> captureFormat() const = 0;
    virtual void start(std::optional<uint32_t> deviceID, MicrophoneSampleHandler onSamples) = 0;
    virtual void stop() = 0;
};

class TimedMicrophoneCaptureBackend : public virtual MicrophoneCaptureBackend {
public:
    virtual void startTimed(std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent) = 0;
};

class MicrophoneVoiceProcessingConfiguring {
public:
    virtual ~MicrophoneVoiceProcessingConfiguring() = default;
    virtual void configureVoiceProcessing(const MicrophoneVoiceProcessingDecision& decision) = 0;
};

}  // namespace CaptureClientCore
