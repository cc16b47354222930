/*
 * Builds tappable process groups from three sources: Core Audio's process objects, the workspace's
 * running applications and the ownership evidence of the process inspector. Object ids become
 * diagnostics, those with a pid and bundle identifier become audio processes, and the groupers
 * combine these with the pids running under one bundle identifier. The owned-browser catalog
 * reuses the same process reading but picks members by descent from one launched root process. The
 * change monitor stands apart: it registers a listener for the process list and shares an atomic
 * flag with it, so that stop can silence deliveries still in flight.
 */
#include "capture_capability/CoreAudioProcessCatalog.h"

#include <algorithm>
#include <map>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/BrowserProcessGrouper.h"
#include "capture_capability/CapturableApplicationProcessGrouper.h"
#include "capture_capability/CoreAudioPropertyReader.h"
#include "foundation/Text.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureCapability {

namespace cap = CapturePlatform;
namespace rd = coreaudio_read;

namespace {

// Lower-cases and then normalizes to NFC, so names that differ in case, or in how an accent is
// composed, get one key: "Zoom" and "zoom" tie and are ordered by bundle identifier instead.
std::string sortKey(const std::string& name) {
    return CaptureFoundation::text::nfc(CaptureFoundation::text::lowercased(name));
}

// Computes the key once per entry instead of in each comparison, by moving the entries into
// key-entry pairs, sorting those and moving the entries back. Entries equal in both name key and
// bundle identifier keep their earlier order because the sort is stable.
template <class Entry, class Name, class Bundle>
void sortByName(std::vector<Entry>& entries, Name name, Bundle bundle) {
    std::vector<std::pair<std::string, Entry>> keyed;
    keyed.reserve(entries.size());
    // The key is a finished string before emplace_back moves the entry, so the name function may
    // return a reference into the entry.
    for (auto& entry : entries) keyed.emplace_back(sortKey(name(entry)), std::move(entry));
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return bundle(a.second) < bundle(b.second);
    });
    entries.clear();
    for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

// An instance is the pid together with the start time. Pid 500 started at second 100 and a later
// process that reuses pid 500 from second 160 therefore give different instances.
std::optional<BrowserProcessInstance> instanceOfRecord(const std::optional<cap::ProcessRecord>& record) {
    if (!record) return std::nullopt;
    return BrowserProcessInstance{record->pid, record->startSeconds, record->startMicroseconds};
}

}  // namespace

// Fills the null services of a copy and leaves given ones and the signing requirements as they
// are. Resolving a resolved environment changes nothing, so the owned-browser catalogs can pass
// theirs on and share its services.
CoreAudioProcessEnvironment CoreAudioProcessEnvironment::resolved() const {
    CoreAudioProcessEnvironment environment = *this;
    if (!environment.hal) environment.hal = cap::CoreAudioHAL::system();
    if (!environment.workspace) environment.workspace = cap::Workspace::system();
    if (!environment.processInformation) environment.processInformation = cap::ProcessInformation::system();
    if (!environment.codeSigning) environment.codeSigning = cap::CodeSigning::system();
    return environment;
}

// ---- CoreAudioProcessCatalog ------------------------------------------------

CoreAudioProcessCatalog::CoreAudioProcessCatalog(CoreAudioProcessEnvironment environment)
    : environment_(environment.resolved()),
      inspector_(environment_.processInformation, environment_.codeSigning, environment_.signingRequirements) {}

std::vector<uint32_t> CoreAudioProcessCatalog::readProcessObjectIDs() {
    auto read = rd::readIDArray(*environment_.hal, cap::kAudioObjectSystemObject,
                                rd::address(processObjectListPropertySelector));
    // The read takes two steps, first the size and then the data, and each has its own status. The
    // size is checked first so that the message names the step that failed.
    if (read.sizeStatus != cap::noErr) {
        throw CaptureCapabilityError::processTapUnavailable(
            rd::statusDetail("Core Audio process list size failed (OSStatus ", read.sizeStatus));
    }
    if (read.readStatus != cap::noErr) {
        throw CaptureCapabilityError::processTapUnavailable(
            rd::statusDetail("Core Audio process list read failed (OSStatus ", read.readStatus));
    }
    // Object id 0 is Core Audio's unknown object and has no properties to read. The order of the
    // remaining ids is kept.
    std::erase(read.ids, 0u);
    return read.ids;
}

