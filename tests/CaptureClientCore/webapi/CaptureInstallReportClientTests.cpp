// App versions, install reports (payloads, the 429 clamp, the older shape
// after a 401) and the latest-version query.

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureInstallReportClient.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;
using Outcome = CaptureInstallReportOutcome;

// Covers which texts count as a version, how versions compare, and when one is an update of
// another.
TEST(CaptureInstallReportClientTests, VersionParsingAndOrder) {
    // One to four numeric parts of at most six digits are accepted: 999999 passes and 1234567 does
    // not. Spaces and tabs around the text are trimmed, but a line feed is not, and leading zeros
    // vanish, so 01.002 is {1, 2}. An absent text gives an absent version.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::vector<int64_t>>>> rows{
        {"1.2.3", std::vector<int64_t>{1, 2, 3}},
        {" \t1.2.3 ", std::vector<int64_t>{1, 2, 3}},
        {"01.002", std::vector<int64_t>{1, 2}},
        {"999999.0.0.1", std::vector<int64_t>{999999, 0, 0, 1}},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1..2", std::nullopt},
        {"1234567.0", std::nullopt},
        {"v1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.2\n", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, parts] : rows) {
        const auto version = CaptureAppVersion::parse(text);
        EXPECT_EQ(version.has_value(), parts.has_value()) << text.value_or("<absent>");
        // After a mismatch reported above one side is empty, so both are tested before they are
        // dereferenced.
        if (version && parts) {
            EXPECT_EQ(version->parts(), *parts);
        }
    }
    const auto v = [](const char* text) { return *CaptureAppVersion::parse(std::string(text)); };
    // Parts compare as numbers, so 10 is above 9, where a text comparison would say the opposite.
    // Missing parts count as zero, which makes 2 equal to 2.0.0.0.
    EXPECT_GT(v("1.10"), v("1.9"));
    EXPECT_EQ(v("1.2"), v("1.2.0"));
    EXPECT_EQ(v("2"), v("2.0.0.0"));
    // The offered version comes first and the installed one second. The answer is true for a
    // strictly newer version; equal, older, absent or unreadable versions give false, so bad data
    // does not prompt an update.
    EXPECT_TRUE(CaptureAppVersion::isUpdate("1.3", "1.2.9"));
    EXPECT_FALSE(CaptureAppVersion::isUpdate("1.2.0", "1.2"));
    EXPECT_FALSE(CaptureAppVersion::isUpdate("1.2", "1.3"));
    EXPECT_FALSE(CaptureAppVersion::isUpdate(std::nullopt, "1.2"));
    EXPECT_FALSE(CaptureAppVersion::isUpdate("1.3", "beta"));
}

TEST(CaptureInstallReportClientTests, ReportsRefuseMalformedBuilds) {
    // A build is digits alone and is not trimmed, unlike the version: " 12" is refused, and so are
    // ten digits.
    for (const char* build : {"12a", "", "1234567890", " 12"}) {
        EXPECT_FALSE(CaptureInstallReport::make("1.0", std::string(build), false, std::nullopt)) << build;
    }
    EXPECT_FALSE(CaptureInstallReport::make("1.0.x", "1", false, std::nullopt));
    const auto report = CaptureInstallReport::make(" 1.0 ", "000123", true, CaptureInstallReport::App::mac(true));
    ASSERT_TRUE(report);
    // The version is checked in trimmed form but stored as given, and the build keeps its leading
    // zeros, so the report repeats the caller's text exactly.
    EXPECT_EQ(report->appVersion, " 1.0 ");
    EXPECT_EQ(report->appBuild, "000123");
    EXPECT_EQ(report->app->platform, "macos");
    EXPECT_FALSE(report->withoutApp()->app);
    // A report that has no app part yields nothing here. That is how a sender can tell that there
    // is no older shape left to try.
    EXPECT_FALSE(report->withoutApp()->withoutApp());
}

