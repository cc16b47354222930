/*
 * Checks the strict decoders of three messages that carry the same document binding: document
 * lost, authority lost and the prepare start result. Each test builds a valid message, applies one
 * mutation, encodes it and looks at whether decodeStrict returns a value. The mutations of the
 * shared fields are written once and run against all three messages, so a rule loosened in one
 * decoder shows up as a difference. Bad input yields an empty optional, not an exception.
 */
#include "CaptureClientCore/bridge/MeetingObserverDocumentLost.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverPrepareStartResult.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// Objects compared as sets of keys (the writers' key order carries no meaning).
nlohmann::json unordered(const CaptureFoundation::JsonValue& value) { return nlohmann::json::parse(value.dump()); }

// The locator starts with the provider's name and a colon; the two have to change together, or the
// valid row fails everywhere.
const MeetingObserverDocumentBinding kDocument{"Profile_0123456789", MeetingObserverProvider::teams, 4, 1, "doc",
                                              "epoch", "teams:" + std::string(32, 't')};

// The binding supplies seven keys; type and protocolVersion bring the total to nine.
JsonValue message(const std::string& type) {
    JsonValue object = kDocument.toJson();
    object["type"] = type;
    object["protocolVersion"] = 1;
    return object;
}

// One change to a valid message, and whether the strict decoder must still take the result.
struct Mutation {
    const char* name;
    std::function<void(JsonValue&)> apply;
    bool accepted;
};

// Each row breaks a single rule, so a wrong result points to that rule: the profile with a point
// keeps its length and changes one character, and the zoom locator keeps its 32 letters. The tab
// id 4.0 is refused although its value is whole. Keep changes of type out of this list, because
// the right answer would depend on which message is being tested.
std::vector<Mutation> documentFieldMutations() {
    return {
        {"valid", [](JsonValue&) {}, true},
        {"extra key", [](JsonValue& o) { o["extra"] = true; }, false},
        {"missing locator", [](JsonValue& o) { o.erase("locator"); }, false},
        {"null document id", [](JsonValue& o) { o["documentId"] = nullptr; }, false},
        {"negative frame id", [](JsonValue& o) { o["frameId"] = -1; }, false},
        {"negative tab id", [](JsonValue& o) { o["tabId"] = -7; }, false},
        {"tab id as float", [](JsonValue& o) { o["tabId"] = 4.0; }, false},
        {"empty epoch", [](JsonValue& o) { o["documentEpoch"] = ""; }, false},
        {"epoch 65", [](JsonValue& o) { o["documentEpoch"] = std::string(65, 'e'); }, false},
        {"locator of another provider", [](JsonValue& o) { o["locator"] = "zoom:" + std::string(32, 't'); }, false},
        {"provider in other case", [](JsonValue& o) { o["provider"] = "Teams"; }, false},
        {"version 2", [](JsonValue& o) { o["protocolVersion"] = 2; }, false},
        {"profile with a point", [](JsonValue& o) { o["profileId"] = "Profile.0123456789"; }, false},
    };
}

TEST(MeetingObserverDocumentLostTests, StrictDecodingNeedsExactlyTheNineKeysAndTheRules) {
    for (const auto& c : documentFieldMutations()) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the mutation edits the object in place and would
        // otherwise leak into the next row.
        JsonValue object = message("document_lost");
        c.apply(object);
        const auto lost = MeetingObserverDocumentLost::decodeStrict(json::encode(object));
        EXPECT_EQ(lost.has_value(), c.accepted);
        if (lost) {
            EXPECT_EQ(lost->documentBinding(), kDocument);
        }
    }
    // The fields are all valid here and only the type is foreign. The two lines below cover JSON
    // that is not an object and text that is not JSON; both also give an empty optional.
    EXPECT_FALSE(MeetingObserverDocumentLost::decodeStrict(json::encode(message("authority_lost"))).has_value());
    EXPECT_FALSE(MeetingObserverDocumentLost::decodeStrict("[1]").has_value());
    EXPECT_FALSE(MeetingObserverDocumentLost::decodeStrict("nope").has_value());
}

