// The handoff client's request road and exchange: construction, status
// judgement per request, the waking-gateway retry on virtual time, the
// pending poll, the redemption state table and the pickup log.

#include <gtest/gtest.h>

#include <limits>

#include "foundation/Base64.h"
#include "foundation/Uuid.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;

TEST(CaptureHandoffClientTests, ConstructionRefusesBasesThatCannotCarryEndpoints) {
    Bench bench;
    // A plain http scheme, a query and a fragment are each refused when the client is built, not
    // at its first request.
    for (const char* text : {"http://api.example.com", "https://api.example.com/?a=b", "https://api.example.com/#f"}) {
        // `makeClient` is called after the base has been replaced, so the new client is built with
        // the bad address.
        bench.base = *Url::parse(text);
        try {
            bench.makeClient();
            ADD_FAILURE() << text;
        } catch (const CaptureHandoffError& error) {
            EXPECT_EQ(error, CaptureHandoffError::transportFailure()) << text;
        }
    }
}

// One request of each kind, answered with one status.
struct StatusCase {
    // `sends` counts all requests of the operation, including a challenge fetched first;
    // `expected` is the outcome text that `finish` gives.
    const char* request;
    int64_t status;
    std::string body;
    std::string expected;
    size_t sends;
};

class StatusTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTable, EachRequestJudgesItsStatus) {
    const StatusCase& row = GetParam();
    Bench bench;
    const std::string request = row.request;
    const ScriptedReply answer = reply(row.status, row.body);
    // The coroutines refer to their captures through this function object, so it has to stay alive
    // until the task has finished.
    std::function<awaitable<void>()> body;
    if (request == "pending") {
        bench.sender->replies = {answer};
        body = [&]() -> awaitable<void> { (void)co_await bench.client->pendingHandoffURL(); };
    } else if (request == "challenge") {
        bench.sender->replies = {answer};
        body = [&]() -> awaitable<void> { (void)co_await bench.client->inspect(bench.link()); };
    } else if (request == "exchange") {
        // Three copies, enough for the first attempt and two repeats. A status that is not retried
        // leaves the rest unused, and the send count reveals which happened.
        bench.sender->replies = {answer, answer, answer};
        body = [&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), bench.challenge()); };
    } else if (request == "rotate") {
        // Rotation works on the stored credential, so one has to be in place before the call.
        bench.store->stored = bench.credential();
        bench.sender->replies = {answer, answer, answer};
        body = [&]() -> awaitable<void> { (void)co_await bench.client->rotate(); };
    } else if (request == "recoveryChallenge") {
        // Here the status answers the first request of `recoverSigned`, the one that asks for a
        // challenge.
        bench.sender->replies = {answer};
        body = [&]() -> awaitable<void> { (void)co_await bench.client->recoverSigned("session-1"); };
    } else if (request == "recover") {
        // The challenge succeeds so that the status reaches the second request. The counts include
        // that first one: a waking gateway gives 1 + 3 = 4 sends, a 410 gives 2.
        bench.sender->replies = {reply(200, Bench::text(bench.recoveryChallenge().toJson())), answer, answer, answer};
        body = [&]() -> awaitable<void> { (void)co_await bench.client->recoverSigned("session-1"); };
    } else if (request == "registration") {
        bench.sender->replies = {answer};
        body = [&]() -> awaitable<void> {
            (void)co_await bench.client->registrationSetup(*Url::parse("https://app.example.com"));
        };
    } else if (request == "revoke") {
        bench.store->stored = bench.credential();
        bench.sender->replies = {answer};
        body = [&]() -> awaitable<void> { (void)co_await bench.client->revoke(); };
    }
    auto task = bench.start(body);
    // Two one-second pauses are the longest wait in the table, so 5,000 ms of virtual time lets
    // each row run to its end.
    bench.runtime.advance(5000);  // any waking pauses
    EXPECT_EQ(bench.finish(task), row.expected);
    EXPECT_EQ(bench.sender->requests.size(), row.sends);
}

const std::string kWaking = R"({"error":"capture_gateway_waking","retryable":true})";

