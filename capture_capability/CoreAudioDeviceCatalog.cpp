/*
 * Builds the list of audio devices by asking the Core Audio system object for device IDs and then
 * querying each ID for channels, names and transport. Raw answers go into a record, which
 * AudioDeviceMapper turns into an identity and then reduces to the final list. A failed
 * system-wide read throws, while a failed UID, name or transport read falls back to a substitute.
 * Nothing is cached between calls.
 */
#include "capture_capability/CoreAudioDeviceCatalog.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/AudioDeviceMapper.h"
#include "capture_capability/CoreAudioPropertyReader.h"

namespace CaptureCapability {

namespace cap = CapturePlatform;
namespace rd = coreaudio_read;

CoreAudioDeviceCatalog::CoreAudioDeviceCatalog(std::shared_ptr<cap::CoreAudioHAL> hal)
    : hal_(hal ? std::move(hal) : cap::CoreAudioHAL::system()) {}

std::optional<uint32_t> CoreAudioDeviceCatalog::readDefaultDeviceID(uint32_t selector) {
    uint32_t id = 0;
    const auto status = rd::readUInt32(*hal_, cap::kAudioObjectSystemObject, rd::address(selector), id);
    if (status != cap::noErr) {
        throw CaptureCapabilityError::audioDeviceUnavailable(rd::statusDetail("default device query failed (OSStatus ", status));
    }
    // A successful read can still yield the unknown object, which means no default device is set.
    // That is reported as none, so callers can tell it apart from a failed query, which throws.
    if (id == cap::kAudioObjectUnknown) return std::nullopt;
    return id;
}

std::optional<uint32_t> CoreAudioDeviceCatalog::defaultInputDeviceID() {
    return readDefaultDeviceID(cap::kAudioHardwarePropertyDefaultInputDevice);
}

std::vector<AudioDeviceIdentity> CoreAudioDeviceCatalog::devices() {
    auto list = rd::readIDArray(*hal_, cap::kAudioObjectSystemObject, rd::address(cap::kAudioHardwarePropertyDevices));
    if (list.sizeStatus != cap::noErr) {
        throw CaptureCapabilityError::audioDeviceUnavailable(
            rd::statusDetail("device list size query failed (OSStatus ", list.sizeStatus));
    }
    if (list.readStatus != cap::noErr) {
        throw CaptureCapabilityError::audioDeviceUnavailable(
            rd::statusDetail("device list query failed (OSStatus ", list.readStatus));
    }
    // Both defaults are read once before the loop, so each device is compared with the same pair.
    // If either read fails, the whole call throws.
    const auto defaultInput = readDefaultDeviceID(cap::kAudioHardwarePropertyDefaultInputDevice);
    const auto defaultOutput = readDefaultDeviceID(cap::kAudioHardwarePropertyDefaultOutputDevice);
    std::vector<AudioDeviceIdentity> mapped;
    mapped.reserve(list.ids.size());
    for (uint32_t id : list.ids) {
        CoreAudioDeviceRecord record;
        record.deviceID = id;
        record.inputChannels = rd::readChannelCount(*hal_, id, cap::kAudioObjectPropertyScopeInput);
        record.outputChannels = rd::readChannelCount(*hal_, id, cap::kAudioObjectPropertyScopeOutput);
        // An unreadable UID becomes an empty string, and an unreadable name is built from the ID,
        // for example "Core Audio device 42" for device 42.
        record.uid = rd::readString(*hal_, id, rd::address(cap::kAudioDevicePropertyDeviceUID)).value_or("");
        record.name = rd::readString(*hal_, id, rd::address(cap::kAudioObjectPropertyName))
                          .value_or("Core Audio device " + std::to_string(id));
        uint32_t transport = 0;
        // Zero is set again on failure, so the record does not depend on what a failed read left
        // in the variable.
        if (rd::readUInt32(*hal_, id, rd::address(cap::kAudioDevicePropertyTransportType), transport) != cap::noErr) {
            transport = 0;
        }
        record.transportType = transport;
        record.isDefaultInput = defaultInput && *defaultInput == id;
        record.isDefaultOutput = defaultOutput && *defaultOutput == id;
        mapped.push_back(AudioDeviceMapper::map(record));
    }
    return AudioDeviceMapper::selectableDevices(std::move(mapped));
}

}  // namespace CaptureCapability
