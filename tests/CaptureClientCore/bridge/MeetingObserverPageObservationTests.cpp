/*
 * Checks the strict reading of a page's observation message and a small log that reports changes
 * in its occlusion state. One valid JSON object is the base: table rows alter it in one respect,
 * encode it and expect decodeStrict to give a value or nothing. Further tests compare decoded
 * fields and send the value through toJson and back. The occlusion tests build their observations
 * from the same base, and there each result depends on the calls before it, so the order of steps
 * is part of the test.
 */
#include "CaptureClientCore/bridge/MeetingObserverPageObservation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// Objects compared as sets of keys (the writers' key order carries no meaning).
nlohmann::json unordered(const CaptureFoundation::JsonValue& value) { return nlohmann::json::parse(value.dump()); }

// Together with a provider prefix this makes an acceptable locator. A token of 31 characters is
// refused below.
const std::string kToken(32, 'k');

// Leaves out the three optional keys, commandResult, occluded and legacyLocator, so that a row can
// add one by itself. Each call returns a new object, and changes do not leak from one row into the
// next.
JsonValue validObservation() {
    return json::parse(R"({"type":"observation","protocolVersion":1,"profileId":"Profile_0123456789",
        "provider":"google_meet","adapterVersion":"1.4.0","tabId":3,"frameId":0,"documentId":"doc",
        "documentEpoch":"e1","revision":1,"locator":"google_meet:)" + kToken + R"(","callState":"joined",
        "microphoneState":"muted","foreground":true,"adapterHealth":"healthy"})");
}

struct Mutation {
    const char* name;
    // Edits the valid object in place. The unedited object is accepted, as the first row shows, so
    // a refusal is due to this edit.
    std::function<void(JsonValue&)> apply;
    bool accepted;
};