// Only the pending poll reports refusals by number, and only for 400, 404 and 422. Only exchange,
// rotate and recover repeat a request to a waking gateway, with three sends at most; elsewhere the
// same 503 fails at once. Revocation accepts a 204 with an empty body.
INSTANTIATE_TEST_SUITE_P(
    CaptureHandoffClientTests, StatusTable,
    ::testing::Values(
        StatusCase{"pending", 404, "{}", "requestRefused:404", 1},
        StatusCase{"pending", 400, "{}", "requestRefused:400", 1},
        StatusCase{"pending", 422, "{}", "requestRefused:422", 1},
        StatusCase{"pending", 409, "{}", "transportFailure", 1},
        StatusCase{"pending", 429, "{}", "transportFailure", 1},
        StatusCase{"pending", 503, kWaking, "transportFailure", 1},
        StatusCase{"pending", 200, "[]", "transportFailure", 1},
        StatusCase{"challenge", 404, "{}", "transportFailure", 1},
        StatusCase{"challenge", 503, kWaking, "transportFailure", 1},
        StatusCase{"challenge", 200, R"({"handoffId":"x"})", "transportFailure", 1},
        StatusCase{"exchange", 404, "{}", "transportFailure", 1},
        StatusCase{"exchange", 410, "{}", "transportFailure", 1},
        StatusCase{"exchange", 503, kWaking, "transportFailure", 3},
        StatusCase{"exchange", 503, "{}", "transportFailure", 1},
        StatusCase{"exchange", 200, "not json", "transportFailure", 1},
        StatusCase{"rotate", 401, "{}", "transportFailure", 1},
        StatusCase{"rotate", 503, kWaking, "transportFailure", 3},
        StatusCase{"recoveryChallenge", 404, "{}", "transportFailure", 1},
        StatusCase{"recoveryChallenge", 503, kWaking, "transportFailure", 1},
        StatusCase{"recover", 410, "{}", "transportFailure", 2},
        StatusCase{"recover", 404, "{}", "transportFailure", 2},
        StatusCase{"recover", 503, kWaking, "transportFailure", 4},
        StatusCase{"registration", 422, "{}", "transportFailure", 1},
        StatusCase{"registration", 503, kWaking, "transportFailure", 1},
        StatusCase{"revoke", 500, "{}", "transportFailure", 1},
        StatusCase{"revoke", 503, kWaking, "transportFailure", 1},
        StatusCase{"revoke", 204, "", "ok", 1}));

TEST(CaptureHandoffClientTests, WakingExchangeIsSentAgainAfterOneSecondOfContinuousTime) {
    Bench bench;
    const CaptureHandoffChallenge challenge = bench.challenge();
    // Two waking replies and then a credential use exactly the three attempts allowed, so success
    // on the last one is covered.
    bench.sender->replies = {wakingReply(), wakingReply(), reply(200, Bench::text(bench.credential().toJson()))};
    auto task = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), challenge); });
    // Starting the task already sends the first request; only the repeats wait for time to pass.
    EXPECT_EQ(bench.sender->requests.size(), 1u);
    // 999 ms is one short of the pause and must send nothing; the one millisecond that follows
    // completes it.
    bench.runtime.advance(999);
    EXPECT_EQ(bench.sender->requests.size(), 1u);
    bench.runtime.advance(1);
    EXPECT_EQ(bench.sender->requests.size(), 2u);
    // The pause counts through a machine sleep (continuous clock).
    bench.runtime.suspend(1000);
    // The suspension moves the time forward, and this lets the pause that came due during it
    // resume the task.
    bench.runtime.runUntilIdle();
    EXPECT_EQ(bench.sender->requests.size(), 3u);
    EXPECT_EQ(bench.finish(task), "ok");
    // The repeats equal the first request, so nonce, time and signature are reused rather than
    // made anew.
    EXPECT_EQ(bench.sender->requests[0], bench.sender->requests[1]);
    EXPECT_EQ(bench.sender->requests[1], bench.sender->requests[2]);
    EXPECT_EQ(bench.store->stored, bench.credential());
}

TEST(CaptureHandoffClientTests, OnlyTheExactWakingBodyIsRetried) {
    // Each body misses the rule in its own way: empty, not JSON, no `retryable`, `retryable`
    // false, another error, and `retryable` as text instead of a boolean.
    for (const char* body : {"", "not json", R"({"error":"capture_gateway_waking"})",
                             R"({"error":"capture_gateway_waking","retryable":false})",
                             R"({"error":"other","retryable":true})", R"({"error":"capture_gateway_waking","retryable":"true"})"}) {
        Bench bench;
        bench.sender->replies = {reply(503, body)};
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), bench.challenge()); }),
                  "transportFailure")
            << body;
        // The outcome would also be a transport failure after exhausted repeats, so the single
        // send is what proves that none took place.
        EXPECT_EQ(bench.sender->requests.size(), 1u) << body;
    }
}

