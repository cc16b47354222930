/*
 * Watches Core Audio for changes in the device list, the default devices and the output route, and
 * reports them through two callbacks. Fixed listeners on the system object live from start to
 * stop. A second, changing set follows the processes and output devices of the current route. Each
 * delivery runs on one serial queue, rereads the route, adjusts that second set and decides
 * whether the route differs from the last one read. Listener state is touched only on that queue,
 * while two health flags sit behind a mutex so other threads can ask.
 */
#include "capture_capability/CoreAudioDeviceChangeMonitor.h"

#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/CoreAudioPropertyReader.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureCapability {

namespace cap = CapturePlatform;
namespace rd = coreaudio_read;
using cap::AudioObjectPropertyAddress;

namespace {

// Identifies one watched property of one object. The defaulted comparison supplies both the
// ordering that the map of wanted listeners needs and the equality used to find an existing
// registration.
struct DynamicListenerKey {
    uint32_t objectID = 0;
    uint32_t selector = 0;
    uint32_t scope = 0;
    uint32_t element = 0;
    auto operator<=>(const DynamicListenerKey&) const = default;
    AudioObjectPropertyAddress address() const { return AudioObjectPropertyAddress{selector, scope, element}; }
};

// Keeps the block next to its address because Core Audio removes a listener only when given the
// same object, address, queue and block that were used to add it.
struct DynamicListenerRegistration {
    uint32_t objectID = 0;
    AudioObjectPropertyAddress address;
    cap::AudioObjectPropertyListenerBlock listener;
    DynamicListenerKey key() const {
        return DynamicListenerKey{objectID, address.mSelector, address.mScope, address.mElement};
    }
};

// These are the selectors outputDeviceAddresses marks as required. The two must agree: this one
// decides whether a missing property fails the route read, the flag there whether a missing
// property makes monitoring unhealthy.
bool isRequiredDeviceSelector(uint32_t selector) {
    return selector == cap::kAudioDevicePropertyDeviceIsAlive || selector == cap::kAudioDevicePropertyNominalSampleRate ||
           selector == cap::kAudioDevicePropertyBufferFrameSize;
}

}  // namespace

// Held by shared pointer so that listener blocks can refer to it weakly. The state stores those
// blocks, so a strong capture would form a cycle and keep both alive.
struct CoreAudioDeviceChangeMonitor::State : std::enable_shared_from_this<CoreAudioDeviceChangeMonitor::State> {
    State(std::shared_ptr<AudioOutputPathProviding> provider, std::shared_ptr<cap::CoreAudioHAL> halIn,
          CaptureFoundation::SerialQueue* queueIn)
        : outputPathProvider(std::move(provider)), hal(std::move(halIn)), queue(queueIn) {}

    const std::shared_ptr<AudioOutputPathProviding> outputPathProvider;
    const std::shared_ptr<cap::CoreAudioHAL> hal;
    CaptureFoundation::SerialQueue* const queue;  // owned by the monitor, outlives every registration

    // Touched only on the queue.
    cap::AudioObjectPropertyListenerBlock topologyListener;
    cap::AudioObjectPropertyListenerBlock outputSystemListener;
    std::vector<AudioObjectPropertyAddress> registeredTopologyAddresses;
    std::vector<AudioObjectPropertyAddress> registeredOutputSystemAddresses;
    std::vector<DynamicListenerRegistration> registeredDynamicListeners;
    // The last route read in full, used as the baseline for spotting changes. It is empty before
    // the first successful read and after a stop, and a failed refresh leaves it as it was.
    std::optional<CoreAudioOutputRouteObservation> currentOutputRoute;
    // Core Audio refused a removal at some point, so a registration may
    // still name the queue.
    bool removalRefused = false;

    // Guards only the two flags below, which are written on the queue but read from callers'
    // threads as well.
    mutable std::mutex healthLock;
    bool healthRunning = false;
    bool healthDynamicMonitoringHealthy = false;

    bool running() const {
        std::lock_guard lock(healthLock);
        return healthRunning;
    }
    void setDynamicHealth(bool healthy) {
        std::lock_guard lock(healthLock);
        healthDynamicMonitoringHealthy = healthy;
    }
    bool dynamicHealth() const {
        std::lock_guard lock(healthLock);
        return healthDynamicMonitoringHealthy;
    }

