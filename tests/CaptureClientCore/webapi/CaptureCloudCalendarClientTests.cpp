// The connected-calendar records and client: decoding rules, the three
// intents' payloads and bodies, the status table, and the ten-minute
// window after a refused imminent intent, on a settable clock.

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureCloudCalendarClient.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;
using Intent = CaptureCloudCalendarRefreshIntent;

// Adds the calendar client to the shared bench, wired to the same runtime, base, signer and
// sender. Replies queued on the sender therefore reach this client, and its requests show up in
// the same list.
struct CalendarBench : Bench {
    // The clock lambda holds its own reference to `now`, so storing a new time there moves the
    // client's clock without rebuilding the client.
    std::shared_ptr<CaptureCloudCalendarClient> calendar = CaptureCloudCalendarClient::create(
        runtime, base, signer, sender, [clock = now]() { return clock->load(); });

    // An empty argument means the bench's own install id; any other value yields a well-formed
    // snapshot that belongs to a different installation. The body leaves out optional keys such as
    // `refreshedProviders` and `meetingUrl`, and the decoding test depends on their absence.
    std::string snapshot(std::string installId = {}) const {
        return R"({"protocolVersion":1,"installId":")" + (installId.empty() ? this->installId : installId) +
               R"(","accountId":"acc","fetchedAt":5,"calendar":{"connections":[{"provider":"google","state":"ok","stale":false}],"events":[{"id":"e1","provider":"google","title":"Standup","startMs":10,"endMs":20,"calendarName":"Work"}]}})";
    }

    // Runs one refresh kind and gives its outcome.
    std::string refresh(const std::string& kind) {
        // A kind that matches none of the three texts sends nothing and ends without an error, so
        // a misspelt kind shows up only in the request checks.
        auto task = start([this, kind]() -> awaitable<void> {
            if (kind == "foreground") (void)co_await calendar->refreshCalendar();
            if (kind == "imminent") (void)co_await calendar->refreshCalendarWhileImminent();
            if (kind == "eventStart") (void)co_await calendar->refreshCalendarForEventStart();
        });
        runtime.runUntilIdle();
        return caseOf(task.error());
    }

    // The intent a request was sent with, checked against its signature.
    std::optional<std::string> sentIntent(size_t index) const {
        // Rebuilds the signed record from what was sent and verifies the signature over it. The
        // raw text is returned rather than the enum, so a caller can tell an omitted intent from a
        // written one.
        const auto body = sender->body(index);
        const auto intentText = json::optional<std::string>(body, "intent");
        // A body without an intent was signed as foreground, so that is the value used for the
        // payload when the key is missing.
        Intent intent = Intent::foreground;
        if (intentText) intent = *fromString(*intentText, static_cast<Intent*>(nullptr));
        // The install id and protocol version come from the bench and a literal, not from the
        // body. A request signed over other values fails verification here.
        CaptureCloudCalendarRequest request{installId, 1, json::required<int64_t>(body, "requestedAt"),
                                            json::required<std::string>(body, "requestNonce"), intent};
        EXPECT_TRUE(signatureVerifies(*this, body, request.signingPayload()));
        return intentText;
    }
};

TEST(CaptureCloudCalendarClientTests, RecordsDecodeByTheirRules) {
    CalendarBench bench;
    const auto snapshot = CaptureCloudCalendarSnapshot::fromJson(json::parse(bench.snapshot()));
    EXPECT_FALSE(snapshot.refreshedProviders);
    ASSERT_EQ(snapshot.calendar.events.size(), 1u);
    EXPECT_FALSE(snapshot.calendar.events[0].meetingUrl);
    EXPECT_FALSE(snapshot.calendar.connections[0].lastSyncedAtMs);
    // Absent optionals are left out when encoding; a key written as null would make `contains`
    // true and fail these checks.
    const auto reencoded = snapshot.calendar.events[0].toJson();
    EXPECT_FALSE(reencoded.contains("meetingUrl"));
    EXPECT_FALSE(reencoded.contains("filingRef"));
    // The two events differ in `filingRef` alone, which proves that equality takes this field into
    // account.
    CaptureCloudCalendarEvent changed = snapshot.calendar.events[0];
    changed.filingRef = "c:x";
    EXPECT_NE(changed, snapshot.calendar.events[0]);

    // Each text lacks one required part: the calendar, then the events list, then the connection's
    // `stale` flag. All of them must throw rather than fall back to a default.
    for (const char* bad : {R"({"protocolVersion":1,"installId":"i","accountId":"a","fetchedAt":1})",
                            R"({"protocolVersion":1,"installId":"i","accountId":"a","fetchedAt":1,"calendar":{"connections":[]}})",
                            R"({"protocolVersion":1,"installId":"i","accountId":"a","fetchedAt":1,"calendar":{"connections":[{"provider":"p","state":"s"}],"events":[]}})"}) {
        EXPECT_THROW(CaptureCloudCalendarSnapshot::fromJson(json::parse(bad)), CaptureFoundation::JsonDecodingError) << bad;
    }
    // The wire spelling is `event_start`; the enumerator's own spelling is not accepted and gives
    // an empty result.
    EXPECT_EQ(fromString("event_start", static_cast<Intent*>(nullptr)), Intent::eventStart);
    EXPECT_EQ(fromString("eventStart", static_cast<Intent*>(nullptr)), std::nullopt);
}

