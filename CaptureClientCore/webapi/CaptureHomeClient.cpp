/*
 * Fetches the home snapshot with one signed POST and converts its records to and from JSON.
 * loadHome takes a stamp, builds the request from it, signs the request's payload into the body,
 * posts that, and then judges the status before decoding and the decoded identity fields after.
 * The signer, clock and sending are handled through the signed client base class. The fromJson and
 * toJson pairs use the same keys, so a change to one side needs the same change on the other.
 */
#include "CaptureClientCore/webapi/CaptureHomeClient.h"

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureSigningPayload.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// The order of the calls is part of what is signed: moving one changes the bytes and so the
// signature. The domain tag comes first, so another request kind with the same four values still
// signs different bytes.
std::vector<uint8_t> CaptureHomeRequest::signingPayload() const {
    return CaptureSigningPayload(domain)
        .integer(protocolVersion)
        .text("installId", installId)
        .integer(requestedAt)
        .text("requestNonce", requestNonce)
        .bytes();
}

// Only the two times may be missing. The state and both statuses stay plain strings, so a value
// this code does not know still decodes.
CaptureHomeMeeting CaptureHomeMeeting::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureHomeMeeting meeting;
    meeting.id = json::required<std::string>(object, "id");
    meeting.title = json::required<std::string>(object, "title");
    meeting.startedAt = json::optional<int64_t>(object, "startedAt");
    meeting.endedAt = json::optional<int64_t>(object, "endedAt");
    meeting.state = json::required<std::string>(object, "state");
    meeting.summaryStatus = json::required<std::string>(object, "summaryStatus");
    meeting.recordingStatus = json::required<std::string>(object, "recordingStatus");
    return meeting;
}

JsonValue CaptureHomeMeeting::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "id", id);
    json::put(object, "title", title);
    json::putIfPresent(object, "startedAt", startedAt);
    json::putIfPresent(object, "endedAt", endedAt);
    json::put(object, "state", state);
    json::put(object, "summaryStatus", summaryStatus);
    json::put(object, "recordingStatus", recordingStatus);
    return object;
}

// Decodes without judging the content: a snapshot of another protocol version or installation is
// still returned here, and loadHome refuses it. hasSavedAppLanguage has three states, since absent
// is kept apart from false.
CaptureHomeSnapshot CaptureHomeSnapshot::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureHomeSnapshot snapshot;
    snapshot.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    snapshot.installId = json::required<std::string>(object, "installId");
    snapshot.accountId = json::required<std::string>(object, "accountId");
    snapshot.fetchedAt = json::required<int64_t>(object, "fetchedAt");
    snapshot.meetings = json::required<std::vector<CaptureHomeMeeting>>(object, "meetings");
    snapshot.appLanguage = json::optional<std::string>(object, "appLanguage");
    snapshot.hasSavedAppLanguage = json::optional<bool>(object, "hasSavedAppLanguage");
    return snapshot;
}

JsonValue CaptureHomeSnapshot::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "installId", installId);
    json::put(object, "accountId", accountId);
    json::put(object, "fetchedAt", fetchedAt);
    json::put(object, "meetings", meetings);
    json::putIfPresent(object, "appLanguage", appLanguage);
    json::putIfPresent(object, "hasSavedAppLanguage", hasSavedAppLanguage);
    return object;
}

std::shared_ptr<CaptureHomeClient> CaptureHomeClient::create(CaptureFoundation::CaptureRuntime& runtime,
                                                             const CaptureFoundation::Url& baseURL,
                                                             CaptureHandoffSigner signer,
                                                             std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                             std::function<int64_t()> nowMilliseconds) {
    // std::make_shared cannot reach the private constructor, hence the plain new. The object has
    // to be owned by a shared_ptr because loadHome calls shared_from_this.
    return std::shared_ptr<CaptureHomeClient>(
        new CaptureHomeClient(runtime, baseURL, std::move(signer), std::move(sender), std::move(nowMilliseconds)));
}

// The list holds a single path, which endpoint() reads back at index 0; a path put before it would
// change where loadHome posts.
CaptureHomeClient::CaptureHomeClient(CaptureFoundation::CaptureRuntime& runtime, const CaptureFoundation::Url& baseURL,
                                     CaptureHandoffSigner signer, std::shared_ptr<CaptureHandoffRequestSending> sender,
                                     std::function<int64_t()> nowMilliseconds)
    : CaptureWebAPISignedClient(runtime, "CaptureHomeClient", baseURL, {"/capture/home"}, std::move(signer),
                                std::move(sender), std::move(nowMilliseconds)) {}

boost::asio::awaitable<CaptureHomeSnapshot> CaptureHomeClient::loadHome() {
    // Capturing self as well as this keeps the client alive for as long as the lambda exists, even
    // if the caller lets go of its pointer during the request.
    return isolated([this, self = shared_from_this()]() -> boost::asio::awaitable<CaptureHomeSnapshot> {
        // Taken once per call. The same installation id, time and nonce go into the signed payload
        // and into the body; a second stamp would make the two disagree.
        const auto stamp = CaptureWebAPISignedRequest::stamp(signer_, nowMilliseconds_);
        // Filled by position in the order the fields are declared. The version and the time are
        // both int64_t, so swapping them would still compile.
        const CaptureHomeRequest request{stamp.installId, 1, stamp.requestedAt, stamp.requestNonce,
                                         std::string(deployment::kHomeDomainTag)};
        JsonValue body =
            CaptureWebAPISignedRequest::stampedBody(signer_, stamp, request.protocolVersion, request.signingPayload());
        const CaptureHandoffHTTPResponse response = co_await postJson(endpoint(), body);
        // The status is judged before the body is parsed, so an error reply that is not JSON still
        // gives the error for its status.
        if (response.statusCode == 401 || response.statusCode == 403) {
            throw CaptureHomeError(CaptureHomeError::Case::unauthorized);
        }
        if (response.statusCode != 200) throw CaptureHomeError(CaptureHomeError::Case::unavailable);
        CaptureHomeSnapshot snapshot = CaptureHomeSnapshot::fromJson(json::parse(response.data));
        // The reply has to name the installation that was signed for, so a snapshot meant for
        // another one is not returned to the caller.
        if (snapshot.protocolVersion != 1 || snapshot.installId != request.installId) {
            throw CaptureHomeError(CaptureHomeError::Case::invalidResponse);
        }
        co_return snapshot;
    });
}

}  // namespace CaptureClientCore
