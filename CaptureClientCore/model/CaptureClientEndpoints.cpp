/*
 * Chooses the address of each service by trying the environment, then the bundle values, then a
 * built-in default, and accepts a configured value only if it passes candidate(). That check looks
 * at the text twice, once as written and once through the URL parser, because rules on exact
 * spelling cannot be read from a parsed value that may have been normalised. The defaults skip
 * candidate() but must still parse as https.
 */
#include "CaptureClientCore/model/CaptureClientEndpoints.h"

#include <cstdlib>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "foundation/LogFieldSanitizer.h"

namespace CaptureClientCore {

using CaptureFoundation::Url;

namespace {

// A default made from a constant; one that does not parse is a
// programming error.
Url builtIn(std::string_view text) {
    std::optional<Url> url = Url::parse(text);
    if (!url || url->scheme != "https") std::abort();
    return *url;
}

// The authority's host as written: after "//", before the path, query or
// fragment; without user information, port and IPv6 brackets.
std::optional<std::string_view> writtenHost(std::string_view text) {
    const size_t start = text.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view authority = text.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' counts, so an earlier one stays part of the user information and is not taken
    // for the start of the host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // Brackets are handled before the port, since an IPv6 address has colons of its own that the
    // cut below would stop at.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

struct Field {
    std::string_view name;
    std::string_view variable;
    std::string_view bundleKey;
    // This is a reference, so the Url must outlive the Field; resolve() passes the function-local
    // statics, which last to program exit.
    const Url& fallback;
};

// Returns a pointer into the map, good only while the entry stays in place, or null when the key
// is absent.
const std::string* lookUp(const std::map<std::string, std::string>& values, std::string_view key) {
    auto found = values.find(std::string(key));
    return found == values.end() ? nullptr : &found->second;
}

Url endpoint(const Field& field, const std::map<std::string, std::string>& environment,
             const std::map<std::string, std::string>& bundleValues) {
    if (const std::string* value = lookUp(environment, field.variable)) {
        if (std::optional<Url> url = CaptureClientEndpoints::candidate(*value)) {
            CaptureDiagnostics::event(
                "client_endpoints",
                "field=" + std::string(field.name) + " source=environment variable=" + std::string(field.variable) +
                    " host=" + CaptureFoundation::sanitizeLogField(url->host),
                CaptureDiagnostics::Level::info, "resolve(environment:bundleValues:)");
            return *url;
        }
    }
    if (const std::string* value = lookUp(bundleValues, field.bundleKey)) {
        if (std::optional<Url> url = CaptureClientEndpoints::candidate(*value)) return *url;
    }
    return field.fallback;
}

}  // namespace

// Function-local statics: made once, on first use, thread-safely.
const Url& CaptureClientEndpoints::productionWebAppURL() {
    static const Url url = builtIn(deployment::kProductionWebAppURL);
    return url;
}
const Url& CaptureClientEndpoints::productionAPIBaseURL() {
    static const Url url = builtIn(deployment::kProductionAPIBaseURL);
    return url;
}
const Url& CaptureClientEndpoints::productionGatewayBaseURL() {
    static const Url url = builtIn(deployment::kProductionGatewayBaseURL);
    return url;
}

std::optional<Url> CaptureClientEndpoints::candidate(std::string_view text) {
    // The scheme as written, compared exactly.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (scheme != "https" && scheme != "http") return std::nullopt;
    const std::optional<std::string_view> host = writtenHost(text);
    if (!host || host->empty()) return std::nullopt;
    if (text.find('#') != std::string_view::npos) return std::nullopt;  // a fragment, even an empty one
    // The parser refuses user information (an empty user name included).
    std::optional<Url> url = Url::parse(text);
    if (!url || url->host.empty() || url->fragment) return std::nullopt;
    if (scheme == "http" && *host != "localhost" && *host != "127.0.0.1" && *host != "::1") return std::nullopt;
    return url;
}

CaptureClientEndpoints CaptureClientEndpoints::resolve(const std::map<std::string, std::string>& environment,
                                                       const std::map<std::string, std::string>& bundleValues) {
    // Each service is resolved on its own, so one refused value leaves the other two unaffected.
    CaptureClientEndpoints endpoints{productionWebAppURL(), productionAPIBaseURL(), productionGatewayBaseURL()};
    endpoints.webAppURL = endpoint({"web_app", kWebAppEnvironmentVariable, kWebAppBundleKey, productionWebAppURL()},
                                   environment, bundleValues);
    endpoints.apiBaseURL =
        endpoint({"api", kAPIEnvironmentVariable, kAPIBundleKey, productionAPIBaseURL()}, environment, bundleValues);
    endpoints.gatewayBaseURL = endpoint(
        {"gateway", kGatewayEnvironmentVariable, kGatewayBundleKey, productionGatewayBaseURL()}, environment,
        bundleValues);
    return endpoints;
}

}  // namespace CaptureClientCore
