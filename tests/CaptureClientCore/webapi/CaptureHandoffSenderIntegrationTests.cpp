// The web API sender over the network client against real loopback
// servers: an HTTPS exchange with a test CA whose server verifies the
// installation's signature, a wrong host name, statuses as values,
// cancellation, and the gateway transport built on resolved endpoints.

#include <gtest/gtest.h>

#include <mutex>

#include "CaptureClientCore/model/CaptureClientEndpoints.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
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
namespace Contract = CaptureClientCore::CaptureHandoffHTTPContract;
namespace json = CaptureFoundation::json;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTask;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;

// The service's side of the exchange: knows the challenge it issued and the
// public key registration gave it, and verifies the signature.
struct ExchangeService {
    // The challenge and the key are set before the server starts and are only read after that. The
    // list of requests grows while the server runs, so the tests take the mutex before reading it.
    CaptureHandoffChallenge issued;
    std::vector<uint8_t> registeredKey;
    std::mutex mutex;
    std::vector<CaptureLoopbackHTTPRequest> seen;

    // Records the request before judging it, so refused ones count too. A wrong path or an
    // unparsable body gives 400; a signature or id that does not fit the issued challenge gives
    // 401.
    CaptureLoopbackHTTPReply answer(const CaptureLoopbackHTTPRequest& request) {
        std::lock_guard guard(mutex);
        seen.push_back(request);
        const std::optional<CaptureFoundation::JsonValue> body = json::tryParse(request.body);
        if (request.path() != "/api" + std::string(Contract::exchangePath) || !body) return CaptureLoopbackHTTPReply::json(400, "{}");
        const std::optional<std::vector<uint8_t>> signature =
            CaptureFoundation::base64::decode(json::required<std::string>(*body, "signature"));
        // The signature test comes first because the last term dereferences it, and text that is
        // not valid Base64 leaves it empty.
        const bool valid = signature && json::required<std::string>(*body, "handoffId") == issued.handoffId &&
                           json::required<std::string>(*body, "installId") == issued.installId &&
                           verifyRawP256(registeredKey, issued.signingPayload(), *signature);
        return valid ? CaptureLoopbackHTTPReply::json(200, R"({"ok":true})")
                     : CaptureLoopbackHTTPReply::json(401, R"({"error":"bad_signature"})");
    }
};

// How one send ended: a response, a network error code, a cancellation or the handoff transport
// failure. A handoff error of another value leaves all four unset, so tests that require one of
// them still fail.
struct Outcome {
    std::optional<CaptureHandoffHTTPResponse> response;
    std::optional<CaptureURLError::Code> urlError;
    bool cancelled = false;
    bool transportFailure = false;
};

// Starts the send as a task, drives the runtime until it finishes and sorts the result. The sender
// is captured by reference and must outlive the call, which it does because the task is finished
// before this returns.
Outcome run(CaptureTestRuntime& runtime, URLSessionCaptureHandoffSender& sender, CaptureHandoffHTTPRequest request,
            bool cancelFirst = false) {
    CaptureTask<CaptureHandoffHTTPResponse> task = runtime.spawn(
        [&sender, request]() -> awaitable<CaptureHandoffHTTPResponse> { co_return co_await sender.send(request); });
    // Cancels before the runtime is driven below, so the send has no chance to complete first.
    if (cancelFirst) task.cancel();
    EXPECT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    Outcome outcome;
    try {
        // Asking for the result rethrows whatever ended the task, which is what the handlers below
        // sort into fields.
        outcome.response = task.result();
    } catch (const CaptureURLError& error) {
        outcome.urlError = error.errorCode();
    } catch (const CaptureFoundation::CancellationError&) {
        outcome.cancelled = true;
    } catch (const CaptureHandoffError& error) {
        outcome.transportFailure = error == CaptureHandoffError::transportFailure();
    }
    return outcome;
}

TEST(CaptureHandoffSenderIntegrationTests, SignedExchangeVerifiesOverHTTPSAndAWrongHostFails) {
    TestKeychain keychain;
    const CaptureHandoffSigner signer(
        std::make_shared<KeychainInstallationIdentityStore>("svc", "acct", keychain.backend));
    const CaptureInstallationRegistration registration = signer.registration();

    ExchangeService service;
    // The sample challenge takes the signer's own installation id, and the service gets the
    // matching public key. The service checks both, so leaving either at its sample value would
    // end in a 401.
    service.issued = sampleChallenge();
    service.issued.installId = registration.installationId;
    service.issued.observerBinding = sampleBinding();
    service.registeredKey = registration.publicKey;
    // The handler refers to the service, so the service is declared first and destroyed last. Its
    // fields are filled in before this line because requests can arrive from here on.
    HTTPSLoopbackService https([&](const CaptureLoopbackHTTPRequest& request) { return service.answer(request); });
    const CaptureLoopbackServer& server = *https.server;

    CaptureTestRuntime runtime;
    URLSessionCaptureHandoffSender sender(CaptureHTTPClient(runtime, https.clientConfiguration()));
    // The host is spelled localhost to match the certificate. The base path "/api" is joined with
    // the contract's exchange path to make the target the service accepts.
    const Url base = *Url::parse(server.baseURL("localhost") + "/api");
    const std::string signature = CaptureFoundation::base64::encode(signer.sign(service.issued));
    const Outcome accepted = run(runtime, sender,
                                 Contract::exchange(base, service.issued.handoffId, registration.installationId, 1,
                                                    signature));
    ASSERT_TRUE(accepted.response);
    EXPECT_EQ(accepted.response->statusCode, 200);
    EXPECT_EQ(accepted.response->data, R"({"ok":true})");
    {
        // The lock is held only inside this block. Keeping it through the next exchange would
        // block the handler, which takes the same mutex, while the test waits for its reply.
        std::lock_guard guard(service.mutex);
        ASSERT_EQ(service.seen.size(), 1u);
        EXPECT_EQ(service.seen[0].method, "POST");
        EXPECT_EQ(service.seen[0].target, "/api/capture/handoff/exchange");
        EXPECT_EQ(service.seen[0].header("Content-Type"), "application/json");
        EXPECT_EQ(service.seen[0].header("Accept"), "application/json");
    }

    // A signature over another challenge: the service refuses, and the
    // refusal comes back as a value.
    CaptureHandoffChallenge other = service.issued;
    // Only the nonce changes, and only in the signed copy. The ids in the body still match, so the
    // signature alone can cause the refusal.
    other.nonce = "nonce-2";
    const Outcome refused = run(runtime, sender,
                                Contract::exchange(base, service.issued.handoffId, registration.installationId, 1,
                                                   CaptureFoundation::base64::encode(signer.sign(other))));
    ASSERT_TRUE(refused.response);
    EXPECT_EQ(refused.response->statusCode, 401);

    // The certificate names localhost only.
    const Url wrongName = *Url::parse(server.baseURL("127.0.0.1"));
    const Outcome mismatch =
        run(runtime, sender, Contract::exchange(wrongName, "h", registration.installationId, 1, signature));
    EXPECT_EQ(mismatch.urlError, CaptureURLError::Code::serverCertificateUntrusted);
    std::lock_guard guard(service.mutex);
    // The two are the accepted exchange and the refused one.
    EXPECT_EQ(service.seen.size(), 2u) << "nothing reached the handler over the wrong name";
}

