/*
 * Checks that the audio processes of one launched browser instance are grouped without those of
 * another copy of the same browser. Machine sets up the audio objects, the process table and the
 * running applications, which have to agree about the root process. The catalog is built either
 * from an environment over these or from two callbacks, one looking up the root and one reading
 * the audio processes. Most cases change one of the sources and expect noCapturableProcessGroup,
 * since a root that can't be confirmed must give no group at all.
 */
#include <gtest/gtest.h>

#include "CatalogTestSupport.h"
#include "capture_capability/CoreAudioProcessCatalog.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "platform/workspace/InProcessWorkspace.h"

using namespace CaptureCapability;
using namespace CapturePlatform;
using namespace CaptureCapabilityTestSupport;

namespace {

constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kHelper = "com.google.Chrome.helper";

// An owned Chrome launched as 1000 (started at 500 s), a helper of it, a
// grandchild helper, and a second copy of Chrome the user started.
struct Machine : ManualHALMachine {
    // These are shared pointers, so environment() hands out the same objects that a test changes
    // through the machine.
    std::shared_ptr<InProcessWorkspace> workspace = std::make_shared<InProcessWorkspace>();
    std::shared_ptr<InMemoryProcessInformation> processes = std::make_shared<InMemoryProcessInformation>();
    AudioObjectID root = 0, helper = 0, grandchild = 0, userCopy = 0, userHelper = 0;

    Machine() {
        processes->setProcess(1000, 1, 500, 7);
        processes->setProcess(1001, 1000, 501);
        processes->setProcess(1002, 1001, 502);
        processes->setProcess(2000, 1, 400);
        processes->setProcess(2001, 2000, 401);
        // The audio objects are added out of tree order, with the user's helper first and the
        // grandchild before its ancestors, so a correct group can't come from the order of the
        // list.
        userHelper = hal->addProcess({.pid = 2001, .bundleIdentifier = kHelper, .isRunningOutput = true});
        grandchild = hal->addProcess({.pid = 1002, .bundleIdentifier = kHelper, .isRunningOutput = true});
        root = hal->addProcess({.pid = 1000, .bundleIdentifier = kChrome});
        helper = hal->addProcess({.pid = 1001, .bundleIdentifier = kHelper, .isRunningOutput = true});
        userCopy = hal->addProcess({.pid = 2000, .bundleIdentifier = kChrome});
        // The user's copy is launched first under the same bundle identifier. A lookup by
        // identifier alone could therefore settle on 2000 instead of the owned 1000.
        workspace->launch({2000, kChrome, "Google Chrome"});
        workspace->launch({1000, kChrome, "Google Chrome"});
    }
    CoreAudioProcessEnvironment environment() const {
        return {hal, workspace, processes, std::make_shared<UnreadableCodeSigning>(), {}};
    }
    // Must equal what the constructor sets for 1000, including the 7 microseconds, because the
    // root is recognised by process id and start time together.
    BrowserProcessInstance rootInstance() const { return {1000, 500, 7}; }
};

}  // namespace

TEST(OwnedBrowserProcessCatalogTest, GroupsTheLaunchedInstanceAndItsDescendantsOnly) {
    Machine m;
    OwnedBrowserProcessCatalog catalog(kChrome, m.rootInstance(), m.environment());
    const auto group = catalog.applicationProcessGroup(kChrome);
    EXPECT_EQ(group.selectedBundleIdentifier, kChrome);
    std::vector<uint32_t> expected{m.root, m.helper, m.grandchild};
    // objectIDs() is expected in ascending order, while the list above follows the process tree.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(group.objectIDs(), expected);
    // The catalog answers only for the browser it was built for, even though its root is running.
    EXPECT_EQ(capabilityError([&] { catalog.applicationProcessGroup("com.microsoft.edgemac"); }),
              CaptureCapabilityError::noCapturableProcessGroup("com.microsoft.edgemac"));
    // The protocol's shared answer refuses owned identities.
    const AudioApplicationIdentity owned(kChrome, "Chrome", AudioApplicationScope::browserProcessGroup, m.rootInstance());
    EXPECT_EQ(capabilityError([&] { catalog.applicationProcessGroup(owned); }),
              CaptureCapabilityError::noCapturableProcessGroup(kChrome));
    // The process catalog answers it with the instance's group.
    CoreAudioProcessCatalog processCatalog(m.environment());
    EXPECT_EQ(processCatalog.applicationProcessGroup(owned), group);
}

TEST(OwnedBrowserProcessCatalogTest, RefusesWhenTheRootIsGoneOrReused) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> change;
    };
    // Each change breaks one part of the root's identity. A reused id shows a start at 900 s
    // instead of 500 s, or 8 microseconds instead of 7. In the last case the process table still
    // matches, and only the workspace reports another application under 1000.
    const Case cases[] = {
        {"quit", [](Machine& m) {
             m.processes->removeProcess(1000);
             m.workspace->terminate(1000);
         }},
        {"id reused", [](Machine& m) { m.processes->setProcess(1000, 1, 900); }},
        {"same second, other microseconds", [](Machine& m) { m.processes->setProcess(1000, 1, 500, 8); }},
        {"workspace runs something else there", [](Machine& m) {
             m.workspace->terminate(1000);
             m.workspace->launch({1000, "com.example.other", "Other"});
         }},
    };
    for (const auto& c : cases) {
        Machine m;
        c.change(m);
        OwnedBrowserProcessCatalog catalog(kChrome, m.rootInstance(), m.environment());
        // Cleared after construction, so the log holds only what the group request reads. It must
        // stay empty: the root is checked before any audio process is read.
        m.hal->clearCallLog();
        EXPECT_EQ(capabilityError([&] { catalog.applicationProcessGroup(kChrome); }),
                  CaptureCapabilityError::noCapturableProcessGroup(kChrome))
            << c.name;
        EXPECT_TRUE(m.hal->callLog().empty()) << c.name << ": read the audio processes";
    }
}

