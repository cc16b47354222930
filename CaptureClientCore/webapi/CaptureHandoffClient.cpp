/*
 * Turns a handoff link into a stored credential and keeps that credential current through
 * rotation, recovery and revocation; it also registers the installation. Exchange and recovery
 * fetch a challenge, check it against what was asked, sign it, and check the reply before saving.
 * The asynchronous public calls run through isolated, but their bodies suspend during requests, so
 * credentialMutationGeneration_ lets a waiting call notice that the credential has changed.
 * lastValidatedCredential_ holds a credential whose save failed, so that reconciliation or revoke
 * can still reach it. Requests other than revoke pass through sendWithGatewayWakeRetry.
 */
#include "CaptureClientCore/webapi/CaptureHandoffClient.h"

#include <algorithm>
#include <set>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureScopedCredentialValidation.h"
#include "CaptureClientCore/webapi/CaptureURLComponents.h"
#include "foundation/Base64.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"
#include "foundation/Text.h"
#include "foundation/Uuid.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

namespace Contract = CaptureHandoffHTTPContract;
namespace json = CaptureFoundation::json;
using boost::asio::awaitable;
using CaptureFoundation::Url;

namespace {

constexpr std::string_view kGatewayWakingError = "capture_gateway_waking";

// Both ends count: 200 and 299 are successes, 300 is not.
bool isSuccess(int64_t statusCode) { return statusCode >= 200 && statusCode <= 299; }

bool contains(const std::vector<std::string>& operations, std::string_view operation) {
    return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

// Extra operations do no harm: the list passes as long as it holds every required one.
bool containsAll(const std::vector<std::string>& operations, std::initializer_list<std::string_view> required) {
    return std::all_of(required.begin(), required.end(),
                       [&](std::string_view operation) { return contains(operations, operation); });
}

// Compares as sets, so order and repeats are ignored but nothing may be added or missing. "stop",
// "session_read", "stop" passes; "stop" alone does not, nor does a list that also has "rotate".
bool isStopOnlySet(const std::vector<std::string>& operations) {
    return std::set<std::string>(operations.begin(), operations.end()) == std::set<std::string>{"session_read", "stop"};
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Whether a request's path takes the waking-gateway retry.
bool isGatewayWakePath(const Url& url) {
    // Matches the end of the path, so whatever the base address places before the contract path
    // makes no difference.
    return endsWith(url.path, Contract::exchangePath) || endsWith(url.path, Contract::rotatePath) ||
           endsWith(url.path, Contract::recoverPath);
}

// A 503 body that says the capture gateway is waking and the call may be repeated.
bool isGatewayWakeReply(const std::string& data) {
    try {
        // The body must be an object with both keys. Anything unreadable or incomplete counts as
        // "not waking", and the 503 then goes back to the caller without a retry.
        const CaptureFoundation::JsonValue object = json::parse(data);
        json::requireObject(object);
        const std::string error = json::required<std::string>(object, "error");
        const bool retryable = json::required<bool>(object, "retryable");
        return error == kGatewayWakingError && retryable;
    } catch (const std::exception&) {
        return false;
    }
}

// Reduces every decoding failure, whether bad JSON or a missing field, to transportFailure, so
// callers need not know the JSON layer's exceptions.
template <class T>
T decodeReply(const std::string& data) {
    try {
        return T::fromJson(json::parse(data));
    } catch (const std::exception&) {
        throw CaptureHandoffError::transportFailure();
    }
}

// Answers absent instead of throwing. recover needs this because the same successful reply may
// hold either a terminal notice or a credential, and failing to read the first is no error.
template <class T>
std::optional<T> tryDecode(const std::string& data) {
    try {
        return T::fromJson(json::parse(data));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Empty signature bytes give an empty text, which is what recover tests for after signing.
std::string signatureText(const std::vector<uint8_t>& signature) { return CaptureFoundation::base64::encode(signature); }

}  // namespace

// Lists the statuses reported as a refusal with their code. Others, such as 409, 429 or 500, are
// left out and end as transportFailure.
bool CaptureHandoffClient::isRefusingStatusCode(int64_t statusCode) {
    static const std::set<int64_t> refusing{400, 401, 403, 404, 405, 410, 422};
    return refusing.contains(statusCode);
}

// The endpoint built first is discarded: the call matters only if it refuses the base address,
// which then happens here rather than at the first request.
std::shared_ptr<CaptureHandoffClient> CaptureHandoffClient::create(
    CaptureFoundation::CaptureRuntime& runtime, Url baseURL, CaptureHandoffSigner signer,
    std::shared_ptr<CaptureCredentialStore> credentialStore, std::shared_ptr<CaptureHandoffRequestSending> sender,
    std::shared_ptr<CaptureRegistrationChallengeLedger> registrationChallenges, NowMilliseconds nowMilliseconds) {
    (void)Contract::endpoint(baseURL, "/capture");
    // Checked once here, so the methods can use these members without testing them. An empty clock
    // function, for instance, would otherwise throw only when the time is first read.
    if (!credentialStore || !sender || !registrationChallenges || !nowMilliseconds) {
        throw std::invalid_argument("CaptureHandoffClient needs a store, a sender, a challenge ledger and a clock");
    }
    return std::shared_ptr<CaptureHandoffClient>(
        new CaptureHandoffClient(runtime, std::move(baseURL), std::move(signer), std::move(credentialStore),
                                 std::move(sender), std::move(registrationChallenges), std::move(nowMilliseconds)));
}

CaptureHandoffClient::CaptureHandoffClient(CaptureFoundation::CaptureRuntime& runtime, Url baseURL,
                                           CaptureHandoffSigner signer,
                                           std::shared_ptr<CaptureCredentialStore> credentialStore,
                                           std::shared_ptr<CaptureHandoffRequestSending> sender,
                                           std::shared_ptr<CaptureRegistrationChallengeLedger> registrationChallenges,
                                           NowMilliseconds nowMilliseconds)
    : CaptureActor(runtime),
      baseURL_(std::move(baseURL)),
      signer_(std::move(signer)),
      credentialStore_(std::move(credentialStore)),
      sender_(std::move(sender)),
      registrationChallenges_(std::move(registrationChallenges)),
      nowMilliseconds_(std::move(nowMilliseconds)),
      timers_(runtime.timers()) {}

// MARK: small members

std::optional<CaptureScopedCredential> CaptureHandoffClient::storedCredential() const {
    // Reads the store directly instead of going through isolated, so it answers synchronously and
    // is not ordered with a call in progress.
    return credentialStore_->load();
}

std::string CaptureHandoffClient::installationId() const { return signer_.registration().installationId; }

Url CaptureHandoffClient::webStartURL(const Url& webBaseURL, const std::optional<CaptureMeetingPrefill>& meeting,
                                      const std::optional<std::string>& title) const {
    return CaptureWebStartURL::make(webBaseURL, installationId(), kProtocolVersion, meeting, title);
}

awaitable<void> CaptureHandoffClient::clearStoredCredential(std::string sessionId) {
    return isolated([this, self = shared_from_this(), sessionId]() -> awaitable<void> {
        clearStoredCredentialIsolated(sessionId);
        co_return;
    });
}

// Must run inside an isolated body. Both the public clear call and revoke end here, so the store,
// the generation and the unsaved copy change together.
void CaptureHandoffClient::clearStoredCredentialIsolated(const std::string& sessionId) {
    if (sessionId.empty()) throw CaptureHandoffError::credentialBindingMismatch();
    const std::optional<CaptureScopedCredential> stored = credentialStore_->load();
    // A credential of another session stops the call before anything is touched: asking to clear
    // session A while B is stored throws and leaves B in place.
    if (stored && stored->sessionId != sessionId) throw CaptureHandoffError::credentialBindingMismatch();
    if (stored) credentialStore_->clear();
    // Advances even when nothing was stored. A rotation or recovery still waiting for its reply
    // then fails its snapshot comparison instead of saving a credential for a session that was
    // just cleared.
    ++credentialMutationGeneration_;
    if (lastValidatedCredential_ && lastValidatedCredential_->sessionId == sessionId) lastValidatedCredential_.reset();
}

// Hands over the credential whose save failed, once: a second call finds nothing. Asking with a
// different session id returns nothing and leaves the copy for its own session.
awaitable<std::optional<CaptureScopedCredential>> CaptureHandoffClient::takeValidatedCredentialForReconciliation(
    std::string sessionId) {
    return isolated([this, self = shared_from_this(), sessionId]() -> awaitable<std::optional<CaptureScopedCredential>> {
        if (!lastValidatedCredential_ || lastValidatedCredential_->sessionId != sessionId) co_return std::nullopt;
        std::optional<CaptureScopedCredential> taken = std::move(lastValidatedCredential_);
        // Needed despite the move: a moved-from optional still counts as holding a value, so
        // without the reset the next call would return an emptied credential.
        lastValidatedCredential_.reset();
        co_return taken;
    });
}

// An absent address is fine; a present one must be the panel of the credential's own meeting.
// Callers run this before saving, so a credential with a foreign panel address is not stored.
void CaptureHandoffClient::validateCompanionPanelURLIfPresent(const CaptureScopedCredential& credential) const {
    if (!credential.companionPanelUrl) return;
    if (!CaptureClientWebURL::validatedCompanionPanelURL(credential.companionPanelUrl, credential.meetingId)) {
        throw CaptureHandoffError::credentialBindingMismatch();
    }
}

// MARK: the road of every request

awaitable<CaptureHandoffHTTPResponse> CaptureHandoffClient::sendWithGatewayWakeRetry(CaptureHandoffHTTPRequest request) {
    // Other paths are sent once, with neither the retry nor the generation checks below.
    if (!isGatewayWakePath(request.url)) co_return co_await sender_->send(request);

    // Taken before the first attempt, so that a credential change during any send or pause ends
    // the retries.
    const uint64_t snapshot = credentialMutationGeneration_;
    CaptureFoundation::checkCancellation();
    for (int64_t attempt = 0;; ++attempt) {
        // Catches a change made during the pause, before the request is sent again.
        if (credentialMutationGeneration_ != snapshot) throw CaptureHandoffError::credentialBindingMismatch();
        // The request is not moved from, because the next round may send the same one again.
        CaptureHandoffHTTPResponse response = co_await sender_->send(request);
        // The last attempt returns its reply whatever it says, leaving the judgement to the
        // caller. If kGatewayWakeAttempts were 3, attempts 0 and 1 could each be followed by a
        // pause, while attempt 2 would return even a waking 503.
        if (attempt == kGatewayWakeAttempts - 1 || response.statusCode != 503) co_return response;
        if (!isGatewayWakeReply(response.data)) co_return response;
        CaptureFoundation::checkCancellation();
        // Checked before the pause as well, so a call that has already been overtaken does not
        // wait for nothing.
        if (credentialMutationGeneration_ != snapshot) throw CaptureHandoffError::credentialBindingMismatch();
        // A false result means the sleep did not run to its end, which is treated as a
        // cancellation.
        if (!co_await timers_.sleepFor(kGatewayWakePauseMilliseconds)) throw CaptureFoundation::CancellationError();
        CaptureFoundation::checkCancellation();
    }
}

// The status judgement of perform: the reply when it is 2xx.
awaitable<CaptureHandoffHTTPResponse> CaptureHandoffClient::performStatus(CaptureHandoffHTTPRequest request,
                                                                          bool refusingClientErrors) {
    CaptureHandoffHTTPResponse response = co_await sendWithGatewayWakeRetry(std::move(request));
    // A 403 becomes requestRefused(403) when the flag is set and a plain transportFailure when it
    // is not. Only the pending lookup sets it, so the other flows do not tell a refusal from an
    // outage.
    if (refusingClientErrors && isRefusingStatusCode(response.statusCode)) {
        throw CaptureHandoffError::requestRefused(response.statusCode);
    }
    if (!isSuccess(response.statusCode)) throw CaptureHandoffError::transportFailure();
    co_return response;
}

// MARK: pending handoffs and the exchange

awaitable<std::optional<CaptureHandoffURL>> CaptureHandoffClient::pendingHandoffURL() {
    return isolated([this, self = shared_from_this()]() -> awaitable<std::optional<CaptureHandoffURL>> {
        co_return co_await pendingHandoffURLIsolated();
    });
}

// Needs no challenge from the service: the request carries its own time and a fresh random nonce,
// and is signed directly.
awaitable<std::optional<CaptureHandoffURL>> CaptureHandoffClient::pendingHandoffURLIsolated() {
    const CaptureInstallationRegistration registration = signer_.registration();
    CapturePendingHandoffRequest pending;
    pending.installId = registration.installationId;
    pending.protocolVersion = kProtocolVersion;
    pending.requestedAt = nowMilliseconds_();
    pending.requestNonce = CaptureFoundation::Uuid::random().toString();
    // Signing comes after all fields are set. A field changed below this line would be sent with a
    // signature made for the earlier value.
    const std::string signature = signatureText(signer_.sign(pending));
    CaptureHandoffHTTPRequest request = Contract::pending(baseURL_, pending, signature);
    const CaptureHandoffHTTPResponse response = co_await performStatus(std::move(request), true);
    const auto reply = decodeReply<CapturePendingHandoffResponse>(response.data);
    // No address, or text that is not a URL, means that nothing is pending rather than an error.
    // Text that does parse is then judged by CaptureHandoffURL::parse.
    if (!reply.handoffUrl || !CaptureURLComponents::parse(*reply.handoffUrl)) co_return std::nullopt;
    co_return CaptureHandoffURL::parse(*reply.handoffUrl);
}

// Returns the challenge unchecked. Each caller must pass it to validateChallenge before relying on
// it: inspect does so itself, redeem through redeemIsolated.
awaitable<CaptureHandoffChallenge> CaptureHandoffClient::fetchChallenge(CaptureHandoffURL link,
                                                                        std::string installationId) {
    CaptureHandoffHTTPRequest request =
        Contract::challenge(baseURL_, link.handoffId(), installationId, link.protocolVersion());
    const CaptureHandoffHTTPResponse response = co_await performStatus(std::move(request), false);
    CaptureHandoffChallenge challenge = decodeReply<CaptureHandoffChallenge>(response.data);
    // issuedAt serves only this diagnostic; validity depends on expiresAt. With a service clock
    // ahead of ours the age is negative: now 1,000 and issued 1,500 gives -500.
    if (challenge.issuedAt) {
        // The clocks may be arbitrarily far apart: the age saturates.
        const int64_t age = CaptureFoundation::saturatingSub(nowMilliseconds_(), *challenge.issuedAt);
        CaptureDiagnostics::event(kHandoffPickupStage, "handoff_age_ms=" + std::to_string(age),
                                  CaptureDiagnostics::Level::info, "fetchChallenge(for:installationId:)");
    }
    co_return challenge;
}

void CaptureHandoffClient::validateChallenge(const CaptureHandoffChallenge& challenge, const CaptureHandoffURL& link,
                                             const std::string& installationId) const {
    // The challenge must answer this link, for this installation and version. The expiry is
    // exclusive, so a challenge that expires at the current millisecond is already refused.
    const bool bound = challenge.handoffId == link.handoffId() && challenge.installId == installationId &&
                       challenge.protocolVersion == link.protocolVersion() &&
                       nowMilliseconds_() < challenge.expiresAt;
    if (!bound) throw CaptureHandoffError::challengeBindingMismatch();
    // The panel address may be absent, but one that is present must belong to the challenge's own
    // meeting.
    if (challenge.companionPanelUrl &&
        !CaptureClientWebURL::validatedCompanionPanelURL(challenge.companionPanelUrl, challenge.meetingId)) {
        throw CaptureHandoffError::challengeBindingMismatch();
    }
}

// Fetches and checks without signing or exchanging anything and without touching the credential
// state, so the result can later be passed to the two-argument redeem.
awaitable<CaptureHandoffChallenge> CaptureHandoffClient::inspect(CaptureHandoffURL link) {
    return isolated([this, self = shared_from_this(), link]() -> awaitable<CaptureHandoffChallenge> {
        const CaptureInstallationRegistration registration = signer_.registration();
        CaptureHandoffChallenge challenge = co_await fetchChallenge(link, registration.installationId);
        validateChallenge(challenge, link, registration.installationId);
        co_return challenge;
    });
}

awaitable<CaptureScopedCredential> CaptureHandoffClient::redeem(CaptureHandoffURL link) {
    return isolated([this, self = shared_from_this(), link]() -> awaitable<CaptureScopedCredential> {
        const CaptureInstallationRegistration registration = signer_.registration();
        CaptureHandoffChallenge challenge = co_await fetchChallenge(link, registration.installationId);
        co_return co_await redeemIsolated(link, std::move(challenge), registration);
    });
}

// Skips the fetch and uses the challenge the caller has already inspected. redeemIsolated
// validates it again, which matters because it may have expired since the inspection.
awaitable<CaptureScopedCredential> CaptureHandoffClient::redeem(CaptureHandoffURL link,
                                                                CaptureHandoffChallenge inspectedChallenge) {
    return isolated(
        [this, self = shared_from_this(), link, inspectedChallenge]() -> awaitable<CaptureScopedCredential> {
            const CaptureInstallationRegistration registration = signer_.registration();
            co_return co_await redeemIsolated(link, inspectedChallenge, registration);
        });
}

// Shared by both redeem calls. The state changes in steps, so that after a failure the remembered
// ids and credential show how far the exchange got.
awaitable<CaptureScopedCredential> CaptureHandoffClient::redeemIsolated(CaptureHandoffURL link,
                                                                        CaptureHandoffChallenge challenge,
                                                                        CaptureInstallationRegistration registration) {
    // From here on the remembered ids and the unsaved copy describe this attempt and not an
    // earlier one.
    lastExchangeAttemptSessionId_.reset();
    lastValidatedCredential_.reset();
    lastConsumedSessionId_.reset();
    CaptureFoundation::checkCancellation();
    validateChallenge(challenge, link, registration.installationId);
    // validateChallenge has already made the link and the challenge agree, so this catches a
    // version they share but this client does not speak. If both say 2 the error is
    // unsupportedProtocol; if the link says 1 and the challenge 2, the mismatch was thrown above.
    if (challenge.protocolVersion != kProtocolVersion) throw CaptureHandoffError::unsupportedProtocol();
    const std::string signature = signatureText(signer_.sign(challenge));
    CaptureHandoffHTTPRequest request = Contract::exchange(baseURL_, link.handoffId(), registration.installationId,
                                                           link.protocolVersion(), signature);
    // The last point at which a cancellation leaves the handoff unexchanged and no attempt
    // recorded.
    CaptureFoundation::checkCancellation();
    // Recorded before sending, because the service may complete the exchange even if its reply is
    // lost. The caller can then still learn which session was at stake.
    lastExchangeAttemptSessionId_ = challenge.sessionId;

    const CaptureHandoffHTTPResponse response = co_await performStatus(std::move(request), false);
    CaptureScopedCredential credential = decodeReply<CaptureScopedCredential>(response.data);
    // The credential is checked before any of it is remembered or stored, so a reply that fails
    // leaves only the attempted session id behind.
    validate(credential, challenge, registration.installationId, nowMilliseconds_());
    validateCompanionPanelURLIfPresent(credential);

    // Advanced before the save, so a rotation or recovery waiting on the old credential gives up
    // even if saving the new one fails.
    ++credentialMutationGeneration_;
    lastValidatedCredential_ = credential;
    lastConsumedSessionId_ = credential.sessionId;
    // If the save fails, the credential copy and the consumed session id stay set. The error names
    // the session, and takeValidatedCredentialForReconciliation can then fetch the copy.
    try {
        credentialStore_->save(credential);
    } catch (const std::exception&) {
        throw CaptureHandoffError::credentialPersistenceFailed(credential.sessionId);
    }
    ++credentialMutationGeneration_;
    // The store now holds the credential, so the in-memory copy is no longer needed.
    lastValidatedCredential_.reset();
    // A cancellation noticed here throws although the credential is already stored;
    // consumedSessionIdAfterLastRedeem still reports its session.
    CaptureFoundation::checkCancellation();
    co_return credential;
}

// Prefers the session of a credential that arrived and passed its checks, and falls back to the
// one merely attempted. After a lost reply only the attempted id exists, so that is returned.
awaitable<std::optional<std::string>> CaptureHandoffClient::consumedSessionIdAfterLastRedeem() {
    return isolated([this, self = shared_from_this()]() -> awaitable<std::optional<std::string>> {
        co_return lastConsumedSessionId_ ? lastConsumedSessionId_ : lastExchangeAttemptSessionId_;
    });
}

// Looks at the same two ids in the opposite order, so the answers differ only when both are set
// and unequal.
awaitable<std::optional<std::string>> CaptureHandoffClient::exchangeSessionIdAfterLastRedeem() {
    return isolated([this, self = shared_from_this()]() -> awaitable<std::optional<std::string>> {
        co_return lastExchangeAttemptSessionId_ ? lastExchangeAttemptSessionId_ : lastConsumedSessionId_;
    });
}

// MARK: registration

awaitable<Url> CaptureHandoffClient::registrationSetupURL(Url webBaseURL) {
    return isolated([this, self = shared_from_this(), webBaseURL]() -> awaitable<Url> {
        const CaptureRegistrationSetup setup = co_await registrationSetupIsolated(webBaseURL);
        // Only the address is handed out, but the challenge was recorded all the same, so the
        // registration can still be completed.
        co_return setup.url;
    });
}

awaitable<CaptureRegistrationSetup> CaptureHandoffClient::registrationSetup(Url webBaseURL) {
    // The setup has no empty value, so it crosses the hop in an optional.
    auto body = [this, self = shared_from_this(), webBaseURL]() -> awaitable<std::optional<CaptureRegistrationSetup>> {
        co_return co_await registrationSetupIsolated(webBaseURL);
    };
    std::optional<CaptureRegistrationSetup> setup = co_await isolated(std::move(body));
    // Dereferenced without a test because the body either returns a setup or throws.
    co_return std::move(*setup);
}

// Asks for a challenge for this installation and key, checks that the reply repeats both, and
// prepares the page to open together with the link expected back.
awaitable<CaptureRegistrationSetup> CaptureHandoffClient::registrationSetupIsolated(Url webBaseURL) {
    const CaptureInstallationRegistration registration = signer_.registration();
    const std::string publicKey = registration.publicKeyBase64();
    // Names the installation and key and leaves the challenge id empty; the lookup in
    // completeRegistrationIsolated does the reverse.
    CaptureHandoffHTTPRequest request = Contract::registrationChallenge(baseURL_, registration.installationId,
                                                                        publicKey, std::nullopt, kProtocolVersion);
    const CaptureHandoffHTTPResponse response = co_await performStatus(std::move(request), false);
    const auto challenge = decodeReply<CaptureInstallationRegistrationChallenge>(response.data);
    // One clock reading serves both the expiry check and the ledger entry, so the two cannot
    // disagree about the time.
    const int64_t now = nowMilliseconds_();
    const bool bound = challenge.installId == registration.installationId && challenge.publicKey == publicKey &&
                       challenge.protocolVersion == kProtocolVersion && now < challenge.expiresAt;
    if (!bound) throw CaptureHandoffError::challengeBindingMismatch();
    // Page and callback are built before the id is recorded, so if either is refused the ledger
    // holds no entry for a setup the caller did not receive.
    Url page = CaptureWebRegistrationURL::make(webBaseURL, challenge.challengeId, kProtocolVersion);
    CaptureInstallationRegistrationURL callback(challenge.challengeId, kProtocolVersion);
    // Only an id recorded here is completed later.
    registrationChallenges_->record(challenge.challengeId, challenge.expiresAt, now);
    co_return CaptureRegistrationSetup{std::move(page), registration.pairingCode(), std::move(callback),
                                       challenge.expiresAt};
}

awaitable<CaptureInstallationRegistrationResult> CaptureHandoffClient::completeRegistration(
    CaptureInstallationRegistrationURL link) {
    return isolated(
        [this, self = shared_from_this(), link]() -> awaitable<CaptureInstallationRegistrationResult> {
            co_return co_await completeRegistrationIsolated(link);
        });
}

// Works in two requests: it looks the challenge up by id, and only when the answer fits this
// installation does it sign the challenge and send the completion.
awaitable<CaptureInstallationRegistrationResult> CaptureHandoffClient::completeRegistrationIsolated(
    CaptureInstallationRegistrationURL link) {
    const CaptureInstallationRegistration registration = signer_.registration();
    // A link this installation's setup did not ask for (or whose challenge
    // has expired) is not looked up, signed or completed.
    if (!registrationChallenges_->isIssued(link.challengeId(), nowMilliseconds_())) {
        throw CaptureHandoffError::challengeBindingMismatch();
    }
    const std::string publicKey = registration.publicKeyBase64();
    CaptureHandoffHTTPRequest lookup = Contract::registrationChallenge(baseURL_, std::nullopt, std::nullopt,
                                                                       link.challengeId(), link.protocolVersion());
    const CaptureHandoffHTTPResponse response = co_await performStatus(std::move(lookup), false);
    const auto challenge = decodeReply<CaptureInstallationRegistrationChallenge>(response.data);
    // Besides repeating the link, installation and key, the challenge must carry a non-empty
    // claimedHostId. One that no host has claimed yet is refused and not signed.
    const bool bound = challenge.challengeId == link.challengeId() &&
                       challenge.installId == registration.installationId && challenge.publicKey == publicKey &&
                       challenge.protocolVersion == link.protocolVersion() && challenge.claimedHostId &&
                       !challenge.claimedHostId->empty() && nowMilliseconds_() < challenge.expiresAt;
    if (!bound) throw CaptureHandoffError::challengeBindingMismatch();
    // The challenge and link already agree on a version at this point, so this rejects a shared
    // version other than kProtocolVersion before anything is signed.
    if (link.protocolVersion() != kProtocolVersion) throw CaptureHandoffError::unsupportedProtocol();
    const std::string signature = signatureText(signer_.sign(challenge));
    CaptureHandoffHTTPRequest completion =
        Contract::registrationComplete(baseURL_, link.challengeId(), kProtocolVersion, signature);
    const CaptureHandoffHTTPResponse completed = co_await performStatus(std::move(completion), false);
    auto result = decodeReply<CaptureInstallationRegistrationResult>(completed.data);
    // A result for another installation is not passed on, even though the request succeeded.
    if (result.installId != registration.installationId) throw CaptureHandoffError::credentialBindingMismatch();
    co_return result;
}

// MARK: rotation, recovery, revocation

awaitable<CaptureScopedCredential> CaptureHandoffClient::rotate() {
    return isolated([this, self = shared_from_this()]() -> awaitable<CaptureScopedCredential> {
        co_return co_await rotateIsolated();
    });
}

// Trades the stored credential for one with a new token, authorised by the old token instead of a
// signature. Must run inside an isolated body, which is why refreshIsolated can call it directly.
awaitable<CaptureScopedCredential> CaptureHandoffClient::rotateIsolated() {
    CaptureFoundation::checkCancellation();
    // Taken before the store is read, so any counted change after that read is noticed when the
    // reply arrives.
    const uint64_t snapshot = credentialMutationGeneration_;
    const std::optional<CaptureScopedCredential> stored = credentialStore_->load();
    if (!stored) throw CaptureHandoffError::credentialBindingMismatch();
    // Tested locally, so a credential that cannot be rotated costs no request: it needs a token,
    // the current version, time left and the "rotate" operation.
    if (stored->accessToken.empty() || stored->protocolVersion != kProtocolVersion ||
        !(nowMilliseconds_() < stored->expiresAt) || !contains(stored->allowedOperations, "rotate")) {
        throw CaptureHandoffError::credentialBindingMismatch();
    }
    CaptureHandoffHTTPRequest request =
        Contract::rotate(baseURL_, stored->installId, kProtocolVersion, stored->accessToken);
    const CaptureHandoffHTTPResponse response = co_await performStatus(std::move(request), false);
    CaptureScopedCredential credential = decodeReply<CaptureScopedCredential>(response.data);
    CaptureFoundation::checkCancellation();
    // The credential may have been cleared or replaced while the request was out. Saving now would
    // bring back the old session or overwrite the newer credential.
    if (credentialMutationGeneration_ != snapshot) throw CaptureHandoffError::credentialBindingMismatch();
    // The new credential must differ in its token and agree in host, meeting, session and
    // installation. It must also keep "rotate", or the next rotation would be refused by the check
    // above. Unlike recovery, this does not require "stop".
    const bool bound = !credential.accessToken.empty() && credential.accessToken != stored->accessToken &&
                       credential.hostId == stored->hostId &&
                       credential.meetingId == stored->meetingId && credential.sessionId == stored->sessionId &&
                       credential.installId == stored->installId && credential.protocolVersion == kProtocolVersion &&
                       nowMilliseconds_() < credential.expiresAt &&
                       containsAll(credential.allowedOperations, {"handshake", "stream", "rotate"});
    if (!bound) throw CaptureHandoffError::credentialBindingMismatch();
    validateCompanionPanelURLIfPresent(credential);
    // The generation moves only after a successful save. If saving throws, refreshIsolated still
    // sees its old snapshot and can go on to recovery.
    credentialStore_->save(credential);
    ++credentialMutationGeneration_;
    co_return credential;
}

awaitable<CaptureScopedCredential> CaptureHandoffClient::refresh(std::string sessionId) {
    return isolated([this, self = shared_from_this(), sessionId]() -> awaitable<CaptureScopedCredential> {
        co_return co_await refreshIsolated(sessionId);
    });
}

// Tries the cheaper rotation first and falls back to signed recovery, which needs a session id and
// the installation's key but no stored credential.
awaitable<CaptureScopedCredential> CaptureHandoffClient::refreshIsolated(std::string sessionId) {
    CaptureFoundation::checkCancellation();
    const uint64_t snapshot = credentialMutationGeneration_;
    if (sessionId.empty()) throw CaptureHandoffError::credentialBindingMismatch();
    std::optional<CaptureScopedCredential> stored;
    // An unreadable store is treated like an empty one, since recovery does not read it and can
    // still supply a credential.
    try {
        stored = credentialStore_->load();
    } catch (const std::exception&) {
        stored.reset();
    }
    // Only a live credential of the requested session is rotated. One for another session is left
    // alone and the call goes straight to recovery.
    if (stored && stored->sessionId == sessionId && stored->expiresAt > nowMilliseconds_() &&
        contains(stored->allowedOperations, "rotate")) {
        // Declared outside the try so that the outcome is examined after the handler; co_await is
        // not allowed inside a catch block.
        std::optional<CaptureScopedCredential> rotated;
        try {
            rotated = co_await rotateIsolated();
        } catch (const std::exception&) {
            // Any failure of the rotation falls back to recovery.
        }
        if (rotated) co_return *rotated;
    }
    // A cancellation that ended the rotation may have been swallowed by the catch above; this
    // raises it again before recovery starts.
    CaptureFoundation::checkCancellation();
    // If the session was cleared or replaced during the rotation, recovery must not bring it back.
    if (credentialMutationGeneration_ != snapshot) throw CaptureHandoffError::credentialBindingMismatch();
    co_return co_await recover(sessionId);
}

// Goes straight to recovery without trying a rotation. An empty session id is reported here as a
// binding mismatch, before recover would call it a transport failure.
awaitable<CaptureScopedCredential> CaptureHandoffClient::recoverSigned(std::string sessionId) {
    return isolated([this, self = shared_from_this(), sessionId]() -> awaitable<CaptureScopedCredential> {
        if (sessionId.empty()) throw CaptureHandoffError::credentialBindingMismatch();
        co_return co_await recover(sessionId);
    });
}

// Obtains a credential by signing a recovery challenge. Must run inside an isolated body. The
// generation is compared after each of its two requests, so a change in between ends the call
// before anything is saved.
awaitable<CaptureScopedCredential> CaptureHandoffClient::recover(std::string sessionId) {
    CaptureFoundation::checkCancellation();
    const uint64_t snapshot = credentialMutationGeneration_;
    const CaptureInstallationRegistration registration = signer_.registration();
    // Refers into the local registration copy, which lives in the coroutine frame and so stays
    // valid across the suspensions below.
    const std::string& installationId = registration.installationId;
    if (sessionId.empty() || installationId.empty()) throw CaptureHandoffError::transportFailure();
    CaptureHandoffHTTPRequest challengeRequest =
        Contract::recoveryChallenge(baseURL_, sessionId, installationId, kProtocolVersion);
    const CaptureHandoffHTTPResponse challengeResponse = co_await performStatus(std::move(challengeRequest), false);
    const auto challenge = decodeReply<CaptureCredentialRecoveryChallenge>(challengeResponse.data);
    CaptureFoundation::checkCancellation();
    if (credentialMutationGeneration_ != snapshot) throw CaptureHandoffError::credentialBindingMismatch();
    // Apart from matching the request and being unexpired, the challenge must have its id, nonce,
    // host and meeting filled in. Host and meeting are later compared with the reply, so empty
    // ones would make that comparison meaningless.
    const bool bound = challenge.sessionId == sessionId && challenge.installId == installationId &&
                       challenge.protocolVersion == kProtocolVersion && nowMilliseconds_() < challenge.expiresAt &&
                       !challenge.challengeId.empty() && !challenge.nonce.empty() && !challenge.hostId.empty() &&
                       !challenge.meetingId.empty();
    if (!bound) throw CaptureHandoffError::challengeBindingMismatch();
    const std::string signature = signatureText(signer_.sign(challenge));
    if (signature.empty()) throw CaptureHandoffError::transportFailure();
    CaptureHandoffHTTPRequest request = Contract::recover(baseURL_, challenge.challengeId, sessionId, installationId,
                                                          kProtocolVersion, signature);
    // Bypasses performStatus so that cancellation and a changed generation are reported ahead of a
    // bad status.
    const CaptureHandoffHTTPResponse response = co_await sendWithGatewayWakeRetry(std::move(request));
    CaptureFoundation::checkCancellation();
    if (credentialMutationGeneration_ != snapshot) throw CaptureHandoffError::credentialBindingMismatch();
    if (!isSuccess(response.statusCode)) throw CaptureHandoffError::transportFailure();

    // Tried before the credential, because a success status can also announce that the session has
    // ended. A body that decodes with terminal false is not a notice and goes on to be read as a
    // credential.
    if (const auto terminal = tryDecode<CaptureCredentialRecoveryTerminal>(response.data); terminal && terminal->terminal) {
        // The notice must name the same host, meeting, session and installation as the challenge,
        // or a stray reply could make the caller give up a live session.
        const bool terminalBound = terminal->hostId == challenge.hostId && terminal->meetingId == challenge.meetingId &&
                                   terminal->sessionId == challenge.sessionId &&
                                   terminal->installId == installationId && terminal->installId == challenge.installId &&
                                   terminal->protocolVersion == kProtocolVersion;
        if (!terminalBound) throw CaptureHandoffError::credentialBindingMismatch();
        // Ends the call without touching the store; removing the old credential is left to the
        // caller.
        throw CaptureHandoffError::sessionTerminal(terminal->sessionId);
    }
    CaptureScopedCredential credential = decodeReply<CaptureScopedCredential>(response.data);
    validateRecoveredCredential(credential, challenge, installationId);
    validateCompanionPanelURLIfPresent(credential);
    // Set before saving for the same reason as in redeemIsolated: when the save throws, the copy
    // remains for reconciliation or revoke.
    lastValidatedCredential_ = credential;
    try {
        credentialStore_->save(credential);
    } catch (const std::exception&) {
        throw CaptureHandoffError::credentialPersistenceFailed(credential.sessionId);
    }
    ++credentialMutationGeneration_;
    lastValidatedCredential_.reset();
    co_return credential;
}

// Compares with the signed challenge rather than with the stored credential, which may be missing
// during a recovery.
void CaptureHandoffClient::validateRecoveredCredential(const CaptureScopedCredential& credential,
                                                       const CaptureCredentialRecoveryChallenge& challenge,
                                                       const std::string& installationId) const {
    const bool bound = credential.hostId == challenge.hostId && credential.meetingId == challenge.meetingId &&
                       credential.sessionId == challenge.sessionId && credential.installId == installationId &&
                       credential.installId == challenge.installId &&
                       credential.protocolVersion == challenge.protocolVersion &&
                       nowMilliseconds_() < credential.expiresAt && !credential.accessToken.empty();
    if (!bound) throw CaptureHandoffError::credentialBindingMismatch();
    // When a stop was requested, the credential must allow exactly "session_read" and "stop", so
    // one that also allows "stream" is refused. Otherwise it must allow at least the four listed
    // operations, and more are accepted.
    const bool operationsFit = challenge.stopRequested
                                   ? isStopOnlySet(credential.allowedOperations)
                                   : containsAll(credential.allowedOperations, {"handshake", "stream", "rotate", "stop"});
    if (!operationsFit) throw CaptureHandoffError::credentialBindingMismatch();
}

awaitable<CaptureCredentialRevocation> CaptureHandoffClient::revoke() {
    return isolated([this, self = shared_from_this()]() -> awaitable<CaptureCredentialRevocation> {
        co_return co_await revokeIsolated();
    });
}

// Withdraws the credential at the service first and clears it locally only after a success reply,
// so a failed request leaves it available for another try.
awaitable<CaptureCredentialRevocation> CaptureHandoffClient::revokeIsolated() {
    CaptureFoundation::checkCancellation();
    const uint64_t snapshot = credentialMutationGeneration_;
    std::optional<CaptureScopedCredential> target = credentialStore_->load();
    // A credential whose save failed is live although nothing stores it: it
    // is withdrawn too, unless it has expired.
    if (!target && lastValidatedCredential_ && nowMilliseconds_() < lastValidatedCredential_->expiresAt) {
        target = lastValidatedCredential_;
    }
    // With nothing to withdraw the service is not contacted, and neither the store nor the
    // generation changes.
    if (!target) co_return CaptureCredentialRevocation::nothingRevoked;
    CaptureHandoffHTTPRequest request =
        Contract::revoke(baseURL_, target->installId, target->protocolVersion, target->accessToken);
    // Goes directly to the sender, so there is no waking-gateway retry; a 503 fails at once as
    // transportFailure.
    const CaptureHandoffHTTPResponse response = co_await sender_->send(std::move(request));
    if (!isSuccess(response.statusCode)) throw CaptureHandoffError::transportFailure();
    CaptureFoundation::checkCancellation();
    // A credential saved while the request was out is not the one just revoked and must not be
    // cleared.
    if (credentialMutationGeneration_ != snapshot) throw CaptureHandoffError::credentialBindingMismatch();
    // Also advances the generation and drops the unsaved copy. When the target was that copy, the
    // store is already empty and only the copy goes.
    clearStoredCredentialIsolated(target->sessionId);
    co_return CaptureCredentialRevocation::revoked;
}

}  // namespace CaptureClientCore
