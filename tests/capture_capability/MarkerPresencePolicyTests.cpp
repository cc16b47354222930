/*
 * Checks two decisions made from marker levels: whether one frequency reaches a minimum level, and
 * whether a selected marker is there while an excluded one is not. withMarkers builds the analysis
 * straight from a map of frequency to decibels, so no audio has to be analysed first. The tests
 * compare whole decision objects, so the frequency, level or label carried by a decision must
 * match as well as its kind.
 */
#include <gtest/gtest.h>

#include <limits>

#include "capture_capability/MarkerPresencePolicy.h"

using namespace CaptureCapability;

namespace {

PCMAnalysis withMarkers(std::map<int64_t, double> energies) {
    PCMAnalysis analysis;
    analysis.markerEnergyDb = std::move(energies);
    return analysis;
}

}  // namespace

TEST(MarkerPresencePolicyTest, Presence) {
    const auto metrics = withMarkers({{1000, -30.0}, {2000, -60.0}});
    EXPECT_EQ(MarkerPresencePolicy::evaluate(metrics, 1000, -30.0), MarkerPresenceDecision::present());  // inclusive
    EXPECT_EQ(MarkerPresencePolicy::evaluate(metrics, 2000, -40.0), MarkerPresenceDecision::missing(2000, -60.0));
    // A frequency without an entry is judged as -120 dB. That is below -40, so it is missing, but
    // it reaches a minimum of -120 because the comparison is inclusive.
    EXPECT_EQ(MarkerPresencePolicy::evaluate(metrics, 3000, -40.0), MarkerPresenceDecision::missing(3000, -120.0));
    EXPECT_EQ(MarkerPresencePolicy::evaluate(metrics, 3000, -120.0), MarkerPresenceDecision::present());
    const auto nan = withMarkers({{1000, std::numeric_limits<double>::quiet_NaN()}});
    // NaN is unequal even to itself, so the test only asks that the answer is not "present".
    EXPECT_NE(MarkerPresencePolicy::evaluate(nan, 1000, -40.0), MarkerPresenceDecision::present());
}

TEST(ExclusionPolicyTest, Decisions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::map<int64_t, double> energies;
        int64_t selected;
        int64_t excluded;
        double minimum;
        ExclusionDecision expected;
    };
    // The selected marker is judged before the excluded one. With nothing measured and a minimum
    // of -120, both count as present at -120, so the exclusion fails. NaN never leads to a pass:
    // it makes a selected marker missing and an excluded one detected.
    const Case cases[] = {
        {"pass", {{1000, -20}, {2000, -80}}, 1000, 2000, -40, ExclusionDecision::pass()},
        {"both present", {{1000, -20}, {2000, -20}}, 1000, 2000, -40, ExclusionDecision::excludedMarkerDetected("Zoom", 2000)},
        {"excluded exactly at minimum", {{1000, -20}, {2000, -40}}, 1000, 2000, -40,
         ExclusionDecision::excludedMarkerDetected("Zoom", 2000)},
        {"selected missing first", {{1000, -80}, {2000, -20}}, 1000, 2000, -40,
         ExclusionDecision::selectedMarkerMissing("Zoom", 1000)},
        {"nothing measured", {}, 1000, 2000, -40, ExclusionDecision::selectedMarkerMissing("Zoom", 1000)},
        {"nothing measured, floor minimum", {}, 1000, 2000, -120, ExclusionDecision::excludedMarkerDetected("Zoom", 2000)},
        {"same frequency", {{1000, -20}}, 1000, 1000, -40, ExclusionDecision::excludedMarkerDetected("Zoom", 1000)},
        {"selected NaN", {{1000, nan}}, 1000, 2000, -40, ExclusionDecision::selectedMarkerMissing("Zoom", 1000)},
        {"excluded NaN", {{1000, -20}, {2000, nan}}, 1000, 2000, -40, ExclusionDecision::excludedMarkerDetected("Zoom", 2000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExclusionPolicy::evaluate("Zoom", withMarkers(c.energies), c.selected, c.excluded, c.minimum), c.expected)
            << c.name;
    }
}
