#pragma once

// The meeting page's "speaking" reports (who is speaking, who is present),
// read only through a strict validator with fixed limits; the app's
// "speaking_scope" command telling a browser profile which document its
// reports are for; and the counter of dropped reports that yields a log
// line only now and then.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/PlatformSurface.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct MeetingObserverSpeakingMessage {
    static constexpr std::string_view messageType = "speaking";

    static constexpr int64_t maximumBytes = 32768;
    static constexpr int64_t maximumChanges = 64;
    static constexpr int64_t maximumActive = 16;
    static constexpr int64_t maximumRosters = 8;
    static constexpr int64_t maximumEntries = 64;
    static constexpr int64_t maximumSpans = 16;

    struct UnhealthySpan {
        int64_t fromMs = 0;
        int64_t toMs = 0;
        PlatformCueHealth state = PlatformCueHealth::gap;  // "hidden" or "gap"
        bool operator==(const UnhealthySpan&) const = default;
    };

    struct Health {
        bool visible = false;
        int64_t aliveAtMs = 0;  // no change may be later
        std::vector<UnhealthySpan> unhealthy;
        bool operator==(const Health&) const = default;
    };

    struct Change {
        int64_t atMs = 0;
        std::vector<std::string> active;  // speaker references active from atMs on
        bool operator==(const Change&) const = default;
    };

    struct RosterEntry {
        std::string ref;
        std::string name;
        bool isSelf = false;  // JSON key "self"
        bool shareOnly = false;
        bool operator==(const RosterEntry&) const = default;
    };

    struct Roster {
        int64_t atMs = 0;
        bool complete = false;
        std::optional<int64_t> count;  // JSON null for none
        std::vector<RosterEntry> entries;
        bool operator==(const Roster&) const = default;
    };

    std::string profileId;
    std::string documentEpoch;
    int64_t seq = 0;
    PlatformSurface surface = PlatformSurface::meetWeb;
    Health health;
    std::vector<Change> changes;
    std::vector<Roster> rosters;

    bool operator==(const MeetingObserverSpeakingMessage&) const = default;

    // The top-level keys of the message (it has no "protocolVersion").
    static bool isTopKey(std::string_view key);

    // A message of exactly this shape within every limit, or nothing (never
    // an error). Payloads above 32768 bytes are refused before parsing.
    static std::optional<MeetingObserverSpeakingMessage> decodeStrict(std::string_view payload);

    // The message as the page writes it (for tests and tools).
    CaptureFoundation::JsonValue toJson() const;
};

struct MeetingObserverSpeakingScopeCommand {
    static constexpr std::string_view messageType = "speaking_scope";

    std::string type{messageType};
    int64_t protocolVersion = 1;
    std::string profileId;
    std::optional<std::string> documentEpoch;

    MeetingObserverSpeakingScopeCommand(std::string profileId, std::optional<std::string> documentEpoch)
        : profileId(std::move(profileId)), documentEpoch(std::move(documentEpoch)) {}

    bool operator==(const MeetingObserverSpeakingScopeCommand&) const = default;

    // All four keys; "documentEpoch" written as null when absent.
    CaptureFoundation::JsonValue toJson() const;
};

// Counts dropped speaking reports; a line at the first drop and then once
// per further hundred. The owner guards it.
class PlatformSpeakingDropCounter {
public:
    PlatformSpeakingDropCounter() = default;

    int64_t dropped() const { return dropped_; }

    // "event=speaking_dropped reason=<reason> total=<dropped>" at the 1st,
    // 101st, 201st ... drop; nothing otherwise.
    std::optional<std::string> note(std::string_view reason);

private:
    int64_t dropped_ = 0;
    int64_t lastReportedAt_ = 0;
};

}  // namespace CaptureClientCore
