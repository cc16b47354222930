#pragma once

// The error of the web API's handoff, registration and credential family,
// also raised by the request contract, sender and signer that the other web
// API clients reuse. It carries no message for users.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/CaptureError.h"

namespace CaptureClientCore {

class CaptureHandoffError final : public CaptureFoundation::CaptureError {
public:
    // Case numbers: payload cases first, then the others, in this order.
    enum class Case : int64_t {
        credentialPersistenceFailed,
        sessionTerminal,
        requestRefused,
        invalidURL,
        unsupportedProtocol,
        challengeBindingMismatch,
        credentialBindingMismatch,
        transportFailure,
        signatureUnavailable,
    };

    static CaptureHandoffError credentialPersistenceFailed(std::string sessionId);
    static CaptureHandoffError sessionTerminal(std::string sessionId);
    static CaptureHandoffError requestRefused(int64_t statusCode);
    static CaptureHandoffError invalidURL() { return CaptureHandoffError(Case::invalidURL); }
    static CaptureHandoffError unsupportedProtocol() { return CaptureHandoffError(Case::unsupportedProtocol); }
    static CaptureHandoffError challengeBindingMismatch() { return CaptureHandoffError(Case::challengeBindingMismatch); }
    static CaptureHandoffError credentialBindingMismatch() {
        return CaptureHandoffError(Case::credentialBindingMismatch);
    }
    static CaptureHandoffError transportFailure() { return CaptureHandoffError(Case::transportFailure); }
    static CaptureHandoffError signatureUnavailable() { return CaptureHandoffError(Case::signatureUnavailable); }

    Case errorCase() const { return case_; }
    // The session id of credentialPersistenceFailed and sessionTerminal.
    const std::string& sessionId() const { return sessionId_; }
    // The status of requestRefused.
    int64_t statusCode() const { return statusCode_; }

    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureHandoffError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }

    bool operator==(const CaptureHandoffError& other) const {
        return case_ == other.case_ && sessionId_ == other.sessionId_ && statusCode_ == other.statusCode_;
    }

private:
    explicit CaptureHandoffError(Case value, std::string sessionId = {}, int64_t statusCode = 0);

    Case case_;
    std::string sessionId_;
    int64_t statusCode_;
};

std::string_view toString(CaptureHandoffError::Case value);

// A text field that would be written as a line of a canonical signing text
// holds a line break (CR or LF), so it could stand for further lines. Names
// the field; never carries its value.
class CaptureSigningPayloadError final : public CaptureFoundation::CaptureError {
public:
    explicit CaptureSigningPayloadError(std::string field);

    const std::string& field() const { return field_; }
    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureSigningPayloadError"; }
    int64_t code() const override { return 0; }

private:
    std::string field_;
};

}  // namespace CaptureClientCore
