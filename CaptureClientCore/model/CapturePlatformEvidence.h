#pragma once

// Which participant slots spoke in one 100 ms frame, and how far the cue
// source can be trusted. Rides on meeting-audio frames as
// "platformEvidence".

#include <cstdint>
#include <optional>
#include <vector>

#include "CaptureClientCore/model/PlatformSurface.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// One change of a slot's speaking state inside a frame. No checks of its
// own: the evidence that holds it enforces the limits.
struct CapturePlatformTransition {
    int64_t slot = 0;
    bool on = false;   // starts (true) or stops (false) speaking
    int64_t atMs = 0;  // milliseconds from the start of the frame

    bool operator==(const CapturePlatformTransition&) const = default;

    // "slot", "on", "atMs", all required.
    static CapturePlatformTransition fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CapturePlatformEvidence {
    int64_t v = 1;  // format version
    int64_t lagFrames = 0;  // the frame described lies this many frames back
    PlatformSurface surface = PlatformSurface::meetWeb;
    PlatformCueHealth health = PlatformCueHealth::ok;
    std::vector<int64_t> active;  // speaking slots, strictly ascending
    std::vector<CapturePlatformTransition> transitions;  // non-decreasing atMs

    bool operator==(const CapturePlatformEvidence&) const = default;

    // The evidence with v = 1, or nothing when the values break a rule.
    static std::optional<CapturePlatformEvidence> make(int64_t lagFrames, PlatformSurface surface,
                                                       PlatformCueHealth health, std::vector<int64_t> active,
                                                       std::vector<CapturePlatformTransition> transitions);

    // lagFrames 0 to 10; at most 16 active slots, each 0 to 255 and strictly
    // ascending; at most 32 transitions, slots 0 to 255, atMs 0 to 99 and
    // non-decreasing.
    static bool isValid(int64_t lagFrames, const std::vector<int64_t>& active,
                        const std::vector<CapturePlatformTransition>& transitions);
    // Whether this evidence is what fromJson reads back: "v" is 1 and the
    // values keep the rules above.
    bool isValid() const;

    // Every key always written. Reading checks "v" and the rules before
    // "surface" and "health"; a failure is a data-corrupted error at "active"
    // with the text "platform evidence out of bounds".
    static CapturePlatformEvidence fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The description of the decoding failure for evidence out of bounds.
inline constexpr const char* kPlatformEvidenceOutOfBounds = "platform evidence out of bounds";

}  // namespace CaptureClientCore
