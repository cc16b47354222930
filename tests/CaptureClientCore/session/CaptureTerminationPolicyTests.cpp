// The quit decision: which quits come from the app's updater (paths through
// symbolic links and ".." components, other places in the framework) and
// which of them are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CaptureClientCore/session/CaptureTerminationPolicy.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CaptureClientCore;
using CaptureTestSupport::TemporaryDirectory;
namespace fs = std::filesystem;

// An output stream does not create missing directories, so the parents come first. The stream is a
// temporary, which means the file is written and closed when the statement ends.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!";
}

// Builds a framework with two versions, A and B, of which B is the current one, and asks for the
// source of a quit with senders spelled in different ways. Real files and links are needed because
// the answer depends on where a path leads and not on its text.
TEST(CaptureTerminationPolicyTests, ClassifyTable) {
    TemporaryDirectory directory("termination");
    const fs::path framework = directory.path() / "App.app/Contents/Frameworks/Updater.framework";
    touch(framework / "Versions/B/Autoupdate");
    touch(framework / "Versions/B/Updater.app/Contents/MacOS/Updater");
    touch(framework / "Versions/A/Autoupdate");
    // The target is relative and is read from the directory holding the link, so it leads to
    // Versions/B wherever the temporary directory lies.
    fs::create_directory_symlink("B", framework / "Versions/Current");
    // Lies outside the framework and reaches the tool through two links, this one and
    // Versions/Current. Comparing path prefixes as text would miss it.
    const fs::path elsewhere = directory.path() / "link-to-autoupdate";
    fs::create_symlink(framework / "Versions/Current/Autoupdate", elsewhere);
    const std::string frameworkPath = framework.string();

    struct Row {
        const char* name;
        bool quitEvent;
        std::optional<std::string> sender;
        std::optional<std::string> framework;
        CaptureTerminationSource expected;
    };
    // For the updater answer everything has to hold together: a quit event, a known sender, a
    // known framework, and a sender that is one of the two programs in the current version.
    // Version A's tool fails on the last point although it lies inside the framework. The Sub
    // directory is not created, so its row also shows that a path through a missing directory is
    // still resolved.
    const Row rows[] = {
        {"the auto-update tool", true, (framework / "Versions/Current/Autoupdate").string(), frameworkPath,
         CaptureTerminationSource::updater},
        {"the updater application", true, (framework / "Versions/Current/Updater.app/Contents/MacOS/Updater").string(),
         frameworkPath, CaptureTerminationSource::updater},
        {"the tool through a symbolic link", true, elsewhere.string(), frameworkPath, CaptureTerminationSource::updater},
        {"the tool after a .. component", true, (framework / "Versions/Current/Sub/../Autoupdate").string(),
         frameworkPath, CaptureTerminationSource::updater},
        {"the framework directory itself", true, frameworkPath, frameworkPath, CaptureTerminationSource::other},
        {"the tool of another version", true, (framework / "Versions/A/Autoupdate").string(), frameworkPath,
         CaptureTerminationSource::other},
        {"no quit event", false, (framework / "Versions/Current/Autoupdate").string(), frameworkPath,
         CaptureTerminationSource::other},
        {"no sender", true, std::nullopt, frameworkPath, CaptureTerminationSource::other},
        {"no framework", true, (framework / "Versions/Current/Autoupdate").string(), std::nullopt,
         CaptureTerminationSource::other},
    };
    for (const Row& row : rows) {
        // Adds the row's name to any failure inside this iteration.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CaptureTerminationSourceClassifier::classify(row.quitEvent, row.sender, row.framework), row.expected);
    }
}

TEST(CaptureTerminationPolicyTests, RefusesOnlyAnUpdaterQuitOfABusySession) {
    EXPECT_TRUE(CaptureTerminationPolicy::refuses(CaptureTerminationSource::updater, std::string("recording")));
    // Being present is what marks the session as busy, whatever the text says; a check for a
    // non-empty string would let this quit through.
    EXPECT_TRUE(CaptureTerminationPolicy::refuses(CaptureTerminationSource::updater, std::string()));
    EXPECT_FALSE(CaptureTerminationPolicy::refuses(CaptureTerminationSource::updater, std::nullopt));
    EXPECT_FALSE(CaptureTerminationPolicy::refuses(CaptureTerminationSource::other, std::string("recording")));
    EXPECT_FALSE(CaptureTerminationPolicy::refuses(CaptureTerminationSource::other, std::nullopt));
    EXPECT_EQ(terminationSourceFromString("updater"), CaptureTerminationSource::updater);
    EXPECT_EQ(terminationSourceFromString("other"), CaptureTerminationSource::other);
    // The names are matched exactly, including case, and an unknown one gives nothing instead of
    // falling back to other.
    EXPECT_EQ(terminationSourceFromString("Updater"), std::nullopt);
    EXPECT_EQ(toString(CaptureTerminationSource::updater), "updater");
}

}  // namespace