// A property that cannot be read leaves its field unset and does not drop the process or throw;
// only a failure of the list itself throws. Callers can thus tell "not running output" from "could
// not be read".
std::vector<AudioProcessDiagnostic> CoreAudioProcessCatalog::audioProcessDiagnostics() {
    const auto ids = readProcessObjectIDs();
    std::map<uint32_t, AudioProcessMetadata> metadata;
    auto& hal = *environment_.hal;
    for (uint32_t id : ids) {
        AudioProcessMetadata entry;
        uint32_t pid = 0;
        // The pid is fetched as 32 raw bits and then converted to the signed type that the process
        // services use.
        if (rd::readUInt32(hal, id, rd::address(cap::kAudioProcessPropertyPID), pid) == cap::noErr) {
            entry.pid = static_cast<int32_t>(pid);
        }
        entry.bundleIdentifier = rd::readString(hal, id, rd::address(cap::kAudioProcessPropertyBundleID));
        uint32_t running = 0;
        if (rd::readUInt32(hal, id, rd::address(cap::kAudioProcessPropertyIsRunningOutput), running) == cap::noErr) {
            entry.isRunningOutput = running != 0;
        }
        metadata[id] = std::move(entry);
    }
    // The ids are passed beside the map because the map is sorted by object id and no longer shows
    // the order Core Audio reported.
    return CoreAudioProcessDiagnosticMapper::map(ids, metadata);
}

std::vector<AudioProcess> CoreAudioProcessCatalog::audioProcesses() {
    std::vector<AudioProcess> processes;
    for (auto& diagnostic : audioProcessDiagnostics()) {
        // Without a pid there is no ownership to inspect, and without a bundle identifier no
        // grouping by application, so such a process stays visible in the diagnostics alone.
        if (!diagnostic.pid || !diagnostic.bundleIdentifier) continue;
        AudioProcess process;
        process.objectID = diagnostic.objectID;
        process.pid = *diagnostic.pid;
        process.bundleIdentifier = std::move(*diagnostic.bundleIdentifier);
        // An unread running state counts as not running here; the distinction survives only in the
        // diagnostics.
        process.isRunningOutput = diagnostic.isRunningOutput.value_or(false);
        process.ownership = inspector_.ownership(process.pid);
        processes.push_back(std::move(process));
    }
    return processes;
}

// Several instances of one application share a bundle identifier, so the result can hold several
// pids, in workspace order. It is empty when none runs.
std::vector<int32_t> CoreAudioProcessCatalog::runningApplicationProcessIDs(
    const std::vector<cap::RunningApplication>& running, const std::string& bundleIdentifier) const {
    std::vector<int32_t> pids;
    for (const auto& application : running) {
        if (application.bundleIdentifier && *application.bundleIdentifier == bundleIdentifier) {
            pids.push_back(application.processIdentifier);
        }
    }
    return pids;
}

// Takes one snapshot of the audio processes and one of the running applications and groups each
// supported bundle identifier against both, so the entries of one list rest on the same readings.
std::vector<CapturableAudioApplication> CoreAudioProcessCatalog::capturableApplications() {
    const auto processes = audioProcesses();
    const auto running = environment_.workspace->runningApplications();
    std::set<std::string> taken;
    std::vector<CapturableAudioApplication> applications;
    for (const auto& application : running) {
        if (!application.bundleIdentifier) continue;
        const std::string& bundle = *application.bundleIdentifier;
        // The insert comes last so that it runs for supported applications alone and its result
        // tells whether the bundle identifier is new. With two running instances the first
        // supplies the name, while the grouping receives the pids of both.
        if (!CapturableApplicationProcessGrouper::isSupportedApplication(bundle) || !taken.insert(bundle).second) continue;
        std::optional<ProcessGroup> group;
        try {
            group = CapturableApplicationProcessGrouper::group(bundle, processes,
                                                               runningApplicationProcessIDs(running, bundle));
        } catch (const CaptureCapabilityError&) {
            continue;  // not listable now; the list itself stands
        }
        // A supported browser can pass the application check above too, so the scope is decided
        // here by asking the browser grouper.
        const auto scope = BrowserProcessGrouper::isSupportedBrowser(bundle)
                               ? AudioApplicationScope::browserProcessGroup
                               : AudioApplicationScope::meetingApplicationProcessGroup;
        applications.push_back(CapturableAudioApplication{
            AudioApplicationIdentity(bundle, application.localizedName.value_or(bundle), scope), std::move(*group)});
    }
    sortByName(
        applications, [](const CapturableAudioApplication& a) -> const std::string& { return a.identity.name; },
        [](const CapturableAudioApplication& a) -> const std::string& { return a.identity.bundleIdentifier; });
    return applications;
}

