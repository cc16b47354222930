#pragma once

// One call to the service's web API: how its endpoint is formed on the API
// base address, the request and reply values passed between a client and
// its sender, the sending interface, and the requests of the handoff,
// registration and credential family (POST, JSON body with sorted keys,
// "Content-Type" and "Accept" as "application/json").

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/webapi/CaptureHandoffRecords.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

struct CaptureHandoffHTTPRequest {
    CaptureFoundation::Url url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;  // UTF-8 JSON

    bool operator==(const CaptureHandoffHTTPRequest&) const = default;
};

struct CaptureHandoffHTTPResponse {
    std::string data;
    int64_t statusCode = 0;

    bool operator==(const CaptureHandoffHTTPResponse&) const = default;
};

// The one operation every web API client sends through. Every HTTP status
// comes back as a value; only transport failures, cancellation and
// non-HTTP replies throw.
class CaptureHandoffRequestSending {
public:
    virtual ~CaptureHandoffRequestSending() = default;
    virtual boost::asio::awaitable<CaptureHandoffHTTPResponse> send(CaptureHandoffHTTPRequest request) = 0;
};

namespace CaptureHandoffHTTPContract {

inline constexpr std::string_view registrationChallengePath = "/capture/registration/challenge";
inline constexpr std::string_view registrationCompletePath = "/capture/registration/complete";
inline constexpr std::string_view challengePath = "/capture/handoff/challenge";
inline constexpr std::string_view exchangePath = "/capture/handoff/exchange";
inline constexpr std::string_view pendingPath = "/capture/handoff/pending";
inline constexpr std::string_view rotatePath = "/capture/credential/rotate";
inline constexpr std::string_view recoveryChallengePath = "/capture/credential/recovery/challenge";
inline constexpr std::string_view recoverPath = "/capture/credential/recover";
inline constexpr std::string_view revokePath = "/capture/credential/revoke";

// "Content-Type" and "Accept", both "application/json".
const std::map<std::string, std::string>& standardHeaders();

// The base (scheme https in any case, no query, no fragment, even empty
// ones) with its path and `path` joined: each trimmed of "/", empty ones
// dropped, joined by "/" behind one leading "/". Refusals throw
// CaptureHandoffError::transportFailure.
CaptureFoundation::Url endpoint(const CaptureFoundation::Url& baseURL, std::string_view path);

// The builders. Every refusal (the table's empty-field checks, the base,
// text that is not UTF-8) throws transportFailure before anything is built.
CaptureHandoffHTTPRequest challenge(const CaptureFoundation::Url& baseURL, const std::string& handoffId,
                                    const std::string& installId, int64_t protocolVersion);
CaptureHandoffHTTPRequest exchange(const CaptureFoundation::Url& baseURL, const std::string& handoffId,
                                   const std::string& installId, int64_t protocolVersion,
                                   const std::string& signatureBase64);
// Refuses an empty installation id, request nonce or signature.
CaptureHandoffHTTPRequest pending(const CaptureFoundation::Url& baseURL, const CapturePendingHandoffRequest& request,
                                  const std::string& signatureBase64);
// "installId" and "publicKey" only when both are given, "challengeId" when
// given; refuses when neither the pair nor a challenge id is given.
CaptureHandoffHTTPRequest registrationChallenge(const CaptureFoundation::Url& baseURL,
                                                const std::optional<std::string>& installId,
                                                const std::optional<std::string>& publicKey,
                                                const std::optional<std::string>& challengeId,
                                                int64_t protocolVersion);
CaptureHandoffHTTPRequest registrationComplete(const CaptureFoundation::Url& baseURL, const std::string& challengeId,
                                               int64_t protocolVersion, const std::string& signatureBase64);
// With "Authorization: Bearer <token>".
CaptureHandoffHTTPRequest rotate(const CaptureFoundation::Url& baseURL, const std::string& installId,
                                 int64_t protocolVersion, const std::string& accessToken);
// Refuses an empty session or installation id.
CaptureHandoffHTTPRequest recoveryChallenge(const CaptureFoundation::Url& baseURL, const std::string& sessionId,
                                            const std::string& installId, int64_t protocolVersion);
// Refuses an empty challenge, session or installation id or signature.
CaptureHandoffHTTPRequest recover(const CaptureFoundation::Url& baseURL, const std::string& challengeId,
                                  const std::string& sessionId, const std::string& installId,
                                  int64_t protocolVersion, const std::string& signatureBase64);
// With "Authorization: Bearer <token>".
CaptureHandoffHTTPRequest revoke(const CaptureFoundation::Url& baseURL, const std::string& installId,
                                 int64_t protocolVersion, const std::string& accessToken);

}  // namespace CaptureHandoffHTTPContract

}  // namespace CaptureClientCore