// Null is treated differently among the optional keys: for legacyLocator it means absent, while
// for occluded and commandResult it refuses the message. Values are not converted either: 0 and 1
// are no booleans, "3" is no tab id and 1.0 is no revision.
TEST(MeetingObserverPageObservationTests, StrictDecodingEnforcesShapeTypesAndRules) {
    // Length limits appear as pairs of the last accepted and the first refused value: command id
    // 64 and 65, adapter version 32 and 33, document id 128 and 129, document epoch 64 and 65. Tab
    // ids start at 0, but a revision of 0 is refused.
    const std::vector<Mutation> cases{
        {"no optional keys", [](JsonValue&) {}, true},
        {"extra key", [](JsonValue& o) { o["extra"] = 1; }, false},
        {"missing locator", [](JsonValue& o) { o.erase("locator"); }, false},
        {"occluded true", [](JsonValue& o) { o["occluded"] = true; }, true},
        {"occluded false", [](JsonValue& o) { o["occluded"] = false; }, true},
        {"occluded null", [](JsonValue& o) { o["occluded"] = nullptr; }, false},
        {"occluded 0", [](JsonValue& o) { o["occluded"] = 0; }, false},
        {"occluded 1", [](JsonValue& o) { o["occluded"] = 1; }, false},
        {"command result",
         [](JsonValue& o) { o["commandResult"] = json::parse(R"({"commandId":"1-A","outcome":"dispatched","observedState":"muted"})"); },
         true},
        {"command result null", [](JsonValue& o) { o["commandResult"] = nullptr; }, false},
        {"command result fourth key",
         [](JsonValue& o) {
             // The nested object is as strict as the outer one: an unknown key inside it refuses
             // the entire observation, not just the command result.
             o["commandResult"] = json::parse(R"({"commandId":"1","outcome":"dispatched","observedState":"muted","x":1})");
         },
         false},
        {"command result without observed state",
         [](JsonValue& o) { o["commandResult"] = json::parse(R"({"commandId":"1","outcome":"dispatched"})"); }, false},
        {"command id empty",
         [](JsonValue& o) { o["commandResult"] = json::parse(R"({"commandId":"","outcome":"dispatched","observedState":"muted"})"); },
         false},
        {"command id 64",
         [](JsonValue& o) {
             // The longest command id that passes. An empty one is refused in the row before.
             o["commandResult"] = {{"commandId", std::string(64, 'c')}, {"outcome", "dispatched"}, {"observedState", "live"}};
         },
         true},
        {"command id 65",
         [](JsonValue& o) {
             o["commandResult"] = {{"commandId", std::string(65, 'c')}, {"outcome", "dispatched"}, {"observedState", "live"}};
         },
         false},
        {"legacy locator null", [](JsonValue& o) { o["legacyLocator"] = nullptr; }, true},
        {"legacy locator valid", [](JsonValue& o) { o["legacyLocator"] = "google_meet:" + std::string(32, 'L'); }, true},
        {"legacy locator of another provider", [](JsonValue& o) { o["legacyLocator"] = "zoom:" + kToken; }, false},
        {"locator of another provider", [](JsonValue& o) { o["locator"] = "teams:" + kToken; }, false},
        {"locator prefix in other case", [](JsonValue& o) { o["locator"] = "Google_meet:" + kToken; }, false},
        {"locator 31", [](JsonValue& o) { o["locator"] = "google_meet:" + std::string(31, 'k'); }, false},
        {"revision 0", [](JsonValue& o) { o["revision"] = 0; }, false},
        {"revision -3", [](JsonValue& o) { o["revision"] = -3; }, false},
        {"revision 1.0", [](JsonValue& o) { o["revision"] = 1.0; }, false},
        {"adapter version empty", [](JsonValue& o) { o["adapterVersion"] = ""; }, false},
        {"adapter version 32", [](JsonValue& o) { o["adapterVersion"] = std::string(32, 'v'); }, true},
        {"adapter version 33", [](JsonValue& o) { o["adapterVersion"] = std::string(33, 'v'); }, false},
        {"adapter version 32 clusters of 2 bytes",
         [](JsonValue& o) {
             std::string text;
             // Each round adds one character of two bytes, giving 32 characters in 64 bytes.
             // Acceptance shows that the limit of 32 does not count bytes.
             for (int i = 0; i < 32; ++i) text += "\xC3\xA9";  // é
             o["adapterVersion"] = text;
         },
         true},
        {"document id 128", [](JsonValue& o) { o["documentId"] = std::string(128, 'd'); }, true},
        {"document id 129", [](JsonValue& o) { o["documentId"] = std::string(129, 'd'); }, false},
        {"document epoch 64", [](JsonValue& o) { o["documentEpoch"] = std::string(64, 'e'); }, true},
        {"document epoch 65", [](JsonValue& o) { o["documentEpoch"] = std::string(65, 'e'); }, false},
        {"tab id -1", [](JsonValue& o) { o["tabId"] = -1; }, false},
        {"tab id 0", [](JsonValue& o) { o["tabId"] = 0; }, true},
        {"tab id text", [](JsonValue& o) { o["tabId"] = "3"; }, false},
        {"frame id -1", [](JsonValue& o) { o["frameId"] = -1; }, false},
        {"type other", [](JsonValue& o) { o["type"] = "Observation"; }, false},
        {"version 2", [](JsonValue& o) { o["protocolVersion"] = 2; }, false},
        {"profile 15", [](JsonValue& o) { o["profileId"] = std::string(15, 'p'); }, false},
        {"foreground as number", [](JsonValue& o) { o["foreground"] = 1; }, false},
        {"call state unknown text", [](JsonValue& o) { o["callState"] = "left"; }, false},
        {"adapter health other case", [](JsonValue& o) { o["adapterHealth"] = "Healthy"; }, false},
        {"required key null", [](JsonValue& o) { o["documentId"] = nullptr; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue object = validObservation();
        c.apply(object);
        // The edited object goes back to text first, because decodeStrict takes the raw message.
        // The revision 1.0 row depends on that text still showing a floating-point number.
        const auto observation = MeetingObserverPageObservation::decodeStrict(json::encode(object));
        EXPECT_EQ(observation.has_value(), c.accepted);
    }
}

// Broken text, valid JSON of another kind and an object without keys are reported in one way, as
// an empty optional and not as an exception, so a caller has a single failure path.
TEST(MeetingObserverPageObservationTests, NonObjectsGiveNothing) {
    for (const char* text : {"", "not json", "[]", "[{}]", "1", "\"observation\"", "null", "{}"}) {
        EXPECT_FALSE(MeetingObserverPageObservation::decodeStrict(text).has_value()) << text;
    }
}

TEST(MeetingObserverPageObservationTests, DecodedValuesAndRoundTrip) {
    JsonValue object = validObservation();
    // With all three optional keys present, the round trip below covers their writers as well as
    // their readers.
    object["commandResult"] = json::parse(R"({"commandId":"1-A","outcome":"already_satisfied","observedState":"live"})");
    object["occluded"] = false;
    object["legacyLocator"] = "google_meet:" + std::string(32, 'L');
    const auto observation = MeetingObserverPageObservation::decodeStrict(json::encode(object));
    // Stops the test here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(observation->callState, MeetingObserverCallState::joined);
    EXPECT_EQ(observation->microphoneState, MeetingObserverMicrophoneState::muted);
    EXPECT_EQ(observation->commandResult->outcome, MeetingObserverCommandOutcome::alreadySatisfied);
    // The binding is assembled from seven fields of the observation. Adapter version, revision and
    // the states are not part of it.
    EXPECT_EQ(observation->documentBinding(),
              (MeetingObserverDocumentBinding{"Profile_0123456789", MeetingObserverProvider::googleMeet, 3, 0, "doc",
                                              "e1", "google_meet:" + kToken}));
    // occluded is false here and must still be written: a present false is different from an
    // absent value.
    EXPECT_EQ(unordered(observation->toJson()), unordered(object));
    EXPECT_EQ(MeetingObserverPageObservation::decodeStrict(json::encode(observation->toJson())), observation);

    JsonValue bare = validObservation();
    // A null legacy locator and a missing one decode to the same empty optional, and the writer
    // omits it. The output therefore equals the base object, without the null that came in.
    bare["legacyLocator"] = nullptr;
    const auto withoutLegacy = MeetingObserverPageObservation::decodeStrict(json::encode(bare));
    ASSERT_TRUE(withoutLegacy.has_value());
    EXPECT_FALSE(withoutLegacy->legacyLocator.has_value());
    EXPECT_EQ(unordered(withoutLegacy->toJson()), unordered(validObservation())) << "absent optionals are left out";
}

// Builds an observation that differs from the base just in the fields the log tests vary; provider
// google_meet and call state joined stay fixed and appear in the expected lines.
MeetingObserverPageObservation observation(const std::string& documentEpoch, std::optional<bool> occluded,
                                           bool foreground, int64_t tabId = 3) {
    // Dereferenced without a check, so the base object must remain decodable. The assignments
    // below go straight into the fields and are not validated.
    auto value = *MeetingObserverPageObservation::decodeStrict(json::encode(validObservation()));
    value.documentEpoch = documentEpoch;
    value.occluded = occluded;
    value.foreground = foreground;
    value.tabId = tabId;
    return value;
}

// A line is due when a document is first reported or when its occlusion or foreground value
// changes. The second step repeats the first and is silent; the third changes foreground alone and
// logs. would_block is true in the step where the page is both occluded and in the foreground.
TEST(MeetingObserverOcclusionDiagnosticsTests, LogsTheFirstReportAndEachChange) {
    MeetingObserverOcclusionDiagnostics log;
    struct Step {
        MeetingObserverPageObservation observation;
        std::optional<std::string> line;
        // Number of documents remembered after the step, which also reveals entries that were
        // removed without a line.
        size_t tracked;
    };
    // The fifth step reports "e1" without an occlusion value, which removes its entry (2 becomes
    // 1) and logs nothing. The last step repeats the values of the third, yet logs again because
    // "e1" has been forgotten.
    const std::vector<Step> steps{
        {observation("e1", true, true),
         "event=observer_occlusion provider=google_meet occluded=true foreground=true call_state=joined "
         "would_block=true",
         1},
        {observation("e1", true, true), std::nullopt, 1},
        {observation("e1", true, false),
         "event=observer_occlusion provider=google_meet occluded=true foreground=false call_state=joined "
         "would_block=false",
         1},
        {observation("e2", false, true),
         "event=observer_occlusion provider=google_meet occluded=false foreground=true call_state=joined "
         "would_block=false",
         2},
        {observation("e1", std::nullopt, false), std::nullopt, 1},
        {observation("e1", true, false),
         "event=observer_occlusion provider=google_meet occluded=true foreground=false call_state=joined "
         "would_block=false",
         2},
    };
    // One log object runs through all steps, so they cannot be reordered or tried separately. The
    // count is read after note, which changes it.
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.note(steps[i].observation), steps[i].line);
        EXPECT_EQ(log.trackedDocumentCount(), steps[i].tracked);
    }
}

