#pragma once

// The production microphone backend: the HAL output unit with input
// enabled and output disabled, bound to one input device. Every hardware
// cycle the unit's input callback renders into one preallocated float
// buffer on the real-time IO thread and offers it to a callback hand-off,
// whose worker delivers packets, gaps and the final fence. A one-second
// watchdog beside the running unit fences the hand-off when it has
// accepted no packet for 3 s, so that a device that silently stops calling
// back ends in a `fenced` event the source recovers from.
//
// Raw capture only: the platform's voice processing is refused, since echo
// is cancelled against an explicit whole-system output reference.
//
// The owner serialises start, stop and configureVoiceProcessing; the render
// callback runs on the IO thread and touches only its callback object and
// the hand-off's offer (no lock, no allocation).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/sources/MicrophoneCaptureBackend.h"
#include "platform/audiounit/AudioToolbox.h"

namespace CaptureCapability {
class CaptureAudioCallbackHandoff;
enum class CaptureAudioCallbackChannels;
}

namespace CaptureClientCore {

// The watchdog's memory: the last time progress was seen (host uptime in
// nanoseconds, from the start at first) and the accepted-packet count then.
class MicrophoneCallbackProgress {
public:
    explicit MicrophoneCallbackProgress(uint64_t startedAt) : lastProgress_(startedAt) {}

    // One watchdog tick over a hand-off at `now`: nothing once it is fenced;
    // a grown accepted count is progress; 3 s or more without progress
    // fences it. True when this tick fenced.
    static constexpr uint64_t stallNanoseconds = 3'000'000'000;
    bool tick(CaptureCapability::CaptureAudioCallbackHandoff& handoff, uint64_t now);

    uint64_t lastProgress() const;
    int64_t acceptedPackets() const;

private:
    mutable std::mutex lock_;
    uint64_t lastProgress_;
    int64_t acceptedPackets_ = 0;
};

// A repeating timer; cancel() stops it (a tick running on another thread
// may still finish).
class MicrophoneWatchdogTimer {
public:
    virtual ~MicrophoneWatchdogTimer() = default;
    virtual void cancel() = 0;
};

// Arms a timer that calls `tick` first one period from now and then every
// period, with no leeway.
using MicrophoneWatchdogScheduler =
    std::function<std::unique_ptr<MicrophoneWatchdogTimer>(std::function<void()> tick)>;

// Ticks once a second on the serial queue "com.kelbrin.capture.hal-input-watchdog".
MicrophoneWatchdogScheduler makeDispatchMicrophoneWatchdogScheduler();

inline constexpr int64_t kMicrophoneRenderBufferFrames = 32768;
inline constexpr int64_t kMicrophoneHandoffCapacity = 8;

class MacOSMicrophoneCaptureBackend final : public TimedMicrophoneCaptureBackend,
                                            public MicrophoneVoiceProcessingConfiguring {
public:
    struct Environment {
        std::shared_ptr<CapturePlatform::AudioToolbox> toolbox;         // the process's when null
        std::shared_ptr<CaptureCapability::AudioDeviceCatalog> catalog;  // a CoreAudioDeviceCatalog when null
        std::shared_ptr<const CaptureMonotonicClock> uptimeClock;        // the system's when null
        MicrophoneWatchdogScheduler watchdogScheduler;                   // the dispatch one when empty
    };

    MacOSMicrophoneCaptureBackend();
    explicit MacOSMicrophoneCaptureBackend(Environment environment);
    ~MacOSMicrophoneCaptureBackend() override;
    MacOSMicrophoneCaptureBackend(const MacOSMicrophoneCaptureBackend&) = delete;
    MacOSMicrophoneCaptureBackend& operator=(const MacOSMicrophoneCaptureBackend&) = delete;

    // The client format while running: the hardware rate truncated, its
    // channels, 32-bit float, one buffer per channel.
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override;

    void start(std::optional<uint32_t> deviceID, MicrophoneSampleHandler onSamples) override;
    void startTimed(std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent) override;
    // Mono packets, or every channel interleaved.
    void startTimed(std::optional<uint32_t> deviceID, CaptureCapability::CaptureAudioCallbackChannels packetChannels,
                    MicrophoneEventHandler onEvent);
    // Idempotent; also run by the destructor.
    void stop() override;

    // Raw is accepted, the platform's voice processing refused; any
    // decision while running is refused with captureAlreadyRunning.
    void configureVoiceProcessing(const MicrophoneVoiceProcessingDecision& decision) override;
    MicrophoneVoiceProcessingMode activeVoiceProcessingMode() const { return MicrophoneVoiceProcessingMode::raw; }

    bool isRunning() const { return inputUnit_ != nullptr; }
    // The hand-off of the running unit (tests and the watchdog read it).
    std::shared_ptr<CaptureCapability::CaptureAudioCallbackHandoff> handoff() const;

private:
    class HALMicrophoneCallback;

    void check(CapturePlatform::OSStatus status);
    [[noreturn]] void fail(const std::exception_ptr& error);

    const std::shared_ptr<CapturePlatform::AudioToolbox> toolbox_;
    const std::shared_ptr<CaptureCapability::AudioDeviceCatalog> catalog_;
    const std::shared_ptr<const CaptureMonotonicClock> uptimeClock_;
    const MicrophoneWatchdogScheduler watchdogScheduler_;

    CapturePlatform::AudioUnit inputUnit_ = nullptr;
    HALMicrophoneCallback* context_ = nullptr;  // retained once at start, released by stop()
    std::unique_ptr<MicrophoneWatchdogTimer> watchdog_;
    mutable std::mutex formatLock_;  // captureFormat is read from other threads
    std::optional<CaptureCapability::AudioFormat> captureFormat_;
};

}  // namespace CaptureClientCore
