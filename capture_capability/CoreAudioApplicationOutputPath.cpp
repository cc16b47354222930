/*
 * Finds the output devices an application's processes use, and estimates the delay of an audio
 * route in milliseconds. The provider resolves the application to a process group through the
 * catalog, reads each process's devices and returns both lists in a snapshot. The estimator takes
 * an input device and a list of output devices, and adds the input delay, the largest output delay
 * and an acoustic allowance. Failed Core Audio reads throw audioDeviceUnavailable, except those of
 * latency and safety offset, which count as 0.
 */
#include "capture_capability/CoreAudioApplicationOutputPath.h"

#include <algorithm>
#include <cmath>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/CoreAudioPropertyReader.h"

namespace CaptureCapability {

namespace cap = CapturePlatform;
namespace rd = coreaudio_read;

namespace {

// The canonical form for id lists here: sorting brings equal ids together so that std::unique can
// remove them.
std::vector<uint32_t> uniqueAscending(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// (latency + safety offset + buffer frames) / rate in milliseconds; 0 for
// a rate that is not above 0.
double pathMilliseconds(cap::CoreAudioHAL& hal, uint32_t deviceID, uint32_t scope) {
    // Latency and safety offset are optional parts of the sum. A failed read sets the value back
    // to 0, so nothing the call may have left in it is counted.
    uint32_t latency = 0;
    if (rd::readUInt32(hal, deviceID, rd::address(cap::kAudioDevicePropertyLatency, scope), latency) != cap::noErr) {
        latency = 0;
    }
    uint32_t safety = 0;
    if (rd::readUInt32(hal, deviceID, rd::address(cap::kAudioDevicePropertySafetyOffset, scope), safety) != cap::noErr) {
        safety = 0;
    }
    // Buffer size and sample rate are required, unlike the two values above: without either there
    // is no usable estimate, so a failure ends it with the status in the message.
    uint32_t buffer = 0;
    if (auto status = rd::readUInt32(hal, deviceID, rd::address(cap::kAudioDevicePropertyBufferFrameSize), buffer);
        status != cap::noErr) {
        throw CaptureCapabilityError::audioDeviceUnavailable(rd::statusDetail("route latency lookup failed (OSStatus ", status));
    }
    double rate = 0;
    if (auto status = rd::readFloat64(hal, deviceID, rd::address(cap::kAudioDevicePropertyNominalSampleRate), rate);
        status != cap::noErr) {
        throw CaptureCapabilityError::audioDeviceUnavailable(
            rd::statusDetail("route sample-rate lookup failed (OSStatus ", status));
    }
    // Written as a negated comparison so that a NaN rate also returns 0 and never reaches the
    // division.
    if (!(rate > 0)) return 0;
    // Three 32-bit values summed in 64 bits cannot overflow.
    const uint64_t frames = uint64_t{latency} + uint64_t{safety} + uint64_t{buffer};
    // For example, 300 latency, 180 safety and 480 buffer frames make 960, which at 48000 Hz is 20
    // ms.
    return static_cast<double>(frames) / rate * 1000.0;
}

}  // namespace

// Because both lists are put in canonical form, the order in which processes and devices were
// found does not show in the snapshot.
CoreAudioOutputPathSnapshot::CoreAudioOutputPathSnapshot(std::vector<uint32_t> processObjectIDs,
                                                         std::vector<uint32_t> outputDeviceIDs)
    : processObjectIDs_(uniqueAscending(std::move(processObjectIDs))),
      outputDeviceIDs_(uniqueAscending(std::move(outputDeviceIDs))) {}

CoreAudioApplicationOutputPathProvider::CoreAudioApplicationOutputPathProvider(
    ApplicationProvider application, std::shared_ptr<CapturableApplicationCatalog> processCatalog,
    std::shared_ptr<cap::CoreAudioHAL> hal)
    : application_(std::move(application)),
      processCatalog_(std::move(processCatalog)),
      hal_(hal ? std::move(hal) : cap::CoreAudioHAL::system()) {}

// Wraps a copy of the fixed identity in a provider, so both constructors share one path.
CoreAudioApplicationOutputPathProvider::CoreAudioApplicationOutputPathProvider(
    AudioApplicationIdentity application, std::shared_ptr<CapturableApplicationCatalog> processCatalog,
    std::shared_ptr<cap::CoreAudioHAL> hal)
    : CoreAudioApplicationOutputPathProvider([application] { return application; }, std::move(processCatalog),
                                             std::move(hal)) {}

std::shared_ptr<CoreAudioApplicationOutputPathProvider> CoreAudioApplicationOutputPathProvider::forBundleIdentifier(
    std::string bundleIdentifier, std::shared_ptr<CapturableApplicationCatalog> processCatalog,
    std::shared_ptr<cap::CoreAudioHAL> hal) {
    return std::make_shared<CoreAudioApplicationOutputPathProvider>(
        ApplicationProvider([bundleIdentifier] {
            // The bundle identifier fills both of the first two arguments, and the scope is
            // browserProcessGroup whatever identifier is passed.
            return AudioApplicationIdentity(bundleIdentifier, bundleIdentifier, AudioApplicationScope::browserProcessGroup);
        }),
        std::move(processCatalog), std::move(hal));
}

std::vector<uint32_t> CoreAudioApplicationOutputPathProvider::readOutputDeviceIDs(uint32_t processObjectID) {
    auto read = rd::readIDArray(*hal_, processObjectID,
                                rd::address(cap::kAudioProcessPropertyDevices, cap::kAudioObjectPropertyScopeOutput));
    // The size lookup is checked before the read itself, so each stage fails with its own message.
    if (read.sizeStatus != cap::noErr) {
        throw CaptureCapabilityError::audioDeviceUnavailable(
            rd::statusDetail("meeting output route size lookup failed (OSStatus ", read.sizeStatus));
    }
    if (read.readStatus != cap::noErr) {
        throw CaptureCapabilityError::audioDeviceUnavailable(
            rd::statusDetail("meeting output route lookup failed (OSStatus ", read.readStatus));
    }
    // Id 0 is Core Audio's unknown object, not a device, so it is removed before the ids are used.
    std::erase(read.ids, 0u);
    return read.ids;
}

CoreAudioOutputPathSnapshot CoreAudioApplicationOutputPathProvider::currentOutputPath() {
    // The provider is asked again on each call, so a changed selection takes effect at the next
    // snapshot.
    const AudioApplicationIdentity identity = application_();
    const ProcessGroup group = processCatalog_->applicationProcessGroup(identity);
    std::vector<uint32_t> processes = group.objectIDs();
    std::vector<uint32_t> devices;
    // Processes sharing a device add its id repeatedly; the snapshot's constructor removes the
    // repeats. A failed read for one process throws out of the whole call, so no partial list is
    // returned.
    for (uint32_t process : processes) {
        auto ids = readOutputDeviceIDs(process);
        devices.insert(devices.end(), ids.begin(), ids.end());
    }
    return CoreAudioOutputPathSnapshot(std::move(processes), std::move(devices));
}

int64_t CoreAudioRouteLatencyEstimate::totalMilliseconds() const {
    const double sum = inputMilliseconds + outputMilliseconds + acousticAllowanceMilliseconds;
    // NaN is tested first because it would fail both comparisons below and reach std::lround,
    // whose result for it is unspecified. The bounds then catch infinities and huge sums before
    // rounding; a sum of 32.5 gives 33.
    if (std::isnan(sum)) return 0;
    if (sum >= 500.0) return 500;
    if (sum <= 0.0) return 0;
    return std::clamp<int64_t>(std::lround(sum), 0, 500);
}

CoreAudioRouteLatencyEstimate CoreAudioRouteLatencyEstimator::estimate(cap::CoreAudioHAL& hal, uint32_t inputDeviceID,
                                                                       const std::vector<uint32_t>& outputDeviceIDs) {
    std::vector<uint32_t> outputs = uniqueAscending(outputDeviceIDs);
    // With no output devices given, the system's default output stands in. If that is unknown too,
    // the list stays empty and the output part is 0.
    if (outputs.empty()) {
        uint32_t defaultOutput = 0;
        if (auto status = rd::readUInt32(hal, cap::kAudioObjectSystemObject,
                                         rd::address(cap::kAudioHardwarePropertyDefaultOutputDevice), defaultOutput);
            status != cap::noErr) {
            throw CaptureCapabilityError::audioDeviceUnavailable(
                rd::statusDetail("default output latency lookup failed (OSStatus ", status));
        }
        if (defaultOutput != cap::kAudioObjectUnknown) outputs.push_back(defaultOutput);
    }
    CoreAudioRouteLatencyEstimate estimate;
    estimate.inputMilliseconds = pathMilliseconds(hal, inputDeviceID, cap::kAudioObjectPropertyScopeInput);
    // The slowest output decides, not the sum: devices at 12 ms and 20 ms give 20.
    double largest = 0;
    for (uint32_t device : outputs) {
        largest = std::max(largest, pathMilliseconds(hal, device, cap::kAudioObjectPropertyScopeOutput));
    }
    estimate.outputMilliseconds = largest;
    estimate.acousticAllowanceMilliseconds = acousticAllowanceMilliseconds;
    return estimate;
}

SystemAudioRouteLatencyEstimator::SystemAudioRouteLatencyEstimator(std::shared_ptr<cap::CoreAudioHAL> hal)
    : hal_(hal ? std::move(hal) : cap::CoreAudioHAL::system()) {}

int64_t SystemAudioRouteLatencyEstimator::estimateDelayMilliseconds(uint32_t inputDeviceID,
                                                                    const std::vector<uint32_t>& outputDeviceIDs) {
    return CoreAudioRouteLatencyEstimator::estimate(*hal_, inputDeviceID, outputDeviceIDs).totalMilliseconds();
}

}  // namespace CaptureCapability
