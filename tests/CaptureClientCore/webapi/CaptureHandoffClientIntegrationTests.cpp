// The handoff client end to end over the real sender against a loopback
// HTTPS service with a test CA: register, exchange a handoff, rotate and
// revoke, with the service verifying every signature and bearer token.

#include <gtest/gtest.h>

#include <mutex>

#include "CaptureClientCore/webapi/CaptureHandoffClient.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/URLSessionCaptureHandoffSender.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/CaptureClientCore/webapi/HTTPSLoopbackTestSupport.h"
#include "tests/CaptureClientCore/webapi/WebAPITestSupport.h"
#include "tools/gateway_peer/CaptureLoopbackServer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTools;
using namespace CaptureWebAPITestSupport;
namespace json = CaptureFoundation::json;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;

// The service dates its challenges from this value and the client's clock returns it too, so
// expiry checks do not depend on the real time.
constexpr int64_t kNow = 1'700'000'000'000;

// The web API's side: issues challenges, verifies signatures with the key
// registration gave it, and accepts only the bearer it last issued.
class Service {
public:
    // `answer` holds this for its whole run, and the test takes it before reading `paths` and
    // `revoked`, because requests are served outside the test's own flow.
    std::mutex mutex;
    std::vector<std::string> paths;
    bool revoked = false;

    CaptureLoopbackHTTPReply answer(const CaptureLoopbackHTTPRequest& request) {
        std::lock_guard guard(mutex);
        // Recorded before any check, so refused and malformed requests appear in the list as well.
        paths.push_back(request.path());
        const std::optional<CaptureFoundation::JsonValue> body = json::tryParse(request.body);
        if (!body) return CaptureLoopbackHTTPReply::json(400, "{}");
        const std::string path = request.path();
        if (path == "/api/capture/registration/challenge") {
            // Two steps share this path. A body with a public key opens the registration and
            // stores the key; a body without one must name the challenge already issued, or it
            // gets a 404.
            if (const auto key = json::optional<std::string>(*body, "publicKey")) {
                installId_ = json::required<std::string>(*body, "installId");
                publicKeyText_ = *key;
                registeredKey_ = *CaptureFoundation::base64::decode(*key);
            } else if (json::optional<std::string>(*body, "challengeId") != registration().challengeId) {
                return CaptureLoopbackHTTPReply::json(404, "{}");
            } else {
                claimed_ = true;  // the user confirmed the pairing code on the web page meanwhile
            }
            return CaptureLoopbackHTTPReply::json(200, json::encode(registration().toJson()));
        }
        if (path == "/api/capture/registration/complete") {
            // The payload is rebuilt from the service's own state and not read from the request,
            // so a signature over anything else is answered with 401.
            const bool valid = verified(*body, registration().signingPayload());
            registered_ = valid;
            return valid ? CaptureLoopbackHTTPReply::json(
                               200, json::encode(CaptureInstallationRegistrationResult{installId_, true}.toJson()))
                         : CaptureLoopbackHTTPReply::json(401, "{}");
        }
        if (path == "/api/capture/handoff/challenge") {
            // Handoffs are refused with 403 until a registration has been completed with a valid
            // signature.
            return registered_ ? CaptureLoopbackHTTPReply::json(200, json::encode(handoff().toJson()))
                               : CaptureLoopbackHTTPReply::json(403, "{}");
        }
        if (path == "/api/capture/handoff/exchange") {
            // `handoff()` gives the same values on each call for a registered installation, so the
            // challenge need not be stored between being issued and being checked.
            if (!verified(*body, handoff().signingPayload())) return CaptureLoopbackHTTPReply::json(401, "{}");
            return issue("token-1");
        }
        if (path == "/api/capture/credential/rotate") {
            // Rotation needs the bearer issued last. Issuing `token-2` replaces it, so `token-1`
            // stops working from then on.
            if (request.header("Authorization") != "Bearer " + bearer_) return CaptureLoopbackHTTPReply::json(401, "{}");
            return issue("token-2");
        }
        if (path == "/api/capture/credential/revoke") {
            if (request.header("Authorization") != "Bearer " + bearer_) return CaptureLoopbackHTTPReply::json(401, "{}");
            // Set only after the bearer matched, so the test's check of this flag also proves that
            // revocation was sent with the rotated token.
            revoked = true;
            bearer_.clear();
            return CaptureLoopbackHTTPReply::json(200, "{}");
        }
        return CaptureLoopbackHTTPReply::json(404, "{}");
    }

private:
    // The private helpers take no lock, since `answer` already holds the mutex and locking a
    // `std::mutex` twice on one thread is undefined. Call them only from there.
    CaptureInstallationRegistrationChallenge registration() const {
        return {"reg-1", "nonce-reg", installId_, publicKeyText_, 1, kNow + 600'000,
                claimed_ ? std::optional<std::string>("host-1") : std::nullopt};
    }
    CaptureHandoffChallenge handoff() const {
        // Starts from the shared sample and replaces what must fit this run: the registered
        // install id, an expiry 60 seconds ahead and an issue time 10 ms in the past.
        CaptureHandoffChallenge challenge = sampleChallenge();
        challenge.installId = installId_;
        challenge.expiresAt = kNow + 60'000;
        challenge.issuedAt = kNow - 10;
        return challenge;
    }
    bool verified(const CaptureFoundation::JsonValue& body, const std::vector<uint8_t>& payload) const {
        // A missing or undecodable signature gives false instead of throwing, so the caller
        // answers 401 as it does for a wrong one.
        const auto signature = json::optional<std::string>(body, "signature");
        const auto raw = signature ? CaptureFoundation::base64::decode(*signature) : std::nullopt;
        return raw && verifyRawP256(registeredKey_, payload, *raw);
    }
    CaptureLoopbackHTTPReply issue(const std::string& token) {
        // The bearer is replaced in the same step that builds the credential, so the accepted
        // token is the one in the latest reply.
        bearer_ = token;
        CaptureScopedCredential credential{token, "host-1", "meeting-1", "session-1", installId_, 1,
                                           {"handshake", "stream", "rotate", "stop"}, kNow + 3'600'000,
                                           std::nullopt, std::nullopt, std::nullopt};
        return CaptureLoopbackHTTPReply::json(200, json::encode(credential.toJson()));
    }

