#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureGatewayWireErrorCode.h"
#include "CaptureClientCore/model/CaptureProviderFailure.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/CaptureError.h"

namespace CaptureClientCore {

// The one error type of the session engine and its gateway path. Six cases
// carry a value, sixteen none. Two errors are equal when they are the same
// case with equal values. It has no text for users; diagnostics render it
// through diagnosticsCode().
class CaptureClientError final : public CaptureFoundation::CaptureError {
public:
    // Case numbers: the cases with a value first, then the others, each in
    // declaration order.
    enum class Case : int64_t {
        gatewayTerminal,
        gatewayRetryable,
        gatewayProtocol,
        transcriptRecoveryRequired,
        providerFailure,
        sourceNotResponding,
        invalidSourceSet,
        invalidHandoff,
        notReady,
        invalidState,
        identityUnavailable,
        transportProtocolMismatch,
        finalizationFailed,
        gatewayAcknowledgementTimeout,
        acknowledgementMismatch,
        gapReconciliationUnavailable,
        unknownSource,
        spoolUnavailable,
        spoolFull,
        spoolCorrupt,
        stopPersistenceFailed,
        recoveryExhausted,
    };

    // Cases with a value.
    static CaptureClientError gatewayTerminal(CaptureGatewayWireErrorCode code);
    static CaptureClientError gatewayRetryable(CaptureGatewayWireErrorCode code,
                                               std::optional<int64_t> retryAfterMs = std::nullopt);
    static CaptureClientError gatewayProtocol(CaptureGatewayWireErrorCode code);
    static CaptureClientError transcriptRecoveryRequired(bool admitted);
    static CaptureClientError providerFailure(CaptureProviderFailure failure);
    static CaptureClientError sourceNotResponding(CaptureSourceKind kind);

    // Cases without a value.
    static CaptureClientError invalidSourceSet() { return CaptureClientError(Case::invalidSourceSet); }
    static CaptureClientError invalidHandoff() { return CaptureClientError(Case::invalidHandoff); }
    static CaptureClientError notReady() { return CaptureClientError(Case::notReady); }
    static CaptureClientError invalidState() { return CaptureClientError(Case::invalidState); }
    static CaptureClientError identityUnavailable() { return CaptureClientError(Case::identityUnavailable); }
    static CaptureClientError transportProtocolMismatch() { return CaptureClientError(Case::transportProtocolMismatch); }
    static CaptureClientError finalizationFailed() { return CaptureClientError(Case::finalizationFailed); }
    static CaptureClientError gatewayAcknowledgementTimeout() {
        return CaptureClientError(Case::gatewayAcknowledgementTimeout);
    }
    static CaptureClientError acknowledgementMismatch() { return CaptureClientError(Case::acknowledgementMismatch); }
    static CaptureClientError gapReconciliationUnavailable() {
        return CaptureClientError(Case::gapReconciliationUnavailable);
    }
    static CaptureClientError unknownSource() { return CaptureClientError(Case::unknownSource); }
    static CaptureClientError spoolUnavailable() { return CaptureClientError(Case::spoolUnavailable); }
    static CaptureClientError spoolFull() { return CaptureClientError(Case::spoolFull); }
    static CaptureClientError spoolCorrupt() { return CaptureClientError(Case::spoolCorrupt); }
    static CaptureClientError stopPersistenceFailed() { return CaptureClientError(Case::stopPersistenceFailed); }
    static CaptureClientError recoveryExhausted() { return CaptureClientError(Case::recoveryExhausted); }

    // Builds a case without a value; throws std::invalid_argument for a case
    // that needs one.
    explicit CaptureClientError(Case errorCase);

    Case errorCase() const { return case_; }
    bool is(Case errorCase) const { return case_ == errorCase; }

    // Payloads; present only for the cases that carry them.
    const std::optional<CaptureGatewayWireErrorCode>& wireErrorCode() const { return wireCode_; }
    std::optional<int64_t> retryAfterMs() const { return retryAfterMs_; }
    std::optional<bool> admitted() const { return admitted_; }
    const std::optional<CaptureProviderFailure>& failure() const { return failure_; }
    std::optional<CaptureSourceKind> sourceKind() const { return sourceKind_; }

    bool operator==(const CaptureClientError& other) const;

    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureClientError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }
    // "gateway_terminal(<code>)", "gateway_retryable(<code>)" (no delay),
    // "gateway_protocol(<code>)",
    // "gateway_protocol(transcript_recovery_required,admitted=<bool>)",
    // "provider_failure(<failure code case name>)",
    // "sourceNotResponding(CaptureClientCore.CaptureSourceKind.<kind>)",
    // every other case by its name.
    std::optional<std::string> diagnosticsCode() const override;

    static std::string_view caseName(Case errorCase);

private:
    CaptureClientError(Case errorCase, std::optional<CaptureGatewayWireErrorCode> wireCode,
                       std::optional<int64_t> retryAfterMs, std::optional<bool> admitted,
                       std::optional<CaptureProviderFailure> failure, std::optional<CaptureSourceKind> kind);

    Case case_;
    std::optional<CaptureGatewayWireErrorCode> wireCode_;
    std::optional<int64_t> retryAfterMs_;
    std::optional<bool> admitted_;
    std::optional<CaptureProviderFailure> failure_;
    std::optional<CaptureSourceKind> sourceKind_;
};

}  // namespace CaptureClientCore