// Works like capturableApplications, but asks the browser grouper both for support and for the
// group, so meeting applications do not appear.
std::vector<CapturableBrowserApplication> CoreAudioProcessCatalog::browserApplications() {
    const auto processes = audioProcesses();
    const auto running = environment_.workspace->runningApplications();
    std::set<std::string> taken;
    std::vector<CapturableBrowserApplication> browsers;
    for (const auto& application : running) {
        if (!application.bundleIdentifier) continue;
        const std::string& bundle = *application.bundleIdentifier;
        if (!BrowserProcessGrouper::isSupportedBrowser(bundle) || !taken.insert(bundle).second) continue;
        std::optional<ProcessGroup> group;
        try {
            group = BrowserProcessGrouper::group(bundle, processes, runningApplicationProcessIDs(running, bundle));
        } catch (const CaptureCapabilityError&) {
            // The bundle identifier stays in the taken set: a second instance would be grouped
            // from the same inputs, so it is not tried again.
            continue;
        }
        browsers.push_back(CapturableBrowserApplication{bundle, application.localizedName.value_or(bundle), std::move(*group)});
    }
    sortByName(
        browsers, [](const CapturableBrowserApplication& a) -> const std::string& { return a.name; },
        [](const CapturableBrowserApplication& a) -> const std::string& { return a.bundleIdentifier; });
    return browsers;
}

// Unlike the list methods, lets a grouping error reach the caller, who asked for this one
// application.
ProcessGroup CoreAudioProcessCatalog::applicationProcessGroup(const std::string& bundleIdentifier) {
    const auto processes = audioProcesses();
    const auto running = environment_.workspace->runningApplications();
    return CapturableApplicationProcessGrouper::group(bundleIdentifier, processes,
                                                      runningApplicationProcessIDs(running, bundleIdentifier));
}

ProcessGroup CoreAudioProcessCatalog::browserProcessGroup(const std::string& bundleIdentifier) {
    const auto processes = audioProcesses();
    const auto running = environment_.workspace->runningApplications();
    return BrowserProcessGrouper::group(bundleIdentifier, processes, runningApplicationProcessIDs(running, bundleIdentifier));
}

ProcessGroup CoreAudioProcessCatalog::applicationProcessGroup(const AudioApplicationIdentity& identity) {
    // The owned instance decides before the scope does, so an identity that carries one is grouped
    // by descent from that process whatever its scope says.
    if (identity.ownedBrowserProcess) {
        OwnedBrowserProcessCatalog owned(identity.bundleIdentifier, *identity.ownedBrowserProcess, environment_);
        return owned.applicationProcessGroup(identity.bundleIdentifier);
    }
    // This scope without an instance is refused. Falling through would group by bundle identifier
    // and hand over the pids of all running instances of the browser.
    if (identity.scope == AudioApplicationScope::ownedBrowserProcessGroup) {
        throw CaptureCapabilityError::noCapturableProcessGroup(identity.bundleIdentifier);
    }
    return applicationProcessGroup(identity.bundleIdentifier);
}

// Goes through audioProcesses, so an object of this process counts when its pid and bundle
// identifier both read. The result is empty when Core Audio lists none, and may hold more than one
// object.
std::vector<uint32_t> CoreAudioProcessCatalog::currentProcessObjectIDs() {
    const int32_t own = environment_.processInformation->currentProcessID();
    std::vector<uint32_t> ids;
    for (const auto& process : audioProcesses()) {
        if (process.pid == own) ids.push_back(process.objectID);
    }
    return ids;
}

// ---- OwnedBrowserProcessCatalog ---------------------------------------------

const std::set<std::string>& OwnedBrowserProcessCatalog::supportedBundleIdentifiers() {
    static const std::set<std::string> identifiers{"com.google.Chrome", "com.microsoft.edgemac"};
    return identifiers;
}

