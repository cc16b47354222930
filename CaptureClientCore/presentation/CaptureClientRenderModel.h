#pragma once

// The view state of the floating capture controller and the resting window:
// what to show, which surfaces are visible, the controller's height and
// animation, and the spoken label. Only the UI state adapter builds these;
// the app reads them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// What the controller is doing. Raw values are the case names.
enum class CaptureUIPhase { resting, checking, starting, active, warning, reconnecting, degraded, stopping };

inline constexpr std::array<CaptureUIPhase, 8> allCaptureUIPhases{
    CaptureUIPhase::resting,  CaptureUIPhase::checking,     CaptureUIPhase::starting, CaptureUIPhase::active,
    CaptureUIPhase::warning,  CaptureUIPhase::reconnecting, CaptureUIPhase::degraded, CaptureUIPhase::stopping};

std::string_view toString(CaptureUIPhase phase);
std::optional<CaptureUIPhase> fromString(std::string_view text, CaptureUIPhase*);

// What the warning row is about.
enum class CaptureUIWarningKind { permissions, delivery, degraded, reconnecting, actionableError, finalization, spool };

inline constexpr std::array<CaptureUIWarningKind, 7> allCaptureUIWarningKinds{
    CaptureUIWarningKind::permissions,     CaptureUIWarningKind::delivery,     CaptureUIWarningKind::degraded,
    CaptureUIWarningKind::reconnecting,    CaptureUIWarningKind::actionableError,
    CaptureUIWarningKind::finalization,    CaptureUIWarningKind::spool};

std::string_view toString(CaptureUIWarningKind kind);
std::optional<CaptureUIWarningKind> fromString(std::string_view text, CaptureUIWarningKind*);

// The operating system's capture permissions as the app reports them.
enum class CaptureUIPermissionStatus {
    microphoneUndetermined,
    unknown,
    granted,
    microphoneDenied,
    systemAudioDenied,
    microphoneAndSystemAudioDenied,
};

inline constexpr std::array<CaptureUIPermissionStatus, 6> allCaptureUIPermissionStatuses{
    CaptureUIPermissionStatus::microphoneUndetermined, CaptureUIPermissionStatus::unknown,
    CaptureUIPermissionStatus::granted,                CaptureUIPermissionStatus::microphoneDenied,
    CaptureUIPermissionStatus::systemAudioDenied,      CaptureUIPermissionStatus::microphoneAndSystemAudioDenied};

std::string_view toString(CaptureUIPermissionStatus status);
std::optional<CaptureUIPermissionStatus> fromString(std::string_view text, CaptureUIPermissionStatus*);

// True for the three denied statuses: the person has to visit the system settings.
bool needsSettings(CaptureUIPermissionStatus status);
// The status that matters for a plan: without system audio in the plan,
// the system-audio part of a denial does not count.
CaptureUIPermissionStatus forSourcePlan(CaptureUIPermissionStatus status, CaptureSourcePlan plan);

// A button the interface offers; an action list is in button order.
enum class CaptureUIAction {
    signIn,
    startNewMeeting,
    openWebApp,
    stop,
    openSettings,
    chooseSource,
    retry,
    discard,
    muteMicrophone,
    unmuteMicrophone,
};

inline constexpr std::array<CaptureUIAction, 10> allCaptureUIActions{
    CaptureUIAction::signIn,       CaptureUIAction::startNewMeeting, CaptureUIAction::openWebApp,
    CaptureUIAction::stop,         CaptureUIAction::openSettings,    CaptureUIAction::chooseSource,
    CaptureUIAction::retry,        CaptureUIAction::discard,         CaptureUIAction::muteMicrophone,
    CaptureUIAction::unmuteMicrophone};

std::string_view toString(CaptureUIAction action);
std::optional<CaptureUIAction> fromString(std::string_view text, CaptureUIAction*);

struct CaptureClientRenderModel {
    static constexpr int64_t controllerWidth = 440;
    static constexpr int64_t restingControllerHeight = 54;  // "controllerHeight" of the layout table
    static constexpr int64_t warningControllerHeight = 106;
    static constexpr int64_t defaultWarningAnimationDurationMs = 220;

    CaptureUIPhase phase = CaptureUIPhase::resting;
    std::optional<std::string> meetingTitle;
    std::string elapsedText;
    std::optional<CaptureUIWarningKind> warningKind;
    std::optional<std::string> warningTitle;
    std::optional<std::string> secondaryLabel;
    std::vector<CaptureUIAction> actions;
    bool showsRestingWindow = false;
    bool showsFloatingController = false;
    bool showsRecordingIndicator = false;
    bool animatesRecordingIndicator = false;
    bool showsStopAction = false;
    bool showsOpenWebApp = false;
    bool showsWarningRow = false;
    int64_t controllerHeight = restingControllerHeight;
    int64_t warningAnimationDurationMs = defaultWarningAnimationDurationMs;
    bool reducesMotion = false;
    std::string accessibilityLabel;
    std::optional<std::string> sourceCaption;
    std::optional<std::string> sourceBundleIdentifier;
    bool showsChangeSource = false;

    // One line, eighteen "key=value" items joined by "|".
    std::string snapshotDescription() const;

    // Keys are the field names, in field order; absent optionals are left
    // out. Reading requires every non-optional key; unknown keys are ignored.
    CaptureFoundation::JsonValue toJson() const;
    static CaptureClientRenderModel fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CaptureClientRenderModel&) const = default;
};

// The delivery warning the adapter condenses from the session's delivery
// state. No JSON form.
struct CaptureUploadWarning {
    CaptureUIWarningKind kind = CaptureUIWarningKind::delivery;
    std::string title;
    std::optional<std::string> detail;
    std::vector<CaptureUIAction> actions;

    bool operator==(const CaptureUploadWarning&) const = default;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureUIPhase);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureUIWarningKind);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureUIPermissionStatus);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureUIAction);
