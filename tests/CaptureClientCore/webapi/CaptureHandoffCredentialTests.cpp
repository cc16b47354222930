// Rotation, refresh, recovery and revocation of the scoped credential:
// their tables, the generation races between overlapping operations,
// cancellation at each await, and the controller's adapter.

#include <gtest/gtest.h>

#include "CaptureClientCore/session/CaptureHandoffCredentialAuthority.h"
#include "foundation/Base64.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;

// Each row changes one thing in an otherwise valid rotation, then checks the error text, the
// number of requests, the stored credential and what can be taken for reconciliation. Rows with no
// send show a check of the stored credential made before the network; rows with one send show a
// check of the reply or of the save.
TEST(CaptureHandoffCredentialTests, RotationTable) {
    struct Row {
        const char* name;
        // Runs on local copies before they are placed in the store and in the reply, so a row may
        // change either side freely.
        std::function<void(Bench&, CaptureScopedCredential& stored, CaptureScopedCredential& rotated)> arrange;
        std::string expected;
        // Tells a refusal made before sending (0) from one made on the reply (1). Both can end in
        // the same error text, so the text alone would not show where the check sits.
        size_t sends;
    };
    const std::vector<Row> rows{
        {"accepted", [](Bench&, CaptureScopedCredential&, CaptureScopedCredential&) {}, "ok", 1},
        {"extra operation accepted",
         [](Bench&, CaptureScopedCredential&, CaptureScopedCredential& r) {
             // The reply may grant more than is needed: "stop" is added here and the rotation
             // still succeeds, while the row whose reply lacks "rotate" is refused.
             r.allowedOperations = {"handshake", "stream", "rotate", "stop"};
         },
         "ok", 1},
        {"same token", [](Bench&, CaptureScopedCredential& s, CaptureScopedCredential& r) { r.accessToken = s.accessToken; },
         "credentialBindingMismatch", 1},
        {"empty token in reply", [](Bench&, CaptureScopedCredential&, CaptureScopedCredential& r) { r.accessToken.clear(); },
         "credentialBindingMismatch", 1},
        {"no rotate in reply",
         [](Bench&, CaptureScopedCredential&, CaptureScopedCredential& r) { r.allowedOperations = {"handshake", "stream"}; },
         "credentialBindingMismatch", 1},
        {"other meeting", [](Bench&, CaptureScopedCredential&, CaptureScopedCredential& r) { r.meetingId = "meeting-2"; },
         "credentialBindingMismatch", 1},
        {"other installation", [](Bench&, CaptureScopedCredential&, CaptureScopedCredential& r) { r.installId = "other"; },
         "credentialBindingMismatch", 1},
        {"reply expired", [](Bench& b, CaptureScopedCredential&, CaptureScopedCredential& r) { r.expiresAt = b.now->load(); },
         "credentialBindingMismatch", 1},
        {"stored expires at the clock",
         [](Bench& b, CaptureScopedCredential& s, CaptureScopedCredential&) { s.expiresAt = b.now->load(); },
         "credentialBindingMismatch", 0},
        {"stored without rotate",
         [](Bench&, CaptureScopedCredential& s, CaptureScopedCredential&) { s.allowedOperations = {"handshake", "stream"}; },
         "credentialBindingMismatch", 0},
        {"stored with empty token", [](Bench&, CaptureScopedCredential& s, CaptureScopedCredential&) { s.accessToken.clear(); },
         "credentialBindingMismatch", 0},
        {"stored of protocol 2", [](Bench&, CaptureScopedCredential& s, CaptureScopedCredential&) { s.protocolVersion = 2; },
         "credentialBindingMismatch", 0},
        {"store unreadable", [](Bench& b, CaptureScopedCredential&, CaptureScopedCredential&) { b.store->failLoad = true; },
         "identityUnavailable", 0},
        {"save fails", [](Bench& b, CaptureScopedCredential&, CaptureScopedCredential&) { b.store->failSave = true; },
         "identityUnavailable", 1},
    };
    for (const Row& row : rows) {
        Bench bench;
        CaptureScopedCredential stored = bench.credential("token-1");
        CaptureScopedCredential rotated = bench.credential("token-2", {"stream", "rotate", "handshake"});
        // The later expiry keeps the two credentials unequal even in the "same token" row, where
        // the token is copied over. Without it, the comparison with the store could miss a
        // replacement that should not have happened.
        rotated.expiresAt = stored.expiresAt + 600'000;
        row.arrange(bench, stored, rotated);
        // Must follow arrange, which edits the local copy; a row's change made after this line
        // would not reach the store.
        bench.store->stored = stored;
        bench.sender->replies = {reply(200, Bench::text(rotated.toJson()))};
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->rotate(); }), row.expected) << row.name;
        EXPECT_EQ(bench.sender->requests.size(), row.sends) << row.name;
        // A refused or unsaved rotation leaves the earlier credential in place, so a failure does
        // not cost the client the token it already had.
        EXPECT_EQ(bench.store->stored, row.expected == "ok" ? rotated : stored) << row.name;
        std::optional<CaptureScopedCredential> taken;
        bench.run([&]() -> awaitable<void> {
            taken = co_await bench.client->takeValidatedCredentialForReconciliation("session-1");
        });
        // Holds for the "save fails" row too: a rotated credential that could not be saved is not
        // kept for reconciliation. Recovery and redemption behave differently, as their own tests
        // show.
        EXPECT_EQ(taken, std::nullopt) << row.name;
        // The rows that send leave the stored token alone, so the literal token-1 is right for
        // them: the request carries the old token, not the one about to replace it.
        if (row.sends) {
            EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/credential/rotate");
            EXPECT_EQ(bench.sender->requests[0].headers.at("Authorization"), "Bearer token-1");
            // Compared as raw text, so key order and spacing count: installId comes before
            // protocolVersion, with no blanks.
            EXPECT_EQ(bench.sender->requests[0].body, R"({"installId":")" + bench.installId + R"(","protocolVersion":1})");
        }
    }
    // With nothing stored, rotation gives the same error as an unusable stored credential, not the
    // store error of the unreadable row.
    Bench empty;
    EXPECT_EQ(empty.run([&]() -> awaitable<void> { (void)co_await empty.client->rotate(); }), "credentialBindingMismatch");
}