TEST(CaptureHandoffSenderIntegrationTests, StatusesAreValuesAndRefusalsAreErrors) {
    CaptureLoopbackServerHandlers handlers;
    // An error status with a body must arrive as an ordinary response. The sender does not turn
    // 503 into an exception, so judging the status is left to its caller.
    handlers.onRequest = [](const CaptureLoopbackHTTPRequest&) {
        return CaptureLoopbackHTTPReply::json(503, R"({"state":"waking"})");
    };
    CaptureLoopbackServer server({}, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClientConfiguration configuration;
    configuration.tls.trustSystemRoots = false;
    URLSessionCaptureHandoffSender sender(CaptureHTTPClient(runtime, configuration));

    // Put together by hand because the contract's builders refuse plain http bases, even loopback
    // ones, and this server speaks plain http.
    CaptureHandoffHTTPRequest request{*Url::parse(server.baseURL() + "/capture/handoff/challenge"), "POST",
                                      Contract::standardHeaders(), "{}"};
    const Outcome waking = run(runtime, sender, request);
    ASSERT_TRUE(waking.response);
    EXPECT_EQ(waking.response->statusCode, 503);
    EXPECT_EQ(waking.response->data, R"({"state":"waking"})");

    // Cancelled before sending: nothing reaches the server.
    const int64_t before = server.requestCount();
    EXPECT_TRUE(run(runtime, sender, request, /*cancelFirst=*/true).cancelled);
    EXPECT_EQ(server.requestCount(), before);

    // Plain http to a host that is not loopback is refused by the client.
    request.url = *Url::parse("http://api.example.com/capture/handoff/challenge");
    // The refusal comes back as a network error code and not as the contract's transportFailure,
    // because this request never went through a builder.
    EXPECT_EQ(run(runtime, sender, request).urlError,
              CaptureURLError::Code::appTransportSecurityRequiresSecureConnection);
}

TEST(CaptureHandoffSenderIntegrationTests, GatewayTransportTakesTheResolvedGatewayAddress) {
    // The mutex and the list are declared before the server, so they outlive the handler that
    // refers to them.
    std::mutex mutex;
    std::vector<std::string> targets;
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [&](const CaptureLoopbackHTTPRequest& request) {
        std::lock_guard guard(mutex);
        targets.push_back(request.target);
        return CaptureLoopbackHTTPReply::json(200, "{}");
    };
    CaptureLoopbackServer server({}, handlers);
    // Both tables name a gateway, and the first has to win: only its address leads to this server.
    // Its "/gw" path shows up in the recorded target and proves that the path is kept as well.
    const CaptureClientEndpoints endpoints = CaptureClientEndpoints::resolve(
        {{"KELBRIN_CAPTURE_GATEWAY_URL", server.baseURL() + "/gw"}},
        {{"KelbrinCaptureGatewayURL", "https://gateway.bundle.example"}});

    CaptureTestRuntime runtime;
    CaptureHTTPClientConfiguration configuration;
    configuration.tls.trustSystemRoots = false;
    auto transport =
        URLSessionCaptureGatewayTransport::create(runtime, endpoints, CaptureHTTPClient(runtime, configuration), std::nullopt);
    auto task = runtime.spawn([transport]() -> awaitable<void> {
        // Only the address of the request matters here, so a CaptureError from the "{}" reply is
        // swallowed. The transport is closed after the handler, whether or not the call succeeded.
        try {
            co_await transport->finalizeSession("session-1", "bearer", 5);
        } catch (const CaptureFoundation::CaptureError&) {
        }
        co_await transport->close();
    });
    ASSERT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    std::lock_guard guard(mutex);
    // Stops the test here when no request arrived, because the next line reads the first entry.
    ASSERT_FALSE(targets.empty());
    // Only the start of the target is fixed, which leaves the rest of the session path open.
    EXPECT_TRUE(targets[0].starts_with("/gw/v1/capture/sessions/session-1")) << targets[0];
}

}  // namespace
