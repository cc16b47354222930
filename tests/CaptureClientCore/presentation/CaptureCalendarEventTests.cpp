/*
 * Checks how a calendar event is built from raw calendar fields and how it survives JSON. The
 * first test covers the search for a meeting link across location, URL field and notes. The next
 * two cover the JSON form from both sides: what is written and read back, and which malformed
 * inputs must throw. The last covers the text form of the authorization values and what counts as
 * the same event.
 */
#include "CaptureClientCore/presentation/CaptureCalendarEvent.h"

#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using Platform = CaptureMeetingPlatform;

constexpr const char* kZoom = "Room 4 / https://zoom.us/j/123456789";
constexpr const char* kMeet = "Join at meet.google.com/abc-defg-hij";
constexpr const char* kTeams = "https://teams.live.com/meet/9876543210";

TEST(CaptureCalendarEventTests, MeetingLinkFromLocationThenUrlThenNotes) {
    struct Case {
        const char* what;
        // The order matches the parameters of fromCalendarEntry(), notes before URL text, while
        // the search takes the URL text before the notes.
        std::optional<std::string> location, notes, urlText;
        std::optional<CaptureDetectedMeeting> expected;
    };
    // A field without a meeting link does not end the search. In the "notes last" case both the
    // room name and the example.com URL are passed over, and the Teams link in the notes is found.
    const Case cases[] = {
        {"location before notes", kZoom, kMeet, std::nullopt, CaptureDetectedMeeting{"https://zoom.us/j/123456789", Platform::zoom}},
        {"url field before notes", std::nullopt, kTeams, kMeet,
         CaptureDetectedMeeting{"https://meet.google.com/abc-defg-hij", Platform::googleMeet}},
        {"notes last", "Room 4", kTeams, "https://example.com/agenda",
         CaptureDetectedMeeting{"https://teams.live.com/meet/9876543210", Platform::teams}},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"empty texts", "", "", "", std::nullopt},
        {"no meeting links", "Room 4", "Bring slides", "https://example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto event = CaptureCalendarEvent::fromCalendarEntry("e1", "  ", 1000, 2000, false, c.location, c.notes,
                                                                   c.urlText, "c:ref");
        EXPECT_EQ(event.meeting, c.expected) << c.what;
        // An event counts as supported exactly when a link was found.
        EXPECT_EQ(event.isSupported(), c.expected.has_value()) << c.what;
        EXPECT_EQ(event.title, "  ") << c.what;  // stored unchanged
        EXPECT_EQ(event.filingRef, "c:ref") << c.what;
    }
}

TEST(CaptureCalendarEventTests, JsonRoundTrips) {
    const CaptureCalendarEvent bare("e1", "Standup", 1000, 2000, false, std::nullopt, std::nullopt);
    // Comparing the encoded text pins the key names and their order, and shows that an absent
    // meeting or filing reference is left out rather than written as null.
    EXPECT_EQ(json::encode(bare.toJson()), R"({"id":"e1","title":"Standup","startMs":1000,"endMs":2000,"isAllDay":false})");
    EXPECT_EQ(CaptureCalendarEvent::fromJson(bare.toJson()), bare);

    // The times cover a negative start and an end too large for 32 bits. Both must come back
    // exactly.
    const CaptureCalendarEvent full("e2", "Sync", -5, 9'000'000'000'000, true,
                                    CaptureDetectedMeeting{"https://zoom.us/j/123456789", Platform::zoom}, "c:x");
    const auto encoded = full.toJson();
    EXPECT_EQ(encoded["meeting"], json::parse(R"({"url":"https://zoom.us/j/123456789","platform":"zoom"})"));
    EXPECT_EQ(CaptureCalendarEvent::fromJson(json::parse(json::encode(encoded))), full);

    // On reading, null means the same as a missing key, and unknown keys such as "extra" are
    // ignored.
    auto nulls = json::parse(R"({"id":"e1","title":"Standup","startMs":1000,"endMs":2000,"isAllDay":false,)"
                             R"("meeting":null,"filingRef":null,"extra":[1]})");
    EXPECT_EQ(CaptureCalendarEvent::fromJson(nulls), bare);
}

TEST(CaptureCalendarEventTests, JsonDecodingFailures) {
    // Complete and valid, so each edit below is the single reason for its failure.
    const auto base = CaptureCalendarEvent("e1", "Standup", 1000, 2000, false,
                                           CaptureDetectedMeeting{"https://zoom.us/j/1", Platform::zoom}, "c:x")
                          .toJson();
    // Types are checked strictly: text or a fraction is no timestamp, and 0 is no boolean. The
    // optional fields may be absent, but when present they must be well formed.
    const std::vector<std::pair<const char*, std::function<void(CaptureFoundation::JsonValue&)>>> edits = {
        {"no isAllDay", [](auto& j) { j.erase("isAllDay"); }},
        {"no id", [](auto& j) { j.erase("id"); }},
        {"start as text", [](auto& j) { j["startMs"] = "1000"; }},
        {"start as fraction", [](auto& j) { j["startMs"] = 1000.5; }},
        {"all-day as number", [](auto& j) { j["isAllDay"] = 0; }},
        {"unknown platform", [](auto& j) { j["meeting"]["platform"] = "webex"; }},
        {"meeting without url", [](auto& j) { j["meeting"].erase("url"); }},
        {"filing reference as number", [](auto& j) { j["filingRef"] = 4; }},
    };
    for (const auto& [what, edit] : edits) {
        // Each edit works on its own copy, so the changes do not add up.
        auto edited = base;
        edit(edited);
        EXPECT_THROW(CaptureCalendarEvent::fromJson(edited), CaptureFoundation::JsonDecodingError) << what;
    }
}

TEST(CaptureCalendarEventTests, AuthorizationRawValuesAndIdentity) {
    using Authorization = CaptureCalendarAuthorization;
    for (auto value : {Authorization::notDetermined, Authorization::denied, Authorization::authorized}) {
        // The null pointer carries no data. Its type alone selects the fromString() overload.
        EXPECT_EQ(fromString(toString(value), static_cast<Authorization*>(nullptr)), value);
        EXPECT_EQ(json::decode<Authorization>(json::encodeValue(value)), value);
    }
    // Matching is case-sensitive. fromString() reports an unknown text as no value, while JSON
    // decoding throws.
    EXPECT_FALSE(fromString("Authorized", static_cast<Authorization*>(nullptr)));
    EXPECT_THROW(json::decode<Authorization>(json::parse(R"("AUTHORIZED")")), CaptureFoundation::JsonDecodingError);

    const CaptureCalendarEvent a("e1", "Sync", 0, 1, false, std::nullopt, "c:a");
    const CaptureCalendarEvent b("e1", "Sync", 0, 1, false, std::nullopt, "c:b");
    // Equality takes in the filing reference, so two events with the same identifier can still
    // differ.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
}

}  // namespace
}  // namespace CaptureClientCore
