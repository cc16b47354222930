#pragma once

// Where the selected meeting application's sound leaves the computer, and
// how long it takes to come back into the microphone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_capability/CapturableApplicationCatalog.h"
#include "platform/coreaudio/CoreAudioHAL.h"

namespace CaptureCapability {

// Both lists without duplicates and ascending, whatever order Core Audio
// reported, so that two snapshots of one route compare equal.
class CoreAudioOutputPathSnapshot {
public:
    CoreAudioOutputPathSnapshot(std::vector<uint32_t> processObjectIDs, std::vector<uint32_t> outputDeviceIDs);

    const std::vector<uint32_t>& processObjectIDs() const { return processObjectIDs_; }
    const std::vector<uint32_t>& outputDeviceIDs() const { return outputDeviceIDs_; }
    bool operator==(const CoreAudioOutputPathSnapshot&) const = default;

private:
    std::vector<uint32_t> processObjectIDs_;
    std::vector<uint32_t> outputDeviceIDs_;
};

struct CoreAudioAcousticOutputDevice {
    uint32_t deviceID = 0;
    uint32_t isAlive = 0;     // non-zero: alive
    double sampleRate = 0;    // positive and finite
    uint32_t bufferFrames = 0;
    std::optional<uint32_t> latencyFrames;       // none: the device lacks the property
    std::optional<uint32_t> safetyOffsetFrames;  // none: the device lacks the property
    std::map<uint32_t, uint32_t> dataSources;    // by element (0 main, then each output channel)

    bool operator==(const CoreAudioAcousticOutputDevice&) const = default;
};

struct CoreAudioOutputRouteObservation {
    CoreAudioOutputPathSnapshot path;
    std::vector<CoreAudioAcousticOutputDevice> devices;

    bool operator==(const CoreAudioOutputRouteObservation&) const = default;
};

class AudioOutputPathProviding {
public:
    virtual ~AudioOutputPathProviding() = default;
    virtual CoreAudioOutputPathSnapshot currentOutputPath() = 0;
};

class AudioRouteLatencyEstimating {
public:
    virtual ~AudioRouteLatencyEstimating() = default;
    virtual int64_t estimateDelayMilliseconds(uint32_t inputDeviceID, const std::vector<uint32_t>& outputDeviceIDs) = 0;
};

// The output devices the application's processes play to, read afresh at
// every call for the application the closure names now.
class CoreAudioApplicationOutputPathProvider final : public AudioOutputPathProviding {
public:
    using ApplicationProvider = std::function<AudioApplicationIdentity()>;

    CoreAudioApplicationOutputPathProvider(ApplicationProvider application,
                                           std::shared_ptr<CapturableApplicationCatalog> processCatalog,
                                           std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);
    CoreAudioApplicationOutputPathProvider(AudioApplicationIdentity application,
                                           std::shared_ptr<CapturableApplicationCatalog> processCatalog,
                                           std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);
    // The identity made at each call from the bundle identifier (normalized
    // scope, the bundle identifier as name).
    static std::shared_ptr<CoreAudioApplicationOutputPathProvider> forBundleIdentifier(
        std::string bundleIdentifier, std::shared_ptr<CapturableApplicationCatalog> processCatalog,
        std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);

    // Throws the catalog's failures unchanged, or audioDeviceUnavailable
    // ("meeting output route size lookup failed (OSStatus ", "meeting
    // output route lookup failed (OSStatus ") for the first process object
    // that cannot be read.
    CoreAudioOutputPathSnapshot currentOutputPath() override;

private:
    std::vector<uint32_t> readOutputDeviceIDs(uint32_t processObjectID);

    const ApplicationProvider application_;
    const std::shared_ptr<CapturableApplicationCatalog> processCatalog_;
    const std::shared_ptr<CapturePlatform::CoreAudioHAL> hal_;
};

struct CoreAudioRouteLatencyEstimate {
    double inputMilliseconds = 0;
    double outputMilliseconds = 0;
    double acousticAllowanceMilliseconds = 0;

    bool operator==(const CoreAudioRouteLatencyEstimate&) const = default;

    // The sum rounded halves away from zero, within 0 through 500.
    int64_t totalMilliseconds() const;
};

class CoreAudioRouteLatencyEstimator {
public:
    CoreAudioRouteLatencyEstimator() = delete;

    static constexpr double acousticAllowanceMilliseconds = 5;

    // Input delay of the input device, the largest output delay of the
    // given devices (or of the default output when none are given), and
    // the acoustic allowance. Throws audioDeviceUnavailable ("route latency
    // lookup failed (OSStatus ", "route sample-rate lookup failed (OSStatus ",
    // "default output latency lookup failed (OSStatus ").
    static CoreAudioRouteLatencyEstimate estimate(CapturePlatform::CoreAudioHAL& hal, uint32_t inputDeviceID,
                                                  const std::vector<uint32_t>& outputDeviceIDs);
};

class SystemAudioRouteLatencyEstimator final : public AudioRouteLatencyEstimating {
public:
    explicit SystemAudioRouteLatencyEstimator(std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);
    int64_t estimateDelayMilliseconds(uint32_t inputDeviceID, const std::vector<uint32_t>& outputDeviceIDs) override;

private:
    const std::shared_ptr<CapturePlatform::CoreAudioHAL> hal_;
};

}  // namespace CaptureCapability
