/*
 * Checks how the adapter turns a client snapshot and a few extra inputs into one render model.
 * Inputs starts as a healthy, capturing meeting; each case changes only what it is about, then
 * renders and compares. The decision table covers the order in which finalization, lifecycle,
 * permissions and upload trouble are considered, and later tests cover whole models, texts in
 * three languages and reduced motion. Elapsed time and the upload warning are also tested
 * directly, because their edge cases are easier to reach without a snapshot. Texts depend on the
 * language set around the render call.
 */
#include "CaptureClientCore/presentation/CaptureClientUIStateAdapter.h"

#include <gtest/gtest.h>

#include <functional>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"

namespace CaptureClientCore {
namespace {

using CaptureCapability::CaptureAppLanguage;
using Action = CaptureUIAction;
using Kind = CaptureUIWarningKind;
using Lifecycle = CaptureClientLifecycle;
using Status = CaptureUIPermissionStatus;
using Spool = CaptureSpoolCapacityState;
using Adapter = CaptureClientUIStateAdapter;

// A fixed start in milliseconds makes the results independent of the real clock; the elapsed text
// depends on the distance from this value to now.
constexpr int64_t kStart = 1'700'000'000'000;
// The French expectations need it before a colon, a semicolon and a question mark, where an
// ordinary space would not compare equal.
const std::string nbsp = "\u00a0";

// The inputs of one render call, with the values most cases share.
struct Inputs {
    CaptureClientSnapshot snapshot;
    std::optional<std::string> title = std::string("Weekly sync");
    // 65 seconds after the start, which is where 01:05 in the expected texts comes from.
    int64_t now = kStart + 65'000;
    Status permission = Status::granted;
    // Separate from the lifecycle: an error lifecycle without a message falls back to a default
    // title.
    std::optional<std::string> error;
    bool reduceMotion = false;
    bool reconnectInFlight = false;
    // Filled in by default so that tests can show that models other than the resting one leave the
    // source fields out.
    std::optional<std::string> caption = std::string("Zoom");
    std::optional<std::string> bundle = std::string("us.zoom.xos");
    // Adds the choose-source button to the resting model; the "ended" case turns it off and only
    // the start button remains.
    bool chooseSource = true;

    // Starts from an active session with both sources capturing, full permission and no spool
    // status, which renders without a warning. Cases rely on this, so a change here shifts the
    // meaning of every row that names only its difference.
    Inputs() {
        snapshot.lifecycle = Lifecycle::active;
        CaptureSession session;
        session.startedAtMs = kStart;
        snapshot.session = session;
        snapshot.capturingSources = {CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio};
    }
    // Returns the object so that setups can chain calls and end in a plain field assignment, as in
    // i.spool(Spool::full).snapshot.deliveryRecoveryIsPending = true.
    Inputs& lifecycle(Lifecycle value) { snapshot.lifecycle = value; return *this; }
    // Replaces the whole spool status, so anything set in it earlier is lost and only the capacity
    // level is given.
    Inputs& spool(Spool level) {
        CaptureSpoolStatus status;
        status.capacityState = level;
        snapshot.spoolStatus = status;
        return *this;
    }
    // An empty set means that local audio is off. It decides between "still finishing" and
    // "saving", and whether an error may be discarded.
    Inputs& notCapturing() { snapshot.capturingSources.clear(); return *this; }

