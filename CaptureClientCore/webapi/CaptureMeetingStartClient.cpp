/*
 * Loads the options for starting a transcript and registers a signed start intent, checking each
 * reply before returning it. The caller carries the state between the two calls: it builds an
 * intent from the loaded options, which supply the installation and account fields, and passes it
 * to registerIntent. Both calls sign a fixed sequence of lines, send a JSON body through post,
 * which lets only a 200 body through, and then decode and check the reply. The signed lines and
 * the JSON are written separately, so a change to a signed field has to be made in both.
 */
#include "CaptureClientCore/webapi/CaptureMeetingStartClient.h"

#include <algorithm>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/model/CaptureFilingRef.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "CaptureClientCore/webapi/CaptureSigningPayload.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using boost::asio::awaitable;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;

namespace {

// Marked noreturn because the code after each call relies on the failed condition no longer being
// possible.
[[noreturn]] void fail(CaptureMeetingStartError::Case value) { throw CaptureMeetingStartError(value); }

// The match is exact, so "EN" is not found in a list holding "en".
bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// The order of the lines is part of what is signed. The values have to equal those in the body,
// which loadOptions ensures by filling both from one stamp.
std::vector<uint8_t> CaptureMeetingStartOptionsRequest::signingPayload() const {
    return CaptureSigningPayload(deployment::kStartOptionsDomainTag)
        .integer(protocolVersion)
        .text("installId", installId)
        .integer(requestedAt)
        .text("requestNonce", requestNonce)
        .bytes();
}

// Decodes the fields without judging their values; loadOptions decides whether the options are
// acceptable.
CaptureMeetingStartOptions CaptureMeetingStartOptions::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureMeetingStartOptions options;
    options.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    options.installId = json::required<std::string>(object, "installId");
    options.accountId = json::required<std::string>(object, "accountId");
    options.installationUpdatedAt = json::required<int64_t>(object, "installationUpdatedAt");
    options.installationRevokedAt = json::optional<int64_t>(object, "installationRevokedAt");
    options.serverTime = json::required<int64_t>(object, "serverTime");
    options.supportedLanguages = json::required<std::vector<std::string>>(object, "supportedLanguages");
    options.languageA = json::required<std::string>(object, "languageA");
    options.languageB = json::required<std::string>(object, "languageB");
    // Kept optional so that a reply that does not mention it stays distinct from one that says
    // false.
    options.acceptsFilingRef = json::optional<bool>(object, "acceptsFilingRef");
    // Not examined by loadOptions, so options that carry a refusal still come back as a successful
    // result with this field set.
    options.startRefusal = json::optional<std::string>(object, "startRefusal");
    return options;
}

JsonValue CaptureMeetingStartOptions::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "installId", installId);
    json::put(object, "accountId", accountId);
    json::put(object, "installationUpdatedAt", installationUpdatedAt);
    json::putIfPresent(object, "installationRevokedAt", installationRevokedAt);
    json::put(object, "serverTime", serverTime);
    json::put(object, "supportedLanguages", supportedLanguages);
    json::put(object, "languageA", languageA);
    json::put(object, "languageB", languageB);
    json::putIfPresent(object, "acceptsFilingRef", acceptsFilingRef);
    json::putIfPresent(object, "startRefusal", startRefusal);
    return object;
}

// The provider becomes text once, here, and that same text goes into both the signed lines and the
// body.
CaptureMeetingStartIntent::Observer::Observer(const CaptureMeetingObserverBinding& binding)
    : provider(std::string(toString(binding.provider))),
      locator(binding.locator),
      initialMicrophoneMuted(binding.initialMicrophoneMuted) {}

// The body nests these fields under "observer", while signingPayload writes them as three lines of
// their own, in the same order.
JsonValue CaptureMeetingStartIntent::Observer::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "provider", provider);
    json::put(object, "locator", locator);
    json::put(object, "initialMicrophoneMuted", initialMicrophoneMuted);
    return object;
}

// The kind is derived from whether an observer is given, so the two agree at construction. The
// fields are public, so code that later sets or clears the observer has to change the kind as
// well, because both are signed.
CaptureMeetingStartIntent::CaptureMeetingStartIntent(const CaptureMeetingStartOptions& options, std::string intentId,
                                                     int64_t requestedAt, std::string languageA, std::string languageB,
                                                     std::optional<Observer> observer, std::optional<std::string> meetUrl,
                                                     std::optional<std::string> platform,
                                                     std::optional<std::string> title,
                                                     const std::optional<std::string>& filingRef)
    : protocolVersion(options.protocolVersion),
      installId(options.installId),
      intentId(std::move(intentId)),
      requestedAt(requestedAt),
      accountId(options.accountId),
      installationUpdatedAt(options.installationUpdatedAt),
      installationRevokedAt(options.installationRevokedAt),
      languageA(std::move(languageA)),
      languageB(std::move(languageB)),
      kind(observer ? "observer" : "ordinary"),
      observer(std::move(observer)),
      meetUrl(std::move(meetUrl)),
      platform(std::move(platform)),
      title(std::move(title)),
      filingRef(CaptureFilingRef::validated(filingRef)) {}