TEST(CaptureInstallReportClientTests, RetryAfterIsClampedToOneToSixtySeconds) {
    // A whole number is limited to 1 to 60 and then given in milliseconds: 3600 becomes 60000 and
    // -5 becomes 1000. The largest 64-bit value also gives 60000, so the limit has to apply before
    // the multiplication by 1000, which would overflow. A body that is empty, malformed, not an
    // object, or holds a string or fraction gives the default of 10000.
    const std::vector<std::pair<std::string, int64_t>> rows{
        {R"({"retryAfterSeconds":0})", 1000},    {R"({"retryAfterSeconds":1})", 1000},
        {R"({"retryAfterSeconds":2})", 2000},    {R"({"retryAfterSeconds":59})", 59000},
        {R"({"retryAfterSeconds":60})", 60000},  {R"({"retryAfterSeconds":3600})", 60000},
        {R"({"retryAfterSeconds":-5})", 1000},   {R"({"retryAfterSeconds":9223372036854775807})", 60000},
        {"", 10000},                             {"not json", 10000},
        {R"({"retryAfterSeconds":"5"})", 10000}, {R"({"retryAfterSeconds":2.5})", 10000},
        {R"([5])", 10000},
    };
    for (const auto& [body, expected] : rows) {
        EXPECT_EQ(CaptureInstallReportClient::retryAfterMilliseconds(body), expected) << body;
    }
}

// Pairs the client with one fixed report. Self-updating is false and the flag passed to make is
// true, so the two booleans can be told apart in the signed lines.
struct ReportBench : Bench {
    std::shared_ptr<CaptureInstallReportClient> client = CaptureInstallReportClient::create(
        runtime, base, signer, sender, [clock = now]() { return clock->load(); });
    CaptureInstallReport report = *CaptureInstallReport::make("2.4.1", "812", true, CaptureInstallReport::App::mac(false));

    // Runs one send to its end and returns the outcome. It also demands that no error was raised:
    // a refusal by the server is a value for the caller, not an exception.
    Outcome send(const CaptureInstallReport& value) {
        Outcome outcome;
        auto task = start([&]() -> awaitable<void> { outcome = co_await client->send(value); });
        EXPECT_EQ(caseOf(task.error()), "ok");
        return outcome;
    }

    // Rebuilds the request sent at this index, taking the time and nonce from its body, and checks
    // the signature over the shape the caller expects. Platform and selfUpdating must be present
    // or absent together; a body of one shape with a signature over the other fails.
    CaptureInstallReportRequest sentRequest(size_t index, bool withApp) const {
        const auto body = sender->body(index);
        CaptureInstallReportRequest request{installId, 1, withApp ? report : *report.withoutApp(),
                                            json::required<int64_t>(body, "observedAt"),
                                            json::required<std::string>(body, "nonce")};
        EXPECT_TRUE(signatureVerifies(*this, body, request.signingPayload()));
        EXPECT_EQ(body.contains("platform"), withApp);
        EXPECT_EQ(body.contains("selfUpdating"), withApp);
        return request;
    }
};

TEST(CaptureInstallReportClientTests, StatusesBecomeOutcomes) {
    // Only 200 is accepted: 201 is refused with its status like 500. A 429 without a readable body
    // still gives a wait, the default of ten seconds.
    const std::vector<std::pair<ScriptedReply, Outcome>> rows{
        {reply(200), Outcome{Outcome::Accepted{}}},
        {reply(404), Outcome{Outcome::UnsupportedServer{}}},
        {reply(429, R"({"retryAfterSeconds":30})"), Outcome{Outcome::Throttled{30000}}},
        {reply(429, ""), Outcome{Outcome::Throttled{10000}}},
        {reply(201), Outcome{Outcome::Refused{201}}},
        {reply(500), Outcome{Outcome::Refused{500}}},
    };
    for (const auto& [answer, expected] : rows) {
        ReportBench bench;
        bench.sender->replies = {answer};
        EXPECT_EQ(bench.send(bench.report), expected) << answer.statusCode;
        // None of these statuses leads to a second request; waiting after a 429 is left to the
        // caller.
        ASSERT_EQ(bench.sender->requests.size(), 1u);
        EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/install-report");
        const auto lines = linesOf(bench.sentRequest(0, true).signingPayload());
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[0], deployment::kInstallReportDomainTag);
        EXPECT_EQ(lines[5], "true");
        EXPECT_EQ(lines[8], "macos");
        EXPECT_EQ(lines[9], "false");
    }
}

