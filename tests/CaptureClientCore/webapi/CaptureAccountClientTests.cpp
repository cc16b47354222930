// The account read and sign-out: golden payloads and bodies, the status
// table of each, the 409 reasons, and the checks made before sending.

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureAccountClient.h"
#include "CaptureClientCore/webapi/CaptureHomeClient.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;

// Runs the account client against scripted replies and checks both what it sends and how each
// answer is turned into an outcome. Each case gets a fresh bench, queues one reply, runs a call
// and compares the name of the resulting error, or "ok", with the expected one. Signatures are
// checked by rebuilding the request from the sent body and verifying it against the payload that
// this gives. The bench's own install identifier ties these together: it goes into requests and
// profiles, and a reply or profile bearing another one is refused.
struct AccountBench : Bench {
    // The collaborators come from the base, which is constructed before this initialiser runs. The
    // clock closure keeps its own copy of the pointer and reads the time anew on each call.
    std::shared_ptr<CaptureAccountClient> account = CaptureAccountClient::create(
        runtime, base, signer, sender, [clock = now]() { return clock->load(); });

    CaptureAccountProfile profile(std::optional<int64_t> revokedAt = std::nullopt) const {
        // The sign-out test rebuilds its expected request from the same account, 1234 and
        // revocation time, so a change here has to be made there too.
        return {1, installId, "account-1", 1234, revokedAt, "a@example.com", "A"};
    }
};

// Only a 200 with version 1 and the bench's own install identifier is accepted; email and name may
// be missing. A bad 200 body is an invalid response, while a 201 with a good body is merely
// unavailable. The 409 reason that sign-out recognises has no meaning for this call, and a
// cancellation stays a cancellation where other send failures become unavailable.
TEST(CaptureAccountClientTests, AccountReadSignsFiveLinesAndChecksTheReply) {
    struct Row {
        ScriptedReply answer;
        std::string expected;
    };
    // INSTALL is a marker: the table is built before any bench exists, so the real identifier is
    // put in for each row below.
    const std::string good = R"({"protocolVersion":1,"installId":"INSTALL","accountId":"a","installationUpdatedAt":5,"email":"a@example.com","name":"A"})";
    const std::vector<Row> rows{
        {reply(200, good), "ok"},
        {reply(200, R"({"protocolVersion":1,"installId":"INSTALL","accountId":"a","installationUpdatedAt":5})"),
         "ok"},
        {reply(200, R"({"protocolVersion":2,"installId":"INSTALL","accountId":"a","installationUpdatedAt":5})"),
         "CaptureAccountError.invalidResponse"},
        {reply(200, R"({"protocolVersion":1,"installId":"other","accountId":"a","installationUpdatedAt":5})"),
         "CaptureAccountError.invalidResponse"},
        {reply(200, "not json"), "CaptureAccountError.invalidResponse"},
        {reply(401), "CaptureAccountError.unauthorized"},
        {reply(403), "CaptureAccountError.unauthorized"},
        {reply(408, "anything"), "CaptureAccountError.clockWrong"},
        {reply(409, R"({"reason":"meeting_in_progress"})"), "CaptureAccountError.unavailable"},
        {reply(201, good), "CaptureAccountError.unavailable"},
        {reply(500), "CaptureAccountError.unavailable"},
        {{0, "", 0, std::make_exception_ptr(std::runtime_error("offline"))}, "CaptureAccountError.unavailable"},
        {{0, "", 0, std::make_exception_ptr(CaptureFoundation::CancellationError())}, "cancelled"},
    };
    for (const Row& row : rows) {
        AccountBench bench;
        ScriptedReply answer = row.answer;
        // Rows without the marker, such as the one naming another installation, go out as written
        // and so keep their mismatch. The 7 is the marker's length.
        if (const size_t at = answer.body.find("INSTALL"); at != std::string::npos) {
            answer.body.replace(at, 7, bench.installId);
        }
        bench.sender->replies = {answer};
        auto task = bench.start([&]() -> awaitable<void> { (void)co_await bench.account->loadAccount(); });
        bench.runtime.runUntilIdle();
        EXPECT_EQ(caseOf(task.error()), row.expected) << row.answer.body;
        // Exactly one request whatever the answer, so a failed read is not repeated by the client.
        ASSERT_EQ(bench.sender->requests.size(), 1u);
        const auto& request = bench.sender->requests[0];
        EXPECT_EQ(request.url.path, "/api/capture/account");
        EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
        const auto body = bench.sender->body(0);
        EXPECT_EQ(body.size(), 5u);
        // The time and nonce are chosen during the call, so they are taken from the sent body; the
        // version and domain tag are supplied here, so a client signing with different ones would
        // fail the signature check.
        CaptureHomeRequest signedRequest{json::required<std::string>(body, "installId"), 1,
                                         json::required<int64_t>(body, "requestedAt"),
                                         json::required<std::string>(body, "requestNonce"),
                                         std::string(deployment::kAccountDomainTag)};
        EXPECT_EQ(signedRequest.installId, bench.installId);
        EXPECT_EQ(signedRequest.requestedAt, kNow);
        EXPECT_EQ(linesOf(signedRequest.signingPayload()).size(), 5u);
        EXPECT_TRUE(signatureVerifies(bench, body, signedRequest.signingPayload()));
    }
}

