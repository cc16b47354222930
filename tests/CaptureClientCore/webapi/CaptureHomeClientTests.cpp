// The home snapshot and client, and the web-app pages of the home screen.

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureHomeClient.h"
#include "CaptureClientCore/webapi/CaptureHomeWebURL.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;
using CaptureCapability::CaptureAppLanguage;

// Adds a home client to the shared bench. The base class is constructed first, so runtime, base,
// signer, sender and now are ready when this initialiser uses them. The clock callback keeps its
// own copy of the now pointer and reads it at the time of the call, so a change of time reaches
// the client.
struct HomeBench : Bench {
    std::shared_ptr<CaptureHomeClient> home =
        CaptureHomeClient::create(runtime, base, signer, sender, [clock = now]() { return clock->load(); });

    // Builds a valid reply in which the version and the installation can be made wrong. An empty
    // installId means the bench's own; this-> is needed because the parameter hides the member.
    // The text leaves out startedAt and the language keys on purpose, so that the success row can
    // check how absent keys are read.
    std::string snapshot(int64_t version = 1, std::string installId = {}) const {
        return R"({"protocolVersion":)" + std::to_string(version) + R"(,"installId":")" +
               (installId.empty() ? this->installId : installId) +
               R"(","accountId":"","fetchedAt":9,"meetings":[{"id":"m1","title":"T","state":"done","summaryStatus":"ready","recordingStatus":"kept"}]})";
    }
};

TEST(CaptureHomeClientTests, LoadHomeStatusAndCheckTable) {
    struct Row {
        // A function and not a ready reply, because a valid snapshot has to repeat the
        // installation id of a bench that is created later, inside the loop.
        std::function<ScriptedReply(const HomeBench&)> answer;
        std::string expected;
    };
    // Success is exactly 200: a 201 with a valid snapshot is still unavailable. A well-formed
    // snapshot for another version or installation is invalidResponse, while a body that lacks the
    // required keys is a decoding error, so the two kinds of failure stay apart.
    const std::vector<Row> rows{
        {[](const HomeBench& b) { return reply(200, b.snapshot()); }, "ok"},
        {[](const HomeBench& b) { return reply(200, b.snapshot(2)); }, "CaptureHomeError.invalidResponse"},
        {[](const HomeBench& b) { return reply(200, b.snapshot(1, "other")); }, "CaptureHomeError.invalidResponse"},
        {[](const HomeBench&) { return reply(200, "{}"); }, "decodingError"},
        {[](const HomeBench& b) { return reply(201, b.snapshot()); }, "CaptureHomeError.unavailable"},
        {[](const HomeBench&) { return reply(401); }, "CaptureHomeError.unauthorized"},
        {[](const HomeBench&) { return reply(403); }, "CaptureHomeError.unauthorized"},
        {[](const HomeBench&) { return reply(500); }, "CaptureHomeError.unavailable"},
        {[](const HomeBench&) { return reply(503); }, "CaptureHomeError.unavailable"},
    };
    for (const Row& row : rows) {
        HomeBench bench;
        // Two replies are queued for the two calls below. In the failing rows the first call
        // throws, so the second is not made and its reply stays unused.
        bench.sender->replies = {row.answer(bench), row.answer(bench)};
        CaptureHomeSnapshot snapshot;
        auto task = bench.start([&]() -> awaitable<void> {
            snapshot = co_await bench.home->loadHome();
            (void)co_await bench.home->loadHome();
        });
        EXPECT_EQ(caseOf(task.error()), row.expected);
        const auto body = bench.sender->body(0);
        EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/home");
        EXPECT_EQ(body.size(), 5u) << "the tag is not sent";
        // Rebuilds the signed request from the time and nonce that were really sent, then adds the
        // domain tag locally. The tag is part of the payload but not of the body, so both sides
        // have to know it for the signature to verify.
        CaptureHomeRequest request{bench.installId, 1, json::required<int64_t>(body, "requestedAt"),
                                   json::required<std::string>(body, "requestNonce"),
                                   std::string(deployment::kHomeDomainTag)};
        EXPECT_TRUE(signatureVerifies(bench, body, request.signingPayload()));
        if (row.expected == "ok") {
            // An empty account id is a valid value here and does not make the reply invalid.
            EXPECT_EQ(snapshot.accountId, "");
            ASSERT_EQ(snapshot.meetings.size(), 1u);
            EXPECT_FALSE(snapshot.meetings[0].startedAt);
            EXPECT_FALSE(snapshot.appLanguage);
            EXPECT_FALSE(snapshot.hasSavedAppLanguage);
            ASSERT_EQ(bench.sender->requests.size(), 2u);
            // The nonce is made anew for each load, so two requests differ even when the clock has
            // not moved between them.
            EXPECT_NE(bench.sender->body(1)["requestNonce"], body["requestNonce"]);
        }
    }
}

