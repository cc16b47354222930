#pragma once

// Why a microphone frame's echo cancellation may not be counted as verified.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureCapability {

// The raw value is the enumerator's value (1 to 10); JSON holds the raw
// integer.
enum class EchoCancellationEvidenceRefusal : int64_t {
    delayChanged = 1,
    refusedState = 2,
    gate = 3,
    notCancelled = 4,
    delayUnmeasured = 5,
    delayRange = 6,
    engineDelay = 7,
    provenanceShadow = 8,
    bypass = 9,
    other = 10,
};

// Every refusal in raw-value order. Counters per refusal are arrays indexed
// in this order, so the order is part of the contract.
inline constexpr std::array<EchoCancellationEvidenceRefusal, 10> allEchoCancellationEvidenceRefusals{
    EchoCancellationEvidenceRefusal::delayChanged,    EchoCancellationEvidenceRefusal::refusedState,
    EchoCancellationEvidenceRefusal::gate,            EchoCancellationEvidenceRefusal::notCancelled,
    EchoCancellationEvidenceRefusal::delayUnmeasured, EchoCancellationEvidenceRefusal::delayRange,
    EchoCancellationEvidenceRefusal::engineDelay,     EchoCancellationEvidenceRefusal::provenanceShadow,
    EchoCancellationEvidenceRefusal::bypass,          EchoCancellationEvidenceRefusal::other,
};

inline constexpr int64_t rawValue(EchoCancellationEvidenceRefusal refusal) { return static_cast<int64_t>(refusal); }

// 1 to 10 give a refusal; anything else nothing.
std::optional<EchoCancellationEvidenceRefusal> echoCancellationEvidenceRefusal(int64_t rawValue);

// The word used in diagnostics and recordings ("delay_changed", "gate", ...).
std::string_view token(EchoCancellationEvidenceRefusal refusal);

// The position in allEchoCancellationEvidenceRefusals (raw value - 1).
inline constexpr std::size_t index(EchoCancellationEvidenceRefusal refusal) {
    return static_cast<std::size_t>(rawValue(refusal) - 1);
}

}  // namespace CaptureCapability

// Encoded and decoded as its raw integer; an integer outside 1 to 10 fails.
template <>
struct CaptureFoundation::json::JsonCodec<CaptureCapability::EchoCancellationEvidenceRefusal> {
    static CaptureCapability::EchoCancellationEvidenceRefusal decode(const ::CaptureFoundation::JsonValue& j);
    static ::CaptureFoundation::JsonValue encode(const CaptureCapability::EchoCancellationEvidenceRefusal& v);
};
