/*
 * Checks the adapter functions that build one fixed model each, such as probing, starting,
 * stopping, failed teardown and recovery, without a snapshot. One table gives the expected shape
 * and English texts, and two further tests reuse its rows or the same builders for other languages
 * and for the source fields. Texts are chosen by the language in force while a builder runs, so
 * rows hold callables rather than finished models, and the tests call them inside withLanguage
 * whenever a text is compared. What a builder shows also depends on the sources still capturing:
 * an unknown set is treated as still recording, an empty one as audio off.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "CaptureClientCore/presentation/CaptureClientUIStateAdapter.h"

namespace CaptureClientCore {
namespace {

using CaptureCapability::CaptureAppLanguage;
using Action = CaptureUIAction;
using Kind = CaptureUIWarningKind;
using Phase = CaptureUIPhase;
using Status = CaptureUIPermissionStatus;
using Adapter = CaptureClientUIStateAdapter;
using Sources = std::set<CaptureSourceKind>;

// French typography puts a no-break space before a semicolon. Naming it keeps the expected strings
// readable, since it looks like an ordinary space in source.
const std::string nbsp = "\u00a0";
// A set that is not empty selects the still-capturing form of stopTakingLonger; an empty one leads
// to a different model, tested at the end.
const Sources both{CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio};

// The shape of a fixed model: phase, warning, buttons and surfaces.
struct Shape {
    Phase phase;
    std::optional<Kind> kind;
    // Compared as a list, so the order of the buttons counts as well as their presence.
    std::vector<Action> actions;
    // Rows fill these by position, and swapping two of them still compiles. For the probe row,
    // false, true, true, true, true, false, false means no resting window, then floating
    // controller, dot, pulse and stop button, and finally no web app button and no warning row.
    bool resting, floating, dot, pulses, stop, openWebApp, warningRow;
    // Follows the warning row, not the phase: 106 with the row and 54 without it. A failed
    // teardown with nothing capturing is in the warning phase, yet has no row and stays at 54.
    int64_t height;
};

// Uses EXPECT throughout, so one run reports every field that differs, each tagged with the row's
// name.
void expectShape(const CaptureClientRenderModel& model, const Shape& shape, const std::string& what) {
    EXPECT_EQ(model.phase, shape.phase) << what;
    EXPECT_EQ(model.warningKind, shape.kind) << what;
    EXPECT_EQ(model.actions, shape.actions) << what;
    EXPECT_EQ(model.showsRestingWindow, shape.resting) << what;
    EXPECT_EQ(model.showsFloatingController, shape.floating) << what;
    EXPECT_EQ(model.showsRecordingIndicator, shape.dot) << what;
    EXPECT_EQ(model.animatesRecordingIndicator, shape.pulses) << what;
    EXPECT_EQ(model.showsStopAction, shape.stop) << what;
    EXPECT_EQ(model.showsOpenWebApp, shape.openWebApp) << what;
    EXPECT_EQ(model.showsWarningRow, shape.warningRow) << what;
    EXPECT_EQ(model.controllerHeight, shape.height) << what;
}

// One builder call with its expected result. The optional texts tell an absent value from an empty
// one, while the elapsed text is a plain string in which "" means that no time is shown.
struct Case {
    const char* what;
    // Takes the motion setting as a parameter so that the same row can be built twice, with and
    // without animation.
    std::function<CaptureClientRenderModel(bool reduceMotion)> make;
    Shape shape;
    std::optional<std::string> meetingTitle;
    std::string elapsed;
    std::optional<std::string> warningTitle;
    std::optional<std::string> secondary;
    std::string label;
};

// Rows that come in pairs show the effect of the capturing sources. With unknown sources a failed
// teardown keeps the recording dot and offers only retry; with an empty set the dot goes away and
// discard is offered too. Permission repair depends on the status instead: once granted, it falls
// back to the resting model with its 00:00 clock. The title "  Standup " is expected unchanged, so
// stopTakingLonger does not trim it, not even inside the accessibility label.
std::vector<Case> englishCases() {
    return {
        {"probe", [](bool rm) { return Adapter::systemAudioProbe(rm); },
         {Phase::checking, std::nullopt, {Action::stop}, false, true, true, true, true, false, false, 54},
         "Checking meeting audio…", "", std::nullopt, std::nullopt, "Kelbrin is checking meeting audio"},
        {"audio unavailable", [](bool rm) { return Adapter::systemAudioUnavailable(CaptureAudioIssue::meetingAppNotRunning, rm); },
         {Phase::warning, Kind::actionableError, {Action::chooseSource, Action::retry}, true, true, false, false, false,
          false, true, 106},
         std::nullopt, "", "Meeting audio unavailable", "The meeting app is not open. Open it, then try again.",
         "Kelbrin, meeting audio unavailable"},
        {"permission repair, denied", [](bool rm) { return Adapter::permissionRepair(Status::microphoneDenied, rm); },
         {Phase::warning, Kind::permissions, {Action::openSettings, Action::stop}, true, true, false, false, true,
          false, true, 106},
         "Starting meeting…", "", "Microphone access needed", "Privacy & Security › Microphone",
         "Kelbrin, Microphone access needed"},
        {"permission repair, granted", [](bool rm) { return Adapter::permissionRepair(Status::granted, rm); },
         {Phase::resting, std::nullopt, {Action::startNewMeeting, Action::chooseSource}, true, false, false, false,
          false, false, false, 54},
         std::nullopt, "00:00", std::nullopt, std::nullopt, "Kelbrin"},
        {"starting", [](bool rm) { return Adapter::startingMeeting(rm); },
         {Phase::starting, std::nullopt, {Action::stop}, false, true, false, false, true, false, false, 54},
         "Starting meeting…", "", std::nullopt, std::nullopt, "Kelbrin is starting the meeting"},
        {"unpublished stopping, sources unknown",
         [](bool rm) { return Adapter::unpublishedCaptureStopping(rm, std::nullopt); },
         {Phase::stopping, std::nullopt, {}, false, true, true, true, false, false, false, 54}, "Stopping meeting…", "",
         std::nullopt, std::nullopt, "Kelbrin is stopping local meeting audio"},
        {"unpublished stopping, nothing capturing",
         [](bool rm) { return Adapter::unpublishedCaptureStopping(rm, Sources{}); },
         {Phase::stopping, std::nullopt, {}, false, true, false, false, false, false, false, 54}, "Stopping meeting…",
         "", std::nullopt, std::nullopt, "Kelbrin is finishing meeting cleanup; local meeting audio is off"},
        {"teardown failed, sources unknown",
         [](bool rm) { return Adapter::unpublishedCaptureTeardownFailed(rm, std::nullopt); },
         {Phase::warning, Kind::actionableError, {Action::retry}, false, true, true, true, false, false, true, 106},
         "Stopping meeting…", "", "Meeting audio is still stopping", "Try again before closing Kelbrin.",
         "Kelbrin still needs to stop local meeting audio"},
        {"teardown failed, nothing capturing",
         [](bool rm) { return Adapter::unpublishedCaptureTeardownFailed(rm, Sources{}); },
         {Phase::warning, Kind::actionableError, {Action::retry, Action::discard}, true, false, false, false, false,
          false, false, 54},
         std::nullopt, "", "Meeting audio is off",
         "Try again to finish cleanup, or discard it. Unsaved audio will be lost.",
         "Kelbrin has stopped local meeting audio and still needs cleanup"},
        {"recovery unavailable", [](bool rm) { return Adapter::recoveryStateUnavailable(rm); },
         {Phase::warning, Kind::actionableError, {Action::retry}, true, false, false, false, false, false, false, 54},
         std::nullopt, "", "Previous meeting unavailable", "Kelbrin could not read the previous meeting. Try again.",
         "Kelbrin, previous meeting unavailable"},
        {"consumed recovery",
         [](bool rm) { return Adapter::consumedSessionRecovery(rm, std::nullopt, std::nullopt, false); },
         {Phase::warning, Kind::actionableError, {Action::retry, Action::discard}, true, false, false, false, false,
          false, false, 54},
         std::nullopt, "", "Couldn't finish closing the meeting", "Try again, or discard it.",
         "Kelbrin, couldn't finish closing the meeting"},
        {"stop taking longer", [](bool rm) { return Adapter::stopTakingLonger("  Standup ", "03:10", both, rm); },
         {Phase::warning, Kind::actionableError, {Action::openWebApp}, false, true, true, true, false, true, true, 106},
         "  Standup ", "03:10", "Meeting close is taking longer",
         "Kelbrin is still closing it. You can check the meeting in the web app.",
         "  Standup , meeting close is taking longer"},
    };
}

TEST(CaptureClientUIStateAdapterFixedTests, ShapesAndEnglishTexts) {
    for (const auto& c : englishCases()) {
        // The builder has to run inside the callback, because its texts are picked while it runs.
        // Setting the language around the comparisons alone would have no effect.
        const auto model = CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, [&] { return c.make(false); });
        expectShape(model, c.shape, c.what);
        EXPECT_EQ(model.meetingTitle, c.meetingTitle) << c.what;
        EXPECT_EQ(model.elapsedText, c.elapsed) << c.what;
        EXPECT_EQ(model.warningTitle, c.warningTitle) << c.what;
        EXPECT_EQ(model.secondaryLabel, c.secondary) << c.what;
        EXPECT_EQ(model.accessibilityLabel, c.label) << c.what;
        // Expected even for models without a warning row, because the duration follows the motion
        // setting and not the shape.
        EXPECT_EQ(model.warningAnimationDurationMs, 220) << c.what;
        EXPECT_FALSE(model.reducesMotion) << c.what;

        // Built outside withLanguage on purpose of comparison: only fields that do not depend on
        // the language are looked at from here on.
        const auto reduced = c.make(true);
        EXPECT_EQ(reduced.warningAnimationDurationMs, 0) << c.what;
        EXPECT_TRUE(reduced.reducesMotion) << c.what;
        // Covers rows whose dot pulses with full motion, such as the probe, as well as rows that
        // show no dot at all.
        EXPECT_FALSE(reduced.animatesRecordingIndicator) << c.what;
    }
}

TEST(CaptureClientUIStateAdapterFixedTests, JapaneseAndFrenchTexts) {
    // Each row checks a single field of a model in two languages. The shapes are left to the table
    // above, since they do not vary with the language.
    struct Texts {
        std::function<CaptureClientRenderModel()> make;
        // Picks the text to compare, so that one loop can serve labels, titles, warnings and
        // secondary lines.
        std::function<std::string(const CaptureClientRenderModel&)> field;
        std::string ja, fr;
    };
    auto label = [](const CaptureClientRenderModel& m) { return m.accessibilityLabel; };
    // The placeholder turns an absent optional into a readable mismatch, where reading the empty
    // optional directly would be undefined behaviour.
    auto title = [](const CaptureClientRenderModel& m) { return m.meetingTitle.value_or("<none>"); };
    auto warning = [](const CaptureClientRenderModel& m) { return m.warningTitle.value_or("<none>"); };
    auto secondary = [](const CaptureClientRenderModel& m) { return m.secondaryLabel.value_or("<none>"); };
    const std::vector<Texts> cases = {
        {[] { return Adapter::systemAudioProbe(false); }, title, "会議の音声を確認中…",
         "Vérification de l'audio de la réunion…"},
        {[] { return Adapter::systemAudioUnavailable(CaptureAudioIssue::audioBusy, false); }, secondary,
         "別の録音がこの音声を使っています。停止してから、もう一度お試しください。",
         "Un autre enregistrement utilise déjà cet audio. Arrêtez-le, puis réessayez."},
        {[] { return Adapter::permissionRepair(Status::microphoneAndSystemAudioDenied, false); }, label,
         "Kelbrin、マイクとシステムオーディオへのアクセスが必要です",
         "Kelbrin, Accès au micro et à l'audio du système nécessaire"},
        {[] { return Adapter::startingMeeting(false); }, title, "会議を開始中…", "Démarrage de la réunion…"},
        {[] { return Adapter::unpublishedCaptureStopping(false, Sources{}); }, label,
         "Kelbrinが会議の後片付けをしています。会議の音声はオフです",
         "Kelbrin termine la fermeture de la réunion" + nbsp + "; l'audio est coupé"},
        {[] { return Adapter::unpublishedCaptureTeardownFailed(false, Sources{}); }, secondary,
         "もう一度試して後片付けを終えるか、破棄してください。保存されていない音声は失われます。",
         "Réessayez pour terminer, ou supprimez-la. L'audio non enregistré sera perdu."},
        {[] { return Adapter::recoveryStateUnavailable(false); }, warning, "前回の会議を読み込めません",
         "Réunion précédente indisponible"},
        {[] { return Adapter::consumedSessionRecovery(false, std::nullopt, std::nullopt, false); }, label,
         "Kelbrin、会議を閉じきれませんでした", "Kelbrin, impossible de finir de fermer la réunion"},
        {[] { return Adapter::stopTakingLonger(std::nullopt, "00:10", both, false); }, label,
         "会議、会議を閉じるのに時間がかかっています", "Réunion, la fermeture prend plus de temps"},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        // The field is read after withLanguage has returned. That works because the model holds
        // finished strings, not keys to be looked up later.
        EXPECT_EQ(c.field(CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, c.make)), c.ja) << n;
        EXPECT_EQ(c.field(CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, c.make)), c.fr) << n;
    }
}

TEST(CaptureClientUIStateAdapterFixedTests, SourceFieldsOnlyWhereTheModelTakesThem) {
    // An unknown status counts as nothing to repair and gives the resting model. It offers a
    // change of source but has no caption, as the call passes none in.
    const auto resting = Adapter::permissionRepair(Status::unknown, false);
    EXPECT_TRUE(resting.showsChangeSource);
    EXPECT_FALSE(resting.sourceCaption);
    // The recovery model copies the caption, bundle and change flag from its arguments. The table
    // row passes empty values for the same builder, which is why it can stay in the loop below.
    const auto consumed = Adapter::consumedSessionRecovery(false, "Teams", "com.microsoft.teams2", true);
    EXPECT_EQ(consumed.sourceCaption, "Teams");
    EXPECT_EQ(consumed.sourceBundleIdentifier, "com.microsoft.teams2");
    EXPECT_TRUE(consumed.showsChangeSource);
    for (const auto& c : englishCases()) {
        // This row yields the resting model, which offers a change of source. It is matched by its
        // text, so renaming the row in the table means changing this string too.
        if (std::string(c.what) == "permission repair, granted") continue;
        const auto model = c.make(false);
        // The optionals are tested for presence, so even an empty caption would fail here.
        EXPECT_FALSE(model.sourceCaption || model.sourceBundleIdentifier || model.showsChangeSource) << c.what;
    }
}

TEST(CaptureClientUIStateAdapterFixedTests, StopTakingLongerWithNothingCapturingIsTheSavingForm) {
    for (bool reduceMotion : {false, true}) {
        // With no source capturing, the given "12:00" has no influence: the result equals the
        // finalization model, which is not passed any elapsed text.
        EXPECT_EQ(Adapter::stopTakingLonger("Standup", "12:00", Sources{}, reduceMotion),
                  Adapter::stoppedFinalization("Standup", true, reduceMotion));
    }
    // The equality above would still hold if both builders changed in the same way, so the main
    // fields are pinned on their own: no buttons, no time and no meeting title.
    const auto saving = Adapter::stopTakingLonger("Standup", "12:00", Sources{}, false);
    EXPECT_EQ(saving.phase, Phase::stopping);
    EXPECT_TRUE(saving.actions.empty());
    EXPECT_EQ(saving.elapsedText, "");
    EXPECT_FALSE(saving.meetingTitle);
}

}  // namespace
}  // namespace CaptureClientCore
