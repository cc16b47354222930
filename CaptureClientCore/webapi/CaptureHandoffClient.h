#pragma once

// The installation's agent toward the web API for capture authority:
// registration with the user's account, the pending-handoff poll, the
// handoff exchange for a meeting-scoped credential, and the credential's
// storage, rotation, recovery and revocation.
//
// An actor: every member that touches its bookkeeping runs on its strand,
// and the asynchronous ones suspend at their requests, where other calls
// may run. Nothing is single-flight; the credential mutation generation
// keeps a reply to an older request from replacing a credential that was
// replaced or cleared meanwhile (credentialBindingMismatch instead).
//
// Failures are typed: CaptureHandoffError for refusals, bindings and
// transport; the identity's and the store's errors unchanged
// (CaptureClientError::identityUnavailable from the Keychain); the sender's
// errors unchanged; CancellationError at the cancellation tests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureScopedCredential.h"
#include "CaptureClientCore/webapi/CaptureClientWebURL.h"
#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"
#include "CaptureClientCore/webapi/CaptureHandoffRecords.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "CaptureClientCore/webapi/CaptureHandoffURL.h"
#include "CaptureClientCore/webapi/CaptureRegistrationChallengeLedger.h"
#include "CaptureClientCore/webapi/KeychainCaptureCredentialStore.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureActor.h"

namespace CaptureFoundation {
class CaptureTimerService;
}

