/*
 * Reads and writes the set of features a gateway grants, and works out the live tail to use from
 * it. Absence is kept as absence through both conversions, so a feature that was not mentioned is
 * not turned into a zero or a false. Values are stored as they were received; the range rule for
 * the live tail is applied only when the effective value is asked for.
 */
#include "CaptureClientCore/model/CaptureGatewayCapabilities.h"

#include "CaptureClientCore/model/CaptureGatewayProtocol.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

// An out-of-range value is replaced by the default and not clamped to the nearest bound: 500 and
// 3000 are returned as they are, while 499 and 3001 both give 2000. The presence test comes first
// because the optional may only be dereferenced when it holds a value.
int64_t CaptureGatewayCapabilities::effectiveReplayLiveTailMs() const {
    if (replayLiveTailMs && CaptureGatewayProtocol::replayLiveTailRangeMilliseconds.contains(*replayLiveTailMs)) {
        return *replayLiveTailMs;
    }
    return CaptureGatewayProtocol::replayLiveTailDefaultMilliseconds;
}

CaptureGatewayCapabilities CaptureGatewayCapabilities::fromJson(const JsonValue& json) {
    // No single key is mandatory, so this is the one explicit demand on the shape of the input. An
    // empty object passes and gives a value with every capability absent.
    json::requireObject(json);
    CaptureGatewayCapabilities c;
    c.gapReconciliationVersion = json::optional<int64_t>(json, "gapReconciliationVersion");
    c.frameBatchVersion = json::optional<int64_t>(json, "frameBatchVersion");
    c.dualWatermarkVersion = json::optional<int64_t>(json, "dualWatermarkVersion");
    // Has three states: absent, false and true. An explicit false is a present value and is
    // written back by toJson, unlike an absent one.
    c.durableIngress = json::optional<bool>(json, "durableIngress");
    c.sourceFreshnessVersion = json::optional<int64_t>(json, "sourceFreshnessVersion");
    c.finalizationJobVersion = json::optional<int64_t>(json, "finalizationJobVersion");
    c.meetingMixVersion = json::optional<int64_t>(json, "meetingMixVersion");
    c.microphoneOnlyVersion = json::optional<int64_t>(json, "microphoneOnlyVersion");
    c.replayMarkVersion = json::optional<int64_t>(json, "replayMarkVersion");
    // Kept raw even when outside the accepted range, so toJson repeats what was received; callers
    // that need a usable number go through effectiveReplayLiveTailMs.
    c.replayLiveTailMs = json::optional<int64_t>(json, "replayLiveTailMs");
    c.speakerEvidenceVersion = json::optional<int64_t>(json, "speakerEvidenceVersion");
    c.finalizationCallerGenerationVersion = json::optional<int64_t>(json, "finalizationCallerGenerationVersion");
    c.platformEvidenceVersion = json::optional<int64_t>(json, "platformEvidenceVersion");
    c.twoLaneVersion = json::optional<int64_t>(json, "twoLaneVersion");
    return c;
}

JsonValue CaptureGatewayCapabilities::toJson() const {
    JsonValue json = JsonValue::object();
    json::putIfPresent(json, "gapReconciliationVersion", gapReconciliationVersion);
    json::putIfPresent(json, "frameBatchVersion", frameBatchVersion);
    json::putIfPresent(json, "dualWatermarkVersion", dualWatermarkVersion);
    json::putIfPresent(json, "durableIngress", durableIngress);
    json::putIfPresent(json, "sourceFreshnessVersion", sourceFreshnessVersion);
    json::putIfPresent(json, "finalizationJobVersion", finalizationJobVersion);
    json::putIfPresent(json, "meetingMixVersion", meetingMixVersion);
    json::putIfPresent(json, "microphoneOnlyVersion", microphoneOnlyVersion);
    json::putIfPresent(json, "replayMarkVersion", replayMarkVersion);
    json::putIfPresent(json, "replayLiveTailMs", replayLiveTailMs);
    json::putIfPresent(json, "speakerEvidenceVersion", speakerEvidenceVersion);
    json::putIfPresent(json, "finalizationCallerGenerationVersion", finalizationCallerGenerationVersion);
    json::putIfPresent(json, "platformEvidenceVersion", platformEvidenceVersion);
    json::putIfPresent(json, "twoLaneVersion", twoLaneVersion);
    return json;
}

}  // namespace CaptureClientCore
