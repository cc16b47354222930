/*
 * Pins down the JSON form of a provider failure and the texts of its three enumerations. Two kinds
 * of bad input are kept apart: a string that isn't recognised decodes to the unknown case, while a
 * missing required field or a value of the wrong type throws. The same broken objects are also
 * tried inside a gateway error message, which has to fail with them. Most tests parse one valid
 * example, change a single key and decode the result.
 */
#include "CaptureClientCore/model/CaptureProviderFailure.h"

#include <gtest/gtest.h>

#include <string>

#include "CaptureClientCore/model/CaptureGatewayErrorMessage.h"
#include "foundation/Json.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// A valid failure with no retry delay. Tests parse it afresh before changing it, so one case can't
// affect the next.
const char* kExample = R"({"schemaVersion":1,"code":"credits_exhausted","retryable":false,)"
                       R"("retryPrecondition":"capacity_or_authority_change","consumptionCertainty":"not_consumed"})";

// Codes have two spellings, the wire text and the case name, and just the wire text is read back
// here. The other two enumerations are checked for their wire text alone.
TEST(CaptureProviderFailureTests, WireTextsBothWays) {
    const std::pair<CaptureProviderFailureCode, std::pair<std::string_view, std::string_view>> codes[] = {
        {CaptureProviderFailureCode::invalidConfiguration, {"invalid_configuration", "invalidConfiguration"}},
        {CaptureProviderFailureCode::authorityRefused, {"authority_refused", "authorityRefused"}},
        {CaptureProviderFailureCode::creditsExhausted, {"credits_exhausted", "creditsExhausted"}},
        {CaptureProviderFailureCode::concurrencyLimited, {"concurrency_limited", "concurrencyLimited"}},
        {CaptureProviderFailureCode::capacityOrCredits, {"capacity_or_credits", "capacityOrCredits"}},
        {CaptureProviderFailureCode::providerPressure, {"provider_pressure", "providerPressure"}},
        {CaptureProviderFailureCode::providerTransport, {"provider_transport", "providerTransport"}},
        {CaptureProviderFailureCode::providerTerminal, {"provider_terminal", "providerTerminal"}},
        {CaptureProviderFailureCode::gatewayInternal, {"gateway_internal", "gatewayInternal"}},
        {CaptureProviderFailureCode::unknown, {"unknown", "unknown"}},
    };
    // Going both ways from the same row catches a text that is written one way and read another.
    for (const auto& [code, texts] : codes) {
        EXPECT_EQ(toString(code), texts.first);
        EXPECT_EQ(caseName(code), texts.second);
        EXPECT_EQ(providerFailureCodeFromWire(texts.first), code);
    }
    const std::pair<CaptureProviderRetryPrecondition, std::string_view> preconditions[] = {
        {CaptureProviderRetryPrecondition::configurationChange, "configuration_change"},
        {CaptureProviderRetryPrecondition::authorityChange, "authority_change"},
        {CaptureProviderRetryPrecondition::providerCapacityChange, "provider_capacity_change"},
        {CaptureProviderRetryPrecondition::capacityOrAuthorityChange, "capacity_or_authority_change"},
        {CaptureProviderRetryPrecondition::retryAfter, "retry_after"},
        {CaptureProviderRetryPrecondition::p06Decision, "p06_decision"},
        {CaptureProviderRetryPrecondition::unknown, "unknown"},
    };
    for (const auto& [precondition, text] : preconditions) {
        EXPECT_EQ(toString(precondition), text);
        EXPECT_EQ(providerRetryPreconditionFromWire(text), precondition);
    }
    const std::pair<CaptureProviderConsumptionCertainty, std::string_view> certainties[] = {
        {CaptureProviderConsumptionCertainty::notConsumed, "not_consumed"},
        {CaptureProviderConsumptionCertainty::unknown, "unknown"},
        {CaptureProviderConsumptionCertainty::consumed, "consumed"},
    };
    for (const auto& [certainty, text] : certainties) {
        EXPECT_EQ(toString(certainty), text);
        EXPECT_EQ(providerConsumptionCertaintyFromWire(text), certainty);
    }
}

