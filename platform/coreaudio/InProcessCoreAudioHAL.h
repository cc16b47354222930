#pragma once

// An in-process Core Audio HAL: a machine of devices, process objects,
// process taps and aggregate devices held in memory, whose running devices
// call their IO procedures on a real-time thread at the device's rate (or,
// in manual mode, whenever a test asks), with host times on CLOCK_MONOTONIC.
//
// Tests build the machine (devices, processes and what they play), and
// inject faults: a status in place of a call, a delay or a hang before it
// (matched by call, object and selector), symbols that do not resolve, a
// refused capture permission, stream-format changes, processor overloads
// and device death. Every call is recorded in order with its status.
//
// Property values are kept per (selector, scope, element); a lookup that
// finds nothing for the asked scope or element falls back to the global
// scope and the main element. Changing a value notifies the listeners of
// that address (listener blocks run on their queues, never inline).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreaudio/CoreAudioHAL.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CapturePlatform {

enum class CoreAudioCall {
    hasProperty,
    isPropertySettable,
    getPropertyDataSize,
    getPropertyData,
    setPropertyData,
    getPropertyString,
    addPropertyListener,
    removePropertyListener,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProcID,
    destroyIOProcID,
    deviceStart,
    deviceStop,
};

// The platform name of the call ("AudioDeviceStart").
std::string_view toString(CoreAudioCall call);

struct CoreAudioCallRecord {
    CoreAudioCall call = CoreAudioCall::hasProperty;
    AudioObjectID object = kAudioObjectUnknown;   // the object called on (the new object's id for creations)
    AudioObjectPropertySelector selector = 0;     // property calls only
    OSStatus status = noErr;
    bool operator==(const CoreAudioCallRecord&) const = default;
};

// Holds calls until released: a hang that a test ends when it wants.
class CoreAudioCallGate {
public:
    // Lets every held call, and every later one, through.
    void release();
    bool isReleased() const;
    // Calls held at the gate now.
    int64_t heldCount() const;
    // Waits until at least `count` calls are held or `timeout` has passed
    // (a bounded wait for a thread to arrive); true when they are.
    bool waitUntilHeld(int64_t count, std::chrono::milliseconds timeout) const;

    // Used by the HAL: blocks until released.
    void pass();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool released_ = false;
    int64_t held_ = 0;
};

struct CoreAudioFault {
    CoreAudioCall call = CoreAudioCall::hasProperty;
    std::optional<AudioObjectID> object;                 // any object when none
    std::optional<AudioObjectPropertySelector> selector;  // any selector when none
    std::optional<OSStatus> status;                      // answer this instead of doing the call
    std::chrono::nanoseconds delay{0};                   // real delay before the call
    std::shared_ptr<CoreAudioCallGate> gate;             // wait here before the call
    int64_t remaining = -1;                              // matching calls it applies to; -1: all
};

// What a device's input hears or a process plays: fills `frameCount`
// interleaved frames of `channelCount` channels starting at `firstFrame`
// (the device's sample time) at `sampleRate`.
using CoreAudioSignal = std::function<void(int64_t firstFrame, UInt32 frameCount, UInt32 channelCount,
                                           Float64 sampleRate, float* interleaved)>;

// A sine of `frequency` Hz and `amplitude` on every channel.
CoreAudioSignal makeSineSignal(double frequency, float amplitude);
// The same value on every sample.
CoreAudioSignal makeConstantSignal(float value);

struct CoreAudioDeviceConfiguration {
    std::string uid;
    std::string name;
    std::string manufacturer = "Kelbrin Test Hardware";
    std::string modelUID;
    UInt32 transportType = kAudioDeviceTransportTypeBuiltIn;
    UInt32 inputChannels = 0;
    UInt32 outputChannels = 2;
    Float64 nominalSampleRate = 48000;
    UInt32 bufferFrameSize = 512;
    UInt32 inputLatencyFrames = 0;
    UInt32 outputLatencyFrames = 0;
    UInt32 inputSafetyOffsetFrames = 0;
    UInt32 outputSafetyOffsetFrames = 0;
    CoreAudioSignal inputSignal;  // silence when empty
    // The selected output data source ('ssrc', output scope) on the main
    // element and on every output channel's element; none: no data source.
    std::optional<UInt32> outputDataSource;
    // Volume ('volm', 1.0) and mute ('mute', 0) of the output scope, on the
    // main element and on every output channel's element.
    bool outputVolumeControls = false;
};

