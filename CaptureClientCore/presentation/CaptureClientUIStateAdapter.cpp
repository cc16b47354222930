/*
 * Builds the render model for a capture snapshot in two stages: `render` first derives titles,
 * elapsed time, recording state and possible warnings into a `Derived`, then `decide` picks one
 * model from them. A pending finalization with nothing capturing bypasses `decide`. For a running
 * session the first match wins: permission warning, upload warning, degraded capture, plain
 * active. The model builders leave the animation duration and reduced-motion flag to `render`,
 * which sets them at the end; `stoppedFinalization` sets its own because `render` can return it
 * directly.
 */
#include "CaptureClientCore/presentation/CaptureClientUIStateAdapter.h"

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace {

using CaptureCapability::tr;
using Action = CaptureUIAction;
using Kind = CaptureUIWarningKind;
using Lifecycle = CaptureClientLifecycle;

// Used as the resting window's accessibility label. The translated texts below spell the name out
// themselves, so changing this constant alone leaves them as they are.
constexpr std::string_view kProductName = "Kelbrin";

int64_t animationDuration(bool reduceMotion) {
    return reduceMotion ? 0 : CaptureClientRenderModel::defaultWarningAnimationDurationMs;
}

// A function and not a constant, so the word is looked up again on each call and follows the
// current app language.
std::string meetingWord() { return tr("Meeting", "会議", "Réunion"); }

// A label joined from texts that are already in the current language.
std::string joinedLabel(const std::string& head, std::string_view en, std::string_view ja, std::string_view fr,
                        const std::string& tail) {
    // `head` and `tail` are the same in all three candidates; just the joining text differs. With
    // head "Sync" and tail "05:00", the active model's English label becomes "Sync, elapsed
    // 05:00".
    return tr(head + std::string(en) + tail, head + std::string(ja) + tail, head + std::string(fr) + tail);
}

// Blank text counts as absent, so callers can fall back with one test: "  Sync " gives "Sync",
// while "   " gives nothing.
std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = CaptureFoundation::text::trimmed(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Everything `render` derives before choosing a model.
struct Derived {
    // Trimmed title, absent when blank. Kept beside `displayTitle` because `stoppedFinalization`
    // takes the optional form and applies its own fallback word.
    std::optional<std::string> title;
    std::string displayTitle;
    std::string elapsed;
    // True while at least one source is capturing, whatever the lifecycle says; a session in error
    // or stopping can still be recording.
    bool recording = false;
    bool pulse = false;
    // Set for the active, degraded and reconnecting lifecycles; holds the action that flips the
    // current microphone state.
    std::optional<Action> mute;
    // Warning title first, guidance second.
    std::optional<std::pair<std::string, std::string>> permissionCopy;
    std::optional<CaptureUploadWarning> upload;
};

// A warning-row model of a running session: everything but the warning's
// own fields.
CaptureClientRenderModel warningModel(const Derived& d, Kind kind, std::string warningTitle,
                                      std::optional<std::string> secondary, std::vector<Action> actions) {
    CaptureClientRenderModel model;
    model.phase = CaptureUIPhase::warning;
    model.meetingTitle = d.displayTitle;
    model.elapsedText = d.elapsed;
    model.warningKind = kind;
    // The label has to be built before `warningTitle` is moved into the model; after the move the
    // parameter's content is unspecified.
    model.accessibilityLabel = joinedLabel(d.displayTitle, ", ", "、", ", ", warningTitle);
    model.warningTitle = std::move(warningTitle);
    model.secondaryLabel = std::move(secondary);
    model.actions = std::move(actions);
    model.showsRestingWindow = false;
    model.showsFloatingController = true;
    model.showsRecordingIndicator = d.recording;
    model.animatesRecordingIndicator = d.pulse;
    // `errorModel` overrides this when nothing is capturing.
    model.showsStopAction = true;
    model.showsOpenWebApp = true;
    model.showsWarningRow = true;
    model.controllerHeight = CaptureClientRenderModel::warningControllerHeight;
    return model;
}

// Puts the mute toggle ahead of the given actions when there is one. For an unmuted active
// session, {openWebApp, stop} becomes {muteMicrophone, openWebApp, stop}; without a toggle the
// actions come back as given.
std::vector<Action> withMute(const Derived& d, std::initializer_list<Action> rest) {
    std::vector<Action> actions;
    actions.reserve(rest.size() + 1);
    if (d.mute) actions.push_back(*d.mute);
    for (Action action : rest) actions.push_back(action);
    return actions;
}

CaptureClientRenderModel restingModel(const std::optional<std::string>& sourceCaption,
                                      const std::optional<std::string>& sourceBundleIdentifier,
                                      bool showsRestingChooseSource) {
    CaptureClientRenderModel model;
    model.phase = CaptureUIPhase::resting;
    // Set directly and not from `Derived`, so a session start left in an ended snapshot cannot
    // show up as a running time.
    model.elapsedText = "00:00";
    model.actions = {Action::startNewMeeting};
    // One flag controls both this action and `showsChangeSource` below, which keeps the action
    // list and the source control in agreement.
    if (showsRestingChooseSource) model.actions.push_back(Action::chooseSource);
    model.showsRestingWindow = true;
    model.controllerHeight = CaptureClientRenderModel::restingControllerHeight;
    model.accessibilityLabel = std::string(kProductName);
    model.sourceCaption = sourceCaption;
    model.sourceBundleIdentifier = sourceBundleIdentifier;
    model.showsChangeSource = showsRestingChooseSource;
    return model;
}

CaptureClientRenderModel activeModel(const Derived& d) {
    CaptureClientRenderModel model;
    model.phase = CaptureUIPhase::active;
    model.meetingTitle = d.displayTitle;
    model.elapsedText = d.elapsed;
    model.actions = withMute(d, {Action::openWebApp, Action::stop});
    model.showsFloatingController = true;
    // Can be false in an active session with no capturing source; the controller and the stop
    // action stay visible then.
    model.showsRecordingIndicator = d.recording;
    model.animatesRecordingIndicator = d.pulse;
    model.showsStopAction = true;
    model.showsOpenWebApp = true;
    model.controllerHeight = CaptureClientRenderModel::restingControllerHeight;
    model.accessibilityLabel = joinedLabel(d.displayTitle, ", elapsed ", "、経過時間 ", ", durée ", d.elapsed);
    return model;
}

CaptureClientRenderModel finishingModel(const Derived& d, bool reduceMotion) {
    CaptureClientRenderModel model;
    model.phase = CaptureUIPhase::stopping;
    model.meetingTitle = d.displayTitle;
    model.elapsedText = d.elapsed;
    model.secondaryLabel = tr("Finishing…", "終了処理中…", "Finalisation…");
    model.actions = {Action::openWebApp};
    model.showsFloatingController = true;
    // `decide` comes here when a source is still capturing, so the indicator is on without
    // consulting `d.recording`, and its animation depends on reduced motion alone.
    model.showsRecordingIndicator = true;
    model.animatesRecordingIndicator = !reduceMotion;
    // Stopping is already under way, so neither the action list nor this flag offers it again.
    model.showsStopAction = false;
    model.showsOpenWebApp = true;
    model.controllerHeight = CaptureClientRenderModel::restingControllerHeight;
    model.accessibilityLabel = joinedLabel(d.displayTitle, ", finishing up", "、終了処理中", ", finalisation", "");
    return model;
}

// Starts from the running-session warning and then corrects it for a session that may have nothing
// left capturing. With a permission warning present, `actionableError` is not shown.
CaptureClientRenderModel errorModel(const Derived& d, const std::optional<std::string>& actionableError) {
    CaptureClientRenderModel model;
    if (d.permissionCopy) {
        model = warningModel(d, Kind::permissions, d.permissionCopy->first, d.permissionCopy->second,
                             {Action::openSettings});
    } else {
        std::string title = trimmedOrAbsent(actionableError)
                                .value_or(tr("Kelbrin needs attention", "Kelbrinを確認してください",
                                             "Kelbrin a besoin de vous"));
        // Discard is added once capture is over. While a source still records, retry is the sole
        // listed action and stopping is offered through the flag below.
        std::vector<Action> actions{Action::retry};
        if (!d.recording) actions.push_back(Action::discard);
        model = warningModel(d, Kind::actionableError, std::move(title), std::nullopt, std::move(actions));
    }
    model.showsStopAction = d.recording;
    // With nothing capturing, the elapsed time would still grow with `nowMilliseconds` for as long
    // as the snapshot has a session, so it is blanked.
    if (!d.recording) model.elapsedText.clear();
    return model;
}

CaptureClientRenderModel degradedModel(const Derived& d, const CaptureClientSnapshot& snapshot) {
    // A microphone fallback has a known cause and gets its own text, even if other sources fell
    // back too. Other degraded snapshots share the general text below.
    if (snapshot.fallbackSources.contains(CaptureSourceKind::microphone)) {
        return warningModel(d, Kind::degraded,
                            tr("Using default microphone", "標準のマイクを使っています", "Micro par défaut utilisé"),
                            tr("Your selected microphone is unavailable.", "選んだマイクを使えません。",
                               "Le micro choisi est indisponible."),
                            withMute(d, {Action::chooseSource}));
    }
    return warningModel(d, Kind::degraded,
                        tr("Some audio may be missing", "一部の音声が欠けている可能性があります",
                           "Une partie de l'audio manque peut-être"),
                        tr("Choose a different meeting app or microphone if this continues.",
                           "続く場合は、別の会議アプリかマイクを選んでください。",
                           "Si cela continue, choisissez une autre app de réunion ou un autre micro."),
                        withMute(d, {Action::chooseSource}));
}

CaptureClientRenderModel decide(const CaptureClientSnapshot& snapshot, const Derived& d,
                                const std::optional<std::string>& actionableError, bool reduceMotion,
                                const std::optional<std::string>& sourceCaption,
                                const std::optional<std::string>& sourceBundleIdentifier,
                                bool showsRestingChooseSource) {
    switch (snapshot.lifecycle) {
        case Lifecycle::idle:
        case Lifecycle::ended:
            return restingModel(sourceCaption, sourceBundleIdentifier, showsRestingChooseSource);
        case Lifecycle::stopping:
            // While sources are still capturing, the clock and indicator stay. Once they are gone,
            // the stopped form is used with saving set, and its text says that audio is off.
            if (d.recording) return finishingModel(d, reduceMotion);
            return CaptureClientUIStateAdapter::stoppedFinalization(d.title, true, reduceMotion);
        case Lifecycle::error:
            return errorModel(d, actionableError);
        case Lifecycle::active:
        case Lifecycle::degraded:
        case Lifecycle::reconnecting:
            break;
    }
    // The model holds one warning, so the order of these checks is a priority: with the microphone
    // denied and the spool full, the permission text is shown and the storage text is not.
    if (d.permissionCopy) {
        return warningModel(d, Kind::permissions, d.permissionCopy->first, d.permissionCopy->second,
                            withMute(d, {Action::openSettings}));
    }
    if (d.upload) {
        // `withMute` takes an initializer list, which cannot be made from a vector, so the same
        // mute-first order is built by hand.
        std::vector<Action> actions;
        actions.reserve(d.upload->actions.size() + 1);
        if (d.mute) actions.push_back(*d.mute);
        for (Action action : d.upload->actions) actions.push_back(action);
        return warningModel(d, d.upload->kind, d.upload->title, d.upload->detail, std::move(actions));
    }
    // Reached by a degraded session whose delivery is not degraded and whose spool is normal;
    // other degraded cases have already produced an upload warning.
    if (snapshot.lifecycle == Lifecycle::degraded) return degradedModel(d, snapshot);
    // A reconnecting lifecycle always has an upload warning; what is left is active.
    return activeModel(d);
}

}  // namespace

// The derivations depend on order: `displayTitle` needs `title`, `pulse` needs `recording`, and
// `recording` must be known before the finalization check.
CaptureClientRenderModel CaptureClientUIStateAdapter::render(
    const CaptureClientSnapshot& snapshot, const std::optional<std::string>& meetingTitle, int64_t nowMilliseconds,
    CaptureUIPermissionStatus permission, const std::optional<std::string>& actionableError, bool reduceMotion,
    bool reconnectInFlight, const std::optional<std::string>& sourceCaption,
    const std::optional<std::string>& sourceBundleIdentifier, bool showsRestingChooseSource) {
    Derived d;
    d.title = trimmedOrAbsent(meetingTitle);
    d.displayTitle = d.title ? *d.title : meetingWord();
    d.elapsed = elapsedText(snapshot.session ? std::optional<int64_t>(snapshot.session->startedAtMs) : std::nullopt,
                            nowMilliseconds);
    d.recording = !snapshot.capturingSources.empty();
    d.pulse = d.recording && !reduceMotion;
    switch (snapshot.lifecycle) {
        case Lifecycle::active:
        case Lifecycle::degraded:
        case Lifecycle::reconnecting:
            d.mute = snapshot.microphoneIsMuted ? Action::unmuteMicrophone : Action::muteMicrophone;
            break;
        default:
            break;
    }
    d.permissionCopy = permissionWarningCopy(permission);
    // A degraded lifecycle may come from capture instead of delivery. Unless delivery itself is
    // degraded, the upload check sees it as active, so a microphone fallback with a normal spool
    // yields no upload warning and reaches `degradedModel`. Passing degraded through would report
    // an interrupted connection. A spool that is filling up is still reported.
    Lifecycle uploadLifecycle = snapshot.lifecycle;
    if (uploadLifecycle == Lifecycle::degraded && !snapshot.deliveryIsDegraded) uploadLifecycle = Lifecycle::active;
    // An absent spool status is read as normal capacity, so it raises no storage warning by
    // itself.
    d.upload = uploadWarning(uploadLifecycle, snapshot.deliveryRecoveryIsPending,
                             snapshot.spoolStatus ? snapshot.spoolStatus->capacityState : CaptureSpoolCapacityState::normal,
                             reconnectInFlight);

    // Tested ahead of the lifecycle switch, so an unfinished close is shown even when the
    // lifecycle is idle, ended or error, where `decide` would pick another model. A source that is
    // still capturing keeps the normal path, since the stopped texts say audio is off.
    if (snapshot.finalizationPending && !d.recording) {
        return stoppedFinalization(d.title, snapshot.finalizationInFlight || snapshot.finalizationRetryScheduled,
                                   reduceMotion);
    }
    CaptureClientRenderModel model = decide(snapshot, d, actionableError, reduceMotion, sourceCaption,
                                            sourceBundleIdentifier, showsRestingChooseSource);
    model.warningAnimationDurationMs = animationDuration(reduceMotion);
    model.reducesMotion = reduceMotion;
    return model;
}

// Narrows the cases step by step: no running session, nothing wrong, reconnect in flight, spool
// full, then whether recovery is pending. Later branches rely on what earlier ones ruled out, so
// reordering them changes the result. Retry is offered just where no reconnect is in flight and no
// recovery is pending.
std::optional<CaptureUploadWarning> CaptureClientUIStateAdapter::uploadWarning(CaptureClientLifecycle lifecycle,
                                                                               bool deliveryRecoveryIsPending,
                                                                               CaptureSpoolCapacityState spoolLevel,
                                                                               bool reconnectInFlight) {
    switch (lifecycle) {
        case Lifecycle::idle:
        case Lifecycle::stopping:
        case Lifecycle::ended:
        case Lifecycle::error:
            return std::nullopt;
        case Lifecycle::active:
        case Lifecycle::degraded:
        case Lifecycle::reconnecting:
            break;
    }
    // A normal spool silences the active lifecycle even when `reconnectInFlight` is set. Degraded
    // and reconnecting go on and end with a warning whatever the spool level.
    if (lifecycle == Lifecycle::active && spoolLevel == CaptureSpoolCapacityState::normal) return std::nullopt;
    // Wins over a full spool, so this text replaces the storage warning for as long as the attempt
    // runs.
    if (reconnectInFlight) {
        return CaptureUploadWarning{Kind::reconnecting, tr("Reconnecting…", "再接続中…", "Reconnexion…"), std::nullopt, {}};
    }
    // Same text for active, degraded and reconnecting: possible loss of audio outranks the state
    // of the connection.
    if (spoolLevel == CaptureSpoolCapacityState::full) {
        std::vector<Action> actions;
        if (!deliveryRecoveryIsPending) actions.push_back(Action::retry);
        return CaptureUploadWarning{
            Kind::spool,
            tr("Meeting audio storage is full", "会議の音声の保存領域がいっぱいです",
               "L'espace pour l'audio des réunions est plein"),
            tr("Some audio may not be saved.", "一部の音声が保存されない可能性があります。",
               "Une partie de l'audio risque de ne pas être enregistrée."),
            std::move(actions)};
    }
    // Each of these three texts is used in two branches below; as lambdas they are looked up when
    // a branch needs them.
    const auto takingLonger = [] {
        return tr("Sending audio is taking longer", "音声の送信に時間がかかっています",
                  "L'envoi de l'audio prend plus de temps");
    };
    const auto interrupted = [] { return tr("Connection interrupted", "接続が途切れました", "Connexion interrompue"); };
    const auto fillingUp = [] {
        return tr("Storage is filling up. Try again to reconnect.",
                  "保存領域が残り少なくなっています。もう一度試して再接続してください。",
                  "L'espace de stockage se remplit. Réessayez pour vous reconnecter.");
    };
    if (!deliveryRecoveryIsPending) {
        // Active gets this far with a spool that is neither normal nor full, so the text speaks of
        // slow sending and not of a lost connection.
        if (lifecycle == Lifecycle::active) {
            return CaptureUploadWarning{Kind::spool, takingLonger(), fillingUp(), {Action::retry}};
        }
        // Degraded or reconnecting here. At the warning level, the message that audio stays on the
        // computer gives way to one about storage, because room there is running out.
        std::string detail = spoolLevel == CaptureSpoolCapacityState::warning
                                 ? fillingUp()
                                 : tr("Audio stays on this computer. Try again to reconnect.",
                                      "音声はこのパソコンに残っています。もう一度試して再接続してください。",
                                      "L'audio reste sur cet ordinateur. Réessayez pour vous reconnecter.");
        return CaptureUploadWarning{Kind::delivery, interrupted(), std::move(detail), {Action::retry}};
    }
    // Recovery is pending from here on, so the actions are empty. The spool level no longer
    // affects the wording: degraded at the warning level reads the same as degraded with a normal
    // spool.
    switch (lifecycle) {
        case Lifecycle::active:
            return CaptureUploadWarning{Kind::spool, takingLonger(),
                                        tr("Kelbrin will catch up on its own.", "Kelbrinが自動で追いつきます。",
                                           "Kelbrin va rattraper son retard tout seul."),
                                        {}};
        case Lifecycle::degraded:
            return CaptureUploadWarning{
                Kind::delivery, interrupted(),
                tr("Audio stays safely on this computer until Kelbrin reconnects.",
                   "再接続するまで、音声はこのパソコンに安全に保存されます。",
                   "L'audio reste en sécurité sur cet ordinateur jusqu'à la reconnexion de Kelbrin."),
                {}};
        // The first switch and the two cases above leave reconnecting for this label. A lifecycle
        // value added without its own case would land here too.
        default:
            return CaptureUploadWarning{
                Kind::reconnecting, tr("Reconnecting to Kelbrin", "Kelbrinに再接続中", "Reconnexion à Kelbrin"),
                tr("Kelbrin keeps listening and reconnects on its own.", "Kelbrinは聞き取りを続け、自動で再接続します。",
                   "Kelbrin continue d'écouter et se reconnecte tout seul."),
                {}};
    }
}

// The two forms use different surfaces: saving appears in the resting window and sets no actions,
// while the other uses the floating controller with a warning row and retry. The elapsed text is
// cleared for both, since capture is over.
CaptureClientRenderModel CaptureClientUIStateAdapter::stoppedFinalization(const std::optional<std::string>& meetingTitle,
                                                                          bool saving, bool reduceMotion) {
    CaptureClientRenderModel model;
    model.elapsedText.clear();
    model.warningTitle = tr("Meeting stopped", "会議を停止しました", "Réunion arrêtée");
    model.showsRecordingIndicator = false;
    model.animatesRecordingIndicator = false;
    model.showsStopAction = false;
    model.warningAnimationDurationMs = animationDuration(reduceMotion);
    model.reducesMotion = reduceMotion;
    if (saving) {
        model.phase = CaptureUIPhase::stopping;
        model.secondaryLabel = tr("Audio is off. Saving meeting…", "音声はオフです。会議を保存しています…",
                                  "L'audio est coupé. Enregistrement de la réunion…");
        model.showsRestingWindow = true;
        model.controllerHeight = CaptureClientRenderModel::restingControllerHeight;
        model.accessibilityLabel = tr("Meeting stopped; local audio is off and the meeting is saving",
                                      "会議を停止しました。音声はオフで、会議を保存しています",
                                      "Réunion arrêtée ; l'audio est coupé et la réunion s'enregistre");
    } else {
        model.phase = CaptureUIPhase::warning;
        // Just an absent title is replaced here; a blank string would be shown as it is, so
        // callers should trim first, as `render` does. The saving form does not use the title.
        model.meetingTitle = meetingTitle ? *meetingTitle : meetingWord();
        model.warningKind = Kind::finalization;
        model.secondaryLabel = tr("Finish closing this meeting.", "この会議を閉じてください。",
                                  "Terminez la fermeture de cette réunion.");
        model.actions = {Action::retry};
        model.showsFloatingController = true;
        model.showsOpenWebApp = true;
        model.showsWarningRow = true;
        model.controllerHeight = CaptureClientRenderModel::warningControllerHeight;
        model.accessibilityLabel = tr("Meeting stopped; local audio is off and meeting close needs attention",
                                      "会議を停止しました。音声はオフですが、会議を閉じる操作が必要です",
                                      "Réunion arrêtée ; l'audio est coupé, mais la fermeture demande votre attention");
    }
    return model;
}

std::optional<std::pair<std::string, std::string>> CaptureClientUIStateAdapter::permissionWarningCopy(
    CaptureUIPermissionStatus status) {
    // No default label, so a compiler that checks enum switches can flag a status added without a
    // case.
    switch (status) {
        case CaptureUIPermissionStatus::microphoneDenied:
            return std::pair{tr("Microphone access needed", "マイクへのアクセスが必要です", "Accès au micro nécessaire"),
                             tr("Privacy & Security › Microphone", "プライバシーとセキュリティ › マイク",
                                "Confidentialité et sécurité › Micro")};
        case CaptureUIPermissionStatus::systemAudioDenied:
            return std::pair{
                tr("System audio access needed", "システムオーディオへのアクセスが必要です",
                   "Accès à l'audio du système nécessaire"),
                tr("Screen & System Audio Recording › System Audio Recording Only",
                   "画面収録とシステムオーディオ録音 › システムオーディオ録音のみ",
                   "Enregistrement de l’écran et des sons du système › Enregistrement audio du système uniquement")};
        // The guidance covers the microphone step first. Once the status becomes
        // `systemAudioDenied`, the case above supplies the other step.
        case CaptureUIPermissionStatus::microphoneAndSystemAudioDenied:
            return std::pair{tr("Microphone + system audio needed", "マイクとシステムオーディオへのアクセスが必要です",
                                "Accès au micro et à l'audio du système nécessaire"),
                             tr("First, turn on Kelbrin in Privacy & Security › Microphone",
                                "まずプライバシーとセキュリティ › マイクでKelbrinをオンにしてください",
                                "Activez d'abord Kelbrin dans Confidentialité et sécurité › Micro")};
        // Undetermined and unknown are treated like granted: a warning needs a definite denial.
        case CaptureUIPermissionStatus::microphoneUndetermined:
        case CaptureUIPermissionStatus::unknown:
        case CaptureUIPermissionStatus::granted:
            return std::nullopt;
    }
    // Reached just by a value outside the listed enumerators; without it that path would run off
    // the end of a function that must return a value.
    return std::nullopt;
}

// A start at 1,000 ms and a current time of 3,726,000 ms differ by 3,725 s, which splits into 1 h,
// 2 min and 5 s and gives "01:02:05".
std::string CaptureClientUIStateAdapter::elapsedText(std::optional<int64_t> startedAtMs, int64_t nowMilliseconds) {
    if (!startedAtMs) return "00:00";
    // A plain signed subtraction would be undefined on overflow, and both values come from the
    // caller, hence the helper.
    const int64_t difference = CaptureFoundation::saturatingSub(nowMilliseconds, *startedAtMs);
    // If the clock is behind the start, zero keeps a minus sign out of the text. Division drops
    // the fraction, so 1,999 ms counts as 1 s.
    const int64_t seconds = difference < 0 ? 0 : difference / 1000;
    const int64_t hours = seconds / 3600;
    const int64_t minutes = (seconds % 3600) / 60;
    const int64_t rest = seconds % 60;
    // 3,599 s gives "59:59"; 3,600 s takes the longer form and gives "01:00:00".
    if (seconds < 3600) return twoDigits(minutes) + ":" + twoDigits(rest);
    return twoDigits(hours) + ":" + twoDigits(minutes) + ":" + twoDigits(rest);
}

// Longer values are not cut, so 100 hours stay "100". Expects zero or more, which `elapsedText`
// ensures by clamping.
std::string CaptureClientUIStateAdapter::twoDigits(int64_t value) {
    if (value > 9) return std::to_string(value);
    return "0" + std::to_string(value);
}

}  // namespace CaptureClientCore
