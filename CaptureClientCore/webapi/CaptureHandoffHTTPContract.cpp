/*
 * Builds the POST requests of the handoff, registration and credential calls and sends nothing
 * itself. Each builder fills a Body with its fields; post() then joins the path to the base
 * address, copies the standard headers, writes the JSON and, for rotate and revoke, adds the
 * bearer token. A bad base, invalid text and an empty required field all end in the same
 * transportFailure, so the error alone does not tell a caller which one it was. The builders share
 * no state but the constant header map.
 */
#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"

#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

namespace CaptureClientCore::CaptureHandoffHTTPContract {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;

namespace {

[[noreturn]] void refuse() { throw CaptureHandoffError::transportFailure(); }

// Strips slashes at both ends and keeps inner ones: "//a/b/" gives "a/b", "///" gives an empty
// view. The result points into the argument, so endpoint() copies it into a string at once.
std::string_view trimmedSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// A body: every string valid UTF-8 (a JSON text can hold nothing else),
// written with sorted keys and "/" escaped.
class Body {
public:
    Body& text(std::string_view key, const std::string& value) {
        // Checked before the value is stored, so no invalid text reaches the encoder. An empty
        // string passes, which is why some builders test for emptiness themselves.
        if (!CaptureFoundation::text::isValidUtf8(value)) refuse();
        json::put(object_, key, value);
        return *this;
    }
    Body& integer(std::string_view key, int64_t value) {
        json::put(object_, key, value);
        return *this;
    }
    std::string written() const {
        json::EncodeOptions options;
        // Sorting makes the bytes independent of the order in which a builder adds its fields:
        // registrationChallenge adds protocolVersion first, yet it is written after challengeId
        // and installId.
        options.sortedKeys = true;
        return json::encode(object_, options);
    }

private:
    JsonValue object_ = JsonValue::object();
};

CaptureHandoffHTTPRequest post(const Url& baseURL, std::string_view path, const Body& body,
                               const std::optional<std::string>& bearer = std::nullopt) {
    CaptureHandoffHTTPRequest request{endpoint(baseURL, path), "POST", standardHeaders(), body.written()};
    // The request holds its own copy of the header map, so the token stays out of the shared map
    // and of later requests.
    if (bearer) request.headers["Authorization"] = "Bearer " + *bearer;
    return request;
}

}  // namespace

const std::map<std::string, std::string>& standardHeaders() {
    // Built once, on first use; C++ guarantees that this is done once even when several threads
    // arrive together.
    static const std::map<std::string, std::string> headers{{"Content-Type", "application/json"},
                                                            {"Accept", "application/json"}};
    return headers;
}

Url endpoint(const Url& baseURL, std::string_view path) {
    // The base's scheme is kept lower-cased by the address type, so a base
    // written in capitals arrives as "https".
    if (baseURL.scheme != "https" || baseURL.host.empty()) refuse();
    // The address is copied whole below and only its path is replaced, so a query or fragment on
    // the base would otherwise be carried into each endpoint.
    if (baseURL.query || baseURL.fragment) refuse();
    const std::string basePath(trimmedSlashes(baseURL.path));
    const std::string requestPath(trimmedSlashes(path));
    Url url = baseURL;
    // A base path "/api/" and "/capture/handoff/challenge" give "/api/capture/handoff/challenge".
    // When either side is empty the middle slash is left out, so a bare host gives
    // "/capture/handoff/challenge" without a double slash, and two empty sides give "/".
    if (basePath.empty() || requestPath.empty()) {
        url.path = "/" + basePath + requestPath;
    } else {
        url.path = "/" + basePath + "/" + requestPath;
    }
    // The joined address is written out and parsed again, so the caller gets a value that has
    // survived its own text form. If the new path made the text read differently, with another
    // host or port or with a part taken as query or fragment, the address is refused.
    std::optional<Url> formed = Url::parse(url.toString());
    if (!formed || formed->host != baseURL.host || formed->port != baseURL.port || formed->query ||
        formed->fragment) {
        refuse();
    }
    return *formed;
}

CaptureHandoffHTTPRequest challenge(const Url& baseURL, const std::string& handoffId, const std::string& installId,
                                    int64_t protocolVersion) {
    Body body;
    body.text("handoffId", handoffId).text("installId", installId).integer("protocolVersion", protocolVersion);
    return post(baseURL, challengePath, body);
}

CaptureHandoffHTTPRequest exchange(const Url& baseURL, const std::string& handoffId, const std::string& installId,
                                   int64_t protocolVersion, const std::string& signatureBase64) {
    Body body;
    // The fields of challenge() plus the signature. The nonce of the challenge is not sent back in
    // the body.
    body.text("handoffId", handoffId)
        .text("installId", installId)
        .integer("protocolVersion", protocolVersion)
        .text("signature", signatureBase64);
    return post(baseURL, exchangePath, body);
}

CaptureHandoffHTTPRequest pending(const Url& baseURL, const CapturePendingHandoffRequest& request,
                                  const std::string& signatureBase64) {
    // The body below carries the same four fields that
    // CapturePendingHandoffRequest::signingPayload writes, so pass the request exactly as it was
    // signed: a new requestedAt or requestNonce needs a new signature.
    if (request.installId.empty() || request.requestNonce.empty() || signatureBase64.empty()) refuse();
    Body body;
    body.text("installId", request.installId)
        .integer("protocolVersion", request.protocolVersion)
        .integer("requestedAt", request.requestedAt)
        .text("requestNonce", request.requestNonce)
        .text("signature", signatureBase64);
    return post(baseURL, pendingPath, body);
}

namespace {

// Rotation and revocation: the installation and protocol under the
// credential's bearer token.
CaptureHandoffHTTPRequest bearerInstallationRequest(const Url& baseURL, std::string_view path,
                                                    const std::string& installId, int64_t protocolVersion,
                                                    const std::string& accessToken) {
    // The token goes to post() and travels in the Authorization header, not in the JSON body.
    Body body;
    body.text("installId", installId).integer("protocolVersion", protocolVersion);
    return post(baseURL, path, body, accessToken);
}

}  // namespace

CaptureHandoffHTTPRequest registrationChallenge(const Url& baseURL, const std::optional<std::string>& installId,
                                                const std::optional<std::string>& publicKey,
                                                const std::optional<std::string>& challengeId,
                                                int64_t protocolVersion) {
    // Half a pair counts as no pair. An installId without a publicKey is left out of the body when
    // a challengeId is given, and the call is refused when none is.
    const bool offersKey = installId && publicKey;
    if (!offersKey && !challengeId) refuse();
    Body body;
    body.integer("protocolVersion", protocolVersion);
    if (offersKey) body.text("installId", *installId).text("publicKey", *publicKey);
    if (challengeId) body.text("challengeId", *challengeId);
    return post(baseURL, registrationChallengePath, body);
}

CaptureHandoffHTTPRequest registrationComplete(const Url& baseURL, const std::string& challengeId,
                                               int64_t protocolVersion, const std::string& signatureBase64) {
    Body body;
    body.text("challengeId", challengeId)
        .integer("protocolVersion", protocolVersion)
        .text("signature", signatureBase64);
    return post(baseURL, registrationCompletePath, body);
}

CaptureHandoffHTTPRequest rotate(const Url& baseURL, const std::string& installId, int64_t protocolVersion,
                                 const std::string& accessToken) {
    return bearerInstallationRequest(baseURL, rotatePath, installId, protocolVersion, accessToken);
}

CaptureHandoffHTTPRequest recoveryChallenge(const Url& baseURL, const std::string& sessionId,
                                            const std::string& installId, int64_t protocolVersion) {
    if (sessionId.empty() || installId.empty()) refuse();
    Body body;
    body.text("sessionId", sessionId).text("installId", installId).integer("protocolVersion", protocolVersion);
    return post(baseURL, recoveryChallengePath, body);
}

CaptureHandoffHTTPRequest recover(const Url& baseURL, const std::string& challengeId, const std::string& sessionId,
                                  const std::string& installId, int64_t protocolVersion,
                                  const std::string& signatureBase64) {
    // Tested before the body is started, since Body would accept an empty id or signature and the
    // request would go out with it.
    if (challengeId.empty() || sessionId.empty() || installId.empty() || signatureBase64.empty()) refuse();
    Body body;
    body.text("challengeId", challengeId)
        .text("sessionId", sessionId)
        .text("installId", installId)
        .integer("protocolVersion", protocolVersion)
        .text("signature", signatureBase64);
    return post(baseURL, recoverPath, body);
}

CaptureHandoffHTTPRequest revoke(const Url& baseURL, const std::string& installId, int64_t protocolVersion,
                                 const std::string& accessToken) {
    return bearerInstallationRequest(baseURL, revokePath, installId, protocolVersion, accessToken);
}

}  // namespace CaptureClientCore::CaptureHandoffHTTPContract