TEST(CaptureHandoffClientTests, PendingPollSignsItsRequestAndReadsTheLink) {
    struct Row {
        std::string body;
        std::string expected;
        std::optional<CaptureHandoffURL> link;
    };
    // A null, missing or unparsable link means that nothing is pending and is no error. Text that
    // parses as a URL but is not a handoff link throws. The last row takes `abc` from the path and
    // 1 from the query.
    const std::vector<Row> rows{
        {R"({"handoffUrl":null})", "ok", std::nullopt},
        {R"({})", "ok", std::nullopt},
        {R"({"handoffUrl":"not a url"})", "ok", std::nullopt},
        {R"({"handoffUrl":"https://example.com/capture/handoff/abc?protocol=1"})", "invalidURL", std::nullopt},
        {R"({"handoffUrl":"kelbrin://capture/handoff/abc?protocol=1"})", "ok", CaptureHandoffURL("abc", 1)},
    };
    for (const Row& row : rows) {
        Bench bench;
        bench.sender->replies = {reply(200, row.body)};
        std::optional<CaptureHandoffURL> found;
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { found = co_await bench.client->pendingHandoffURL(); }),
                  row.expected)
            << row.body;
        EXPECT_EQ(found, row.link) << row.body;
        // The signed record is rebuilt from the sent fields, so the signature must cover exactly
        // the values in the body.
        const auto body = bench.sender->body(0);
        CapturePendingHandoffRequest signedRequest{json::required<std::string>(body, "installId"),
                                                   json::required<int64_t>(body, "protocolVersion"),
                                                   json::required<int64_t>(body, "requestedAt"),
                                                   json::required<std::string>(body, "requestNonce")};
        EXPECT_EQ(signedRequest.installId, bench.installId);
        EXPECT_EQ(signedRequest.requestedAt, kNow);
        // Only the form of the nonce can be checked, because its value is new for each request.
        EXPECT_TRUE(CaptureFoundation::Uuid::parse(signedRequest.requestNonce));
        const auto signature = CaptureFoundation::base64::decode(json::required<std::string>(body, "signature"));
        // Ends the test here if the text is not valid base64, since the next line dereferences the
        // result.
        ASSERT_TRUE(signature);
        EXPECT_TRUE(verifyRawP256(bench.registration.publicKey, signedRequest.signingPayload(), *signature));
    }
}

TEST(CaptureHandoffClientTests, ExchangeGoldenRequestAndSignature) {
    Bench bench;
    CaptureHandoffChallenge challenge = bench.challenge();
    // The challenge and the credential carry the same observer binding, so the test also covers
    // its way through encoding, decoding and storage.
    challenge.observerBinding = sampleBinding();
    CaptureScopedCredential credential = bench.credential();
    credential.observerBinding = challenge.observerBinding;
    // Redeeming by link alone makes two requests, so the challenge must be queued ahead of the
    // credential.
    bench.sender->replies = {reply(200, Bench::text(challenge.toJson())), reply(200, Bench::text(credential.toJson()))};
    CaptureScopedCredential received;
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { received = co_await bench.client->redeem(bench.link()); }), "ok");
    EXPECT_EQ(received, credential);
    EXPECT_EQ(bench.sender->paths(),
              (std::vector<std::string>{"/api/capture/handoff/challenge", "/api/capture/handoff/exchange"}));
    // Compared as exact text, which also fixes the key order and rules out extra fields.
    EXPECT_EQ(bench.sender->requests[0].body,
              R"({"handoffId":"handoff-1","installId":")" + bench.installId + R"(","protocolVersion":1})");
    const auto body = bench.sender->body(1);
    EXPECT_EQ(json::required<std::string>(body, "handoffId"), "handoff-1");
    const auto signature = CaptureFoundation::base64::decode(json::required<std::string>(body, "signature"));
    ASSERT_TRUE(signature);
    // The exchange must sign the payload of the challenge as it was received, observer binding
    // included.
    EXPECT_TRUE(verifyRawP256(bench.registration.publicKey, challenge.signingPayload(), *signature));
    EXPECT_EQ(bench.store->stored, credential);
}