struct CoreAudioProcessConfiguration {
    int32_t pid = 0;
    std::string bundleIdentifier;  // none readable when empty
    bool isRunningOutput = false;
    bool isRunningInput = false;
    CoreAudioSignal outputSignal;  // what a tap of it hears; silence when empty
};

enum class CoreAudioProcessTapPermission {
    granted,
    deniedAtCreation,  // AudioHardwareCreateProcessTap answers '!hog'
    deniedAtStart,     // AudioDeviceStart of a device with a tap answers '!hog'
};

enum class CoreAudioIOClock {
    realTime,  // a thread per running device, paced by CLOCK_MONOTONIC
    manual,    // cycles run only through runIOCycles, on the caller's thread
};

struct CoreAudioTapInfo {
    AudioObjectID tapID = kAudioObjectUnknown;
    CATapDescription description;
    AudioStreamBasicDescription format;
};

struct CoreAudioAggregateInfo {
    AudioObjectID deviceID = kAudioObjectUnknown;
    CFDictionary description;
};

class InProcessCoreAudioHAL final : public CoreAudioHAL {
public:
    explicit InProcessCoreAudioHAL(CoreAudioIOClock clock = CoreAudioIOClock::realTime);
    ~InProcessCoreAudioHAL() override;
    InProcessCoreAudioHAL(const InProcessCoreAudioHAL&) = delete;
    InProcessCoreAudioHAL& operator=(const InProcessCoreAudioHAL&) = delete;

    // A machine with "Built-in Output" (stereo, 48 kHz) and "Built-in
    // Microphone" (mono, 48 kHz) as the default devices.
    static std::shared_ptr<InProcessCoreAudioHAL> makeDefaultMachine(CoreAudioIOClock clock = CoreAudioIOClock::realTime);

