// Meeting start: the records' forms and payloads, the options and intent
// calls with their checks, cancellation, and the failure reasons.

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/webapi/CaptureMeetingStartClient.h"
#include "CaptureClientCore/webapi/CaptureMeetingStartFailureReason.h"
#include "tests/CaptureClientCore/webapi/HandoffClientTestSupport.h"

namespace {

using namespace CaptureHandoffClientTestSupport;
using CaptureCapability::CaptureAppLanguage;
using Intent = CaptureMeetingStartIntent;

// Checks how a meeting-start client asks for its options, registers an intent and reports
// failures. The helpers build valid options and an intent from them, and each test then changes
// one part to see which check reacts. The client tests put a scripted reply in the bench's sender,
// run the call on the bench's runtime, then compare the error, the request path and the signature.
// That signature is verified against a payload rebuilt by the test, so the JSON body and the
// signed lines have to agree. Replies must be in place before the call starts.
const std::string kRef43 = "abcdefghijABCDEFGHIJ0123456789_-abcdefghijk";

// Gives a baseline that passes the client's checks: protocol 1, a filled account, and two
// different languages that are both in the supported list. The installation is a parameter because
// the client refuses options or intents that carry another installation's id, so bench tests have
// to pass the bench's own.
CaptureMeetingStartOptions optionsFor(const std::string& installId) {
    CaptureMeetingStartOptions options;
    options.protocolVersion = 1;
    options.installId = installId;
    options.accountId = "account-1";
    options.installationUpdatedAt = 100;
    options.serverTime = kNow;
    options.supportedLanguages = {"en", "ja", "fr"};
    options.languageA = "en";
    options.languageB = "ja";
    return options;
}

// Builds an intent with a fixed id, time and language pair, so two calls with the same arguments
// sign the same payload. The tests rely on this when they compare a payload with that of a plain
// intent.
Intent intentFor(const CaptureMeetingStartOptions& options, std::optional<Intent::Observer> observer = std::nullopt,
                 std::optional<std::string> meetUrl = std::nullopt, std::optional<std::string> title = std::nullopt,
                 std::optional<std::string> filingRef = std::nullopt) {
    return Intent(options, "intent-1", kNow, "en", "ja", std::move(observer), std::move(meetUrl), std::nullopt,
                  std::move(title), filingRef);
}

// The payload comes in two forms that differ in their first line. With an observer alone it has 14
// lines, and a title or a meeting link extends it to 17. A value's position is fixed, so an absent
// one leaves an empty line instead of moving the later ones up.
TEST(CaptureMeetingStartClientTests, IntentFormsAndPayloads) {
    const CaptureMeetingStartOptions options = optionsFor("install-1");
    const Intent::Observer observer(sampleBinding(true));
    EXPECT_EQ(observer.provider, "zoom");

    const Intent bound = intentFor(options, observer);
    EXPECT_EQ(bound.kind, "observer");
    auto lines = linesOf(bound.signingPayload());
    // The count must hold before the indexed reads below, so this is an ASSERT that stops the test
    // instead of letting it read past the end.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], deployment::kStartIntentDomainTag);
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[11], "zoom");
    EXPECT_EQ(lines[12], sampleBinding().locator);
    EXPECT_EQ(lines[13], "1");

    const Intent titled = intentFor(options, std::nullopt, std::nullopt, "Weekly");
    EXPECT_EQ(titled.kind, "ordinary");
    lines = linesOf(titled.signingPayload());
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], deployment::kStartIntentDetailDomainTag);
    // Six lines follow index 10. The first three are the observer's places, empty because this
    // intent has none, and the title comes last at index 16.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 11, lines.end()),
              (std::vector<std::string>{"", "", "", "", "", "Weekly"}));
    // An empty link still selects the longer form: what counts is that the value is present, not
    // that it has text.
    EXPECT_EQ(linesOf(intentFor(options, std::nullopt, std::string("")).signingPayload()).size(), 17u);

    CaptureMeetingStartOptions revoked = options;
    // Zero is a real revocation time here. It has to sign as "0", since an empty line would read
    // the same as an installation that was not revoked.
    revoked.installationRevokedAt = 0;
    EXPECT_EQ(linesOf(intentFor(revoked).signingPayload())[7], "0");

    // A title with a line break could stand for further lines: refused.
    EXPECT_THROW((void)intentFor(options, std::nullopt, std::nullopt, "a\nb").signingPayload(), CaptureSigningPayloadError);
}