TEST(CaptureInstallReportClientTests, A401ToTheNewerShapeIsRetriedOnceInTheOlder) {
    auto recorder = std::make_shared<StageRecorder>("install_report");
    // The recorder is installed for the whole process, so it is taken out again at the end;
    // otherwise later tests would report into it.
    CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(recorder));
    ReportBench bench;
    // Both answers are 401, so a sender that kept on retrying would ask for a third. The second
    // refusal has to be the result.
    bench.sender->replies = {reply(401), reply(401)};
    EXPECT_EQ(bench.send(bench.report), Outcome{Outcome::Refused{401}});
    ASSERT_EQ(bench.sender->requests.size(), 2u);
    bench.sentRequest(0, true);
    EXPECT_EQ(linesOf(bench.sentRequest(1, false).signingPayload()).size(), 8u);
    // The second attempt is a new request with its own nonce and signature, not the first body
    // with two keys removed.
    EXPECT_NE(bench.sender->body(0)["nonce"], bench.sender->body(1)["nonce"]);
    // One entry, for the attempt that is followed by the older shape; the final refusal adds none.
    EXPECT_EQ(recorder->details(), std::vector<std::string>{"refused status=401 retry=older_shape"});

    // Without an app part a 401 is returned at once.
    bench.sender->replies = {reply(401)};
    EXPECT_EQ(bench.send(*bench.report.withoutApp()), Outcome{Outcome::Refused{401}});
    // The list of requests still holds the two from before, so three means that this send made
    // exactly one.
    EXPECT_EQ(bench.sender->requests.size(), 3u);
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
}

TEST(CaptureInstallReportClientTests, LatestVersionQuery) {
    struct Row {
        ScriptedReply answer;
        std::string expected;  // the version, "<absent>" or an error
    };
    // A missing or null mac, or a version that does not parse, means no known version. A mac
    // object without a version key is a decoding error. A version that parses is returned as sent,
    // spaces included. For a status other than 200 the body is ignored, even when it holds a valid
    // version.
    const std::vector<Row> rows{
        {reply(200, R"({"mac":{"version":"2.4.1"}})"), "2.4.1"},
        {reply(200, R"({"mac":{"version":" 2.4.1 "},"win":{}})"), " 2.4.1 "},
        {reply(200, R"({})"), "<absent>"},
        {reply(200, R"({"mac":null})"), "<absent>"},
        {reply(200, R"({"mac":{"version":"1.2.3.4.5"}})"), "<absent>"},
        {reply(200, R"({"mac":{"version":"2.0-beta"}})"), "<absent>"},
        {reply(200, R"({"mac":{}})"), "decodingError"},
        {reply(200, R"([])"), "decodingError"},
        {reply(304, R"({"mac":{"version":"2.4.1"}})"), "<absent>"},
        {reply(404, R"({"mac":{"version":"2.4.1"}})"), "<absent>"},
        {reply(500, R"({"mac":{"version":"2.4.1"}})"), "<absent>"},
    };
    for (const Row& row : rows) {
        Bench bench;
        CaptureLatestVersionClient client(*Url::parse("https://app.example.com/base"), bench.sender);
        bench.sender->replies = {row.answer};
        std::optional<std::string> version;
        auto task = bench.start([&]() -> awaitable<void> { version = co_await client.latestVersion(); });
        const std::string outcome = caseOf(task.error());
        // Folds both results into one text: the version or <absent> when the call succeeded,
        // otherwise the name of the error.
        EXPECT_EQ(outcome == "ok" ? version.value_or("<absent>") : outcome, row.expected) << row.answer.body;
        const auto& request = bench.sender->requests.at(0);
        EXPECT_EQ(request.method, "GET");
        // The API path is appended to the path of the base, so /base stays; the pages of the home
        // screen drop it.
        EXPECT_EQ(request.url.toString(), "https://app.example.com/base/api/app/latest");
        // The whole header map is compared and the body must be empty, so the query carries
        // neither an installation id nor a signature there.
        EXPECT_EQ(request.headers, (std::map<std::string, std::string>{{"Accept", "application/json"}}));
        EXPECT_TRUE(request.body.empty());
    }
    Bench bench;
    // A plain http address is refused in the constructor, before a request can be made.
    EXPECT_THROW(CaptureLatestVersionClient(*Url::parse("http://app.example.com"), bench.sender), CaptureHandoffError);
}

}  // namespace
