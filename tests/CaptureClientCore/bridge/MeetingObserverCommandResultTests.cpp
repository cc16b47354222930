/*
 * Checks how a command result is read from JSON and written back. A table of texts covers accepted
 * and refused input, and a last step covers equality and the round trip.
 */
#include "CaptureClientCore/bridge/MeetingObserverCommandResult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;

struct DecodeCase {
    const char* name;
    const char* text;
    bool decodes;
};

// Outcome and state must match their wire spelling exactly, so "alreadySatisfied" and "Live" are
// refused. Extra keys are ignored and an empty commandId passes: decoding checks presence, type
// and spelling, not whether the id is usable.
TEST(MeetingObserverCommandResultTests, DecodingIsExactAndRequiresAllThreeKeys) {
    const std::vector<DecodeCase> cases{
        {"already satisfied", R"({"commandId":"1-A","outcome":"already_satisfied","observedState":"muted"})", true},
        {"dispatched unknown", R"({"commandId":"1-A","outcome":"dispatched","observedState":"unknown"})", true},
        {"empty id alone", R"({"commandId":"","outcome":"unavailable","observedState":"live"})", true},
        {"extra key", R"({"commandId":"1","outcome":"dispatched","observedState":"live","x":1})", true},
        {"case name", R"({"commandId":"1","outcome":"alreadySatisfied","observedState":"live"})", false},
        {"hyphen", R"({"commandId":"1","outcome":"already-satisfied","observedState":"live"})", false},
        {"no observed state", R"({"commandId":"1","outcome":"dispatched"})", false},
        {"null outcome", R"({"commandId":"1","outcome":null,"observedState":"live"})", false},
        {"id as number", R"({"commandId":1,"outcome":"dispatched","observedState":"live"})", false},
        {"state in other case", R"({"commandId":"1","outcome":"dispatched","observedState":"Live"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool decoded = true;
        // Refusal is signalled by a CaptureError; another exception type would escape and fail the
        // test.
        try {
            MeetingObserverCommandResult::fromJson(json::parse(c.text));
        } catch (const CaptureFoundation::CaptureError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes);
    }
    const MeetingObserverCommandResult a{"1", MeetingObserverCommandOutcome::dispatched,
                                         MeetingObserverMicrophoneState::muted};
    // Only observedState differs between the copies, which proves that equality takes this field
    // into account and gives the round trip below its worth.
    auto b = a;
    b.observedState = MeetingObserverMicrophoneState::live;
    EXPECT_NE(a, b);
    EXPECT_EQ(MeetingObserverCommandResult::fromJson(a.toJson()), a);
}

}  // namespace
}  // namespace CaptureClientCore