// What a redemption leaves behind, by where it ends.
TEST(CaptureHandoffClientTests, RedemptionStateTable) {
    // `arrange` changes the bench or the challenge before the redemption. `takeable` means that a
    // validated credential was kept in the client because saving it failed.
    struct Row {
        const char* name;
        std::function<void(Bench&, CaptureHandoffChallenge&)> arrange;
        std::string expected;
        std::optional<std::string> exchanged;
        std::optional<std::string> consumed;
        bool stored;
        bool takeable;
    };
    // The first four rows are refused before anything is sent and leave no session id behind. Once
    // the exchange is sent, the session counts as both exchanged and consumed, even when the
    // answer is a 404 or a credential for another session. An expiry equal to the current time is
    // already too late.
    const std::vector<Row> rows{
        {"challenge expires at the clock",
         [](Bench& b, CaptureHandoffChallenge& c) { c.expiresAt = b.now->load(); }, "challengeBindingMismatch",
         std::nullopt, std::nullopt, false, false},
        {"handoff id differs by letter case", [](Bench&, CaptureHandoffChallenge& c) { c.handoffId = "Handoff-1"; },
         "challengeBindingMismatch", std::nullopt, std::nullopt, false, false},
        {"protocol version 2", [](Bench&, CaptureHandoffChallenge& c) { c.protocolVersion = 2; },
         "challengeBindingMismatch", std::nullopt, std::nullopt, false, false},
        {"panel of another meeting",
         [](Bench&, CaptureHandoffChallenge& c) { c.companionPanelUrl = "https://app.example.com/m/other"; },
         "challengeBindingMismatch", std::nullopt, std::nullopt, false, false},
        {"exchange answered 404", [](Bench& b, CaptureHandoffChallenge&) { b.sender->replies = {reply(404)}; },
         "transportFailure", "session-1", "session-1", false, false},
        {"credential of another session",
         [](Bench& b, CaptureHandoffChallenge&) {
             // The credential is valid in itself and differs only in its session, so the binding
             // check is what refuses it, and it is neither saved nor kept.
             CaptureScopedCredential other = b.credential();
             other.sessionId = "session-2";
             b.sender->replies = {reply(200, Bench::text(other.toJson()))};
         },
         "credentialBindingMismatch", "session-1", "session-1", false, false},
        {"save fails",
         [](Bench& b, CaptureHandoffChallenge&) {
             // The exchange succeeds and only the store fails. This is the one row that leaves a
             // credential to take, and its error names the session.
             b.store->failSave = true;
             b.sender->replies = {reply(200, Bench::text(b.credential().toJson()))};
         },
         "credentialPersistenceFailed:session-1", "session-1", "session-1", false, true},
        {"success",
         [](Bench& b, CaptureHandoffChallenge&) { b.sender->replies = {reply(200, Bench::text(b.credential().toJson()))}; },
         "ok", "session-1", "session-1", true, false},
    };
    for (const Row& row : rows) {
        Bench bench;
        CaptureHandoffChallenge challenge = bench.challenge();
        // Runs after the challenge is made and before the redemption, so a row can alter either
        // the challenge or the replies.
        row.arrange(bench, challenge);
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), challenge); }),
                  row.expected)
            << row.name;
        std::optional<std::string> exchanged, consumed;
        std::optional<CaptureScopedCredential> taken, takenAgain;
        // A second task on the same client reads what the redemption left, which shows that this
        // state outlives the call that set it.
        bench.run([&]() -> awaitable<void> {
            exchanged = co_await bench.client->exchangeSessionIdAfterLastRedeem();
            consumed = co_await bench.client->consumedSessionIdAfterLastRedeem();
            // Asking for another session gives nothing and must not discard the kept credential,
            // because the next line still expects it in the failed-save row.
            EXPECT_EQ(co_await bench.client->takeValidatedCredentialForReconciliation("session-2"), std::nullopt);
            taken = co_await bench.client->takeValidatedCredentialForReconciliation("session-1");
            // Taking hands the credential out once; the repeat must come back empty in every row.
            takenAgain = co_await bench.client->takeValidatedCredentialForReconciliation("session-1");
        });
        EXPECT_EQ(exchanged, row.exchanged) << row.name;
        EXPECT_EQ(consumed, row.consumed) << row.name;
        EXPECT_EQ(bench.store->stored.has_value(), row.stored) << row.name;
        EXPECT_EQ(taken.has_value(), row.takeable) << row.name;
        EXPECT_EQ(takenAgain, std::nullopt) << row.name;
        // No exchanged session means that the challenge was refused locally, so not a single
        // request may have gone out.
        if (!row.exchanged) {
            EXPECT_TRUE(bench.sender->requests.empty()) << row.name;
        }
    }
}

