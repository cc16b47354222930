#pragma once

// The app's own links from the web app: "kelbrin://capture/handoff/<id>?protocol=1"
// (a meeting handoff waiting to be exchanged) and
// "kelbrin://capture/register?challenge=<id>&protocol=1" (a device
// registration in progress). Values are made only by the initializers, so
// each holds a valid id and protocol version 1. Every refusal is
// CaptureHandoffError::invalidURL.

#include <cstdint>
#include <string>
#include <string_view>

namespace CaptureClientCore {

// 1 to 256 characters of A-Z a-z 0-9 "_" "-".
bool isCaptureLinkIdentifier(std::string_view text);

class CaptureHandoffURL {
public:
    static constexpr std::string_view scheme = "kelbrin";
    static constexpr std::string_view host = "capture";

    CaptureHandoffURL(std::string handoffId, int64_t protocolVersion);
    // Scheme and host in any letter case; path "/handoff/<id>" ("handoff"
    // in any case, a trailing "/" allowed); exactly one query item, named
    // exactly "protocol", a decimal 1 ("+1" and "01" too); no user,
    // password or fragment.
    static CaptureHandoffURL parse(std::string_view url);

    const std::string& handoffId() const { return handoffId_; }
    int64_t protocolVersion() const { return protocolVersion_; }
    std::string url() const;

    bool operator==(const CaptureHandoffURL&) const = default;

private:
    std::string handoffId_;
    int64_t protocolVersion_;
};

class CaptureInstallationRegistrationURL {
public:
    static constexpr std::string_view scheme = "kelbrin";
    static constexpr std::string_view host = "capture";

    CaptureInstallationRegistrationURL(std::string challengeId, int64_t protocolVersion);
    // Path "/register"; exactly the two query items "challenge" and
    // "protocol", in either order.
    static CaptureInstallationRegistrationURL parse(std::string_view url);

    const std::string& challengeId() const { return challengeId_; }
    int64_t protocolVersion() const { return protocolVersion_; }
    // "challenge" first, then "protocol".
    std::string url() const;

    bool operator==(const CaptureInstallationRegistrationURL&) const = default;

private:
    std::string challengeId_;
    int64_t protocolVersion_;
};

}  // namespace CaptureClientCore