    // Makes a new block on each call. A delivery does not always reach the owner: a volume change,
    // for example, runs a refresh, finds the same devices with the same values, and ends there.
    cap::AudioObjectPropertyListenerBlock makeOutputListener(const OnChange& onOutputPathChange) {
        std::weak_ptr<State> weak = weak_from_this();
        return cap::makeListenerBlock([weak, onOutputPathChange](cap::UInt32, const AudioObjectPropertyAddress*) {
            auto self = weak.lock();
            if (!self) return;
            if (self->refreshDynamicListeners(onOutputPathChange, true)) onOutputPathChange();
        });
    }

    // Registers the fixed listeners first and the route's listeners last. A call while already
    // running returns at once, so the callbacks of the first start stay in force.
    void startOnQueue(const OnChange& onChange, const OnChange& onOutputPathChange) {
        if (running()) return;
        std::weak_ptr<State> weak = weak_from_this();
        topologyListener =
            cap::makeListenerBlock([weak, onChange, onOutputPathChange](cap::UInt32, const AudioObjectPropertyAddress*) {
                auto self = weak.lock();
                if (!self) {
                    onChange();
                    return;
                }
                // The refresh comes before both callbacks, so the owner already sees the new
                // health and route listeners when it is told. The device change is reported first,
                // then the path change if there was one.
                const bool pathChanged = self->refreshDynamicListeners(onOutputPathChange, true);
                onChange();
                if (pathChanged) onOutputPathChange();
            });
        outputSystemListener = makeOutputListener(onOutputPathChange);
        {
            // Set before any registration because refreshDynamicListeners does nothing while this
            // flag is false, and the call at the end of this method relies on it.
            std::lock_guard lock(healthLock);
            healthRunning = true;
        }
        registeredTopologyAddresses.clear();
        registeredOutputSystemAddresses.clear();

        for (uint32_t selector : {cap::kAudioHardwarePropertyDevices, cap::kAudioHardwarePropertyDefaultInputDevice}) {
            const auto where = rd::address(selector);
            const auto status =
                hal->AudioObjectAddPropertyListenerBlock(cap::kAudioObjectSystemObject, &where, queue, topologyListener);
            if (status != cap::noErr) {
                // An address is recorded only after its registration succeeds, so this removes
                // exactly those added so far and clears the running flag. A later start then
                // begins from nothing.
                stopOnQueue();
                throw CaptureCapabilityError::audioDeviceUnavailable(
                    rd::statusDetail("device-change listener failed (OSStatus ", status));
            }
            registeredTopologyAddresses.push_back(where);
        }
        std::vector<uint32_t> outputSelectors{cap::kAudioHardwarePropertyDefaultOutputDevice};
        // The process list matters only when a provider maps processes to output devices. Without
        // one the route is simply the default output.
        if (outputPathProvider) outputSelectors.push_back(cap::kAudioHardwarePropertyProcessObjectList);
        for (uint32_t selector : outputSelectors) {
            const auto where = rd::address(selector);
            const auto status = hal->AudioObjectAddPropertyListenerBlock(cap::kAudioObjectSystemObject, &where, queue,
                                                                         outputSystemListener);
            if (status != cap::noErr) {
                stopOnQueue();
                throw CaptureCapabilityError::audioDeviceUnavailable(
                    rd::statusDetail("output-route listener failed (OSStatus ", status));
            }
            registeredOutputSystemAddresses.push_back(where);
        }
        // With notifyChange false, a healthy first read stays silent. The callback runs here only
        // if the route could not be read or watched completely.
        if (refreshDynamicListeners(onOutputPathChange, false)) onOutputPathChange();
    }

    void removeListener(uint32_t objectID, const AudioObjectPropertyAddress& where,
                        const cap::AudioObjectPropertyListenerBlock& listener) {
        // A refusal is remembered and never cleared, even by a later start, because the destructor
        // must then keep the queue alive.
        if (hal->AudioObjectRemovePropertyListenerBlock(objectID, &where, queue, listener) != cap::noErr) {
            removalRefused = true;
        }
    }

    void removeDynamicListeners() {
        for (const auto& registration : registeredDynamicListeners) {
            removeListener(registration.objectID, registration.address, registration.listener);
        }
        registeredDynamicListeners.clear();
    }

