/*
 * Answers whether onboarding shows or blocks capture, and converts its state to and from JSON. The
 * state is a variant, written as an object whose single key names the case. Reading goes in two
 * stages: it first checks that exactly one known case is named, then decodes that case's content
 * and builds the state through the matching factory.
 */
#include "CaptureClientCore/presentation/CapturePermissionOnboarding.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;

constexpr std::array<wire::EnumText<CapturePermissionOnboardingStep>, 5> kSteps{{
    {CapturePermissionOnboardingStep::microphone, "microphone"},
    {CapturePermissionOnboardingStep::chrome, "chrome"},
    {CapturePermissionOnboardingStep::desktop, "desktop"},
    {CapturePermissionOnboardingStep::login, "login"},
    {CapturePermissionOnboardingStep::ready, "ready"},
}};

constexpr std::string_view kHidden = "hidden";
constexpr std::string_view kFirstRun = "firstRun";
constexpr std::string_view kRepair = "repair";
constexpr std::string_view kPayload = "_0";
constexpr std::string_view kInvalidKeyCount = "Invalid number of keys found, expected one.";

// Wraps a case's associated value under the "_0" key that fromJson reads back, so both sides must
// keep using kPayload.
JsonValue payload(const JsonValue& value) {
    JsonValue object = JsonValue::object();
    object[std::string(kPayload)] = value;
    return object;
}

}  // namespace

std::string_view toString(CapturePermissionOnboardingStep step) { return wire::textOf(kSteps, step); }
std::optional<CapturePermissionOnboardingStep> fromString(std::string_view text, CapturePermissionOnboardingStep*) {
    return wire::valueOf(kSteps, text);
}

bool CapturePermissionOnboardingState::isVisible() const { return !std::holds_alternative<Hidden>(value_); }

bool CapturePermissionOnboardingState::blocksCapture() const { return std::holds_alternative<FirstRun>(value_); }

JsonValue CapturePermissionOnboardingState::toJson() const {
    JsonValue out = JsonValue::object();
    if (std::holds_alternative<Hidden>(value_)) {
        out[std::string(kHidden)] = JsonValue::object();
    } else if (const auto* first = std::get_if<FirstRun>(&value_)) {
        out[std::string(kFirstRun)] = payload(json::encodeValue(first->step));
    } else {
        // Only Repair is left once the other two alternatives are ruled out. A fourth alternative
        // would need its own branch, or std::get would throw here.
        out[std::string(kRepair)] = payload(json::encodeValue(std::get<Repair>(value_).status));
    }
    return out;
}

CapturePermissionOnboardingState CapturePermissionOnboardingState::fromJson(const JsonValue& object) {
    json::requireObject(object);
    int caseKeys = 0;
    for (std::string_view key : {kHidden, kFirstRun, kRepair}) {
        if (object.contains(std::string(key))) ++caseKeys;
    }
    // Counted before any content is decoded, so the result does not depend on which case is looked
    // up first. Both "hidden" and "repair" count 2 and fail; "hidden" beside an unknown key counts
    // 1 and passes.
    if (caseKeys != 1) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, std::string(kInvalidKeyCount));
    if (auto it = object.find(std::string(kHidden)); it != object.end()) {
        // The value must be an object, but its content is not looked at. As in the other cases, an
        // error keeps its kind and gains the case name in front, which shows where decoding
        // failed.
        try {
            json::requireObject(*it);
        } catch (const JsonDecodingError& e) {
            throw JsonDecodingError(e.kind(), std::string(kHidden) + ": " + e.what());
        }
        return hidden();
    }
    if (auto it = object.find(std::string(kFirstRun)); it != object.end()) {
        try {
            return firstRun(json::required<CapturePermissionOnboardingStep>(*it, kPayload));
        } catch (const JsonDecodingError& e) {
            throw JsonDecodingError(e.kind(), std::string(kFirstRun) + ": " + e.what());
        }
    }
    // The count was exactly one and the other two keys were not found, so this key must be
    // present.
    const JsonValue& value = object.at(std::string(kRepair));
    try {
        return repair(json::required<CaptureUIPermissionStatus>(value, kPayload));
    } catch (const JsonDecodingError& e) {
        throw JsonDecodingError(e.kind(), std::string(kRepair) + ": " + e.what());
    }
}

}  // namespace CaptureClientCore
