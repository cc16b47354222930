/*
 * Holds the steps from an installation's identity to a signed POST. A client takes a stamp(),
 * builds its canonical payload from the stamp's values, passes both to stampedBody() and gives the
 * resulting body to post().
 */
#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"

#include "CaptureClientCore/model/CaptureClientError.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"

namespace CaptureClientCore::CaptureWebAPISignedRequest {

std::string installId(const CaptureHandoffSigner& signer) {
    const auto& identity = signer.identityStore();
    // A signer may come without an identity store; this is reported before anything is stamped or
    // signed.
    if (!identity) throw CaptureClientError::identityUnavailable();
    std::string installId = identity->loadOrCreate().installationId;
    (void)identity->publicKey();
    return installId;
}

Stamp stamp(const CaptureHandoffSigner& signer, const std::function<int64_t()>& nowMilliseconds) {
    std::string id = installId(signer);
    // Read after the identity, so time spent loading or creating it does not make the stamp older.
    const int64_t requestedAt = nowMilliseconds();
    return {std::move(id), requestedAt, CaptureFoundation::Uuid::random().toString()};
}

std::string signature(const CaptureHandoffSigner& signer, const std::vector<uint8_t>& payload) {
    const auto& identity = signer.identityStore();
    if (!identity) throw CaptureClientError::identityUnavailable();
    return CaptureFoundation::base64::encode(CaptureHandoffSigner::rawP256Signature(identity->sign(payload)));
}

// The signature covers the payload alone, and nothing here compares it with the stamp. The caller
// must build the payload from the same id, time, nonce and protocol version that go into the body.
CaptureFoundation::JsonValue stampedBody(const CaptureHandoffSigner& signer, const Stamp& stamp, int64_t protocolVersion,
                                         const std::vector<uint8_t>& payload) {
    namespace json = CaptureFoundation::json;
    CaptureFoundation::JsonValue body = CaptureFoundation::JsonValue::object();
    json::put(body, "installId", stamp.installId);
    json::put(body, "protocolVersion", protocolVersion);
    json::put(body, "requestedAt", stamp.requestedAt);
    json::put(body, "requestNonce", stamp.requestNonce);
    // If signing throws, the half-filled body is dropped and the caller gets the error.
    json::put(body, "signature", signature(signer, payload));
    return body;
}

CaptureHandoffHTTPRequest post(const CaptureFoundation::Url& endpoint, const CaptureFoundation::JsonValue& body) {
    return {endpoint, "POST", CaptureHandoffHTTPContract::standardHeaders(), CaptureFoundation::json::encode(body)};
}

}  // namespace CaptureClientCore::CaptureWebAPISignedRequest