    CaptureClientRenderModel render() const {
        // Arguments go by position, and title, error, caption and bundle share one type, so the
        // compiler would not notice if two of them were swapped.
        return Adapter::render(snapshot, title, now, permission, error, reduceMotion, reconnectInFlight, caption,
                               bundle, chooseSource);
    }
    // Renders inside the callback because texts are chosen during rendering. The overload without
    // a language suits checks on flags and times, which do not depend on it.
    CaptureClientRenderModel render(CaptureAppLanguage language) const {
        return CaptureAppLanguage::withLanguage(language, [&] { return render(); });
    }
};

TEST(CaptureClientUIStateAdapterTests, ElapsedTextTruncatesAndRollsOverToHours) {
    struct Case {
        std::optional<int64_t> start;
        int64_t now;
        const char* expected;
    };
    // Milliseconds are cut off, not rounded: 59'999 gives 00:59. Hours appear from 3'600'000 on
    // and are not limited to two digits, so 360'000'000 gives 100:00:00. No start, or a start
    // later than now, gives 00:00. In the extreme row the difference is held at INT64_MAX, which
    // is 9'223'372'036'854'775 whole seconds; after 2562047788015 hours 775 seconds are left,
    // hence 12:55.
    const Case cases[] = {
        {std::nullopt, kStart, "00:00"},
        {kStart, kStart, "00:00"},
        {kStart, kStart + 999, "00:00"},
        {kStart, kStart + 59'999, "00:59"},
        {kStart, kStart + 605'000, "10:05"},
        {kStart, kStart + 3'599'999, "59:59"},
        {kStart, kStart + 3'600'000, "01:00:00"},
        {kStart, kStart + 36'000'000, "10:00:00"},
        {kStart, kStart + 360'000'000, "100:00:00"},
        {kStart, kStart - 5'000, "00:00"},
        // Extreme instants saturate instead of overflowing.
        {INT64_MIN, INT64_MAX, "2562047788015:12:55"},
        {INT64_MAX, INT64_MIN, "00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Adapter::elapsedText(c.start, c.now), c.expected) << c.now - c.start.value_or(0);
    }
    // Pads to two places; 9 and 10 are the values on either side of the change.
    EXPECT_EQ(Adapter::twoDigits(0), "00");
    EXPECT_EQ(Adapter::twoDigits(9), "09");
    EXPECT_EQ(Adapter::twoDigits(10), "10");
}

// What the decision table of render gives, case by case (English).
TEST(CaptureClientUIStateAdapterTests, RenderChoosesTheModelByLifecycleAndWarnings) {
    struct Case {
        const char* what;
        // Edits a fresh Inputs, so a row states only how it departs from the healthy active
        // meeting.
        std::function<void(Inputs&)> setup;
        CaptureUIPhase phase;
        std::optional<Kind> kind;
        std::vector<Action> actions;
        int64_t height;
        std::optional<std::string> warningTitle;
        std::optional<std::string> secondary;
    };
    // Rows with several conditions at once show which one wins. A permission problem beats a full
    // spool while active, but is ignored when idle or stopping. In the error lifecycle it replaces
    // the error text and leaves only the settings button. A pending finalization counts only once
    // nothing is capturing; until then the lifecycle decides. Discard is offered for an error only
    // when no source is capturing, and error messages are trimmed, with a blank one replaced by
    // the default title.
    const std::vector<Case> cases = {
        {"active", [](Inputs&) {}, CaptureUIPhase::active, std::nullopt,
         {Action::muteMicrophone, Action::openWebApp, Action::stop}, 54, std::nullopt, std::nullopt},
        {"active, muted", [](Inputs& i) { i.snapshot.microphoneIsMuted = true; }, CaptureUIPhase::active, std::nullopt,
         {Action::unmuteMicrophone, Action::openWebApp, Action::stop}, 54, std::nullopt, std::nullopt},
        {"active, spool warning", [](Inputs& i) { i.spool(Spool::warning); }, CaptureUIPhase::warning, Kind::spool,
         {Action::muteMicrophone, Action::retry}, 106, "Sending audio is taking longer",
         "Storage is filling up. Try again to reconnect."},
        {"active, spool full while recovering",
         [](Inputs& i) { i.spool(Spool::full).snapshot.deliveryRecoveryIsPending = true; }, CaptureUIPhase::warning,
         Kind::spool, {Action::muteMicrophone}, 106, "Meeting audio storage is full", "Some audio may not be saved."},
        {"degraded, delivery fine, fallback microphone",
         [](Inputs& i) {
             // Degraded without deliveryIsDegraded means trouble with a source, not with sending.
             // A fallback microphone gets its own text.
             i.lifecycle(Lifecycle::degraded).snapshot.fallbackSources = {CaptureSourceKind::microphone};
         },
         CaptureUIPhase::warning, Kind::degraded, {Action::muteMicrophone, Action::chooseSource}, 106,
         "Using default microphone", "Your selected microphone is unavailable."},
        {"degraded, delivery fine, other",
         [](Inputs& i) {
             // The same state with a fallback on meeting audio gets the general text, so the
             // choice depends on which source fell back.
             i.lifecycle(Lifecycle::degraded).snapshot.fallbackSources = {CaptureSourceKind::meetingAudio};
         },
         CaptureUIPhase::warning, Kind::degraded, {Action::muteMicrophone, Action::chooseSource}, 106,
         "Some audio may be missing", "Choose a different meeting app or microphone if this continues."},
        {"degraded delivery",
         [](Inputs& i) { i.lifecycle(Lifecycle::degraded).snapshot.deliveryIsDegraded = true; },
         CaptureUIPhase::warning, Kind::delivery, {Action::muteMicrophone, Action::retry}, 106,
         "Connection interrupted", "Audio stays on this computer. Try again to reconnect."},
        {"degraded delivery, reconnect in flight",
         [](Inputs& i) {
             // Two statements are needed because the flags live in different objects: one in the
             // snapshot, the other in Inputs.
             i.lifecycle(Lifecycle::degraded).snapshot.deliveryIsDegraded = true;
             // Changes the kind from delivery to reconnecting and removes the retry button, since
             // an attempt is already running.
             i.reconnectInFlight = true;
         },
         CaptureUIPhase::warning, Kind::reconnecting, {Action::muteMicrophone}, 106, "Reconnecting…", std::nullopt},
        {"reconnecting while recovering",
         [](Inputs& i) { i.lifecycle(Lifecycle::reconnecting).snapshot.deliveryRecoveryIsPending = true; },
         CaptureUIPhase::warning, Kind::reconnecting, {Action::muteMicrophone}, 106, "Reconnecting to Kelbrin",
         "Kelbrin keeps listening and reconnects on its own."},
        {"permission while active", [](Inputs& i) { i.permission = Status::microphoneDenied; },
         CaptureUIPhase::warning, Kind::permissions, {Action::muteMicrophone, Action::openSettings}, 106,
         "Microphone access needed", "Privacy & Security › Microphone"},
        {"permission wins over upload",
         [](Inputs& i) { i.spool(Spool::full).permission = Status::systemAudioDenied; }, CaptureUIPhase::warning,
         Kind::permissions, {Action::muteMicrophone, Action::openSettings}, 106, "System audio access needed",
         "Screen & System Audio Recording › System Audio Recording Only"},
        {"permission while idle is ignored",
         [](Inputs& i) { i.lifecycle(Lifecycle::idle).permission = Status::microphoneDenied; },
         CaptureUIPhase::resting, std::nullopt, {Action::startNewMeeting, Action::chooseSource}, 54, std::nullopt,
         std::nullopt},
        {"ended", [](Inputs& i) { i.lifecycle(Lifecycle::ended).chooseSource = false; }, CaptureUIPhase::resting,
         std::nullopt, {Action::startNewMeeting}, 54, std::nullopt, std::nullopt},
        {"error, blank message, nothing capturing",
         [](Inputs& i) { i.lifecycle(Lifecycle::error).notCapturing().error = " \n "; }, CaptureUIPhase::warning,
         Kind::actionableError, {Action::retry, Action::discard}, 106, "Kelbrin needs attention", std::nullopt},
        {"error with message, still capturing",
         [](Inputs& i) { i.lifecycle(Lifecycle::error).error = "  Gateway refused the session\n"; },
         CaptureUIPhase::warning, Kind::actionableError, {Action::retry}, 106, "Gateway refused the session",
         std::nullopt},
        {"error with permission", [](Inputs& i) { i.lifecycle(Lifecycle::error).permission = Status::microphoneAndSystemAudioDenied; },
         CaptureUIPhase::warning, Kind::permissions, {Action::openSettings}, 106, "Microphone + system audio needed",
         "First, turn on Kelbrin in Privacy & Security › Microphone"},
        {"stopping, still capturing", [](Inputs& i) { i.lifecycle(Lifecycle::stopping).permission = Status::microphoneDenied; },
         CaptureUIPhase::stopping, std::nullopt, {Action::openWebApp}, 54, std::nullopt, "Finishing…"},
        {"stopping, nothing capturing", [](Inputs& i) { i.lifecycle(Lifecycle::stopping).notCapturing(); },
         CaptureUIPhase::stopping, std::nullopt, {}, 54, "Meeting stopped", "Audio is off. Saving meeting…"},
        {"finalization pending, not in flight",
         [](Inputs& i) { i.lifecycle(Lifecycle::stopping).notCapturing().snapshot.finalizationPending = true; },
         CaptureUIPhase::warning, Kind::finalization, {Action::retry}, 106, "Meeting stopped",
         "Finish closing this meeting."},
        {"finalization pending, retry scheduled",
         [](Inputs& i) {
             // The lifecycle stays active on purpose: with nothing capturing, a pending
             // finalization is considered before the lifecycle.
             i.lifecycle(Lifecycle::active).notCapturing();
             i.snapshot.finalizationPending = true;
             // A scheduled retry turns the finalization warning into the quiet saving model at
             // height 54, without a retry button, because closing will be tried again anyway.
             i.snapshot.finalizationRetryScheduled = true;
         },
         CaptureUIPhase::stopping, std::nullopt, {}, 54, "Meeting stopped", "Audio is off. Saving meeting…"},
        {"finalization pending while capturing: lifecycle decides",
         [](Inputs& i) { i.snapshot.finalizationPending = true; }, CaptureUIPhase::active, std::nullopt,
         {Action::muteMicrophone, Action::openWebApp, Action::stop}, 54, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Created anew for each row, so that one setup cannot leak into the next.
        Inputs inputs;
        c.setup(inputs);
        const auto model = inputs.render(CaptureAppLanguage::en);
        EXPECT_EQ(model.phase, c.phase) << c.what;
        EXPECT_EQ(model.warningKind, c.kind) << c.what;
        EXPECT_EQ(model.actions, c.actions) << c.what;
        EXPECT_EQ(model.controllerHeight, c.height) << c.what;
        // Ties the row to the height for all cases: 106 exactly when it is shown, otherwise 54.
        EXPECT_EQ(model.showsWarningRow, c.height == 106) << c.what;
        EXPECT_EQ(model.warningTitle, c.warningTitle) << c.what;
        EXPECT_EQ(model.secondaryLabel, c.secondary) << c.what;
        EXPECT_EQ(model.warningAnimationDurationMs, 220) << c.what;
        // Inputs supplies Zoom in every case, so these checks show that the fields are left out,
        // not merely unset. The resting model does carry them and is compared whole in the next
        // test.
        if (c.phase != CaptureUIPhase::resting) {
            EXPECT_FALSE(model.sourceCaption) << c.what;
            EXPECT_FALSE(model.sourceBundleIdentifier) << c.what;
            EXPECT_FALSE(model.showsChangeSource) << c.what;
        }
    }
}

TEST(CaptureClientUIStateAdapterTests, RestingAndActiveModelsWhole) {
    Inputs inputs;
    inputs.lifecycle(Lifecycle::idle);
    // Built by hand and compared as a whole, so a field not listed here must keep its default. The
    // title is absent and the clock reads 00:00, although Inputs has a title and a running
    // session.
    CaptureClientRenderModel resting;
    resting.phase = CaptureUIPhase::resting;
    resting.elapsedText = "00:00";
    resting.actions = {Action::startNewMeeting, Action::chooseSource};
    resting.showsRestingWindow = true;
    resting.controllerHeight = 54;
    resting.warningAnimationDurationMs = 220;
    resting.accessibilityLabel = "Kelbrin";
    resting.sourceCaption = "Zoom";
    resting.sourceBundleIdentifier = "us.zoom.xos";
    resting.showsChangeSource = true;
    // Rendered in Japanese against an English-looking model: the resting form contains no
    // translated text.
    EXPECT_EQ(inputs.render(CaptureAppLanguage::ja), resting);

    // Reuses the same inputs with only the lifecycle changed back, so the differences between the
    // two models come from the lifecycle alone.
    inputs.lifecycle(Lifecycle::active);
    // The caption and bundle still in Inputs must not appear here, which the whole comparison
    // checks through their empty defaults.
    CaptureClientRenderModel active;
    active.phase = CaptureUIPhase::active;
    active.meetingTitle = "Weekly sync";
    active.elapsedText = "01:05";
    active.actions = {Action::muteMicrophone, Action::openWebApp, Action::stop};
    active.showsFloatingController = true;
    active.showsRecordingIndicator = true;
    active.animatesRecordingIndicator = true;
    active.showsStopAction = true;
    active.showsOpenWebApp = true;
    active.controllerHeight = 54;
    active.warningAnimationDurationMs = 220;
    active.accessibilityLabel = "Weekly sync, elapsed 01:05";
    EXPECT_EQ(inputs.render(CaptureAppLanguage::en), active);
}

// The texts of the main models in the three languages; French with its
// no-break spaces.
TEST(CaptureClientUIStateAdapterTests, TextsPerLanguage) {
    struct Case {
        const char* what;
        std::function<void(Inputs&)> setup;
        // Each row looks at one text; the three strings are its value for the same inputs in
        // English, Japanese and French.
        std::function<std::string(const CaptureClientRenderModel&)> field;
        std::string en, ja, fr;
    };
    auto label = [](const CaptureClientRenderModel& m) { return m.accessibilityLabel; };
    auto title = [](const CaptureClientRenderModel& m) { return m.meetingTitle.value_or("<none>"); };
    auto warning = [](const CaptureClientRenderModel& m) { return m.warningTitle.value_or("<none>"); };
    auto secondary = [](const CaptureClientRenderModel& m) { return m.secondaryLabel.value_or("<none>"); };
    // A title of nothing but whitespace, including tabs and line breaks, becomes the translated
    // word for a meeting, in the title as well as the label. A real title such as "Weekly sync" is
    // not translated, only the words around it.
    const std::vector<Case> cases = {
        {"active label", [](Inputs&) {}, label, "Weekly sync, elapsed 01:05", "Weekly sync、経過時間 01:05",
         "Weekly sync, durée 01:05"},
        {"blank title", [](Inputs& i) { i.title = " \n\t "; }, title, "Meeting", "会議", "Réunion"},
        {"blank title label", [](Inputs& i) { i.title = "  "; }, label, "Meeting, elapsed 01:05", "会議、経過時間 01:05",
         "Réunion, durée 01:05"},
        {"warning label", [](Inputs& i) { i.spool(Spool::full); }, label, "Weekly sync, Meeting audio storage is full",
         "Weekly sync、会議の音声の保存領域がいっぱいです", "Weekly sync, L'espace pour l'audio des réunions est plein"},
        {"finishing label", [](Inputs& i) { i.lifecycle(Lifecycle::stopping); }, label, "Weekly sync, finishing up",
         "Weekly sync、終了処理中", "Weekly sync, finalisation"},
        {"finishing line", [](Inputs& i) { i.lifecycle(Lifecycle::stopping); }, secondary, "Finishing…", "終了処理中…",
         "Finalisation…"},
        {"saving label", [](Inputs& i) { i.lifecycle(Lifecycle::stopping).notCapturing(); }, label,
         "Meeting stopped; local audio is off and the meeting is saving",
         "会議を停止しました。音声はオフで、会議を保存しています",
         "Réunion arrêtée" + nbsp + "; l'audio est coupé et la réunion s'enregistre"},
        {"close needs attention label",
         [](Inputs& i) { i.notCapturing().snapshot.finalizationPending = true; }, label,
         "Meeting stopped; local audio is off and meeting close needs attention",
         "会議を停止しました。音声はオフですが、会議を閉じる操作が必要です",
         "Réunion arrêtée" + nbsp + "; l'audio est coupé, mais la fermeture demande votre attention"},
        {"close needs attention title", [](Inputs& i) { i.notCapturing().snapshot.finalizationPending = true; },
         title, "Weekly sync", "Weekly sync", "Weekly sync"},
        {"reconnect in flight", [](Inputs& i) { i.lifecycle(Lifecycle::reconnecting).reconnectInFlight = true; },
         warning, "Reconnecting…", "再接続中…", "Reconnexion…"},
        {"delivery recovering", [](Inputs& i) {
             i.lifecycle(Lifecycle::degraded).snapshot.deliveryIsDegraded = true;
             // With recovery already pending, the text says that audio is kept until the
             // connection returns, instead of asking the user to try again.
             i.snapshot.deliveryRecoveryIsPending = true;
         },
         secondary, "Audio stays safely on this computer until Kelbrin reconnects.",
         "再接続するまで、音声はこのパソコンに安全に保存されます。",
         "L'audio reste en sécurité sur cet ordinateur jusqu'à la reconnexion de Kelbrin."},
        {"spool catching up", [](Inputs& i) { i.spool(Spool::warning).snapshot.deliveryRecoveryIsPending = true; },
         secondary, "Kelbrin will catch up on its own.", "Kelbrinが自動で追いつきます。",
         "Kelbrin va rattraper son retard tout seul."},
        {"system audio guidance", [](Inputs& i) { i.permission = Status::systemAudioDenied; }, secondary,
         "Screen & System Audio Recording › System Audio Recording Only",
         "画面収録とシステムオーディオ録音 › システムオーディオ録音のみ",
         "Enregistrement de l’écran et des sons du système › Enregistrement audio du système uniquement"},
        {"error default", [](Inputs& i) { i.lifecycle(Lifecycle::error); }, warning, "Kelbrin needs attention",
         "Kelbrinを確認してください", "Kelbrin a besoin de vous"},
        {"error label keeps a French title typeset", [](Inputs& i) {
             // Typed with ordinary spaces. The French label turns those before the colon and the
             // question mark into no-break spaces, while English and Japanese leave the message as
             // given.
             i.lifecycle(Lifecycle::error).error = "Erreur : réessayer ?";
         },
         label, "Weekly sync, Erreur : réessayer ?", "Weekly sync、Erreur : réessayer ?",
         "Weekly sync, Erreur" + nbsp + ": réessayer" + nbsp + "?"},
    };
    for (const auto& c : cases) {
        Inputs inputs;
        c.setup(inputs);
        // The same inputs are rendered three times; render is const, so an earlier language cannot
        // alter what a later one starts from.
        EXPECT_EQ(c.field(inputs.render(CaptureAppLanguage::en)), c.en) << c.what;
        EXPECT_EQ(c.field(inputs.render(CaptureAppLanguage::ja)), c.ja) << c.what;
        EXPECT_EQ(c.field(inputs.render(CaptureAppLanguage::fr)), c.fr) << c.what;
    }
}

TEST(CaptureClientUIStateAdapterTests, ErrorModelHidesStopAndTimeWhenNothingCaptures) {
    Inputs inputs;
    // An error after audio has gone off: there is nothing left to stop and no running time to
    // show, so both disappear together with the dot.
    inputs.lifecycle(Lifecycle::error).notCapturing();
    auto model = inputs.render();
    EXPECT_FALSE(model.showsStopAction);
    EXPECT_EQ(model.elapsedText, "");
    EXPECT_FALSE(model.showsRecordingIndicator);
    // Starts over, because notCapturing emptied the source set and there is no helper to fill it
    // again.
    inputs = Inputs();
    inputs.lifecycle(Lifecycle::error);
    model = inputs.render();
    EXPECT_TRUE(model.showsStopAction);
    // While a source still captures, the clock goes on: 65 seconds after the start reads 01:05.
    EXPECT_EQ(model.elapsedText, "01:05");
}

TEST(CaptureClientUIStateAdapterTests, UploadWarningRules) {
    struct Case {
        Lifecycle lifecycle;
        // True while recovery runs on its own; the retry button is then left out, whichever
        // warning is shown.
        bool recovering;
        Spool spool;
        bool reconnect;
        std::optional<Kind> kind;
        // Not looked at for rows without a kind, as the loop skips them before comparing actions.
        std::vector<Action> actions;
    };
    // Idle, stopping, ended and error give no warning, even with a full spool. An active meeting
    // with a normal spool gives none either, even with a reconnect in flight. Degraded with a
    // filling spool stays a delivery warning, so delivery goes before spool. Pending recovery
    // turns the reconnecting lifecycle into the reconnecting kind, while degraded keeps the
    // delivery kind. Retry appears only when neither recovery nor a reconnect is under way.
    const Case cases[] = {
        {Lifecycle::idle, false, Spool::full, true, std::nullopt, {}},
        {Lifecycle::stopping, false, Spool::full, false, std::nullopt, {}},
        {Lifecycle::ended, true, Spool::warning, false, std::nullopt, {}},
        {Lifecycle::error, false, Spool::full, false, std::nullopt, {}},
        {Lifecycle::active, false, Spool::normal, true, std::nullopt, {}},
        {Lifecycle::active, true, Spool::normal, false, std::nullopt, {}},
        {Lifecycle::active, false, Spool::warning, true, Kind::reconnecting, {}},
        {Lifecycle::active, false, Spool::full, false, Kind::spool, {Action::retry}},
        {Lifecycle::active, true, Spool::full, false, Kind::spool, {}},
        {Lifecycle::active, false, Spool::warning, false, Kind::spool, {Action::retry}},
        {Lifecycle::active, true, Spool::warning, false, Kind::spool, {}},
        {Lifecycle::degraded, false, Spool::normal, false, Kind::delivery, {Action::retry}},
        {Lifecycle::degraded, false, Spool::warning, false, Kind::delivery, {Action::retry}},
        {Lifecycle::degraded, true, Spool::normal, false, Kind::delivery, {}},
        {Lifecycle::reconnecting, false, Spool::normal, false, Kind::delivery, {Action::retry}},
        {Lifecycle::reconnecting, true, Spool::normal, false, Kind::reconnecting, {}},
        {Lifecycle::reconnecting, true, Spool::normal, true, Kind::reconnecting, {}},
    };
    for (const auto& c : cases) {
        const auto warning = Adapter::uploadWarning(c.lifecycle, c.recovering, c.spool, c.reconnect);
        // The lifecycle is printed as its number, so a failure message has to be matched against
        // the order of that enum.
        const auto where = ::testing::Message() << static_cast<int>(c.lifecycle) << " recovering=" << c.recovering
                                                << " spool=" << toString(c.spool) << " reconnect=" << c.reconnect;
        // Has to be ASSERT: the lines below read both optionals, which is only valid when they
        // agree on holding a value.
        ASSERT_EQ(warning.has_value(), c.kind.has_value()) << where;
        // Both are empty at this point, so the row has already passed.
        if (!warning) continue;
        EXPECT_EQ(warning->kind, *c.kind) << where;
        EXPECT_EQ(warning->actions, c.actions) << where;
    }
    // The spool-warning detail of a degraded delivery.
    const auto filling = CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, [] {
        return Adapter::uploadWarning(Lifecycle::degraded, false, Spool::warning, false);
    });
    EXPECT_EQ(filling->detail, "保存領域が残り少なくなっています。もう一度試して再接続してください。");
}

TEST(CaptureClientUIStateAdapterTests, ReducedMotionStopsEveryAnimation) {
    // One setup for each main form of the model: active, spool warning, degraded, stopping, error,
    // resting and pending finalization. A new form that animates belongs in this list.
    const std::vector<std::function<void(Inputs&)>> setups = {
        [](Inputs&) {},
        [](Inputs& i) { i.spool(Spool::full); },
        [](Inputs& i) { i.lifecycle(Lifecycle::degraded); },
        [](Inputs& i) { i.lifecycle(Lifecycle::stopping); },
        [](Inputs& i) { i.lifecycle(Lifecycle::error); },
        [](Inputs& i) { i.lifecycle(Lifecycle::idle); },
        [](Inputs& i) { i.notCapturing().snapshot.finalizationPending = true; },
    };
    for (size_t n = 0; n < setups.size(); ++n) {
        Inputs inputs;
        setups[n](inputs);
        // Set after the setup has run, so no case can switch it off again.
        inputs.reduceMotion = true;
        const auto model = inputs.render();
        EXPECT_EQ(model.warningAnimationDurationMs, 0) << n;
        EXPECT_TRUE(model.reducesMotion) << n;
        EXPECT_FALSE(model.animatesRecordingIndicator) << n;
    }
    // The counterpart to the loop: the same default inputs do animate with full motion, so the
    // false values above come from the setting and not from a flag that is off in any case.
    EXPECT_TRUE(Inputs().render().animatesRecordingIndicator);
}

}  // namespace
}  // namespace CaptureClientCore
