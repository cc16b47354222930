#pragma once

// The account the installation is paired with, and signing the
// installation out of it: signed POSTs to "/capture/account" and
// "/capture/sign-out". No state between calls, nothing logged.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "CaptureClientCore/webapi/CaptureWebAPIClientErrors.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedClient.h"
#include "foundation/JsonFwd.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

struct CaptureAccountProfile {
    int64_t protocolVersion = 0;
    std::string installId;
    std::string accountId;
    int64_t installationUpdatedAt = 0;
    std::optional<int64_t> installationRevokedAt;
    std::optional<std::string> email;
    std::optional<std::string> name;

    bool operator==(const CaptureAccountProfile&) const = default;

    static CaptureAccountProfile fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// What the app shows of its account check; the client never makes one.
struct CaptureAccountCheckState {
    struct Confirmed {
        std::optional<std::string> email;
        bool operator==(const Confirmed&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct Unreachable {
        bool operator==(const Unreachable&) const = default;
    };
    struct Refused {
        bool operator==(const Refused&) const = default;
    };
    std::variant<Confirmed, Checking, Unreachable, Refused> value;

    bool operator==(const CaptureAccountCheckState&) const = default;
};

struct CaptureSignOutRequest {
    std::string installId;
    int64_t protocolVersion = 1;
    std::string accountId;
    int64_t installationUpdatedAt = 0;
    std::optional<int64_t> installationRevokedAt;
    int64_t requestedAt = 0;
    std::string requestNonce;
    bool noUnsentAudio = false;

    bool operator==(const CaptureSignOutRequest&) const = default;

    // 8 lines (tag, version, installation, account, update time,
    // revocation time or empty, time, nonce), then "no-unsent-audio" when set.
    std::vector<uint8_t> signingPayload() const;
};

class CaptureAccountServing {
public:
    virtual ~CaptureAccountServing() = default;
    virtual boost::asio::awaitable<CaptureAccountProfile> loadAccount() = 0;
    virtual boost::asio::awaitable<void> signOut(CaptureAccountProfile profile, bool noUnsentAudio) = 0;
};

class CaptureAccountClient final : public CaptureWebAPISignedClient,
                                   public CaptureAccountServing,
                                   public std::enable_shared_from_this<CaptureAccountClient> {
public:
    static constexpr std::string_view kMeetingInProgressReason = "meeting_in_progress";
    static constexpr std::string_view kFinishingMeetingReason = "finishing_meeting";

    // The endpoint errors (transportFailure) unchanged.
    static std::shared_ptr<CaptureAccountClient> create(CaptureFoundation::CaptureRuntime& runtime,
                                                        const CaptureFoundation::Url& baseURL,
                                                        CaptureHandoffSigner signer,
                                                        std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                        std::function<int64_t()> nowMilliseconds);

    const CaptureFoundation::Url& accountEndpoint() const { return endpointAt(0); }
    const CaptureFoundation::Url& signOutEndpoint() const { return endpointAt(1); }

    // 200 with this installation's profile of protocol 1; otherwise
    // CaptureAccountError (unauthorized, clockWrong, unavailable,
    // invalidResponse). Cancellation stays cancellation; other sender
    // failures are unavailable.
    boost::asio::awaitable<CaptureAccountProfile> loadAccount() override;
    // Only 200 succeeds; 409 with a known reason names it. A profile of
    // another installation is unauthorized before anything is sent.
    boost::asio::awaitable<void> signOut(CaptureAccountProfile profile, bool noUnsentAudio) override;

private:
    CaptureAccountClient(CaptureFoundation::CaptureRuntime& runtime, const CaptureFoundation::Url& baseURL,
                         CaptureHandoffSigner signer, std::shared_ptr<CaptureHandoffRequestSending> sender,
                         std::function<int64_t()> nowMilliseconds);

    boost::asio::awaitable<CaptureHandoffHTTPResponse> post(CaptureFoundation::Url url, CaptureFoundation::JsonValue body);
};

}  // namespace CaptureClientCore
