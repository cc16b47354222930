/*
 * Covers the error message a gateway sends: how its JSON is read, how it is written back, and how
 * clientError() turns it into the error the client acts on. Classification depends on the code,
 * the retryable flag, an optional nested provider failure and a policy switch passed by the
 * caller. Some fields are read strictly and others leniently, and the tables keep that border
 * fixed. Delays of zero or less never reach the client error, because the message drops them when
 * it is built or decoded.
 */
#include "CaptureClientCore/model/CaptureGatewayErrorMessage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
using CaptureClientCoreTests::keysOf;
namespace json = CaptureFoundation::json;
using Code = CaptureGatewayWireErrorCode;

// A complete nested provider failure. It is spliced into larger texts and also parsed alone, so it
// has to remain a whole JSON object.
const char* kProviderFailure =
    R"({"schemaVersion":1,"code":"provider_pressure","retryable":true,"retryPrecondition":"retry_after",)"
    R"("consumptionCertainty":"unknown"})";

// Runs the full path from text to client error. A text that fails to decode throws here, before
// any classification.
CaptureClientError classify(const std::string& text, bool providerPolicyEnabled) {
    return CaptureGatewayErrorMessage::fromJson(json::parse(text)).clientError(providerPolicyEnabled);
}

TEST(CaptureGatewayErrorMessageTests, ClassificationTable) {
    struct Case {
        const char* name;
        std::string text;
        bool providerPolicy;
        CaptureClientError expected;
    };
    // The same text is classified twice below, with the policy on and off, which shows that the
    // switch alone decides whether the nested failure is used.
    const std::string withProvider = std::string(R"({"type":"error","error":"provider_capacity","retryable":true,)") +
                                     R"("providerFailure":)" + kProviderFailure + "}";
    const std::string unauthorizedWithProvider = std::string(R"({"error":"unauthorized","providerFailure":)") +
                                                 kProviderFailure + "}";
    const std::string recoveryWithProvider =
        std::string(R"({"error":"transcript_recovery_required","recoveryAdmitted":true,"providerFailure":)") +
        kProviderFailure + "}";
    // The rows fix the precedence. Terminal codes come first and ignore retryable, delay and
    // provider failure; a required transcript recovery also beats a provider failure. Next comes
    // the provider failure if the policy is on, then the retryable result, which needs both the
    // flag and one of six codes. Whatever is left becomes a protocol error: stale_writer does so
    // even with retryable set. In an unknown code, capitals, hyphen and space are dropped, turning
    // "Brand-New Code" into "randewode", and an empty code becomes "unrecognized".
    const Case cases[] = {
        {"negative delay dropped", R"({"error":"provider_capacity","retryable":true,"retryAfterMs":-5})", false,
         CaptureClientError::gatewayRetryable(Code::providerCapacity())},
        {"positive delay kept", R"({"error":"gateway_draining","retryable":true,"retryAfterMs":2000})", false,
         CaptureClientError::gatewayRetryable(Code::gatewayDraining(), 2000)},
        {"not retryable", R"({"type":"error","error":"provider_capacity"})", false,
         CaptureClientError::gatewayProtocol(Code::providerCapacity())},
        {"terminal wins over retryable", R"({"type":"error","error":"unauthorized","retryable":true,"retryAfterMs":1000})",
         false, CaptureClientError::gatewayTerminal(Code::unauthorized())},
        {"scope mismatch terminal", R"({"error":"scope_mismatch"})", false,
         CaptureClientError::gatewayTerminal(Code::scopeMismatch())},
        {"operation not allowed terminal", R"({"error":"operation_not_allowed","retryable":true})", true,
         CaptureClientError::gatewayTerminal(Code::operationNotAllowed())},
        {"terminal wins over provider failure", unauthorizedWithProvider, true,
         CaptureClientError::gatewayTerminal(Code::unauthorized())},
        {"recovery admitted", R"({"error":"transcript_recovery_required","recoveryAdmitted":true})", false,
         CaptureClientError::transcriptRecoveryRequired(true)},
        {"recovery admitted as text", R"({"error":"transcript_recovery_required","recoveryAdmitted":"true"})", false,
         CaptureClientError::transcriptRecoveryRequired(false)},
        {"recovery wins over provider failure", recoveryWithProvider, true,
         CaptureClientError::transcriptRecoveryRequired(true)},
        {"provider failure with policy", withProvider, true,
         CaptureClientError::providerFailure(CaptureProviderFailure::fromJson(json::parse(kProviderFailure)))},
        {"provider failure without policy", withProvider, false,
         CaptureClientError::gatewayRetryable(Code::providerCapacity())},
        {"retryable outside the six", R"({"error":"stale_writer","retryable":true,"retryAfterMs":10})", false,
         CaptureClientError::gatewayProtocol(Code::staleWriter())},
        {"each of the six retryable", R"({"error":"writer_claim_unavailable","retryable":true})", false,
         CaptureClientError::gatewayRetryable(Code::writerClaimUnavailable())},
        {"handshake timeout", R"({"error":"handshake_timeout","retryable":true})", false,
         CaptureClientError::gatewayRetryable(Code::handshakeTimeout())},
        {"gateway starting", R"({"error":"gateway_starting","retryable":true})", false,
         CaptureClientError::gatewayRetryable(Code::gatewayStarting())},
        {"gateway misrouted", R"({"error":"gateway_misrouted","retryable":true})", false,
         CaptureClientError::gatewayRetryable(Code::gatewayMisrouted())},
        {"unknown code sanitized", R"({"error":"Brand-New Code"})", false,
         CaptureClientError::gatewayProtocol(Code("randewode"))},
        {"empty code", R"({"error":""})", false, CaptureClientError::gatewayProtocol(Code("unrecognized"))},
    };
    for (const auto& c : cases) {
        // The row name is printed on failure, since the two error values alone would not tell
        // which rule broke.
        EXPECT_EQ(classify(c.text, c.providerPolicy), c.expected) << c.name;
    }
}