TEST(CaptureCloudCalendarClientTests, IntentPayloadsDifferOnlyInTheirTag) {
    CaptureCloudCalendarRequest request{"install", 1, -5, "nonce", Intent::foreground};
    std::vector<std::vector<std::string>> payloads;
    for (const Intent intent : {Intent::foreground, Intent::imminent, Intent::eventStart}) {
        request.intent = intent;
        payloads.push_back(linesOf(request.signingPayload()));
        EXPECT_EQ(payloads.back().size(), 5u);
    }
    EXPECT_EQ(payloads[0][0], deployment::kCalendarRefreshDomainTag);
    EXPECT_EQ(payloads[1][0], deployment::kCalendarImminentDomainTag);
    EXPECT_EQ(payloads[2][0], deployment::kCalendarEventStartDomainTag);
    EXPECT_EQ(payloads[0][3], "-5");
    for (size_t line = 1; line < 5; ++line) {
        EXPECT_EQ(payloads[0][line], payloads[1][line]);
        EXPECT_EQ(payloads[0][line], payloads[2][line]);
    }
}

TEST(CaptureCloudCalendarClientTests, StatusTable) {
    struct Row {
        std::string kind;
        int64_t status;
        std::string expected;
        size_t sends;
    };
    // Success means exactly 200: a 201 with a valid body still counts as unavailable. Imminent
    // with 400 is left out because it sends a second request, which the next test follows.
    const std::vector<Row> rows{
        {"foreground", 200, "ok", 1},
        {"foreground", 400, "CaptureCloudCalendarError.unavailable", 1},
        {"eventStart", 400, "CaptureCloudCalendarError.unavailable", 1},
        {"imminent", 401, "CaptureCloudCalendarError.unauthorized", 1},
        {"foreground", 403, "CaptureCloudCalendarError.unauthorized", 1},
        {"eventStart", 201, "CaptureCloudCalendarError.unavailable", 1},
        {"imminent", 503, "CaptureCloudCalendarError.unavailable", 1},
    };
    for (const Row& row : rows) {
        // Each row gets a new bench, so neither recorded requests nor a refusal window carry over
        // from the row before.
        CalendarBench bench;
        bench.sender->replies = {reply(row.status, bench.snapshot())};
        EXPECT_EQ(bench.refresh(row.kind), row.expected) << row.kind << " " << row.status;
        EXPECT_EQ(bench.sender->requests.size(), row.sends);
        EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/calendar/refresh");
        const std::optional<std::string> intent = bench.sentIntent(0);
        // Foreground is sent with no intent key at all, while the other two name themselves.
        EXPECT_EQ(intent, row.kind == "foreground" ? std::nullopt
                          : row.kind == "imminent" ? std::optional<std::string>("imminent")
                                                   : std::optional<std::string>("event_start"));
    }
    CalendarBench bench;
    // A 200 is not enough by itself. A snapshot for another install id is an invalid response,
    // while broken JSON surfaces as the decoding error itself and is not turned into a calendar
    // error.
    bench.sender->replies = {reply(200, bench.snapshot("other")), reply(200, "{nope")};
    EXPECT_EQ(bench.refresh("foreground"), "CaptureCloudCalendarError.invalidResponse");
    EXPECT_EQ(bench.refresh("foreground"), "decodingError");
}

