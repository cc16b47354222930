/*
 * Checks the search for an installed browser extension against real folder trees built in
 * temporary directories. The tests write small files below a browser data folder or a home folder,
 * then ask about that one folder or about all supported browsers. An extension counts as installed
 * when some profile folder holds Extensions, then the id as a folder, then an entry whose name
 * does not start with a dot.
 */
#include "CaptureClientCore/bridge/ChromeExtensionPresence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "tests/support/TemporaryDirectory.h"

namespace CaptureClientCore {
namespace {

using CaptureTestSupport::TemporaryDirectory;

// Held as std::string so that the tests can join it into paths with +.
const std::string kId{MeetingObserverBridgePaths::productionExtensionID};

// Makes the missing parent folders first, since ofstream creates only the file. The temporary
// stream closes at the end of its statement, so the file is complete on return.
void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

TEST(ChromiumBrowserLocationTests, SupportedBrowsersInSearchOrder) {
    const auto& browsers = ChromiumBrowserLocation::supported();
    // Stops the test on a wrong size, as the indexing below would otherwise run past the end.
    ASSERT_EQ(browsers.size(), 4u);
    EXPECT_EQ(browsers[0], ChromiumBrowserLocation("com.google.Chrome", "Library/Application Support/Google/Chrome"));
    EXPECT_EQ(browsers[1],
              ChromiumBrowserLocation("com.microsoft.edgemac", "Library/Application Support/Microsoft Edge"));
    EXPECT_EQ(browsers[2], ChromiumBrowserLocation("com.brave.Browser",
                                                   "Library/Application Support/BraveSoftware/Brave-Browser"));
    EXPECT_EQ(browsers[3], ChromiumBrowserLocation("org.chromium.Chromium", "Library/Application Support/Chromium"));
    EXPECT_EQ(browsers[0].root("/Users/x"), std::filesystem::path("/Users/x/Library/Application Support/Google/Chrome"));
}

struct PresenceCase {
    const char* name;
    std::vector<std::string> files;  // relative to the browser data folder
    bool installed;
};

// The dot rule applies to entries under the id, not to the profile, so a hidden profile folder
// still counts. A plain file in place of the profile or of the id folder does not.
TEST(ChromeExtensionPresenceTests, AProfileWithAnOrdinaryEntryUnderTheIdCountsAsInstalled) {
    const std::vector<PresenceCase> cases{
        {"nothing", {}, false},
        {"hidden entries only", {"Default/Extensions/" + kId + "/.DS_Store", "Default/Extensions/" + kId + "/.tmp"},
         false},
        {"hidden and ordinary", {"Default/Extensions/" + kId + "/.DS_Store", "Default/Extensions/" + kId + "/1.2.3_0"},
         true},
        {"any profile name", {"Profile 7/Extensions/" + kId + "/1.0"}, true},
        {"hidden profile folder", {".hidden/Extensions/" + kId + "/1.0"}, true},
        {"another extension", {"Default/Extensions/" + std::string(32, 'a') + "/1.0"}, false},
        {"profile entry is a file", {"Default"}, false},
        {"id is a file", {"Default/Extensions/" + kId}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that files of an earlier case cannot make a later one
        // pass.
        TemporaryDirectory root("presence");
        for (const auto& file : c.files) touch(root.path() / file);
        EXPECT_EQ(ChromeExtensionPresence::isInstalled(root.path(), kId), c.installed);
    }
}

TEST(ChromeExtensionPresenceTests, IdsOutsideTheExtensionFormAreRefusedBeforeAnyPathIsBuilt) {
    TemporaryDirectory root("presence");
    // A folder an unchecked id could reach by traversal.
    touch(root.path() / "escape/1.0");  // root/Default/Extensions/../../escape
    // This entry exists under the upper-case id, so a false answer comes from the form of the id
    // and not from a missing folder. It also creates Default/Extensions, through which the
    // traversal path resolves.
    touch(root.path() / ("Default/Extensions/" + std::string(32, 'A') + "/1.0"));
    // Empty, a path, upper case, one letter short of 32, and a letter outside a to p.
    const std::vector<std::string> refused{
        "", "../../escape", std::string(32, 'A'), std::string(31, 'a'), std::string(32, 'z'),
    };
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(ChromeExtensionPresence::isInstalled(root.path(), id));
    }
}

TEST(ChromeExtensionPresenceTests, AMissingDataFolderIsNotInstalled) {
    TemporaryDirectory root("presence");
    // A missing folder must give false; an exception would fail the test as well.
    EXPECT_FALSE(ChromeExtensionPresence::isInstalled(root.path() / "missing", kId));
}

TEST(ChromeExtensionPresenceTests, AnyBrowserSearchesEveryRootInOrder) {
    TemporaryDirectory home("presence-home");
    // Chrome and Edge have profiles without the extension; Brave's second
    // profile has it.
    touch(home.path() / "Library/Application Support/Google/Chrome/Default/Preferences");
    touch(home.path() / ("Library/Application Support/Microsoft Edge/Default/Extensions/" + std::string(32, 'b') + "/1"));
    touch(home.path() / "Library/Application Support/BraveSoftware/Brave-Browser/Default/Preferences");
    EXPECT_FALSE(ChromeExtensionPresence::isInstalledInAnyBrowser(home.path(), kId));
    // The only change between the two calls, so the answer turns on this entry in a second
    // profile.
    touch(home.path() / ("Library/Application Support/BraveSoftware/Brave-Browser/Profile 2/Extensions/" + kId + "/1.0_0"));
    EXPECT_TRUE(ChromeExtensionPresence::isInstalledInAnyBrowser(home.path(), kId));
}

}  // namespace
}  // namespace CaptureClientCore
