/*
 * Describes why the transcription provider failed, whether and on what condition a retry makes
 * sense, and whether the attempt was consumed. Three enumerations carry the coded parts, each with
 * a conversion to and from wire text. The JsonCodec specialisations at the end connect them to the
 * JSON helpers, which the failure's own fromJson and toJson rely on.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The three enumerations are open toward the gateway: an unfamiliar string
// reads as `unknown`; a value that is not a string fails.

enum class CaptureProviderFailureCode {
    invalidConfiguration,
    authorityRefused,
    creditsExhausted,
    concurrencyLimited,
    capacityOrCredits,
    providerPressure,
    providerTransport,
    providerTerminal,
    gatewayInternal,
    unknown,
};

// What has to happen before a retry; it stands beside retryable and does not replace it.
enum class CaptureProviderRetryPrecondition {
    configurationChange,
    authorityChange,
    providerCapacityChange,
    capacityOrAuthorityChange,
    retryAfter,
    p06Decision,
    unknown,
};

// Has three states so that missing knowledge is not mistaken for either answer. Test for the exact
// state needed: "not consumed" is not the same as notConsumed.
enum class CaptureProviderConsumptionCertainty { notConsumed, unknown, consumed };

// Wire texts (snake case).
std::string_view toString(CaptureProviderFailureCode code);
std::string_view toString(CaptureProviderRetryPrecondition precondition);
std::string_view toString(CaptureProviderConsumptionCertainty certainty);
// Unfamiliar text gives `unknown`.
CaptureProviderFailureCode providerFailureCodeFromWire(std::string_view text);
CaptureProviderRetryPrecondition providerRetryPreconditionFromWire(std::string_view text);
CaptureProviderConsumptionCertainty providerConsumptionCertaintyFromWire(std::string_view text);

// The case name as declared ("creditsExhausted"), as diagnostics name it.
std::string_view caseName(CaptureProviderFailureCode code);

// The transcription provider's failure behind a gateway error.
struct CaptureProviderFailure {
    int64_t schemaVersion = 0;
    // The enumerations start at unknown, so a failure that has not been filled in claims no cause.
    CaptureProviderFailureCode code = CaptureProviderFailureCode::unknown;
    bool retryable = false;
    CaptureProviderRetryPrecondition retryPrecondition = CaptureProviderRetryPrecondition::unknown;
    std::optional<int64_t> retryAfterMs;  // held as sent, zero and negatives included
    CaptureProviderConsumptionCertainty consumptionCertainty = CaptureProviderConsumptionCertainty::unknown;

    // Compares all fields, so two failures that differ only in retryAfterMs are unequal.
    bool operator==(const CaptureProviderFailure&) const = default;

    static CaptureProviderFailure fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

// Declared in the header because a specialisation must be visible before the first use that would
// instantiate the general template.
template <>
struct CaptureFoundation::json::JsonCodec<CaptureClientCore::CaptureProviderFailureCode> {
    static CaptureClientCore::CaptureProviderFailureCode decode(const CaptureFoundation::JsonValue& json);
    static CaptureFoundation::JsonValue encode(const CaptureClientCore::CaptureProviderFailureCode& v);
};

template <>
struct CaptureFoundation::json::JsonCodec<CaptureClientCore::CaptureProviderRetryPrecondition> {
    static CaptureClientCore::CaptureProviderRetryPrecondition decode(const CaptureFoundation::JsonValue& json);
    static CaptureFoundation::JsonValue encode(const CaptureClientCore::CaptureProviderRetryPrecondition& v);
};

template <>
struct CaptureFoundation::json::JsonCodec<CaptureClientCore::CaptureProviderConsumptionCertainty> {
    static CaptureClientCore::CaptureProviderConsumptionCertainty decode(const CaptureFoundation::JsonValue& json);
    static CaptureFoundation::JsonValue encode(const CaptureClientCore::CaptureProviderConsumptionCertainty& v);
};