// Recovery takes two requests: one fetches a challenge for the session, the other sends the signed
// answer. A count of 1 therefore means that the challenge was refused before anything was signed
// and sent, and a count of 2 that the final reply or the save decided the result.
TEST(CaptureHandoffCredentialTests, RecoveryTable) {
    struct Row {
        const char* name;
        // Selects the kind of challenge, and with it which operations the recovered credential may
        // hold. Full recovery needs "rotate"; stop-only recovery refuses "stream".
        bool stopRequested;
        std::function<void(Bench&, CaptureCredentialRecoveryChallenge&, std::string& reply)> arrange;
        std::string expected;
        size_t sends;
    };
    // Builds the reply as text, because the second answer may be either a credential or a terminal
    // notice, and the rows must be able to supply both.
    auto credentialWith = [](Bench& b, std::vector<std::string> operations) {
        return Bench::text(b.credential("token-r", std::move(operations)).toJson());
    };
    // In the stop-only rows a repeated "stop" does no harm, so duplicates in the list are
    // tolerated, but one operation beyond "stop" and "session_read" is refused. An expiry equal to
    // the clock already counts as expired, for challenges as for credentials.
    const std::vector<Row> rows{
        {"full", false, [&](Bench& b, auto&, std::string& r) { r = credentialWith(b, {"handshake", "stream", "rotate", "stop"}); },
         "ok", 2},
        {"full without rotate", false,
         [&](Bench& b, auto&, std::string& r) { r = credentialWith(b, {"handshake", "stream", "stop"}); },
         "credentialBindingMismatch", 2},
        {"stop only", true, [&](Bench& b, auto&, std::string& r) { r = credentialWith(b, {"stop", "session_read", "stop"}); },
         "ok", 2},
        {"stop only with stream", true,
         [&](Bench& b, auto&, std::string& r) { r = credentialWith(b, {"session_read", "stop", "stream"}); },
         "credentialBindingMismatch", 2},
        {"terminal", false,
         [](Bench& b, auto&, std::string& r) {
             // A terminal notice that matches the session ends recovery with an error naming that
             // session, and nothing is stored.
             r = Bench::text(CaptureCredentialRecoveryTerminal{true, "host-1", "meeting-1", "session-1", b.installId, 1}.toJson());
         },
         "sessionTerminal:session-1", 2},
        {"terminal of another meeting", false,
         [](Bench& b, auto&, std::string& r) {
             // Only the meeting differs, meeting-9 against meeting-1. The notice is checked
             // against the expected binding before it is believed, so a foreign one cannot declare
             // this session ended.
             r = Bench::text(CaptureCredentialRecoveryTerminal{true, "host-1", "meeting-9", "session-1", b.installId, 1}.toJson());
         },
         "credentialBindingMismatch", 2},
        {"terminal false is read as a credential", false,
         [](Bench& b, auto&, std::string& r) {
             // With the flag false the body is no terminal notice, and it lacks the fields of a
             // credential, so parsing fails and the result is transportFailure instead of a
             // binding error.
             r = Bench::text(CaptureCredentialRecoveryTerminal{false, "host-1", "meeting-1", "session-1", b.installId, 1}.toJson());
         },
         "transportFailure", 2},
        {"challenge of another session", false, [](Bench&, auto& c, std::string&) { c.sessionId = "session-2"; },
         "challengeBindingMismatch", 1},
        {"challenge expired", false, [](Bench& b, auto& c, std::string&) { c.expiresAt = b.now->load(); },
         "challengeBindingMismatch", 1},
        {"challenge without nonce", false, [](Bench&, auto& c, std::string&) { c.nonce.clear(); },
         "challengeBindingMismatch", 1},
        {"challenge of protocol 2", false, [](Bench&, auto& c, std::string&) { c.protocolVersion = 2; },
         "challengeBindingMismatch", 1},
        {"save fails", false,
         [&](Bench& b, auto&, std::string& r) {
             // Set before the call, so the reply passes its checks and only the final save fails.
             // That error carries the session id, under which the credential can then be taken
             // from memory.
             b.store->failSave = true;
             r = credentialWith(b, {"handshake", "stream", "rotate", "stop"});
         },
         "credentialPersistenceFailed:session-1", 2},
    };
    for (const Row& row : rows) {
        Bench bench;
        const CaptureScopedCredential earlier = bench.credential("token-old");
        bench.store->stored = earlier;
        CaptureCredentialRecoveryChallenge challenge = bench.recoveryChallenge(row.stopRequested);
        std::string answer;
        row.arrange(bench, challenge, answer);
        // Serialized after arrange, so the client sees the changed challenge. Where the challenge
        // is refused, the second reply stays unused.
        bench.sender->replies = {reply(200, Bench::text(challenge.toJson())), reply(200, answer)};
        CaptureScopedCredential recovered;
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { recovered = co_await bench.client->recoverSigned("session-1"); }),
                  row.expected)
            << row.name;
        EXPECT_EQ(bench.sender->requests.size(), row.sends) << row.name;
        // In the failing rows recovered is still a default value, so the comparison is with the
        // earlier credential, which must have survived.
        EXPECT_EQ(bench.store->stored, row.expected == "ok" ? recovered : earlier) << row.name;
        std::optional<CaptureScopedCredential> taken;
        bench.run([&]() -> awaitable<void> {
            taken = co_await bench.client->takeValidatedCredentialForReconciliation("session-1");
        });
        // Only a credential that passed its checks but could not be saved is handed out here.
        // After a successful save there is nothing to take, and after a refusal nothing was kept.
        EXPECT_EQ(taken.has_value(), row.expected.starts_with("credentialPersistenceFailed")) << row.name;
        if (row.sends == 2) {
            EXPECT_EQ(bench.sender->requests[0].body, R"({"installId":")" + bench.installId +
                                                          R"(","protocolVersion":1,"sessionId":"session-1"})");
            const auto body = bench.sender->body(1);
            EXPECT_EQ(json::required<std::string>(body, "challengeId"), "recovery-1");
            // The signature travels as base64 and is checked as a raw P-256 signature over the
            // challenge's own signing payload, with the public key from the registration. A change
            // to the payload layout on one side only would fail here.
            const auto signature = CaptureFoundation::base64::decode(json::required<std::string>(body, "signature"));
            // Guards the dereference below. A failed ASSERT leaves the whole test, so the later
            // rows would not run.
            ASSERT_TRUE(signature);
            EXPECT_TRUE(verifyRawP256(bench.registration.publicKey, challenge.signingPayload(), *signature)) << row.name;
        }
    }
    // An empty session id is refused as a credential mismatch, not as a challenge mismatch.
    Bench bench;
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->recoverSigned(""); }),
              "credentialBindingMismatch");
}

