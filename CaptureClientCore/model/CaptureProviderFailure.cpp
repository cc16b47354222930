/*
 * Translates a provider failure between its JSON form and its C++ form. Constant tables pair each
 * enumerator with its wire text; toString searches them by value and the FromWire functions by
 * text, so one row serves both directions. The JsonCodec specialisations at the end wrap those
 * functions, and json::required and json::put are called with these enumerations when a whole
 * failure is read or written. Unfamiliar texts turn into unknown instead of failing, which keeps
 * the rest of the failure readable when the gateway adds a value.
 */
#include "CaptureClientCore/model/CaptureProviderFailure.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {
using namespace CaptureFoundation;

// These texts are the contract with the gateway, so changing one alters both what is written and
// what is recognised. The row count is part of the type: one row too many does not compile, while
// one too few leaves a value-initialised element at the end. A new enumerator therefore needs a
// row and a larger count, here and in kCodeCaseNames.
constexpr std::array<wire::EnumText<CaptureProviderFailureCode>, 10> kCodes{{
    {CaptureProviderFailureCode::invalidConfiguration, "invalid_configuration"},
    {CaptureProviderFailureCode::authorityRefused, "authority_refused"},
    {CaptureProviderFailureCode::creditsExhausted, "credits_exhausted"},
    {CaptureProviderFailureCode::concurrencyLimited, "concurrency_limited"},
    {CaptureProviderFailureCode::capacityOrCredits, "capacity_or_credits"},
    {CaptureProviderFailureCode::providerPressure, "provider_pressure"},
    {CaptureProviderFailureCode::providerTransport, "provider_transport"},
    {CaptureProviderFailureCode::providerTerminal, "provider_terminal"},
    {CaptureProviderFailureCode::gatewayInternal, "gateway_internal"},
    {CaptureProviderFailureCode::unknown, "unknown"},
}};

// Serves caseName alone and is never used for reading. The spelling differs from the wire:
// creditsExhausted here, credits_exhausted there.
constexpr std::array<wire::EnumText<CaptureProviderFailureCode>, 10> kCodeCaseNames{{
    {CaptureProviderFailureCode::invalidConfiguration, "invalidConfiguration"},
    {CaptureProviderFailureCode::authorityRefused, "authorityRefused"},
    {CaptureProviderFailureCode::creditsExhausted, "creditsExhausted"},
    {CaptureProviderFailureCode::concurrencyLimited, "concurrencyLimited"},
    {CaptureProviderFailureCode::capacityOrCredits, "capacityOrCredits"},
    {CaptureProviderFailureCode::providerPressure, "providerPressure"},
    {CaptureProviderFailureCode::providerTransport, "providerTransport"},
    {CaptureProviderFailureCode::providerTerminal, "providerTerminal"},
    {CaptureProviderFailureCode::gatewayInternal, "gatewayInternal"},
    {CaptureProviderFailureCode::unknown, "unknown"},
}};

// The row for unknown gives the fallback value a text of its own, so a precondition that was not
// recognised can still be written.
constexpr std::array<wire::EnumText<CaptureProviderRetryPrecondition>, 7> kPreconditions{{
    {CaptureProviderRetryPrecondition::configurationChange, "configuration_change"},
    {CaptureProviderRetryPrecondition::authorityChange, "authority_change"},
    {CaptureProviderRetryPrecondition::providerCapacityChange, "provider_capacity_change"},
    {CaptureProviderRetryPrecondition::capacityOrAuthorityChange, "capacity_or_authority_change"},
    {CaptureProviderRetryPrecondition::retryAfter, "retry_after"},
    {CaptureProviderRetryPrecondition::p06Decision, "p06_decision"},
    {CaptureProviderRetryPrecondition::unknown, "unknown"},
}};

constexpr std::array<wire::EnumText<CaptureProviderConsumptionCertainty>, 3> kCertainties{{
    {CaptureProviderConsumptionCertainty::notConsumed, "not_consumed"},
    {CaptureProviderConsumptionCertainty::unknown, "unknown"},
    {CaptureProviderConsumptionCertainty::consumed, "consumed"},
}};
}  // namespace