TEST(MeetingObserverAuthorityLostTests, ReadsAsTheDocumentLossItMirrors) {
    for (const auto& c : documentFieldMutations()) {
        SCOPED_TRACE(c.name);
        JsonValue object = message("authority_lost");
        c.apply(object);
        const auto lost = MeetingObserverAuthorityLost::decodeStrict(json::encode(object));
        EXPECT_EQ(lost.has_value(), c.accepted);
        if (lost) {
            EXPECT_EQ(lost->documentBinding, kDocument);
        }
    }
    // The two loss messages have the same fields, so type alone tells them apart; accepting a
    // missing or foreign type would let one be read as the other.
    const std::vector<std::pair<const char*, std::function<void(JsonValue&)>>> typeCases{
        {"no type", [](JsonValue& o) { o.erase("type"); }},
        {"numeric type", [](JsonValue& o) { o["type"] = 3; }},
        {"document_lost type", [](JsonValue& o) { o["type"] = "document_lost"; }},
        {"null type", [](JsonValue& o) { o["type"] = nullptr; }},
    };
    for (const auto& [name, apply] : typeCases) {
        SCOPED_TRACE(name);
        JsonValue object = message("authority_lost");
        apply(object);
        EXPECT_FALSE(MeetingObserverAuthorityLost::decodeStrict(json::encode(object)).has_value());
    }
}

// The constructor and toJson accept a bad binding without complaint. isValid reports it on the
// sending side, and decodeStrict refuses it on the receiving side.
TEST(MeetingObserverAuthorityLostTests, EncodingRoundTripsOnlyForAValidBinding) {
    const MeetingObserverAuthorityLost lost(kDocument);
    EXPECT_TRUE(lost.isValid());
    EXPECT_EQ(unordered(lost.toJson()), unordered(message("authority_lost")));
    EXPECT_EQ(MeetingObserverAuthorityLost::decodeStrict(json::encode(lost.toJson())), lost);

    auto negative = kDocument;
    negative.tabId = -1;
    const MeetingObserverAuthorityLost invalid(negative);
    EXPECT_FALSE(invalid.isValid());
    EXPECT_FALSE(MeetingObserverAuthorityLost::decodeStrict(json::encode(invalid.toJson())).has_value());
}

// Adds two keys to the nine shared ones, which makes eleven. The binding id has 18 characters,
// inside the accepted length.
JsonValue prepareStartResult() {
    JsonValue object = message("prepare_start_result");
    object["observerBindingId"] = "binding-0123456789";
    object["outcome"] = "accepted";
    return object;
}

// A binding id of 15 characters is refused, while 96 is the longest accepted. A rejected outcome
// is still a well-formed message, so it decodes. Keys such as revision and adapterVersion are
// refused because no key beyond the eleven may appear.
TEST(MeetingObserverPrepareStartResultTests, StrictDecodingNeedsExactlyTheElevenKeysAndTheRules) {
    auto cases = documentFieldMutations();
    const std::vector<Mutation> own{
        {"no binding id", [](JsonValue& o) { o.erase("observerBindingId"); }, false},
        {"binding id 15", [](JsonValue& o) { o["observerBindingId"] = std::string(15, 'b'); }, false},
        {"binding id 96", [](JsonValue& o) { o["observerBindingId"] = std::string(96, 'b'); }, true},
        {"binding id 97", [](JsonValue& o) { o["observerBindingId"] = std::string(97, 'b'); }, false},
        {"rejected", [](JsonValue& o) { o["outcome"] = "rejected"; }, true},
        {"outcome in other case", [](JsonValue& o) { o["outcome"] = "Accepted"; }, false},
        {"carries revision", [](JsonValue& o) { o["revision"] = 1; }, false},
        {"carries adapter version", [](JsonValue& o) { o["adapterVersion"] = "1"; }, false},
        {"type of another message", [](JsonValue& o) { o["type"] = "prepare_start"; }, false},
    };
    // The shared rows run first, against the larger message, so the binding rules are proved here
    // as well.
    cases.insert(cases.end(), own.begin(), own.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue object = prepareStartResult();
        c.apply(object);
        const auto result = MeetingObserverPrepareStartResult::decodeStrict(json::encode(object));
        EXPECT_EQ(result.has_value(), c.accepted);
    }
    const auto decoded = MeetingObserverPrepareStartResult::decodeStrict(json::encode(prepareStartResult()));
    // Stops the test here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, MeetingObserverPrepareStartResult("prepare_start_result", 1, "binding-0123456789", kDocument,
                                                          MeetingObserverPrepareStartOutcome::accepted));
    EXPECT_EQ(unordered(decoded->toJson()), unordered(prepareStartResult()));
}

}  // namespace
}  // namespace CaptureClientCore
