#pragma once

// Install reports: the app's version and build, whether the browser
// extension is connected and, in the newer shape, the platform and whether
// the app updates itself, sent as a signed POST to "/capture/install-report".
// A service that refuses the newer shape with 401 is sent the older one
// once. Also the dotted version type that decides whether an update exists.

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
#include "CaptureClientCore/webapi/CaptureWebAPISignedClient.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

// 1 to 4 dotted components of 1 to 6 decimal digits; missing trailing
// components count as 0 in comparisons (1.2 == 1.2.0).
class CaptureAppVersion {
public:
    // Spaces and tabs trimmed at both ends, then the whole text checked;
    // absent for an absent or malformed text.
    static std::optional<CaptureAppVersion> parse(const std::optional<std::string>& text);
    // True only when both parse and running < latest.
    static bool isUpdate(const std::optional<std::string>& latest, const std::optional<std::string>& running);

    const std::vector<int64_t>& parts() const { return parts_; }

    std::strong_ordering operator<=>(const CaptureAppVersion& other) const;
    bool operator==(const CaptureAppVersion& other) const { return (*this <=> other) == 0; }

private:
    explicit CaptureAppVersion(std::vector<int64_t> parts) : parts_(std::move(parts)) {}
    std::vector<int64_t> parts_;
};

struct CaptureInstallReport {
    struct App {
        std::string platform;
        bool selfUpdating = false;

        static App mac(bool selfUpdating) { return {"macos", selfUpdating}; }
        bool operator==(const App&) const = default;
    };

    std::string appVersion;
    std::string appBuild;
    bool chromeExtensionConnected = false;
    std::optional<App> app;

    // Absent when the version does not parse or the build is not 1 to 9
    // decimal digits (whole text). Both are stored as given.
    static std::optional<CaptureInstallReport> make(const std::optional<std::string>& appVersion,
                                                    const std::optional<std::string>& appBuild,
                                                    bool chromeExtensionConnected, std::optional<App> app);
    // The older shape; absent when there is no app part.
    std::optional<CaptureInstallReport> withoutApp() const;

    bool operator==(const CaptureInstallReport&) const = default;
};

struct CaptureInstallReportRequest {
    std::string installId;
    int64_t keyVersion = 1;
    CaptureInstallReport report;
    int64_t observedAt = 0;
    std::string nonce;

    bool operator==(const CaptureInstallReportRequest&) const = default;

    // 8 lines (tag, installation, key version, version, build, extension,
    // time, nonce), then platform and self-update with an app part.
    std::vector<uint8_t> signingPayload() const;
};

struct CaptureInstallReportOutcome {
    struct Accepted {
        bool operator==(const Accepted&) const = default;
    };
    struct Throttled {
        int64_t retryAfterMilliseconds = 0;
        bool operator==(const Throttled&) const = default;
    };
    struct Refused {
        int64_t statusCode = 0;
        bool operator==(const Refused&) const = default;
    };
    struct UnsupportedServer {
        bool operator==(const UnsupportedServer&) const = default;
    };
    std::variant<Accepted, Throttled, Refused, UnsupportedServer> value;

    bool operator==(const CaptureInstallReportOutcome&) const = default;
};

class CaptureInstallReporting {
public:
    virtual ~CaptureInstallReporting() = default;
    virtual boost::asio::awaitable<CaptureInstallReportOutcome> send(CaptureInstallReport report) = 0;
};

class CaptureInstallReportClient final : public CaptureWebAPISignedClient,
                                         public CaptureInstallReporting,
                                         public std::enable_shared_from_this<CaptureInstallReportClient> {
public:
    static constexpr std::string_view kReportStage = "install_report";
    static constexpr int64_t kDefaultRetryAfterMilliseconds = 10'000;

    static std::shared_ptr<CaptureInstallReportClient> create(CaptureFoundation::CaptureRuntime& runtime,
                                                              const CaptureFoundation::Url& baseURL,
                                                              CaptureHandoffSigner signer,
                                                              std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                              std::function<int64_t()> nowMilliseconds);

    const CaptureFoundation::Url& endpoint() const { return endpointAt(0); }

    // Statuses are outcomes (200 accepted, 404 unsupported, 429 throttled
    // for 1 to 60 s, anything else refused); identity, signing and sender
    // failures are thrown.
    boost::asio::awaitable<CaptureInstallReportOutcome> send(CaptureInstallReport report) override;

    // The wait a 429 body asks for, clamped to 1 to 60 seconds; 10 seconds
    // when the body does not say.
    static int64_t retryAfterMilliseconds(const std::string& body);

private:
    CaptureInstallReportClient(CaptureFoundation::CaptureRuntime& runtime, const CaptureFoundation::Url& baseURL,
                               CaptureHandoffSigner signer, std::shared_ptr<CaptureHandoffRequestSending> sender,
                               std::function<int64_t()> nowMilliseconds);

    boost::asio::awaitable<CaptureInstallReportOutcome> post(CaptureInstallReport report);
};

// The newest app version the web app offers: one unsigned GET of
// "/api/app/latest" on the web-app base address.
class CaptureLatestVersionLoading {
public:
    virtual ~CaptureLatestVersionLoading() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> latestVersion() = 0;
};

class CaptureLatestVersionClient final : public CaptureLatestVersionLoading {
public:
    // The endpoint error (transportFailure) unchanged.
    CaptureLatestVersionClient(const CaptureFoundation::Url& webAppURL, std::shared_ptr<CaptureHandoffRequestSending> sender);

    const CaptureFoundation::Url& endpoint() const { return endpoint_; }

    // The "mac" entry's version text as received when it is well formed;
    // absent for any status but 200, no entry, or a malformed version. A
    // 200 body that is not the reply object throws the decoding error;
    // sender failures are thrown.
    boost::asio::awaitable<std::optional<std::string>> latestVersion() override;

private:
    CaptureFoundation::Url endpoint_;
    std::shared_ptr<CaptureHandoffRequestSending> sender_;
};

}  // namespace CaptureClientCore