    // ---- CoreAudioHAL ----
    Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) override;
    OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           Boolean* outIsSettable) override;
    OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                            UInt32 inQualifierDataSize, const void* inQualifierData,
                                            UInt32* outDataSize) override;
    OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                        void* outData) override;
    OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                        const void* inData) override;
    OSStatus AudioObjectGetPropertyString(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                          std::string* outValue) override;
    OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                 CaptureFoundation::SerialQueue* inQueue,
                                                 AudioObjectPropertyListenerBlock inListener) override;
    OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                    const AudioObjectPropertyAddress* inAddress,
                                                    CaptureFoundation::SerialQueue* inQueue,
                                                    AudioObjectPropertyListenerBlock inListener) override;
    OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& inDescription, AudioObjectID* outDeviceID) override;
    OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) override;
    OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                       AudioDeviceIOProcID* outIOProcID) override;
    OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) override;
    OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) override;
    OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) override;
    std::optional<CoreAudioSymbol> lookupSymbol(std::string_view name) override;

    // The two entry points found by name.
    OSStatus AudioHardwareCreateProcessTap(const CATapDescription* inDescription, AudioObjectID* outTapID);
    OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

    // ---- The machine ----
    AudioObjectID addDevice(CoreAudioDeviceConfiguration configuration);
    // Device death: 'livn' becomes 0 (listeners told), its IO stops for
    // good, it leaves the device list (and the defaults); later calls on it
    // answer kAudioHardwareBadDeviceError.
    void killDevice(AudioObjectID device);
    void setDefaultInputDevice(AudioObjectID device);
    void setDefaultOutputDevice(AudioObjectID device);
    void setDefaultSystemOutputDevice(AudioObjectID device);
    // A new stream format of one scope ('sfmt', and 'nsrt' for the rate);
    // a running device carries on in the new format from its next cycle.
    void setStreamFormat(AudioObjectID device, AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format);
    void setBufferFrameSize(AudioObjectID device, UInt32 frames);
    // The stream configuration ('slay') of one scope: one buffer per entry
    // with that many channels (no entries: the scope has no streams).
    void setStreamConfiguration(AudioObjectID device, AudioObjectPropertyScope scope,
                                const std::vector<UInt32>& channelsPerStream);

    AudioObjectID addProcess(CoreAudioProcessConfiguration configuration);
    void removeProcess(AudioObjectID process);
    void setProcessRunningOutput(AudioObjectID process, bool isRunningOutput);
    void setProcessOutputSignal(AudioObjectID process, CoreAudioSignal signal);
    // The devices a process plays to ('pdv#'); listeners are told.
    void setProcessOutputDevices(AudioObjectID process, const std::vector<AudioObjectID>& devices);

    // Any property value, as bytes or as text; listeners are told. A
    // listener of a more specific address (a scope or an element) whose
    // lookup falls back to the changed value is told too.
    void setPropertyData(AudioObjectID object, AudioObjectPropertyAddress address, std::vector<uint8_t> bytes,
                         bool settable = false);
    void setPropertyString(AudioObjectID object, AudioObjectPropertyAddress address, std::string value);
    void removeProperty(AudioObjectID object, AudioObjectPropertyAddress address);
    // Tells the listeners of an address that it changed, without a change.
    void notifyPropertyChanged(AudioObjectID object, AudioObjectPropertyAddress address);

    // The format of taps made from now on (default: the default output
    // device's rate, stereo or mono as described, 32-bit float interleaved).
    void setProcessTapFormat(std::optional<AudioStreamBasicDescription> format);
    // The input stream format of aggregate devices made from now on
    // (default: their tap's format).
    void setAggregateStreamFormat(std::optional<AudioStreamBasicDescription> format);
    void setAggregateBufferFrameSize(UInt32 frames);

    void setProcessTapPermission(CoreAudioProcessTapPermission permission);
    void setSymbolAvailable(std::string_view name, bool available);

    // ---- Faults ----
    void injectFault(CoreAudioFault fault);
    // A status in place of the next `times` matching calls (-1: all).
    void injectStatus(CoreAudioCall call, OSStatus status, int64_t times = 1,
                      std::optional<AudioObjectPropertySelector> selector = std::nullopt);
    // A gate that holds every matching call until released.
    std::shared_ptr<CoreAudioCallGate> hang(CoreAudioCall call, int64_t times = -1);
    void clearFaults();

    // The next cycle of a running device skips `skippedCycles` buffers
    // (its sample and host time jump) and the device's 'over' listeners
    // are told.
    void injectOverload(AudioObjectID device, UInt32 skippedCycles);
    // The flags of the input time stamps a device's IO procedures get
    // (default: sample and host time valid).
    void setInputTimeStampFlags(AudioObjectID device, UInt32 flags);

    // Manual clock: runs `count` IO cycles of a running device on this
    // thread; the number of cycles run (0 when the device is not running).
    int64_t runIOCycles(AudioObjectID device, int64_t count);

    // ---- Inspection ----
    std::vector<CoreAudioCallRecord> callLog() const;
    void clearCallLog();
    std::vector<CoreAudioTapInfo> processTaps() const;
    std::vector<CoreAudioAggregateInfo> aggregateDevices() const;
    std::vector<AudioObjectID> devices() const;
    // IO procedures installed on a device, and how many of them run.
    int64_t ioProcCount(AudioObjectID device) const;
    int64_t runningIOProcCount(AudioObjectID device) const;
    // IO cycles a device has run since it was last started.
    int64_t ioCycleCount(AudioObjectID device) const;
    int64_t listenerCount() const;
    bool objectExists(AudioObjectID object) const;

