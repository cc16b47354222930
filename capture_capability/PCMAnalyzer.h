#pragma once

// Measures a block of float samples for capture-quality checks: level,
// silence, dropouts in the middle of the signal, and the strength of given
// marker tones (Goertzel). A pure function.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace CaptureCapability {

struct PCMAnalysis {
    int64_t sampleCount = 0;
    int64_t nonZeroSampleCount = 0;      // magnitude above 0.000001
    double rms = 0;
    double peak = 0;
    int64_t zeroRunCount = 0;            // maximal runs of silent samples
    int64_t longestZeroRunSamples = 0;
    int64_t midSignalDropoutCount = 0;   // silent runs touching neither end, at least the minimum long
    std::map<int64_t, double> markerEnergyDb;  // level in dB per requested marker frequency (Hz)

    bool operator==(const PCMAnalysis&) const = default;
};

class PCMAnalyzer {
public:
    PCMAnalyzer() = delete;

    // Frequencies at or beyond half the rate (integer division), 0 or
    // negative, and every frequency of an empty block map to -120 dB; a
    // silent block gives -240 dB for the frequencies in range.
    static PCMAnalysis analyze(std::span<const float> samples, int64_t sampleRate,
                               const std::vector<int64_t>& markerFrequencies, int64_t minimumDropoutMilliseconds);
};

}  // namespace CaptureCapability
