/*
 * Sends a signed install report, turns the reply status into an outcome, and separately fetches
 * the newest version text with an unsigned GET. A report built by make goes through send, which
 * calls post once and, after a 401 for a report with an app part, once more without it. Each post
 * stamps the request, signs its lines and puts the same values in the JSON body, so a field added
 * to one has to be added to the other. Version parsing is the common gate: it decides which
 * reports can be made, which fetched versions are returned and whether an update exists.
 */
#include "CaptureClientCore/webapi/CaptureInstallReportClient.h"

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureSigningPayload.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using boost::asio::awaitable;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;

namespace {

// Compares with the ASCII digits directly, so the locale has no effect and a negative char is
// simply false; std::isdigit has undefined behaviour for one.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's text, which has to outlive it. Line breaks are not
// trimmed, so "1.2" followed by a newline fails to parse.
std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::optional<CaptureAppVersion> CaptureAppVersion::parse(const std::optional<std::string>& text) {
    // An absent text becomes an empty view, whose first component is empty, so it is refused in
    // the loop without a case of its own.
    const std::string_view trimmed = trimSpacesAndTabs(text ? std::string_view(*text) : std::string_view());
    std::vector<int64_t> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = trimmed.find('.', start);
        const std::string_view component = trimmed.substr(start, dot == std::string_view::npos ? trimmed.npos : dot - start);
        // The empty check refuses "", "1..2" and "1.2.", where a dot has nothing after it. The
        // limit of six digits keeps a component at 999999 or less, so the sum below cannot
        // overflow.
        if (component.empty() || component.size() > 6 || !std::all_of(component.begin(), component.end(), isDigit)) {
            return std::nullopt;
        }
        int64_t value = 0;
        for (const char c : component) value = value * 10 + (c - '0');
        parts.push_back(value);
        // Checked inside the loop, so a long dotted text is refused at its fifth component instead
        // of being read to the end.
        if (parts.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return CaptureAppVersion(std::move(parts));
}

// Components compare as numbers from left to right, so 1.9 is less than 1.10. Equality in the
// header is built on this operator rather than on the vectors, which would tell 1.2 from 1.2.0.
std::strong_ordering CaptureAppVersion::operator<=>(const CaptureAppVersion& other) const {
    const size_t length = std::max(parts_.size(), other.parts_.size());
    for (size_t i = 0; i < length; ++i) {
        const int64_t mine = i < parts_.size() ? parts_[i] : 0;
        const int64_t theirs = i < other.parts_.size() ? other.parts_[i] : 0;
        if (mine != theirs) return mine <=> theirs;
    }
    return std::strong_ordering::equal;
}

bool CaptureAppVersion::isUpdate(const std::optional<std::string>& latest, const std::optional<std::string>& running) {
    const auto latestVersion = parse(latest);
    const auto runningVersion = parse(running);
    // The comparison is strict: running 1.2 with latest 1.2.0 is no update, running 1.9 with
    // latest 1.10 is one.
    return latestVersion && runningVersion && *runningVersion < *latestVersion;
}

std::optional<CaptureInstallReport> CaptureInstallReport::make(const std::optional<std::string>& appVersion,
                                                               const std::optional<std::string>& appBuild,
                                                               bool chromeExtensionConnected, std::optional<App> app) {
    // The parsed value is used only as a check. Since parsing trims, " 1.2" passes and is then
    // stored, signed and sent with its space.
    if (!appVersion || !CaptureAppVersion::parse(appVersion)) return std::nullopt;
    // The empty check is needed because all_of is true for an empty range. The build stays text,
    // so leading zeros survive.
    if (!appBuild || appBuild->empty() || appBuild->size() > 9 ||
        !std::all_of(appBuild->begin(), appBuild->end(), isDigit)) {
        return std::nullopt;
    }
    return CaptureInstallReport{*appVersion, *appBuild, chromeExtensionConnected, std::move(app)};
}

std::optional<CaptureInstallReport> CaptureInstallReport::withoutApp() const {
    if (!app) return std::nullopt;
    return CaptureInstallReport{appVersion, appBuild, chromeExtensionConnected, std::nullopt};
}

// The signature covers these lines in this order, so moving, adding or dropping one changes what
// is signed even if the JSON body stays the same.
std::vector<uint8_t> CaptureInstallReportRequest::signingPayload() const {
    CaptureSigningPayload payload(deployment::kInstallReportDomainTag);
    payload.text("installId", installId)
        .integer(keyVersion)
        .text("appVersion", report.appVersion)
        .text("appBuild", report.appBuild)
        .token(boolText(report.chromeExtensionConnected))
        .integer(observedAt)
        .text("nonce", nonce);
    // Appended last, so a report without an app part signs exactly the eight lines of the older
    // shape, under the same tag.
    if (report.app) payload.text("platform", report.app->platform).token(boolText(report.app->selfUpdating));
    return payload.bytes();
}

// The constructor is private, which rules out make_shared. Shared ownership is required because
// send calls shared_from_this.
std::shared_ptr<CaptureInstallReportClient> CaptureInstallReportClient::create(
    CaptureFoundation::CaptureRuntime& runtime, const Url& baseURL, CaptureHandoffSigner signer,
    std::shared_ptr<CaptureHandoffRequestSending> sender, std::function<int64_t()> nowMilliseconds) {
    return std::shared_ptr<CaptureInstallReportClient>(new CaptureInstallReportClient(
        runtime, baseURL, std::move(signer), std::move(sender), std::move(nowMilliseconds)));
}

CaptureInstallReportClient::CaptureInstallReportClient(CaptureFoundation::CaptureRuntime& runtime, const Url& baseURL,
                                                       CaptureHandoffSigner signer,
                                                       std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                       std::function<int64_t()> nowMilliseconds)
    : CaptureWebAPISignedClient(runtime, "CaptureInstallReportClient", baseURL, {"/capture/install-report"},
                                std::move(signer), std::move(sender), std::move(nowMilliseconds)) {}

int64_t CaptureInstallReportClient::retryAfterMilliseconds(const std::string& body) {
    std::optional<int64_t> seconds;
    // A body that cannot be read must not turn a throttle into a failure, so an exception here
    // only leads to the default wait.
    try {
        const JsonValue object = json::parse(body);
        if (object.is_object()) seconds = json::optional<int64_t>(object, "retryAfterSeconds");
    } catch (const std::exception&) {
        seconds.reset();
    }
    if (!seconds) return kDefaultRetryAfterMilliseconds;
    // Both limits are applied before multiplying, so a huge value cannot overflow. For example -5,
    // 0 and 1 give 1000 ms, 45 gives 45000 and 90 gives 60000.
    if (*seconds < 2) return 1000;
    if (*seconds >= 60) return 60'000;
    return *seconds * 1000;
}

awaitable<CaptureInstallReportOutcome> CaptureInstallReportClient::post(CaptureInstallReport report) {
    // Taken inside post, so the resend in the older shape gets a stamp of its own. The observed
    // time is therefore when the post runs, not when the report was made.
    CaptureWebAPISignedRequest::Stamp stamp = CaptureWebAPISignedRequest::stamp(signer_, nowMilliseconds_);
    CaptureInstallReportRequest request;
    request.installId = std::move(stamp.installId);
    request.report = std::move(report);
    request.observedAt = stamp.requestedAt;
    request.nonce = std::move(stamp.requestNonce);

    JsonValue body = JsonValue::object();
    json::put(body, "installId", request.installId);
    json::put(body, "keyVersion", request.keyVersion);
    json::put(body, "appVersion", request.report.appVersion);
    json::put(body, "appBuild", request.report.appBuild);
    json::put(body, "chromeExtensionConnected", request.report.chromeExtensionConnected);
    json::put(body, "observedAt", request.observedAt);
    json::put(body, "nonce", request.nonce);
    // Signs the lines of signingPayload, not the JSON text, so the order of keys in the body does
    // not matter. The app fields put in below are already covered.
    json::put(body, "signature", CaptureWebAPISignedRequest::signature(signer_, request.signingPayload()));
    if (request.report.app) {
        json::put(body, "platform", request.report.app->platform);
        json::put(body, "selfUpdating", request.report.app->selfUpdating);
    }
    const CaptureHandoffHTTPResponse response = co_await postJson(endpoint(), body);
    CaptureInstallReportOutcome outcome;
    switch (response.statusCode) {
        case 200: outcome.value = CaptureInstallReportOutcome::Accepted{}; break;
        case 404: outcome.value = CaptureInstallReportOutcome::UnsupportedServer{}; break;
        case 429:
            outcome.value = CaptureInstallReportOutcome::Throttled{retryAfterMilliseconds(response.data)};
            break;
        // Takes in other 2xx statuses such as 204, as well as the 401 that send looks for.
        default: outcome.value = CaptureInstallReportOutcome::Refused{response.statusCode}; break;
    }
    co_return outcome;
}

awaitable<CaptureInstallReportOutcome> CaptureInstallReportClient::send(CaptureInstallReport report) {
    // The captured self keeps the client alive while the coroutine is suspended. The report is
    // copied into post, so it is still whole when withoutApp reads it.
    return isolated([this, self = shared_from_this(), report]() -> awaitable<CaptureInstallReportOutcome> {
        CaptureInstallReportOutcome first = co_await post(report);
        const std::optional<CaptureInstallReport> older = report.withoutApp();
        // Compares the alternative and its status together, so Refused with 403 does not lead to a
        // second post.
        const bool refusedNewerShape = first == CaptureInstallReportOutcome{CaptureInstallReportOutcome::Refused{401}};
        if (!refusedNewerShape || !older) co_return first;
        CaptureDiagnostics::event(kReportStage, "refused status=401 retry=older_shape", CaptureDiagnostics::Level::info,
                                  "send(_:)");
        // The second outcome is final, even if it is another 401, so one send makes at most two
        // posts.
        co_return co_await post(*older);
    });
}

CaptureLatestVersionClient::CaptureLatestVersionClient(const Url& webAppURL,
                                                       std::shared_ptr<CaptureHandoffRequestSending> sender)
    : endpoint_(CaptureHandoffHTTPContract::endpoint(webAppURL, "/api/app/latest")), sender_(std::move(sender)) {
    // Fails at construction instead of at the first request. The endpoint is built earlier, so a
    // refused address is reported before a null sender.
    if (!sender_) throw std::invalid_argument("CaptureLatestVersionClient needs a sender");
}

awaitable<std::optional<std::string>> CaptureLatestVersionClient::latestVersion() {
    CaptureHandoffHTTPRequest request{endpoint_, "GET", {{"Accept", "application/json"}}, ""};
    const CaptureHandoffHTTPResponse response = co_await sender_->send(std::move(request));
    if (response.statusCode != 200) co_return std::nullopt;
    const JsonValue reply = json::parse(response.data);
    json::requireObject(reply);
    const JsonValue* mac = json::member(reply, "mac");
    // A missing or null entry means no version is offered, which is an ordinary absent result and
    // not an error.
    if (!mac || mac->is_null()) co_return std::nullopt;
    const std::string version = json::required<std::string>(*mac, "version");
    if (!CaptureAppVersion::parse(version)) co_return std::nullopt;
    co_return version;
}

}  // namespace CaptureClientCore
