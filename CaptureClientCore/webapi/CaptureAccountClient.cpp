/*
 * Fetches the profile of the account tied to this installation and signs the installation out of
 * it, turning each reply into a profile, a plain return or a CaptureAccountError. Both operations
 * build a signed body and hand it to post, which deals with the statuses they have in common; each
 * then judges the remaining ones itself. Sign-out works from a profile the caller supplies and
 * repeats its account id and timestamps in the request. The signed payload and the JSON body carry
 * the same values in two forms, so a field changed in one has to change in the other.
 */
#include "CaptureClientCore/webapi/CaptureAccountClient.h"

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureHomeClient.h"
#include "CaptureClientCore/webapi/CaptureSigningPayload.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using boost::asio::awaitable;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;

namespace {

[[noreturn]] void fail(CaptureAccountError::Case value) { throw CaptureAccountError(value); }

}  // namespace

// Reads the shape only: a missing required field throws, which loadAccount reports as
// invalidResponse. Whether the protocol version and installation id are the expected ones is
// checked there, not here.
CaptureAccountProfile CaptureAccountProfile::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureAccountProfile profile;
    profile.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    profile.installId = json::required<std::string>(object, "installId");
    profile.accountId = json::required<std::string>(object, "accountId");
    profile.installationUpdatedAt = json::required<int64_t>(object, "installationUpdatedAt");
    profile.installationRevokedAt = json::optional<int64_t>(object, "installationRevokedAt");
    profile.email = json::optional<std::string>(object, "email");
    profile.name = json::optional<std::string>(object, "name");
    return profile;
}

// Absent optional fields are left out, unlike the sign-out body, which writes an absent revocation
// time as null.
JsonValue CaptureAccountProfile::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "installId", installId);
    json::put(object, "accountId", accountId);
    json::put(object, "installationUpdatedAt", installationUpdatedAt);
    json::putIfPresent(object, "installationRevokedAt", installationRevokedAt);
    json::putIfPresent(object, "email", email);
    json::putIfPresent(object, "name", name);
    return object;
}

// The order of these calls is the signed format, so moving, adding or dropping one changes the
// bytes and with them the signature.
std::vector<uint8_t> CaptureSignOutRequest::signingPayload() const {
    CaptureSigningPayload payload(deployment::kSignOutDomainTag);
    payload.integer(protocolVersion).text("installId", installId).text("accountId", accountId);
    payload.integer(installationUpdatedAt);
    // An absent revocation time still takes its place, so the later fields do not move up. With an
    // update time of 100 and a request time of 300 the sequence is 100, empty, 300; without the
    // placeholder, 300 would stand where a revocation time belongs.
    if (installationRevokedAt) {
        payload.integer(*installationRevokedAt);
    } else {
        payload.token("");
    }
    payload.integer(requestedAt).text("requestNonce", requestNonce);
    // Added only when set, in step with signOut, which puts the flag into the body under the same
    // condition.
    if (noUnsentAudio) payload.token("no-unsent-audio");
    return payload.bytes();
}

std::shared_ptr<CaptureAccountClient> CaptureAccountClient::create(CaptureFoundation::CaptureRuntime& runtime,
                                                                   const Url& baseURL, CaptureHandoffSigner signer,
                                                                   std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                                   std::function<int64_t()> nowMilliseconds) {
    // The constructor is private, so std::make_shared cannot reach it and plain new is used.
    // Clients have to be owned by a shared_ptr, because loadAccount and signOut call
    // shared_from_this.
    return std::shared_ptr<CaptureAccountClient>(
        new CaptureAccountClient(runtime, baseURL, std::move(signer), std::move(sender), std::move(nowMilliseconds)));
}

// The order of the two paths matters: accountEndpoint reads index 0 and signOutEndpoint index 1.
CaptureAccountClient::CaptureAccountClient(CaptureFoundation::CaptureRuntime& runtime, const Url& baseURL,
                                           CaptureHandoffSigner signer,
                                           std::shared_ptr<CaptureHandoffRequestSending> sender,
                                           std::function<int64_t()> nowMilliseconds)
    : CaptureWebAPISignedClient(runtime, "CaptureAccountClient", baseURL, {"/capture/account", "/capture/sign-out"},
                                std::move(signer), std::move(sender), std::move(nowMilliseconds)) {}

// Takes both arguments by value, so the coroutine owns them while it is suspended. Statuses other
// than 401, 403 and 408 go back to the caller as an ordinary response; a 500, for example, is
// returned here and becomes unavailable in the caller.
awaitable<CaptureHandoffHTTPResponse> CaptureAccountClient::post(Url url, JsonValue body) {
    // Built before the sender is reached: a body that cannot be written is
    // not a failure of the service.
    awaitable<CaptureHandoffHTTPResponse> sending = postJson(url, body);
    CaptureHandoffHTTPResponse response;
    try {
        response = co_await std::move(sending);
    } catch (const CaptureFoundation::CancellationError&) {
        // Handled ahead of the general handler, so that a cancelled call does not end up as
        // unavailable.
        throw CaptureFoundation::CancellationError();
    } catch (const std::exception&) {
        fail(CaptureAccountError::Case::unavailable);
    }
    if (response.statusCode == 401 || response.statusCode == 403) fail(CaptureAccountError::Case::unauthorized);
    if (response.statusCode == 408) fail(CaptureAccountError::Case::clockWrong);
    co_return response;
}