// The workspace ties the pid to the expected bundle identifier before the process record supplies
// the start time. An unsupported browser, a pid of 0 or less, another application under the pid or
// an unreadable record gives nullopt.
std::optional<BrowserProcessInstance> OwnedBrowserProcessCatalog::instance(const std::string& bundleIdentifier, int32_t pid,
                                                                           const CoreAudioProcessEnvironment& environment) {
    if (!supportedBundleIdentifiers().count(bundleIdentifier) || pid <= 0) return std::nullopt;
    const auto resolved = environment.resolved();
    auto application = resolved.workspace->runningApplication(pid);
    if (!application || !application->bundleIdentifier || *application->bundleIdentifier != bundleIdentifier) {
        return std::nullopt;
    }
    return instanceOfRecord(resolved.processInformation->processRecord(pid));
}

OwnedBrowserProcessCatalog::OwnedBrowserProcessCatalog(std::string bundleIdentifier, BrowserProcessInstance root,
                                                       CoreAudioProcessEnvironment environment)
    : bundleIdentifier_(std::move(bundleIdentifier)), root_(root) {
    auto resolved = environment.resolved();
    auto catalog = std::make_shared<CoreAudioProcessCatalog>(resolved);
    // The readers capture copies of the bundle identifier and the services rather than this
    // catalog, so they do not depend on its address.
    readInstance_ = [bundle = bundleIdentifier_, resolved](int32_t pid) { return instance(bundle, pid, resolved); };
    readProcesses_ = [catalog] { return catalog->audioProcesses(); };
}

OwnedBrowserProcessCatalog::OwnedBrowserProcessCatalog(std::string bundleIdentifier, int32_t rootProcessID,
                                                       CoreAudioProcessEnvironment environment)
    : bundleIdentifier_(std::move(bundleIdentifier)) {
    auto resolved = environment.resolved();
    // Reads the member, because the parameter has already been moved from.
    auto refuse = [&] { return CaptureCapabilityError::noCapturableProcessGroup(bundleIdentifier_); };
    if (!supportedBundleIdentifiers().count(bundleIdentifier_) || rootProcessID <= 0) throw refuse();
    auto application = resolved.workspace->runningApplication(rootProcessID);
    if (!application || !application->bundleIdentifier || *application->bundleIdentifier != bundleIdentifier_) {
        throw refuse();
    }
    auto root = instanceOfRecord(resolved.processInformation->processRecord(rootProcessID));
    if (!root) throw refuse();
    root_ = *root;
    auto catalog = std::make_shared<CoreAudioProcessCatalog>(resolved);
    auto information = resolved.processInformation;
    // Later readings skip the workspace, since the bundle identifier was checked above and the
    // start time in the root ties them to that same process.
    readInstance_ = [information](int32_t pid) -> std::optional<BrowserProcessInstance> {
        if (pid <= 0) return std::nullopt;
        return instanceOfRecord(information->processRecord(pid));
    };
    readProcesses_ = [catalog] { return catalog->audioProcesses(); };
}

OwnedBrowserProcessCatalog::OwnedBrowserProcessCatalog(std::string bundleIdentifier, BrowserProcessInstance root,
                                                       ReadInstance readInstance, ReadProcesses readProcesses)
    : bundleIdentifier_(std::move(bundleIdentifier)),
      root_(root),
      readInstance_(std::move(readInstance)),
      readProcesses_(std::move(readProcesses)) {}

