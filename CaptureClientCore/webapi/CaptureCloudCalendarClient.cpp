/*
 * Asks the service for a signed calendar refresh and turns its JSON reply into a snapshot. The
 * public refresh calls run their bodies through isolated and hand an intent to refresh, which
 * stamps, signs, posts and judges the status. The intent picks the tag that opens the signed
 * payload and decides whether the body names an intent at all. Only the imminent call keeps state:
 * a refusal seen by tryImminent sets a deadline, and until then imminent calls go out as
 * foreground ones. Deadlines and stamps both use the injected clock.
 */
#include "CaptureClientCore/webapi/CaptureCloudCalendarClient.h"

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureSigningPayload.h"
#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using boost::asio::awaitable;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;

// The braces fill the struct by position, so this list must follow the field order in the header.
// provider and state are both strings, so swapping them would still compile and silently exchange
// the two values.
CaptureCloudCalendarConnection CaptureCloudCalendarConnection::fromJson(const JsonValue& object) {
    json::requireObject(object);
    return {json::required<std::string>(object, "provider"), json::required<std::string>(object, "state"),
            json::optional<int64_t>(object, "lastSyncedAtMs"), json::required<bool>(object, "stale"),
            json::optional<std::string>(object, "outcome")};
}

// Writes the keys that fromJson reads. A key renamed in one of the two must be renamed in the
// other, or a record written here can no longer be read back.
JsonValue CaptureCloudCalendarConnection::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "provider", provider);
    json::put(object, "state", state);
    json::putIfPresent(object, "lastSyncedAtMs", lastSyncedAtMs);
    json::put(object, "stale", stale);
    json::putIfPresent(object, "outcome", outcome);
    return object;
}

// Fields are assigned by name here, so the order of the reads is free, unlike the positional lists
// used for the connection and the calendar data.
CaptureCloudCalendarEvent CaptureCloudCalendarEvent::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureCloudCalendarEvent event;
    event.id = json::required<std::string>(object, "id");
    event.provider = json::required<std::string>(object, "provider");
    event.title = json::required<std::string>(object, "title");
    event.startMs = json::required<int64_t>(object, "startMs");
    event.endMs = json::required<int64_t>(object, "endMs");
    event.meetingUrl = json::optional<std::string>(object, "meetingUrl");
    event.calendarName = json::required<std::string>(object, "calendarName");
    event.filingRef = json::optional<std::string>(object, "filingRef");
    return event;
}

JsonValue CaptureCloudCalendarEvent::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "id", id);
    json::put(object, "provider", provider);
    json::put(object, "title", title);
    json::put(object, "startMs", startMs);
    json::put(object, "endMs", endMs);
    json::putIfPresent(object, "meetingUrl", meetingUrl);
    json::put(object, "calendarName", calendarName);
    json::putIfPresent(object, "filingRef", filingRef);
    return object;
}

// Both lists are read as required. They are filled by position, but their element types differ, so
// a swapped order would not compile.
CaptureCloudCalendarData CaptureCloudCalendarData::fromJson(const JsonValue& object) {
    json::requireObject(object);
    return {json::required<std::vector<CaptureCloudCalendarConnection>>(object, "connections"),
            json::required<std::vector<CaptureCloudCalendarEvent>>(object, "events")};
}

JsonValue CaptureCloudCalendarData::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "connections", connections);
    json::put(object, "events", events);
    return object;
}

// Reads the reply without judging it: whether protocolVersion and installId fit the request is
// decided in refresh, which knows what was sent.
CaptureCloudCalendarSnapshot CaptureCloudCalendarSnapshot::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureCloudCalendarSnapshot snapshot;
    snapshot.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    snapshot.installId = json::required<std::string>(object, "installId");
    snapshot.accountId = json::required<std::string>(object, "accountId");
    snapshot.fetchedAt = json::required<int64_t>(object, "fetchedAt");
    snapshot.refreshedProviders = json::optional<std::vector<std::string>>(object, "refreshedProviders");
    snapshot.calendar = json::required<CaptureCloudCalendarData>(object, "calendar");
    return snapshot;
}

JsonValue CaptureCloudCalendarSnapshot::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "installId", installId);
    json::put(object, "accountId", accountId);
    json::put(object, "fetchedAt", fetchedAt);
    json::putIfPresent(object, "refreshedProviders", refreshedProviders);
    json::put(object, "calendar", calendar);
    return object;
}