TEST(CaptureGatewayErrorMessageTests, DecodingRules) {
    struct Case {
        const char* name;
        const char* text;
        bool decodes;
    };
    // A wrong type is an error for type, error, message, retryable and providerFailure, while null
    // counts as absent for the optional ones tried here. retryAfterMs and recoveryAdmitted are
    // lenient: a value of the wrong type is ignored and the message still decodes. The error code
    // is the one field a message cannot do without.
    const Case cases[] = {
        {"minimal", R"({"error":"x"})", true},
        {"missing error", R"({"type":"error","retryable":true,"message":"m"})", false},
        {"null error", R"({"error":null})", false},
        {"numeric error", R"({"error":5})", false},
        {"string retryable", R"({"error":"x","retryable":"yes"})", false},
        {"null retryable", R"({"error":"x","retryable":null})", true},
        {"numeric type", R"({"type":1,"error":"x"})", false},
        {"numeric message", R"({"error":"x","message":3})", false},
        {"null message", R"({"error":"x","message":null})", true},
        {"string delay", R"({"error":"x","retryAfterMs":"100"})", true},
        {"fractional delay", R"({"error":"x","retryAfterMs":1.5})", true},
        {"object delay", R"({"error":"x","retryAfterMs":{}})", true},
        {"bad provider failure", R"({"error":"x","providerFailure":{"code":"unknown"}})", false},
        {"null provider failure", R"({"error":"x","providerFailure":null})", true},
        {"numeric recovery flag", R"({"error":"x","recoveryAdmitted":1})", true},
        {"not an object", R"(["error"])", false},
    };
    for (const auto& c : cases) {
        // Parsing stays outside the expectations, so EXPECT_THROW can be met just by the typed
        // decoding and not by a syntax error in the table.
        JsonValue value = json::parse(c.text);
        if (c.decodes) {
            EXPECT_NO_THROW(CaptureGatewayErrorMessage::fromJson(value)) << c.name;
        } else {
            EXPECT_THROW(CaptureGatewayErrorMessage::fromJson(value), JsonDecodingError) << c.name;
        }
    }
    // The text "100" is not converted to a number; the delay is simply absent. The type was left
    // out as well and is filled in as "error".
    auto lenient = CaptureGatewayErrorMessage::fromJson(json::parse(R"({"error":"x","retryAfterMs":"100"})"));
    EXPECT_EQ(lenient.type, "error");
    EXPECT_FALSE(lenient.retryAfterMs);
    EXPECT_FALSE(lenient.retryable);
    EXPECT_FALSE(lenient.recoveryAdmitted);
    // Zero is a readable number but not a usable delay, so it ends up absent like a negative one.
    EXPECT_FALSE(CaptureGatewayErrorMessage::fromJson(json::parse(R"({"error":"x","retryAfterMs":0})")).retryAfterMs);
}

