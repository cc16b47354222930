#pragma once

// The Core Audio HAL as the capture capability calls it: audio objects and
// their properties, property listener blocks delivered on serial queues,
// process taps (whose two entry points are found by name at run time),
// tap-only aggregate devices and IO procedures run on a real-time thread.
//
// Every call answers with an OSStatus as the platform does. The process has
// one installed HAL (`CoreAudioHAL::system()`), by default an in-process
// machine with a built-in output and input device (InProcessCoreAudioHAL);
// tests install their own or pass one to the components they build.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/coreaudio/CATapDescription.h"
#include "platform/coreaudio/CFPropertyList.h"
#include "platform/coreaudio/CoreAudioTypes.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CapturePlatform {

class CoreAudioHAL;

// Entry points that exist only on systems with process taps; callers find
// them by name through `CoreAudioHAL::lookupSymbol`.
inline constexpr std::string_view kAudioHardwareCreateProcessTapSymbol = "AudioHardwareCreateProcessTap";
inline constexpr std::string_view kAudioHardwareDestroyProcessTapSymbol = "AudioHardwareDestroyProcessTap";

using AudioHardwareCreateProcessTapFunction =
    std::function<OSStatus(const CATapDescription* inDescription, AudioObjectID* outTapID)>;
using AudioHardwareDestroyProcessTapFunction = std::function<OSStatus(AudioObjectID inTapID)>;
using CoreAudioSymbol = std::variant<AudioHardwareCreateProcessTapFunction, AudioHardwareDestroyProcessTapFunction>;

// Keys of an aggregate device's description dictionary.
inline constexpr std::string_view kAudioAggregateDeviceNameKey = "name";
inline constexpr std::string_view kAudioAggregateDeviceUIDKey = "uid";
inline constexpr std::string_view kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr std::string_view kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr std::string_view kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr std::string_view kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr std::string_view kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr std::string_view kAudioAggregateDeviceTapListKey = "taps";
inline constexpr std::string_view kAudioSubTapUIDKey = "uid";
inline constexpr std::string_view kAudioSubTapDriftCompensationKey = "drift";

class CoreAudioHAL {
public:
    virtual ~CoreAudioHAL() = default;

    // The process's HAL: the installed one, or the default in-process machine.
    static std::shared_ptr<CoreAudioHAL> system();
    // Replaces the process's HAL; none goes back to a fresh default machine.
    static void install(std::shared_ptr<CoreAudioHAL> hal);

    // ---- Properties ----
    virtual Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) = 0;
    virtual OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                   Boolean* outIsSettable) = 0;
    virtual OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                                    UInt32* outDataSize) = 0;
    // Fixed-size and array properties: copies up to *ioDataSize bytes and
    // sets *ioDataSize to what was written. Too small a size for a
    // fixed-size value is kAudioHardwareBadPropertySizeError.
    virtual OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                UInt32 inQualifierDataSize, const void* inQualifierData,
                                                UInt32* ioDataSize, void* outData) = 0;
    virtual OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                UInt32 inQualifierDataSize, const void* inQualifierData,
                                                UInt32 inDataSize, const void* inData) = 0;
    // String-valued properties (names, UIDs, bundle identifiers): the
    // platform hands out a CFString; the stand-in gives its UTF-8 text.
    virtual OSStatus AudioObjectGetPropertyString(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                  std::string* outValue) = 0;

    // ---- Listeners ----
    // The block runs on `inQueue` (the HAL's own notification queue when
    // null; a given queue must outlive the registration) each time one of
    // the addressed properties changes. Wildcards match any selector, scope
    // or element. Removal takes the same block (pointer identity); a block
    // removed before its notification ran is not called.
    virtual OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                                         const AudioObjectPropertyAddress* inAddress,
                                                         CaptureFoundation::SerialQueue* inQueue,
                                                         AudioObjectPropertyListenerBlock inListener) = 0;
    virtual OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                            const AudioObjectPropertyAddress* inAddress,
                                                            CaptureFoundation::SerialQueue* inQueue,
                                                            AudioObjectPropertyListenerBlock inListener) = 0;

    // ---- Aggregate devices ----
    virtual OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& inDescription,
                                                        AudioObjectID* outDeviceID) = 0;
    virtual OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) = 0;

    // ---- IO ----
    virtual OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                               AudioDeviceIOProcID* outIOProcID) = 0;
    // After it returns the procedure is never called again.
    virtual OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) = 0;
    virtual OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) = 0;
    // Waits for a cycle in progress unless called on the device's IO thread.
    virtual OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) = 0;

    // ---- Symbols ----
    // dlsym(RTLD_DEFAULT, name) of the running process: the entry point
    // of that name, or none when the system does not have it.
    virtual std::optional<CoreAudioSymbol> lookupSymbol(std::string_view name) = 0;
};

// The typed entry point of a symbol, or none when it does not resolve (or
// resolves to another kind of entry point).
template <class Function>
std::optional<Function> resolveCoreAudioSymbol(CoreAudioHAL& hal, std::string_view name) {
    std::optional<CoreAudioSymbol> symbol = hal.lookupSymbol(name);
    if (!symbol) return std::nullopt;
    if (auto* function = std::get_if<Function>(&*symbol)) return *function;
    return std::nullopt;
}

// Reads a fixed-size property value of type T; the status of the read.
template <class T>
OSStatus readCoreAudioProperty(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address, T& out) {
    UInt32 size = sizeof(T);
    return hal.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &out);
}

}  // namespace CapturePlatform
