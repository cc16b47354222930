// Device registration through the handoff client: the setup and completion
// checks, the golden requests and signature, and the issued-challenge
// ledger that completion requires (across a relaunch too).

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;

// The web origin given to the client. The registration page sits directly under it at
// /capture/register, while the API requests the sender records have paths starting with /api.
const Url kWeb = *Url::parse("https://app.example.com");

// A challenge that setup accepts: this bench's own installation id and public key, protocol 1, and
// an expiry 600'000 ms, or ten minutes, after the bench's clock. No host has claimed it. Tests
// start from it and alter single fields, so a refusal can be pinned on the altered one.
CaptureInstallationRegistrationChallenge registrationChallenge(const Bench& bench, std::string id = "challenge-1") {
    return {std::move(id), "nonce-g", bench.installId, bench.registration.publicKeyBase64(), 1, kNow + 600'000,
            std::nullopt};
}

// Queues the challenge as the server's reply, runs one setup and returns the outcome as text: "ok"
// or the name of the error. The result is written only after the awaited call returns, so a
// refused setup leaves the caller's value untouched.
std::string setup(Bench& bench, const CaptureInstallationRegistrationChallenge& challenge,
                  CaptureRegistrationSetup* result = nullptr) {
    bench.sender->replies.push_back(reply(200, Bench::text(challenge.toJson())));
    return bench.run([&]() -> awaitable<void> {
        CaptureRegistrationSetup made = co_await bench.client->registrationSetup(kWeb);
        if (result) *result = made;
    });
}

TEST(CaptureHandoffRegistrationTests, SetupChecksTheChallengeAndGivesPageCodeAndLink) {
    Bench bench;
    CaptureInstallationRegistrationChallenge challenge = registrationChallenge(bench);
    challenge.claimedHostId = "host-already";  // a claimed installation still gets a setup
    // Filled with placeholders that differ from what is expected, so the checks below show that
    // the page link, pairing code, callback and expiry really came from the setup.
    CaptureRegistrationSetup value{kWeb, "", CaptureInstallationRegistrationURL("x", 1), 0};
    EXPECT_EQ(setup(bench, challenge, &value), "ok");
    EXPECT_EQ(value.url.toString(), "https://app.example.com/capture/register?challenge=challenge-1&protocol=1");
    EXPECT_EQ(value.pairingCode, bench.registration.pairingCode());
    EXPECT_EQ(value.callback, CaptureInstallationRegistrationURL("challenge-1", 1));
    EXPECT_EQ(value.expiresAtMilliseconds, challenge.expiresAt);
    EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/registration/challenge");
    // Compared as parsed JSON and not as bytes, because the Base64 key may contain a slash, which
    // the body writer escapes.
    CaptureFoundation::JsonValue expectedBody = CaptureFoundation::JsonValue::object();
    expectedBody["installId"] = bench.installId;
    expectedBody["protocolVersion"] = 1;
    expectedBody["publicKey"] = bench.registration.publicKeyBase64();
    EXPECT_TRUE(json::equivalent(bench.sender->body(0), expectedBody)) << bench.sender->requests[0].body;

    // The same page from the URL-only call; the pairing code never changes.
    bench.sender->replies = {reply(200, Bench::text(challenge.toJson())), reply(200, Bench::text(challenge.toJson()))};
    Url page;
    CaptureRegistrationSetup second = value;
    EXPECT_EQ(bench.run([&]() -> awaitable<void> {
                  // Each of the two calls makes its own challenge request and uses up one queued
                  // reply, which is why two were queued.
                  page = co_await bench.client->registrationSetupURL(kWeb);
                  second = co_await bench.client->registrationSetup(kWeb);
              }),
              "ok");
    EXPECT_EQ(page, value.url);
    EXPECT_EQ(second.pairingCode, value.pairingCode);
}

TEST(CaptureHandoffRegistrationTests, SetupRefusals) {
    // The change is applied to an otherwise valid challenge before the server sends it; expected
    // is the outcome text that the setup helper returns.
    struct Row {
        const char* name;
        std::function<void(CaptureInstallationRegistrationChallenge&)> change;
        std::string expected;
    };
    // The key is compared as text, so the same key without its padding is refused. An expiry equal
    // to the clock already counts as expired. The bad id passes the binding checks and fails only
    // when the link is made, hence its different error.
    const std::vector<Row> rows{
        {"key without padding", [](auto& c) { while (c.publicKey.ends_with('=')) c.publicKey.pop_back(); },
         "challengeBindingMismatch"},
        {"key in the URL-safe alphabet",
         [](auto& c) {
             for (char& ch : c.publicKey) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
             c.publicKey += "x";  // differs even when the key has neither character
         },
         "challengeBindingMismatch"},
        {"other installation", [](auto& c) { c.installId = "other"; }, "challengeBindingMismatch"},
        {"protocol 2", [](auto& c) { c.protocolVersion = 2; }, "challengeBindingMismatch"},
        {"expires at the clock", [](auto& c) { c.expiresAt = kNow; }, "challengeBindingMismatch"},
        {"id unusable in a link", [](auto& c) { c.challengeId = "bad id"; }, "invalidURL"},
    };
    for (const Row& row : rows) {
        // A fresh bench for each row keeps one row's keys, ledger and queued replies out of the
        // next.
        Bench bench;
        CaptureInstallationRegistrationChallenge challenge = registrationChallenge(bench);
        row.change(challenge);
        EXPECT_EQ(setup(bench, challenge), row.expected) << row.name;
        // A refused setup issues nothing completion would accept.
        EXPECT_FALSE(bench.ledger->isIssued(challenge.challengeId, kNow)) << row.name;
    }
}