awaitable<CaptureAccountProfile> CaptureAccountClient::loadAccount() {
    // The captured self keeps the client alive for as long as the lambda exists, even if the
    // caller drops its own reference meanwhile.
    return isolated([this, self = shared_from_this()]() -> awaitable<CaptureAccountProfile> {
        // One stamp supplies the id, time and nonce to both the signed payload and the body.
        // Taking a second one would make the two disagree.
        const auto stamp = CaptureWebAPISignedRequest::stamp(signer_, nowMilliseconds_);
        const CaptureHomeRequest request{stamp.installId, 1, stamp.requestedAt, stamp.requestNonce,
                                         std::string(deployment::kAccountDomainTag)};
        JsonValue body =
            CaptureWebAPISignedRequest::stampedBody(signer_, stamp, request.protocolVersion, request.signingPayload());
        const CaptureHandoffHTTPResponse response = co_await post(accountEndpoint(), std::move(body));
        // Other success codes count as failures too: a 204 brings no profile and ends as
        // unavailable.
        if (response.statusCode != 200) fail(CaptureAccountError::Case::unavailable);
        CaptureAccountProfile profile;
        try {
            profile = CaptureAccountProfile::fromJson(json::parse(response.data));
        } catch (const std::exception&) {
            fail(CaptureAccountError::Case::invalidResponse);
        }
        // A well-formed reply can still describe another installation or protocol, so the id is
        // compared with the one that was just signed.
        if (profile.protocolVersion != 1 || profile.installId != request.installId) {
            fail(CaptureAccountError::Case::invalidResponse);
        }
        co_return profile;
    });
}

awaitable<void> CaptureAccountClient::signOut(CaptureAccountProfile profile, bool noUnsentAudio) {
    // The profile is captured by copy, so the caller's object need not outlive the call.
    return isolated([this, self = shared_from_this(), profile, noUnsentAudio]() -> awaitable<void> {
        const std::string installId = CaptureWebAPISignedRequest::installId(signer_);
        if (profile.installId != installId) fail(CaptureAccountError::Case::unauthorized);
        // Payload and body are both filled from this one object. Its protocolVersion keeps the
        // default of 1.
        CaptureSignOutRequest request;
        request.installId = installId;
        request.accountId = profile.accountId;
        request.installationUpdatedAt = profile.installationUpdatedAt;
        request.installationRevokedAt = profile.installationRevokedAt;
        // Time and nonce are made anew on each call, so a repeated sign-out is a new request and
        // not a resend of the old one.
        request.requestedAt = nowMilliseconds_();
        request.requestNonce = CaptureFoundation::Uuid::random().toString();
        request.noUnsentAudio = noUnsentAudio;

        JsonValue body = JsonValue::object();
        json::put(body, "installId", request.installId);
        json::put(body, "protocolVersion", request.protocolVersion);
        json::put(body, "accountId", request.accountId);
        json::put(body, "installationUpdatedAt", request.installationUpdatedAt);
        // Null is written explicitly, as the counterpart of the empty entry in the signed payload.
        body["installationRevokedAt"] =
            request.installationRevokedAt ? JsonValue(*request.installationRevokedAt) : JsonValue(nullptr);
        json::put(body, "requestedAt", request.requestedAt);
        json::put(body, "requestNonce", request.requestNonce);
        // Signs the request object, not the JSON, so every request field, noUnsentAudio included,
        // must be set before this point.
        json::put(body, "signature", CaptureWebAPISignedRequest::signature(signer_, request.signingPayload()));
        if (noUnsentAudio) json::put(body, "noUnsentAudio", true);

        const CaptureHandoffHTTPResponse response = co_await post(signOutEndpoint(), std::move(body));
        if (response.statusCode == 200) co_return;
        // A reply that does not parse, is not an object or has no text reason falls through to
        // unavailable. So {"reason":"finishing_meeting"} gives finishingMeeting, while
        // {"reason":7} gives unavailable.
        if (response.statusCode == 409) {
            const std::optional<JsonValue> reply = json::tryParse(response.data);
            if (reply && reply->is_object()) {
                const JsonValue* reason = json::member(*reply, "reason");
                if (reason && reason->is_string()) {
                    const std::string text = reason->get<std::string>();
                    if (text == kMeetingInProgressReason) fail(CaptureAccountError::Case::meetingInProgress);
                    if (text == kFinishingMeetingReason) fail(CaptureAccountError::Case::finishingMeeting);
                }
            }
        }
        fail(CaptureAccountError::Case::unavailable);
    });
}

}  // namespace CaptureClientCore
