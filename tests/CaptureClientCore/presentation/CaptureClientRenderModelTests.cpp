/*
 * Checks the render model as a plain value, apart from the code that fills it: JSON out and back,
 * strict decoding, the one-line snapshot text, enum names and the permission helpers. Two samples
 * feed the model tests, one with every optional field set and one with none, so both sides of an
 * optional are covered. The tests share no mutable state and can run in any order. A new encoded
 * field changes the key counts, and a change to the snapshot format breaks the literal strings, so
 * those expectations have to move together with the model.
 */
#include "CaptureClientCore/presentation/CaptureClientRenderModel.h"

#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using Action = CaptureUIAction;
using Status = CaptureUIPermissionStatus;

// Turns on flags that are false by default and fills all six optionals, so a field lost in
// encoding or decoding makes the round trip unequal instead of passing by chance.
CaptureClientRenderModel warningSample() {
    CaptureClientRenderModel model;
    model.phase = CaptureUIPhase::warning;
    model.meetingTitle = "Weekly sync";
    model.elapsedText = "12:04";
    model.warningKind = CaptureUIWarningKind::spool;
    model.warningTitle = "Sending audio is taking longer";
    model.secondaryLabel = "Storage is filling up.";
    model.actions = {Action::muteMicrophone, Action::retry};
    model.showsFloatingController = true;
    model.showsRecordingIndicator = true;
    model.animatesRecordingIndicator = true;
    model.showsStopAction = true;
    model.showsOpenWebApp = true;
    model.showsWarningRow = true;
    model.controllerHeight = 106;
    model.accessibilityLabel = "Weekly sync, Sending audio is taking longer";
    model.sourceCaption = "Zoom";
    model.sourceBundleIdentifier = "us.zoom.xos";
    model.showsChangeSource = true;
    return model;
}

// Leaves phase, height and actions untouched, so the snapshot test below also pins their defaults:
// resting, 54 and an empty list.
CaptureClientRenderModel restingSample() {
    CaptureClientRenderModel model;
    model.elapsedText = "00:00";
    model.showsRestingWindow = true;
    model.accessibilityLabel = "Kelbrin";
    return model;
}

TEST(CaptureClientRenderModelTests, JsonRoundTripsAndLeavesOutAbsentOptionals) {
    for (const auto& model : {warningSample(), restingSample()}) {
        const auto encoded = model.toJson();
        // Passes through encoded text, not just the JSON value, so string escaping and number
        // formatting are part of the round trip.
        EXPECT_EQ(CaptureClientRenderModel::fromJson(json::parse(json::encode(encoded))), model);
    }
    const auto resting = restingSample().toJson();
    // An absent optional must drop its key altogether rather than write null. These six keys are
    // the whole difference between the two sizes checked here: 21 - 6 = 15.
    for (const char* key : {"meetingTitle", "warningKind", "warningTitle", "secondaryLabel", "sourceCaption",
                            "sourceBundleIdentifier"}) {
        EXPECT_FALSE(resting.contains(key)) << key;
    }
    EXPECT_EQ(resting.size(), 15u);
    const auto full = warningSample().toJson();
    EXPECT_EQ(full.size(), 21u);
    // Keys keep the order in which they were written. A sorted object would start with
    // "accessibilityLabel" instead.
    EXPECT_EQ(full.begin().key(), "phase");
    EXPECT_EQ(full["warningKind"], "spool");
    EXPECT_EQ(full["actions"], json::parse(R"(["muteMicrophone","retry"])"));
    EXPECT_EQ(full["controllerHeight"], 106);
}

TEST(CaptureClientRenderModelTests, DecodingRefusesMissingKeysWrongTypesAndUnknownCases) {
    const auto base = warningSample().toJson();
    struct Case {
        const char* what;
        std::function<void(CaptureFoundation::JsonValue&)> edit;
    };
    // Each row damages one thing in a valid object, so a throw can only come from that edit. The
    // number 1 for a boolean and the text "106" for a height must be refused, not converted.
    const Case cases[] = {
        {"no elapsedText", [](auto& j) { j.erase("elapsedText"); }},
        {"no accessibilityLabel", [](auto& j) { j.erase("accessibilityLabel"); }},
        {"no showsChangeSource", [](auto& j) { j.erase("showsChangeSource"); }},
        {"unknown phase", [](auto& j) { j["phase"] = "paused"; }},
        {"phase in other case", [](auto& j) { j["phase"] = "Active"; }},
        {"unknown action", [](auto& j) { j["actions"] = json::parse(R"(["retry","mute"])"); }},
        {"height as text", [](auto& j) { j["controllerHeight"] = "106"; }},
        {"boolean as number", [](auto& j) { j["showsWarningRow"] = 1; }},
        {"title as number", [](auto& j) { j["meetingTitle"] = 3; }},
    };
    for (const auto& c : cases) {
        auto edited = base;
        c.edit(edited);
        EXPECT_THROW(CaptureClientRenderModel::fromJson(edited), CaptureFoundation::JsonDecodingError) << c.what;
    }
    // Unknown keys are ignored, unlike unknown enum values: an object with an additional key still
    // decodes to the same model.
    auto extra = base;
    extra["future"] = true;
    EXPECT_EQ(CaptureClientRenderModel::fromJson(extra), warningSample());
}

