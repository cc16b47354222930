/*
 * Checks voice evidence made of three bit masks and carries it to and from JSON. Both make and
 * fromJson pass through the same static check, but they fail differently: make returns nothing,
 * while fromJson throws. toJson writes the masks as they stand.
 */
#include "CaptureClientCore/model/CaptureVoiceEvidence.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

bool CaptureVoiceEvidence::isValid(int64_t evaluated, int64_t localVoice, int64_t doubleTalk) {
    // Negative masks are refused first, so the bit tests below work on plain non-negative values.
    auto inRange = [](int64_t mask) { return mask >= 0 && mask <= maskMax; };
    if (!inRange(evaluated) || !inRange(localVoice) || !inRange(doubleTalk)) return false;
    // Both result masks must be subsets of the evaluated one. With evaluated 6 and localVoice 5, 5
    // & ~6 leaves 1, a bit that was never evaluated, so the evidence is refused.
    if ((localVoice & ~evaluated) != 0 || (doubleTalk & ~evaluated) != 0) return false;
    // A bit may be local voice or double talk, not both; an evaluated bit may also be neither.
    return (localVoice & doubleTalk) == 0;
}

bool CaptureVoiceEvidence::isValid() const { return isValid(evaluatedMask, localVoiceMask, doubleTalkMask); }

std::optional<CaptureVoiceEvidence> CaptureVoiceEvidence::make(int64_t evaluated, int64_t localVoice,
                                                               int64_t doubleTalk) {
    if (!isValid(evaluated, localVoice, doubleTalk)) return std::nullopt;
    return CaptureVoiceEvidence{evaluated, localVoice, doubleTalk};
}

CaptureVoiceEvidence CaptureVoiceEvidence::fromJson(const JsonValue& json) {
    CaptureVoiceEvidence evidence;
    evidence.evaluatedMask = json::required<int64_t>(json, "evaluatedMask");
    evidence.localVoiceMask = json::required<int64_t>(json, "localVoiceMask");
    evidence.doubleTalkMask = json::required<int64_t>(json, "doubleTalkMask");
    // Checked once all three are read, since the rules compare the masks with each other.
    if (!evidence.isValid()) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted,
                                "evaluatedMask: voice evidence masks are out of range or overlap");
    }
    return evidence;
}

JsonValue CaptureVoiceEvidence::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "evaluatedMask", evaluatedMask);
    json::put(json, "localVoiceMask", localVoiceMask);
    json::put(json, "doubleTalkMask", doubleTalkMask);
    return json;
}

}  // namespace CaptureClientCore
