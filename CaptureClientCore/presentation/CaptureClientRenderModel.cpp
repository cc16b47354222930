/*
 * Turns the render model and its four enums into text and back. Each enum has one table that
 * serves both directions: toString looks up the text of a value, fromString the value of a text.
 * toJson and fromJson share one set of key constants and must handle the same fields in the same
 * way, or a model would not survive the round trip. snapshotDescription goes one way only, with
 * its own shorter keys. Two permission helpers judge and narrow a status without touching the
 * model.
 */
#include "CaptureClientCore/presentation/CaptureClientRenderModel.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {

using wire::EnumText;

// The array size is written by hand and must grow with the enum. Too many entries fail to compile,
// but a missing one leaves a value-initialized slot at the end, and the new phase has no text of
// its own. These strings are the JSON values, so changing one makes stored or exchanged models
// unreadable under the new spelling.
constexpr std::array<EnumText<CaptureUIPhase>, 8> kPhases{{
    {CaptureUIPhase::resting, "resting"},
    {CaptureUIPhase::checking, "checking"},
    {CaptureUIPhase::starting, "starting"},
    {CaptureUIPhase::active, "active"},
    {CaptureUIPhase::warning, "warning"},
    {CaptureUIPhase::reconnecting, "reconnecting"},
    {CaptureUIPhase::degraded, "degraded"},
    {CaptureUIPhase::stopping, "stopping"},
}};

// "degraded" and "reconnecting" are also phase texts. The tables are separate, so the same word
// can stand for a phase under one key and for a warning kind under another.
constexpr std::array<EnumText<CaptureUIWarningKind>, 7> kWarningKinds{{
    {CaptureUIWarningKind::permissions, "permissions"},
    {CaptureUIWarningKind::delivery, "delivery"},
    {CaptureUIWarningKind::degraded, "degraded"},
    {CaptureUIWarningKind::reconnecting, "reconnecting"},
    {CaptureUIWarningKind::actionableError, "actionableError"},
    {CaptureUIWarningKind::finalization, "finalization"},
    {CaptureUIWarningKind::spool, "spool"},
}};

constexpr std::array<EnumText<CaptureUIPermissionStatus>, 6> kPermissionStatuses{{
    {CaptureUIPermissionStatus::microphoneUndetermined, "microphoneUndetermined"},
    {CaptureUIPermissionStatus::unknown, "unknown"},
    {CaptureUIPermissionStatus::granted, "granted"},
    {CaptureUIPermissionStatus::microphoneDenied, "microphoneDenied"},
    {CaptureUIPermissionStatus::systemAudioDenied, "systemAudioDenied"},
    {CaptureUIPermissionStatus::microphoneAndSystemAudioDenied, "microphoneAndSystemAudioDenied"},
}};

// The snapshot joins these texts with commas inside an item that ends at "|", so an action text
// must contain neither character.
constexpr std::array<EnumText<CaptureUIAction>, 10> kActions{{
    {CaptureUIAction::signIn, "signIn"},
    {CaptureUIAction::startNewMeeting, "startNewMeeting"},
    {CaptureUIAction::openWebApp, "openWebApp"},
    {CaptureUIAction::stop, "stop"},
    {CaptureUIAction::openSettings, "openSettings"},
    {CaptureUIAction::chooseSource, "chooseSource"},
    {CaptureUIAction::retry, "retry"},
    {CaptureUIAction::discard, "discard"},
    {CaptureUIAction::muteMicrophone, "muteMicrophone"},
    {CaptureUIAction::unmuteMicrophone, "unmuteMicrophone"},
}};

// Field names, used as JSON keys.
constexpr std::string_view kPhase = "phase";
// These keys belong to the JSON form alone. The snapshot spells its own, such as "title=" for
// meetingTitle, so a change here leaves the snapshot line as it was.
constexpr std::string_view kMeetingTitle = "meetingTitle";
constexpr std::string_view kElapsedText = "elapsedText";
constexpr std::string_view kWarningKind = "warningKind";
constexpr std::string_view kWarningTitle = "warningTitle";
constexpr std::string_view kSecondaryLabel = "secondaryLabel";
// Carries the suffix because kActions is already the table of action texts.
constexpr std::string_view kActionsKey = "actions";
constexpr std::string_view kShowsRestingWindow = "showsRestingWindow";
constexpr std::string_view kShowsFloatingController = "showsFloatingController";
constexpr std::string_view kShowsRecordingIndicator = "showsRecordingIndicator";
constexpr std::string_view kAnimatesRecordingIndicator = "animatesRecordingIndicator";
constexpr std::string_view kShowsStopAction = "showsStopAction";
constexpr std::string_view kShowsOpenWebApp = "showsOpenWebApp";
constexpr std::string_view kShowsWarningRow = "showsWarningRow";
constexpr std::string_view kControllerHeight = "controllerHeight";
constexpr std::string_view kWarningAnimationDurationMs = "warningAnimationDurationMs";
constexpr std::string_view kReducesMotion = "reducesMotion";
constexpr std::string_view kAccessibilityLabel = "accessibilityLabel";
constexpr std::string_view kSourceCaption = "sourceCaption";
constexpr std::string_view kSourceBundleIdentifier = "sourceBundleIdentifier";
constexpr std::string_view kShowsChangeSource = "showsChangeSource";

