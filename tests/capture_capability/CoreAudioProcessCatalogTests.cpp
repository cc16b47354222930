/*
 * Checks how audio processes are found, tied to running applications and grouped for capture, and
 * how changes of the process list are reported. A test combines four simulated sources: the HAL
 * for audio processes, the workspace for running applications, process information for parents,
 * and code signing for ownership. The catalog joins them when asked, so a process must be both
 * playing and launched to show up as an application. The change monitor needs only the HAL and
 * delivers on its own queue, so tests flush it before they read a counter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CatalogTestSupport.h"
#include "capture_capability/BrowserProcessGrouper.h"
#include "capture_capability/CapturableApplicationProcessGrouper.h"
#include "capture_capability/CoreAudioProcessCatalog.h"
#include "foundation/Json.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "platform/workspace/InProcessWorkspace.h"

using namespace CaptureCapability;
using namespace CapturePlatform;
using namespace CaptureCapabilityTestSupport;

namespace {

struct Machine : ManualHALMachine {
    std::shared_ptr<InProcessWorkspace> workspace = std::make_shared<InProcessWorkspace>();
    // 4242 is the process identifier that counts as this program's own; the echo reference test
    // relies on it.
    std::shared_ptr<InMemoryProcessInformation> processes = std::make_shared<InMemoryProcessInformation>(4242);
    std::shared_ptr<InProcessCodeSigning> signing = std::make_shared<InProcessCodeSigning>();

    // The environment shares these objects, so what a test changes later is seen by a catalog
    // already built. Signing requirements start out empty, and a test that needs them fills them
    // in.
    CoreAudioProcessEnvironment environment() const { return {hal, workspace, processes, signing, {}}; }
    CoreAudioProcessCatalog catalog() const { return CoreAudioProcessCatalog(environment()); }

    // A process playing audio, with its process information.
    AudioObjectID play(int32_t pid, std::string bundle, int32_t parent = 1, bool running = true) {
        // The parent is what ties a helper to its application. The default of 1 is launchd, so
        // such a process has no application above it. The value returned is the audio object's ID,
        // not the process identifier.
        processes->setProcess(pid, parent);
        return hal->addProcess({.pid = pid, .bundleIdentifier = std::move(bundle), .isRunningOutput = running});
    }
    void launch(int32_t pid, std::string bundle, std::optional<std::string> name) {
        // Makes the application known to the workspace only; without a matching audio process it
        // has nothing to capture.
        workspace->launch(RunningApplication{pid, std::move(bundle), std::move(name)});
    }
};

// Keeps the order of the list, so that comparing names also checks the sorting.
std::vector<std::string> names(const std::vector<CapturableAudioApplication>& applications) {
    std::vector<std::string> result;
    for (const auto& application : applications) result.push_back(application.identity.name);
    return result;
}

}  // namespace

TEST(CoreAudioProcessCatalogTest, ListsCapturableApplicationsSortedByName) {
    Machine m;
    const auto zoom = m.play(100, "us.zoom.xos");
    // Its parent is the first Zoom process, and it must end up in that application's group.
    const auto zoomHelper = m.play(101, "us.zoom.xos.helper", 100);
    const auto zoomTwo = m.play(102, "us.zoom.xos");
    const auto chrome = m.play(200, "com.google.Chrome");
    m.play(300, "com.microsoft.teams2");
    m.play(400, "com.example.player");
    m.launch(100, "us.zoom.xos", "zoom.us");
    m.launch(102, "us.zoom.xos", "zoom second");  // a second instance: one entry, named after the first
    m.launch(200, "com.google.Chrome", "Google Chrome");
    m.launch(300, "com.microsoft.teams2", std::nullopt);  // listed under its bundle identifier
    m.launch(400, "com.example.player", "Player");        // not capturable
    m.launch(500, "com.microsoft.teams", "microsoft teams");  // no audio process: grouping fails, left out
    // Without a bundle identifier there is nothing to match against the audio processes, so this
    // application is left out.
    m.workspace->launch(RunningApplication{600, std::nullopt, "No bundle"});

    auto catalog = m.catalog();
    const auto applications = catalog.capturableApplications();
    // Letter case does not count in the order: by character code "Google Chrome" would come first,
    // as capitals sort before lowercase letters.
    EXPECT_EQ(names(applications), (std::vector<std::string>{"com.microsoft.teams2", "Google Chrome", "zoom.us"}));
    EXPECT_EQ(applications[0].identity.scope, AudioApplicationScope::meetingApplicationProcessGroup);
    EXPECT_EQ(applications[1].identity.scope, AudioApplicationScope::browserProcessGroup);
    EXPECT_EQ(applications[1].processObjectIDs(), std::vector<uint32_t>{chrome});
    // The single Zoom entry covers both running instances and the helper, though it bears the name
    // of the first instance only.
    EXPECT_EQ(applications[2].processObjectIDs(), (std::vector<uint32_t>{zoom, zoomHelper, zoomTwo}));

    const auto browsers = catalog.browserApplications();
    ASSERT_EQ(browsers.size(), 1u);
    EXPECT_EQ(browsers[0], (CapturableBrowserApplication{"com.google.Chrome", "Google Chrome",
                                                          catalog.browserProcessGroup("com.google.Chrome")}));
}

TEST(CoreAudioProcessCatalogTest, EqualNamesInAnyCaseSortByBundleIdentifier) {
    Machine m;
    m.play(1, "us.zoom.xos");
    m.play(2, "com.microsoft.teams");
    m.play(3, "com.google.Chrome");
    m.launch(1, "us.zoom.xos", "Meeting");
    // Differs from the name above in case alone. A comparison by character code would put
    // "Meeting" first; the names must tie, so that the bundle identifier decides and Teams
    // precedes Zoom.
    m.launch(2, "com.microsoft.teams", "meeting");
    m.launch(3, "com.google.Chrome", "Browser");
    std::vector<std::string> bundles;
    for (const auto& application : m.catalog().capturableApplications()) {
        bundles.push_back(application.identity.bundleIdentifier);
    }
    EXPECT_EQ(bundles, (std::vector<std::string>{"com.google.Chrome", "com.microsoft.teams", "us.zoom.xos"}));
}

TEST(CoreAudioProcessCatalogTest, DiagnosticsAndAudioProcessesDegradePerObject) {
    Machine m;
    const auto full = m.play(10, "us.zoom.xos");
    // An empty bundle identifier is reported as absent in the diagnostics and keeps the process
    // out of the audio process list.
    const auto nameless = m.hal->addProcess({.pid = 11, .bundleIdentifier = ""});
    const auto pidless = m.hal->addProcess({.pid = 12, .bundleIdentifier = "us.zoom.xos.helper"});
    m.hal->removeProperty(pidless, {kAudioProcessPropertyPID, kAudioObjectPropertyScopeGlobal, 0});
    m.hal->removeProperty(pidless, {kAudioProcessPropertyIsRunningOutput, kAudioObjectPropertyScopeGlobal, 0});
    // Added to the HAL directly, so no parent is recorded for it. It still counts as an audio
    // process, but with ownership unavailable.
    const auto zeroPid = m.hal->addProcess({.pid = 0, .bundleIdentifier = "us.zoom.xos"});
    auto catalog = m.catalog();
    const auto diagnostics = catalog.audioProcessDiagnostics();
    // The diagnostics keep all four objects and leave unread fields empty, whereas the process
    // list below drops the two that lack a bundle identifier or a process identifier.
    ASSERT_EQ(diagnostics.size(), 4u);
    EXPECT_EQ(diagnostics[0], (AudioProcessDiagnostic{full, 10, "us.zoom.xos", true}));
    EXPECT_EQ(diagnostics[1], (AudioProcessDiagnostic{nameless, 11, std::nullopt, false}));
    EXPECT_EQ(diagnostics[2], (AudioProcessDiagnostic{pidless, std::nullopt, "us.zoom.xos.helper", std::nullopt}));
    // Absent fields are omitted from the JSON rather than written as null, and the next check
    // shows that they come back as absent.
    EXPECT_EQ(CaptureFoundation::json::encode(AudioProcessDiagnostic{7}.toJson()), R"({"objectID":7})");
    EXPECT_EQ(AudioProcessDiagnostic::fromJson(diagnostics[2].toJson()), diagnostics[2]);

    const auto processes = catalog.audioProcesses();
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].objectID, full);
    EXPECT_TRUE(processes[0].ownership.lineageVerified);
    EXPECT_EQ(processes[1].objectID, zeroPid);
    EXPECT_EQ(processes[1].ownership, AudioProcessOwnership::unavailable());
}

TEST(CoreAudioProcessCatalogTest, ProcessListReads) {
    Machine m;
    auto catalog = m.catalog();
    EXPECT_TRUE(catalog.audioProcessDiagnostics().empty());  // fewer than 4 bytes
    const auto one = m.play(10, "us.zoom.xos");
    // A list with a 0 id: dropped.
    std::vector<uint8_t> bytes(3 * sizeof(uint32_t));
    // Three entries go in and one comes out: 0 is the unknown object and can't be asked for
    // properties.
    const uint32_t ids[] = {0, one, 0};
    std::memcpy(bytes.data(), ids, bytes.size());
    m.hal->setPropertyData(kAudioObjectSystemObject,
                           {kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal, 0}, bytes);
    ASSERT_EQ(catalog.audioProcessDiagnostics().size(), 1u);
    // Size and data are read in two steps with separate messages. Unlike single properties, a
    // failure of the list itself is passed on as an error, because an empty result would look like
    // silence.
    m.hal->injectStatus(CoreAudioCall::getPropertyDataSize, -9, 1, kAudioHardwarePropertyProcessObjectList);
    EXPECT_EQ(capabilityError([&] { catalog.capturableApplications(); }),
              CaptureCapabilityError::processTapUnavailable("Core Audio process list size failed (OSStatus -9)"));
    m.hal->injectStatus(CoreAudioCall::getPropertyData, -8, 1, kAudioHardwarePropertyProcessObjectList);
    EXPECT_EQ(capabilityError([&] { catalog.audioProcesses(); }),
              CaptureCapabilityError::processTapUnavailable("Core Audio process list read failed (OSStatus -8)"));
}

TEST(CoreAudioProcessCatalogTest, GroupsOfOneApplication) {
    Machine m;
    const auto safari = m.play(50, "com.apple.Safari");
    const auto webContent = m.play(51, "com.apple.WebKit.WebContent", 50);
    // Has the same bundle identifier as the process above; only the parent tells them apart, so a
    // match by name alone would wrongly capture it.
    m.play(52, "com.apple.WebKit.WebContent", 1);  // another owner's WebKit process
    m.launch(50, "com.apple.Safari", "Safari");
    auto catalog = m.catalog();
    EXPECT_EQ(catalog.applicationProcessGroup("com.apple.Safari").objectIDs(), (std::vector<uint32_t>{safari, webContent}));
    const AudioApplicationIdentity identity("com.apple.Safari", "Safari", AudioApplicationScope::browserProcessGroup);
    // Asking by identity and asking by bundle identifier must lead to the same group.
    EXPECT_EQ(catalog.applicationProcessGroup(identity), catalog.applicationProcessGroup("com.apple.Safari"));
    EXPECT_EQ(capabilityError([&] { catalog.applicationProcessGroup("us.zoom.xos"); }),
              CaptureCapabilityError::noCapturableProcessGroup("us.zoom.xos"));
    // Two different refusals: Zoom could be captured but has no process here, while the browser
    // lookup rejects it because it is not a browser.
    EXPECT_EQ(capabilityError([&] { catalog.browserProcessGroup("us.zoom.xos"); }),
              CaptureCapabilityError::unsupportedApplication("us.zoom.xos"));

    // An owned scope without an instance is refused without reading Core Audio.
    m.hal->clearCallLog();
    const AudioApplicationIdentity owned("com.google.Chrome", "Chrome", AudioApplicationScope::ownedBrowserProcessGroup);
    EXPECT_EQ(capabilityError([&] { catalog.applicationProcessGroup(owned); }),
              CaptureCapabilityError::noCapturableProcessGroup("com.google.Chrome"));
    EXPECT_TRUE(m.hal->callLog().empty());
}

// A WebKit process whose parent chain does not lead to Safari belongs to it
// only when its signing host is Safari under the requirement supplied for
// Safari; the bare identifier proves nothing.
TEST(CoreAudioProcessCatalogTest, SigningProvesSafariOwnershipOnlyAgainstARequirement) {
    const CodeSigningRequirement requirement{"anchor apple"};
    // Builds a fresh machine for one combination and returns the group found along with the Safari
    // and web content IDs of that same machine, so that each result is compared with its own IDs.
    auto build = [&](bool hostMeetsRequirement, SigningRequirements requirements) {
        Machine m;
        const auto safari = m.play(50, "com.apple.Safari");
        // The parent is 1, so the parent chain offers no proof and signing has to decide.
        const auto webContent = m.play(51, "com.apple.WebKit.WebContent", 1);
        m.launch(50, "com.apple.Safari", "Safari");
        InProcessCodeSigning::CodeObject host{.identifier = "com.apple.Safari"};
        if (hostMeetsRequirement) host.satisfies = {requirement};
        const auto top = m.signing->addCode(host);
        // Links the web content process to its signing host, which claims to be Safari in all
        // three combinations.
        m.signing->setGuest(51, m.signing->addCode({.identifier = "com.apple.WebKit.WebContent", .host = top}));
        auto environment = m.environment();
        environment.signingRequirements = std::move(requirements);
        CoreAudioProcessCatalog catalog(environment);
        const auto ids = catalog.applicationProcessGroup("com.apple.Safari").objectIDs();
        return std::make_pair(ids, std::vector<uint32_t>{safari, webContent});
    };
    const SigningRequirements safariRequirement{{"com.apple.Safari", requirement}};
    // The host meets the requirement supplied for Safari, so the web content process joins the
    // group.
    auto [proven, both] = build(true, safariRequirement);
    EXPECT_EQ(proven, both);
    // The host would meet the requirement, but none is supplied to check it against, so only
    // Safari's own process remains.
    auto [claimedOnly, both2] = build(true, {});
    EXPECT_EQ(claimedOnly, std::vector<uint32_t>{both2[0]});
    // A requirement is supplied and the host does not meet it, so the claimed identifier is not
    // accepted.
    auto [failing, both3] = build(false, safariRequirement);
    EXPECT_EQ(failing, std::vector<uint32_t>{both3[0]});
}

TEST(CoreAudioProcessCatalogTest, OwnProcessObjectsForTheEchoReference) {
    Machine m;
    const auto own = m.play(4242, "com.kelbrin.capture");
    // One process can own several audio objects, and leaving one out would keep part of its own
    // sound in the echo reference.
    const auto ownSecond = m.play(4242, "com.kelbrin.capture");
    m.play(10, "us.zoom.xos");
    m.hal->addProcess({.pid = 4242, .bundleIdentifier = ""});  // no bundle identifier: not an audio process
    auto catalog = m.catalog();
    EXPECT_EQ(catalog.currentProcessObjectIDs(), (std::vector<uint32_t>{own, ownSecond}));
    // The identifier is read when the question is asked, not when the catalog is built: the same
    // catalog now finds nothing of its own.
    m.processes->setCurrentProcessID(9999);
    EXPECT_TRUE(catalog.currentProcessObjectIDs().empty());
    AECReferenceExclusionProviding& provider = catalog;
    EXPECT_TRUE(provider.currentProcessObjectIDs().empty());
}

// The identity's scope normalization and the groupers read the same sets.
TEST(CoreAudioProcessCatalogTest, IdentityScopesAgreeWithTheGroupersSets) {
    // Goes through the whole supported set, so a bundle added to one set but not to the other
    // shows up here by name.
    for (const auto& bundle : CapturableApplicationProcessGrouper::supportedBundleIdentifiers()) {
        const AudioApplicationIdentity identity(bundle, bundle, AudioApplicationScope::meetingApplicationProcessGroup);
        const auto expected = BrowserProcessGrouper::isSupportedBrowser(bundle)
                                  ? AudioApplicationScope::browserProcessGroup
                                  : AudioApplicationScope::meetingApplicationProcessGroup;
        EXPECT_EQ(identity.scope, expected) << bundle;
        // The scope asked for does not decide: a supported browser ends up with the browser scope
        // and other supported applications with the meeting scope, whichever was passed in.
        const AudioApplicationIdentity fromBrowser(bundle, bundle, AudioApplicationScope::browserProcessGroup);
        EXPECT_EQ(fromBrowser.scope, expected) << bundle;
    }
    // For a bundle outside the supported set, the meeting scope passed in is kept.
    const AudioApplicationIdentity outside("com.example.player", "x", AudioApplicationScope::meetingApplicationProcessGroup);
    EXPECT_EQ(outside.scope, AudioApplicationScope::meetingApplicationProcessGroup);
}

TEST(CoreAudioProcessChangeMonitorTest, TellsOfProcessListChangesUntilStopped) {
    Machine m;
    CoreAudioProcessChangeMonitor monitor(m.hal);
    CallCounter first;
    CallCounter second;
    monitor.start(first.callback());
    monitor.start(second.callback());  // started already: nothing registered, first callback kept
    EXPECT_EQ(m.hal->listenerCount(), 1);
    const auto zoom = m.play(10, "us.zoom.xos");
    // Deliveries run on the monitor's queue; the flush waits for them, so the counter can be read
    // without a timed wait.
    monitor.flush();
    EXPECT_EQ(first.count(), 1);
    m.hal->removeProcess(zoom);
    monitor.flush();
    EXPECT_EQ(first.count(), 2);
    EXPECT_EQ(second.count(), 0);
    monitor.stop();
    // A second stop has nothing left to remove and must do no harm.
    monitor.stop();
    EXPECT_EQ(m.hal->listenerCount(), 0);
    m.play(11, "us.zoom.xos");
    monitor.flush();
    EXPECT_EQ(first.count(), 2);

    m.hal->injectStatus(CoreAudioCall::addPropertyListener, -2, 1, kAudioHardwarePropertyProcessObjectList);
    EXPECT_EQ(capabilityError([&] { monitor.start(first.callback()); }),
              CaptureCapabilityError::processTapUnavailable("process-change listener failed (OSStatus -2)"));
    // The injected failure was used up by the attempt above. A start that failed must leave the
    // monitor stopped, or this call would be ignored as a second start.
    monitor.start(first.callback());  // nothing was stored: it can start
    EXPECT_EQ(m.hal->listenerCount(), 1);
}

// Core Audio refuses to remove the listener: the registration it keeps
// names the monitor's queue, which must outlive the monitor, and the
// stopped monitor's callback is not called again.
TEST(CoreAudioProcessChangeMonitorTest, RefusedRemovalKeepsTheQueueAndSilencesTheCallback) {
    Machine m;
    CallCounter counter;
    auto monitor = std::make_unique<CoreAudioProcessChangeMonitor>(m.hal);
    monitor->start(counter.callback());
    // The count of -1 keeps the fault in place until it is cleared, so both the stop and the
    // destruction below run while removal is refused.
    m.hal->injectStatus(CoreAudioCall::removePropertyListener, -5, -1);
    monitor->stop();
    m.play(12, "us.zoom.xos");
    // The change still reaches the queue through the kept registration. Flushing first makes the
    // zero below mean that the callback was held back, not that it was late.
    monitor->flush();
    EXPECT_EQ(counter.count(), 0);
    monitor.reset();
    m.hal->clearFaults();
    // The registration has outlived the monitor, so the next change is still sent to the queue it
    // names, which must not have been freed.
    EXPECT_EQ(m.hal->listenerCount(), 1);
    m.play(13, "us.zoom.xos");
    EXPECT_EQ(counter.count(), 0);
}
