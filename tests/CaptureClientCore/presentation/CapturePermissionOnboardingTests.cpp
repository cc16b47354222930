/*
 * Checks the state of permission onboarding, which is hidden, at a step of the first run, or
 * repairing a permission status. The tests settle which states show and which block capture, then
 * take each state through JSON and back. In JSON a state is an object keyed by its case name, with
 * the step or status under "_0". Malformed input must fail with a particular kind of error, since
 * the kinds tell a wrong shape from an unknown value.
 */
#include "CaptureClientCore/presentation/CapturePermissionOnboarding.h"

#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonDecodingError;
using State = CapturePermissionOnboardingState;
using Step = CapturePermissionOnboardingStep;

std::vector<State> everyState() {
    // Built from the lists of all steps and statuses, so a newly listed value joins the round trip
    // by itself. The count of 12 checked there then has to be raised.
    std::vector<State> states{State::hidden()};
    for (auto step : allCapturePermissionOnboardingSteps) states.push_back(State::firstRun(step));
    for (auto status : allCaptureUIPermissionStatuses) states.push_back(State::repair(status));
    return states;
}

TEST(CapturePermissionOnboardingTests, VisibilityAndBlocking) {
    EXPECT_FALSE(State::hidden().isVisible());
    EXPECT_FALSE(State::hidden().blocksCapture());
    for (auto step : allCapturePermissionOnboardingSteps) {
        EXPECT_TRUE(State::firstRun(step).isVisible()) << toString(step);
        EXPECT_TRUE(State::firstRun(step).blocksCapture()) << toString(step);
    }
    EXPECT_TRUE(State::repair(CaptureUIPermissionStatus::granted).isVisible());
    // Repair stays visible once access is granted but no longer blocks capture, so visible and
    // blocking aren't the same thing.
    EXPECT_FALSE(State::repair(CaptureUIPermissionStatus::granted).blocksCapture());
    EXPECT_NE(State::firstRun(Step::microphone), State::firstRun(Step::chrome));
    EXPECT_NE(State::repair(CaptureUIPermissionStatus::microphoneDenied), State::firstRun(Step::microphone));
}

TEST(CapturePermissionOnboardingTests, JsonFormsAndRoundTrips) {
    // A case without a payload still encodes an empty object, not null or a bare string.
    EXPECT_EQ(json::encode(State::hidden().toJson()), R"({"hidden":{}})");
    EXPECT_EQ(json::encode(State::firstRun(Step::ready).toJson()), R"({"firstRun":{"_0":"ready"}})");
    EXPECT_EQ(json::encode(State::repair(CaptureUIPermissionStatus::systemAudioDenied).toJson()),
              R"({"repair":{"_0":"systemAudioDenied"}})");
    const auto states = everyState();
    EXPECT_EQ(states.size(), 12u);
    for (const auto& state : states) {
        const auto text = json::encode(state.toJson());
        EXPECT_EQ(State::fromJson(json::parse(text)), state) << text;
    }
    // An unknown key beside the known one is ignored, so extra fields don't break decoding.
    EXPECT_EQ(State::fromJson(json::parse(R"({"firstRun":{"_0":"chrome"},"note":1})")), State::firstRun(Step::chrome));
}

TEST(CapturePermissionOnboardingTests, DecodingFailures) {
    struct Case {
        const char* text;
        JsonDecodingError::Kind kind;
        // Left empty where only the kind of error matters and the message is free to change.
        std::optional<std::string> description;
    };
    // The count covers only recognised keys: an object with the single key "other" fails as having
    // none, while the "note" key above does no harm.
    const std::string wrongCount = "Invalid number of keys found, expected one.";
    // A payload that is missing gives keyNotFound, one of the wrong JSON type gives typeMismatch,
    // and a string that names no step or status gives dataCorrupted. "Ready" is in the last group
    // because names are case sensitive.
    const Case cases[] = {
        {R"({})", JsonDecodingError::Kind::typeMismatch, wrongCount},
        {R"({"other":{}})", JsonDecodingError::Kind::typeMismatch, wrongCount},
        {R"({"firstRun":{"_0":"ready"},"repair":{"_0":"granted"}})", JsonDecodingError::Kind::typeMismatch, wrongCount},
        {R"({"hidden":{},"firstRun":{"_0":"ready"},"repair":{"_0":"granted"}})", JsonDecodingError::Kind::typeMismatch,
         wrongCount},
        {R"({"hidden":true})", JsonDecodingError::Kind::typeMismatch, std::nullopt},
        {R"({"hidden":null})", JsonDecodingError::Kind::typeMismatch, std::nullopt},
        {R"({"firstRun":{}})", JsonDecodingError::Kind::keyNotFound, std::nullopt},
        {R"({"firstRun":{"_0":"Ready"}})", JsonDecodingError::Kind::dataCorrupted, std::nullopt},
        {R"({"firstRun":"ready"})", JsonDecodingError::Kind::typeMismatch, std::nullopt},
        {R"({"repair":{"_0":"denied"}})", JsonDecodingError::Kind::dataCorrupted, std::nullopt},
        {R"({"repair":{"_0":3}})", JsonDecodingError::Kind::typeMismatch, std::nullopt},
        {R"(["hidden"])", JsonDecodingError::Kind::typeMismatch, std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            State::fromJson(json::parse(c.text));
            // Reached only if nothing was thrown; without it a wrongly accepted input would pass
            // unnoticed.
            ADD_FAILURE() << "decoded " << c.text;
        } catch (const JsonDecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text << ": " << e.what();
            if (c.description) {
                EXPECT_EQ(std::string(e.what()), *c.description) << c.text;
            }
        }
    }
}

TEST(CapturePermissionOnboardingTests, StepRawValues) {
    for (auto step : allCapturePermissionOnboardingSteps) {
        // The null pointer carries nothing but the type Step, which picks the overload of
        // fromString.
        EXPECT_EQ(fromString(toString(step), static_cast<Step*>(nullptr)), step);
    }
    // Raw values match by exact case, and a miss returns an empty optional.
    EXPECT_FALSE(fromString("Microphone", static_cast<Step*>(nullptr)));
    EXPECT_FALSE(fromString("", static_cast<Step*>(nullptr)));
}

}  // namespace
}  // namespace CaptureClientCore
