#pragma once

// Tells its owner when the set of audio devices or the default input
// changes (topology), and separately when the acoustic output path
// changes: the default output, the output devices the watched processes
// play to, or a property of those devices that affects how played sound
// reaches the microphone (alive, rate, buffer size, latency, safety offset,
// data source, volume, mute). It also tells whether that watching is
// complete and working (its health).
//
// Every listener is delivered on the monitor's serial queue
// "com.kelbrin.capture.audio-device-changes", one at a time, in the order
// Core Audio posted them; start and stop run there synchronously, so a
// callback must not call start, stop or flush of its own monitor, nor
// destroy it. Destroying the monitor stops it first: its listeners name
// its queue, which goes with it, unless Core Audio refused to remove one;
// then the queue stays for the deliveries of that registration.

#include <functional>
#include <memory>

#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "platform/coreaudio/CoreAudioHAL.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureCapability {

class AudioDeviceChangeMonitoring {
public:
    using OnChange = std::function<void()>;
    virtual ~AudioDeviceChangeMonitoring() = default;
    virtual void start(OnChange onChange) = 0;
    virtual void stop() = 0;
};

class AudioOutputPathChangeMonitoring : public AudioDeviceChangeMonitoring {
public:
    using AudioDeviceChangeMonitoring::start;
    virtual void start(OnChange onChange, OnChange onOutputPathChange) = 0;
};

class AudioOutputPathMonitoringHealth {
public:
    virtual ~AudioOutputPathMonitoringHealth() = default;
    virtual bool isOutputPathMonitoringHealthy() const = 0;
};

class CoreAudioDeviceChangeMonitor final : public AudioOutputPathChangeMonitoring,
                                           public AudioOutputPathMonitoringHealth {
public:
    static constexpr const char* queueLabel = "com.kelbrin.capture.audio-device-changes";

    // Without a provider only the default output device is watched; without
    // a HAL the process's HAL is used.
    explicit CoreAudioDeviceChangeMonitor(std::shared_ptr<AudioOutputPathProviding> outputPathProvider = nullptr,
                                          std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);
    ~CoreAudioDeviceChangeMonitor() override;
    CoreAudioDeviceChangeMonitor(const CoreAudioDeviceChangeMonitor&) = delete;
    CoreAudioDeviceChangeMonitor& operator=(const CoreAudioDeviceChangeMonitor&) = delete;

    bool watchesOutputPath() const;

    // Registers the listeners; throws audioDeviceUnavailable ("device-change
    // listener failed (OSStatus ", "output-route listener failed (OSStatus ")
    // after removing what was registered. Started already: does nothing and
    // keeps the earlier callbacks. The output-path callback may run once
    // before start returns (on the queue) when the path is not completely
    // watched.
    void start(OnChange onChange, OnChange onOutputPathChange) override;
    // Output-path changes are reported through `onChange` too.
    void start(OnChange onChange) override;
    void stop() override;
    bool isOutputPathMonitoringHealthy() const override;

    // Returns once everything queued on the monitor's queue before the call
    // has run (listener deliveries included).
    void flush();

private:
    struct State;
    std::unique_ptr<CaptureFoundation::SerialQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace CaptureCapability