std::vector<uint8_t> CaptureMeetingStartIntent::signingPayload() const {
    // Evaluated once so that the choice of tag and the extra lines at the end cannot disagree.
    const bool detailed = hasMeetingDetails();
    CaptureSigningPayload payload(detailed ? deployment::kStartIntentDetailDomainTag : deployment::kStartIntentDomainTag);
    payload.integer(protocolVersion)
        .text("installId", installId)
        .text("intentId", intentId)
        .integer(requestedAt)
        .text("accountId", accountId)
        .integer(installationUpdatedAt);
    if (installationRevokedAt) {
        payload.integer(*installationRevokedAt);
    } else {
        // An absent time still takes up a line, so the fields after it keep their positions. It
        // also stays distinct from a time of 0, which is signed as a number.
        payload.token("");
    }
    payload.text("languageA", languageA).text("languageB", languageB).token(kind);
    if (observer) {
        // The muted flag is signed as "1" or "0" but sent in the body as a JSON boolean.
        payload.text("provider", observer->provider)
            .text("locator", observer->locator)
            .token(observer->initialMicrophoneMuted ? "1" : "0");
    } else {
        // Three empty lines stand in for provider, locator and muted flag, so an ordinary intent
        // has as many lines as an observed one.
        payload.token("").token("").token("");
    }
    // One detail is enough to bring in all three lines. An intent with only a title gets 14 + 3 =
    // 17 lines, not 15.
    if (detailed) payload.optionalText("meetUrl", meetUrl).optionalText("platform", platform).optionalText("title", title);
    return payload.bytes();
}

// Leaves out an absent revocation time, which registerIntent then puts back as an explicit null;
// this result alone is not the body that is sent.
JsonValue CaptureMeetingStartIntent::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "installId", installId);
    json::put(object, "intentId", intentId);
    json::put(object, "requestedAt", requestedAt);
    json::put(object, "accountId", accountId);
    json::put(object, "installationUpdatedAt", installationUpdatedAt);
    json::putIfPresent(object, "installationRevokedAt", installationRevokedAt);
    json::put(object, "languageA", languageA);
    json::put(object, "languageB", languageB);
    json::put(object, "kind", kind);
    if (observer) object["observer"] = observer->toJson();
    json::putIfPresent(object, "meetUrl", meetUrl);
    json::putIfPresent(object, "platform", platform);
    json::putIfPresent(object, "title", title);
    json::putIfPresent(object, "filingRef", filingRef);
    return object;
}

// Reads the two fields only. Whether the receipt belongs to the intent is checked in
// registerIntent, which has both.
CaptureMeetingStartReceipt CaptureMeetingStartReceipt::fromJson(const JsonValue& object) {
    json::requireObject(object);
    return {json::required<std::string>(object, "intentId"), json::required<int64_t>(object, "expiresAt")};
}

JsonValue CaptureMeetingStartReceipt::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "intentId", intentId);
    json::put(object, "expiresAt", expiresAt);
    return object;
}

// The private constructor rules out make_shared, and both calls need shared ownership for
// shared_from_this.
std::shared_ptr<CaptureMeetingStartClient> CaptureMeetingStartClient::create(
    CaptureFoundation::CaptureRuntime& runtime, const Url& baseURL, CaptureHandoffSigner signer,
    std::shared_ptr<CaptureHandoffRequestSending> sender, std::function<int64_t()> nowMilliseconds) {
    return std::shared_ptr<CaptureMeetingStartClient>(new CaptureMeetingStartClient(
        runtime, baseURL, std::move(signer), std::move(sender), std::move(nowMilliseconds)));
}

// The order of the paths matters: optionsEndpoint reads index 0 and intentEndpoint index 1, so
// swapping them would send each request to the other's path.
CaptureMeetingStartClient::CaptureMeetingStartClient(CaptureFoundation::CaptureRuntime& runtime, const Url& baseURL,
                                                     CaptureHandoffSigner signer,
                                                     std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                     std::function<int64_t()> nowMilliseconds)
    : CaptureWebAPISignedClient(runtime, "CaptureMeetingStartClient", baseURL,
                                {"/capture/start/options", "/capture/start/intent"}, std::move(signer),
                                std::move(sender), std::move(nowMilliseconds)) {}