// Refresh tries a rotation when the stored credential belongs to the requested session and has not
// expired, and turns to recovery when that fails. Otherwise it starts with recovery. The list of
// paths in each row shows which route was taken.
TEST(CaptureHandoffCredentialTests, RefreshRotatesOrRecovers) {
    const std::string full = R"(["handshake","stream","rotate","stop"])";
    struct Row {
        const char* name;
        std::string sessionId;
        std::function<void(Bench&)> arrange;
        // Compared in order and in full, so an extra attempt or a skipped step fails the row even
        // when the final token is right.
        std::vector<std::string> paths;
        std::string expected;
        std::string storedToken;
    };
    const std::string rotatePath = "/api/capture/credential/rotate";
    const std::string challengePath = "/api/capture/credential/recovery/challenge";
    const std::string recoverPath = "/api/capture/credential/recover";
    const std::vector<Row> rows{
        {"rotation succeeds", "session-1",
         [](Bench& b) { b.sender->replies = {reply(200, Bench::text(b.credential("token-2").toJson()))}; },
         {rotatePath}, "ok", "token-2"},
        {"rotation fails, recovery succeeds", "session-1",
         [](Bench& b) {
             // The 500 answers the rotation; the next two replies serve the recovery. Replies are
             // used up in the order of the requests, so this list has to follow the expected
             // paths.
             b.sender->replies = {reply(500), reply(200, Bench::text(b.recoveryChallenge().toJson())),
                                  reply(200, Bench::text(b.credential("token-r").toJson()))};
         },
         {rotatePath, challengePath, recoverPath}, "ok", "token-r"},
        {"rotation fails, recovery reports terminal", "session-1",
         [](Bench& b) {
             // Here the rotation fails on the content of a 200 reply, not on its status, and
             // refresh still falls back to recovery. The terminal notice then decides the error,
             // and token-1 stays stored.
             b.sender->replies = {
                 reply(200, Bench::text(b.credential("token-1").toJson())),  // same token: refused
                 reply(200, Bench::text(b.recoveryChallenge().toJson())),
                 reply(200, Bench::text(CaptureCredentialRecoveryTerminal{true, "host-1", "meeting-1", "session-1",
                                                                          b.installId, 1}
                                            .toJson()))};
         },
         {rotatePath, challengePath, recoverPath}, "sessionTerminal:session-1", "token-1"},
        {"another session goes straight to recovery", "session-9",
         [](Bench& b) {
             // The challenge and the credential must both name session-9, or the binding checks
             // would refuse them. The stored credential is for another session, so no rotation is
             // sent, and token-9 replaces it at the end.
             auto challenge = b.recoveryChallenge();
             challenge.sessionId = "session-9";
             auto credential = b.credential("token-9");
             credential.sessionId = "session-9";
             b.sender->replies = {reply(200, Bench::text(challenge.toJson())), reply(200, Bench::text(credential.toJson()))};
         },
         {challengePath, recoverPath}, "ok", "token-9"},
        {"stored credential expiring now is recovered", "session-1",
         [](Bench& b) {
             // Expiry equal to the clock counts as expired, so the rotation is skipped without a
             // request.
             b.store->stored->expiresAt = b.now->load();
             b.sender->replies = {reply(200, Bench::text(b.recoveryChallenge().toJson())),
                                  reply(200, Bench::text(b.credential("token-r").toJson()))};
         },
         {challengePath, recoverPath}, "ok", "token-r"},
        {"unreadable store counts as none", "session-1",
         [](Bench& b) {
             // Rotation alone reports identityUnavailable for an unreadable store. Refresh goes on
             // to recovery instead, so the error seen here is that of the recovery request
             // answered with 503.
             b.store->failLoad = true;
             b.sender->replies = {reply(200, Bench::text(b.recoveryChallenge().toJson())), reply(503, "{}")};
         },
         {challengePath, recoverPath}, "transportFailure", "token-1"},
        {"empty session", "", [](Bench&) {}, {}, "credentialBindingMismatch", "token-1"},
    };
    for (const Row& row : rows) {
        Bench bench;
        bench.store->stored = bench.credential("token-1");
        // Has to run after the store is filled, since one row edits the stored credential in
        // place. The rotation table uses the opposite order because its rows edit local copies.
        row.arrange(bench);
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->refresh(row.sessionId); }),
                  row.expected)
            << row.name;
        EXPECT_EQ(bench.sender->paths(), row.paths) << row.name;
        bench.store->failLoad = false;
        // Protects the dereference below: even the failing rows must leave a credential stored.
        ASSERT_TRUE(bench.store->stored) << row.name;
        EXPECT_EQ(bench.store->stored->accessToken, row.storedToken) << row.name;
    }
}

