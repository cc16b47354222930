/*
 * Checks how the host learns which native host name, extension id and version it stands for. The
 * answer comes from the Info.plist of the bundle around the executable's path; a path that is not
 * in a bundle gets a fixed development identity, while a bundle with an unusable Info.plist is an
 * error. Most of the work is done on paths handed in by the tests, so the host itself does not
 * have to run.
 */
#include "native_messaging_host/HelperIdentity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "native_messaging_host/testing/HostProcessHarness.h"
#include "tests/support/TemporaryDirectory.h"

namespace CaptureClientNativeMessagingHost {
namespace {

using CaptureClientCore::MeetingObserverBridgeError;
using CaptureClientCore::MeetingObserverBridgePaths;

const std::string kProductionName{MeetingObserverBridgePaths::productionNativeHostName};
const std::string kDevelopmentName{MeetingObserverBridgePaths::developmentNativeHostName};
const std::string kProductionId{MeetingObserverBridgePaths::productionExtensionID};

// Lays out just the directories and, if given, the Info.plist. The executable it returns is not
// created, so the identity has to follow from the path and the plist alone.
std::filesystem::path bundleWith(const std::filesystem::path& root, const std::optional<std::string>& infoPlist) {
    const auto contents = root / "Kelbrin.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    if (infoPlist) std::ofstream(contents / "Info.plist") << *infoPlist;
    return contents / "MacOS" / "CaptureClientNativeMessagingHost";
}

struct IdentityCase {
    const char* name;
    std::optional<std::string> infoPlist;
    std::optional<HelperIdentity> identity;  // nothing: invalidDescriptor
};

TEST(HelperIdentityTests, ReadsTheIdentityFromTheEnclosingBundle) {
    using Testing::infoPlistXml;
    const std::vector<IdentityCase> cases{
        {"production",
         infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kProductionName},
                       {"KelbrinMeetingObserverExtensionID", kProductionId},
                       {"CFBundleShortVersionString", "2.3.1"},
                       {"CFBundleVersion", "415"}}),
         HelperIdentity{kProductionName, kProductionId, "2.3.1(415)"}},
        {"development name, missing build",
         infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kDevelopmentName},
                       {"KelbrinMeetingObserverExtensionID", kProductionId},
                       {"CFBundleShortVersionString", "2.3.1"}}),
         HelperIdentity{kDevelopmentName, kProductionId, "2.3.1(?)"}},
        {"no versions",
         infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kProductionName},
                       {"KelbrinMeetingObserverExtensionID", kProductionId}}),
         HelperIdentity{kProductionName, kProductionId, "?(?)"}},
        {"versions that are not text",
         "<plist><dict><key>KelbrinMeetingObserverNativeHostName</key><string>" + kProductionName +
             "</string><key>KelbrinMeetingObserverExtensionID</key><string>" + kProductionId +
             "</string><key>CFBundleShortVersionString</key><real>2.3</real>"
             "<key>CFBundleVersion</key><integer>415</integer></dict></plist>",
         HelperIdentity{kProductionName, kProductionId, "?(?)"}},
        {"other host name",
         infoPlistXml({{"KelbrinMeetingObserverNativeHostName", "com.example.other"},
                       {"KelbrinMeetingObserverExtensionID", kProductionId}}),
         std::nullopt},
        {"host name as a boolean",
         "<plist><dict><key>KelbrinMeetingObserverNativeHostName</key><true/>"
         "<key>KelbrinMeetingObserverExtensionID</key><string>" + kProductionId + "</string></dict></plist>",
         std::nullopt},
        {"extension id of 31 letters",
         infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kProductionName},
                       {"KelbrinMeetingObserverExtensionID", std::string(31, 'a')}}),
         std::nullopt},
        {"extension id with a letter outside a to p",
         infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kProductionName},
                       {"KelbrinMeetingObserverExtensionID", std::string(31, 'a') + "q"}}),
         std::nullopt},
        {"missing extension id", infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kProductionName}}),
         std::nullopt},
        {"no Info.plist", std::nullopt, std::nullopt},
        {"Info.plist not a property list", std::string("garbage"), std::nullopt},
        {"Info.plist an array", std::string("<plist><array/></plist>"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, so an Info.plist from an earlier row cannot stand in
        // for a missing one.
        CaptureTestSupport::TemporaryDirectory root("identity");
        const auto executable = bundleWith(root.path(), c.infoPlist);
        if (c.identity) {
            EXPECT_EQ(configuredIdentity(executable), *c.identity);
        } else {
            try {
                configuredIdentity(executable);
                // Reached only if no exception came; without it a case that wrongly succeeds would
                // pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const MeetingObserverBridgeError& error) {
                EXPECT_EQ(error.errorCase(), MeetingObserverBridgeError::Case::invalidDescriptor);
            }
        }
    }
}

TEST(HelperIdentityTests, OutsideABundleTheIdentityIsTheDevelopmentOne) {
    const HelperIdentity development{kDevelopmentName, std::string(MeetingObserverBridgePaths::developmentExtensionID),
                                     "dev"};
    // The three paths miss the bundle layout in different ways: no .app at all, Resources in the
    // place of Contents, and a bare name with no parents.
    for (const char* path : {"/usr/local/bin/host", "/opt/Kelbrin.app/Resources/MacOS/host", "host"}) {
        EXPECT_EQ(configuredIdentity(path), development) << path;
    }
}

TEST(HelperIdentityTests, TheRunningExecutableIsAnAbsolutePathWithLinksResolved) {
    // The name passed in does not show in the result, which must be the real file behind
    // /proc/self/exe.
    const auto path = runningExecutablePath("relative/name");
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute());
    // A path equal to its own canonical form has no links or dot segments left.
    EXPECT_EQ(std::filesystem::canonical(*path), *path);
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace CaptureClientNativeMessagingHost
