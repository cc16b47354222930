#pragma once

// Finds the applications that can be captured among the processes Core
// Audio knows: the capturable applications, the browsers, the process group
// of one application, per-process diagnostics and the process objects of
// the program's own process. Every call reads Core Audio, the workspace
// and the process information afresh; nothing is cached. Callable from any
// thread.
//
// The owned-browser catalog answers for one browser instance the desktop
// app launched: the main process it launched and the processes of that
// browser family whose verified parent chain leads back to it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/model/BrowserProcessInstance.h"
#include "capture_capability/AudioProcessDiagnostic.h"
#include "capture_capability/CapturableApplicationCatalog.h"
#include "capture_capability/MarkerPresencePolicy.h"
#include "capture_capability/ProcessOwnershipInspector.h"
#include "platform/coreaudio/CoreAudioHAL.h"
#include "platform/workspace/Workspace.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureCapability {

// The platform services the process catalogs read; a missing one is the
// process's own.
struct CoreAudioProcessEnvironment {
    std::shared_ptr<CapturePlatform::CoreAudioHAL> hal;
    std::shared_ptr<CapturePlatform::Workspace> workspace;
    std::shared_ptr<CapturePlatform::ProcessInformation> processInformation;
    std::shared_ptr<CapturePlatform::CodeSigning> codeSigning;
    // The requirements that signing identifiers must meet to count as proof.
    SigningRequirements signingRequirements;

    CoreAudioProcessEnvironment resolved() const;
};

class CoreAudioProcessCatalog final : public CapturableApplicationCatalog, public AECReferenceExclusionProviding {
public:
    explicit CoreAudioProcessCatalog(CoreAudioProcessEnvironment environment = {});

    static constexpr uint32_t processObjectListPropertySelector = CapturePlatform::fourCharCode("prs#");

    // Sorted by lower-cased name, then bundle identifier; an application
    // whose grouping fails is left out. Throws processTapUnavailable when
    // the process object list cannot be read.
    std::vector<CapturableAudioApplication> capturableApplications();
    std::vector<CapturableBrowserApplication> browserApplications();

    ProcessGroup applicationProcessGroup(const std::string& bundleIdentifier) override;
    // An identity with an owned browser instance is grouped by an
    // owned-browser catalog of that instance.
    ProcessGroup applicationProcessGroup(const AudioApplicationIdentity& identity) override;
    ProcessGroup browserProcessGroup(const std::string& bundleIdentifier);

    // Process objects whose process id and bundle identifier both read, in
    // Core Audio's order, with their ownership evidence.
    std::vector<AudioProcess> audioProcesses();
    std::vector<AudioProcessDiagnostic> audioProcessDiagnostics();
    // The audio processes of the program's own process id.
    std::vector<uint32_t> currentProcessObjectIDs() override;

    const CoreAudioProcessEnvironment& environment() const { return environment_; }

private:
    std::vector<uint32_t> readProcessObjectIDs();
    std::vector<int32_t> runningApplicationProcessIDs(const std::vector<CapturePlatform::RunningApplication>& running,
                                                      const std::string& bundleIdentifier) const;

    const CoreAudioProcessEnvironment environment_;
    const ProcessOwnershipInspector inspector_;
};

class OwnedBrowserProcessCatalog final : public CapturableApplicationCatalog {
public:
    using ReadInstance = std::function<std::optional<BrowserProcessInstance>(int32_t pid)>;
    using ReadProcesses = std::function<std::vector<AudioProcess>()>;

    // "com.google.Chrome" and "com.microsoft.edgemac".
    static const std::set<std::string>& supportedBundleIdentifiers();

    // Checks nothing. The instance reader consults the workspace.
    OwnedBrowserProcessCatalog(std::string bundleIdentifier, BrowserProcessInstance root,
                               CoreAudioProcessEnvironment environment = {});
    // The browser launched as `rootProcessID`: throws noCapturableProcessGroup
    // unless the browser is supported, the workspace runs an application of
    // that bundle identifier under the id, and its process information reads.
    OwnedBrowserProcessCatalog(std::string bundleIdentifier, int32_t rootProcessID,
                               CoreAudioProcessEnvironment environment = {});
    // With the two readers given.
    OwnedBrowserProcessCatalog(std::string bundleIdentifier, BrowserProcessInstance root, ReadInstance readInstance,
                               ReadProcesses readProcesses);

    // The instance running under a process id, when the workspace runs a
    // supported browser of that bundle identifier there.
    static std::optional<BrowserProcessInstance> instance(const std::string& bundleIdentifier, int32_t pid,
                                                          const CoreAudioProcessEnvironment& environment = {});

    using CapturableApplicationCatalog::applicationProcessGroup;
    ProcessGroup applicationProcessGroup(const std::string& bundleIdentifier) override;

    const BrowserProcessInstance& root() const { return root_; }

private:
    const std::string bundleIdentifier_;
    BrowserProcessInstance root_;
    ReadInstance readInstance_;
    ReadProcesses readProcesses_;
};

// Tells its owner whenever Core Audio's process list changes, on the serial
// queue "com.kelbrin.capture.process-changes", one notification at a time.
// Destroying it removes its listener (which names its queue); a listener
// whose removal Core Audio refused keeps the queue alive and calls nothing.
class CoreAudioProcessChangeMonitor final : public AudioProcessChangeMonitoring {
public:
    static constexpr const char* queueLabel = "com.kelbrin.capture.process-changes";

    explicit CoreAudioProcessChangeMonitor(std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);
    ~CoreAudioProcessChangeMonitor() override;
    CoreAudioProcessChangeMonitor(const CoreAudioProcessChangeMonitor&) = delete;
    CoreAudioProcessChangeMonitor& operator=(const CoreAudioProcessChangeMonitor&) = delete;

    // Started already: returns and keeps the earlier callback. Throws
    // processTapUnavailable ("process-change listener failed (OSStatus ").
    void start(OnChange onChange) override;
    void stop() override;
    // Returns once everything queued on the monitor's queue has run.
    void flush();

private:
    const std::shared_ptr<CapturePlatform::CoreAudioHAL> hal_;
    std::unique_ptr<CaptureFoundation::SerialQueue> queue_;
    CapturePlatform::AudioObjectPropertyListenerBlock listener_;
    // Cleared by stop: the started listener calls its callback while set.
    std::shared_ptr<std::atomic<bool>> listening_;
    bool removalRefused_ = false;
};

}  // namespace CaptureCapability