TEST(CaptureClientRenderModelTests, SnapshotDescriptionListsEighteenItemsInOrder) {
    // An absent warning kind prints as "none", while other absent optionals print as nothing after
    // the equals sign. The web app flag and the accessibility label are not part of this text, so
    // a change to them does not show here.
    EXPECT_EQ(warningSample().snapshotDescription(),
              "phase=warning|title=Weekly sync|elapsed=12:04|warning=spool|warningTitle=Sending audio is taking longer|"
              "secondary=Storage is filling up.|actions=muteMicrophone,retry|resting=false|floating=true|"
              "recordingDot=true|recordingDotAnimation=true|stop=true|warningRow=true|height=106|"
              "reduceMotion=false|source=Zoom|sourceBundle=us.zoom.xos|changeSource=true");
    EXPECT_EQ(restingSample().snapshotDescription(),
              "phase=resting|title=|elapsed=00:00|warning=none|warningTitle=|secondary=|actions=|resting=true|"
              "floating=false|recordingDot=false|recordingDotAnimation=false|stop=false|warningRow=false|height=54|"
              "reduceMotion=false|source=|sourceBundle=|changeSource=false");
}

TEST(CaptureClientRenderModelTests, RawValuesAreExactCaseNames) {
    for (auto action : allCaptureUIActions) {
        // The null pointer carries no data; its type only selects which enum's fromString overload
        // runs.
        EXPECT_EQ(fromString(toString(action), static_cast<Action*>(nullptr)), action);
    }
    EXPECT_EQ(fromString("muteMicrophone", static_cast<Action*>(nullptr)), Action::muteMicrophone);
    // Matching is exact: a different first letter, a shortened name, a trailing space and empty
    // text all give an empty result.
    for (const char* text : {"MuteMicrophone", "mute", "muteMicrophone ", ""}) {
        EXPECT_FALSE(fromString(text, static_cast<Action*>(nullptr))) << text;
    }
    for (auto phase : allCaptureUIPhases) EXPECT_EQ(fromString(toString(phase), static_cast<CaptureUIPhase*>(nullptr)), phase);
    for (auto kind : allCaptureUIWarningKinds) {
        EXPECT_EQ(fromString(toString(kind), static_cast<CaptureUIWarningKind*>(nullptr)), kind);
    }
    for (auto status : allCaptureUIPermissionStatuses) {
        EXPECT_EQ(fromString(toString(status), static_cast<Status*>(nullptr)), status);
    }
}

TEST(CaptureClientRenderModelTests, PermissionStatusBySourcePlan) {
    struct Case {
        Status status;
        bool needsSettings;
        Status microphoneOnly;
    };
    // For a microphone-only plan the system audio part of a status is dropped: a system audio
    // denial becomes granted, and a denial of both becomes a microphone denial. The plan with
    // application audio returns the status unchanged.
    const Case cases[] = {
        {Status::microphoneUndetermined, false, Status::microphoneUndetermined},
        {Status::unknown, false, Status::granted},
        {Status::granted, false, Status::granted},
        {Status::microphoneDenied, true, Status::microphoneDenied},
        {Status::systemAudioDenied, true, Status::granted},
        {Status::microphoneAndSystemAudioDenied, true, Status::microphoneDenied},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needsSettings(c.status), c.needsSettings) << toString(c.status);
        EXPECT_EQ(forSourcePlan(c.status, CaptureSourcePlan::microphoneOnly), c.microphoneOnly) << toString(c.status);
        EXPECT_EQ(forSourcePlan(c.status, CaptureSourcePlan::microphoneAndApplication), c.status) << toString(c.status);
    }
}

}  // namespace
}  // namespace CaptureClientCore
