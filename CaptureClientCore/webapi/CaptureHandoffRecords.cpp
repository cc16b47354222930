/*
 * Turns the web API's challenges and replies from JSON into records and back, and writes the
 * canonical bytes that get signed. A challenge normally passes through fromJson and then
 * signingPayload, whose lines are positional and independent of the JSON key order. Each of the
 * four payloads opens with a tag constant of its own, followed by the protocol version. Decoding
 * checks presence and type only, so comparing ids, versions and expiry is left to the caller. The
 * last part is a plain queue of handoff links without locking.
 */
#include "CaptureClientCore/webapi/CaptureHandoffRecords.h"

#include <algorithm>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureSigningPayload.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Hex.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

namespace {

// The session identity a handoff, a recovery challenge and a recovery reply
// all carry: host, meeting, session, installation and protocol version.
template <class Record>
void readSessionIdentity(const JsonValue& object, Record& record) {
    // A template because the records share no base class: any record with these five members fits.
    // It fills them in place and leaves the record's other fields to the caller.
    record.hostId = json::required<std::string>(object, "hostId");
    record.meetingId = json::required<std::string>(object, "meetingId");
    record.sessionId = json::required<std::string>(object, "sessionId");
    record.installId = json::required<std::string>(object, "installId");
    record.protocolVersion = json::required<int64_t>(object, "protocolVersion");
}

// Counterpart of readSessionIdentity; a key added or renamed in one has to change in the other, or
// a record no longer survives a round trip.
template <class Record>
void putSessionIdentity(JsonValue& object, const Record& record) {
    json::put(object, "hostId", record.hostId);
    json::put(object, "meetingId", record.meetingId);
    json::put(object, "sessionId", record.sessionId);
    json::put(object, "installId", record.installId);
    json::put(object, "protocolVersion", record.protocolVersion);
}

}  // namespace

// ---- Registration -----------------------------------------------------------

std::string CaptureInstallationRegistration::publicKeyBase64() const {
    // The same text form that the registration challenge holds in its publicKey field, so the two
    // can be compared as strings.
    return CaptureFoundation::base64::encode(std::span<const uint8_t>(publicKey));
}

std::string CaptureInstallationRegistration::pairingCode() const {
    // Hashes the raw key bytes, not their base64 text; hashing the text would give a different
    // code for the same key.
    const auto digest = CaptureFoundation::crypto::sha256(std::span<const uint8_t>(publicKey));
    // Eight of the digest's 32 bytes give 16 hex digits, which the four substr calls below cut at
    // 0, 4, 8 and 12. A digest starting 0A 1B 2C 3D 4E 5F 60 71 gives "0A1B-2C3D-4E5F-6071".
    const std::string hex = CaptureFoundation::hex::encodeUpper(std::span<const uint8_t>(digest.data(), 8));
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

std::vector<uint8_t> CaptureInstallationRegistrationChallenge::signingPayload() const {
    // The lines carry no keys, so their order is the format: moving, adding or dropping a call
    // changes the signed bytes, and a signature over them no longer matches for a verifier that
    // uses the old order. The names given to text() label the field and are the kind of name
    // CaptureSigningPayloadError reports. An absent claimedHostId still takes its line, which
    // keeps the count at 8.
    return CaptureSigningPayload(deployment::kRegistrationDomainTag)
        .integer(protocolVersion)
        .text("challengeId", challengeId)
        .text("nonce", nonce)
        .text("installId", installId)
        .text("publicKey", publicKey)
        .integer(expiresAt)
        .optionalText("claimedHostId", claimedHostId)
        .bytes();
}

CaptureInstallationRegistrationChallenge CaptureInstallationRegistrationChallenge::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureInstallationRegistrationChallenge challenge;
    challenge.challengeId = json::required<std::string>(object, "challengeId");
    challenge.nonce = json::required<std::string>(object, "nonce");
    challenge.installId = json::required<std::string>(object, "installId");
    challenge.publicKey = json::required<std::string>(object, "publicKey");
    challenge.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    challenge.expiresAt = json::required<int64_t>(object, "expiresAt");
    // A missing key and a null both become an empty optional, and toJson then leaves the key out.
    challenge.claimedHostId = json::optional<std::string>(object, "claimedHostId");
    return challenge;
}