// Matching is exact: a different letter case, a hyphen for an underscore or an empty string all
// read as unknown. "creditsExhausted" does too, although it is a valid case name, because it isn't
// the wire text.
TEST(CaptureProviderFailureTests, UnfamiliarTextsReadAsUnknown) {
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"code", "CREDITS_EXHAUSTED"}, {"code", ""},           {"code", "creditsExhausted"},
        {"retryPrecondition", "p06-decision"}, {"retryPrecondition", ""},
        {"consumptionCertainty", "maybe"},     {"consumptionCertainty", ""},
    };
    for (const auto& c : cases) {
        JsonValue value = json::parse(kExample);
        value[c.key] = c.value;
        CaptureProviderFailure failure = CaptureProviderFailure::fromJson(value);
        // A row alters one key, so only the field behind that key is expected to turn unknown.
        if (std::string(c.key) == "code") {
            EXPECT_EQ(failure.code, CaptureProviderFailureCode::unknown) << c.value;
        }
        if (std::string(c.key) == "retryPrecondition") {
            EXPECT_EQ(failure.retryPrecondition, CaptureProviderRetryPrecondition::unknown) << c.value;
        }
        if (std::string(c.key) == "consumptionCertainty") {
            EXPECT_EQ(failure.consumptionCertainty, CaptureProviderConsumptionCertainty::unknown) << c.value;
        }
        // The received text isn't preserved: "CREDITS_EXHAUSTED" is decoded and then written back
        // as "unknown".
        EXPECT_EQ(failure.toJson()[c.key], "unknown");
    }
}

// Tolerance ends at the type: an unfamiliar string is accepted, but a number, a boolean or null in
// place of a text is not. Numbers and booleans sent as strings, such as "1" or "false", aren't
// converted either.
TEST(CaptureProviderFailureTests, DecodingFailuresFailTheCarryingMessage) {
    struct Case {
        const char* name;
        const char* key;
        JsonValue value;  // null here means: remove the key
        // This flag decides between erasing the key and storing the value. It can't be inferred
        // from a null value, because the "null code" row stores an actual null under the key.
        bool remove;
    };
    const Case cases[] = {
        {"certainty number", "consumptionCertainty", 1, false},
        {"code bool", "code", true, false},
        {"missing certainty", "consumptionCertainty", nullptr, true},
        {"missing schema", "schemaVersion", nullptr, true},
        {"schema string", "schemaVersion", "1", false},
        {"retryable string", "retryable", "false", false},
        {"missing retryable", "retryable", nullptr, true},
        {"delay string", "retryAfterMs", "5", false},
        {"null code", "code", nullptr, false},
    };
    for (const auto& c : cases) {
        JsonValue value = json::parse(kExample);
        if (c.remove) {
            value.erase(c.key);
        } else {
            value[c.key] = c.value;
        }
        EXPECT_THROW(CaptureProviderFailure::fromJson(value), JsonDecodingError) << c.name;
        // Nests the same broken object in an error message. Decoding has to throw as a whole and
        // not quietly drop the failure and keep the rest.
        JsonValue message = JsonValue::object();
        message["type"] = "error";
        message["error"] = "provider_capacity";
        message["providerFailure"] = value;
        EXPECT_THROW(CaptureGatewayErrorMessage::fromJson(message), JsonDecodingError) << c.name;
    }
}

// Guards against an encoder that leaves out values because they look empty: a false retryable must
// still be written, whereas a delay that was never set must not appear.
TEST(CaptureProviderFailureTests, EncodingKeepsFalseAndNonPositiveDelays) {
    CaptureProviderFailure failure = CaptureProviderFailure::fromJson(json::parse(kExample));
    EXPECT_JSON_EQ(failure.toJson(), json::parse(kExample));
    EXPECT_TRUE(failure.toJson().contains("retryable"));
    EXPECT_FALSE(failure.toJson().contains("retryAfterMs"));
    // Zero and negative delays are carried through unchanged, neither clamped nor treated as
    // absent, so code that uses the delay has to be ready for them.
    for (int64_t delay : {0, -1, 3000}) {
        JsonValue value = json::parse(kExample);
        value["retryAfterMs"] = delay;
        CaptureProviderFailure decoded = CaptureProviderFailure::fromJson(value);
        EXPECT_EQ(decoded.retryAfterMs, delay);
        EXPECT_EQ(decoded.toJson()["retryAfterMs"], delay);
        // Decoding the encoded form again must give an equal object, which also covers the fields
        // not compared one by one above.
        EXPECT_EQ(CaptureProviderFailure::fromJson(decoded.toJson()), decoded);
    }
    // An explicit null delay counts as no delay, unlike a null code, which is refused.
    JsonValue nullDelay = json::parse(kExample);
    nullDelay["retryAfterMs"] = nullptr;
    EXPECT_FALSE(CaptureProviderFailure::fromJson(nullDelay).retryAfterMs);
}

}  // namespace
}  // namespace CaptureClientCore