// Returns string literals, which live for the whole program, so a string_view of the result stays
// valid.
const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view toString(CaptureUIPhase phase) { return wire::textOf(kPhases, phase); }
// The unnamed pointer is not read. It selects the overload, since C++ cannot choose between
// functions by return type alone: "degraded" with a CaptureUIPhase* gives the phase, with a
// CaptureUIWarningKind* the warning kind.
std::optional<CaptureUIPhase> fromString(std::string_view text, CaptureUIPhase*) { return wire::valueOf(kPhases, text); }

std::string_view toString(CaptureUIWarningKind kind) { return wire::textOf(kWarningKinds, kind); }
std::optional<CaptureUIWarningKind> fromString(std::string_view text, CaptureUIWarningKind*) {
    return wire::valueOf(kWarningKinds, text);
}

std::string_view toString(CaptureUIPermissionStatus status) { return wire::textOf(kPermissionStatuses, status); }
std::optional<CaptureUIPermissionStatus> fromString(std::string_view text, CaptureUIPermissionStatus*) {
    return wire::valueOf(kPermissionStatuses, text);
}

std::string_view toString(CaptureUIAction action) { return wire::textOf(kActions, action); }
std::optional<CaptureUIAction> fromString(std::string_view text, CaptureUIAction*) { return wire::valueOf(kActions, text); }

bool needsSettings(CaptureUIPermissionStatus status) {
    // Without a default case, the compiler can warn when a new status is not handled here.
    switch (status) {
        case CaptureUIPermissionStatus::microphoneDenied:
        case CaptureUIPermissionStatus::systemAudioDenied:
        case CaptureUIPermissionStatus::microphoneAndSystemAudioDenied:
            return true;
        case CaptureUIPermissionStatus::microphoneUndetermined:
        case CaptureUIPermissionStatus::unknown:
        case CaptureUIPermissionStatus::granted:
            return false;
    }
    // Reached only by a value that is none of the named statuses, for instance one made by a cast.
    return false;
}

// Apply this before needsSettings when the plan is known: systemAudioDenied alone needs the
// settings, but for a microphone-only plan it becomes granted and no longer does.
CaptureUIPermissionStatus forSourcePlan(CaptureUIPermissionStatus status, CaptureSourcePlan plan) {
    if (plan != CaptureSourcePlan::microphoneOnly) return status;
    switch (status) {
        // An unknown status also counts as granted for a microphone-only plan, not just a denial
        // of system audio.
        case CaptureUIPermissionStatus::unknown:
        case CaptureUIPermissionStatus::systemAudioDenied:
            return CaptureUIPermissionStatus::granted;
        // The microphone half of the denial remains, so needsSettings is still true for the
        // result.
        case CaptureUIPermissionStatus::microphoneAndSystemAudioDenied:
            return CaptureUIPermissionStatus::microphoneDenied;
        case CaptureUIPermissionStatus::microphoneUndetermined:
        case CaptureUIPermissionStatus::granted:
        case CaptureUIPermissionStatus::microphoneDenied:
            return status;
    }
    return status;
}

// Leaves out showsOpenWebApp, warningAnimationDurationMs and accessibilityLabel: models that
// differ only in these give the same line although operator== tells them apart. Values are written
// unescaped, so this is text to read or compare, while toJson is the form that can be read back.
std::string CaptureClientRenderModel::snapshotDescription() const {
    std::string actionList;
    // Keeps button order: retry then discard gives "retry,discard", and an empty list gives
    // "actions=" with nothing after it.
    for (size_t i = 0; i < actions.size(); ++i) {
        if (i > 0) actionList += ',';
        actionList += toString(actions[i]);
    }
    std::string out;
    // The key brings its own "=". Every key is non-empty, so `out` is empty only before the first
    // item and the line gets no leading "|": a default model starts
    // "phase=resting|title=|elapsed=".
    auto item = [&out](std::string_view key, std::string_view value) {
        if (!out.empty()) out += '|';
        out += key;
        out += value;
    };
    item("phase=", toString(phase));
    // value_or makes a temporary string that lives until the call returns, long enough for the
    // string_view parameter. An absent title and an empty one look the same here, unlike in the
    // JSON.
    item("title=", meetingTitle.value_or(""));
    item("elapsed=", elapsedText);
    // Both branches must be string_view for the conditional to have one type. No warning kind has
    // the text "none", so it clearly means absence.
    item("warning=", warningKind ? toString(*warningKind) : std::string_view("none"));
    item("warningTitle=", warningTitle.value_or(""));
    item("secondary=", secondaryLabel.value_or(""));
    item("actions=", actionList);
    item("resting=", boolText(showsRestingWindow));
    item("floating=", boolText(showsFloatingController));
    item("recordingDot=", boolText(showsRecordingIndicator));
    item("recordingDotAnimation=", boolText(animatesRecordingIndicator));
    item("stop=", boolText(showsStopAction));
    item("warningRow=", boolText(showsWarningRow));
    item("height=", std::to_string(controllerHeight));
    item("reduceMotion=", boolText(reducesMotion));
    item("source=", sourceCaption.value_or(""));
    item("sourceBundle=", sourceBundleIdentifier.value_or(""));
    item("changeSource=", boolText(showsChangeSource));
    return out;
}