// The endpoint and body are taken by value so that the coroutine owns them while it is suspended.
awaitable<std::string> CaptureMeetingStartClient::post(Url endpoint, JsonValue body) {
    const CaptureHandoffHTTPResponse response = co_await postJson(endpoint, body);
    if (response.statusCode == 401 || response.statusCode == 403) fail(CaptureMeetingStartError::Case::unauthorized);
    // Covers everything else, including 429, 500 and other 2xx statuses such as 204. Exceptions
    // from postJson are not caught here and reach the caller as they are.
    if (response.statusCode != 200) fail(CaptureMeetingStartError::Case::unavailable);
    co_return response.data;
}

awaitable<CaptureMeetingStartOptions> CaptureMeetingStartClient::loadOptions() {
    // The captured self keeps the client alive until the coroutine ends, even if the caller drops
    // its own pointer.
    return isolated([this, self = shared_from_this()]() -> awaitable<CaptureMeetingStartOptions> {
        const auto stamp = CaptureWebAPISignedRequest::stamp(signer_, nowMilliseconds_);
        // The values follow the member order of the struct. Version and time are both int64_t, so
        // swapping them would compile and sign the wrong lines.
        const CaptureMeetingStartOptionsRequest request{stamp.installId, 1, stamp.requestedAt, stamp.requestNonce};
        JsonValue body =
            CaptureWebAPISignedRequest::stampedBody(signer_, stamp, request.protocolVersion, request.signingPayload());
        const std::string reply = co_await post(optionsEndpoint(), std::move(body));
        // Checked after the wait, so a call cancelled while the request was under way does not go
        // on to use the reply.
        CaptureFoundation::checkCancellation();
        CaptureMeetingStartOptions options;
        // Only the decoding is inside the try, so signing, transport and cancellation errors keep
        // their own types instead of becoming invalidResponse.
        try {
            options = CaptureMeetingStartOptions::fromJson(json::parse(reply));
        } catch (const std::exception&) {
            fail(CaptureMeetingStartError::Case::invalidResponse);
        }
        // With "en", "ja" and "fr" supported, the pair "en" and "ja" passes, while "en" twice or
        // "en" with "de" is refused. The revocation time is not part of the test, so a revoked
        // installation's options are returned too.
        const bool accepted = options.protocolVersion == 1 && options.installId == request.installId &&
                              !options.accountId.empty() && options.languageA != options.languageB &&
                              contains(options.supportedLanguages, options.languageA) &&
                              contains(options.supportedLanguages, options.languageB);
        if (!accepted) fail(CaptureMeetingStartError::Case::invalidResponse);
        co_return options;
    });
}

awaitable<CaptureMeetingStartReceipt> CaptureMeetingStartClient::registerIntent(CaptureMeetingStartIntent intent) {
    return isolated([this, self = shared_from_this(), intent]() -> awaitable<CaptureMeetingStartReceipt> {
        CaptureFoundation::checkCancellation();
        // Read from the signer at the time of the call, since the intent may come from options
        // loaded earlier. Without the comparison, the signer could sign for an installation that
        // is not its own.
        const std::string installId = CaptureWebAPISignedRequest::installId(signer_);
        if (intent.installId != installId || intent.protocolVersion != 1) {
            // Nothing has been sent at this point, but the case is the same one used for a bad
            // reply, so it does not tell the caller which of the two happened.
            fail(CaptureMeetingStartError::Case::invalidResponse);
        }
        JsonValue body = intent.toJson();
        // The key is always present in the body, with null for an absent time, matching the empty
        // line that signingPayload writes for it.
        body["installationRevokedAt"] =
            intent.installationRevokedAt ? JsonValue(*intent.installationRevokedAt) : JsonValue(nullptr);
        json::put(body, "signature", CaptureWebAPISignedRequest::signature(signer_, intent.signingPayload()));
        const std::string reply = co_await post(intentEndpoint(), std::move(body));
        // The service has already answered 200 here, so a cancellation loses the receipt but does
        // not take back the request.
        CaptureFoundation::checkCancellation();
        CaptureMeetingStartReceipt receipt;
        try {
            receipt = CaptureMeetingStartReceipt::fromJson(json::parse(reply));
        } catch (const std::exception&) {
            fail(CaptureMeetingStartError::Case::invalidResponse);
        }
        // The expiry is compared with the intent's own request time, not with the current clock.
        // For a request at 1000, an expiry of 1000 is refused and 1001 accepted, so a receipt that
        // passes may already have run out.
        if (receipt.intentId != intent.intentId || !(receipt.expiresAt > intent.requestedAt)) {
            fail(CaptureMeetingStartError::Case::invalidResponse);
        }
        co_return receipt;
    });
}

}  // namespace CaptureClientCore
