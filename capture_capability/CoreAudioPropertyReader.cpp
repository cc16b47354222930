/*
 * Reads Core Audio properties through a `CoreAudioHAL` the caller passes in. Variable-size
 * properties take two calls, a size query and then the data, and the answer can differ between
 * them, so both such readers bound what they use by the buffer they allocated. Failures come back
 * as a status, an empty optional or a zero count, not as exceptions thrown here. Apart from the
 * store of kept listener queues, nothing is remembered between calls.
 */
#include "capture_capability/CoreAudioPropertyReader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/async/SerialQueue.h"

namespace CaptureCapability::coreaudio_read {

namespace cap = CapturePlatform;

IDArrayRead readIDArray(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address) {
    IDArrayRead result;
    cap::UInt32 size = 0;
    result.sizeStatus = hal.AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
    if (result.sizeStatus != cap::noErr) return result;
    // Returns with both statuses still noErr, so a caller tells an empty list from a failed query
    // by the statuses, not by `ids`.
    if (size < sizeof(uint32_t)) return result;
    std::vector<uint32_t> ids(size / sizeof(uint32_t), 0);
    cap::UInt32 ioSize = static_cast<cap::UInt32>(ids.size() * sizeof(uint32_t));
    result.readStatus = hal.AudioObjectGetPropertyData(object, &address, 0, nullptr, &ioSize, ids.data());
    if (result.readStatus != cap::noErr) return result;
    // The second call writes back the bytes it delivered, which may be fewer if the list shrank in
    // between. Without the trim, leftover zeros would pass as ids: 12 bytes reported and 8
    // delivered leaves two ids, not three.
    ids.resize(std::min<size_t>(ids.size(), ioSize / sizeof(uint32_t)));
    result.ids = std::move(ids);
    return result;
}

OSStatus readUInt32(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address, uint32_t& out) {
    uint32_t value = 0;
    cap::UInt32 size = sizeof(value);
    const OSStatus status = hal.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    // On failure `out` keeps the caller's value, so a default set beforehand survives.
    if (status == cap::noErr) out = value;
    return status;
}

OSStatus readFloat64(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address, double& out) {
    double value = 0;
    cap::UInt32 size = sizeof(value);
    const OSStatus status = hal.AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    if (status == cap::noErr) out = value;
    return status;
}

std::optional<std::string> readString(CoreAudioHAL& hal, AudioObjectID object, AudioObjectPropertyAddress address) {
    std::string value;
    if (hal.AudioObjectGetPropertyString(object, &address, &value) != cap::noErr) return std::nullopt;
    return value;
}

int64_t readChannelCount(CoreAudioHAL& hal, AudioObjectID device, uint32_t scope) {
    const auto where = address(cap::kAudioDevicePropertyStreamConfiguration, scope);
    cap::UInt32 size = 0;
    if (hal.AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size) != cap::noErr) return 0;
    constexpr size_t kMinimum = 24;
    const size_t capacity = std::max<size_t>(size, kMinimum);
    // Zero-filled and aligned for the buffer list's pointers.
    std::vector<std::max_align_t> storage((capacity + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    std::memset(storage.data(), 0, storage.size() * sizeof(std::max_align_t));
    cap::UInt32 ioSize = static_cast<cap::UInt32>(capacity);
    if (hal.AudioObjectGetPropertyData(device, &where, 0, nullptr, &ioSize, storage.data()) != cap::noErr) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
    uint32_t bufferCount = 0;
    std::memcpy(&bufferCount, bytes, sizeof(bufferCount));
    const size_t header = offsetof(cap::AudioBufferList, mBuffers);
    // Bounds the loop by the allocation, whatever count the data claims. With an 8-byte header and
    // 16-byte buffers, a capacity of 40 holds two, so a claimed count of 3 reads two. Entries the
    // call left unfilled are still zero and add no channels.
    const size_t present = capacity > header ? (capacity - header) / sizeof(cap::AudioBuffer) : 0;
    const size_t counted = std::min<size_t>(bufferCount, present);
    int64_t channels = 0;
    for (size_t index = 0; index < counted; ++index) {
        cap::AudioBuffer buffer;
        std::memcpy(&buffer, bytes + header + index * sizeof(cap::AudioBuffer), sizeof(buffer));
        channels += buffer.mNumberChannels;
    }
    return channels;
}

// The caller's text must bring the opening parenthesis: "read failed (" with -50 gives "read
// failed (-50)".
std::string statusDetail(const char* text, OSStatus status) {
    return std::string(text) + std::to_string(status) + ")";
}

void keepListenerQueue(std::unique_ptr<CaptureFoundation::SerialQueue> queue) {
    if (!queue) return;
    // Never destroyed, not even at exit: a delivery may still be on its way.
    static std::mutex* const lock = new std::mutex;
    // Growing the vector moves only the owning pointers, so each queue keeps its address while
    // deliveries still use it.
    static auto* const kept = new std::vector<std::unique_ptr<CaptureFoundation::SerialQueue>>;
    std::lock_guard guard(*lock);
    kept->push_back(std::move(queue));
}

}  // namespace CaptureCapability::coreaudio_read