CaptureFoundation::JsonValue CaptureClientRenderModel::toJson() const {
    namespace json = CaptureFoundation::json;
    CaptureFoundation::JsonValue out = CaptureFoundation::JsonValue::object();
    // The order of these calls follows the field order of the struct. A new field needs a line
    // here and its counterpart in fromJson: putIfPresent pairs with optional, put with required.
    json::put(out, kPhase, phase);
    json::putIfPresent(out, kMeetingTitle, meetingTitle);
    json::put(out, kElapsedText, elapsedText);
    json::putIfPresent(out, kWarningKind, warningKind);
    json::putIfPresent(out, kWarningTitle, warningTitle);
    json::putIfPresent(out, kSecondaryLabel, secondaryLabel);
    json::put(out, kActionsKey, actions);
    json::put(out, kShowsRestingWindow, showsRestingWindow);
    json::put(out, kShowsFloatingController, showsFloatingController);
    json::put(out, kShowsRecordingIndicator, showsRecordingIndicator);
    json::put(out, kAnimatesRecordingIndicator, animatesRecordingIndicator);
    json::put(out, kShowsStopAction, showsStopAction);
    json::put(out, kShowsOpenWebApp, showsOpenWebApp);
    json::put(out, kShowsWarningRow, showsWarningRow);
    json::put(out, kControllerHeight, controllerHeight);
    json::put(out, kWarningAnimationDurationMs, warningAnimationDurationMs);
    json::put(out, kReducesMotion, reducesMotion);
    json::put(out, kAccessibilityLabel, accessibilityLabel);
    json::putIfPresent(out, kSourceCaption, sourceCaption);
    json::putIfPresent(out, kSourceBundleIdentifier, sourceBundleIdentifier);
    json::put(out, kShowsChangeSource, showsChangeSource);
    return out;
}

CaptureClientRenderModel CaptureClientRenderModel::fromJson(const CaptureFoundation::JsonValue& object) {
    namespace json = CaptureFoundation::json;
    // Comes first because the reads below look up keys in an object.
    json::requireObject(object);
    CaptureClientRenderModel model;
    // Every field is assigned from the JSON, so the struct's defaults do not stand in for a
    // missing required key. The fields are not checked against each other: a controllerHeight of
    // 54 together with showsWarningRow true is taken as it comes.
    model.phase = json::required<CaptureUIPhase>(object, kPhase);
    model.meetingTitle = json::optional<std::string>(object, kMeetingTitle);
    model.elapsedText = json::required<std::string>(object, kElapsedText);
    model.warningKind = json::optional<CaptureUIWarningKind>(object, kWarningKind);
    model.warningTitle = json::optional<std::string>(object, kWarningTitle);
    model.secondaryLabel = json::optional<std::string>(object, kSecondaryLabel);
    model.actions = json::required<std::vector<CaptureUIAction>>(object, kActionsKey);
    model.showsRestingWindow = json::required<bool>(object, kShowsRestingWindow);
    model.showsFloatingController = json::required<bool>(object, kShowsFloatingController);
    model.showsRecordingIndicator = json::required<bool>(object, kShowsRecordingIndicator);
    model.animatesRecordingIndicator = json::required<bool>(object, kAnimatesRecordingIndicator);
    model.showsStopAction = json::required<bool>(object, kShowsStopAction);
    model.showsOpenWebApp = json::required<bool>(object, kShowsOpenWebApp);
    model.showsWarningRow = json::required<bool>(object, kShowsWarningRow);
    model.controllerHeight = json::required<int64_t>(object, kControllerHeight);
    model.warningAnimationDurationMs = json::required<int64_t>(object, kWarningAnimationDurationMs);
    model.reducesMotion = json::required<bool>(object, kReducesMotion);
    model.accessibilityLabel = json::required<std::string>(object, kAccessibilityLabel);
    model.sourceCaption = json::optional<std::string>(object, kSourceCaption);
    model.sourceBundleIdentifier = json::optional<std::string>(object, kSourceBundleIdentifier);
    model.showsChangeSource = json::required<bool>(object, kShowsChangeSource);
    return model;
}

}  // namespace CaptureClientCore