TEST(OwnedBrowserProcessCatalogTest, RefusesWhenTheBrowserEndsWhileProcessesAreRead) {
    Machine m;
    CoreAudioProcessCatalog processCatalog(m.environment());
    bool running = true;
    // The root has to be confirmed again after the read. The first lookup succeeds, the read then
    // sets running to false, and only a second lookup can notice that the browser has gone.
    // Without it the group would be built from processes of a browser that has ended.
    OwnedBrowserProcessCatalog catalog(
        kChrome, m.rootInstance(),
        [&](int32_t pid) -> std::optional<BrowserProcessInstance> {
            if (!running || pid != 1000) return std::nullopt;
            return m.rootInstance();
        },
        [&] {
            auto processes = processCatalog.audioProcesses();
            running = false;  // the browser quits during the read
            return processes;
        });
    EXPECT_EQ(capabilityError([&] { catalog.applicationProcessGroup(kChrome); }),
              CaptureCapabilityError::noCapturableProcessGroup(kChrome));
}

TEST(OwnedBrowserProcessCatalogTest, LeavesOutUnprovenHelpersAndAForeignRoot) {
    Machine m;
    // Both the ambiguous and the unverified record name 1000, yet neither is enough to join the
    // group. Naming the root counts only when the ownership is verified and not ambiguous.
    const auto ambiguous = AudioProcessOwnership{{1000}, true, {}, false, true};
    const auto unverified = AudioProcessOwnership{{1000}, false, {}, false, false};
    const auto proven = AudioProcessOwnership{{1001, 1000}, true, {}, false, false};
    const std::vector<AudioProcess> processes{
        {5, 1000, "com.google.Chrome.canary", false, {}},  // the root's id with another identifier
        {6, 1003, kHelper, true, ambiguous},
        {7, 1004, kHelper, true, unverified},
        {8, 1005, "com.example.other", true, proven},  // not of the family
        {9, 1006, kHelper, true, proven},
        {9, 1007, kHelper, true, proven},  // a repeated object id: the first wins
    };
    // The lookup confirms the root for whatever id it is asked about, so the outcome depends only
    // on how the process list is filtered.
    OwnedBrowserProcessCatalog catalog(
        kChrome, m.rootInstance(), [&](int32_t) { return std::optional<BrowserProcessInstance>(m.rootInstance()); },
        [&] { return processes; });
    const auto group = catalog.applicationProcessGroup(kChrome);
    // One helper is left and the root itself is not in the group, so a group may consist of
    // helpers alone.
    ASSERT_EQ(group.processes.size(), 1u);
    EXPECT_EQ(group.processes[0].pid, 1006);
}

TEST(OwnedBrowserProcessCatalogTest, ConstructionFromTheLaunchedProcessId) {
    Machine m;
    OwnedBrowserProcessCatalog catalog(kChrome, int32_t{1000}, m.environment());
    EXPECT_EQ(catalog.root(), m.rootInstance());
    EXPECT_EQ(catalog.applicationProcessGroup(kChrome).processes.size(), 3u);
    struct Case {
        const char* bundle;
        int32_t pid;
    };
    // In turn: an application that is not the one running as 1000, an id of 0, an id that nothing
    // runs under, and another browser's identifier with Chrome's id.
    const Case refused[] = {{"com.apple.Safari", 1000}, {kChrome, 0}, {kChrome, 3000}, {"com.microsoft.edgemac", 1000}};
    for (const auto& c : refused) {
        EXPECT_EQ(capabilityError([&] { OwnedBrowserProcessCatalog(c.bundle, c.pid, m.environment()); }),
                  CaptureCapabilityError::noCapturableProcessGroup(c.bundle))
            << c.bundle << " " << c.pid;
    }
    // The workspace still lists 2000, but without its process information there is no start time
    // to identify the instance by.
    m.processes->removeProcess(2000);  // running, but its information cannot be read
    EXPECT_THROW(OwnedBrowserProcessCatalog(kChrome, int32_t{2000}, m.environment()), CaptureCapabilityError);

    // instance() does the same lookup but reports a refusal as an empty optional, where the
    // constructor throws.
    EXPECT_EQ(OwnedBrowserProcessCatalog::instance(kChrome, 1000, m.environment()), m.rootInstance());
    EXPECT_EQ(OwnedBrowserProcessCatalog::instance("com.apple.Safari", 1000, m.environment()), std::nullopt);
    EXPECT_EQ(OwnedBrowserProcessCatalog::instance(kChrome, -1, m.environment()), std::nullopt);
    EXPECT_NE(BrowserProcessInstance({1000, 500, 7}), BrowserProcessInstance({1000, 500, 8}));
}