    // Serves a normal stop, a failed start and the destructor. The blocks are released only after
    // the removals that need them. A repeated call finds empty lists and null blocks, so it
    // removes nothing. Once the running flag is false, a delivery still waiting on the queue makes
    // no new registrations.
    void stopOnQueue() {
        removeDynamicListeners();
        if (topologyListener) {
            for (const auto& where : registeredTopologyAddresses) {
                removeListener(cap::kAudioObjectSystemObject, where, topologyListener);
            }
        }
        if (outputSystemListener) {
            for (const auto& where : registeredOutputSystemAddresses) {
                removeListener(cap::kAudioObjectSystemObject, where, outputSystemListener);
            }
        }
        topologyListener.reset();
        outputSystemListener.reset();
        registeredTopologyAddresses.clear();
        registeredOutputSystemAddresses.clear();
        currentOutputRoute.reset();
        {
            std::lock_guard lock(healthLock);
            healthRunning = false;
        }
        setDynamicHealth(false);
    }

    uint32_t readDefaultOutputDeviceID() {
        uint32_t id = 0;
        const auto status = rd::readUInt32(*hal, cap::kAudioObjectSystemObject,
                                           rd::address(cap::kAudioHardwarePropertyDefaultOutputDevice), id);
        if (status != cap::noErr) {
            throw CaptureCapabilityError::audioDeviceUnavailable(
                rd::statusDetail("default output listener query failed (OSStatus ", status));
        }
        return id;
    }

    // The device's watched addresses, with whether each is required.
    std::vector<std::pair<AudioObjectPropertyAddress, bool>> outputDeviceAddresses(uint32_t deviceID) {
        const auto global = cap::kAudioObjectPropertyScopeGlobal;
        const auto output = cap::kAudioObjectPropertyScopeOutput;
        // Elements follow Core Audio's numbering: 0 is the main element, then one per channel from
        // 1. With two output channels the list holds 8 + 2 × 3 = 14 addresses.
        std::vector<std::pair<AudioObjectPropertyAddress, bool>> list{
            {{cap::kAudioDevicePropertyDeviceIsAlive, global, 0}, true},
            {{cap::kAudioDevicePropertyNominalSampleRate, global, 0}, true},
            {{cap::kAudioDevicePropertyBufferFrameSize, global, 0}, true},
            {{cap::kAudioDevicePropertyLatency, output, 0}, false},
            {{cap::kAudioDevicePropertySafetyOffset, output, 0}, false},
            {{cap::kAudioDevicePropertyDataSource, output, 0}, false},
            {{cap::kAudioDevicePropertyVolumeScalar, output, 0}, false},
            {{cap::kAudioDevicePropertyMute, output, 0}, false},
        };
        const int64_t channels = rd::readChannelCount(*hal, deviceID, output);
        for (int64_t channel = 1; channel <= channels; ++channel) {
            const auto element = static_cast<uint32_t>(channel);
            list.push_back({{cap::kAudioDevicePropertyVolumeScalar, output, element}, false});
            list.push_back({{cap::kAudioDevicePropertyMute, output, element}, false});
            list.push_back({{cap::kAudioDevicePropertyDataSource, output, element}, false});
        }
        return list;
    }

    // Reads the properties that affect the route's delay, using the same address list that is
    // watched. An absent optional property is skipped, leaving latency or safety offset empty and
    // its data source out of the map. An absent required one throws.
    CoreAudioAcousticOutputDevice readAcousticOutputDevice(uint32_t deviceID) {
        CoreAudioAcousticOutputDevice device;
        device.deviceID = deviceID;
        std::optional<double> rate;
        for (const auto& [where, required] : outputDeviceAddresses(deviceID)) {
            (void)required;
            // Volume and mute have no field in the device record, so changing them wakes a
            // listener but never makes two observations differ.
            if (where.mSelector == cap::kAudioDevicePropertyVolumeScalar || where.mSelector == cap::kAudioDevicePropertyMute) {
                continue;  // watched, not read
            }
            if (!hal->AudioObjectHasProperty(deviceID, &where)) {
                if (where.mElement == cap::kAudioObjectPropertyElementMain && isRequiredDeviceSelector(where.mSelector)) {
                    throw CaptureCapabilityError::audioDeviceUnavailable("required output-route property missing");
                }
                continue;
            }
            cap::OSStatus status = cap::noErr;
            if (where.mSelector == cap::kAudioDevicePropertyNominalSampleRate) {
                double value = 0;
                status = rd::readFloat64(*hal, deviceID, where, value);
                if (status == cap::noErr) rate = value;
            } else {
                uint32_t value = 0;
                status = rd::readUInt32(*hal, deviceID, where, value);
                if (status == cap::noErr) {
                    switch (where.mSelector) {
                        case cap::kAudioDevicePropertyDeviceIsAlive:
                            device.isAlive = value;
                            break;
                        case cap::kAudioDevicePropertyBufferFrameSize:
                            device.bufferFrames = value;
                            break;
                        case cap::kAudioDevicePropertyLatency:
                            device.latencyFrames = value;
                            break;
                        case cap::kAudioDevicePropertySafetyOffset:
                            device.safetyOffsetFrames = value;
                            break;
                        case cap::kAudioDevicePropertyDataSource:
                            device.dataSources[where.mElement] = value;
                            break;
                        default:
                            break;
                    }
                }
            }
            // Applies to optional properties too: one that exists but cannot be read fails the
            // whole device instead of passing for an absent one.
            if (status != cap::noErr) {
                throw CaptureCapabilityError::audioDeviceUnavailable(
                    rd::statusDetail("output-route property lookup failed (OSStatus ", status));
            }
        }
        // Rejects zero, negative, infinite and NaN rates, which keeps the record's promise of a
        // positive, finite rate.
        if (!rate || !std::isfinite(*rate) || !(*rate > 0)) {
            throw CaptureCapabilityError::audioDeviceUnavailable("invalid output-route sample rate");
        }
        device.sampleRate = *rate;
        return device;
    }