TEST(MeetingObserverOcclusionDiagnosticsTests, ASixtyFifthDocumentEmptiesTheLogFirst) {
    MeetingObserverOcclusionDiagnostics log;
    // The epoch is the same throughout; the tab id alone makes these 64 different documents, and
    // each first report gives a line.
    for (int64_t tab = 0; tab < 64; ++tab) ASSERT_TRUE(log.note(observation("e", true, false, tab)).has_value());
    // Exactly 64 still fit; the log is emptied by the next new document, not on reaching 64.
    EXPECT_EQ(log.trackedDocumentCount(), 64u);
    // A tracked document and a report without occlusion of a new one keep the log.
    EXPECT_TRUE(log.note(observation("e", false, false, 5)).has_value());
    EXPECT_FALSE(log.note(observation("e", std::nullopt, false, 100)).has_value());
    EXPECT_EQ(log.trackedDocumentCount(), 64u);
    // The entries are cleared before tab 64 is added, so one remains. Adding first and clearing
    // after would leave none, and dropping a single old entry would leave 64.
    EXPECT_TRUE(log.note(observation("e", true, false, 64)).has_value());
    EXPECT_EQ(log.trackedDocumentCount(), 1u);
    // A forgotten document logs again.
    EXPECT_TRUE(log.note(observation("e", true, false, 0)).has_value());
}

}  // namespace
}  // namespace CaptureClientCore
