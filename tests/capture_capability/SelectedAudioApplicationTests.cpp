/*
 * Checks which applications are admitted for audio capture, which options are offered from a list
 * of them, and the text form in which a selection is saved. A bundle identifier and process object
 * ids pass through SelectedAudioApplication, which either normalizes them or throws. The resolver
 * runs that admission over whole lists, and a saved text decodes to an identity that has still to
 * be admitted. Most refusals are compared as exact error values obtained through capabilityError.
 */
#include <gtest/gtest.h>

#include "CatalogTestSupport.h"
#include "capture_capability/SelectedAudioApplication.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

using namespace CaptureCapability;
using namespace CaptureCapabilityTestSupport;

namespace {

// Each id becomes one process entry under the same bundle. Order and repeats stay as given, so the
// code under test has to sort them out.
ProcessGroup group(const std::string& bundle, std::vector<uint32_t> ids) {
    ProcessGroup result{bundle, {}};
    for (uint32_t id : ids) result.processes.push_back({id, 1, bundle, true, {}});
    return result;
}

// The scope defaults to the browser one even for meeting applications, which lets the tests see
// that admission sets the scope from the bundle identifier instead of keeping the caller's.
AudioApplicationIdentity identity(const std::string& bundle, const std::string& name = "App") {
    return AudioApplicationIdentity(bundle, name, AudioApplicationScope::browserProcessGroup);
}

// Process id, start seconds and start microseconds. The start time tells this run apart from a
// later process that gets the same id.
const BrowserProcessInstance kInstance{501, 17, 12};

}  // namespace

TEST(SelectedAudioApplicationTest, AdmitsThroughTheBoundary) {
    const SelectedAudioApplication zoom(identity("us.zoom.xos"), {7, 3, 7});
    // {7, 3, 7} comes out as {3, 7}: ids are sorted and repeats dropped, so the order in which
    // processes were found does not matter.
    EXPECT_EQ(zoom.processObjectIDs(), (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(zoom.identity().scope, AudioApplicationScope::meetingApplicationProcessGroup);
    // An empty bundle identifier names no application, so it is refused as whole-system capture
    // and not as an unsupported application.
    EXPECT_EQ(capabilityError([] { SelectedAudioApplication(identity(""), {1}); }),
              CaptureCapabilityError::wholeSystemCaptureForbidden());
    EXPECT_EQ(capabilityError([] { SelectedAudioApplication(identity("com.example.player"), {1}); }),
              CaptureCapabilityError::unsupportedApplication("com.example.player"));
    EXPECT_EQ(capabilityError([] { SelectedAudioApplication(identity("us.zoom.xos"), {}); }),
              CaptureCapabilityError::emptyProcessGroup("us.zoom.xos"));
    const SelectedAudioApplication browser(CapturableBrowserApplication{"com.apple.Safari", "Safari",
                                                                        group("com.apple.Safari", {9, 4})});
    EXPECT_EQ(browser.identity(), identity("com.apple.Safari", "Safari"));
    EXPECT_EQ(browser.processObjectIDs(), (std::vector<uint32_t>{4, 9}));
}

TEST(AudioApplicationSelectionResolverTest, OptionsAndSelection) {
    // Four applications give three options. A refused one is skipped without an error, the order
    // is kept, and a second entry with the same bundle identifier is not merged with the first.
    const std::vector<CapturableAudioApplication> applications{
        {identity("us.zoom.xos", "zoom.us"), group("us.zoom.xos", {5, 2, 5})},
        {identity("com.microsoft.teams2", "Teams"), group("com.microsoft.teams2", {})},  // refused: no process objects
        {identity("com.google.Chrome", "Chrome"), group("com.google.Chrome", {8})},
        {identity("us.zoom.xos", "zoom again"), group("us.zoom.xos", {11})},
    };
    const auto options = AudioApplicationSelectionResolver::options(applications);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].processObjectIDs(), (std::vector<uint32_t>{2, 5}));
    EXPECT_EQ(options[1].identity().bundleIdentifier, "com.google.Chrome");
    EXPECT_EQ(options[1].disclosure(), "Includes audio from every browser tab.");
    // The first and the last option both carry this identifier. The first match wins, so the name
    // is "zoom.us" and not "zoom again".
    EXPECT_EQ(AudioApplicationSelectionResolver::select("us.zoom.xos", options).identity().name, "zoom.us");
    EXPECT_EQ(capabilityError([&] { AudioApplicationSelectionResolver::select("com.apple.Safari", options); }),
              CaptureCapabilityError::noCapturableProcessGroup("com.apple.Safari"));
    EXPECT_EQ(capabilityError([] { AudioApplicationSelectionResolver::select("us.zoom.xos", {}); }),
              CaptureCapabilityError::noCapturableProcessGroup("us.zoom.xos"));

    // The overload for browser entries applies the same admission: the unsupported player is
    // dropped, and the scope follows the bundle identifier, not the type of the input list.
    const auto browserOptions = AudioApplicationSelectionResolver::options(std::vector<CapturableBrowserApplication>{
        {"com.apple.Safari", "Safari", group("com.apple.Safari", {3})},
        {"us.zoom.xos", "Zoom", group("us.zoom.xos", {4})},  // not a browser, yet capturable: kept
        {"com.example.player", "Player", group("com.example.player", {5})},
    });
    ASSERT_EQ(browserOptions.size(), 2u);
    EXPECT_EQ(browserOptions[0].identity().scope, AudioApplicationScope::browserProcessGroup);
    EXPECT_EQ(browserOptions[1].identity().scope, AudioApplicationScope::meetingApplicationProcessGroup);
}

