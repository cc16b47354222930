/*
 * Reads and writes the capability versions as a flat JSON object, one key per field. Each key is
 * spelled once in the reader and once in the writer, so a change to one needs the same change to
 * the other, or the value is lost on a round trip.
 */
#include "CaptureClientCore/model/CaptureClientCapabilities.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

CaptureClientCapabilities CaptureClientCapabilities::fromJson(const JsonValue& json) {
    json::requireObject(json);
    // Assigning by name avoids the nine-argument constructor, whose parameters share one type and
    // put twoLaneVersion last, so a swapped pair would still compile.
    CaptureClientCapabilities capabilities;
    capabilities.dualWatermarkVersion = json::optional<int64_t>(json, "dualWatermarkVersion");
    capabilities.sourceFreshnessVersion = json::optional<int64_t>(json, "sourceFreshnessVersion");
    capabilities.finalizationJobVersion = json::optional<int64_t>(json, "finalizationJobVersion");
    capabilities.meetingMixVersion = json::optional<int64_t>(json, "meetingMixVersion");
    capabilities.microphoneOnlyVersion = json::optional<int64_t>(json, "microphoneOnlyVersion");
    capabilities.twoLaneVersion = json::optional<int64_t>(json, "twoLaneVersion");
    capabilities.replayMarkVersion = json::optional<int64_t>(json, "replayMarkVersion");
    capabilities.speakerEvidenceVersion = json::optional<int64_t>(json, "speakerEvidenceVersion");
    capabilities.platformEvidenceVersion = json::optional<int64_t>(json, "platformEvidenceVersion");
    return capabilities;
}

JsonValue CaptureClientCapabilities::toJson() const {
    // Starting from an empty object means a value with no versions still encodes as {} rather than
    // null.
    JsonValue json = JsonValue::object();
    json::putIfPresent(json, "dualWatermarkVersion", dualWatermarkVersion);
    json::putIfPresent(json, "sourceFreshnessVersion", sourceFreshnessVersion);
    json::putIfPresent(json, "finalizationJobVersion", finalizationJobVersion);
    json::putIfPresent(json, "meetingMixVersion", meetingMixVersion);
    json::putIfPresent(json, "microphoneOnlyVersion", microphoneOnlyVersion);
    json::putIfPresent(json, "twoLaneVersion", twoLaneVersion);
    json::putIfPresent(json, "replayMarkVersion", replayMarkVersion);
    json::putIfPresent(json, "speakerEvidenceVersion", speakerEvidenceVersion);
    json::putIfPresent(json, "platformEvidenceVersion", platformEvidenceVersion);
    return json;
}

}  // namespace CaptureClientCore