private:
    struct PropertyKey {
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        AudioObjectPropertyElement element;
        auto operator<=>(const PropertyKey&) const = default;
    };
    struct PropertyValue {
        std::vector<uint8_t> bytes;
        std::optional<std::string> text;  // a string-valued property
        bool isArray = false;             // variable size: any whole number of elements may be read
        UInt32 elementSize = 0;
        bool settable = false;
    };
    enum class Kind { system, device, aggregate, process, tap };
    struct Object {
        AudioObjectID id = 0;
        Kind kind = Kind::system;
        bool alive = true;
        std::map<PropertyKey, PropertyValue> properties;
    };
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        CaptureFoundation::SerialQueue* queue;
        AudioObjectPropertyListenerBlock block;
        std::shared_ptr<std::atomic<bool>> registered;
    };
    struct Notification {
        CaptureFoundation::SerialQueue* queue;
        AudioObjectPropertyListenerBlock block;
        std::shared_ptr<std::atomic<bool>> registered;
        AudioObjectPropertyAddress address;
    };
    struct Engine;
    struct DeviceState;
    struct ProcessState;
    struct TapState;

    // Called with mutex_ held.
    Object* find(AudioObjectID id);
    const Object* find(AudioObjectID id) const;
    const PropertyValue* lookup(const Object& object, const AudioObjectPropertyAddress& address) const;
    void setBytes(Object& object, PropertyKey key, std::vector<uint8_t> bytes, bool isArray, UInt32 elementSize,
                  bool settable);
    void setText(Object& object, PropertyKey key, std::string text);
    template <class T>
    void setValue(Object& object, PropertyKey key, const T& value, bool settable = false);
    template <class T>
    void setArray(Object& object, PropertyKey key, const std::vector<T>& values);
    void changed(AudioObjectID object, AudioObjectPropertyAddress address, std::vector<Notification>& out);
    void refreshSystemLists(std::vector<Notification>& out);
    // Applies a change of the system object under the lock, refreshes its
    // lists and posts the resulting notifications after releasing it.
    template <class Change>
    void changeSystem(Change&& change) {
        std::vector<Notification> notifications;
        {
            std::lock_guard lock(mutex_);
            change();
            refreshSystemLists(notifications);
        }
        post(std::move(notifications));
    }
    void refreshEngineSources(DeviceState& device);
    void refreshAllEngineSources();
    void configureEngineFormat(DeviceState& device);
    void post(std::vector<Notification> notifications);
    AudioObjectID nextObjectID();

    // Faults and the call log: a status to answer instead of the call.
    std::optional<OSStatus> enter(CoreAudioCall call, AudioObjectID object, AudioObjectPropertySelector selector);
    OSStatus record(CoreAudioCall call, AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status);

    void stopEngineThread(Engine& engine);
    void runRealTime(std::shared_ptr<Engine> engine, uint64_t generation);
    // The IO engine of a device, none for an unknown one (takes the lock).
    std::shared_ptr<Engine> engineOf(AudioObjectID device) const;
    static void runCycle(Engine& engine, bool manual);

    const CoreAudioIOClock clock_;
    mutable std::mutex mutex_;
    AudioObjectID lastObjectID_ = kAudioObjectSystemObject;
    std::map<AudioObjectID, Object> objects_;
    std::map<AudioObjectID, std::shared_ptr<DeviceState>> devices_;
    std::map<AudioObjectID, std::shared_ptr<ProcessState>> processes_;
    std::map<AudioObjectID, std::shared_ptr<TapState>> taps_;
    std::vector<Listener> listeners_;
    std::vector<CoreAudioFault> faults_;
    std::vector<CoreAudioCallRecord> callLog_;
    std::set<std::string, std::less<>> unavailableSymbols_;
    CoreAudioProcessTapPermission permission_ = CoreAudioProcessTapPermission::granted;
    std::optional<AudioStreamBasicDescription> tapFormat_;
    std::optional<AudioStreamBasicDescription> aggregateFormat_;
    UInt32 aggregateBufferFrameSize_ = 512;
    AudioObjectID defaultInput_ = kAudioObjectUnknown;
    AudioObjectID defaultOutput_ = kAudioObjectUnknown;
    AudioObjectID defaultSystemOutput_ = kAudioObjectUnknown;
    std::unique_ptr<CaptureFoundation::SerialQueue> notificationQueue_;
};

}  // namespace CapturePlatform
