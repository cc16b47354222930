/*
 * Covers the notice shown for a meeting: how its kind and menu flags are settled on construction,
 * its texts in three languages, its countdown, its JSON form and its place on screen. The full
 * constructor takes a kind, while the short one derives it from the primary label in the language
 * in force. Texts are looked up when asked for, so the tests wrap each call in a language.
 * Decoding is strict about keys and names but keeps stored flags as they are.
 */
#include "CaptureClientCore/presentation/CaptureMeetingNoticeRenderModel.h"

#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using CaptureCapability::CaptureAppLanguage;
using CaptureCapability::CaptureText;
using Model = CaptureMeetingNoticeRenderModel;
using Kind = Model::Kind;

// The no-break space is spelled out because it can't be told from a plain space in the expected
// French text.
const std::string nbsp = "\u00a0";

// The countdown runs from 1000 to 3000, the span the fraction test divides by.
Model startNotice(bool showsStartMenu, bool canOpenMeeting, Kind kind = Kind::start) {
    return Model("evt-1", CaptureText{"Weekly sync", "週次定例", "Point hebdo"}, CaptureText::verbatim("10:00"), kind,
                 1000, 3000, {"us.zoom.xos"}, MeetingObserverProvider::zoom, showsStartMenu, canOpenMeeting);
}

// Uses the short constructor, so the kind has to come from the label.
Model plain(const std::string& primaryLabel) { return Model("evt-2", "Standup", "09:30", primaryLabel, std::nullopt, std::nullopt); }

TEST(CaptureMeetingNoticeRenderModelTests, FullInitializerKeepsTheMenuInvariants) {
    // Both flags are passed as true, but a stop notice has no start menu, and opening the meeting
    // is offered only along with that menu. The constructor therefore drops both.
    const auto stop = startNotice(true, true, Kind::stop);
    EXPECT_FALSE(stop.showsStartMenu);
    EXPECT_FALSE(stop.canOpenMeeting);
    // A start notice without its menu loses canOpenMeeting too, so callers can't get the second
    // flag without the first.
    const auto noMenu = startNotice(false, true);
    EXPECT_FALSE(noMenu.showsStartMenu);
    EXPECT_FALSE(noMenu.canOpenMeeting);
    const auto menu = startNotice(true, true);
    EXPECT_TRUE(menu.showsStartMenu);
    EXPECT_TRUE(menu.canOpenMeeting);
    EXPECT_NE(startNotice(true, false), menu);
}

TEST(CaptureMeetingNoticeRenderModelTests, KindFromPrimaryLabelInTheCurrentLanguage) {
    struct Case {
        CaptureAppLanguage language;
        const char* label;
        Kind kind;
    };
    // The label must match the current language's text exactly. An empty label, "stop" in lower
    // case and the English "Stop" under Japanese all miss, and a miss gives the start kind.
    const Case cases[] = {
        {CaptureAppLanguage::en, "Stop", Kind::stop},
        {CaptureAppLanguage::en, "Allow access", Kind::accessibility},
        {CaptureAppLanguage::en, "Cancel", Kind::armed},
        {CaptureAppLanguage::en, "Dismiss", Kind::notice},
        {CaptureAppLanguage::en, "Start", Kind::start},
        {CaptureAppLanguage::en, "", Kind::start},
        {CaptureAppLanguage::en, "stop", Kind::start},
        {CaptureAppLanguage::ja, "Stop", Kind::start},
        {CaptureAppLanguage::ja, "停止", Kind::stop},
        {CaptureAppLanguage::ja, "閉じる", Kind::notice},
        {CaptureAppLanguage::fr, "Autoriser l'accès", Kind::accessibility},
        {CaptureAppLanguage::fr, "Annuler", Kind::armed},
    };
    for (const auto& c : cases) {
        // The language matters only while the model is built. The kind is stored, so it can be
        // checked after the language scope has ended.
        const auto model = CaptureAppLanguage::withLanguage(c.language, [&] { return plain(c.label); });
        EXPECT_EQ(model.kind, c.kind) << c.label;
        EXPECT_EQ(model.titleText, CaptureText::verbatim("Standup"));
        EXPECT_TRUE(model.meetingAppBundleIdentifiers.empty());
        EXPECT_FALSE(model.meetingService || model.showsStartMenu || model.canOpenMeeting);
    }
    // These calls run outside a language scope, so they depend on English being the language in
    // force by default.
    EXPECT_TRUE(plain("Dismiss").hasSingleAction());
    EXPECT_TRUE(plain("Cancel").hasSingleAction());
    EXPECT_FALSE(plain("Stop").hasSingleAction());
    EXPECT_TRUE(plain("Stop").isMeetingEnd());
    EXPECT_FALSE(plain("Start").isMeetingEnd());
}

