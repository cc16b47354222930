#pragma once

// The participants the meeting platform shows, with the slot each holds.
// Rides on meeting-audio frames as "platformRoster".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/PlatformSurface.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// One participant. No checks of its own: the roster enforces the limits.
struct CapturePlatformRosterEntry {
    int64_t slot = 0;
    std::string ref;   // the cue source's reference, 1 to 200 UTF-16 units
    int64_t gen = 0;   // appearance generation under this ref, 0 to 1000000
    std::string name;  // display name, 1 to 120 UTF-16 units
    bool isSelf = false;     // the local user; JSON key "self"
    bool shareOnly = false;  // a screen share rather than a person

    bool operator==(const CapturePlatformRosterEntry&) const = default;

    // "slot", "ref", "gen", "name", "self", "shareOnly", all required.
    static CapturePlatformRosterEntry fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CapturePlatformRoster {
    int64_t v = 1;
    PlatformSurface surface = PlatformSurface::meetWeb;
    int64_t epoch = 0;  // the tracker's binding counter, not negative
    bool complete = false;  // the entries list every participant
    std::optional<int64_t> count;  // the platform's participant count, when known
    std::vector<CapturePlatformRosterEntry> entries;

    bool operator==(const CapturePlatformRoster&) const = default;

    // The roster with v = 1, or nothing when the values break a rule.
    static std::optional<CapturePlatformRoster> make(PlatformSurface surface, int64_t epoch, bool complete,
                                                     std::optional<int64_t> count,
                                                     std::vector<CapturePlatformRosterEntry> entries);

    // epoch at least 0; at most 64 entries; count absent or 0 to 64; when
    // complete, count present and equal to the number of entries; every
    // entry within its limits, with a slot and a (ref, gen) pair no earlier
    // entry has.
    static bool isValid(int64_t epoch, bool complete, std::optional<int64_t> count,
                        const std::vector<CapturePlatformRosterEntry>& entries);
    // Whether this roster is what fromJson reads back: "v" is 1 and the
    // values keep the rules above.
    bool isValid() const;

    // Every key always written, "count" as null when absent. Reading
    // requires every key ("count" may be null); "v" and the rules are
    // checked before "surface", a failure being a data-corrupted error at
    // "entries" with the text "platform roster out of bounds".
    static CapturePlatformRoster fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

inline constexpr const char* kPlatformRosterOutOfBounds = "platform roster out of bounds";

}  // namespace CaptureClientCore