// Covers an empty store, a successful revocation and a failed one. Success clears the store; a
// failed request keeps the credential, so it can still be used for another attempt.
TEST(CaptureHandoffCredentialTests, RevocationTable) {
    {
        Bench bench;
        // Starts as the opposite of the expected outcome, so the check fails if the call returns
        // without giving a value.
        CaptureCredentialRevocation outcome = CaptureCredentialRevocation::revoked;
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { outcome = co_await bench.client->revoke(); }), "ok");
        EXPECT_EQ(outcome, CaptureCredentialRevocation::nothingRevoked);
        EXPECT_TRUE(bench.sender->requests.empty());
    }
    {
        // An expired credential of protocol 2 is revoked as stored.
        Bench bench;
        CaptureScopedCredential stored = bench.credential();
        // Rotation refuses a protocol 2 credential and an expired one without sending. Revocation
        // has no such checks on a stored credential, and the version in the request body is the
        // stored one, 2.
        stored.protocolVersion = 2;
        stored.expiresAt = kNow - 1;
        bench.store->stored = stored;
        // The body is not JSON and the call still succeeds, which shows that the status alone
        // decides.
        bench.sender->replies = {reply(200, "not read")};
        CaptureCredentialRevocation outcome = CaptureCredentialRevocation::nothingRevoked;
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { outcome = co_await bench.client->revoke(); }), "ok");
        EXPECT_EQ(outcome, CaptureCredentialRevocation::revoked);
        EXPECT_FALSE(bench.store->stored);
        ASSERT_EQ(bench.sender->requests.size(), 1u);
        EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/credential/revoke");
        EXPECT_EQ(bench.sender->requests[0].headers.at("Authorization"), "Bearer token-1");
        EXPECT_EQ(bench.sender->requests[0].body, R"({"installId":")" + bench.installId + R"(","protocolVersion":2})");
    }
    {
        Bench bench;
        bench.store->stored = bench.credential();
        bench.sender->replies = {reply(500)};
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->revoke(); }), "transportFailure");
        // Clearing here would drop the token while the server had not confirmed its revocation.
        EXPECT_TRUE(bench.store->stored);
    }
}