JsonValue CaptureInstallationRegistrationChallenge::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "challengeId", challengeId);
    json::put(object, "nonce", nonce);
    json::put(object, "installId", installId);
    json::put(object, "publicKey", publicKey);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "expiresAt", expiresAt);
    json::putIfPresent(object, "claimedHostId", claimedHostId);
    return object;
}

CaptureInstallationRegistrationResult CaptureInstallationRegistrationResult::fromJson(const JsonValue& object) {
    json::requireObject(object);
    // The braces fill the members in declaration order. A reply with registered set to false
    // decodes normally, so the caller has to look at the flag.
    return {json::required<std::string>(object, "installId"), json::required<bool>(object, "registered")};
}

JsonValue CaptureInstallationRegistrationResult::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "installId", installId);
    json::put(object, "registered", registered);
    return object;
}

// ---- Handoff ----------------------------------------------------------------

std::vector<uint8_t> CaptureHandoffChallenge::signingPayload() const {
    CaptureSigningPayload payload(deployment::kHandoffChallengeDomainTag);
    payload.integer(protocolVersion)
        .text("handoffId", handoffId)
        .text("nonce", nonce)
        .text("hostId", hostId)
        .text("meetingId", meetingId)
        .text("sessionId", sessionId)
        .text("installId", installId)
        .integer(expiresAt);
    // Without a binding the payload ends after the expiry, at 9 lines, with no placeholder; with
    // one, five more lines bring it to 14. The marker line comes first, so the two forms differ
    // from the tenth line on.
    if (observerBinding) {
        payload.token(deployment::kObserverBindingMarker)
            .text("observerBinding.bindingId", observerBinding->bindingId)
            .token(toString(observerBinding->provider))
            .text("observerBinding.locator", observerBinding->locator)
            .token(observerBinding->initialMicrophoneMuted ? "muted" : "live");
    }
    return payload.bytes();
}

CaptureHandoffChallenge CaptureHandoffChallenge::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureHandoffChallenge challenge;
    challenge.handoffId = json::required<std::string>(object, "handoffId");
    challenge.nonce = json::required<std::string>(object, "nonce");
    readSessionIdentity(object, challenge);
    challenge.expiresAt = json::required<int64_t>(object, "expiresAt");
    // Neither this nor companionPanelUrl is written by signingPayload. An optional key added here
    // stays unsigned until it is written there too, and that changes the bytes for both sides.
    challenge.issuedAt = json::optional<int64_t>(object, "issuedAt");
    challenge.companionPanelUrl = json::optional<std::string>(object, "companionPanelUrl");
    challenge.observerBinding = json::optional<CaptureMeetingObserverBinding>(object, "observerBinding");
    return challenge;
}

JsonValue CaptureHandoffChallenge::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "handoffId", handoffId);
    json::put(object, "nonce", nonce);
    putSessionIdentity(object, *this);
    json::put(object, "expiresAt", expiresAt);
    json::putIfPresent(object, "issuedAt", issuedAt);
    json::putIfPresent(object, "companionPanelUrl", companionPanelUrl);
    json::putIfPresent(object, "observerBinding", observerBinding);
    return object;
}

std::vector<uint8_t> CapturePendingHandoffRequest::signingPayload() const {
    // Client-made, unlike the other three payloads: there is no challenge from the server, so the
    // request's own time and nonce are what make one poll's bytes differ from the next.
    return CaptureSigningPayload(deployment::kPendingHandoffDomainTag)
        .integer(protocolVersion)
        .text("installId", installId)
        .integer(requestedAt)
        .text("requestNonce", requestNonce)
        .bytes();
}

CapturePendingHandoffResponse CapturePendingHandoffResponse::fromJson(const JsonValue& object) {
    json::requireObject(object);
    // No handoffUrl is a normal reply, not a decoding failure; it leaves the optional empty, and
    // toJson writes it back as an empty object.
    return {json::optional<std::string>(object, "handoffUrl")};
}

JsonValue CapturePendingHandoffResponse::toJson() const {
    JsonValue object = JsonValue::object();
    json::putIfPresent(object, "handoffUrl", handoffUrl);
    return object;
}

