// The fixed render models: moments of the app that no session snapshot
// describes.

#include "CaptureClientCore/presentation/CaptureClientUIStateAdapter.h"

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"

namespace CaptureClientCore {

namespace {

using CaptureCapability::tr;
using Action = CaptureUIAction;
using Kind = CaptureUIWarningKind;

// Which surfaces a fixed model shows; `pulses` is what the dot does when
// motion is not reduced.
struct Surfaces {
    // Everything is off by default, so a caller names only what it shows. Designated initializers
    // must follow declaration order, so moving a field here breaks the callers that name it out of
    // turn.
    bool restingWindow = false;
    bool floatingController = false;
    bool recordingDot = false;
    // Not tied to recordingDot by fixedModel, so callers set the two together.
    bool pulses = false;
    // Separate from the action list: a model that offers Action::stop has to set this as well, and
    // likewise openWebApp for Action::openWebApp.
    bool stop = false;
    bool openWebApp = false;
    // Also decides the controller height, so it is more than a visibility flag.
    bool warningRow = false;
};

// The arguments are positional, and three optionals stand in a row: warning kind, warning title,
// secondary label. The source caption, bundle identifier and showsChangeSource are not parameters;
// they keep their defaults unless the caller sets them on the result.
CaptureClientRenderModel fixedModel(CaptureUIPhase phase, std::optional<std::string> meetingTitle,
                                    std::string elapsedText, std::optional<Kind> kind,
                                    std::optional<std::string> warningTitle, std::optional<std::string> secondary,
                                    std::vector<Action> actions, Surfaces surfaces, std::string accessibilityLabel,
                                    bool reduceMotion) {
    CaptureClientRenderModel model;
    model.phase = phase;
    model.meetingTitle = std::move(meetingTitle);
    model.elapsedText = std::move(elapsedText);
    model.warningKind = kind;
    model.warningTitle = std::move(warningTitle);
    model.secondaryLabel = std::move(secondary);
    model.actions = std::move(actions);
    model.showsRestingWindow = surfaces.restingWindow;
    model.showsFloatingController = surfaces.floatingController;
    model.showsRecordingIndicator = surfaces.recordingDot;
    // Reduced motion stops the pulsing but leaves the dot visible, since the dot carries the
    // information that audio is being captured.
    model.animatesRecordingIndicator = surfaces.pulses && !reduceMotion;
    model.showsStopAction = surfaces.stop;
    model.showsOpenWebApp = surfaces.openWebApp;
    model.showsWarningRow = surfaces.warningRow;
    // The height follows the warning row, not the warning kind: 106 with the row, 54 without. A
    // model can have a kind and a warning title and still be 54 high, as those shown only in the
    // resting window are.
    model.controllerHeight = surfaces.warningRow ? CaptureClientRenderModel::warningControllerHeight
                                                 : CaptureClientRenderModel::restingControllerHeight;
    // Zero under reduced motion, otherwise 220, so the row changes without an animated transition
    // when motion is reduced.
    model.warningAnimationDurationMs = reduceMotion ? 0 : CaptureClientRenderModel::defaultWarningAnimationDurationMs;
    model.reducesMotion = reduceMotion;
    model.accessibilityLabel = std::move(accessibilityLabel);
    return model;
}

// A function, not a constant, so tr runs anew for each model. Shared by the starting and
// permission models so that both show the same title.
std::string startingMeetingTitle() { return tr("Starting meeting…", "会議を開始中…", "Démarrage de la réunion…"); }
std::string stoppingMeetingTitle() { return tr("Stopping meeting…", "会議を停止中…", "Arrêt de la réunion…"); }

// Absent means the sources are not known and counts as still capturing, so the interface does not
// claim the audio is off without evidence. Only a set that is present and empty means off.
bool stillCapturing(const std::optional<std::set<CaptureSourceKind>>& capturingSources) {
    return !capturingSources || !capturingSources->empty();
}

}  // namespace

CaptureClientRenderModel CaptureClientUIStateAdapter::systemAudioProbe(bool reduceMotion) {
    // The progress message takes the meeting title's place and the elapsed text stays empty. The
    // recording dot is already on during the check, and stop is the only action.
    return fixedModel(CaptureUIPhase::checking,
                      tr("Checking meeting audio…", "会議の音声を確認中…", "Vérification de l'audio de la réunion…"), "",
                      std::nullopt, std::nullopt, std::nullopt, {Action::stop},
                      {.floatingController = true, .recordingDot = true, .pulses = true, .stop = true},
                      tr("Kelbrin is checking meeting audio", "Kelbrinが会議の音声を確認しています",
                         "Kelbrin vérifie l'audio de la réunion"),
                      reduceMotion);
}

CaptureClientRenderModel CaptureClientUIStateAdapter::systemAudioUnavailable(CaptureAudioIssue reason,
                                                                             bool reduceMotion) {
    // The reason affects the secondary label alone; the warning title and spoken label are the
    // same for every reason. Choosing another source comes before retrying in button order.
    return fixedModel(CaptureUIPhase::warning, std::nullopt, "", Kind::actionableError,
                      tr("Meeting audio unavailable", "会議の音声を使えません", "Audio de la réunion indisponible"),
                      text(reason).resolved(), {Action::chooseSource, Action::retry},
                      {.restingWindow = true, .floatingController = true, .warningRow = true},
                      tr("Kelbrin, meeting audio unavailable", "Kelbrin、会議の音声を使えません",
                         "Kelbrin, audio de la réunion indisponible"),
                      reduceMotion);
}

CaptureClientRenderModel CaptureClientUIStateAdapter::permissionRepair(CaptureUIPermissionStatus permission,
                                                                       bool reduceMotion) {
    // The presence of warning copy, not the status itself, picks the model here. `first` is the
    // warning title and `second` the secondary label.
    if (auto copy = permissionWarningCopy(permission)) {
        // The title goes into the spoken label as it is, and the candidates differ only in the
        // separator, with "、" for Japanese. It is copied because the model needs it again below.
        std::string label = tr("Kelbrin, " + copy->first, "Kelbrin、" + copy->first, "Kelbrin, " + copy->first);
        return fixedModel(CaptureUIPhase::warning, startingMeetingTitle(), "", Kind::permissions, copy->first,
                          copy->second, {Action::openSettings, Action::stop},
                          {.restingWindow = true, .floatingController = true, .stop = true, .warningRow = true},
                          std::move(label), reduceMotion);
    }
    // Without copy there is nothing to repair, so this is the ordinary resting state, with "00:00"
    // where the other models with no running time have an empty text.
    CaptureClientRenderModel model =
        fixedModel(CaptureUIPhase::resting, std::nullopt, "00:00", std::nullopt, std::nullopt, std::nullopt,
                   {Action::startNewMeeting, Action::chooseSource}, {.restingWindow = true}, "Kelbrin", reduceMotion);
    // Set afterwards because fixedModel has no parameter for it; it accompanies the chooseSource
    // action in the list above.
    model.showsChangeSource = true;
    return model;
}

CaptureClientRenderModel CaptureClientUIStateAdapter::startingMeeting(bool reduceMotion) {
    // No recording dot yet, in contrast to the audio check, but stop is already offered.
    return fixedModel(CaptureUIPhase::starting, startingMeetingTitle(), "", std::nullopt, std::nullopt, std::nullopt,
                      {Action::stop}, {.floatingController = true, .stop = true},
                      tr("Kelbrin is starting the meeting", "Kelbrinが会議を開始しています", "Kelbrin démarre la réunion"),
                      reduceMotion);
}

CaptureClientRenderModel CaptureClientUIStateAdapter::unpublishedCaptureStopping(
    bool reduceMotion, const std::optional<std::set<CaptureSourceKind>>& capturingSources) {
    // One flag drives the label, the dot and its pulsing, so what is spoken and what is seen
    // cannot disagree. With an empty set the label says the audio is off and the dot is gone; with
    // no set at all both say it is still on.
    const bool capturing = stillCapturing(capturingSources);
    std::string label = capturing
                            ? tr("Kelbrin is stopping local meeting audio", "Kelbrinが会議の音声を停止しています",
                                 "Kelbrin arrête l'audio de la réunion")
                            : tr("Kelbrin is finishing meeting cleanup; local meeting audio is off",
                                 "Kelbrinが会議の後片付けをしています。会議の音声はオフです",
                                 "Kelbrin termine la fermeture de la réunion ; l'audio est coupé");
    // The empty action list leaves no button to press while the stop is under way.
    return fixedModel(CaptureUIPhase::stopping, stoppingMeetingTitle(), "", std::nullopt, std::nullopt, std::nullopt, {},
                      {.floatingController = true, .recordingDot = capturing, .pulses = capturing}, std::move(label),
                      reduceMotion);
}

CaptureClientRenderModel CaptureClientUIStateAdapter::unpublishedCaptureTeardownFailed(
    bool reduceMotion, const std::optional<std::set<CaptureSourceKind>>& capturingSources) {
    // While audio may still be running, the model keeps the floating controller and the dot and
    // offers only retry. Discard appears only in the other model, once the sources are known to be
    // off.
    if (stillCapturing(capturingSources)) {
        return fixedModel(CaptureUIPhase::warning, stoppingMeetingTitle(), "", Kind::actionableError,
                          tr("Meeting audio is still stopping", "会議の音声を停止しています",
                             "L'audio de la réunion est en cours d'arrêt"),
                          tr("Try again before closing Kelbrin.", "Kelbrinを閉じる前に、もう一度お試しください。",
                             "Réessayez avant de fermer Kelbrin."),
                          {Action::retry},
                          {.floatingController = true, .recordingDot = true, .pulses = true, .warningRow = true},
                          tr("Kelbrin still needs to stop local meeting audio",
                             "Kelbrinは会議の音声をまだ停止する必要があります",
                             "Kelbrin doit encore arrêter l'audio de la réunion"),
                          reduceMotion);
    }
    // Has no warning row, so the height is 54 even though a kind, title and secondary label are
    // set. The person sees it in the resting window, and the secondary label spells out what
    // discarding costs.
    return fixedModel(CaptureUIPhase::warning, std::nullopt, "", Kind::actionableError,
                      tr("Meeting audio is off", "会議の音声はオフです", "L'audio de la réunion est coupé"),
                      tr("Try again to finish cleanup, or discard it. Unsaved audio will be lost.",
                         "もう一度試して後片付けを終えるか、破棄してください。保存されていない音声は失われます。",
                         "Réessayez pour terminer, ou supprimez-la. L'audio non enregistré sera perdu."),
                      {Action::retry, Action::discard}, {.restingWindow = true},
                      tr("Kelbrin has stopped local meeting audio and still needs cleanup",
                         "Kelbrinは会議の音声を停止しましたが、後片付けが残っています",
                         "Kelbrin a arrêté l'audio de la réunion, mais doit encore terminer la fermeture"),
                      reduceMotion);
}

CaptureClientRenderModel CaptureClientUIStateAdapter::recoveryStateUnavailable(bool reduceMotion) {
    // Offers retry but no discard, unlike the recovery of a consumed session below.
    return fixedModel(CaptureUIPhase::warning, std::nullopt, "", Kind::actionableError,
                      tr("Previous meeting unavailable", "前回の会議を読み込めません", "Réunion précédente indisponible"),
                      tr("Kelbrin could not read the previous meeting. Try again.",
                         "前回の会議を読み込めませんでした。もう一度お試しください。",
                         "Kelbrin n'a pas pu lire la réunion précédente. Réessayez."),
                      {Action::retry}, {.restingWindow = true},
                      tr("Kelbrin, previous meeting unavailable", "Kelbrin、前回の会議を読み込めません",
                         "Kelbrin, réunion précédente indisponible"),
                      reduceMotion);
}

CaptureClientRenderModel CaptureClientUIStateAdapter::consumedSessionRecovery(
    bool reduceMotion, const std::optional<std::string>& sourceCaption,
    const std::optional<std::string>& sourceBundleIdentifier, bool showsChangeSource) {
    CaptureClientRenderModel model = fixedModel(
        CaptureUIPhase::warning, std::nullopt, "", Kind::actionableError,
        tr("Couldn't finish closing the meeting", "会議を閉じきれませんでした", "Impossible de finir de fermer la réunion"),
        tr("Try again, or discard it.", "もう一度試すか、破棄してください。", "Réessayez, ou supprimez-la."),
        {Action::retry, Action::discard}, {.restingWindow = true},
        tr("Kelbrin, couldn't finish closing the meeting", "Kelbrin、会議を閉じきれませんでした",
           "Kelbrin, impossible de finir de fermer la réunion"),
        reduceMotion);
    // Passed through unchanged from the caller. An absent caption or bundle identifier stays
    // absent, and toJson then leaves out its key.
    model.sourceCaption = sourceCaption;
    model.sourceBundleIdentifier = sourceBundleIdentifier;
    model.showsChangeSource = showsChangeSource;
    return model;
}

CaptureClientRenderModel CaptureClientUIStateAdapter::stopTakingLonger(const std::optional<std::string>& meetingTitle,
                                                                       const std::string& elapsedText,
                                                                       const std::set<CaptureSourceKind>& capturingSources,
                                                                       bool reduceMotion) {
    // Here the set is not optional, so empty plainly means that nothing is captured. The stopped
    // model takes over and the elapsed text is dropped; everything below can therefore show the
    // dot without asking again.
    if (capturingSources.empty()) return stoppedFinalization(meetingTitle, true, reduceMotion);
    // The fallback is for an absent title only; an empty one is kept. The title is used both as
    // the meeting title and within the spoken label: "Standup" gives "Standup, meeting close is
    // taking longer" in English.
    const std::string title = meetingTitle ? *meetingTitle : tr("Meeting", "会議", "Réunion");
    // Keeps the elapsed text the caller passes, since audio is still being captured. The web app
    // is the only action: closing continues by itself, so neither stop nor retry is offered.
    return fixedModel(CaptureUIPhase::warning, title, elapsedText, Kind::actionableError,
                      tr("Meeting close is taking longer", "会議を閉じるのに時間がかかっています",
                         "La fermeture de la réunion prend plus de temps"),
                      tr("Kelbrin is still closing it. You can check the meeting in the web app.",
                         "Kelbrinが会議を閉じています。Webアプリで会議を確認できます。",
                         "Kelbrin est toujours en train de la fermer. Vous pouvez vérifier la réunion dans l'app web."),
                      {Action::openWebApp},
                      {.floatingController = true, .recordingDot = true, .pulses = true, .openWebApp = true,
                       .warningRow = true},
                      tr(title + ", meeting close is taking longer", title + "、会議を閉じるのに時間がかかっています",
                         title + ", la fermeture prend plus de temps"),
                      reduceMotion);
}

}  // namespace CaptureClientCore
