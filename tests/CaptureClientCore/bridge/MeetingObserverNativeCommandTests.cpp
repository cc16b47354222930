/*
 * Checks the JSON form of commands and how JSON is read back into them. Commands from the
 * factories are encoded and compared with literal objects, and the prepare_start one is decoded
 * again and must equal its source. The microphone command has its own type and writer and can also
 * be wrapped into the general command. Decoding asks for little, a type and a version, but a known
 * key that is present must have a fitting value, and a failure arrives as a CaptureError.
 */
#include "CaptureClientCore/bridge/MeetingObserverNativeCommand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverCommandResult.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// Objects compared as sets of keys (the writers' key order carries no meaning).
nlohmann::json unordered(const JsonValue& value) { return nlohmann::json::parse(value.dump()); }

// Comparing key sets exposes a missing or an additional key while ignoring order and values.
std::set<std::string> keysOf(const JsonValue& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// Its provider and locator differ on purpose from those of the observer binding used with it
// below, so the output shows which of the two was the source.
const MeetingObserverDocumentBinding kDocument{"Profile_0123456789", MeetingObserverProvider::zoom, 12, 0, "doc-1",
                                              "epoch-1", "zoom:" + std::string(32, 'Z')};

// Whole-object equality also rules out optional keys written as null.
TEST(MeetingObserverNativeCommandTests, ResyncHasOnlyTypeAndVersion) {
    EXPECT_EQ(MeetingObserverNativeCommand::resync.toJson(), json::parse(R"({"type":"resync","protocolVersion":1})"));
}

// The observer says teams and the document says zoom. The output must carry zoom and the Z
// locator, so the page is described by the document; the binding id comes from the observer and
// the install id from the last argument.
TEST(MeetingObserverNativeCommandTests, PrepareStartNamesThePageByTheDocumentBinding) {
    CaptureMeetingObserverBinding observer{"binding-id-0123456789", MeetingObserverProvider::teams,
                                           "teams:" + std::string(32, 'T'), false};
    const auto command = MeetingObserverNativeCommand::prepareStart(observer, kDocument, "install-7");
    const auto encoded = command.toJson();
    EXPECT_EQ(unordered(encoded), unordered(json::parse(R"({"type":"prepare_start","protocolVersion":1,
        "observerBindingId":"binding-id-0123456789","installId":"install-7","profileId":"Profile_0123456789",
        "provider":"zoom","tabId":12,"frameId":0,"documentId":"doc-1","documentEpoch":"epoch-1",
        "locator":"zoom:ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ","initialMicrophoneMuted":false})")));
    // Both bindings were flattened into one object, so equality here shows that each field finds
    // its way back.
    EXPECT_EQ(MeetingObserverNativeCommand::fromJson(encoded), command);
}

TEST(MeetingObserverNativeCommandTests, TheMicrophoneCommandAlwaysWritesElevenKeys) {
    // Two keys for type and version, seven from the document binding, then the command id and the
    // desired state make eleven.
    MeetingObserverMicrophoneCommand microphone(kDocument, "3-ABC", MeetingObserverMicrophoneState::muted);
    EXPECT_EQ(unordered(microphone.toJson()), unordered(json::parse(R"({"type":"set_microphone","protocolVersion":1,
        "profileId":"Profile_0123456789","provider":"zoom","tabId":12,"frameId":0,"documentId":"doc-1",
        "documentEpoch":"epoch-1","locator":"zoom:ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ","commandId":"3-ABC",
        "desiredState":"muted"})")));

    // A version other than 1 set on the inner command must not survive wrapping: the general
    // command puts its own 1 in place of the 7.
    microphone.protocolVersion = 7;
    const MeetingObserverNativeCommand wrapped(microphone);
    EXPECT_EQ(wrapped.protocolVersion, 1);
    const auto keys = keysOf(wrapped.toJson());
    // Keys that belong to other commands, such as installId or observerBindingId, must be absent
    // here, not null.
    EXPECT_EQ(keys, (std::set<std::string>{"type", "protocolVersion", "profileId", "provider", "tabId", "frameId",
                                           "documentId", "documentEpoch", "locator", "commandId", "desiredState"}));
}

struct DecodeCase {
    const char* name;
    // Well-formed JSON in each row, so a failed decode comes from the command's own rules and not
    // from the parser.
    const char* text;
    bool decodes;
};

// The type text is not compared with a list of known commands, so "x" decodes. Null counts as
// absent for the optional tab id but not for the required version, and enum texts must match in
// case.
TEST(MeetingObserverNativeCommandTests, DecodingRequiresOnlyTypeAndVersion) {
    const std::vector<DecodeCase> cases{
        {"minimal", R"({"type":"resync","protocolVersion":1})", true},
        {"resync with a command id", R"({"type":"resync","protocolVersion":1,"commandId":"x"})", true},
        {"null tab id", R"({"type":"prepare_start","protocolVersion":1,"tabId":null})", true},
        {"unknown keys", R"({"type":"x","protocolVersion":1,"whatever":{"a":[]}})", true},
        {"no version", R"({"type":"resync"})", false},
        {"null version", R"({"type":"resync","protocolVersion":null})", false},
        {"no type", R"({"protocolVersion":1})", false},
        {"tab id as text", R"({"type":"x","protocolVersion":1,"tabId":"1"})", false},
        {"mute flag as number", R"({"type":"x","protocolVersion":1,"initialMicrophoneMuted":0})", false},
        {"unknown provider", R"({"type":"x","protocolVersion":1,"provider":"Zoom"})", false},
        {"unknown state", R"({"type":"x","protocolVersion":1,"desiredState":"off"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool decoded = true;
        try {
            const auto command = MeetingObserverNativeCommand::fromJson(json::parse(c.text));
            // The row's name selects the additional check, so the names here and in the table have
            // to stay identical.
            if (std::string(c.name) == "resync with a command id") {
                EXPECT_EQ(command.commandId, "x");
            }
            if (std::string(c.name) == "null tab id") {
                EXPECT_FALSE(command.tabId.has_value());
            }
        } catch (const CaptureFoundation::CaptureError&) {
            // Just CaptureError counts as a refusal. An exception of an unrelated type leaves the
            // loop and fails the test.
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes);
    }
}

}  // namespace
}  // namespace CaptureClientCore