TEST(CaptureHandoffClientTests, InspectedChallengeThatExpiredIsRefusedWithoutARequest) {
    Bench bench;
    bench.sender->replies = {reply(200, Bench::text(bench.challenge().toJson()))};
    CaptureHandoffChallenge inspected;
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { inspected = co_await bench.client->inspect(bench.link()); }), "ok");
    // Set to the expiry itself, the first moment at which the challenge no longer counts as valid.
    bench.now->store(inspected.expiresAt);
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), inspected); }),
              "challengeBindingMismatch");
    // The one request belongs to `inspect`; the refused redemption adds none.
    EXPECT_EQ(bench.sender->requests.size(), 1u);
    // Starts with a value so that the empty result below must come from the client and not from a
    // variable left untouched.
    std::optional<std::string> exchanged = "unset";
    bench.run([&]() -> awaitable<void> { exchanged = co_await bench.client->exchangeSessionIdAfterLastRedeem(); });
    EXPECT_EQ(exchanged, std::nullopt);
}

TEST(CaptureHandoffClientTests, PickupAgeIsLoggedAndSaturates) {
    // The recorder is installed for the whole process, so entries pile up over the rows. Each row
    // therefore compares with the count taken just before it.
    auto recorder = std::make_shared<StageRecorder>("handoff_pickup");
    CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(recorder));
    struct Row {
        std::optional<int64_t> issuedAt;
        std::optional<std::string> detail;
    };
    // The age is the clock minus the issue time: 1,500 ms ago gives 1500, and 20 ms ahead gives
    // -20. Subtracting the smallest 64-bit value would overflow, so the age stops at
    // 9223372036854775807. Without an issue time no line is written.
    const std::vector<Row> rows{
        {kNow - 1500, "handoff_age_ms=1500"},
        {kNow + 20, "handoff_age_ms=-20"},
        {std::numeric_limits<int64_t>::min(), "handoff_age_ms=9223372036854775807"},
        {std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        Bench bench;
        CaptureHandoffChallenge challenge = bench.challenge();
        challenge.issuedAt = row.issuedAt;
        bench.sender->replies = {reply(200, Bench::text(challenge.toJson()))};
        const size_t before = recorder->details().size();
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->inspect(bench.link()); }), "ok");
        const std::vector<std::string> details = recorder->details();
        if (row.detail) {
            // Stops here if nothing was logged, since `back()` on an empty list is undefined.
            ASSERT_EQ(details.size(), before + 1);
            EXPECT_EQ(details.back(), *row.detail);
        } else {
            EXPECT_EQ(details.size(), before);
        }
    }
    // The two-step redemption logs nothing of its own.
    Bench bench;
    CaptureHandoffChallenge challenge = bench.challenge();
    challenge.issuedAt = kNow - 5;
    // Only the credential is queued, because a redemption given its challenge goes straight to the
    // exchange.
    bench.sender->replies = {reply(200, Bench::text(bench.credential().toJson()))};
    const size_t before = recorder->details().size();
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), challenge); }), "ok");
    EXPECT_EQ(recorder->details().size(), before);
    // Replaces the recorder with an empty reporter so that later tests do not write to it.
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
}

