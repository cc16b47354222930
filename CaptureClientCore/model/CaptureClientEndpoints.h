#pragma once

// The base addresses of the three services the system talks to: the web
// app, the web API and the capture gateway. The desktop app resolves them
// once at start-up from the process environment and the bundle's
// information values and hands each address to the part that uses it (the
// gateway transport and the evidence coordinator take the whole value).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Url.h"

namespace CaptureClientCore {

struct CaptureClientEndpoints {
    CaptureFoundation::Url webAppURL;
    CaptureFoundation::Url apiBaseURL;
    CaptureFoundation::Url gatewayBaseURL;

    bool operator==(const CaptureClientEndpoints&) const = default;

    static constexpr std::string_view kWebAppEnvironmentVariable = "KELBRIN_CAPTURE_WEB_APP_URL";
    static constexpr std::string_view kAPIEnvironmentVariable = "KELBRIN_CAPTURE_API_URL";
    static constexpr std::string_view kGatewayEnvironmentVariable = "KELBRIN_CAPTURE_GATEWAY_URL";
    static constexpr std::string_view kWebAppBundleKey = "KelbrinWebAppURL";
    static constexpr std::string_view kAPIBundleKey = "KelbrinAPIBaseURL";
    static constexpr std::string_view kGatewayBundleKey = "KelbrinCaptureGatewayURL";

    // The built-in defaults (deployment configuration), parsed once.
    static const CaptureFoundation::Url& productionWebAppURL();
    static const CaptureFoundation::Url& productionAPIBaseURL();
    static const CaptureFoundation::Url& productionGatewayBaseURL();

    // Each field from its environment variable, else its bundle key, else
    // its default; a value that fails the candidate rule is passed over
    // without a word. An environment value that is used is logged with its
    // variable name and host (never its path or query). Never fails.
    static CaptureClientEndpoints resolve(const std::map<std::string, std::string>& environment,
                                          const std::map<std::string, std::string>& bundleValues);

    // The candidate rule: the text as written (not trimmed, not completed)
    // parses as an address with a non-empty host, no user, password or
    // fragment (an empty one counts as present), and the scheme is exactly
    // "https", or exactly "http" with the host exactly "localhost",
    // "127.0.0.1" or "::1". The address is kept whole (path, port, query).
    static std::optional<CaptureFoundation::Url> candidate(std::string_view text);
};

}  // namespace CaptureClientCore
