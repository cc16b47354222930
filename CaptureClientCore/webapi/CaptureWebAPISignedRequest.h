#pragma once

// What every signed client of the account, calendar, home, install-report
// and meeting-start family does before it sends: read the installation id
// and make sure its public key can be read (errors unchanged, nothing
// sent), stamp the request with the clock and a fresh lower-case UUID, and
// sign the request's canonical payload into the standard base64 of the raw
// r||s signature. Also the body most of them send and the POST every one
// of them sends.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore::CaptureWebAPISignedRequest {

struct Stamp {
    std::string installId;
    int64_t requestedAt = 0;
    std::string requestNonce;  // lower-case UUID

    bool operator==(const Stamp&) const = default;
};

// loadOrCreate(), then publicKey() (value dropped); the installation id.
std::string installId(const CaptureHandoffSigner& signer);
// installId(), then the clock and the nonce.
Stamp stamp(const CaptureHandoffSigner& signer, const std::function<int64_t()>& nowMilliseconds);
// The identity's DER signature converted to raw r||s, in standard base64.
std::string signature(const CaptureHandoffSigner& signer, const std::vector<uint8_t>& payload);
// {"installId", "protocolVersion", "requestedAt", "requestNonce",
// "signature"} in that order, signing the given canonical payload.
CaptureFoundation::JsonValue stampedBody(const CaptureHandoffSigner& signer, const Stamp& stamp, int64_t protocolVersion,
                                         const std::vector<uint8_t>& payload);
// POST with "Content-Type" and "Accept" as "application/json" and the
// body written compactly.
CaptureHandoffHTTPRequest post(const CaptureFoundation::Url& endpoint, const CaptureFoundation::JsonValue& body);

}  // namespace CaptureClientCore::CaptureWebAPISignedRequest