TEST(CaptureHandoffClientTests, ClearingAndReconciliation) {
    Bench bench;
    bench.store->stored = bench.credential();
    // An empty session id is refused like a wrong one and does not mean "whatever is stored"; the
    // credential must survive both calls.
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { co_await bench.client->clearStoredCredential(""); }),
              "credentialBindingMismatch");
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { co_await bench.client->clearStoredCredential("session-2"); }),
              "credentialBindingMismatch");
    EXPECT_TRUE(bench.store->stored);
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { co_await bench.client->clearStoredCredential("session-1"); }), "ok");
    EXPECT_FALSE(bench.store->stored);
    // Clearing a session that is already gone succeeds, so a caller may repeat it.
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { co_await bench.client->clearStoredCredential("session-1"); }), "ok");

    // A failed save's credential goes away with its session's clearing.
    bench.store->failSave = true;
    // With saving made to fail, this valid credential ends up held in the client while the store
    // stays empty.
    bench.sender->replies = {reply(200, Bench::text(bench.credential().toJson()))};
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), bench.challenge()); }),
              "credentialPersistenceFailed:session-1");
    // Filled beforehand so that an empty value afterwards proves the client had nothing left to
    // give.
    std::optional<CaptureScopedCredential> taken = bench.credential();
    bench.run([&]() -> awaitable<void> {
        co_await bench.client->clearStoredCredential("session-1");
        taken = co_await bench.client->takeValidatedCredentialForReconciliation("session-1");
    });
    EXPECT_EQ(taken, std::nullopt);
}

TEST(CaptureHandoffClientTests, CompanionPanelOfTheCredentialIsTrimmedThenChecked) {
    // Spaces and line breaks around the address are removed before it is compared with the
    // credential's meeting. A clean address for another meeting is still refused.
    for (const auto& [panel, expected] : std::vector<std::pair<std::string, std::string>>{
             {"  https://app.example.com/m/meeting-1\n", "ok"},
             {"https://app.example.com/m/meeting-2", "credentialBindingMismatch"}}) {
        Bench bench;
        // The stored credential gives the rotation its session and meeting, against which the
        // reply's panel address is judged.
        bench.store->stored = bench.credential();
        CaptureScopedCredential rotated = bench.credential("token-2");
        rotated.companionPanelUrl = panel;
        bench.sender->replies = {reply(200, Bench::text(rotated.toJson()))};
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->rotate(); }), expected) << panel;
    }
}

TEST(CaptureHandoffClientTests, IdentityFailureEndsEveryOperationBeforeAnyRequest) {
    Bench bench;
    // A keychain store without a backend cannot supply an identity, which makes the signer fail on
    // first use.
    auto broken = std::make_shared<KeychainInstallationIdentityStore>("svc", "install", nullptr);
    auto clock = bench.now;
    // This client shares the bench's sender, so any request it let through would appear in the
    // list checked at the end.
    auto client = CaptureHandoffClient::create(bench.runtime, bench.base, CaptureHandoffSigner(broken), bench.store,
                                               bench.sender, bench.ledger, [clock]() { return clock->load(); });
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await client->pendingHandoffURL(); }), "identityUnavailable");
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await client->redeem(bench.link()); }), "identityUnavailable");
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await client->recoverSigned("session-1"); }),
              "identityUnavailable");
    EXPECT_EQ(bench.run([&]() -> awaitable<void> {
                  (void)co_await client->registrationSetup(*Url::parse("https://app.example.com"));
              }),
              "identityUnavailable");
    // Each operation needs the identity to build its request, so the failure must come before the
    // sender is used at all.
    EXPECT_TRUE(bench.sender->requests.empty());
}

TEST(CaptureHandoffClientTests, SynchronousMembersReadTheIdentityAndTheStore) {
    Bench bench;
    EXPECT_EQ(bench.client->installationId(), bench.installId);
    // An empty store is a normal answer and gives no value, whereas a store that fails to load
    // throws, as checked below. The two must not be confused.
    EXPECT_EQ(bench.client->storedCredential(), std::nullopt);
    bench.store->stored = bench.credential();
    EXPECT_EQ(bench.client->storedCredential(), bench.credential());
    bench.store->failLoad = true;
    EXPECT_THROW((void)bench.client->storedCredential(), CaptureClientError);
    const Url start = bench.client->webStartURL(*Url::parse("https://app.example.com"), std::nullopt, std::string("Weekly"));
    EXPECT_EQ(start.path, "/start");
    // The query is searched for single parameters instead of being compared whole, so their order
    // does not matter here.
    EXPECT_NE(start.query->find("installId=" + bench.installId), std::string::npos) << *start.query;
    EXPECT_NE(start.query->find("protocolVersion=1"), std::string::npos) << *start.query;
    // The start page's base must be https as well; a plain http address throws instead of yielding
    // a link.
    EXPECT_THROW((void)bench.client->webStartURL(*Url::parse("http://app.example.com"), std::nullopt, std::nullopt),
                 CaptureHandoffError);
}

}  // namespace
