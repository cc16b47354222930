/*
 * Fixes the numbers, diagnostics texts, equality and payload rules of CaptureClientError. One
 * table of sample errors feeds two tests, so the error's own diagnosticsCode and the
 * CaptureDiagnostics facade are held to the same strings. The remaining tests cover which payload
 * differences make two errors unequal, what the accessors give for a case that lacks the payload,
 * and what survives a catch through the base class.
 */
#include "CaptureClientCore/model/CaptureClientError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

namespace CaptureClientCore {
namespace {

using Code = CaptureGatewayWireErrorCode;
using Case = CaptureClientError::Case;

// Builds a fresh value on each call, so the equality test can alter its own copy and still compare
// it with an untouched one.
CaptureProviderFailure creditsExhausted() {
    return CaptureProviderFailure{1,
                                  CaptureProviderFailureCode::creditsExhausted,
                                  false,
                                  CaptureProviderRetryPrecondition::capacityOrAuthorityChange,
                                  std::nullopt,
                                  CaptureProviderConsumptionCertainty::notConsumed};
}

// An error with its expected case number and diagnostics text. The number depends on the case
// alone, so several rows may share one.
struct CodeCase {
    CaptureClientError error;
    int64_t number;
    std::string diagnostics;
};

// Payloads reach the diagnostics text selectively. The 2000 retry delay is left out, while the
// admitted flag and the source kind are written in. Wire codes are filtered: "Weird-Code 7" loses
// its capitals, hyphen and space and becomes "eirdode7", whereas the underscore in
// gateway_draining stays. transcriptRecoveryRequired is printed under gateway_protocol although
// its own number is 3, not 2.
std::vector<CodeCase> codeTable() {
    return {
        {CaptureClientError::gatewayTerminal(Code::unauthorized()), 0, "gateway_terminal(unauthorized)"},
        {CaptureClientError::gatewayRetryable(Code::gatewayDraining(), 2000), 1, "gateway_retryable(gateway_draining)"},
        {CaptureClientError::gatewayRetryable(Code("Weird-Code 7")), 1, "gateway_retryable(eirdode7)"},
        {CaptureClientError::gatewayProtocol(Code::credentialExpired()), 2, "gateway_protocol(credential_expired)"},
        {CaptureClientError::transcriptRecoveryRequired(false), 3,
         "gateway_protocol(transcript_recovery_required,admitted=false)"},
        {CaptureClientError::transcriptRecoveryRequired(true), 3,
         "gateway_protocol(transcript_recovery_required,admitted=true)"},
        {CaptureClientError::providerFailure(creditsExhausted()), 4, "provider_failure(creditsExhausted)"},
        {CaptureClientError::sourceNotResponding(CaptureSourceKind::microphone), 5,
         "sourceNotResponding(CaptureClientCore.CaptureSourceKind.microphone)"},
        {CaptureClientError::sourceNotResponding(CaptureSourceKind::meetingAudio), 5,
         "sourceNotResponding(CaptureClientCore.CaptureSourceKind.meetingAudio)"},
        {CaptureClientError::invalidSourceSet(), 6, "invalidSourceSet"},
        {CaptureClientError::invalidHandoff(), 7, "invalidHandoff"},
        {CaptureClientError::notReady(), 8, "notReady"},
        {CaptureClientError::invalidState(), 9, "invalidState"},
        {CaptureClientError::identityUnavailable(), 10, "identityUnavailable"},
        {CaptureClientError::transportProtocolMismatch(), 11, "transportProtocolMismatch"},
        {CaptureClientError::finalizationFailed(), 12, "finalizationFailed"},
        {CaptureClientError::gatewayAcknowledgementTimeout(), 13, "gatewayAcknowledgementTimeout"},
        {CaptureClientError::acknowledgementMismatch(), 14, "acknowledgementMismatch"},
        {CaptureClientError::gapReconciliationUnavailable(), 15, "gapReconciliationUnavailable"},
        {CaptureClientError::unknownSource(), 16, "unknownSource"},
        {CaptureClientError::spoolUnavailable(), 17, "spoolUnavailable"},
        {CaptureClientError::spoolFull(), 18, "spoolFull"},
        {CaptureClientError::spoolCorrupt(), 19, "spoolCorrupt"},
        {CaptureClientError::stopPersistenceFailed(), 20, "stopPersistenceFailed"},
        {CaptureClientError::recoveryExhausted(), 21, "recoveryExhausted"},
    };
}

TEST(CaptureClientErrorTests, CaseNumbersAndDiagnosticsCodes) {
    for (const auto& c : codeTable()) {
        EXPECT_EQ(c.error.code(), c.number) << c.diagnostics;
        // The diagnostics text doubles as the expected value here and as the row label in the
        // check above.
        EXPECT_EQ(c.error.diagnosticsCode(), c.diagnostics);
        EXPECT_EQ(c.error.domain(), "CaptureClientCore.CaptureClientError");
        EXPECT_EQ(c.error.qualifiedTypeName(), "CaptureClientCore.CaptureClientError");
    }
}

TEST(CaptureClientErrorTests, TheDiagnosticsFacadeUsesTheClientCodes) {
    for (const auto& c : codeTable()) {
        EXPECT_EQ(CaptureDiagnostics::code(c.error), c.diagnostics);
        // Through an exception_ptr the facade must find the client error's own code again, not a
        // generic one for the base type.
        EXPECT_EQ(CaptureDiagnostics::code(std::make_exception_ptr(c.error)), c.diagnostics);
    }
}

TEST(CaptureClientErrorTests, EqualityComparesCaseAndValue) {
    // Leaving out the delay is the same as passing nullopt.
    EXPECT_EQ(CaptureClientError::gatewayRetryable(Code::providerCapacity()),
              CaptureClientError::gatewayRetryable(Code::providerCapacity(), std::nullopt));
    // A delay of 0 is a value, so it differs from having no delay.
    EXPECT_NE(CaptureClientError::gatewayRetryable(Code::providerCapacity()),
              CaptureClientError::gatewayRetryable(Code::providerCapacity(), 0));
    // Both carry the same wire code, so the case has to take part in the comparison.
    EXPECT_NE(CaptureClientError::gatewayTerminal(Code::unauthorized()),
              CaptureClientError::gatewayProtocol(Code::unauthorized()));
    EXPECT_NE(CaptureClientError::transcriptRecoveryRequired(true),
              CaptureClientError::transcriptRecoveryRequired(false));
    EXPECT_NE(CaptureClientError::sourceNotResponding(CaptureSourceKind::microphone),
              CaptureClientError::sourceNotResponding(CaptureSourceKind::meetingAudio));
    // A code built from raw text equals the named constant with that text, so a code read off the
    // wire can be compared with staleWriter().
    EXPECT_EQ(CaptureClientError::gatewayProtocol(Code("stale_writer")),
              CaptureClientError::gatewayProtocol(Code::staleWriter()));
    CaptureProviderFailure other = creditsExhausted();
    // One changed field inside the provider failure is enough to make the enclosing errors
    // unequal.
    other.retryAfterMs = 5;
    EXPECT_NE(CaptureClientError::providerFailure(creditsExhausted()), CaptureClientError::providerFailure(other));
    // Cases without a payload may be built straight from the enumerator, with the same result as
    // the factory.
    EXPECT_EQ(CaptureClientError(Case::spoolFull), CaptureClientError::spoolFull());
    EXPECT_NE(CaptureClientError::spoolFull(), CaptureClientError::spoolCorrupt());
}

TEST(CaptureClientErrorTests, PayloadAccessorsAndCaseConstructor) {
    auto retryable = CaptureClientError::gatewayRetryable(Code::handshakeTimeout(), 750);
    EXPECT_TRUE(retryable.is(Case::gatewayRetryable));
    EXPECT_EQ(retryable.wireErrorCode(), Code::handshakeTimeout());
    EXPECT_EQ(retryable.retryAfterMs(), 750);
    // An accessor for a payload the case does not hold gives an empty optional instead of
    // throwing.
    EXPECT_FALSE(retryable.failure());
    auto provider = CaptureClientError::providerFailure(creditsExhausted());
    EXPECT_EQ(provider.failure(), creditsExhausted());
    EXPECT_FALSE(provider.wireErrorCode());
    EXPECT_EQ(CaptureClientError::transcriptRecoveryRequired(true).admitted(), true);
    EXPECT_EQ(CaptureClientError::sourceNotResponding(CaptureSourceKind::meetingAudio).sourceKind(),
              CaptureSourceKind::meetingAudio);
    // The enumerator alone cannot supply a wire code or a source kind, so the constructor refuses
    // such cases rather than build an error with its payload missing.
    EXPECT_THROW(CaptureClientError(Case::gatewayTerminal), std::invalid_argument);
    EXPECT_THROW(CaptureClientError(Case::sourceNotResponding), std::invalid_argument);
}

TEST(CaptureClientErrorTests, CaughtAsTheFoundationBase) {
    try {
        throw CaptureClientError::gatewayProtocol(Code::invalidFrame());
    } catch (const CaptureFoundation::CaptureError& error) {
        // Called through the base reference, code and diagnosticsCode must still dispatch to the
        // client error: 2 is the number of gatewayProtocol.
        EXPECT_EQ(error.code(), 2);
        EXPECT_EQ(error.diagnosticsCode(), "gateway_protocol(invalid_frame)");
    }
}

}  // namespace
}  // namespace CaptureClientCore