// A filing reference is kept when it has the exact prefix "ek:" or "c:" followed by 43 characters
// from letters, digits, "_" and "-". Anything else is dropped without an error, and the intent
// goes on as if no reference had been given.
TEST(CaptureMeetingStartClientTests, FilingReferencesAreKeptOnlyWhenValid) {
    const CaptureMeetingStartOptions options = optionsFor("install-1");
    EXPECT_EQ(intentFor(options, std::nullopt, std::nullopt, std::nullopt, "ek:" + kRef43).filingRef, "ek:" + kRef43);
    EXPECT_EQ(intentFor(options, std::nullopt, std::nullopt, std::nullopt, "c:" + kRef43).filingRef, "c:" + kRef43);
    // In order: 42 characters, 44 characters, three texts of the right length that end in a
    // character outside the set, one that reaches 43 bytes only because "é" takes two in UTF-8 (41
    // + 2), and two prefixes in capitals.
    for (const std::string& bad : {"c:" + kRef43.substr(1), "c:" + kRef43 + "a", "c:" + kRef43.substr(1) + "=",
                                   "c:" + kRef43.substr(1) + "+", "c:" + kRef43.substr(1) + "/",
                                   "c:" + kRef43.substr(2) + "é", "C:" + kRef43, "EK:" + kRef43}) {
        const Intent intent = intentFor(options, std::nullopt, std::nullopt, std::nullopt, bad);
        EXPECT_FALSE(intent.filingRef) << bad;
        // The dropped reference must leave no trace in the signed text either, or the signature
        // would cover a value that the intent no longer holds.
        EXPECT_EQ(intent.signingPayload(), intentFor(options).signingPayload());
    }
}

// Decoding accepts a null revocation time and two missing keys. It also accepts "en" for both
// languages, a pair that loadOptions refuses, so the language check belongs to the client and not
// to fromJson.
TEST(CaptureMeetingStartClientTests, OptionsDecodeWithoutTheirOptionalKeys) {
    const auto options = CaptureMeetingStartOptions::fromJson(json::parse(
        R"({"protocolVersion":1,"installId":"i","accountId":"a","installationUpdatedAt":1,"installationRevokedAt":null,"serverTime":2,"supportedLanguages":["en"],"languageA":"en","languageB":"en"})"));
    EXPECT_FALSE(options.installationRevokedAt);
    EXPECT_FALSE(options.acceptsFilingRef);
    EXPECT_FALSE(options.startRefusal);
    EXPECT_EQ(CaptureMeetingStartOptions::fromJson(options.toJson()), options);
}

// The client is created by a member initializer, which runs after the Bench base is complete, so
// the runtime, signer and sender it takes already exist. The clock is read anew at each call, so
// the client follows the bench's time when a test moves it.
struct StartBench : Bench {
    std::shared_ptr<CaptureMeetingStartClient> client = CaptureMeetingStartClient::create(
        runtime, base, signer, sender, [clock = now]() { return clock->load(); });
};