// A redemption whose save fails leaves its credential only in memory. Revocation must find it
// there while it is live, but sends nothing once it has expired, unlike an expired credential in
// the store, which is still sent.
TEST(CaptureHandoffCredentialTests, RevocationReachesALiveCredentialHeldOnlyInMemory) {
    for (const bool expired : {false, true}) {
        Bench bench;
        bench.store->failSave = true;
        bench.sender->replies = {reply(200, Bench::text(bench.credential("token-memory").toJson()))};
        // Passing the challenge in skips the request that would fetch it, so the redemption makes
        // one request and uses the one reply.
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), bench.challenge()); }),
                  "credentialPersistenceFailed:session-1");
        // Moves the clock exactly onto the expiry, the first moment at which the credential counts
        // as expired.
        if (expired) bench.now->store(bench.credential().expiresAt);
        bench.sender->replies = {reply(200)};
        CaptureCredentialRevocation outcome{};
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { outcome = co_await bench.client->revoke(); }), "ok");
        std::optional<CaptureScopedCredential> taken;
        bench.run([&]() -> awaitable<void> {
            taken = co_await bench.client->takeValidatedCredentialForReconciliation("session-1");
        });
        if (expired) {
            EXPECT_EQ(outcome, CaptureCredentialRevocation::nothingRevoked);
            // The single request is the redemption; the reply queued for the revocation was not
            // used.
            EXPECT_EQ(bench.sender->requests.size(), 1u);
        } else {
            EXPECT_EQ(outcome, CaptureCredentialRevocation::revoked);
            ASSERT_EQ(bench.sender->requests.size(), 2u);
            EXPECT_EQ(bench.sender->requests[1].headers.at("Authorization"), "Bearer token-memory");
            EXPECT_EQ(taken, std::nullopt) << "the revoked credential is no longer handed out";
        }
    }
}

