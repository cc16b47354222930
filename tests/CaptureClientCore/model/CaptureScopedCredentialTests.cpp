/*
 * Tests whether a scoped credential answers the challenge it was requested for, whether a
 * companion panel address belongs to a meeting, and how the credential is read from and written to
 * JSON. The helper functions build a challenge and a credential that match, and each case changes
 * as little as it needs from that pair. Time and installation id are passed in as arguments, so
 * the results don't depend on a clock or on the machine. The address rules tested on their own
 * also show up in the fit table, where a bad panel address makes the credential unfit.
 */
#include "CaptureClientCore/model/CaptureScopedCredential.h"

#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <functional>

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
namespace json = CaptureFoundation::json;

// A fixed time in the same unit as expiresAt, so expiry can be tested to a single step on either
// side.
constexpr int64_t kNow = 1'700'000'000'000;
const std::string kInstall = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kLocator = "google_meet:abcdefghijklmnopqrstuvwxyz012345";

// Agrees with credential() in host, meeting, session, installation and protocol version, and
// leaves its optional parts unset.
CaptureScopedCredentialChallenge challenge() {
    return {"host-1", "meet-1", "sess-1", kInstall, 1, std::nullopt, std::nullopt};
}

// Expires one step after kNow, the closest expiry that still fits: the table refuses a credential
// whose expiry equals kNow.
CaptureScopedCredential credential() {
    return {"token", "host-1", "meet-1", "sess-1", kInstall, 1, {"stream", "handshake"}, kNow + 1,
            std::nullopt, std::nullopt, std::nullopt};
}

// The default id is long enough to pass; the table passes "short" to get a binding that is refused
// for its id.
CaptureMeetingObserverBinding binding(std::string id = "binding_0123456789") {
    return {std::move(id), MeetingObserverProvider::googleMeet, kLocator, false};
}