TEST(CaptureMeetingNoticeRenderModelTests, TextsPerLanguage) {
    struct Case {
        // A function rather than a string, so that the text is produced inside the language scope
        // of each check. A string would be fixed in whatever language was current when the table
        // was built.
        std::function<std::string()> text;
        std::string en, ja, fr;
    };
    const std::vector<Case> cases = {
        {[] { return Model::dismissLabel(); }, "Dismiss", "閉じる", "Ignorer"},
        {[] { return Model::startLabel(); }, "Start", "始める", "Démarrer"},
        {[] { return Model::allowAccessLabel(); }, "Allow access", "アクセスを許可", "Autoriser l'accès"},
        {[] { return Model::stopLabel(); }, "Stop", "停止", "Arrêter"},
        {[] { return Model::keepRecordingLabel(); }, "Keep recording", "録音を続ける", "Continuer l'enregistrement"},
        {[] { return Model::cancelLabel(); }, "Cancel", "キャンセル", "Annuler"},
        {[] { return Model::armedTitle(); }, "Ready. Recording starts when you join.",
         "準備ができました。会議に参加すると録音が始まります。",
         "C'est prêt. L'enregistrement démarre dès que vous rejoignez la réunion."},
        {[] { return Model::didNotJoinTitle(); }, "Recording didn't start", "録音は始まりませんでした",
         "L'enregistrement n'a pas démarré"},
        {[] { return Model::didNotJoinDetail(); }, "You didn't join the meeting.", "会議に参加しませんでした。",
         "Vous n'avez pas rejoint la réunion."},
        {[] { return Model::closeLabel(); }, "Close", "閉じる", "Fermer"},
        {[] { return Model::moreLabel(); }, "More options", "その他の操作", "Plus d'options"},
        {[] { return Model::openMeetingLabel(); }, "Open meeting", "会議を開く", "Ouvrir la réunion"},
        {[] { return Model::openAppLabel(); }, "Open Kelbrin", "Kelbrinを開く", "Ouvrir Kelbrin"},
        {[] { return startNotice(true, true, Kind::accessibility).primaryLabel(); }, "Allow access", "アクセスを許可",
         "Autoriser l'accès"},
        {[] { return startNotice(true, true).accessibilityLabel(); }, "Weekly sync, 10:00", "週次定例, 10:00",
         "Point hebdo, 10:00"},
        {[] {
             // The same characters go in for English and French, but only French output swaps the
             // plain spaces before the question mark and inside the guillemets for no-break ones.
             // The time is verbatim text and still gets this spacing.
             return Model("e", CaptureText{"Prêt ?", "準備?", "Prêt ?"}, CaptureText::verbatim("« 10:00 »"), Kind::notice,
                          std::nullopt, std::nullopt, {}, std::nullopt, false, false)
                 .accessibilityLabel();
         },
         "Prêt ?, « 10:00 »", "準備?, « 10:00 »", "Prêt" + nbsp + "?, «" + nbsp + "10:00" + nbsp + "»"},
    };
    // Rows carry no name, so a failure prints the row's index.
    for (size_t n = 0; n < cases.size(); ++n) {
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, cases[n].text), cases[n].en) << n;
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, cases[n].text), cases[n].ja) << n;
        EXPECT_EQ(CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, cases[n].text), cases[n].fr) << n;
    }
}

TEST(CaptureMeetingNoticeRenderModelTests, CountdownFraction) {
    const auto model = startNotice(false, false);
    // The fraction is the share of time left: (3000 - 2000) / (3000 - 1000) = 0.5. Times before
    // the start or after the end are held at 1 and 0.
    EXPECT_EQ(model.countdownFraction(2000), 0.5);
    EXPECT_EQ(model.countdownFraction(1000), 1.0);
    EXPECT_EQ(model.countdownFraction(500), 1.0);
    EXPECT_EQ(model.countdownFraction(3000), 0.0);
    EXPECT_EQ(model.countdownFraction(4000), 0.0);
    auto equal = model;
    // A countdown of zero length has no fraction, which avoids dividing by zero. A reversed one
    // and one without a start give none either.
    equal.expiresAtMs = 1000;
    EXPECT_FALSE(equal.countdownFraction(1000));
    auto reversed = model;
    reversed.expiresAtMs = 900;
    EXPECT_FALSE(reversed.countdownFraction(950));
    auto open = model;
    open.countdownStartedAtMs.reset();
    EXPECT_FALSE(open.countdownFraction(1500));
    auto extreme = model;
    // The span from the smallest to the largest value doesn't fit in a signed 64-bit integer, so
    // subtracting in that type would overflow. At 0 about half the span is left, compared with a
    // tolerance for rounding.
    extreme.countdownStartedAtMs = INT64_MIN;
    extreme.expiresAtMs = INT64_MAX;
    EXPECT_NEAR(*extreme.countdownFraction(0), 0.5, 1e-12);
}