// Operations that overlap on the actor: a reply to an older request never
// replaces what was stored or cleared meanwhile.
TEST(CaptureHandoffCredentialTests, GenerationRaces) {
    {
        // Clearing while a rotation waits for its reply.
        Bench bench;
        bench.store->stored = bench.credential();
        // The last argument holds the reply back for 500 milliseconds of test time, which leaves a
        // gap for the other operation to finish while the rotation waits.
        bench.sender->replies = {reply(200, Bench::text(bench.credential("token-2").toJson()), 500)};
        auto rotation = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->rotate(); });
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { co_await bench.client->clearStoredCredential("session-1"); }), "ok");
        bench.runtime.advance(500);
        EXPECT_EQ(bench.finish(rotation), "credentialBindingMismatch");
        // Storing token-2 here would bring back a credential that the caller had just cleared.
        EXPECT_FALSE(bench.store->stored);
    }
    {
        // Clearing during a waking pause: the pause ends in the same error,
        // with no further send.
        Bench bench;
        bench.store->stored = bench.credential();
        bench.sender->replies = {wakingReply()};
        auto rotation = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->rotate(); });
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { co_await bench.client->clearStoredCredential("session-1"); }), "ok");
        bench.runtime.advance(1000);
        EXPECT_EQ(bench.finish(rotation), "credentialBindingMismatch");
        EXPECT_EQ(bench.sender->requests.size(), 1u);
    }
    {
        // A redemption stores a new credential while the old one's rotation waits.
        Bench bench;
        bench.store->stored = bench.credential("token-old");
        CaptureScopedCredential fresh = bench.credential("token-new");
        fresh.sessionId = "session-2";
        CaptureHandoffChallenge challenge = bench.challenge();
        // Must match the fresh credential's session, or the redemption would be refused for its
        // binding and the race would not be reached.
        challenge.sessionId = "session-2";
        // The rotation is started first and takes the delayed reply; the redemption takes the
        // second at once. So token-new is stored at 0 ms, and token-rotated arrives at 500 ms and
        // is dropped.
        bench.sender->replies = {reply(200, Bench::text(bench.credential("token-rotated").toJson()), 500),
                                 reply(200, Bench::text(fresh.toJson()))};
        auto rotation = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->rotate(); });
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), challenge); }), "ok");
        bench.runtime.advance(500);
        EXPECT_EQ(bench.finish(rotation), "credentialBindingMismatch");
        EXPECT_EQ(bench.store->stored, fresh);
    }
    {
        // Two rotations together: both send, the first to store wins.
        Bench bench;
        bench.store->stored = bench.credential("token-1");
        // Advancing by 200 covers both delays. At 100 ms token-a is stored; at 200 ms token-b
        // finds that the stored credential has changed since its request and is refused.
        bench.sender->replies = {reply(200, Bench::text(bench.credential("token-a").toJson()), 100),
                                 reply(200, Bench::text(bench.credential("token-b").toJson()), 200)};
        auto first = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->rotate(); });
        auto second = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->rotate(); });
        bench.runtime.advance(200);
        EXPECT_EQ(bench.finish(first), "ok");
        EXPECT_EQ(bench.finish(second), "credentialBindingMismatch");
        EXPECT_EQ(bench.store->stored->accessToken, "token-a");
    }
    {
        // A revocation answered 200 after a redemption stored a newer credential.
        Bench bench;
        bench.store->stored = bench.credential("token-old");
        CaptureScopedCredential fresh = bench.credential("token-new");
        // Both credentials come from the bench's defaults apart from the token, so a check of the
        // session alone would not tell them apart. The late 200 concerns token-old and must not
        // clear token-new.
        bench.sender->replies = {reply(200, "{}", 500), reply(200, Bench::text(fresh.toJson()))};
        auto revocation = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->revoke(); });
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await bench.client->redeem(bench.link(), bench.challenge()); }),
                  "ok");
        bench.runtime.advance(500);
        EXPECT_EQ(bench.finish(revocation), "credentialBindingMismatch");
        EXPECT_EQ(bench.store->stored, fresh);
    }
    {
        // A recovery whose reply arrives after the credential was cleared.
        Bench bench;
        bench.store->stored = bench.credential("token-1");
        // Only the challenge reply is queued, because recovery must notice the clearing before it
        // sends the signed request.
        bench.sender->replies = {reply(200, Bench::text(bench.recoveryChallenge().toJson()), 300)};
        auto recovery = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->recoverSigned("session-1"); });
        EXPECT_EQ(bench.run([&]() -> awaitable<void> { co_await bench.client->clearStoredCredential("session-1"); }), "ok");
        bench.runtime.advance(300);
        EXPECT_EQ(bench.finish(recovery), "credentialBindingMismatch");
        EXPECT_EQ(bench.sender->requests.size(), 1u);
    }
}

