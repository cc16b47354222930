#pragma once

// The home screen's meetings and the account's app language: one signed
// POST to "/capture/home". The request record is shared with the account
// read, which puts its own tag in `domain`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "CaptureClientCore/webapi/CaptureWebAPIClientErrors.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedClient.h"
#include "foundation/JsonFwd.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

struct CaptureHomeRequest {
    std::string installId;
    int64_t protocolVersion = 1;
    int64_t requestedAt = 0;
    std::string requestNonce;
    std::string domain;  // the tag of the request kind

    bool operator==(const CaptureHomeRequest&) const = default;

    // 5 lines: domain, version, installation, time, nonce.
    std::vector<uint8_t> signingPayload() const;
};

struct CaptureHomeMeeting {
    std::string id;
    std::string title;
    std::optional<int64_t> startedAt;
    std::optional<int64_t> endedAt;
    std::string state;
    std::string summaryStatus;
    std::string recordingStatus;

    bool operator==(const CaptureHomeMeeting&) const = default;

    static CaptureHomeMeeting fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureHomeSnapshot {
    int64_t protocolVersion = 0;
    std::string installId;
    std::string accountId;
    int64_t fetchedAt = 0;
    std::vector<CaptureHomeMeeting> meetings;
    std::optional<std::string> appLanguage;
    std::optional<bool> hasSavedAppLanguage;

    bool operator==(const CaptureHomeSnapshot&) const = default;

    static CaptureHomeSnapshot fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

class CaptureHomeLoading {
public:
    virtual ~CaptureHomeLoading() = default;
    virtual boost::asio::awaitable<CaptureHomeSnapshot> loadHome() = 0;
};

class CaptureHomeClient final : public CaptureWebAPISignedClient,
                                public CaptureHomeLoading,
                                public std::enable_shared_from_this<CaptureHomeClient> {
public:
    // transportFailure when "/capture/home" cannot be formed on the base.
    static std::shared_ptr<CaptureHomeClient> create(CaptureFoundation::CaptureRuntime& runtime,
                                                     const CaptureFoundation::Url& baseURL, CaptureHandoffSigner signer,
                                                     std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                     std::function<int64_t()> nowMilliseconds);

    const CaptureFoundation::Url& endpoint() const { return endpointAt(0); }

    // Identity and signing errors unchanged, nothing sent; the sender's
    // errors unchanged; 401/403 unauthorized; other non-200 unavailable; an
    // undecodable body the decoder's error; another protocol version or
    // installation invalidResponse.
    boost::asio::awaitable<CaptureHomeSnapshot> loadHome() override;

private:
    CaptureHomeClient(CaptureFoundation::CaptureRuntime& runtime, const CaptureFoundation::Url& baseURL,
                      CaptureHandoffSigner signer, std::shared_ptr<CaptureHandoffRequestSending> sender,
                      std::function<int64_t()> nowMilliseconds);
};

}  // namespace CaptureClientCore