// Starts each row from a matching pair and applies one change, so a false result can be traced to
// that change.
TEST(CaptureScopedCredentialTests, ValidationTable) {
    using Change = std::function<void(CaptureScopedCredential&, CaptureScopedCredentialChallenge&, std::string&)>;
    struct Case {
        const char* name;
        // Receives all three inputs by reference, so a row can alter the credential, the
        // challenge, our own installation id or a combination of them.
        Change change;
        bool fits;
    };
    // The optional parts follow different rules. A binding must be on both sides or on neither,
    // and equal. A panel address may be on the credential alone, but one in the challenge must be
    // matched by the credential. Operations need "stream" and "handshake" in exact case; extra
    // ones and another order do no harm.
    const Case cases[] = {
        {"matching credential", [](auto&, auto&, auto&) {}, true},
        {"other host", [](auto& c, auto&, auto&) { c.hostId = "host-2"; }, false},
        {"other meeting", [](auto& c, auto&, auto&) { c.meetingId = "meet-2"; }, false},
        {"other session", [](auto& c, auto&, auto&) { c.sessionId = "Sess-1"; }, false},
        {"installation other than ours", [](auto&, auto&, auto& install) { install = "other"; }, false},
        {"challenge for another installation", [](auto&, auto& ch, auto&) { ch.installId = "other"; }, false},
        {"credential and challenge agree on another installation",
         [](auto& c, auto& ch, auto&) {
             // Credential and challenge now agree with each other but not with our own
             // installation id, which shows that the id is compared with all of them.
             c.installId = "other";
             ch.installId = "other";
         },
         false},
        {"other protocol version", [](auto& c, auto&, auto&) { c.protocolVersion = 2; }, false},
        {"expires now", [](auto& c, auto&, auto&) { c.expiresAt = kNow; }, false},
        {"expired", [](auto& c, auto&, auto&) { c.expiresAt = kNow - 1; }, false},
        {"empty token", [](auto& c, auto&, auto&) { c.accessToken.clear(); }, false},
        {"no stream", [](auto& c, auto&, auto&) { c.allowedOperations = {"handshake"}; }, false},
        {"no handshake", [](auto& c, auto&, auto&) { c.allowedOperations = {"stream", "stop"}; }, false},
        {"operation in other case", [](auto& c, auto&, auto&) { c.allowedOperations = {"Stream", "handshake"}; }, false},
        {"extra operations", [](auto& c, auto&, auto&) { c.allowedOperations = {"stop", "handshake", "stream"}; }, true},
        {"equal valid bindings",
         [](auto& c, auto& ch, auto&) {
             c.observerBinding = binding();
             ch.observerBinding = binding();
         },
         true},
        {"challenge binding only", [](auto&, auto& ch, auto&) { ch.observerBinding = binding(); }, false},
        {"credential binding only", [](auto& c, auto&, auto&) { c.observerBinding = binding(); }, false},
        {"equal bindings with short id",
         [](auto& c, auto& ch, auto&) {
             // The two bindings are equal here, so what gets refused is the binding itself:
             // equality doesn't replace validation.
             c.observerBinding = binding("short");
             ch.observerBinding = binding("short");
         },
         false},
        {"bindings differ in mute",
         [](auto& c, auto& ch, auto&) {
             c.observerBinding = binding();
             ch.observerBinding = binding();
             // One differing flag is enough to make the bindings unequal, even though both are
             // valid.
             ch.observerBinding->initialMicrophoneMuted = true;
         },
         false},
        {"credential panel, challenge none",
         [](auto& c, auto&, auto&) { c.companionPanelUrl = "https://app.example.com/m/meet-1"; }, true},
        {"credential panel for another meeting",
         [](auto& c, auto&, auto&) { c.companionPanelUrl = "https://app.example.com/m/meet-2"; }, false},
        {"credential panel over http",
         [](auto& c, auto&, auto&) { c.companionPanelUrl = "http://app.example.com/m/meet-1"; }, false},
        {"credential panel surrounded by white space",
         [](auto& c, auto&, auto&) { c.companionPanelUrl = "  https://app.example.com/m/meet-1\n"; }, true},
        {"both panels equal",
         [](auto& c, auto& ch, auto&) {
             c.companionPanelUrl = "https://app.example.com/m/meet-1";
             ch.companionPanelUrl = "https://app.example.com/m/meet-1";
         },
         true},
        {"panels differ by trailing white space",
         [](auto& c, auto& ch, auto&) {
             // The two addresses are compared as written. A lone credential address with white
             // space around it fits, but here the extra space makes the texts differ and the pair
             // is refused.
             c.companionPanelUrl = "https://app.example.com/m/meet-1";
             ch.companionPanelUrl = "https://app.example.com/m/meet-1 ";
         },
         false},
        {"challenge panel, credential none",
         [](auto&, auto& ch, auto&) { ch.companionPanelUrl = "https://app.example.com/m/meet-1"; }, false},
        {"both panels equal but invalid",
         [](auto& c, auto& ch, auto&) {
             // Equal on both sides but ending in a slash, which the address check refuses, so
             // agreement doesn't help here either.
             c.companionPanelUrl = "https://app.example.com/m/meet-1/";
             ch.companionPanelUrl = "https://app.example.com/m/meet-1/";
         },
         false},
    };
    for (const auto& c : cases) {
        // Fresh copies for each row, since the change function modifies them in place; kInstall
        // itself is const and couldn't be passed to it.
        auto cred = credential();
        auto ch = challenge();
        auto install = kInstall;
        c.change(cred, ch, install);
        EXPECT_EQ(cred.fits(ch, install, kNow), c.fits) << c.name;
    }
}