TEST(CaptureMeetingStartClientTests, LoadOptionsTable) {
    // A row changes the baseline options before they are encoded as the reply. The expected text
    // is what caseOf makes of the task's error, with "ok" standing for no error.
    struct Row {
        const char* name;
        int64_t status;
        std::function<void(CaptureMeetingStartOptions&)> change;
        std::string expected;
    };
    const auto same = [](CaptureMeetingStartOptions&) {};
    // Only status 200 leads to the body being accepted; even 201 with valid options counts as
    // unavailable. 401 and 403 both become unauthorized. A refusal or a revocation time inside
    // valid options is no error: it reaches the caller as data. The last rows break one check
    // each, for example "de", which is not among "en", "ja" and "fr".
    const std::vector<Row> rows{
        {"accepted", 200, same, "ok"},
        {"refusal returned as data", 200, [](auto& o) { o.startRefusal = "plan_limit"; o.installationRevokedAt = 5; }, "ok"},
        {"201", 201, same, "CaptureMeetingStartError.unavailable"},
        {"401", 401, same, "CaptureMeetingStartError.unauthorized"},
        {"403", 403, same, "CaptureMeetingStartError.unauthorized"},
        {"404", 404, same, "CaptureMeetingStartError.unavailable"},
        {"429", 429, same, "CaptureMeetingStartError.unavailable"},
        {"503", 503, same, "CaptureMeetingStartError.unavailable"},
        {"other installation", 200, [](auto& o) { o.installId = "other"; }, "CaptureMeetingStartError.invalidResponse"},
        {"protocol 2", 200, [](auto& o) { o.protocolVersion = 2; }, "CaptureMeetingStartError.invalidResponse"},
        {"empty account", 200, [](auto& o) { o.accountId.clear(); }, "CaptureMeetingStartError.invalidResponse"},
        {"equal languages", 200, [](auto& o) { o.languageB = "en"; }, "CaptureMeetingStartError.invalidResponse"},
        {"unsupported language", 200, [](auto& o) { o.languageB = "de"; }, "CaptureMeetingStartError.invalidResponse"},
    };
    for (const Row& row : rows) {
        StartBench bench;
        CaptureMeetingStartOptions options = optionsFor(bench.installId);
        row.change(options);
        bench.sender->replies = {reply(row.status, Bench::text(options.toJson()))};
        CaptureMeetingStartOptions received;
        auto task = bench.start([&]() -> awaitable<void> { received = co_await bench.client->loadOptions(); });
        EXPECT_EQ(caseOf(task.error()), row.expected) << row.name;
        if (row.expected == "ok") {
            EXPECT_EQ(received, options) << row.name;
        }
        // The request is checked for failing rows too, because it was sent before the reply could
        // be judged.
        const auto body = bench.sender->body(0);
        EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/start/options");
        // The client picks the time and the nonce itself, so they are read back from the sent
        // body. The payload rebuilt from them must match the signature; a body that differed from
        // what was signed would fail here.
        CaptureMeetingStartOptionsRequest request{bench.installId, 1, json::required<int64_t>(body, "requestedAt"),
                                                  json::required<std::string>(body, "requestNonce")};
        EXPECT_TRUE(signatureVerifies(bench, body, request.signingPayload())) << row.name;
    }
    StartBench bench;
    // Valid JSON of the wrong shape, an array where an object is needed, surfaces as the client's
    // own error and not as a decoding exception.
    bench.sender->replies = {reply(200, "[]")};
    EXPECT_EQ(caseOf(bench.start([&]() -> awaitable<void> { (void)co_await bench.client->loadOptions(); }).error()),
              "CaptureMeetingStartError.invalidResponse");
}

TEST(CaptureMeetingStartClientTests, RegisterIntentTable) {
    // The receipt is made from the intent inside the test, so a row can echo its id and place the
    // expiry relative to its request time.
    struct Row {
        const char* name;
        std::function<CaptureMeetingStartReceipt(const Intent&)> receipt;
        std::string expected;
    };
    // The receipt must name the same intent and expire strictly after the request: requestedAt + 1
    // passes, while requestedAt itself is refused.
    const std::vector<Row> rows{
        {"accepted", [](const Intent& i) { return CaptureMeetingStartReceipt{i.intentId, i.requestedAt + 1}; }, "ok"},
        {"expires at the request", [](const Intent& i) { return CaptureMeetingStartReceipt{i.intentId, i.requestedAt}; },
         "CaptureMeetingStartError.invalidResponse"},
        {"other intent", [](const Intent& i) { return CaptureMeetingStartReceipt{"other", i.requestedAt + 9}; },
         "CaptureMeetingStartError.invalidResponse"},
    };
    // Each receipt runs with and without a revocation time, since registering is expected to work
    // for both and only the body and the payload differ.
    for (const bool revoked : {false, true}) {
        for (const Row& row : rows) {
            StartBench bench;
            CaptureMeetingStartOptions options = optionsFor(bench.installId);
            if (revoked) options.installationRevokedAt = 42;
            const Intent intent = intentFor(options, Intent::Observer(sampleBinding(false)), "https://zoom.us/j/1",
                                            "Title", "c:" + kRef43);
            bench.sender->replies = {reply(200, Bench::text(row.receipt(intent).toJson()))};
            auto task = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->registerIntent(intent); });
            EXPECT_EQ(caseOf(task.error()), row.expected) << row.name;
            const auto body = bench.sender->body(0);
            EXPECT_EQ(bench.sender->requests[0].url.path, "/api/capture/start/intent");
            // The key has to be sent even without a revocation, then with a null value, so a
            // missing key and a null one are told apart here.
            ASSERT_TRUE(body.contains("installationRevokedAt"));
            EXPECT_EQ(body["installationRevokedAt"].is_null(), !revoked);
            EXPECT_EQ(body["observer"]["provider"], "zoom");
            EXPECT_EQ(body["filingRef"], "c:" + kRef43);
            // The observer decides the kind, even though this intent also carries a link and a
            // title.
            EXPECT_EQ(body["kind"], "observer");
            EXPECT_TRUE(signatureVerifies(bench, body, intent.signingPayload()));
        }
    }
    // An intent of another installation or protocol is refused before sending.
    for (const auto& change : std::vector<std::function<void(CaptureMeetingStartOptions&)>>{
             [](auto& o) { o.installId = "other"; }, [](auto& o) { o.protocolVersion = 2; }}) {
        StartBench bench;
        CaptureMeetingStartOptions options = optionsFor(bench.installId);
        change(options);
        const Intent intent = intentFor(options);
        EXPECT_EQ(caseOf(bench.start([&]() -> awaitable<void> { (void)co_await bench.client->registerIntent(intent); })
                             .error()),
                  "CaptureMeetingStartError.invalidResponse");
        // The error alone could also come from a bad reply. The empty request list shows that the
        // check ran before anything was sent.
        EXPECT_TRUE(bench.sender->requests.empty());
    }
}