TEST(CaptureMeetingNoticeRenderModelTests, JsonRoundTripAndRequiredKeys) {
    const auto model = startNotice(true, true);
    const auto encoded = model.toJson();
    std::vector<std::string> keys;
    for (auto it = encoded.begin(); it != encoded.end(); ++it) keys.push_back(it.key());
    // The comparison is ordered, so moving a key in the encoder fails here as well as adding or
    // dropping one.
    EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "kind", "titleText", "timeTextValue", "countdownStartedAtMs",
                                              "expiresAtMs", "meetingAppBundleIdentifiers", "meetingService",
                                              "showsStartMenu", "canOpenMeeting"}));
    EXPECT_EQ(encoded["meetingService"], "zoom");
    EXPECT_EQ(Model::fromJson(json::parse(json::encode(encoded))), model);

    // Leaves out the three optional keys: both countdown times and the meeting service.
    const auto sparse = json::parse(
        R"({"eventId":"e","kind":"armed","titleText":{"en":"a","ja":"b","fr":"c"},)"
        R"("timeTextValue":{"en":"1","ja":"2","fr":"3"},"meetingAppBundleIdentifiers":[],)"
        R"("showsStartMenu":true,"canOpenMeeting":true})");
    const auto decoded = Model::fromJson(sparse);
    EXPECT_EQ(decoded.kind, Kind::armed);
    EXPECT_FALSE(decoded.countdownStartedAtMs || decoded.expiresAtMs || decoded.meetingService);
    EXPECT_TRUE(decoded.showsStartMenu);  // stored values are taken as they are
    // Absent values are left out when encoding, not written as null: ten keys less the three
    // optional ones.
    EXPECT_EQ(decoded.toJson().size(), 7u);

    for (const char* key : {"showsStartMenu", "eventId", "titleText", "meetingAppBundleIdentifiers", "canOpenMeeting"}) {
        // Each pass starts from a fresh copy, so exactly one key is missing at a time.
        auto missing = sparse;
        missing.erase(key);
        EXPECT_THROW(Model::fromJson(missing), CaptureFoundation::JsonDecodingError) << key;
    }
    // Kind names are case sensitive, and an unknown one is an error. There is no fallback to start
    // as there is for labels.
    for (const char* kind : {"Armed", "begin", ""}) {
        auto wrong = sparse;
        wrong["kind"] = kind;
        EXPECT_THROW(Model::fromJson(wrong), CaptureFoundation::JsonDecodingError) << kind;
    }
    auto wrongService = sparse;
    // An optional service may be absent, but a name that isn't known must fail and not decode as
    // absent.
    wrongService["meetingService"] = "webex";
    EXPECT_THROW(Model::fromJson(wrongService), CaptureFoundation::JsonDecodingError);
    auto partialText = sparse;
    // A text needs all its languages; a missing one isn't filled in from another.
    partialText["titleText"].erase("fr");
    EXPECT_THROW(Model::fromJson(partialText), CaptureFoundation::JsonDecodingError);
}

TEST(CaptureMeetingNoticePlacementTests, InsetFromTopRightOrBottomLeft) {
    struct Case {
        CaptureScreenRect visible;
        CaptureScreenRect expected;
    };
    // The notice is always 468 by 72, normally 16 in from the top right: x = 1440 - 468 - 16 = 956
    // and y = 875 - 72 - 16 = 787. On the 300 by 60 screen that would give x = -184 and y = -3, so
    // it sits 16 in from the bottom left instead, at 16 and 25 + 16 = 41. The last row is the
    // exact fit, where both corners give the same frame.
    const Case cases[] = {
        {{0, 0, 1440, 875}, {956, 787, 468, 72}},
        {{0, 25, 300, 60}, {16, 41, 468, 72}},
        {{1440, -200, 1920, 1055}, {2876, 767, 468, 72}},
        {{0, 0, 500, 104}, {16, 16, 468, 72}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureMeetingNoticePlacement::frame(c.visible), c.expected) << c.visible.x << "," << c.visible.y;
    }
}

}  // namespace
}  // namespace CaptureClientCore