namespace CaptureClientCore {

// Asks the service whether a handoff waits for this installation.
class CapturePendingHandoffPolling {
public:
    virtual ~CapturePendingHandoffPolling() = default;
    virtual boost::asio::awaitable<std::optional<CaptureHandoffURL>> pendingHandoffURL() = 0;
};

// What revoke() did.
enum class CaptureCredentialRevocation {
    revoked,         // a credential was withdrawn at the service and dropped here
    nothingRevoked,  // no stored credential and no live one held in memory: nothing sent
};

class CaptureHandoffClient final : public CaptureFoundation::CaptureActor,
                                   public CapturePendingHandoffPolling,
                                   public std::enable_shared_from_this<CaptureHandoffClient> {
public:
    using NowMilliseconds = std::function<int64_t()>;

    // Status codes the pending-handoff poll reports as requestRefused.
    static bool isRefusingStatusCode(int64_t statusCode);
    static constexpr int64_t kProtocolVersion = 1;
    static constexpr int64_t kGatewayWakeAttempts = 3;
    static constexpr int64_t kGatewayWakePauseMilliseconds = 1000;
    static constexpr std::string_view kHandoffPickupStage = "handoff_pickup";

    // Fails with transportFailure when "/capture" cannot be formed on the
    // base (not https, a query or a fragment). The 1-second waking pauses
    // run on the runtime's timers (the continuous clock). `registrationChallenges`
    // keeps the challenge ids setup was issued; `nowMilliseconds` is the wall
    // clock, callable from any thread.
    static std::shared_ptr<CaptureHandoffClient> create(
        CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL, CaptureHandoffSigner signer,
        std::shared_ptr<CaptureCredentialStore> credentialStore, std::shared_ptr<CaptureHandoffRequestSending> sender,
        std::shared_ptr<CaptureRegistrationChallengeLedger> registrationChallenges, NowMilliseconds nowMilliseconds);

    const CaptureFoundation::Url& baseURL() const { return baseURL_; }

    // The store's credential; its errors unchanged. Needs no hop.
    std::optional<CaptureScopedCredential> storedCredential() const;
    // The signer's installation id (loads or creates the identity).
    std::string installationId() const;
    // The web app's start page for this installation, protocol version 1.
    CaptureFoundation::Url webStartURL(const CaptureFoundation::Url& webBaseURL,
                                       const std::optional<CaptureMeetingPrefill>& meeting,
                                       const std::optional<std::string>& title) const;

    // Clears the stored credential of that session and raises the
    // generation (also when nothing was stored). credentialBindingMismatch
    // for an empty id or a stored credential of another session.
    boost::asio::awaitable<void> clearStoredCredential(std::string sessionId);
    // The credential a failed save left behind, once, for its session.
    boost::asio::awaitable<std::optional<CaptureScopedCredential>> takeValidatedCredentialForReconciliation(
        std::string sessionId);

    boost::asio::awaitable<std::optional<CaptureHandoffURL>> pendingHandoffURL() override;
    // The link's validated challenge; nothing is exchanged or stored.
    boost::asio::awaitable<CaptureHandoffChallenge> inspect(CaptureHandoffURL link);
    // Fetches the challenge, exchanges it and stores the credential.
    boost::asio::awaitable<CaptureScopedCredential> redeem(CaptureHandoffURL link);
    // Exchanges a challenge inspect() returned (validated again).
    boost::asio::awaitable<CaptureScopedCredential> redeem(CaptureHandoffURL link,
                                                           CaptureHandoffChallenge inspectedChallenge);
    boost::asio::awaitable<std::optional<std::string>> consumedSessionIdAfterLastRedeem();
    boost::asio::awaitable<std::optional<std::string>> exchangeSessionIdAfterLastRedeem();

    boost::asio::awaitable<CaptureFoundation::Url> registrationSetupURL(CaptureFoundation::Url webBaseURL);
    // Asks for a registration challenge, records its id until it expires,
    // and returns the page, pairing code, link and expiry.
    boost::asio::awaitable<CaptureRegistrationSetup> registrationSetup(CaptureFoundation::Url webBaseURL);
    // Completes a registration whose link carries a challenge id this
    // installation's setup was issued and that has not expired
    // (challengeBindingMismatch before any request otherwise).
    boost::asio::awaitable<CaptureInstallationRegistrationResult> completeRegistration(
        CaptureInstallationRegistrationURL link);

    // The stored credential's bearer buys a new one for the same session.
    boost::asio::awaitable<CaptureScopedCredential> rotate();
    // Rotates when the stored credential allows it, otherwise recovers.
    boost::asio::awaitable<CaptureScopedCredential> refresh(std::string sessionId);
    boost::asio::awaitable<CaptureScopedCredential> recoverSigned(std::string sessionId);
    // Withdraws the stored credential at the service and clears it; without
    // one, a live credential held only in memory (a failed save's) is
    // withdrawn and dropped instead.
    boost::asio::awaitable<CaptureCredentialRevocation> revoke();

private:
    CaptureHandoffClient(CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
                         CaptureHandoffSigner signer, std::shared_ptr<CaptureCredentialStore> credentialStore,
                         std::shared_ptr<CaptureHandoffRequestSending> sender,
                         std::shared_ptr<CaptureRegistrationChallengeLedger> registrationChallenges,
                         NowMilliseconds nowMilliseconds);

    boost::asio::awaitable<CaptureHandoffHTTPResponse> sendWithGatewayWakeRetry(CaptureHandoffHTTPRequest request);
    boost::asio::awaitable<CaptureHandoffHTTPResponse> performStatus(CaptureHandoffHTTPRequest request,
                                                                     bool refusingClientErrors);
    void validateCompanionPanelURLIfPresent(const CaptureScopedCredential& credential) const;
    void clearStoredCredentialIsolated(const std::string& sessionId);

    boost::asio::awaitable<std::optional<CaptureHandoffURL>> pendingHandoffURLIsolated();
    boost::asio::awaitable<CaptureHandoffChallenge> fetchChallenge(CaptureHandoffURL link, std::string installationId);
    void validateChallenge(const CaptureHandoffChallenge& challenge, const CaptureHandoffURL& link,
                           const std::string& installationId) const;
    boost::asio::awaitable<CaptureScopedCredential> redeemIsolated(CaptureHandoffURL link,
                                                                   CaptureHandoffChallenge challenge,
                                                                   CaptureInstallationRegistration registration);

    boost::asio::awaitable<CaptureRegistrationSetup> registrationSetupIsolated(CaptureFoundation::Url webBaseURL);
    boost::asio::awaitable<CaptureInstallationRegistrationResult> completeRegistrationIsolated(
        CaptureInstallationRegistrationURL link);

    boost::asio::awaitable<CaptureScopedCredential> rotateIsolated();
    boost::asio::awaitable<CaptureScopedCredential> refreshIsolated(std::string sessionId);
    boost::asio::awaitable<CaptureScopedCredential> recover(std::string sessionId);
    void validateRecoveredCredential(const CaptureScopedCredential& credential,
                                     const CaptureCredentialRecoveryChallenge& challenge,
                                     const std::string& installationId) const;
    boost::asio::awaitable<CaptureCredentialRevocation> revokeIsolated();

    const CaptureFoundation::Url baseURL_;
    const CaptureHandoffSigner signer_;
    const std::shared_ptr<CaptureCredentialStore> credentialStore_;
    const std::shared_ptr<CaptureHandoffRequestSending> sender_;
    const std::shared_ptr<CaptureRegistrationChallengeLedger> registrationChallenges_;
    const NowMilliseconds nowMilliseconds_;
    CaptureFoundation::CaptureTimerService& timers_;

    std::optional<std::string> lastExchangeAttemptSessionId_;
    std::optional<CaptureScopedCredential> lastValidatedCredential_;
    std::optional<std::string> lastConsumedSessionId_;
    uint64_t credentialMutationGeneration_ = 0;
};

}  // namespace CaptureClientCore