std::string_view toString(CaptureProviderFailureCode code) { return wire::textOf(kCodes, code); }
std::string_view toString(CaptureProviderRetryPrecondition precondition) {
    return wire::textOf(kPreconditions, precondition);
}
std::string_view toString(CaptureProviderConsumptionCertainty certainty) {
    return wire::textOf(kCertainties, certainty);
}

// The literal "unknown" and a text without a row end in the same value. The received text is not
// kept, so writing such a code back gives "unknown" and not what the gateway sent.
CaptureProviderFailureCode providerFailureCodeFromWire(std::string_view text) {
    return wire::valueOf(kCodes, text).value_or(CaptureProviderFailureCode::unknown);
}
CaptureProviderRetryPrecondition providerRetryPreconditionFromWire(std::string_view text) {
    return wire::valueOf(kPreconditions, text).value_or(CaptureProviderRetryPrecondition::unknown);
}
CaptureProviderConsumptionCertainty providerConsumptionCertaintyFromWire(std::string_view text) {
    return wire::valueOf(kCertainties, text).value_or(CaptureProviderConsumptionCertainty::unknown);
}

// For display in diagnostics; this text does not belong in JSON, where toString supplies the
// spelling.
std::string_view caseName(CaptureProviderFailureCode code) { return wire::textOf(kCodeCaseNames, code); }

// Copies the fields without weighing them against each other: schemaVersion is not compared with a
// supported number, and retryAfterMs is not tied to retryable or to the precondition. Callers have
// to make those decisions themselves.
CaptureProviderFailure CaptureProviderFailure::fromJson(const JsonValue& json) {
    CaptureProviderFailure failure;
    failure.schemaVersion = json::required<int64_t>(json, "schemaVersion");
    failure.code = json::required<CaptureProviderFailureCode>(json, "code");
    failure.retryable = json::required<bool>(json, "retryable");
    failure.retryPrecondition = json::required<CaptureProviderRetryPrecondition>(json, "retryPrecondition");
    failure.retryAfterMs = json::optional<int64_t>(json, "retryAfterMs");
    failure.consumptionCertainty =
        json::required<CaptureProviderConsumptionCertainty>(json, "consumptionCertainty");
    return failure;
}

JsonValue CaptureProviderFailure::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "schemaVersion", schemaVersion);
    json::put(json, "code", code);
    json::put(json, "retryable", retryable);
    json::put(json, "retryPrecondition", retryPrecondition);
    // An absent delay leaves the key out, whereas a delay of 0 is present and is written as 0.
    json::putIfPresent(json, "retryAfterMs", retryAfterMs);
    json::put(json, "consumptionCertainty", consumptionCertainty);
    return json;
}

}  // namespace CaptureClientCore

namespace CaptureFoundation::json {

using namespace CaptureClientCore;

// The string decoder runs first, so the fallback to unknown covers only unfamiliar texts; a number
// or an object does not reach it.
CaptureProviderFailureCode JsonCodec<CaptureProviderFailureCode>::decode(const JsonValue& json) {
    return providerFailureCodeFromWire(JsonCodec<std::string>::decode(json));
}

JsonValue JsonCodec<CaptureProviderFailureCode>::encode(const CaptureProviderFailureCode& v) {
    return JsonValue(std::string(toString(v)));
}

CaptureProviderRetryPrecondition JsonCodec<CaptureProviderRetryPrecondition>::decode(const JsonValue& json) {
    return providerRetryPreconditionFromWire(JsonCodec<std::string>::decode(json));
}

// The text is copied into a std::string because toString returns only a view.
JsonValue JsonCodec<CaptureProviderRetryPrecondition>::encode(const CaptureProviderRetryPrecondition& v) {
    return JsonValue(std::string(toString(v)));
}

// An unfamiliar certainty becomes unknown, so it is taken neither as consumed nor as notConsumed.
CaptureProviderConsumptionCertainty JsonCodec<CaptureProviderConsumptionCertainty>::decode(const JsonValue& json) {
    return providerConsumptionCertaintyFromWire(JsonCodec<std::string>::decode(json));
}

JsonValue JsonCodec<CaptureProviderConsumptionCertainty>::encode(const CaptureProviderConsumptionCertainty& v) {
    return JsonValue(std::string(toString(v)));
}

}  // namespace CaptureFoundation::json