// Completion first looks the challenge up again, checks that reply, and only then signs and posts.
// Each row alters the looked-up challenge or the final reply, and the number of requests shows how
// far the client got.
TEST(CaptureHandoffRegistrationTests, CompletionTable) {
    struct Row {
        const char* name;
        std::function<void(CaptureInstallationRegistrationChallenge&)> change;
        // A status of 0 is a marker, not a reply to send. The loop replaces it with a successful
        // result, which needs the installation id of a bench that does not exist yet when the
        // table is built.
        ScriptedReply completion;
        std::string expected;
        // A value of 1 means the client stopped after the lookup, and 2 means the completion was
        // posted as well.
        size_t sends;  // after the setup's
    };
    const auto okResult = [](const std::string& installId, bool registered) {
        return reply(200, Bench::text(CaptureInstallationRegistrationResult{installId, registered}.toJson()));
    };
    // An empty host name counts as unclaimed. A result with registered set to false is handed back
    // and is not an error. A result for another installation still counts two sends, since the
    // mismatch shows only in the reply to the completion.
    const std::vector<Row> rows{
        {"claimed", [](auto&) {}, reply(0), "ok", 2},
        {"registered false is returned", [](auto&) {}, reply(0), "ok-unregistered", 2},
        {"not claimed", [](auto& c) { c.claimedHostId.reset(); }, reply(0), "challengeBindingMismatch", 1},
        {"claimed by an empty host", [](auto& c) { c.claimedHostId = ""; }, reply(0), "challengeBindingMismatch", 1},
        {"expires at the clock", [](auto& c) { c.expiresAt = kNow; }, reply(0), "challengeBindingMismatch", 1},
        {"other challenge id", [](auto& c) { c.challengeId = "challenge-2"; }, reply(0), "challengeBindingMismatch", 1},
        {"other key", [](auto& c) { c.publicKey = "AAAA"; }, reply(0), "challengeBindingMismatch", 1},
        {"completion 409", [](auto&) {}, reply(409), "transportFailure", 2},
        {"completion 422", [](auto&) {}, reply(422), "transportFailure", 2},
        {"result of another installation", [](auto&) {}, reply(0), "credentialBindingMismatch", 2},
    };
    for (const Row& row : rows) {
        Bench bench;
        CaptureInstallationRegistrationChallenge challenge = registrationChallenge(bench);
        // The setup must succeed first, because it puts the id in the ledger. Without that,
        // completion would refuse before sending anything and the lookup checks would never be
        // reached.
        ASSERT_EQ(setup(bench, challenge), "ok");
        // The claim is set before the row's change, so the "not claimed" and "claimed by an empty
        // host" rows can undo it.
        challenge.claimedHostId = "host-1";
        row.change(challenge);
        ScriptedReply completion = row.completion;
        const std::string name = row.name;
        // The result is chosen by the row's name, so a renamed row must be renamed here too;
        // otherwise it silently gets the ordinary success.
        if (completion.statusCode == 0) {
            completion = name == "registered false is returned"       ? okResult(bench.installId, false)
                         : name == "result of another installation" ? okResult("other", true)
                                                                     : okResult(bench.installId, true);
        }
        // The first reply answers the lookup and the second the completion. Rows refused after the
        // lookup leave the second one unused.
        bench.sender->replies = {reply(200, Bench::text(challenge.toJson())), completion};
        CaptureInstallationRegistrationResult result;
        std::string outcome = bench.run([&]() -> awaitable<void> {
            result = co_await bench.client->completeRegistration(CaptureInstallationRegistrationURL("challenge-1", 1));
        });
        if (outcome == "ok" && !result.registered) outcome = "ok-unregistered";
        EXPECT_EQ(outcome, row.expected) << row.name;
        // The setup's request is the extra 1. The "claimed" row therefore expects 1 + 2 = 3: setup
        // at index 0, lookup at 1 and completion at 2.
        EXPECT_EQ(bench.sender->requests.size(), 1 + row.sends) << row.name;
        EXPECT_EQ(bench.sender->requests[1].body, R"({"challengeId":"challenge-1","protocolVersion":1})") << row.name;
        if (row.sends == 2) {
            const auto body = bench.sender->body(2);
            EXPECT_EQ(bench.sender->requests[2].url.path, "/api/capture/registration/complete");
            EXPECT_EQ(json::required<std::string>(body, "challengeId"), "challenge-1");
            const auto signature = CaptureFoundation::base64::decode(json::required<std::string>(body, "signature"));
            ASSERT_TRUE(signature);
            // The signature must cover the challenge as the lookup returned it, so the payload is
            // taken from the altered copy and checked with the bench's public key.
            EXPECT_TRUE(verifyRawP256(bench.registration.publicKey, challenge.signingPayload(), *signature)) << row.name;
        }
    }
}

