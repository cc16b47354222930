#pragma once

// Where the first-run permission onboarding stands, or which permission the
// app is bringing the person back to repair. The app keeps the state; this
// is only the value, its derived flags and its JSON form.

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "CaptureClientCore/presentation/CaptureClientRenderModel.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Raw values are the case names.
enum class CapturePermissionOnboardingStep { microphone, chrome, desktop, login, ready };

inline constexpr std::array<CapturePermissionOnboardingStep, 5> allCapturePermissionOnboardingSteps{
    CapturePermissionOnboardingStep::microphone, CapturePermissionOnboardingStep::chrome,
    CapturePermissionOnboardingStep::desktop, CapturePermissionOnboardingStep::login,
    CapturePermissionOnboardingStep::ready};

std::string_view toString(CapturePermissionOnboardingStep step);
std::optional<CapturePermissionOnboardingStep> fromString(std::string_view text, CapturePermissionOnboardingStep*);

class CapturePermissionOnboardingState {
public:
    struct Hidden {
        bool operator==(const Hidden&) const = default;
    };
    struct FirstRun {
        CapturePermissionOnboardingStep step;
        bool operator==(const FirstRun&) const = default;
    };
    struct Repair {
        CaptureUIPermissionStatus status;
        bool operator==(const Repair&) const = default;
    };
    using Value = std::variant<Hidden, FirstRun, Repair>;

    static CapturePermissionOnboardingState hidden() { return CapturePermissionOnboardingState(Hidden{}); }
    static CapturePermissionOnboardingState firstRun(CapturePermissionOnboardingStep step) {
        return CapturePermissionOnboardingState(FirstRun{step});
    }
    static CapturePermissionOnboardingState repair(CaptureUIPermissionStatus status) {
        return CapturePermissionOnboardingState(Repair{status});
    }

    const Value& value() const { return value_; }

    // Every state but hidden.
    bool isVisible() const;
    // First run, at any step (ready included); repair and hidden do not block.
    bool blocksCapture() const;

    // {"hidden":{}}, {"firstRun":{"_0":"<step>"}}, {"repair":{"_0":"<status>"}}.
    CaptureFoundation::JsonValue toJson() const;
    // Exactly one of the three case names must be a key (other keys are
    // ignored); zero or several fail with a type mismatch "Invalid number
    // of keys found, expected one.".
    static CapturePermissionOnboardingState fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CapturePermissionOnboardingState&) const = default;

private:
    explicit CapturePermissionOnboardingState(Value value) : value_(value) {}
    Value value_;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CapturePermissionOnboardingStep);
