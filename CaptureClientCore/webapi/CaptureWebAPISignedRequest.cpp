#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"

#include "CaptureClientCore/model/CaptureClientError.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"

namespace CaptureClientCore::CaptureWebAPISignedRequest {

Stamp stamp(const CaptureHandoffSigner& signer, const std::function<int64_t()>& nowMilliseconds) {
    const auto& identity = signer.identityStore();
    if (!identity) throw CaptureClientError::identityUnavailable();
    std::string installId = identity->loadOrCreate().installationId;
    (void)identity->publicKey();
    const int64_t requestedAt = nowMilliseconds();
    return {std::move(installId), requestedAt, CaptureFoundation::Uuid::random().toString()};
}

std::string signature(const CaptureHandoffSigner& signer, const std::vector<uint8_t>& payload) {
    const auto& identity = signer.identityStore();
    if (!identity) throw CaptureClientError::identityUnavailable();
    return CaptureFoundation::base64::encode(CaptureHandoffSigner::rawP256Signature(identity->sign(payload)));
}

CaptureHandoffHTTPRequest post(const CaptureFoundation::Url& endpoint, const CaptureFoundation::JsonValue& body) {
    return {endpoint, "POST", CaptureHandoffHTTPContract::standardHeaders(), CaptureFoundation::json::encode(body)};
}

}  // namespace CaptureClientCore::CaptureWebAPISignedRequest