TEST(CaptureGatewayErrorMessageTests, EncodingLeavesFalseFlagsAndAbsentValuesOut) {
    // The arguments after the code are message, retryable, delay, provider failure and recovery
    // flag. With none of them set, two keys remain in the JSON.
    CaptureGatewayErrorMessage plain("error", Code::sessionStopped(), std::nullopt, false, std::nullopt, std::nullopt,
                                     false);
    JsonValue encoded = plain.toJson();
    EXPECT_EQ(keysOf(encoded), (std::set<std::string>{"type", "error"}));
    // The round trip works because an omitted flag is read back as false and an omitted value as
    // absent.
    EXPECT_EQ(CaptureGatewayErrorMessage::fromJson(encoded), plain);

    // Every member is set here, so all seven keys appear and nothing is lost on the way back.
    CaptureGatewayErrorMessage full("error", Code::gatewayDraining(), "draining", true, 2000,
                                    CaptureProviderFailure::fromJson(json::parse(kProviderFailure)), true);
    JsonValue fullJson = full.toJson();
    EXPECT_EQ(keysOf(fullJson), (std::set<std::string>{"type", "error", "message", "retryable", "retryAfterMs",
                                                        "providerFailure", "recoveryAdmitted"}));
    EXPECT_EQ(fullJson["error"], "gateway_draining");
    EXPECT_EQ(CaptureGatewayErrorMessage::fromJson(fullJson), full);

    // With no message, provider failure or recovery, the retry flag and its delay are still
    // written.
    EXPECT_EQ(CaptureGatewayErrorMessage("error", Code::gatewayDraining(), std::nullopt, true, 2000, std::nullopt,
                                         false)
                  .toJson(),
              json::parse(R"({"type":"error","error":"gateway_draining","retryable":true,"retryAfterMs":2000})"));
}

TEST(CaptureGatewayErrorMessageTests, InitializerKeepsOnlyPositiveDelays) {
    // The element type is spelled out because 0 and -1 are int while the long literal is wider,
    // and a bare brace list with mixed types would not compile.
    for (int64_t delay : std::initializer_list<int64_t>{0, -1, -9223372036854775807}) {
        CaptureGatewayErrorMessage message("error", Code::gatewayDraining(), std::nullopt, true, delay, std::nullopt,
                                           false);
        EXPECT_FALSE(message.retryAfterMs) << delay;
    }
    // One millisecond is the smallest delay that is kept.
    CaptureGatewayErrorMessage positive("error", Code::gatewayDraining(), std::nullopt, true, 1, std::nullopt, false);
    EXPECT_EQ(positive.retryAfterMs, 1);
}

TEST(CaptureGatewayErrorMessageTests, Predicates) {
    // Taking these addresses works because the code accessors return references; returning by
    // value would stop this loop from compiling.
    for (const auto* code : {&Code::unauthorized(), &Code::scopeMismatch(), &Code::operationNotAllowed()}) {
        CaptureGatewayErrorMessage message("error", *code, std::nullopt, false, std::nullopt, std::nullopt, false);
        EXPECT_TRUE(message.isTerminalAuthorityLoss()) << code->rawValue();
        EXPECT_FALSE(message.isRetryableHandshakeFailure());
    }
    // These are the six codes that may be retried. The code is not enough by itself: with the flag
    // off, the same message is not retryable.
    for (const auto* code : {&Code::providerCapacity(), &Code::writerClaimUnavailable(), &Code::handshakeTimeout(),
                             &Code::gatewayDraining(), &Code::gatewayStarting(), &Code::gatewayMisrouted()}) {
        CaptureGatewayErrorMessage retryable("error", *code, std::nullopt, true, std::nullopt, std::nullopt, false);
        EXPECT_TRUE(retryable.isRetryableHandshakeFailure()) << code->rawValue();
        CaptureGatewayErrorMessage notRetryable("error", *code, std::nullopt, false, std::nullopt, std::nullopt, false);
        EXPECT_FALSE(notRetryable.isRetryableHandshakeFailure()) << code->rawValue();
    }
}

}  // namespace
}  // namespace CaptureClientCore
