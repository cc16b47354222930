/*
 * Judges marker tones by comparing energies from a finished `PCMAnalysis` with a minimum in
 * decibels. Both evaluations get their energies from the same lookup, so an unmeasured frequency
 * is treated alike in each.
 */
#include "capture_capability/MarkerPresencePolicy.h"

namespace CaptureCapability {

double MarkerPresencePolicy::energy(int64_t markerFrequency, const PCMAnalysis& metrics) {
    auto it = metrics.markerEnergyDb.find(markerFrequency);
    // The floor reads as absent only while the minimum lies above it: with a minimum of -120 or
    // lower, an unmeasured marker counts as present.
    return it == metrics.markerEnergyDb.end() ? energyFloorDb : it->second;
}

MarkerPresenceDecision MarkerPresencePolicy::evaluate(const PCMAnalysis& metrics, int64_t markerFrequency,
                                                      double minimumMarkerDb) {
    const double measured = energy(markerFrequency, metrics);
    if (measured >= minimumMarkerDb) return MarkerPresenceDecision::present();
    return MarkerPresenceDecision::missing(markerFrequency, measured);
}

ExclusionDecision ExclusionPolicy::evaluate(const std::string& selectedApplication, const PCMAnalysis& metrics,
                                            int64_t selectedMarkerFrequency, int64_t excludedMarkerFrequency,
                                            double minimumMarkerDb) {
    const double selected = MarkerPresencePolicy::energy(selectedMarkerFrequency, metrics);
    // Negated on purpose: `selected < minimumMarkerDb` is false for a NaN and would let it
    // through.
    if (!(selected >= minimumMarkerDb)) {
        return ExclusionDecision::selectedMarkerMissing(selectedApplication, selectedMarkerFrequency);
    }
    const double excluded = MarkerPresencePolicy::energy(excludedMarkerFrequency, metrics);
    // Reaching the minimum already counts as detected: at a minimum of -50, -50 fails and -50.1
    // passes.
    if (!(excluded < minimumMarkerDb)) {
        return ExclusionDecision::excludedMarkerDetected(selectedApplication, excludedMarkerFrequency);
    }
    return ExclusionDecision::pass();
}

}  // namespace CaptureCapability