    std::string installId_;
    std::string publicKeyText_;
    std::vector<uint8_t> registeredKey_;
    bool claimed_ = false;
    bool registered_ = false;
    std::string bearer_;
};

// Keeps a single credential in memory so the test can see what the client saved and whether
// revoking removed it.
class RecordingStore final : public CaptureCredentialStore {
public:
    std::optional<CaptureScopedCredential> stored;
    std::optional<CaptureScopedCredential> load() override { return stored; }
    void save(const CaptureScopedCredential& credential) override { stored = credential; }
    void clear() override { stored.reset(); }
};

TEST(CaptureHandoffClientIntegrationTests, RegisterExchangeRotateRevokeOverHTTPS) {
    Service service;
    // The handler refers to `service`, which is declared first and so outlives the HTTPS service
    // that calls it.
    HTTPSLoopbackService https([&](const CaptureLoopbackHTTPRequest& request) { return service.answer(request); });
    const CaptureLoopbackServer& server = *https.server;

    CaptureTestRuntime runtime;
    auto sender = std::make_shared<URLSessionCaptureHandoffSender>(CaptureHTTPClient(runtime, https.clientConfiguration()));
    TestKeychain keychain;
    // The identity store and the challenge ledger below share one keychain backend and service
    // name; their different second arguments keep the entries apart.
    CaptureHandoffSigner signer(std::make_shared<KeychainInstallationIdentityStore>("svc", "install", keychain.backend));
    auto store = std::make_shared<RecordingStore>();
    auto ledger = std::make_shared<KeychainCaptureRegistrationChallengeLedger>("svc", "registration", keychain.backend);
    auto client = CaptureHandoffClient::create(runtime, *Url::parse(server.baseURL("localhost") + "/api"), signer, store,
                                               sender, ledger, []() { return kNow; });

    std::optional<CaptureRegistrationSetup> setup;
    std::optional<CaptureInstallationRegistrationResult> registered;
    std::optional<CaptureScopedCredential> redeemed, rotated;
    std::optional<CaptureCredentialRevocation> revocation;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        // The order matters: completion needs the setup's callback, the service refuses a handoff
        // before registration, and rotating and revoking need the bearer from the step before. A
        // throw ends the task and leaves the later results empty.
        setup = co_await client->registrationSetup(*Url::parse("https://app.example.com"));
        registered = co_await client->completeRegistration(setup->callback);
        redeemed = co_await client->redeem(CaptureHandoffURL("handoff-1", 1));
        rotated = co_await client->rotate();
        revocation = co_await client->revoke();
    });
    // Waits for the task itself to finish, because replies arrive over a real socket and the
    // runtime can be idle in between. This and the next assertion guard the optionals dereferenced
    // below.
    ASSERT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    ASSERT_EQ(task.error(), nullptr);
    EXPECT_EQ(setup->pairingCode, signer.registration().pairingCode());
    EXPECT_TRUE(registered->registered);
    EXPECT_EQ(redeemed->accessToken, "token-1");
    EXPECT_EQ(rotated->accessToken, "token-2");
    EXPECT_EQ(revocation, CaptureCredentialRevocation::revoked);
    EXPECT_FALSE(store->stored);
    std::lock_guard guard(service.mutex);
    EXPECT_TRUE(service.revoked);
    // Comparing the whole list also proves that no request was repeated. The challenge path stands
    // twice: once to open the registration and once to look it up.
    EXPECT_EQ(service.paths,
              (std::vector<std::string>{"/api/capture/registration/challenge", "/api/capture/registration/challenge",
                                        "/api/capture/registration/complete", "/api/capture/handoff/challenge",
                                        "/api/capture/handoff/exchange", "/api/capture/credential/rotate",
                                        "/api/capture/credential/revoke"}));
}

}  // namespace
