#pragma once

// Starting a transcript: the installation's start options ("/capture/start/options")
// and a signed start intent ("/capture/start/intent") answered with a
// receipt. The records are plain values; the client keeps nothing between
// calls and never retries.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "CaptureClientCore/webapi/CaptureWebAPIClientErrors.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedClient.h"
#include "foundation/JsonFwd.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

struct CaptureMeetingStartOptionsRequest {
    std::string installId;
    int64_t protocolVersion = 1;
    int64_t requestedAt = 0;
    std::string requestNonce;

    bool operator==(const CaptureMeetingStartOptionsRequest&) const = default;

    // 5 lines: tag, version, installation, time, nonce.
    std::vector<uint8_t> signingPayload() const;
};

struct CaptureMeetingStartOptions {
    int64_t protocolVersion = 0;
    std::string installId;
    std::string accountId;
    int64_t installationUpdatedAt = 0;
    std::optional<int64_t> installationRevokedAt;
    int64_t serverTime = 0;
    std::vector<std::string> supportedLanguages;
    std::string languageA;
    std::string languageB;
    std::optional<bool> acceptsFilingRef;
    std::optional<std::string> startRefusal;

    bool operator==(const CaptureMeetingStartOptions&) const = default;

    static CaptureMeetingStartOptions fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureMeetingStartIntent {
    struct Observer {
        std::string provider;  // "google_meet", "teams" or "zoom"
        std::string locator;
        bool initialMicrophoneMuted = false;

        explicit Observer(const CaptureMeetingObserverBinding& binding);
        Observer(std::string provider, std::string locator, bool initialMicrophoneMuted)
            : provider(std::move(provider)), locator(std::move(locator)), initialMicrophoneMuted(initialMicrophoneMuted) {}

        bool operator==(const Observer&) const = default;
        CaptureFoundation::JsonValue toJson() const;
    };

    int64_t protocolVersion = 0;
    std::string installId;
    std::string intentId;
    int64_t requestedAt = 0;
    std::string accountId;
    int64_t installationUpdatedAt = 0;
    std::optional<int64_t> installationRevokedAt;
    std::string languageA;
    std::string languageB;
    std::string kind;  // "observer" or "ordinary"
    std::optional<Observer> observer;
    std::optional<std::string> meetUrl;
    std::optional<std::string> platform;
    std::optional<std::string> title;
    std::optional<std::string> filingRef;  // only a reference that validates

    // The installation and account fields come from the options; the rest
    // is stored unchanged; a filing reference that does not validate is
    // dropped silently.
    CaptureMeetingStartIntent(const CaptureMeetingStartOptions& options, std::string intentId, int64_t requestedAt,
                              std::string languageA, std::string languageB, std::optional<Observer> observer,
                              std::optional<std::string> meetUrl, std::optional<std::string> platform,
                              std::optional<std::string> title, const std::optional<std::string>& filingRef);

    bool operator==(const CaptureMeetingStartIntent&) const = default;

    // True when a link, platform or title is present (an empty text counts).
    bool hasMeetingDetails() const { return meetUrl || platform || title; }
    // 14 lines, or 17 with meeting details (each form with its own tag).
    // The filing reference is not signed. A text field holding a line break
    // is refused (CaptureSigningPayloadError).
    std::vector<uint8_t> signingPayload() const;
    // Every field under its name, absent optionals left out.
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureMeetingStartReceipt {
    std::string intentId;
    int64_t expiresAt = 0;

    bool operator==(const CaptureMeetingStartReceipt&) const = default;

    static CaptureMeetingStartReceipt fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

class CaptureMeetingStartPreparing {
public:
    virtual ~CaptureMeetingStartPreparing() = default;
    virtual boost::asio::awaitable<CaptureMeetingStartOptions> loadOptions() = 0;
    virtual boost::asio::awaitable<CaptureMeetingStartReceipt> registerIntent(CaptureMeetingStartIntent intent) = 0;
};

class CaptureMeetingStartClient final : public CaptureWebAPISignedClient,
                                        public CaptureMeetingStartPreparing,
                                        public std::enable_shared_from_this<CaptureMeetingStartClient> {
public:
    static std::shared_ptr<CaptureMeetingStartClient> create(CaptureFoundation::CaptureRuntime& runtime,
                                                             const CaptureFoundation::Url& baseURL,
                                                             CaptureHandoffSigner signer,
                                                             std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                             std::function<int64_t()> nowMilliseconds);

    const CaptureFoundation::Url& optionsEndpoint() const { return endpointAt(0); }
    const CaptureFoundation::Url& intentEndpoint() const { return endpointAt(1); }

    // Accepted when protocol 1, this installation, a non-empty account, two
    // different languages both supported; else invalidResponse.
    boost::asio::awaitable<CaptureMeetingStartOptions> loadOptions() override;
    // Refuses an intent of another installation or protocol before sending;
    // accepts a receipt for this intent expiring after its request time.
    boost::asio::awaitable<CaptureMeetingStartReceipt> registerIntent(CaptureMeetingStartIntent intent) override;

private:
    CaptureMeetingStartClient(CaptureFoundation::CaptureRuntime& runtime, const CaptureFoundation::Url& baseURL,
                              CaptureHandoffSigner signer, std::shared_ptr<CaptureHandoffRequestSending> sender,
                              std::function<int64_t()> nowMilliseconds);

    boost::asio::awaitable<std::string> post(CaptureFoundation::Url endpoint, CaptureFoundation::JsonValue body);
};

}  // namespace CaptureClientCore
