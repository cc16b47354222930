/*
 * Keeps a bounded list of anchors, each holding wall time minus placement or nothing where the
 * mapping is unknown. Recording and distrusting both add at the end; the lookup searches from the
 * newest anchor back.
 */
#include "CaptureClientCore/cues/PlatformFrameClock.h"

#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using CaptureFoundation::checkedAdd;
using CaptureFoundation::checkedSub;
using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

void PlatformFrameClock::append(Anchor anchor) {
    anchors_.push_back(anchor);
    if (anchors_.size() > maximumAnchors) {
        // Drops from the front, so a frame that ends before the oldest anchor left no longer has a
        // wall time.
        anchors_.erase(anchors_.begin(), anchors_.end() - static_cast<std::ptrdiff_t>(maximumAnchors));
    }
}

void PlatformFrameClock::record(int64_t placementMs, int64_t wallMs) {
    // An offset that does not fit is no mapping at all.
    auto offset = checkedSub(wallMs, placementMs);
    if (!offset) {
        markUntrusted(placementMs);
        return;
    }
    if (!anchors_.empty()) {
        const auto& last = anchors_.back();
        if (placementMs < last.placementMs) return;
        if (last.wallMinusPlacementMs) {
            // Compared with the stored anchor, not the previous sample, so slow drift adds up:
            // after offset 1000, 1015 is ignored and 1025 makes a new anchor.
            int64_t difference = saturatingSub(*offset, *last.wallMinusPlacementMs);
            if (difference >= -toleranceMs && difference <= toleranceMs) return;
        }
    }
    append(Anchor{placementMs, offset});
}

void PlatformFrameClock::markUntrusted(int64_t fromPlacementMs) {
    if (!anchors_.empty() && !anchors_.back().wallMinusPlacementMs &&
        anchors_.back().placementMs <= fromPlacementMs) {
        return;
    }
    append(Anchor{fromPlacementMs, std::nullopt});
}

std::optional<int64_t> PlatformFrameClock::wallStart(int64_t p) const {
    const int64_t end = saturatingAdd(p, PlatformSpeakerWire::frameMs);
    for (const auto& anchor : anchors_) {
        // One untrusted anchor inside the frame voids it, even when a trusted one follows within
        // the same frame.
        if (!anchor.wallMinusPlacementMs && anchor.placementMs >= p && anchor.placementMs < end) return std::nullopt;
    }
    for (auto it = anchors_.rbegin(); it != anchors_.rend(); ++it) {
        if (it->placementMs < end) {
            if (!it->wallMinusPlacementMs) return std::nullopt;
            return checkedAdd(p, *it->wallMinusPlacementMs);
        }
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore
