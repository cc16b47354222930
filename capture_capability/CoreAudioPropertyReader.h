#pragma once

// Reads of Core Audio properties shared by the catalogs and monitors: id
// arrays, fixed-size values, strings and the channel count of a stream
// configuration, each answering with the platform's status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/CoreAudioHAL.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureCapability::coreaudio_read {

using CapturePlatform::AudioObjectID;
using CapturePlatform::AudioObjectPropertyAddress;
using CapturePlatform::CoreAudioHAL;
using CapturePlatform::OSStatus;

inline AudioObjectPropertyAddress address(uint32_t selector,
                                          uint32_t scope = CapturePlatform::kAudioObjectPropertyScopeGlobal,
                                          uint32_t element = CapturePlatform::kAudioObjectPropertyElementMain) {
    return AudioObjectPropertyAddress{selector, scope, element};
}

// An array of 32-bit ids: the size query, then the ids into a zero-filled
// buffer; fewer than 4 bytes is an empty list. `sizeStatus` and
// `readStatus` tell which of the two calls failed (both noErr on success).
struct IDArrayRead {
    OSStatus sizeStatus = CapturePlatform::noErr;
    OSStatus readStatus = CapturePlatform::noErr;
    std::vector<uint32_t> ids;
};
IDArrayRead readIDArray(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address);

// A 4-byte value.
OSStatus readUInt32(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address, uint32_t& out);
// An 8-byte float value.
OSStatus readFloat64(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address, double& out);
// A string property; none when the read fails.
std::optional<std::string> readString(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address);

// The sum of the channels of every buffer of a stream configuration
// ('slay') in one scope, read into a zero-filled buffer of the reported
// size but at least 24 bytes; 0 when either query fails. A buffer count
// larger than what was read counts only the buffers present.
int64_t readChannelCount(CoreAudioHAL& hal, AudioObjectID device, uint32_t scope);

// "<text><status>)" : the catalogs' and monitors' form of a failed call.
std::string statusDetail(const char* text, OSStatus status);

// Takes over the listener queue of a monitor that goes away while Core
// Audio still holds a listener registered on it (its removal was refused):
// deliveries of that registration keep arriving there, so the queue stays
// for the rest of the process instead of being freed under them.
void keepListenerQueue(std::unique_ptr<CaptureFoundation::SerialQueue> queue);

}  // namespace CaptureCapability::coreaudio_read
