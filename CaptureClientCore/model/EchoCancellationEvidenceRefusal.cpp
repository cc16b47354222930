/*
 * Turns echo-cancellation refusals into their words and JSON integers and back. Decoding reads an
 * integer, passes it through the range check and fails on a value that names no refusal; encoding
 * writes the raw value, so the words never reach this codec's JSON.
 */
#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"

#include "foundation/Json.h"

#include <string>

namespace CaptureCapability {

// The range check must come first: the cast alone would accept any integer, because the
// enumeration has int64_t underneath. So 0 and 11 give nothing, while 10 gives other. A new
// enumerator past 10 needs this bound raised too.
std::optional<EchoCancellationEvidenceRefusal> echoCancellationEvidenceRefusal(int64_t raw) {
    if (raw < 1 || raw > 10) return std::nullopt;
    return static_cast<EchoCancellationEvidenceRefusal>(raw);
}

std::string_view token(EchoCancellationEvidenceRefusal refusal) {
    switch (refusal) {
        case EchoCancellationEvidenceRefusal::delayChanged: return "delay_changed";
        case EchoCancellationEvidenceRefusal::refusedState: return "refused_state";
        case EchoCancellationEvidenceRefusal::gate: return "gate";
        case EchoCancellationEvidenceRefusal::notCancelled: return "not_cancelled";
        case EchoCancellationEvidenceRefusal::delayUnmeasured: return "delay_unmeasured";
        case EchoCancellationEvidenceRefusal::delayRange: return "delay_range";
        case EchoCancellationEvidenceRefusal::engineDelay: return "engine_delay";
        case EchoCancellationEvidenceRefusal::provenanceShadow: return "provenance_shadow";
        case EchoCancellationEvidenceRefusal::bypass: return "bypass";
        case EchoCancellationEvidenceRefusal::other: return "other";
    }
    // Reached only by a value cast from outside the enumerators.
    return "other";
}

}  // namespace CaptureCapability

CaptureCapability::EchoCancellationEvidenceRefusal
CaptureFoundation::json::JsonCodec<CaptureCapability::EchoCancellationEvidenceRefusal>::decode(const JsonValue& j) {
    auto raw = JsonCodec<int64_t>::decode(j);
    auto refusal = CaptureCapability::echoCancellationEvidenceRefusal(raw);
    // The message carries the rejected number, as in "unknown EchoCancellationEvidenceRefusal 11".
    if (!refusal) throwDataCorrupted("unknown EchoCancellationEvidenceRefusal " + std::to_string(raw));
    return *refusal;
}

CaptureFoundation::JsonValue CaptureFoundation::json::JsonCodec<CaptureCapability::EchoCancellationEvidenceRefusal>::encode(
    const CaptureCapability::EchoCancellationEvidenceRefusal& v) {
    return JsonValue(CaptureCapability::rawValue(v));
}
