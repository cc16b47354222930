/*
 * Checks the JSON of the stop control message and of the session control snapshot that can carry
 * one. The decoders check shape, not meaning: a wrong type or a missing required key throws
 * JsonDecodingError, while an unexpected command or a stop without a control message is let
 * through for the caller to judge. The tests parse one of two minimal texts, change a key or two,
 * and then expect either a throw or an equal value after a round trip.
 */
#include "CaptureClientCore/model/CaptureStopControlMessage.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureSessionControlSnapshot.h"
#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Has the five required keys and none of the optional ones. Adjacent raw strings are joined by the
// compiler, so the comma that ends the first piece is needed for valid JSON.
const char* kControl = R"({"type":"control","protocolVersion":1,"command":"stop","sessionId":"s1",)"
                       R"("finalization":"pending"})";
// Leaves out stopRequested, stopRequestedAt and control, so parsing it shows what their absence
// means.
const char* kSnapshot = R"({"protocolVersion":1,"sessionId":"s1","meetingId":"m1","state":"active",)"
                        R"("controlPollAfterMs":5000})";

TEST(CaptureStopControlMessageTests, FinalizationTexts) {
    const std::pair<CaptureStopFinalization, std::string_view> table[] = {
        {CaptureStopFinalization::awaitingClientStop, "awaiting_client_stop"},
        {CaptureStopFinalization::complete, "complete"},
        {CaptureStopFinalization::pending, "pending"},
    };
    for (const auto& [finalization, text] : table) {
        EXPECT_EQ(toString(finalization), text);
        EXPECT_EQ(fromString(text, static_cast<CaptureStopFinalization*>(nullptr)), finalization);
    }
    // The enumerator's name isn't a wire text; "awaiting_client_stop" is the form that parses.
    EXPECT_FALSE(fromString("awaitingClientStop", static_cast<CaptureStopFinalization*>(nullptr)));
}

TEST(CaptureStopControlMessageTests, ControlJson) {
    CaptureStopControlMessage control = CaptureStopControlMessage::fromJson(json::parse(kControl));
    EXPECT_EQ(control.finalization, CaptureStopFinalization::pending);
    // Comparing the whole key set shows that absent optionals are left out and not written as
    // null.
    EXPECT_EQ(keysOf(control.toJson()), (std::set<std::string>{"type", "protocolVersion", "command", "sessionId",
                                                                "finalization"}));
    // Fills the three optionals before a second round trip, so the nested acknowledgement has to
    // encode and decode as well.
    control.stopRequestedAt = 1700;
    control.stopReason = "host";
    control.acknowledgement = CaptureIngestAck("ack", 1, "s1", "mic", 3, 3, "s1:mic:e1:s3");
    EXPECT_EQ(CaptureStopControlMessage::fromJson(control.toJson()), control);

    // Nothing is compared while decoding.
    JsonValue other = json::parse(kControl);
    // Whoever receives a decoded message must therefore check type and command before acting on
    // it.
    other["type"] = "something";
    other["command"] = "start";
    EXPECT_NO_THROW(CaptureStopControlMessage::fromJson(other));

    struct Case {
        const char* key;
        JsonValue value;
    };
    // Here null is stored under the key, not used as a sign to remove it, so these rows show that
    // a required key such as command may not be null. An acknowledgement that is present but
    // incomplete fails the whole message.
    const Case failures[] = {
        {"finalization", "done"}, {"finalization", nullptr}, {"stopRequestedAt", "1"},
        {"stopReason", 5},        {"acknowledgement", json::parse(R"({"type":"ack"})")},
        {"protocolVersion", "1"}, {"command", nullptr},
    };
    for (const auto& f : failures) {
        JsonValue value = json::parse(kControl);
        value[f.key] = f.value;
        EXPECT_THROW(CaptureStopControlMessage::fromJson(value), JsonDecodingError) << f.key;
    }
    // For these optionals null means the same as absent, so the result equals the message decoded
    // from the unchanged text.
    JsonValue nullOptionals = json::parse(kControl);
    nullOptionals["stopRequestedAt"] = nullptr;
    nullOptionals["acknowledgement"] = nullptr;
    EXPECT_EQ(CaptureStopControlMessage::fromJson(nullOptionals),
              CaptureStopControlMessage::fromJson(json::parse(kControl)));
}