// The path must be "/m/" followed by the meeting id in percent-encoded form, compared as encoded
// text. For id "a/b" the address has to contain "a%2Fb"; a plain slash fails, and so does "%2f"
// with a lower-case digit. Host and port are free, and the scheme must be https in either letter
// case. User information, a query, a fragment or a trailing slash is refused, even an empty query.
// White space is trimmed at the ends but not accepted inside, and an empty meeting id never
// matches.
TEST(CaptureScopedCredentialTests, CompanionPanelAddressTable) {
    struct Case {
        const char* text;
        const char* meetingId;
        bool expected;
    };
    const Case cases[] = {
        {"https://app.example.com/m/meet-1", "meet-1", true},
        {"https://other.example.org:8443/m/meet-1", "meet-1", true},
        {"HTTPS://app.example.com/m/meet-1", "meet-1", true},
        {"https://app.example.com/m/a%2Fb", "a/b", true},
        {"https://app.example.com/m/a%2fb", "a/b", false},
        {"https://app.example.com/m/a/b", "a/b", false},
        {"https://app.example.com/m/a%20b", "a b", true},
        {"https://app.example.com/m/caf%C3%A9", "caf\xC3\xA9", true},
        {"https://app.example.com/m/a:b@c", "a:b@c", true},
        {"https://app.example.com/m/meet-1/", "meet-1", false},
        {"https://app.example.com/m/meet-1?", "meet-1", false},
        {"https://app.example.com/m/meet-1?x=1", "meet-1", false},
        {"https://app.example.com/m/meet-1#top", "meet-1", false},
        {"https://user@app.example.com/m/meet-1", "meet-1", false},
        {"https://user:pw@app.example.com/m/meet-1", "meet-1", false},
        {"http://app.example.com/m/meet-1", "meet-1", false},
        {"wss://app.example.com/m/meet-1", "meet-1", false},
        {"https:///m/meet-1", "meet-1", false},
        {"https://app.example.com/m/meet-1", "", false},
        {"https://app.example.com/x/meet-1", "meet-1", false},
        {"\t https://app.example.com/m/meet-1 \r\n", "meet-1", true},
        {"https://app.example.com/m/meet 1", "meet 1", false},
        {"not a url", "meet-1", false},
        {"", "meet-1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCompanionPanelAddress(c.text, c.meetingId), c.expected) << c.text << " / " << c.meetingId;
    }
}

// Unset optionals must be missing from the output, not written as null, while the reader accepts
// both forms.
TEST(CaptureScopedCredentialTests, JsonRoundTripsAndLeavesAbsentOptionalsOut) {
    auto minimal = credential();
    auto encoded = minimal.toJson();
    EXPECT_FALSE(encoded.contains("meetingTitle"));
    EXPECT_FALSE(encoded.contains("companionPanelUrl"));
    EXPECT_FALSE(encoded.contains("observerBinding"));
    EXPECT_EQ(encoded["allowedOperations"], json::parse(R"(["stream","handshake"])"));
    EXPECT_EQ(CaptureScopedCredential::fromJson(encoded), minimal);

    auto full = credential();
    full.meetingTitle = "Weekly";
    full.companionPanelUrl = "https://app.example.com/m/meet-1";
    full.observerBinding = binding();
    // Passes through encoded text and not just the in-memory value, so the writer and the parser
    // are part of the round trip.
    EXPECT_EQ(CaptureScopedCredential::fromJson(json::parse(json::encode(full.toJson()))), full);

    // Nulls for the three optionals decode to the same credential as leaving them out, and an
    // unfamiliar key is ignored.
    auto withNulls = encoded;
    withNulls["meetingTitle"] = nullptr;
    withNulls["companionPanelUrl"] = nullptr;
    withNulls["observerBinding"] = nullptr;
    withNulls["unknown"] = "ignored";
    EXPECT_EQ(CaptureScopedCredential::fromJson(withNulls), minimal);
}

// Goes through the required fields, then tries values of the wrong type in otherwise complete
// objects.
TEST(CaptureScopedCredentialTests, RefusesMissingOrMistypedFields) {
    for (const char* key : {"accessToken", "hostId", "meetingId", "sessionId", "installId", "protocolVersion",
                            "allowedOperations", "expiresAt"}) {
        auto object = credential().toJson();
        object.erase(key);
        EXPECT_THROW(CaptureScopedCredential::fromJson(object), JsonDecodingError) << key;
        // Puts the key just erased back with a null, so absence and null are both tested on the
        // same object.
        object[key] = nullptr;
        EXPECT_THROW(CaptureScopedCredential::fromJson(object), JsonDecodingError) << key;
    }
    auto object = credential().toJson();
    // The digits would make a valid number, but a string isn't converted.
    object["expiresAt"] = "1700000000001";
    EXPECT_THROW(CaptureScopedCredential::fromJson(object), JsonDecodingError);
    object = credential().toJson();
    // A single element of the wrong type refuses the whole list; the bad entry isn't skipped.
    object["allowedOperations"] = json::parse(R"(["stream", 1])");
    EXPECT_THROW(CaptureScopedCredential::fromJson(object), JsonDecodingError);
    object = credential().toJson();
    // The binding may be absent or null, but one that is present and can't be decoded fails the
    // whole credential.
    object["observerBinding"] = json::parse(R"({"bindingId":"b","provider":"zoom","locator":"l"})");
    EXPECT_THROW(CaptureScopedCredential::fromJson(object), JsonDecodingError);
}

// Equality depends on the order of the operations, although the fit check above accepts them in
// any order. Code that compares credentials to detect a change will see a reordered list as
// different.
TEST(CaptureScopedCredentialTests, OperationsCompareAsAnOrderedList) {
    auto a = credential();
    auto b = credential();
    b.allowedOperations = {"handshake", "stream"};
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace CaptureClientCore