TEST(CaptureMeetingStartClientTests, CancellationBeforeAndDuringTheRequest) {
    {
        StartBench bench;
        const Intent intent = intentFor(optionsFor(bench.installId));
        // Spawning only queues the task. The cancel comes before the runtime runs it, so the
        // request must not go out at all.
        auto task = bench.runtime.spawn([&]() -> awaitable<void> { (void)co_await bench.client->registerIntent(intent); });
        task.cancel();
        bench.runtime.runUntilIdle();
        EXPECT_EQ(caseOf(task.error()), "cancelled");
        EXPECT_TRUE(bench.sender->requests.empty());
    }
    {
        // A 200 arriving after the cancel is dropped: no options.
        StartBench bench;
        // The reply is valid but due only after 100 units of bench time, which leaves the request
        // open when the cancel arrives. Advancing by 100 then delivers it.
        bench.sender->replies = {reply(200, Bench::text(optionsFor(bench.installId).toJson()), 100)};
        auto task = bench.start([&]() -> awaitable<void> { (void)co_await bench.client->loadOptions(); });
        task.cancel();
        bench.runtime.advance(100);
        EXPECT_EQ(caseOf(task.error()), "cancelled");
    }
}

TEST(CaptureMeetingStartClientTests, FailureReasons) {
    using Reason = CaptureMeetingStartFailureReason;
    for (const Reason& reason : Reason::allCases()) {
        EXPECT_EQ(Reason::fromRawValue(reason.rawValue()), reason) << reason.rawValue();
    }
    EXPECT_EQ(Reason::fromRawValue("lobby_gone"), Reason(Reason::lobbyGone));
    // Lookup is exact: a capital letter, a space in place of the underscore and an empty text all
    // give no reason instead of a default one.
    for (const char* text : {"Lobby_gone", "lobby gone", ""}) EXPECT_EQ(Reason::fromRawValue(text), std::nullopt) << text;

    // An absent provider is logged as "none", which differs from the "_" of an empty one below.
    EXPECT_EQ(Reason(Reason::documentLost).logDetail(std::nullopt, "page"),
              "event=failed reason=document_lost provider=none surface=page");
    EXPECT_EQ(Reason(Reason::failed).logDetail("zoom", "desktop"), "event=failed reason=failed provider=zoom surface=desktop");
    // Outside texts stay one field each (an empty one reads as "_").
    EXPECT_EQ(Reason(Reason::failed).logDetail("zoom x=1", "a\nreason=forged"),
              "event=failed reason=failed provider=zoom_x_1 surface=a_reason_forged");
    EXPECT_EQ(Reason(Reason::failed).logDetail("", ""), "event=failed reason=failed provider=_ surface=_");

    // The message follows the language set for the duration of the callback, so it has to be read
    // inside it.
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, [] {
        EXPECT_EQ(Reason(Reason::lobbyGone).ownerMessage(), "文字起こしを始めるには、会議をもう一度開いてください。");
    });
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, [] {
        EXPECT_EQ(Reason(Reason::superseded).ownerMessage(), "Couldn\u2019t start the transcript. Please try again.");
        EXPECT_EQ(Reason(Reason::calendarMeetingNotFound).ownerMessage(),
                  "Kelbrin couldn't find this meeting in Chrome. Open it in Chrome, then press Start again.");
    });
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, [] {
        const std::string message = Reason(Reason::noForegroundAuthority).ownerMessage();
        // The escapes require no-break spaces (U+00A0) inside the quotation marks; ordinary spaces
        // in the message would not match.
        EXPECT_NE(message.find("\u00AB\u00A0D\u00E9marrer la transcription\u00A0\u00BB"), std::string::npos) << message;
        EXPECT_NE(Reason(Reason::noForegroundAuthority).ownerText().fr.find("« Démarrer la transcription »"),
                  std::string::npos);
    });
    // The hash is that of the raw value's text, so equal reasons hash alike.
    EXPECT_EQ(std::hash<Reason>()(Reason::failed), std::hash<std::string_view>()("failed"));
}

}  // namespace
