/*
 * Covers how observer bindings, document bindings and the provider and microphone state names are
 * parsed, validated and matched. Decoding and validation are separate steps: fromJson checks that
 * keys are present with the right type and a known provider name, while isValid and the field
 * rules judge lengths, characters and prefixes, so a decoded binding can still be invalid. A
 * locator is the provider's raw name, a colon and 32 characters, which ties it to the provider
 * field. The document tests then match a document to an observer and check a whole document
 * binding.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
namespace json = CaptureFoundation::json;
namespace rules = MeetingObserverFieldRules;
using Provider = MeetingObserverProvider;

// 26 letters, two signs and four digits make the 32. Tests below use substr(1) to get 31
// characters and add one to get 33, so a change of length here breaks those rows.
const std::string kToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_-0123";  // 32 characters of the class

TEST(MeetingObserverProviderTests, RawValuesParseExactly) {
    struct Case {
        const char* text;
        std::optional<Provider> expected;
    };
    const Case cases[] = {
        {"google_meet", Provider::googleMeet}, {"teams", Provider::teams},  {"zoom", Provider::zoom},
        {"Zoom", std::nullopt},                {"googleMeet", std::nullopt}, {"TEAMS", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The typed null pointer carries no data. Its type selects the enum to parse into, since a
        // return type alone cannot choose an overload.
        EXPECT_EQ(fromString(c.text, static_cast<Provider*>(nullptr)), c.expected) << c.text;
    }
    EXPECT_EQ(allMeetingObserverProviders, (std::array<Provider, 3>{Provider::googleMeet, Provider::teams, Provider::zoom}));
    EXPECT_THROW(json::decode<Provider>(json::parse(R"("Zoom")")), JsonDecodingError);

    using State = MeetingObserverMicrophoneState;
    EXPECT_EQ(fromString("muted", static_cast<State*>(nullptr)), State::muted);
    EXPECT_EQ(fromString("live", static_cast<State*>(nullptr)), State::live);
    EXPECT_EQ(fromString("unknown", static_cast<State*>(nullptr)), State::unknown);
    EXPECT_EQ(fromString("Muted", static_cast<State*>(nullptr)), std::nullopt);
    EXPECT_THROW(json::decode<State>(json::parse(R"("LIVE")")), JsonDecodingError);
}

TEST(CaptureMeetingObserverBindingTests, ValidityTable) {
    struct Case {
        const char* name;
        std::string bindingId;
        Provider provider;
        std::string locator;
        bool expected;
    };
    const std::string id16(16, 'a');
    // Ids hold 16 to 96 characters. The ids with a forbidden character are still at least 16 long,
    // so the character rule and not the length refuses them. In the same way the row without a
    // colon adds an "a" to reach 37 characters, the length of a valid zoom locator (5 + 32), so a
    // check of length alone would accept it.
    const Case cases[] = {
        {"16-character id", id16, Provider::zoom, "zoom:" + kToken, true},
        {"96-character id", std::string(96, 'Z'), Provider::zoom, "zoom:" + kToken, true},
        {"15-character id", std::string(15, 'a'), Provider::zoom, "zoom:" + kToken, false},
        {"97-character id", std::string(97, 'a'), Provider::zoom, "zoom:" + kToken, false},
        {"id with full stop", "abcdefghijklmno.", Provider::zoom, "zoom:" + kToken, false},
        {"id with plus", "abcdefghijklmno+", Provider::zoom, "zoom:" + kToken, false},
        {"id with equals", "abcdefghijklmno=", Provider::zoom, "zoom:" + kToken, false},
        {"id with slash", "abcdefghijklmno/", Provider::zoom, "zoom:" + kToken, false},
        {"id with space", "abcdefgh ijklmnop", Provider::zoom, "zoom:" + kToken, false},
        {"id with non-ASCII letter", "abcdefghijklmnoé", Provider::zoom, "zoom:" + kToken, false},
        {"31 after colon", id16, Provider::zoom, "zoom:" + kToken.substr(1), false},
        {"33 after colon", id16, Provider::zoom, "zoom:" + kToken + "a", false},
        {"character outside class", id16, Provider::zoom, "zoom:" + kToken.substr(1) + "!", false},
        {"another provider's prefix", id16, Provider::teams, "zoom:" + kToken, false},
        {"teams locator", id16, Provider::teams, "teams:" + kToken, true},
        {"google meet locator", id16, Provider::googleMeet, "google_meet:" + kToken, true},
        {"google meet with case name", id16, Provider::googleMeet, "googleMeet:" + kToken, false},
        {"prefix in capitals", id16, Provider::zoom, "Zoom:" + kToken, false},
        {"no colon", id16, Provider::zoom, "zoom" + kToken + "a", false},
        {"empty locator", id16, Provider::zoom, "", false},
        {"trailing newline", id16, Provider::zoom, "zoom:" + kToken + "\n", false},
    };
    for (const auto& c : cases) {
        // The muted flag must have no say in validity, so each row is tried with both values.
        for (bool muted : {false, true}) {
            CaptureMeetingObserverBinding binding{c.bindingId, c.provider, c.locator, muted};
            EXPECT_EQ(binding.isValid(), c.expected) << c.name << " muted=" << muted;
        }
    }
}

TEST(CaptureMeetingObserverBindingTests, JsonRequiresEveryKeyAndIgnoresExtras) {
    CaptureMeetingObserverBinding binding{"binding-0123456789", Provider::googleMeet, "google_meet:" + kToken, true};
    auto encoded = binding.toJson();
    // The raw literal is cut in two to splice in kToken. The provider appears as google_meet both
    // in its own field and in the locator, not as the case name googleMeet.
    EXPECT_EQ(encoded, json::parse(R"({"bindingId":"binding-0123456789","provider":"google_meet","locator":"google_meet:)" +
                                   kToken + R"(","initialMicrophoneMuted":true})"));
    EXPECT_EQ(CaptureMeetingObserverBinding::fromJson(encoded), binding);

    auto extra = encoded;
    extra["extra"] = 1;
    EXPECT_EQ(CaptureMeetingObserverBinding::fromJson(extra), binding);

    // Decoding applies no field rule.
    auto shortId = encoded;
    // One character is far below the minimum of 16, yet it decodes. A caller that needs a
    // well-formed binding has to ask isValid as well.
    shortId["bindingId"] = "x";
    EXPECT_EQ(CaptureMeetingObserverBinding::fromJson(shortId).bindingId, "x");

    struct Case {
        const char* key;
        CaptureFoundation::JsonValue value;  // discarded = remove
    };
    // The discarded value is a marker for removing the key, kept apart from nullptr, which stores
    // a JSON null under it. The number 1 for the muted flag shows that an integer is not taken as
    // a boolean.
    const Case refused[] = {
        {"initialMicrophoneMuted", CaptureFoundation::JsonValue(CaptureFoundation::JsonValue::value_t::discarded)},
        {"initialMicrophoneMuted", nullptr},
        {"initialMicrophoneMuted", 1},
        {"provider", "Zoom"},
        {"provider", "googleMeet"},
        {"bindingId", 5},
        {"locator", nullptr},
    };
    for (const auto& c : refused) {
        // A fresh copy for each row keeps a change from carrying over to the next, so one fault at
        // a time is tested.
        auto object = encoded;
        if (c.value.is_discarded()) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        EXPECT_THROW(CaptureMeetingObserverBinding::fromJson(object), JsonDecodingError) << c.key << " " << c.value.dump();
    }
}

// Builds a new, valid binding on each call, so a test can spoil its copy without touching another.
// The profile id has 18 characters, inside the 16 to 64 that the field rules allow, and the
// locator prefix agrees with the provider.
MeetingObserverDocumentBinding document() {
    return {"profile_0123456789", Provider::teams, 12, 0, "doc-1", "epoch-1", "teams:" + kToken};
}

TEST(MeetingObserverDocumentBindingTests, JsonAndHashing) {
    auto doc = document();
    auto encoded = doc.toJson();
    EXPECT_EQ(encoded.size(), 7u);
    EXPECT_EQ(MeetingObserverDocumentBinding::fromJson(encoded), doc);

    // No validation of its own: a negative tab decodes.
    auto negative = encoded;
    negative["tabId"] = -1;
    EXPECT_EQ(MeetingObserverDocumentBinding::fromJson(negative).tabId, -1);

    auto missing = encoded;
    missing.erase("documentEpoch");
    EXPECT_THROW(MeetingObserverDocumentBinding::fromJson(missing), JsonDecodingError);
    auto fractional = encoded;
    fractional["frameId"] = 0.5;
    EXPECT_THROW(MeetingObserverDocumentBinding::fromJson(fractional), JsonDecodingError);

    auto otherEpoch = doc;
    otherEpoch.documentEpoch = "epoch-2";
    EXPECT_NE(doc, otherEpoch);
    // Bindings that differ only in epoch are separate keys, while an equal one built separately
    // finds the existing entry: the third write replaces 1 with 3 and the size stays 2. This holds
    // only while the hash agrees with equality, so a field added to one must not contradict the
    // other.
    std::unordered_map<MeetingObserverDocumentBinding, int> keyed;
    keyed[doc] = 1;
    keyed[otherEpoch] = 2;
    keyed[document()] = 3;
    EXPECT_EQ(keyed.size(), 2u);
    EXPECT_EQ(keyed[doc], 3);
}

TEST(MeetingObserverDocumentBindingTests, BelongsToAnObserverOfTheSameProviderAndLocator) {
    auto doc = document();
    EXPECT_TRUE(doc.belongs({"binding-0123456789", Provider::teams, "teams:" + kToken, false}));
    // The locator strings match here and only the provider differs, so the provider is compared in
    // its own right. The next line keeps the provider and changes the token, which must also
    // refuse.
    EXPECT_FALSE(doc.belongs({"binding-0123456789", Provider::zoom, "teams:" + kToken, false}));
    EXPECT_FALSE(doc.belongs({"binding-0123456789", Provider::teams, "teams:" + std::string(32, 'q'), false}));
}

TEST(MeetingObserverFieldRulesTests, FieldRuleTable) {
    // Profile ids stop at 64 characters, below the 96 of binding ids. The last of these rows is 16
    // long and fails only for its full stop.
    EXPECT_TRUE(rules::isValidProfileId(std::string(16, 'p')));
    EXPECT_TRUE(rules::isValidProfileId(std::string(64, 'p')));
    EXPECT_FALSE(rules::isValidProfileId(std::string(65, 'p')));
    EXPECT_FALSE(rules::isValidProfileId(std::string(15, 'p')));
    EXPECT_FALSE(rules::isValidProfileId(std::string(15, 'p') + "."));

    // The lower bound is inclusive, which the frame index 0 in document() depends on.
    EXPECT_TRUE(rules::isValidBrowserIndex(0));
    EXPECT_FALSE(rules::isValidBrowserIndex(-1));

    // Lengths of document id and epoch count characters, not bytes.
    const std::string accented = "e\xCC\x81";  // "e" + combining acute: one character, three bytes
    struct Case {
        std::string value;
        bool documentId;
        bool documentEpoch;
    };
    // Document ids hold 1 to 128 characters and epochs 1 to 64. The 128 accented letters take 384
    // bytes and 256 code points yet pass as an id, so a limit counted in bytes or in code points
    // would fail that row.
    const Case cases[] = {
        {"", false, false},
        {"d", true, true},
        {std::string(64, 'd'), true, true},
        {std::string(65, 'd'), true, false},
        {std::string(128, 'd'), true, false},
        {std::string(129, 'd'), false, false},
        {[&] { std::string s; for (int i = 0; i < 64; ++i) s += accented; return s; }(), true, true},
        {[&] { std::string s; for (int i = 0; i < 128; ++i) s += accented; return s; }(), true, false},
        {[&] { std::string s; for (int i = 0; i < 129; ++i) s += accented; return s; }(), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::isValidDocumentId(c.value), c.documentId) << c.value.size();
        EXPECT_EQ(rules::isValidDocumentEpoch(c.value), c.documentEpoch) << c.value.size();
    }

    EXPECT_TRUE(rules::isValidDocumentBinding(document()));
    auto bad = document();
    bad.frameId = -3;
    EXPECT_FALSE(rules::isValidDocumentBinding(bad));
    // Starts again from a valid binding so that only the locator is wrong: its zoom prefix
    // contradicts the teams provider.
    bad = document();
    bad.locator = "zoom:" + kToken;
    EXPECT_FALSE(rules::isValidDocumentBinding(bad));
}

}  // namespace
}  // namespace CaptureClientCore