TEST(CaptureSavedApplicationSelectionTest, PlainSelections) {
    // A selection without an owned browser process is saved as its bare bundle identifier. The
    // display name is lost, so decoding puts the identifier in its place.
    EXPECT_EQ(CaptureSavedApplicationSelection::encode(identity("us.zoom.xos", "zoom.us")), "us.zoom.xos");
    const auto zoom = CaptureSavedApplicationSelection::decode("us.zoom.xos");
    EXPECT_EQ(zoom.name, "us.zoom.xos");
    EXPECT_EQ(zoom.scope, AudioApplicationScope::meetingApplicationProcessGroup);
    EXPECT_EQ(zoom.ownedBrowserProcess, std::nullopt);
    EXPECT_EQ(CaptureSavedApplicationSelection::decode("com.apple.Safari").scope, AudioApplicationScope::browserProcessGroup);
    // Decoding does not check for support. An unknown identifier becomes a browser-scoped
    // identity, and refusing it is left to SelectedAudioApplication.
    EXPECT_EQ(CaptureSavedApplicationSelection::decode("com.example.player").scope,
              AudioApplicationScope::browserProcessGroup);
    // Empty text also decodes without an error and is stopped at admission, so a decoded identity
    // must not be used for capture before it has passed there.
    const auto empty = CaptureSavedApplicationSelection::decode("");
    EXPECT_EQ(empty.bundleIdentifier, "");
    EXPECT_EQ(capabilityError([&] { SelectedAudioApplication(empty, {1}); }),
              CaptureCapabilityError::wholeSystemCaptureForbidden());
}