// Selects from the browser family the launched main process and its proven descendants. It throws
// for another bundle identifier, for a root that no longer runs and for an empty selection.
ProcessGroup OwnedBrowserProcessCatalog::applicationProcessGroup(const std::string& bundleIdentifier) {
    auto refuse = [&] { return CaptureCapabilityError::noCapturableProcessGroup(bundleIdentifier); };
    if (bundleIdentifier != bundleIdentifier_ || !supportedBundleIdentifiers().count(bundleIdentifier)) throw refuse();
    auto rootStillRuns = [&] {
        auto current = readInstance_(root_.pid);
        return current && *current == root_;
    };
    // The root is checked on both sides of the process reading. The first check avoids a needless
    // reading; the second keeps out a list gathered while the pid was ending or passing to another
    // process.
    if (!rootStillRuns()) throw refuse();
    const auto processes = readProcesses_();
    if (!rootStillRuns()) throw refuse();  // the browser ended while the processes were read
    std::vector<AudioProcess> taken;
    for (const auto& process : processes) {
        if (!BrowserProcessGrouper::matchesBrowserFamily(bundleIdentifier_, process.bundleIdentifier)) continue;
        const bool launchedMain = process.pid == root_.pid && process.bundleIdentifier == bundleIdentifier_;
        // Descent counts only with a verified, unambiguous parent chain. With root 500, a helper
        // whose ancestors are 510 and 500 is taken, while one whose ancestors are 400 and 1
        // belongs to another instance and is left out, though its bundle identifier matches the
        // family.
        const bool descendant = process.pid != root_.pid && process.ownership.lineageVerified &&
                                !process.ownership.isAmbiguous &&
                                std::find(process.ownership.ancestorPIDs.begin(), process.ownership.ancestorPIDs.end(),
                                          root_.pid) != process.ownership.ancestorPIDs.end();
        if (launchedMain || descendant) taken.push_back(process);
    }
    if (taken.empty()) throw refuse();
    std::vector<AudioProcess> members = ProcessGroup::members(std::move(taken));
    return ProcessGroup{bundleIdentifier_, std::move(members)};
}

// ---- CoreAudioProcessChangeMonitor ------------------------------------------

CoreAudioProcessChangeMonitor::CoreAudioProcessChangeMonitor(std::shared_ptr<cap::CoreAudioHAL> hal)
    : hal_(hal ? std::move(hal) : cap::CoreAudioHAL::system()),
      queue_(std::make_unique<CaptureFoundation::SerialQueue>(queueLabel)) {}

// The listener has to be removed before its queue goes. After a refused removal Core Audio may
// still deliver to that queue, so ownership of it is handed over instead of ending here.
CoreAudioProcessChangeMonitor::~CoreAudioProcessChangeMonitor() {
    stop();
    if (removalRefused_) {
        rd::keepListenerQueue(std::move(queue_));
    } else {
        queue_.reset();
    }
}

void CoreAudioProcessChangeMonitor::start(OnChange onChange) {
    if (listener_) return;
    // Shared by the monitor and the listener block, because a block whose removal is refused can
    // outlive the monitor and must still find the flag.
    auto listening = std::make_shared<std::atomic<bool>>(true);
    auto listener = cap::makeListenerBlock(
        [onChange = std::move(onChange), listening](cap::UInt32, const cap::AudioObjectPropertyAddress*) {
            if (listening->load()) onChange();
        });
    const auto where = rd::address(CoreAudioProcessCatalog::processObjectListPropertySelector);
    const auto status = hal_->AudioObjectAddPropertyListenerBlock(cap::kAudioObjectSystemObject, &where, queue_.get(), listener);
    // The members are set only after success, so after a failure stop has nothing to remove and
    // start can be called again.
    if (status != cap::noErr) {
        throw CaptureCapabilityError::processTapUnavailable(
            rd::statusDetail("process-change listener failed (OSStatus ", status));
    }
    listener_ = std::move(listener);
    listening_ = std::move(listening);
}

void CoreAudioProcessChangeMonitor::stop() {
    if (!listener_) return;
    const auto where = rd::address(CoreAudioProcessCatalog::processObjectListPropertySelector);
    // Cleared before the removal, so a delivery that is already queued, or that comes from a
    // registration Core Audio refuses to remove, finds the flag down and skips the callback.
    listening_->store(false);
    // The removal must name the same address, queue and block as the registration, which is why
    // the block is kept in a member.
    if (hal_->AudioObjectRemovePropertyListenerBlock(cap::kAudioObjectSystemObject, &where, queue_.get(), listener_) !=
        cap::noErr) {
        // Stays set through later starts and stops, since one refused registration is enough to
        // require the queue beyond the destructor.
        removalRefused_ = true;
    }
    listener_.reset();
    listening_.reset();
}

// Waits by running an empty block behind the work already queued. Calling it from the change
// callback would make the queue wait for itself.
void CoreAudioProcessChangeMonitor::flush() {
    queue_->sync([] {});
}

}  // namespace CaptureCapability