// ---- Recovery ---------------------------------------------------------------

std::vector<uint8_t> CaptureCredentialRecoveryChallenge::signingPayload() const {
    // Same session fields as the handoff payload, but with challengeId in place of handoffId and
    // the stop flag before the expiry. The flag is signed as "1" or "0" while the JSON holds a
    // boolean, so the signed line cannot be copied from the JSON text.
    return CaptureSigningPayload(deployment::kCredentialRecoveryDomainTag)
        .integer(protocolVersion)
        .text("challengeId", challengeId)
        .text("nonce", nonce)
        .text("hostId", hostId)
        .text("meetingId", meetingId)
        .text("sessionId", sessionId)
        .text("installId", installId)
        .token(stopRequested ? "1" : "0")
        .integer(expiresAt)
        .bytes();
}

CaptureCredentialRecoveryChallenge CaptureCredentialRecoveryChallenge::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureCredentialRecoveryChallenge challenge;
    challenge.challengeId = json::required<std::string>(object, "challengeId");
    challenge.nonce = json::required<std::string>(object, "nonce");
    readSessionIdentity(object, challenge);
    challenge.stopRequested = json::required<bool>(object, "stopRequested");
    challenge.expiresAt = json::required<int64_t>(object, "expiresAt");
    return challenge;
}

JsonValue CaptureCredentialRecoveryChallenge::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "challengeId", challengeId);
    json::put(object, "nonce", nonce);
    putSessionIdentity(object, *this);
    json::put(object, "stopRequested", stopRequested);
    json::put(object, "expiresAt", expiresAt);
    return object;
}

CaptureCredentialRecoveryTerminal CaptureCredentialRecoveryTerminal::fromJson(const JsonValue& object) {
    json::requireObject(object);
    CaptureCredentialRecoveryTerminal reply;
    // Read as a plain value: false decodes as well as true, so the caller must test it and compare
    // the identity fields with its own session.
    reply.terminal = json::required<bool>(object, "terminal");
    readSessionIdentity(object, reply);
    return reply;
}

JsonValue CaptureCredentialRecoveryTerminal::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "terminal", terminal);
    putSessionIdentity(object, *this);
    return object;
}

// ---- Parking ----------------------------------------------------------------

std::optional<CaptureHandoffURL> CaptureHandoffSelectionParking::first() const {
    // Returns a copy and ignores readiness; calling front() on an empty deque would be undefined
    // behaviour, hence the test.
    if (pending_.empty()) return std::nullopt;
    return pending_.front();
}

bool CaptureHandoffSelectionParking::park(const CaptureHandoffURL& link) {
    // A linear search over the links still queued. With A and B waiting, parking A again returns
    // false and keeps the order A, B; once A has been taken it can be parked again.
    if (std::find(pending_.begin(), pending_.end(), link) != pending_.end()) return false;
    pending_.push_back(link);
    return true;
}

std::optional<CaptureHandoffURL> CaptureHandoffSelectionParking::takeIfReady(bool hasMicrophone,
                                                                            bool hasMeetingApplication) {
    if (!hasMicrophone || !hasMeetingApplication || pending_.empty()) return std::nullopt;
    // Copied before the pop, because pop_front destroys the element that front() refers to.
    CaptureHandoffURL link = pending_.front();
    pending_.pop_front();
    return link;
}

std::optional<CaptureHandoffURL> CaptureHandoffSelectionParking::nextIfReady(bool hasMicrophone,
                                                                            bool hasMeetingApplication) const {
    // Same conditions as takeIfReady, but the link stays queued. A caller can work on it and call
    // discardFirst once done, so a failure in between does not lose the link.
    if (!hasMicrophone || !hasMeetingApplication || pending_.empty()) return std::nullopt;
    return pending_.front();
}

bool CaptureHandoffSelectionParking::discardFirst(const CaptureHandoffURL& ifMatching) {
    // Comparing with the front guards against a queue that has moved on: if A was already taken
    // and B is now first, discarding A returns false and B stays. The argument is not read after
    // the pop, so it may refer to the queue's own front element.
    if (pending_.empty() || !(pending_.front() == ifMatching)) return false;
    pending_.pop_front();
    return true;
}

}  // namespace CaptureClientCore