TEST(CaptureStopControlMessageTests, SnapshotJson) {
    CaptureSessionControlSnapshot snapshot = CaptureSessionControlSnapshot::fromJson(json::parse(kSnapshot));
    // A missing stopRequested reads as false, and so does a null one further down, but the text
    // "true" is refused rather than converted.
    EXPECT_FALSE(snapshot.stopRequested);
    EXPECT_EQ(snapshot.toJson()["stopRequested"], false);
    EXPECT_EQ(CaptureSessionControlSnapshot::fromJson(snapshot.toJson()), snapshot);

    JsonValue nullStop = json::parse(kSnapshot);
    nullStop["stopRequested"] = nullptr;
    EXPECT_FALSE(CaptureSessionControlSnapshot::fromJson(nullStop).stopRequested);
    JsonValue stringStop = json::parse(kSnapshot);
    stringStop["stopRequested"] = "true";
    EXPECT_THROW(CaptureSessionControlSnapshot::fromJson(stringStop), JsonDecodingError);

    // A requested stop with no control message still decodes. Callers must not take stopRequested
    // as proof that control has a value.
    JsonValue stoppedNoControl = json::parse(kSnapshot);
    stoppedNoControl["stopRequested"] = true;
    stoppedNoControl["state"] = "stopping";
    EXPECT_TRUE(CaptureSessionControlSnapshot::fromJson(stoppedNoControl).stopRequested);

    // Zero is kept as it is, with no minimum applied while decoding, so the caller has to decide
    // how to treat a zero poll delay.
    JsonValue zeroPoll = json::parse(kSnapshot);
    zeroPoll["controlPollAfterMs"] = 0;
    EXPECT_EQ(CaptureSessionControlSnapshot::fromJson(zeroPoll).controlPollAfterMs, 0);

    // The nested control is decoded whenever it is present, even though this snapshot has no
    // stopRequested; its unknown finalization "over" fails the snapshot as a whole.
    JsonValue badControl = json::parse(kSnapshot);
    badControl["control"] = json::parse(R"({"type":"control","protocolVersion":1,"command":"stop",)"
                                        R"("sessionId":"s1","finalization":"over"})");
    EXPECT_THROW(CaptureSessionControlSnapshot::fromJson(badControl), JsonDecodingError);

    JsonValue withControl = json::parse(kSnapshot);
    withControl["stopRequested"] = true;
    withControl["stopRequestedAt"] = 99;
    withControl["control"] = json::parse(kControl);
    auto decoded = CaptureSessionControlSnapshot::fromJson(withControl);
    ASSERT_TRUE(decoded.control);
    // Compares the output with the input JSON instead of a second decoded value, so a key that was
    // lost, added or renamed on the way shows up.
    EXPECT_JSON_EQ(decoded.toJson(), withControl);

    // Removes one required key at a time from a fresh copy, so each is shown to be required by
    // itself.
    for (const char* key : {"protocolVersion", "sessionId", "meetingId", "state", "controlPollAfterMs"}) {
        JsonValue missing = json::parse(kSnapshot);
        missing.erase(key);
        EXPECT_THROW(CaptureSessionControlSnapshot::fromJson(missing), JsonDecodingError) << key;
    }
    JsonValue badState = json::parse(kSnapshot);
    // The state must be one of the known session states, so an unknown word throws and isn't
    // passed on as text.
    badState["state"] = "paused";
    EXPECT_THROW(CaptureSessionControlSnapshot::fromJson(badState), JsonDecodingError);
}

}  // namespace
}  // namespace CaptureClientCore
