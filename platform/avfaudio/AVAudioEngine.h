#pragma once

// AVFAudio's audio engine as the synthetic voice output drives it: an
// output node bound to a device (set through the output unit's current-
// device property), one player node connected to the main mixer in a
// format, start and stop, buffers scheduled on the player at a host time
// with a completion once they were played back, and the engine's
// configuration-change notification.
//
// `AVAudioEngine::make()` gives the in-process engine (InProcessAVAudioEngine):
// it renders into memory and keeps what it is given. On Linux the device
// query has no audio system to ask and answers "unavailable".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/CaptureError.h"
#include "platform/avfaudio/AVAudioFormat.h"

namespace CapturePlatform {

using AVAudioOSStatus = int32_t;
using AVAudioDeviceID = uint32_t;

// kAudioOutputUnitProperty_CurrentDevice.
inline constexpr uint32_t kAudioOutputUnitProperty_CurrentDevice = 2000;

// The engine could not start (the platform's error, with its code).
class AVAudioEngineError final : public CaptureFoundation::CaptureError {
public:
    explicit AVAudioEngineError(int64_t status) : CaptureError("audio engine error " + std::to_string(status)), status_(status) {}
    std::string qualifiedTypeName() const override { return "CapturePlatform.AVAudioEngineError"; }
    std::string domain() const override { return "com.apple.coreaudio.avfaudio"; }
    int64_t code() const override { return status_; }

private:
    int64_t status_;
};

class AVAudioEngine {
public:
    using Completion = std::function<void()>;
    using Observer = std::function<void()>;

    virtual ~AVAudioEngine() = default;

    static std::shared_ptr<AVAudioEngine> make();

    // The device whose UID this is (kAudioHardwarePropertyTranslateUIDToDevice),
    // none when it is unknown or cannot be asked.
    virtual std::optional<AVAudioDeviceID> deviceForUID(const std::string& uid) = 0;
    // Sets the output unit's current device; none when the output node has
    // no audio unit, else the status.
    virtual std::optional<AVAudioOSStatus> setOutputDevice(AVAudioDeviceID device) = 0;
    // The sample rate of the output node's output format on bus 0.
    virtual double outputSampleRate() const = 0;

    virtual void attachAndConnectPlayer(const AVAudioFormat& format) = 0;
    virtual void prepare() = 0;
    // Throws AVAudioEngineError.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    virtual void playerPlay() = 0;
    virtual void playerStop() = 0;
    virtual bool playerIsPlaying() const = 0;
    // At `hostTimeNs` (host clock nanoseconds), or as soon as possible when
    // none. `playedBack` is called on the engine's own thread.
    virtual void scheduleBuffer(std::shared_ptr<AVAudioPCMBuffer> buffer, std::optional<uint64_t> hostTimeNs,
                                Completion playedBack) = 0;
    virtual uint64_t hostTimeNowNs() const = 0;

    // Observers of the configuration-change notification, called on the
    // notifying thread. The token removes it.
    virtual uint64_t addConfigurationChangeObserver(Observer observer) = 0;
    virtual void removeConfigurationChangeObserver(uint64_t token) = 0;
};

}  // namespace CapturePlatform