TEST(CaptureHomeClientTests, MeetingDecodingNeedsEveryRequiredKey) {
    // This text lacks state alone, which is enough to refuse the meeting.
    EXPECT_THROW(CaptureHomeMeeting::fromJson(json::parse(
                     R"({"id":"m","title":"t","summaryStatus":"s","recordingStatus":"r"})")),
                 CaptureFoundation::JsonDecodingError);
    // A null startedAt is read like a missing one, and the unknown key extra is ignored, so a
    // server can add keys without breaking older clients.
    const auto meeting = CaptureHomeMeeting::fromJson(json::parse(
        R"({"id":"m","title":"t","startedAt":null,"endedAt":5,"state":"x","summaryStatus":"s","recordingStatus":"r","extra":1})"));
    EXPECT_FALSE(meeting.startedAt);
    EXPECT_EQ(meeting.endedAt, 5);
    // The round trip covers one absent and one present optional time, so writing must keep the
    // difference between them.
    EXPECT_EQ(CaptureHomeMeeting::fromJson(meeting.toJson()), meeting);
}

TEST(CaptureHomeClientTests, PagesReplaceEverythingButSchemeHostAndPort) {
    // The base carries a path, query and fragment so that a page which let any of them through
    // would show up in the expected text. The port has to survive.
    const Url base = *Url::parse("https://app.example.com:8443/ignored/path?x=1#frag");
    EXPECT_EQ(CaptureHomeWebURL::meeting(base, "abc_DEF-1").toString(), "https://app.example.com:8443/m/abc_DEF-1");
    EXPECT_EQ(CaptureHomeWebURL::allMeetings(base).toString(), "https://app.example.com:8443/dashboard?view=meetings");
    EXPECT_EQ(CaptureHomeWebURL::calendars(base).toString(), "https://app.example.com:8443/settings/calendars");
    EXPECT_EQ(CaptureHomeWebURL::help(base, CaptureAppLanguage::fr).toString(), "https://app.example.com:8443/help?lang=fr");
    // Language and account are sections of the dashboard chosen by query, while devices and
    // download are pages with a path of their own.
    EXPECT_EQ(CaptureHomeWebURL::settings(base, CaptureSettingsDestination::language).toString(),
              "https://app.example.com:8443/dashboard?view=settings&section=language");
    EXPECT_EQ(CaptureHomeWebURL::settings(base, CaptureSettingsDestination::account).toString(),
              "https://app.example.com:8443/dashboard?view=settings&section=account");
    EXPECT_EQ(CaptureHomeWebURL::settings(base, CaptureSettingsDestination::devices).toString(),
              "https://app.example.com:8443/settings/devices");
    EXPECT_EQ(CaptureHomeWebURL::settings(base, CaptureSettingsDestination::download).toString(),
              "https://app.example.com:8443/download");

    // Plain http is accepted for the loopback names and addresses alone; https is accepted there
    // too.
    for (const char* accepted : {"http://localhost:3000", "http://127.0.0.1", "http://[::1]:8080", "https://127.0.0.1"}) {
        EXPECT_NO_THROW(CaptureHomeWebURL::calendars(*Url::parse(accepted))) << accepted;
    }
    // The scheme is checked as well as the host: ws is refused even on localhost, and wss is
    // refused although it is encrypted.
    for (const char* refused : {"http://app.example.com", "ws://localhost", "wss://app.example.com"}) {
        EXPECT_THROW(CaptureHomeWebURL::calendars(*Url::parse(refused)), CaptureHomeError) << refused;
    }
    // An IPv6 host keeps its brackets, without which the port could not be told from the address.
    EXPECT_EQ(CaptureHomeWebURL::calendars(*Url::parse("http://[::1]:8080")).toString(), "http://[::1]:8080/settings/calendars");

    const std::string longest(256, 'a');
    EXPECT_NO_THROW(CaptureHomeWebURL::meeting(base, longest));
    // Just past the limit, empty, and three characters that could change the path or need
    // escaping. The id goes straight into /m/, so it is refused and not escaped.
    for (const std::string& id : {std::string(257, 'a'), std::string(""), std::string("a.b"), std::string("a/b"),
                                  std::string("a b")}) {
        EXPECT_THROW(CaptureHomeWebURL::meeting(base, id), CaptureHomeError) << id;
    }
}

TEST(CaptureHomeClientTests, SettingsDestinationsByRawValue) {
    for (const CaptureSettingsDestination destination : allCaptureSettingsDestinations()) {
        // The null pointer carries no data. It picks the overload for this enum by its type, since
        // C++ cannot overload on the return type.
        EXPECT_EQ(fromString(toString(destination), static_cast<CaptureSettingsDestination*>(nullptr)), destination);
    }
    // Raw values are matched with their case, and an unknown or empty text gives nothing instead
    // of a default destination.
    EXPECT_EQ(fromString("Account", static_cast<CaptureSettingsDestination*>(nullptr)), std::nullopt);
    EXPECT_EQ(fromString("", static_cast<CaptureSettingsDestination*>(nullptr)), std::nullopt);
}

}  // namespace