// These texts go into the request body as "intent" and are what fromString compares against, so
// changing one changes both directions.
std::string_view toString(CaptureCloudCalendarRefreshIntent intent) {
    switch (intent) {
        case CaptureCloudCalendarRefreshIntent::foreground: return "foreground";
        case CaptureCloudCalendarRefreshIntent::imminent: return "imminent";
        case CaptureCloudCalendarRefreshIntent::eventStart: return "event_start";
    }
    // Reached only by a value cast from outside the enumerators; it is then treated as an ordinary
    // refresh, as in tagOf.
    return "foreground";
}

// Searches the enumerators through toString, so there is no second table to keep in step. The
// match is exact: "event_start" gives eventStart, while "eventStart" gives nothing. The unnamed
// pointer only selects the overload, since C++ cannot overload on the return type alone.
std::optional<CaptureCloudCalendarRefreshIntent> fromString(std::string_view text, CaptureCloudCalendarRefreshIntent*) {
    for (const auto intent : {CaptureCloudCalendarRefreshIntent::foreground, CaptureCloudCalendarRefreshIntent::imminent,
                              CaptureCloudCalendarRefreshIntent::eventStart}) {
        if (toString(intent) == text) return intent;
    }
    return std::nullopt;
}

namespace {

// The tag is the only place where the intent enters the signed bytes, because signingPayload adds
// no line for it. It must therefore be chosen from the same intent that refresh puts into the
// body.
std::string_view tagOf(CaptureCloudCalendarRefreshIntent intent) {
    switch (intent) {
        case CaptureCloudCalendarRefreshIntent::foreground: return deployment::kCalendarRefreshDomainTag;
        case CaptureCloudCalendarRefreshIntent::imminent: return deployment::kCalendarImminentDomainTag;
        case CaptureCloudCalendarRefreshIntent::eventStart: return deployment::kCalendarEventStartDomainTag;
    }
    return deployment::kCalendarRefreshDomainTag;
}

// An exception_ptr can be examined only by rethrowing it, hence the throw and catch within one
// function. The pointer must not be null, as rethrowing a null one is undefined.
bool isRejectedIntent(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureCloudCalendarError& failure) {
        return failure.errorCase() == CaptureCloudCalendarError::Case::rejectedIntent;
    } catch (...) {
        // Every other kind of failure counts as "not a refusal", so tryImminent passes it on
        // instead of falling back.
        return false;
    }
}

}  // namespace

// The order of the calls is part of the signed bytes. Moving a line changes the signature even
// though the values stay the same.
std::vector<uint8_t> CaptureCloudCalendarRequest::signingPayload() const {
    return CaptureSigningPayload(tagOf(intent))
        .integer(protocolVersion)
        .text("installId", installId)
        .integer(requestedAt)
        .text("requestNonce", requestNonce)
        .bytes();
}

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr, because the refresh calls use shared_from_this, which throws on an unowned object.
std::shared_ptr<CaptureCloudCalendarClient> CaptureCloudCalendarClient::create(
    CaptureFoundation::CaptureRuntime& runtime, const Url& baseURL, CaptureHandoffSigner signer,
    std::shared_ptr<CaptureHandoffRequestSending> sender, std::function<int64_t()> nowMilliseconds) {
    return std::shared_ptr<CaptureCloudCalendarClient>(new CaptureCloudCalendarClient(
        runtime, baseURL, std::move(signer), std::move(sender), std::move(nowMilliseconds)));
}

CaptureCloudCalendarClient::CaptureCloudCalendarClient(CaptureFoundation::CaptureRuntime& runtime, const Url& baseURL,
                                                       CaptureHandoffSigner signer,
                                                       std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                       std::function<int64_t()> nowMilliseconds)
    : CaptureWebAPISignedClient(runtime, "CaptureCloudCalendarClient", baseURL, {"/capture/calendar/refresh"},
                                std::move(signer), std::move(sender), std::move(nowMilliseconds)) {}

