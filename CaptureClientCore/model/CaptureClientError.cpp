/*
 * Holds an error as a case plus the payload that case needs, if any, and renders it as a short
 * diagnostics string. The factories fill in the payload of their own case, while the one-argument
 * constructor takes only cases without one and throws for the rest. All of them end in the same
 * constructor, which stores the parts and sets the message to the diagnostics string. Enum order
 * matters: names are looked up by position, and position also decides whether a case carries a
 * value.
 */
#include "CaptureClientCore/model/CaptureClientError.h"

#include <array>
#include <stdexcept>

namespace CaptureClientCore {

namespace {

// Indexed by the enum's numeric value, so the names must follow its declaration order; a name out
// of place mislabels a case without any compile error.
constexpr std::array<std::string_view, 22> kCaseNames{
    "gatewayTerminal",
    "gatewayRetryable",
    "gatewayProtocol",
    "transcriptRecoveryRequired",
    "providerFailure",
    "sourceNotResponding",
    "invalidSourceSet",
    "invalidHandoff",
    "notReady",
    "invalidState",
    "identityUnavailable",
    "transportProtocolMismatch",
    "finalizationFailed",
    "gatewayAcknowledgementTimeout",
    "acknowledgementMismatch",
    "gapReconciliationUnavailable",
    "unknownSource",
    "spoolUnavailable",
    "spoolFull",
    "spoolCorrupt",
    "stopPersistenceFailed",
    "recoveryExhausted",
};

std::string_view sourceKindCaseName(CaptureSourceKind kind) {
    switch (kind) {
        case CaptureSourceKind::microphone: return "microphone";
        case CaptureSourceKind::meetingAudio: return "meetingAudio";
    }
    return "microphone";
}

// A case declared after sourceNotResponding counts as having no value, so one with a payload has
// to sit at or before it.
bool carriesValue(CaptureClientError::Case errorCase) {
    return static_cast<int64_t>(errorCase) <= static_cast<int64_t>(CaptureClientError::Case::sourceNotResponding);
}

// Runs while the delegating constructor's arguments are evaluated, so a case that needs a value
// throws std::invalid_argument before any member is set.
CaptureClientError::Case withoutValue(CaptureClientError::Case errorCase) {
    if (carriesValue(errorCase)) throw std::invalid_argument("CaptureClientError case needs a value");
    return errorCase;
}

}  // namespace

// An enum value past the table gives "unknown"; a negative one becomes a huge size_t and ends
// there too.
std::string_view CaptureClientError::caseName(Case errorCase) {
    auto index = static_cast<size_t>(errorCase);
    return index < kCaseNames.size() ? kCaseNames[index] : std::string_view("unknown");
}

CaptureClientError::CaptureClientError(Case errorCase, std::optional<CaptureGatewayWireErrorCode> wireCode,
                                       std::optional<int64_t> retryAfterMs, std::optional<bool> admitted,
                                       std::optional<CaptureProviderFailure> failure,
                                       std::optional<CaptureSourceKind> kind)
    : case_(errorCase),
      wireCode_(std::move(wireCode)),
      retryAfterMs_(retryAfterMs),
      admitted_(admitted),
      failure_(std::move(failure)),
      sourceKind_(kind) {
    // Set in the body because diagnosticsCode() reads the members, which are initialised by now.
    // The dereference holds because every branch of that method returns a string.
    message_ = *diagnosticsCode();
}

CaptureClientError::CaptureClientError(Case errorCase)
    : CaptureClientError(withoutValue(errorCase), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt) {}

CaptureClientError CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode code) {
    return CaptureClientError(Case::gatewayTerminal, std::move(code), std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
}

CaptureClientError CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode code,
                                                        std::optional<int64_t> retryAfterMs) {
    return CaptureClientError(Case::gatewayRetryable, std::move(code), retryAfterMs, std::nullopt, std::nullopt,
                              std::nullopt);
}

CaptureClientError CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode code) {
    return CaptureClientError(Case::gatewayProtocol, std::move(code), std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
}

CaptureClientError CaptureClientError::transcriptRecoveryRequired(bool admitted) {
    return CaptureClientError(Case::transcriptRecoveryRequired, std::nullopt, std::nullopt, admitted, std::nullopt,
                              std::nullopt);
}

CaptureClientError CaptureClientError::providerFailure(CaptureProviderFailure failure) {
    return CaptureClientError(Case::providerFailure, std::nullopt, std::nullopt, std::nullopt, std::move(failure),
                              std::nullopt);
}

CaptureClientError CaptureClientError::sourceNotResponding(CaptureSourceKind kind) {
    return CaptureClientError(Case::sourceNotResponding, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              kind);
}

// The retry delay takes part here though the diagnostics text omits it, so two gatewayRetryable
// errors with the same code but delays of 100 and 200 differ while their messages match.
bool CaptureClientError::operator==(const CaptureClientError& other) const {
    return case_ == other.case_ && wireCode_ == other.wireCode_ && retryAfterMs_ == other.retryAfterMs_ &&
           admitted_ == other.admitted_ && failure_ == other.failure_ && sourceKind_ == other.sourceKind_;
}

std::optional<std::string> CaptureClientError::diagnosticsCode() const {
    // The factories always set the payload of their case; the fallbacks
    // below only keep this total.
    const std::string code = wireCode_ ? wireCode_->rawValue() : std::string("unrecognized");
    switch (case_) {
        case Case::gatewayTerminal: return "gateway_terminal(" + code + ")";
        case Case::gatewayRetryable: return "gateway_retryable(" + code + ")";
        case Case::gatewayProtocol: return "gateway_protocol(" + code + ")";
        // Rendered under the gateway_protocol label, with the admitted flag added, rather than
        // under its own case name.
        case Case::transcriptRecoveryRequired:
            return "gateway_protocol(" + CaptureGatewayWireErrorCode::transcriptRecoveryRequired().rawValue() +
                   ",admitted=" + (admitted_.value_or(false) ? "true" : "false") + ")";
        case Case::providerFailure: {
            auto failureCode = failure_ ? failure_->code : CaptureProviderFailureCode::unknown;
            // The call is qualified because the member caseName hides the namespace function of
            // that name inside this class.
            return "provider_failure(" + std::string(CaptureClientCore::caseName(failureCode)) + ")";
        }
        case Case::sourceNotResponding:
            return "sourceNotResponding(CaptureClientCore.CaptureSourceKind." +
                   std::string(sourceKindCaseName(sourceKind_.value_or(CaptureSourceKind::microphone))) + ")";
        // Cases without a value print their enum spelling, so spoolFull gives "spoolFull".
        default: return std::string(caseName(case_));
    }
}

}  // namespace CaptureClientCore
