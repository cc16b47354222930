#pragma once

// Rules that judge captured audio for marker tones: whether one marker is
// present, and whether the selected application's marker is present while
// an excluded process's marker is absent. Pure; for the desktop app's
// capture checks.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "capture_capability/PCMAnalyzer.h"

namespace CaptureCapability {

// The Core Audio process objects to leave out of the echo-reference tap.
class AECReferenceExclusionProviding {
public:
    virtual ~AECReferenceExclusionProviding() = default;
    virtual std::vector<uint32_t> currentProcessObjectIDs() = 0;
};

struct MarkerPresenceDecision {
    struct Missing {
        int64_t markerFrequency = 0;
        double measuredEnergyDb = 0;
        bool operator==(const Missing&) const = default;
    };
    struct Present {
        bool operator==(const Present&) const = default;
    };
    std::variant<Missing, Present> value;

    static MarkerPresenceDecision missing(int64_t markerFrequency, double measuredEnergyDb) {
        return {Missing{markerFrequency, measuredEnergyDb}};
    }
    static MarkerPresenceDecision present() { return {Present{}}; }
    bool operator==(const MarkerPresenceDecision&) const = default;
};

struct ExclusionDecision {
    struct SelectedMarkerMissing {
        std::string application;
        int64_t markerFrequency = 0;
        bool operator==(const SelectedMarkerMissing&) const = default;
    };
    struct ExcludedMarkerDetected {
        std::string application;
        int64_t markerFrequency = 0;
        bool operator==(const ExcludedMarkerDetected&) const = default;
    };
    struct Pass {
        bool operator==(const Pass&) const = default;
    };
    std::variant<SelectedMarkerMissing, ExcludedMarkerDetected, Pass> value;

    static ExclusionDecision selectedMarkerMissing(std::string application, int64_t markerFrequency) {
        return {SelectedMarkerMissing{std::move(application), markerFrequency}};
    }
    static ExclusionDecision excludedMarkerDetected(std::string application, int64_t markerFrequency) {
        return {ExcludedMarkerDetected{std::move(application), markerFrequency}};
    }
    static ExclusionDecision pass() { return {Pass{}}; }
    bool operator==(const ExclusionDecision&) const = default;
};

class MarkerPresencePolicy {
public:
    MarkerPresencePolicy() = delete;

    // What an unmeasured frequency counts as.
    static constexpr double energyFloorDb = -120.0;

    static double energy(int64_t markerFrequency, const PCMAnalysis& metrics);
    // Present when the energy reaches the minimum (inclusive); a NaN never does.
    static MarkerPresenceDecision evaluate(const PCMAnalysis& metrics, int64_t markerFrequency, double minimumMarkerDb);
};

class ExclusionPolicy {
public:
    ExclusionPolicy() = delete;

    // The selected marker first (a NaN counts as missing), then the excluded
    // one (a NaN counts as detected).
    static ExclusionDecision evaluate(const std::string& selectedApplication, const PCMAnalysis& metrics,
                                      int64_t selectedMarkerFrequency, int64_t excludedMarkerFrequency,
                                      double minimumMarkerDb);
};

}  // namespace CaptureCapability
