/*
 * Checks the JSON form of a capture session: what gets written, what may be left out and what is
 * refused. Two fixtures mark the ends of the range, kMinimal with just the required keys and
 * fullSession() with the optional ones filled in, and the tests compare decoded sessions by value.
 * Optional keys may be missing or null, while a missing required key or a wrongly typed value
 * throws JsonDecodingError. The last test covers the state names by themselves.
 */
#include "CaptureClientCore/model/CaptureSession.h"

#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Holds the eight required keys and nothing else. Tests that need a broken or extended session
// parse it afresh and edit the copy, so adding an optional key here would weaken the tests for
// defaults.
const char* kMinimal = R"({
  "sessionId": "sess-1", "meetingId": "meet-1", "installationId": "inst-1",
  "startedAtMs": 1700000000000, "writerGeneration": 3, "state": "active",
  "acknowledgements": {"mic": 4}, "sources": [{"sourceId": "mic", "sourceKind": "microphone", "sourceEpoch": 1}]
})";

// Gives the optional fields values that differ from their defaults, for instance true for both
// flags, so that a field dropped by the encoder or decoder makes the round trip unequal. The
// nested values are positional and depend on the member order of their structs.
CaptureSession fullSession() {
    CaptureSession session;
    session.meetingMixVersion = 1;
    session.twoLaneVersion = 1;
    session.sourcePlan = CaptureSourcePlan::microphoneAndApplication;
    session.sessionId = "sess-1";
    session.meetingId = "meet-1";
    session.installationId = "inst-1";
    session.startedAtMs = 1700000000000;
    session.writerGeneration = 9;
    session.state = CaptureSessionState::reconnecting;
    session.acknowledgements = {{"mic", 12}, {"app", 0}};
    session.sources = {{"mic", CaptureSourceKind::microphone, 2}, {"app", CaptureSourceKind::meetingAudio, 1}};
    session.gaps = {{"sess-1", "mic", CaptureSourceKind::microphone, 1, 3, 5, 10, 20, CaptureGapReason::spoolFull}};
    session.repairRecords = {{"sess-1", "app", CaptureSourceKind::meetingAudio, 1, 7, 8, 30, 40,
                              CaptureAudioRepairReason::liveAgeExceeded}};
    session.microphoneIsMuted = true;
    session.observerDocumentBinding =
        MeetingObserverDocumentBinding{"profile-0123456789", MeetingObserverProvider::teams, 3, 0, "doc", "e1",
                                       "teams:abcdefghijklmnopqrstuvwxyz012345"};
    session.observerLinkedRecoveryPause = true;
    return session;
}

TEST(CaptureSessionTests, FullSessionRoundTrips) {
    auto session = fullSession();
    auto encoded = session.toJson();
    // The presence check covers keys whose loss the decoder would accept as absent, so a failure
    // names the key that wasn't written.
    for (const char* key : {"meetingMixVersion", "twoLaneVersion", "sourcePlan", "observerDocumentBinding",
                            "observerLinkedRecoveryPause", "gaps", "repairRecords"}) {
        EXPECT_TRUE(encoded.contains(key)) << key;
    }
    EXPECT_EQ(encoded["state"], "reconnecting");
    EXPECT_EQ(encoded["sourcePlan"], "microphoneAndApplication");
    EXPECT_EQ(encoded["gaps"][0]["reason"], "spoolFull");
    // Encodes to text and parses again, so the large start time 1700000000000 has to survive as a
    // 64-bit integer.
    EXPECT_EQ(CaptureSession::fromJson(json::parse(json::encode(encoded))), session);
}

TEST(CaptureSessionTests, MinimalSessionLeavesOptionalKeysOut) {
    // Each optional key that is missing decodes to an empty list, false or no value, not to an
    // error.
    auto session = CaptureSession::fromJson(json::parse(kMinimal));
    EXPECT_TRUE(session.gaps.empty());
    EXPECT_TRUE(session.repairRecords.empty());
    EXPECT_FALSE(session.microphoneIsMuted);
    EXPECT_FALSE(session.observerLinkedRecoveryPause);
    EXPECT_FALSE(session.meetingMixVersion.has_value());
    EXPECT_FALSE(session.twoLaneVersion.has_value());
    EXPECT_FALSE(session.sourcePlan.has_value());
    EXPECT_FALSE(session.observerDocumentBinding.has_value());
    EXPECT_EQ(session.acknowledgements, (std::map<std::string, int64_t>{{"mic", 4}}));

    auto encoded = session.toJson();
    // These five are left out when unset. For observerLinkedRecoveryPause that means false is
    // expressed by leaving the key out.
    for (const char* key : {"meetingMixVersion", "twoLaneVersion", "sourcePlan", "observerDocumentBinding",
                            "observerLinkedRecoveryPause"}) {
        EXPECT_FALSE(encoded.contains(key)) << key;
    }
    // Unlike the keys above, the two lists and the mute flag are written even at their defaults.
    // The encoded form is thus larger than kMinimal, though it decodes to the same session.
    EXPECT_EQ(encoded["gaps"], JsonValue::array());
    EXPECT_EQ(encoded["repairRecords"], JsonValue::array());
    EXPECT_EQ(encoded["microphoneIsMuted"], false);
    EXPECT_EQ(CaptureSession::fromJson(encoded), session);
}