// Cancellation before the start, during each request and during a waking
// pause: the cancellation error, and what was stored stays as it was.
TEST(CaptureHandoffCredentialTests, CancellationAtEveryAwait) {
    struct Row {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::function<awaitable<void>(Bench&)> operation;
        int64_t cancelAfterMilliseconds;  // -1: before it starts
        size_t sends;
    };
    // Without a challenge argument the redemption fetches one first, hence two requests once the
    // exchange is reached.
    auto redeem = [](Bench& b) -> awaitable<void> { (void)co_await b.client->redeem(b.link()); };
    auto rotate = [](Bench& b) -> awaitable<void> { (void)co_await b.client->rotate(); };
    // The stored credential is for session-1, so asking for session-9 goes straight to recovery
    // and no rotation adds to the request counts.
    auto recover = [](Bench& b) -> awaitable<void> { (void)co_await b.client->refresh("session-9"); };
    auto revoke = [](Bench& b) -> awaitable<void> { (void)co_await b.client->revoke(); };
    // With a hold of 0 the redemption passes on to its second request; with 100 it is still
    // waiting for the challenge when it is cancelled at 50.
    auto challengeReply = [](Bench& b, int64_t hold) { return reply(200, Bench::text(b.challenge().toJson()), hold); };
    const std::vector<Row> rows{
        {"redeem before start", [](Bench&) {}, redeem, -1, 0},
        {"redeem during challenge", [&](Bench& b) { b.sender->replies = {challengeReply(b, 100)}; }, redeem, 50, 1},
        {"redeem during exchange",
         [&](Bench& b) { b.sender->replies = {challengeReply(b, 0), reply(200, Bench::text(b.credential().toJson()), 100)}; },
         redeem, 50, 2},
        {"redeem during waking pause", [&](Bench& b) { b.sender->replies = {challengeReply(b, 0), wakingReply()}; }, redeem,
         500, 2},
        {"rotate before start", [](Bench&) {}, rotate, -1, 0},
        {"rotate during request",
         [](Bench& b) { b.sender->replies = {reply(200, Bench::text(b.credential("token-2").toJson()), 100)}; }, rotate, 50, 1},
        {"rotate during waking pause", [](Bench& b) { b.sender->replies = {wakingReply()}; }, rotate, 500, 1},
        {"recover before start", [](Bench&) {}, recover, -1, 0},
        {"recover during challenge",
         [](Bench& b) {
             auto challenge = b.recoveryChallenge();
             challenge.sessionId = "session-9";
             b.sender->replies = {reply(200, Bench::text(challenge.toJson()), 100)};
         },
         recover, 50, 1},
        {"recover during waking pause",
         [](Bench& b) {
             auto challenge = b.recoveryChallenge();
             challenge.sessionId = "session-9";
             // The challenge is answered at once, so at 500 ms the client is pausing after its
             // second request. A count of 2 shows that it had not sent that request again.
             b.sender->replies = {reply(200, Bench::text(challenge.toJson())), wakingReply()};
         },
         recover, 500, 2},
        {"revoke before start", [](Bench&) {}, revoke, -1, 0},
        {"revoke during request", [](Bench& b) { b.sender->replies = {reply(200, "{}", 100)}; }, revoke, 50, 1},
    };
    for (const Row& row : rows) {
        Bench bench;
        const CaptureScopedCredential earlier = bench.credential("token-1");
        bench.store->stored = earlier;
        row.arrange(bench);
        Bench* pointer = &bench;
        auto operation = row.operation;
        auto task = bench.runtime.spawn([pointer, operation]() -> awaitable<void> { co_await operation(*pointer); });
        if (row.cancelAfterMilliseconds < 0) {
            // Cancelled straight after the spawn, with no run of the loop between, so the
            // operation gets no chance to send.
            task.cancel();
        } else {
            // Lets the operation reach its wait before time moves. A reply held for 100 ms is then
            // still 50 ms away when the cancellation comes.
            bench.runtime.runUntilIdle();
            bench.runtime.advance(row.cancelAfterMilliseconds);
            task.cancel();
        }
        EXPECT_EQ(bench.finish(task), "cancelled") << row.name;
        EXPECT_EQ(bench.sender->requests.size(), row.sends) << row.name;
        // This includes the revocation cancelled in flight: without an answer the credential is
        // kept.
        EXPECT_EQ(bench.store->stored, earlier) << row.name;
        // A wait that was cancelled must also withdraw its timer; one left behind could fire after
        // the operation had ended.
        EXPECT_EQ(bench.runtime.pendingTimerCount(), 0u) << row.name;
    }
}