    // Whether the owner should be told of an output-path change.
    bool refreshDynamicListeners(const OnChange& onOutputPathChange, bool notifyChange) {
        if (!running()) return false;
        // Taken before anything below changes the flag, so that a recovery can be recognised at
        // the end.
        const bool previousHealth = dynamicHealth();
        std::optional<CoreAudioOutputRouteObservation> observation;
        try {
            std::vector<uint32_t> processes;
            std::vector<uint32_t> outputs;
            bool havePath = false;
            if (outputPathProvider) {
                auto path = outputPathProvider->currentOutputPath();
                processes = path.processObjectIDs();
                if (!path.outputDeviceIDs().empty()) {
                    outputs = path.outputDeviceIDs();
                    havePath = true;
                }
            }
            // Used without a provider, or when the application currently plays to no device. Any
            // process IDs already found are kept, so their listeners can still signal when output
            // begins.
            if (!havePath) {
                const uint32_t defaultOutput = readDefaultOutputDeviceID();
                outputs.clear();
                // With no default output the route is empty rather than failed. No device is
                // watched then, and the system listener for the default output signals when one
                // appears.
                if (defaultOutput != cap::kAudioObjectUnknown) outputs.push_back(defaultOutput);
            }
            CoreAudioOutputPathSnapshot snapshot(std::move(processes), std::move(outputs));
            std::vector<CoreAudioAcousticOutputDevice> devices;
            for (uint32_t device : snapshot.outputDeviceIDs()) devices.push_back(readAcousticOutputDevice(device));
            observation.emplace(CoreAudioOutputRouteObservation{std::move(snapshot), std::move(devices)});
        } catch (const std::exception&) {
            // The reason is not the owner's concern: the path is not watched
            // completely now, and the owner re-establishes its estimate.
            setDynamicHealth(false);
            // Returned even when notifyChange is false. Existing listeners stay registered, so a
            // later event can trigger another attempt, and the lowered health makes the next
            // complete refresh report a change.
            return true;
        }
        // Process IDs are left out of the comparison. If a second process starts playing to the
        // same unchanged device, it gets its own listeners but the owner is not told.
        const bool routeChanged = !currentOutputRoute ||
                                  currentOutputRoute->path.outputDeviceIDs() != observation->path.outputDeviceIDs() ||
                                  currentOutputRoute->devices != observation->devices;

        // Maps each address to watch to whether its absence counts as unhealthy. Process addresses
        // are all required; device addresses carry their own flag.
        std::map<DynamicListenerKey, bool> wanted;
        for (uint32_t process : observation->path.processObjectIDs()) {
            wanted[DynamicListenerKey{process, cap::kAudioProcessPropertyDevices, cap::kAudioObjectPropertyScopeOutput, 0}] =
                true;
            wanted[DynamicListenerKey{process, cap::kAudioProcessPropertyIsRunningOutput, cap::kAudioObjectPropertyScopeGlobal,
                                      0}] = true;
        }
        for (uint32_t device : observation->path.outputDeviceIDs()) {
            for (const auto& [where, required] : outputDeviceAddresses(device)) {
                wanted[DynamicListenerKey{device, where.mSelector, where.mScope, where.mElement}] = required;
            }
        }

        // Listeners still wanted are carried over untouched, so there is no gap in which their
        // changes could be missed. Only those for objects or addresses no longer on the route are
        // removed.
        std::vector<DynamicListenerRegistration> kept;
        for (auto& registration : registeredDynamicListeners) {
            if (wanted.count(registration.key())) {
                kept.push_back(std::move(registration));
            } else {
                removeListener(registration.objectID, registration.address, registration.listener);
            }
        }
        registeredDynamicListeners = std::move(kept);

        bool healthy = true;
        for (const auto& [key, required] : wanted) {
            bool registered = false;
            for (const auto& registration : registeredDynamicListeners) {
                if (registration.key() == key) {
                    registered = true;
                    break;
                }
            }
            if (registered) continue;
            const auto where = key.address();
            // A missing optional property is ignored and a missing required one makes monitoring
            // unhealthy. A refused registration does so in either case, since the property exists
            // but its changes would go unseen.
            if (hal->AudioObjectHasProperty(key.objectID, &where)) {
                auto listener = makeOutputListener(onOutputPathChange);
                if (hal->AudioObjectAddPropertyListenerBlock(key.objectID, &where, queue, listener) == cap::noErr) {
                    registeredDynamicListeners.push_back(DynamicListenerRegistration{key.objectID, where, listener});
                } else {
                    healthy = false;
                }
            } else if (required) {
                healthy = false;
            }
        }
        currentOutputRoute = std::move(observation);
        setDynamicHealth(healthy);
        // When healthy, the owner hears of a changed route or of a recovery. If health was already
        // good and the devices are equal, the result is false.
        if (healthy && notifyChange) return !previousHealth || routeChanged;
        // Reached when unhealthy, giving true on every such refresh, or when healthy with
        // notifyChange false, giving false.
        return !healthy;
    }
};

