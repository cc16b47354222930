/*
 * Moves the acknowledged counter forward by compare-and-swap, so a smaller number arriving late
 * changes nothing.
 */
#include "CaptureClientCore/sources/AudioContinuityGate.h"

#include <algorithm>
#include <limits>

namespace CaptureClientCore {

void AudioContinuityGate::acknowledge(uint64_t sequence) {
    const auto target = static_cast<int64_t>(
        std::min<uint64_t>(sequence, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    int64_t current = acknowledgedSequence_.load();
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (current >= target) return;
        // A failed exchange reloads `current`, so the next round compares with the newest value.
        if (acknowledgedSequence_.compare_exchange_weak(current, target)) return;
    }
}

}  // namespace CaptureClientCore