// One adapter object serves both controller interfaces. The test calls it only through those, and
// checks that results and errors come out as the client gave them.
TEST(CaptureHandoffCredentialTests, ControllerAdapterPassesRotationAndRefreshThrough) {
    Bench bench;
    auto authority = std::make_shared<CaptureHandoffCredentialAuthority<CaptureHandoffClient>>(bench.client);
    std::shared_ptr<CaptureCredentialRotating> rotator = authority;
    std::shared_ptr<CaptureCredentialRecovering> recoverer = authority;
    bench.store->stored = bench.credential("token-1");
    // The first reply serves the rotate call. The other three serve the refresh: its own rotation
    // fails with 500, then come the challenge and the recovered credential.
    bench.sender->replies = {reply(200, Bench::text(bench.credential("token-2").toJson())), reply(500),
                             reply(200, Bench::text(bench.recoveryChallenge().toJson())),
                             reply(200, Bench::text(bench.credential("token-3").toJson()))};
    CaptureScopedCredential rotated, refreshed;
    EXPECT_EQ(bench.run([&]() -> awaitable<void> {
                  rotated = co_await rotator->rotate();
                  refreshed = co_await recoverer->refresh("session-1");
              }),
              "ok");
    EXPECT_EQ(rotated.accessToken, "token-2");
    EXPECT_EQ(refreshed.accessToken, "token-3");
    EXPECT_EQ(bench.store->stored, refreshed);
    bench.sender->replies = {reply(200, Bench::text(bench.recoveryChallenge().toJson())),
                             reply(200, Bench::text(CaptureCredentialRecoveryTerminal{true, "host-1", "meeting-1",
                                                                                      "session-1", bench.installId, 1}
                                                        .toJson()))};
    // With the store empty the refresh skips rotation, so the two replies above line up with the
    // challenge and the recovery request.
    bench.store->stored.reset();
    EXPECT_EQ(bench.run([&]() -> awaitable<void> { (void)co_await recoverer->refresh("session-1"); }),
              "sessionTerminal:session-1");
}

}  // namespace