// Runs inside the isolated bodies of the public calls. It either returns a checked snapshot or
// throws; it does no retrying itself, so the fallback from imminent to foreground belongs to the
// caller.
awaitable<CaptureCloudCalendarSnapshot> CaptureCloudCalendarClient::refresh(CaptureCloudCalendarRefreshIntent intent) {
    // One stamp serves both the signed payload and the body. Taking a second one would let the
    // time or nonce in the body differ from what was signed.
    const auto stamp = CaptureWebAPISignedRequest::stamp(signer_, nowMilliseconds_);
    const CaptureCloudCalendarRequest request{stamp.installId, 1, stamp.requestedAt, stamp.requestNonce, intent};
    JsonValue body =
        CaptureWebAPISignedRequest::stampedBody(signer_, stamp, request.protocolVersion, request.signingPayload());
    // An ordinary refresh sends no "intent" key; the other two name theirs, for example
    // "event_start".
    if (intent != CaptureCloudCalendarRefreshIntent::foreground) json::put(body, "intent", std::string(toString(intent)));
    const CaptureHandoffHTTPResponse response = co_await postJson(endpoint(), body);
    using Case = CaptureCloudCalendarError::Case;
    // Only 200 is read as a snapshot. Another 2xx status, such as 204, drops through to
    // unavailable at the end.
    if (response.statusCode == 200) {
        CaptureCloudCalendarSnapshot snapshot = CaptureCloudCalendarSnapshot::fromJson(json::parse(response.data));
        // The reply must speak version 1 and name the installation that asked, otherwise it is
        // refused even though it decoded.
        if (snapshot.protocolVersion != 1 || snapshot.installId != request.installId) {
            throw CaptureCloudCalendarError(Case::invalidResponse);
        }
        co_return snapshot;
    }
    // A 400 means a refused intent only for an imminent refresh. For the other two intents it ends
    // as unavailable, so the foreground fallback cannot itself ask for another fallback.
    if (response.statusCode == 400 && intent == CaptureCloudCalendarRefreshIntent::imminent) {
        throw CaptureCloudCalendarError(Case::rejectedIntent);
    }
    if (response.statusCode == 401 || response.statusCode == 403) throw CaptureCloudCalendarError(Case::unauthorized);
    throw CaptureCloudCalendarError(Case::unavailable);
}

awaitable<CaptureCloudCalendarSnapshot> CaptureCloudCalendarClient::refreshCalendar() {
    // Capturing self keeps the client alive while the body is held, even if the caller drops its
    // last reference during the request.
    return isolated([this, self = shared_from_this()]() -> awaitable<CaptureCloudCalendarSnapshot> {
        co_return co_await refresh(CaptureCloudCalendarRefreshIntent::foreground);
    });
}

// Has no fallback to a foreground refresh: a 400 reaches the caller as unavailable.
awaitable<CaptureCloudCalendarSnapshot> CaptureCloudCalendarClient::refreshCalendarForEventStart() {
    return isolated([this, self = shared_from_this()]() -> awaitable<CaptureCloudCalendarSnapshot> {
        co_return co_await refresh(CaptureCloudCalendarRefreshIntent::eventStart);
    });
}

// The imminent attempt; nothing when the service refused the intent (the
// window is then armed from the moment of the refusal).
awaitable<std::optional<CaptureCloudCalendarSnapshot>> CaptureCloudCalendarClient::tryImminent() {
    // Carries the failure out of the catch block, so that it is examined and the deadline is set
    // after the handler has ended.
    std::exception_ptr failure;
    try {
        co_return co_await refresh(CaptureCloudCalendarRefreshIntent::imminent);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isRejectedIntent(failure)) std::rethrow_exception(failure);
    // A refusal noticed at 1,000,000 sets the deadline to 1,600,000. The addition saturates, so a
    // clock value near the maximum cannot overflow.
    imminentUnsupportedUntilMs_ =
        CaptureFoundation::saturatingAdd(nowMilliseconds_(), kImminentUnsupportedWindowMilliseconds);
    CaptureDiagnostics::event(kRefreshStage, "result=intent_rejected kind=imminent fallback=foreground",
                              CaptureDiagnostics::Level::info, "refreshCalendarWhileImminent()");
    co_return std::nullopt;
}

awaitable<CaptureCloudCalendarSnapshot> CaptureCloudCalendarClient::refreshCalendarWhileImminent() {
    return isolated([this, self = shared_from_this()]() -> awaitable<CaptureCloudCalendarSnapshot> {
        // The deadline itself is outside the window: with a deadline of 1,600,000, a call at
        // 1,599,999 goes out as foreground and one at 1,600,000 tries imminent again.
        if (imminentUnsupportedUntilMs_ && nowMilliseconds_() < *imminentUnsupportedUntilMs_) {
            co_return co_await refresh(CaptureCloudCalendarRefreshIntent::foreground);
        }
        // Drops an expired deadline before trying. Only a new refusal sets it again; success or
        // another failure leaves it empty.
        imminentUnsupportedUntilMs_.reset();
        std::optional<CaptureCloudCalendarSnapshot> snapshot = co_await tryImminent();
        if (snapshot) co_return std::move(*snapshot);
        // After a refusal the same call still delivers a snapshot. This second refresh takes its
        // own stamp, so it is signed afresh under the foreground tag.
        co_return co_await refresh(CaptureCloudCalendarRefreshIntent::foreground);
    });
}

}  // namespace CaptureClientCore