// Both keys are required when decoding, so leaving them out for an empty session would produce
// JSON that fromJson refuses.
TEST(CaptureSessionTests, EmptyCollectionsAreStillWritten) {
    CaptureSession session;
    session.sessionId = "s";
    auto encoded = session.toJson();
    // Empty acknowledgements must come out as {} and not as an array or null, because they are a
    // map from source id to number.
    EXPECT_EQ(encoded["acknowledgements"], JsonValue::object());
    EXPECT_EQ(encoded["sources"], JsonValue::array());
}

TEST(CaptureSessionTests, NullOptionalsReadAsAbsent) {
    auto object = json::parse(kMinimal);
    for (const char* key : {"gaps", "repairRecords", "meetingMixVersion", "twoLaneVersion", "sourcePlan",
                            "microphoneIsMuted", "observerDocumentBinding", "observerLinkedRecoveryPause"}) {
        object[key] = nullptr;
    }
    // An unknown key is ignored, and the comparison below shows that it leaves no trace in the
    // decoded session.
    object["somethingNew"] = 5;
    EXPECT_EQ(CaptureSession::fromJson(object), CaptureSession::fromJson(json::parse(kMinimal)));
}

// Each row damages one key of kMinimal. Texts match by exact case, so "Active" fails, and types
// aren't converted: "3" isn't a number, 1 isn't a flag and 1.5 isn't an integer version. A bad
// entry inside a list fails the whole session.
TEST(CaptureSessionTests, RefusesMalformedValues) {
    struct Case {
        const char* name;
        const char* key;
        JsonValue value;  // null = remove the key
    };
    const Case cases[] = {
        {"missing session id", "sessionId", nullptr},
        {"missing sources", "sources", nullptr},
        {"missing acknowledgements", "acknowledgements", nullptr},
        {"unknown state", "state", "paused"},
        {"state in capitals", "state", "Active"},
        {"unknown plan", "sourcePlan", "both"},
        {"writer generation as text", "writerGeneration", "3"},
        {"acknowledgement not an integer", "acknowledgements", json::parse(R"({"mic": "4"})")},
        {"gaps not an array", "gaps", json::parse(R"({})")},
        {"malformed gap", "gaps", json::parse(R"([{"sessionId": "s"}])")},
        {"mute as number", "microphoneIsMuted", 1},
        {"pause as text", "observerLinkedRecoveryPause", "true"},
        {"version as float", "meetingMixVersion", 1.5},
    };
    for (const auto& c : cases) {
        // A fresh copy per row keeps each row down to a single fault.
        auto object = json::parse(kMinimal);
        if (c.value.is_null()) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        EXPECT_THROW(CaptureSession::fromJson(object), JsonDecodingError) << c.name;
    }
    // A required key that is present but null fails as well.
    auto object = json::parse(kMinimal);
    object["meetingId"] = nullptr;
    EXPECT_THROW(CaptureSession::fromJson(object), JsonDecodingError);
}

// The names are checked in both directions, so a state can't be written under one text and read
// under another.
TEST(CaptureSessionStateTests, ParsesOnlyTheSixStates) {
    for (auto [text, state] : std::initializer_list<std::pair<const char*, CaptureSessionState>>{
             {"active", CaptureSessionState::active},
             {"degraded", CaptureSessionState::degraded},
             {"reconnecting", CaptureSessionState::reconnecting},
             {"stopping", CaptureSessionState::stopping},
             {"ended", CaptureSessionState::ended},
             {"error", CaptureSessionState::error}}) {
        // The null pointer carries just a type: it picks the fromString overload, since C++ can't
        // overload on the return type alone.
        EXPECT_EQ(fromString(text, static_cast<CaptureSessionState*>(nullptr)), state);
        EXPECT_EQ(toString(state), text);
    }
    // An unknown text gives no value here rather than an exception; it is session decoding that
    // turns an unknown state into JsonDecodingError.
    EXPECT_EQ(fromString("idle", static_cast<CaptureSessionState*>(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace CaptureClientCore