TEST(CaptureCloudCalendarClientTests, RefusedImminentIntentFallsBackAndOpensATenMinuteWindow) {
    // The reporter is installed process-wide, so the test replaces it with an empty one at its end
    // to keep later tests from writing to this recorder.
    auto recorder = std::make_shared<StageRecorder>("calendar_refresh");
    CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(recorder));
    CalendarBench bench;
    // Both replies are used up by one call: the 400 refuses the imminent intent, and the 200
    // answers the foreground request sent in its place.
    bench.sender->replies = {reply(400), reply(200, bench.snapshot())};
    EXPECT_EQ(bench.refresh("imminent"), "ok");
    ASSERT_EQ(bench.sender->requests.size(), 2u);
    EXPECT_EQ(bench.sentIntent(0), "imminent");
    EXPECT_EQ(bench.sentIntent(1), std::nullopt);
    // The fallback is a newly built and signed request, not the first one with its intent removed,
    // so its nonce must differ.
    EXPECT_NE(bench.sender->body(0)["requestNonce"], bench.sender->body(1)["requestNonce"]);
    EXPECT_EQ(recorder->details(), std::vector<std::string>{"result=intent_rejected kind=imminent fallback=foreground"});

    // Inside the window: ordinary, even when it fails; the window stays.
    bench.now->store(kNow + 600'000 - 1);
    // The clock now stands at 599,999 ms after the refusal, the last millisecond in which the
    // intent is still withheld.
    bench.sender->replies = {reply(503)};
    EXPECT_EQ(bench.refresh("imminent"), "CaptureCloudCalendarError.unavailable");
    EXPECT_EQ(bench.sentIntent(2), std::nullopt);
    // Event-start refreshes neither read nor change it.
    bench.sender->replies = {reply(400)};
    // This is request index 3. Had this 400 or the earlier 503 restarted the window, the imminent
    // refresh below would go out without its intent.
    EXPECT_EQ(bench.refresh("eventStart"), "CaptureCloudCalendarError.unavailable");
    // At its end the intent is tried again.
    bench.now->store(kNow + 600'000);
    bench.sender->replies = {reply(200, bench.snapshot())};
    // The end is exclusive: at exactly 600,000 ms after the refusal the window is already over, so
    // request index 4 carries the intent again.
    EXPECT_EQ(bench.refresh("imminent"), "ok");
    EXPECT_EQ(bench.sentIntent(4), "imminent");
    // Still one entry: only the refused intent was logged, not the ordinary refreshes that the
    // window caused.
    EXPECT_EQ(recorder->details().size(), 1u);

    // A refusal of another kind opens no window.
    bench.sender->replies = {reply(401), reply(200, bench.snapshot())};
    // A 401 ends the call at once with no fallback, so it takes only request index 5. The next
    // call is index 6 and still carries the intent, which shows that no window was opened.
    EXPECT_EQ(bench.refresh("imminent"), "CaptureCloudCalendarError.unauthorized");
    EXPECT_EQ(bench.refresh("imminent"), "ok");
    EXPECT_EQ(bench.sentIntent(6), "imminent");
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
}

TEST(CaptureCloudCalendarClientTests, ALoaderWithOnlyTheOrdinaryRefreshServesAllThree) {
    // Overrides only the ordinary refresh, so the other two calls run the interface's default
    // implementations.
    class OrdinaryOnly final : public CaptureCloudCalendarLoading {
    public:
        int calls = 0;
        awaitable<CaptureCloudCalendarSnapshot> refreshCalendar() override {
            ++calls;
            co_return CaptureCloudCalendarSnapshot{};
        }
    };
    CaptureTestRuntime runtime;
    OrdinaryOnly loader;
    auto task = runtime.spawn([&]() -> awaitable<void> {
        (void)co_await loader.refreshCalendar();
        (void)co_await loader.refreshCalendarWhileImminent();
        (void)co_await loader.refreshCalendarForEventStart();
    });
    runtime.runUntilIdle();
    EXPECT_TRUE(task.isFinished());
    // One direct call plus one from each default gives 3; a default that did not forward to
    // `refreshCalendar` would leave the count lower.
    EXPECT_EQ(loader.calls, 3);
}

}  // namespace
