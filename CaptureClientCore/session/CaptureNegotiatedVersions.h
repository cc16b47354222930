#pragma once

#include <cstdint>
#include <optional>

namespace CaptureClientCore {

// What the current session runs with: the meeting-mix and two-lane versions
// its start asks for (the configuration's, or the restored session's), and
// what the last accepted handshake granted of the rest. Absent is not in use.
struct CaptureNegotiatedVersions {
    std::optional<int64_t> startingMeetingMixVersion;
    std::optional<int64_t> startingTwoLaneVersion;
    std::optional<int64_t> gatewayTwoLaneVersion;
    std::optional<int64_t> gapReconciliationVersion;
    std::optional<int64_t> frameBatchVersion;
    std::optional<int64_t> dualWatermarkVersion;
    std::optional<int64_t> sourceFreshnessVersion;
    std::optional<int64_t> finalizationJobVersion;
    // The writer generation a finalization job names its caller by.
    std::optional<int64_t> finalizationCallerGeneration;
    // How far behind the newest frame a replayed one is marked (replay marks).
    std::optional<int64_t> replayLiveTailMs;
    std::optional<int64_t> speakerEvidenceVersion;
    std::optional<int64_t> platformEvidenceVersion;
    bool operator==(const CaptureNegotiatedVersions&) const = default;
};

}  // namespace CaptureClientCore
