#pragma once

// The wire limits of platform speaker evidence and rosters. The validity
// rules read these and only these.

#include <cstdint>
#include <string_view>

namespace CaptureClientCore {

struct PlatformSpeakerWire {
    PlatformSpeakerWire() = delete;

    static constexpr int64_t evidenceVersion = 1;  // "v" of evidence and rosters
    static constexpr int64_t slotMax = 255;
    static constexpr int64_t activeMax = 16;
    static constexpr int64_t transitionsMax = 32;
    static constexpr int64_t rosterEntriesMax = 64;  // also the highest count
    static constexpr int64_t refMaxLength = 200;     // UTF-16 code units
    static constexpr int64_t nameMaxLength = 120;    // UTF-16 code units
    static constexpr int64_t genMax = 1000000;
    static constexpr int64_t frameMs = 100;  // a transition's atMs stays below it
    static constexpr int64_t evidenceLagMaxFrames = 10;
    static constexpr int64_t rosterSnapshotMs = 10000;  // roster resend interval
    // The meeting-observer capability word for speaking reports.
    static constexpr std::string_view observerSpeakingCapability = "observer_speaking_v1";
};

}  // namespace CaptureClientCore
