#pragma once

// An in-process AudioToolbox with one component, the HAL output unit
// ("auou"/"ahal"/"appl"), whose instances play on the devices of a Core
// Audio HAL (the process's HAL unless one is given). A started unit
// installs an IO procedure on its current device: every IO cycle of the
// device (its real-time thread, or runIOCycles in the HAL's manual mode)
// calls the unit's input callback, which pulls the cycle's input with
// AudioUnitRender, converted from the device's stream format to the
// client format (32-bit float, same rate, interleaved or one buffer per
// channel, the device's first channels). Devices, formats, cycle sizes,
// time-stamp flags and device death are scripted on the HAL.
//
// Tests inject faults here: a status in place of a call, a hang (a gate
// held until released) before it, no component at all, an instance call
// that answers no instance, a status from AudioUnitRender, and a stall (the
// unit's cycles run but its input callback is no longer called). Every call
// but AudioUnitRender is logged in order with its status; renders and
// callbacks are counted.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audiounit/AudioToolbox.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

namespace CapturePlatform {

enum class AudioUnitCall {
    findComponent,
    instanceNew,
    instanceDispose,
    setProperty,
    getProperty,
    initialize,
    uninitialize,
    outputUnitStart,
    outputUnitStop,
};

// The platform name of the call ("AudioOutputUnitStart").
std::string_view toString(AudioUnitCall call);

struct AudioUnitCallRecord {
    AudioUnitCall call = AudioUnitCall::findComponent;
    AudioUnitPropertyID property = 0;  // property calls only
    OSStatus status = noErr;
    bool operator==(const AudioUnitCallRecord&) const = default;
};

struct AudioUnitFault {
    AudioUnitCall call = AudioUnitCall::findComponent;
    std::optional<AudioUnitPropertyID> property;  // any property when none
    std::optional<OSStatus> status;               // answer this instead of doing the call
    std::shared_ptr<CoreAudioCallGate> gate;      // wait here before the call
    int64_t remaining = -1;                       // matching calls it applies to; -1: all
};

class InProcessAudioToolbox final : public AudioToolbox {
public:
    explicit InProcessAudioToolbox(std::shared_ptr<CoreAudioHAL> hal = nullptr);
    ~InProcessAudioToolbox() override;
    InProcessAudioToolbox(const InProcessAudioToolbox&) = delete;
    InProcessAudioToolbox& operator=(const InProcessAudioToolbox&) = delete;

    // ---- AudioToolbox ----
    AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) override;
    OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) override;
    OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) override;
    OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, const void* inData, UInt32 inDataSize) override;
    OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, void* outData, UInt32* ioDataSize) override;
    OSStatus AudioUnitInitialize(AudioUnit inUnit) override;
    OSStatus AudioUnitUninitialize(AudioUnit inUnit) override;
    OSStatus AudioOutputUnitStart(AudioUnit inUnit) override;
    OSStatus AudioOutputUnitStop(AudioUnit inUnit) override;
    OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                             const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber, UInt32 inNumberFrames,
                             AudioBufferList* ioData) override;

    const std::shared_ptr<CoreAudioHAL>& hal() const { return hal_; }

    // ---- Faults ----
    // Without the component, AudioComponentFindNext finds nothing.
    void setComponentAvailable(bool available);
    // AudioComponentInstanceNew answers noErr and no instance.
    void setInstanceCreationYieldsNone(bool yieldsNone);
    void injectFault(AudioUnitFault fault);
    void injectStatus(AudioUnitCall call, OSStatus status, int64_t times = 1,
                      std::optional<AudioUnitPropertyID> property = std::nullopt);
    std::shared_ptr<CoreAudioCallGate> hang(AudioUnitCall call, int64_t times = -1);
    void clearFaults();
    // AudioUnitRender answers `status` (rendering nothing) the next `times` calls (-1: all).
    void injectRenderStatus(OSStatus status, int64_t times = 1);
    // While stalled, running units get no input callbacks (their device's
    // cycles go on).
    void setStalled(bool stalled);

    // ---- Inspection ----
    std::vector<AudioUnitCallRecord> callLog() const;
    void clearCallLog();
    int64_t liveInstanceCount() const;
    int64_t runningInstanceCount() const;
    int64_t inputCallbackCount() const { return inputCallbacks_.load(); }
    int64_t renderCount() const { return renders_.load(); }
    // Cycles whose input callback returned a non-zero status.
    int64_t failedCallbackCount() const { return failedCallbacks_.load(); }
    // The device the unit plays on (its current device once set).
    std::optional<AudioObjectID> currentDevice(AudioUnit unit) const;

private:
    struct Unit;
    // The unit whose input callback runs on this thread now.
    static thread_local Unit* currentCycleUnit_;

    std::optional<OSStatus> enter(AudioUnitCall call, AudioUnitPropertyID property);
    OSStatus record(AudioUnitCall call, AudioUnitPropertyID property, OSStatus status);
    std::shared_ptr<Unit> find(AudioUnit unit) const;
    OSStatus hardwareInputFormat(AudioObjectID device, AudioStreamBasicDescription& format);
    OSStatus stopUnit(Unit& unit);
    static OSStatus unitIOProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* inputData,
                               const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                               const AudioTimeStamp* outputTime, void* clientData);

    const std::shared_ptr<CoreAudioHAL> hal_;
    mutable std::mutex mutex_;
    std::map<AudioUnit, std::shared_ptr<Unit>> units_;
    uintptr_t nextHandle_ = 0x1000;
    bool componentAvailable_ = true;
    bool instanceCreationYieldsNone_ = false;
    std::vector<AudioUnitFault> faults_;
    std::vector<AudioUnitCallRecord> callLog_;

    std::atomic<bool> stalled_{false};
    std::atomic<OSStatus> renderStatus_{noErr};
    std::atomic<int64_t> renderStatusRemaining_{0};
    std::atomic<int64_t> inputCallbacks_{0};
    std::atomic<int64_t> renders_{0};
    std::atomic<int64_t> failedCallbacks_{0};
};

}  // namespace CapturePlatform