TEST(CaptureSavedApplicationSelectionTest, OwnedBrowserRoundTrip) {
    const AudioApplicationIdentity owned("com.google.Chrome", "Meeting Chrome", AudioApplicationScope::browserProcessGroup,
                                         kInstance);
    // Process id and start time follow the bundle identifier, so two runs of the same browser get
    // different stable identifiers.
    EXPECT_EQ(owned.stableIdentifier(), "com.google.Chrome:501:17:12");
    const auto saved = CaptureSavedApplicationSelection::encode(owned);
    ASSERT_TRUE(saved.starts_with("kelbrin-owned-browser:"));
    // The prefix is 22 characters long, and what follows it is base64 of a JSON object. A change
    // to the prefix has to change this number too.
    const auto json = CaptureFoundation::json::parse(*CaptureFoundation::base64::decodeToString(saved.substr(22)));
    EXPECT_EQ(json["ownedBrowserProcess"]["pid"], 501);
    // The identity was made with the plain browser scope, yet the saved scope is the owned one,
    // because it carries a process instance.
    EXPECT_EQ(json["scope"], "owned_browser_process_group");
    EXPECT_EQ(CaptureSavedApplicationSelection::decode(saved), owned);
    // Any key order and whitespace decode.
    const std::string spaced =
        R"( { "ownedBrowserProcess" : {"startMicroseconds":12,"startSeconds":17,"pid":501}, "scope":"owned_browser_process_group", "name":"Meeting Chrome", "bundleIdentifier":"com.google.Chrome" } )";
    EXPECT_EQ(CaptureSavedApplicationSelection::decode("kelbrin-owned-browser:" + CaptureFoundation::base64::encode(spaced)),
              owned);
}

TEST(CaptureSavedApplicationSelectionTest, OwnedBrowserRefusals) {
    const auto meetingBrowser = CaptureCapabilityError::noCapturableProcessGroup("meeting browser");
    const AudioApplicationIdentity safari("com.apple.Safari", "Safari", AudioApplicationScope::browserProcessGroup, kInstance);
    // A process instance alone is not enough, since this bundle identifier is refused for an owned
    // browser. The owned scope without an instance is refused just below.
    EXPECT_EQ(capabilityError([&] { CaptureSavedApplicationSelection::encode(safari); }), meetingBrowser);
    const AudioApplicationIdentity noInstance("com.google.Chrome", "Chrome", AudioApplicationScope::ownedBrowserProcessGroup);
    EXPECT_EQ(capabilityError([&] { CaptureSavedApplicationSelection::encode(noInstance); }), meetingBrowser);

    auto savedJson = [](const std::string& text) {
        return "kelbrin-owned-browser:" + CaptureFoundation::base64::encode(text);
    };
    const std::string instance = R"("ownedBrowserProcess":{"pid":501,"startSeconds":17,"startMicroseconds":12})";
    // The first three are valid base64 of JSON but break a rule: another bundle identifier, the
    // plain browser scope, no process instance. The other three fail as base64: "{}" encodes to
    // "e30=", which has three characters left without its first, and a trailing line break is not
    // tolerated.
    const std::string refusedSaved[] = {
        savedJson(R"({"bundleIdentifier":"com.apple.Safari","name":"S","scope":"owned_browser_process_group",)" + instance + "}"),
        savedJson(R"({"bundleIdentifier":"com.google.Chrome","name":"C","scope":"browser_process_group",)" + instance + "}"),
        savedJson(R"({"bundleIdentifier":"com.google.Chrome","name":"C","scope":"owned_browser_process_group"})"),
        "kelbrin-owned-browser:not base64!",
        "kelbrin-owned-browser:" + CaptureFoundation::base64::encode(std::string("{}")).substr(1),  // bad padding
        "kelbrin-owned-browser:" + CaptureFoundation::base64::encode(std::string("{\"a\":1}")) + "\n",
    };
    for (const auto& saved : refusedSaved) {
        EXPECT_EQ(capabilityError([&] { CaptureSavedApplicationSelection::decode(saved); }), meetingBrowser) << saved;
    }
    // Valid base64 of text that is not JSON: the JSON reader's error.
    EXPECT_THROW(CaptureSavedApplicationSelection::decode(savedJson("not json")), CaptureFoundation::JsonDecodingError);
    // Name and scope are absent here, which is a reading error. A missing ownedBrowserProcess
    // alone gave the capability error above, so callers of decode have to expect both kinds.
    EXPECT_THROW(CaptureSavedApplicationSelection::decode(savedJson(R"({"bundleIdentifier":"com.google.Chrome"})")),
                 CaptureFoundation::JsonDecodingError);
}