// Crosses the flag with the revocation time, four cases in all. The payload has eight lines, and a
// ninth only when the flag is set. The reply body is not JSON and the call still succeeds, so a
// 200 is enough.
TEST(CaptureAccountClientTests, SignOutPayloadAndBodyByFlagAndRevocation) {
    for (const bool noUnsentAudio : {false, true}) {
        for (const std::optional<int64_t> revokedAt : {std::optional<int64_t>(), std::optional<int64_t>(77)}) {
            AccountBench bench;
            bench.sender->replies = {reply(200, "ignored")};
            EXPECT_EQ(caseOf(bench.start([&]() -> awaitable<void> {
                                       co_await bench.account->signOut(bench.profile(revokedAt), noUnsentAudio);
                                   }).error()),
                      "ok");
            const auto body = bench.sender->body(0);
            EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/sign-out");
            CaptureSignOutRequest request{bench.installId, 1, "account-1", 1234, revokedAt,
                                          json::required<int64_t>(body, "requestedAt"),
                                          json::required<std::string>(body, "requestNonce"), noUnsentAudio};
            const std::vector<std::string> lines = linesOf(request.signingPayload());
            ASSERT_EQ(lines.size(), noUnsentAudio ? 9u : 8u);
            EXPECT_EQ(lines[0], deployment::kSignOutDomainTag);
            EXPECT_EQ(lines[3], "account-1");
            // A missing revocation time leaves an empty line and does not drop it, so the lines
            // after it keep their positions.
            EXPECT_EQ(lines[5], revokedAt ? "77" : "");
            if (noUnsentAudio) {
                EXPECT_EQ(lines[8], "no-unsent-audio");
            }
            EXPECT_TRUE(signatureVerifies(bench, body, request.signingPayload()));
            // The two optional values are treated differently in the body: the revocation time is
            // present even when it is null, while the flag is left out altogether when false.
            ASSERT_TRUE(body.contains("installationRevokedAt"));
            EXPECT_EQ(body["installationRevokedAt"].is_null(), !revokedAt);
            EXPECT_EQ(body.contains("noUnsentAudio"), noUnsentAudio);
            if (noUnsentAudio) {
                EXPECT_EQ(body["noUnsentAudio"], true);
            }
        }
    }
}

// Only 200 counts as success, so even an empty 204 is unavailable. A 409 is told apart by an
// exact, case-sensitive reason string; a number, an array or text that is not JSON falls back to
// unavailable and does not raise a parsing error.
TEST(CaptureAccountClientTests, SignOutStatusTable) {
    const std::vector<std::pair<ScriptedReply, std::string>> rows{
        {reply(200), "ok"},
        {reply(204, ""), "CaptureAccountError.unavailable"},
        {reply(409, R"({"reason":"meeting_in_progress"})"), "CaptureAccountError.meetingInProgress"},
        {reply(409, R"({"reason":"finishing_meeting"})"), "CaptureAccountError.finishingMeeting"},
        {reply(409, R"({"reason":"MEETING_IN_PROGRESS"})"), "CaptureAccountError.unavailable"},
        {reply(409, R"({"reason":1})"), "CaptureAccountError.unavailable"},
        {reply(409, R"([])"), "CaptureAccountError.unavailable"},
        {reply(409, "not json"), "CaptureAccountError.unavailable"},
        {reply(401), "CaptureAccountError.unauthorized"},
        {reply(408), "CaptureAccountError.clockWrong"},
        {reply(503), "CaptureAccountError.unavailable"},
    };
    for (const auto& [answer, expected] : rows) {
        AccountBench bench;
        bench.sender->replies = {answer};
        EXPECT_EQ(caseOf(bench.start([&]() -> awaitable<void> {
                                   co_await bench.account->signOut(bench.profile(), false);
                               }).error()),
                  expected)
            << answer.statusCode << " " << answer.body;
    }
    // Another installation's profile: refused before sending.
    AccountBench bench;
    CaptureAccountProfile other = bench.profile();
    // Only the install identifier differs from a good profile. The error is the same one a 401
    // gives, so the empty request list is what shows that the refusal was made locally.
    other.installId = "other";
    EXPECT_EQ(caseOf(bench.start([&]() -> awaitable<void> { co_await bench.account->signOut(other, true); }).error()),
              "CaptureAccountError.unauthorized");
    EXPECT_TRUE(bench.sender->requests.empty());
}

// States are equal when they hold the same case and, for a confirmed one, the same value: two
// without a value match, while "a" and "b" do not.
TEST(CaptureAccountClientTests, CheckStateEquality) {
    using State = CaptureAccountCheckState;
    EXPECT_EQ(State{State::Confirmed{std::nullopt}}, State{State::Confirmed{std::nullopt}});
    EXPECT_NE(State{State::Confirmed{"a"}}, State{State::Confirmed{"b"}});
    EXPECT_NE(State{State::Checking{}}, State{State::Refused{}});
    EXPECT_EQ(State{State::Unreachable{}}, State{State::Unreachable{}});
}

}  // namespace
