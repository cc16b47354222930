#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace CaptureFoundation {

// Base of every typed error the system throws.
//
// qualifiedTypeName(): module + "." + type ("CaptureClientCore.CaptureClientError").
// domain():            the error's domain; for our own types the qualified type name.
// code():              the number of the error's case, payload cases first in the
//                      order the type declares them.
// diagnosticsCode():   the short code the diagnostics facade writes as "code=" in
//                      event details, when the type has one of its own; absent
//                      means "domain=<domain> code=<code>".
class CaptureError : public std::exception {
public:
    explicit CaptureError(std::string message = {}) : message_(std::move(message)) {}
    ~CaptureError() override = default;

    virtual std::string qualifiedTypeName() const = 0;
    virtual std::string domain() const { return qualifiedTypeName(); }
    virtual int64_t code() const = 0;
    virtual std::optional<std::string> diagnosticsCode() const { return std::nullopt; }

    const char* what() const noexcept override {
        return message_.empty() ? "CaptureError" : message_.c_str();
    }

protected:
    std::string message_;
};

// Raised by an operation that stopped because its task was cancelled.
class CancellationError final : public CaptureError {
public:
    CancellationError() : CaptureError("cancelled") {}
    std::string qualifiedTypeName() const override { return "CaptureFoundation.CancellationError"; }
    int64_t code() const override { return 0; }
};

// An error of a platform service, carrying the service's own domain and code
// (a network error keeps its negative code, a POSIX error its errno).
class PlatformError final : public CaptureError {
public:
    PlatformError(std::string domain, int64_t code, std::string message = {})
        : CaptureError(message.empty() ? domain + " " + std::to_string(code) : std::move(message)),
          domain_(std::move(domain)), code_(code) {}

    std::string qualifiedTypeName() const override { return "CapturePlatform.PlatformError"; }
    std::string domain() const override { return domain_; }
    int64_t code() const override { return code_; }

private:
    std::string domain_;
    int64_t code_;
};

// Domain and code of any exception: a CaptureError gives its own; a
// std::system_error its category name and value; anything else its
// demangled type name and 0.
struct ErrorIdentity {
    std::string qualifiedTypeName;
    std::string domain;
    int64_t code = 0;
};
ErrorIdentity identify(const std::exception& error);
ErrorIdentity identify(const std::exception_ptr& error);

// True when the exception is a CancellationError.
bool isCancellation(const std::exception_ptr& error);

}  // namespace CaptureFoundation