// Completion accepts only ids this installation's setup was issued, until
// they expire; the ids survive a relaunch in the Keychain.
TEST(CaptureHandoffRegistrationTests, CompletionNeedsAnIssuedUnexpiredChallenge) {
    Bench bench;
    CaptureInstallationRegistrationChallenge challenge = registrationChallenge(bench);
    // The client is a separate argument, so the same bench, with its sender and clock, can drive
    // both the first client and the relaunched one.
    const auto complete = [&](Bench& b, std::shared_ptr<CaptureHandoffClient> client, const std::string& id) {
        return b.run([&]() -> awaitable<void> {
            (void)co_await client->completeRegistration(CaptureInstallationRegistrationURL(id, 1));
        });
    };
    // Never issued: refused before any request.
    EXPECT_EQ(complete(bench, bench.client, "challenge-1"), "challengeBindingMismatch");
    EXPECT_TRUE(bench.sender->requests.empty());

    ASSERT_EQ(setup(bench, challenge), "ok");
    // Having one id on record does not open the way for another. The request count stays at 1,
    // which is the setup's own.
    EXPECT_EQ(complete(bench, bench.client, "forged-elsewhere"), "challengeBindingMismatch");
    EXPECT_EQ(bench.sender->requests.size(), 1u);

    // A relaunch: a new ledger and client over the same Keychain.
    bench.ledger = std::make_shared<KeychainCaptureRegistrationChallengeLedger>("svc", "registration", bench.keychain.backend);
    auto relaunched = bench.makeClient();
    challenge.claimedHostId = "host-1";
    bench.sender->replies = {reply(200, Bench::text(challenge.toJson())),
                             reply(200, Bench::text(CaptureInstallationRegistrationResult{bench.installId, true}.toJson()))};
    EXPECT_EQ(complete(bench, relaunched, "challenge-1"), "ok");
    EXPECT_EQ(bench.sender->requests.size(), 3u);

    // Once expired, the id is refused locally, and a later setup drops it.
    bench.now->store(challenge.expiresAt);
    EXPECT_EQ(complete(bench, relaunched, "challenge-1"), "challengeBindingMismatch");
    EXPECT_EQ(bench.sender->requests.size(), 3u);
    CaptureInstallationRegistrationChallenge later = registrationChallenge(bench, "challenge-2");
    // The helper counts its expiry from the original clock, which would give exactly the time the
    // clock now shows, and setup would refuse that. Another 600'000 ms makes the challenge valid
    // again.
    later.expiresAt = challenge.expiresAt + 600'000;
    ASSERT_EQ(setup(bench, later), "ok");
    // Reads the stored item itself, since isIssued would answer false for an expired id whether or
    // not it had been removed.
    const std::string item = storedText(bench.keychain, "svc", "registration");
    EXPECT_EQ(item.find("challenge-1"), std::string::npos) << item;
    EXPECT_NE(item.find("challenge-2"), std::string::npos) << item;
}

TEST(CaptureHandoffRegistrationTests, LedgerFailuresAndDamage) {
    TestKeychain keychain;
    // Without a backend both calls throw. A plain false from isIssued would look like an id that
    // was never issued and hide the storage failure.
    KeychainCaptureRegistrationChallengeLedger noBackend("svc", "registration", nullptr);
    EXPECT_THROW(noBackend.record("a", kNow + 1, kNow), CaptureClientError);
    EXPECT_THROW((void)noBackend.isIssued("a", kNow), CaptureClientError);

    // A damaged item issues nothing and is replaced by the next record.
    const std::string damaged = "{not json";
    // Written straight to the backend under the names the ledger below uses, so the ledger meets
    // the damage on its first read.
    keychain.backend->writeData({reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size()}, "svc", "registration");
    KeychainCaptureRegistrationChallengeLedger ledger("svc", "registration", keychain.backend);
    EXPECT_FALSE(ledger.isIssued("a", kNow));
    // The arguments are the id, its expiry and the current time. The expiry is exclusive: with
    // kNow + 10 the id is still issued at kNow + 9 and no longer at kNow + 10.
    ledger.record("a", kNow + 10, kNow);
    EXPECT_TRUE(ledger.isIssued("a", kNow + 9));
    EXPECT_FALSE(ledger.isIssued("a", kNow + 10));
    EXPECT_FALSE(ledger.isIssued("b", kNow));
}

}  // namespace