// The queue has to exist before the state, which keeps only a raw pointer to it.
CoreAudioDeviceChangeMonitor::CoreAudioDeviceChangeMonitor(std::shared_ptr<AudioOutputPathProviding> outputPathProvider,
                                                           std::shared_ptr<cap::CoreAudioHAL> hal)
    : queue_(std::make_unique<CaptureFoundation::SerialQueue>(queueLabel)),
      state_(std::make_shared<State>(std::move(outputPathProvider), hal ? std::move(hal) : cap::CoreAudioHAL::system(),
                                     queue_.get())) {}

// Stopping on the queue puts the removals after any delivery already running. The block holds its
// own reference to the state, and the refusal flag is copied out because the state is released
// before the queue's fate is decided.
CoreAudioDeviceChangeMonitor::~CoreAudioDeviceChangeMonitor() {
    bool removalRefused = false;
    queue_->sync([state = state_, &removalRefused] {
        state->stopOnQueue();
        removalRefused = state->removalRefused;
    });
    state_.reset();
    if (removalRefused) {
        // Core Audio still delivers to a listener it would not remove.
        coreaudio_read::keepListenerQueue(std::move(queue_));
        return;
    }
    queue_.reset();  // runs what is left (skipped listener deliveries), then joins
}

bool CoreAudioDeviceChangeMonitor::watchesOutputPath() const { return state_->outputPathProvider != nullptr; }

void CoreAudioDeviceChangeMonitor::start(OnChange onChange, OnChange onOutputPathChange) {
    queue_->sync([&] { state_->startOnQueue(onChange, onOutputPathChange); });
}

// Both roles go to one callback, so a device-list change that also alters the route calls it
// twice.
void CoreAudioDeviceChangeMonitor::start(OnChange onChange) { start(onChange, onChange); }

void CoreAudioDeviceChangeMonitor::stop() {
    queue_->sync([&] { state_->stopOnQueue(); });
}

// Takes the lock rather than the queue, so the caller does not wait for a refresh in progress. The
// answer is false until the first refresh has registered everything it needs.
bool CoreAudioDeviceChangeMonitor::isOutputPathMonitoringHealthy() const {
    std::lock_guard lock(state_->healthLock);
    return state_->healthRunning && state_->healthDynamicMonitoringHealthy;
}

// An empty block on the serial queue returns only after the work queued before it has run, which
// lets a caller wait for deliveries already pending.
void CoreAudioDeviceChangeMonitor::flush() {
    queue_->sync([] {});
}

}  // namespace CaptureCapability
