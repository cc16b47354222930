/*
 * Simulates the CoreAudio hardware layer inside the process: devices, processes, taps and
 * aggregates are numbered objects with property tables, and IO procs are called with generated
 * audio. A platform-style call passes through enter, which applies injected faults, works on the
 * tables under mutex_, and ends in record, which logs it. Property changes are gathered as
 * notifications under the lock and posted after it is released. Each device has an Engine whose
 * own cycleMutex covers its IO procs, buffers and position. Cycles run on a thread begun by
 * AudioDeviceStart under the real-time clock, or on the caller's thread in runIOCycles.
 */
#include "platform/coreaudio/InProcessCoreAudioHAL.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>

#include "foundation/async/SerialQueue.h"

namespace CapturePlatform {

namespace {

// Guards installedSystem. It is held while the default machine is built, so two threads asking
// first at the same moment get the same instance.
std::mutex systemMutex;
std::shared_ptr<CoreAudioHAL> installedSystem;

// The wildcard is honoured in wanted only: a listener may ask for anything, but a wildcard value
// in a reported change does not match a listener that asked for something specific.
bool matches(uint32_t wanted, uint32_t actual, uint32_t wildcard) { return wanted == wildcard || wanted == actual; }

// All three parts have to match. A listener with a wildcard scope and element 0 matches a change
// of its selector at output scope, element 0, but not one at element 1.
bool addressMatches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) {
    return matches(listened.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           matches(listened.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           matches(listened.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

// Copies the value byte for byte, which is why T must be trivially copyable. refreshSystemLists
// compares stored values by these bytes.
template <class T>
std::vector<uint8_t> bytesOf(const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Turns a frame count into host ticks, taking one tick as one nanosecond: 512 frames at 48000 Hz
// give 512 * 1e9 / 48000, rounded to 10666667. The negated comparison also catches a NaN rate, so
// a zero, negative or NaN rate gives 0 and is never divided by.
uint64_t hostTicksForFrames(int64_t frames, Float64 rate) {
    if (!(rate > 0) || frames <= 0) return 0;
    return static_cast<uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
}

}  // namespace

// Hands out shared ownership, so a caller may go on using its HAL after install has put another in
// place. The machine is built on the first call, and again on the first call after install was
// given null.
std::shared_ptr<CoreAudioHAL> CoreAudioHAL::system() {
    std::lock_guard lock(systemMutex);
    if (!installedSystem) installedSystem = InProcessCoreAudioHAL::makeDefaultMachine();
    return installedSystem;
}

void CoreAudioHAL::install(std::shared_ptr<CoreAudioHAL> hal) {
    // Destroying a HAL joins its IO threads and its notification queue. Under systemMutex, a
    // callback on one of them that calls system() would wait for the lock while this thread waits
    // for the callback.
    std::shared_ptr<CoreAudioHAL> previous;
    {
        std::lock_guard lock(systemMutex);
        previous = std::move(installedSystem);
        installedSystem = std::move(hal);
    }
    // `previous` is released here, outside the lock.
}

std::string_view toString(CoreAudioCall call) {
    switch (call) {
        case CoreAudioCall::hasProperty: return "AudioObjectHasProperty";
        case CoreAudioCall::isPropertySettable: return "AudioObjectIsPropertySettable";
        case CoreAudioCall::getPropertyDataSize: return "AudioObjectGetPropertyDataSize";
        case CoreAudioCall::getPropertyData: return "AudioObjectGetPropertyData";
        case CoreAudioCall::setPropertyData: return "AudioObjectSetPropertyData";
        case CoreAudioCall::getPropertyString: return "AudioObjectGetPropertyString";
        case CoreAudioCall::addPropertyListener: return "AudioObjectAddPropertyListenerBlock";
        case CoreAudioCall::removePropertyListener: return "AudioObjectRemovePropertyListenerBlock";
        case CoreAudioCall::createProcessTap: return "AudioHardwareCreateProcessTap";
        case CoreAudioCall::destroyProcessTap: return "AudioHardwareDestroyProcessTap";
        case CoreAudioCall::createAggregateDevice: return "AudioHardwareCreateAggregateDevice";
        case CoreAudioCall::destroyAggregateDevice: return "AudioHardwareDestroyAggregateDevice";
        case CoreAudioCall::createIOProcID: return "AudioDeviceCreateIOProcID";
        case CoreAudioCall::destroyIOProcID: return "AudioDeviceDestroyIOProcID";
        case CoreAudioCall::deviceStart: return "AudioDeviceStart";
        case CoreAudioCall::deviceStop: return "AudioDeviceStop";
    }
    return "?";
}

// ---- Gate ---------------------------------------------------------------

void CoreAudioCallGate::release() {
    {
        // Nothing here clears the flag again, so callers that reach pass later go straight
        // through.
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool CoreAudioCallGate::isReleased() const {
    std::lock_guard lock(mutex_);
    return released_;
}

int64_t CoreAudioCallGate::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_;
}

// Lets a thread wait until at least count calls are parked in pass, so that it can act while they
// are known to be stuck. Returns false if the timeout ends first; a count of 0 or less is met at
// once.
bool CoreAudioCallGate::waitUntilHeld(int64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

// Parks the caller until release. The count is raised and announced before waiting, which is what
// waitUntilHeld looks for, and lowered only after waking, so heldCount can still show callers for
// a moment after release.
void CoreAudioCallGate::pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    // With the gate already released the predicate holds at once and the mutex is not let go, so
    // such a call passes without another thread seeing held_ rise.
    changed_.wait(lock, [&] { return released_; });
    --held_;
    changed_.notify_all();
}

// ---- Signals ------------------------------------------------------------

CoreAudioSignal makeSineSignal(double frequency, float amplitude) {
    // The signal keeps no state: a sample depends on its frame number and the rate alone, so
    // successive cycles join without a break in phase, and engines reading the same frames get the
    // same audio.
    return [frequency, amplitude](int64_t firstFrame, UInt32 frameCount, UInt32 channelCount, Float64 sampleRate,
                                  float* interleaved) {
        // Radians per frame. 1000 Hz at a rate of 48000 gives about 0.1309, so frame 12 lands on a
        // quarter period and yields the full amplitude, and frame 48 starts the next period. A
        // rate of zero or less is replaced by 1 to avoid dividing by zero.
        const double step = 2.0 * std::numbers::pi * frequency / (sampleRate > 0 ? sampleRate : 1.0);
        for (UInt32 f = 0; f < frameCount; ++f) {
            // The phase from the frame number modulo one period keeps precision over long runs.
            const double frame = static_cast<double>(firstFrame + f);
            const auto value = static_cast<float>(amplitude * std::sin(std::fmod(frame * step, 2.0 * std::numbers::pi)));
            for (UInt32 c = 0; c < channelCount; ++c) interleaved[static_cast<size_t>(f) * channelCount + c] = value;
        }
    };
}

CoreAudioSignal makeConstantSignal(float value) {
    return [value](int64_t, UInt32 frameCount, UInt32 channelCount, Float64, float* interleaved) {
        std::fill(interleaved, interleaved + static_cast<size_t>(frameCount) * channelCount, value);
    };
}

// ---- State --------------------------------------------------------------

struct IOProcEntry {
    // The address of the entry doubles as the AudioDeviceIOProcID handed to the caller, so an
    // entry must not move while its id is in use. The engine therefore keeps entries behind
    // unique_ptr, and the vector can grow freely.
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    bool started = false;
    // Set when a proc is destroyed from inside a cycle: the entry has to outlive the loop in
    // runCycle that may still be standing on it.
    bool destroyed = false;
};

// What the IO side of one device needs. It is shared by the DeviceState, the real-time thread and
// calls in progress, so it outlives the removal of its device until the last of them lets go.
struct InProcessCoreAudioHAL::Engine {
    AudioObjectID deviceID = 0;
    std::mutex cycleMutex;  // held while a cycle runs and while anything below changes
    std::condition_variable wake;
    std::vector<std::unique_ptr<IOProcEntry>> procs;
    // Set when the device is killed or destroyed or the HAL goes away, and not cleared again. It
    // makes AudioDeviceStart leave active alone and ends both cycle loops.
    bool dead = false;

    AudioStreamBasicDescription inputFormat;  // no channels: no input
    UInt32 outputChannels = 0;
    UInt32 bufferFrames = 512;
    Float64 sampleRate = 48000;
    std::unique_ptr<AudioBufferListStorage> input;
    std::unique_ptr<AudioBufferListStorage> output;
    // Interleaved float samples of one cycle, whatever the stream format is: scratch receives one
    // source at a time and mix holds their sum.
    std::vector<float> mix;
    std::vector<float> scratch;
    // Replaced as a whole by refreshEngineSources. The signals are shared and const, so several
    // engines can read the signal of one process.
    std::vector<std::shared_ptr<const CoreAudioSignal>> sources;
    UInt32 timeStampFlags = kAudioTimeStampSampleHostTimeValid;

    bool active = false;  // cycles are running
    uint64_t runGeneration = 0;  // the real-time thread of an earlier run ends when this moves on
    // Number of the first frame of the next cycle, counted from 0 at each start of the engine.
    // hostBase is the host time of frame 0, so together they give the host time of any frame.
    int64_t sampleTime = 0;
    uint64_t hostBase = 0;
    int64_t cycles = 0;
    // Cycles to leap over before the next one, added up by injectOverload and used up by runCycle.
    UInt32 pendingSkip = 0;
    // The thread now inside runCycle, or the default id between cycles. A control call compares it
    // with its own thread to learn that it comes from an IO proc, where the same thread already
    // holds cycleMutex.
    std::atomic<std::thread::id> cycleThread{};
    std::atomic<int> controlWaiting{0};  // callers waiting for the cycle lock; the IO thread lets them in
    // Set under the real-time clock only. It may stay joinable after its loop has ended, when an
    // IO proc stopped the device and could not join its own thread; the next start or
    // stopEngineThread collects it.
    std::thread thread;
};

namespace {

// The cycle lock for a control call (stop, destroy): the real-time thread
// steps aside between cycles while one waits, even when it runs behind.
class ControlLock {
public:
    // On the cycle thread nothing is locked or counted: that thread holds cycleMutex already, and
    // locking it a second time would deadlock.
    template <class Engine>
    ControlLock(Engine& engine, bool onCycleThread) : waiting_(engine.controlWaiting), lock_(engine.cycleMutex, std::defer_lock) {
        if (onCycleThread) return;
        // Counted before blocking on the mutex, so the IO thread sees the waiter at the end of its
        // cycle and stays out until the count is zero. Without this it could take the mutex back
        // at once each time, since std::mutex promises no fairness.
        waiting_.fetch_add(1);
        lock_.lock();
        counted_ = true;
    }
    ~ControlLock() {
        // Unlocks before lowering the count, so when the IO thread sees zero this caller no longer
        // holds the mutex.
        if (lock_.owns_lock()) lock_.unlock();
        if (counted_) waiting_.fetch_sub(1);
    }

private:
    std::atomic<int>& waiting_;
    std::unique_lock<std::mutex> lock_;
    bool counted_ = false;
};

}  // namespace

// A plain or aggregate device. configuration keeps the values the device was created with; later
// changes of rate, buffer size or format go to the property table, and configureEngineFormat
// prefers those.
struct InProcessCoreAudioHAL::DeviceState {
    CoreAudioDeviceConfiguration configuration;
    bool isAggregate = false;
    CFDictionary description;
    // The taps an aggregate listens to, settled when it is created. A tap destroyed since then
    // stays in this list and is passed over by refreshEngineSources.
    std::vector<AudioObjectID> taps;
    std::shared_ptr<Engine> engine = std::make_shared<Engine>();
};

struct InProcessCoreAudioHAL::ProcessState {
    CoreAudioProcessConfiguration configuration;
    // Null for a process without sound. Engines hold their own shared references, so a replaced
    // signal stays valid until their sources are refreshed.
    std::shared_ptr<const CoreAudioSignal> signal;
};

// A tap as it was created: the caller's description and the format settled at that moment, which
// later changes of the default device or of the format override do not touch.
struct InProcessCoreAudioHAL::TapState {
    CATapDescription description;
    AudioStreamBasicDescription format;
};

// ---- Construction -------------------------------------------------------

InProcessCoreAudioHAL::InProcessCoreAudioHAL(CoreAudioIOClock clock)
    : clock_(clock), notificationQueue_(std::make_unique<CaptureFoundation::SerialQueue>("com.kelbrin.coreaudio.notifications")) {
    // The system object has a constant, well-known id and is put in by hand; the other objects get
    // theirs from nextObjectID.
    Object system;
    system.id = kAudioObjectSystemObject;
    system.kind = Kind::system;
    objects_.emplace(system.id, std::move(system));
    Object& object = objects_.at(kAudioObjectSystemObject);
    setValue(object, {kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0}, kAudioSystemObjectClassID);
    setText(object, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, "The Audio HAL");
    // No listener can be registered yet, so the notifications of this first fill are dropped. The
    // call creates the three lists and three default-device values that queries of the system
    // object expect to find.
    std::vector<Notification> ignored;
    refreshSystemLists(ignored);
}

// Collects the engines under mutex_ but stops them without it: joining an IO thread while holding
// mutex_ would deadlock if the IO proc running there calls back into the HAL.
InProcessCoreAudioHAL::~InProcessCoreAudioHAL() {
    std::vector<std::shared_ptr<Engine>> engines;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, device] : devices_) engines.push_back(device->engine);
        // Queued blocks check this flag when their turn comes, so those still waiting do nothing,
        // also on queues that belong to the callers.
        for (auto& listener : listeners_) listener.registered->store(false);
    }
    for (auto& engine : engines) {
        {
            std::lock_guard lock(engine->cycleMutex);
            engine->dead = true;
        }
        stopEngineThread(*engine);
    }
    notificationQueue_.reset();  // runs what is queued, then joins
}

// Builds a small machine with one stereo output and one mono input, each made the default for its
// direction; the speaker also serves as the system output.
std::shared_ptr<InProcessCoreAudioHAL> InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock clock) {
    auto hal = std::make_shared<InProcessCoreAudioHAL>(clock);
    CoreAudioDeviceConfiguration output;
    output.uid = "BuiltInSpeakerDevice";
    output.name = "Built-in Output";
    output.manufacturer = "Apple Inc.";
    output.outputChannels = 2;
    output.inputChannels = 0;
    AudioObjectID speaker = hal->addDevice(output);
    CoreAudioDeviceConfiguration input;
    input.uid = "BuiltInMicrophoneDevice";
    input.name = "Built-in Microphone";
    input.manufacturer = "Apple Inc.";
    input.outputChannels = 0;
    input.inputChannels = 1;
    AudioObjectID microphone = hal->addDevice(input);
    hal->setDefaultOutputDevice(speaker);
    hal->setDefaultSystemOutputDevice(speaker);
    hal->setDefaultInputDevice(microphone);
    return hal;
}

// Ids are counted up and not put back into use, so an id kept after its object is gone finds
// nothing instead of a newer object.
AudioObjectID InProcessCoreAudioHAL::nextObjectID() { return ++lastObjectID_; }

// ---- Property storage (mutex_ held) --------------------------------------

InProcessCoreAudioHAL::Object* InProcessCoreAudioHAL::find(AudioObjectID id) {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

const InProcessCoreAudioHAL::Object* InProcessCoreAudioHAL::find(AudioObjectID id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

// Finds the stored value nearest to the address: the exact key, then the same scope on the main
// element, then the global scope. On a stereo device with volume on output elements 0 to 2, a
// query for element 5 misses the exact key and gets element 0. The sample rate, stored once at
// global scope, is found through the input or output scope in the same way.
const InProcessCoreAudioHAL::PropertyValue* InProcessCoreAudioHAL::lookup(const Object& object,
                                                                         const AudioObjectPropertyAddress& address) const {
    const PropertyKey candidates[] = {
        {address.mSelector, address.mScope, address.mElement},
        {address.mSelector, address.mScope, kAudioObjectPropertyElementMain},
        {address.mSelector, kAudioObjectPropertyScopeGlobal, address.mElement},
        {address.mSelector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    };
    for (const auto& key : candidates) {
        auto it = object.properties.find(key);
        if (it != object.properties.end()) return &it->second;
    }
    return nullptr;
}

// Creates the entry or overwrites it. An entry holds either bytes or text, so storing one clears
// the other, and readers tell them apart by whether text is set. elementSize matters for arrays
// only, where AudioObjectGetPropertyData uses it to cut at whole elements.
void InProcessCoreAudioHAL::setBytes(Object& object, PropertyKey key, std::vector<uint8_t> bytes, bool isArray,
                                     UInt32 elementSize, bool settable) {
    PropertyValue& value = object.properties[key];
    value.bytes = std::move(bytes);
    value.text.reset();
    value.isArray = isArray;
    value.elementSize = elementSize;
    value.settable = settable;
}

// Leaves settable as it was, whereas setBytes sets it each time.
void InProcessCoreAudioHAL::setText(Object& object, PropertyKey key, std::string text) {
    PropertyValue& value = object.properties[key];
    value.bytes.clear();
    value.text = std::move(text);
    value.isArray = false;
    value.elementSize = 0;
}

// The size of T stays with the entry: AudioObjectSetPropertyData refuses any other size, so for a
// settable property T has to be exactly the type that callers will write.
template <class T>
void InProcessCoreAudioHAL::setValue(Object& object, PropertyKey key, const T& value, bool settable) {
    setBytes(object, key, bytesOf(value), false, sizeof(T), settable);
}

template <class T>
void InProcessCoreAudioHAL::setArray(Object& object, PropertyKey key, const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    setBytes(object, key, std::move(bytes), true, sizeof(T), false);
}

// Collects the listeners touched by a change without calling them. The new value must already be
// stored, because the fallback test compares against it. A listener on volume element 5 of a
// stereo device does not match a change at element 0 directly, but lookup resolves element 5 to
// that same stored value, so it is told as well.
void InProcessCoreAudioHAL::changed(AudioObjectID object, AudioObjectPropertyAddress address,
                                    std::vector<Notification>& out) {
    // The value now stored at the address, which listeners of more specific
    // addresses read through the scope and element fallback.
    const Object* changedObject = find(object);
    // Stays null when the address holds nothing, as after removeProperty, and then only direct
    // matches are told.
    const PropertyValue* changedValue = nullptr;
    if (changedObject) {
        auto it = changedObject->properties.find({address.mSelector, address.mScope, address.mElement});
        if (it != changedObject->properties.end()) changedValue = &it->second;
    }
    for (const auto& listener : listeners_) {
        if (listener.object != object) continue;
        const bool direct = addressMatches(listener.address, address);
        const bool throughFallback = !direct && changedValue && listener.address.mSelector == address.mSelector &&
                                     lookup(*changedObject, listener.address) == changedValue;
        if (direct || throughFallback) {
            // A listener reached through the fallback is given the address it asked for. A direct
            // one gets the address that changed, which tells a wildcard listener what it was.
            out.push_back(Notification{listener.queue, listener.block, listener.registered,
                                       direct ? address : listener.address});
        }
    }
}

// Hands each notification to the listener's queue, or to the HAL's own queue when none was given.
// It runs after mutex_ has been released, which is why the notifications carry all they need and
// listeners_ is not read here.
void InProcessCoreAudioHAL::post(std::vector<Notification> notifications) {
    for (auto& notification : notifications) {
        CaptureFoundation::SerialQueue* queue = notification.queue ? notification.queue : notificationQueue_.get();
        if (!queue) continue;
        // The flag is tested when the block runs, not when it is queued, so a listener removed in
        // between is not called. The address is captured by value, and the pointer passed on is
        // valid for the length of the call only.
        queue->async([block = notification.block, registered = notification.registered, address = notification.address] {
            if (registered->load()) (*block)(1, &address);
        });
    }
}

// Recomputes the system object's lists from the tables and reports only what differs, so it can
// follow any change without causing needless notifications. It has to run after the tables and the
// default ids have been updated.
void InProcessCoreAudioHAL::refreshSystemLists(std::vector<Notification>& out) {
    Object& system = objects_.at(kAudioObjectSystemObject);
    auto update = [&](AudioObjectPropertySelector selector, std::vector<AudioObjectID> ids) {
        PropertyKey key{selector, kAudioObjectPropertyScopeGlobal, 0};
        std::vector<uint8_t> bytes(ids.size() * sizeof(AudioObjectID));
        if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
        auto it = system.properties.find(key);
        // Equal bytes end the update here, so adding a process reports the process list but not
        // the device and tap lists.
        if (it != system.properties.end() && it->second.bytes == bytes) return;
        setBytes(system, key, std::move(bytes), true, sizeof(AudioObjectID), false);
        changed(kAudioObjectSystemObject, {selector, kAudioObjectPropertyScopeGlobal, 0}, out);
    };
    auto updateDefault = [&](AudioObjectPropertySelector selector, AudioObjectID value) {
        PropertyKey key{selector, kAudioObjectPropertyScopeGlobal, 0};
        std::vector<uint8_t> bytes = bytesOf(value);
        auto it = system.properties.find(key);
        if (it != system.properties.end() && it->second.bytes == bytes) return;
        // Stored as settable, unlike the lists above, which is what lets
        // AudioObjectSetPropertyData accept a new default device.
        setBytes(system, key, std::move(bytes), false, sizeof(AudioObjectID), true);
        changed(kAudioObjectSystemObject, {selector, kAudioObjectPropertyScopeGlobal, 0}, out);
    };
    std::vector<AudioObjectID> deviceIDs;
    for (const auto& [id, device] : devices_) {
        // A killed device stays in both tables, so that reading from it still gives a bad-device
        // error, but it is left out of the list.
        if (find(id) && find(id)->alive) deviceIDs.push_back(id);
    }
    std::vector<AudioObjectID> processIDs;
    for (const auto& [id, process] : processes_) processIDs.push_back(id);
    std::vector<AudioObjectID> tapIDs;
    for (const auto& [id, tap] : taps_) tapIDs.push_back(id);
    update(kAudioHardwarePropertyDevices, deviceIDs);
    update(kAudioHardwarePropertyProcessObjectList, processIDs);
    update(kAudioHardwarePropertyTapList, tapIDs);
    updateDefault(kAudioHardwarePropertyDefaultInputDevice, defaultInput_);
    updateDefault(kAudioHardwarePropertyDefaultOutputDevice, defaultOutput_);
    updateDefault(kAudioHardwarePropertyDefaultSystemOutputDevice, defaultSystemOutput_);
}

// What a device's input hears: its own signal, or for an aggregate the
// mixdown of the processes its taps take.
void InProcessCoreAudioHAL::refreshEngineSources(DeviceState& device) {
    // Built in a local vector first, so cycleMutex is held for the swap only and a running engine
    // is not kept waiting while the tables are searched.
    std::vector<std::shared_ptr<const CoreAudioSignal>> sources;
    if (!device.isAggregate) {
        if (device.configuration.inputSignal) {
            sources.push_back(std::make_shared<const CoreAudioSignal>(device.configuration.inputSignal));
        }
    } else {
        for (AudioObjectID tapID : device.taps) {
            auto tap = taps_.find(tapID);
            if (tap == taps_.end()) continue;
            const auto& listed = tap->second->description.processes();
            for (const auto& [processID, process] : processes_) {
                const bool isListed = std::find(listed.begin(), listed.end(), processID) != listed.end();
                // An exclusive tap takes the processes it does not list. With processes 5 and 6
                // and a list of {5}, it takes 6, while an ordinary tap takes 5. A process taken by
                // two taps of one aggregate is added twice and so arrives with twice the
                // amplitude.
                const bool taken = tap->second->description.isExclusive() ? !isListed : isListed;
                if (taken && process->signal) sources.push_back(process->signal);
            }
        }
    }
    std::lock_guard lock(device.engine->cycleMutex);
    device.engine->sources = std::move(sources);
}

void InProcessCoreAudioHAL::refreshAllEngineSources() {
    // Covers all devices, because a process that comes or goes can affect an exclusive tap that
    // never named it.
    for (auto& [id, device] : devices_) refreshEngineSources(*device);
}

// Sizes the engine's buffers from the device's current 'sfmt' (input),
// 'fsiz' and output channels.
void InProcessCoreAudioHAL::configureEngineFormat(DeviceState& device) {
    Object* object = find(device.engine->deviceID);
    if (!object) return;
    AudioStreamBasicDescription format;
    // The property table wins over the configuration, so a format set after creation is used. A
    // value of an unexpected size, which setPropertyData can store, is passed over and not copied
    // into the struct.
    if (auto it = object->properties.find({kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0});
        it != object->properties.end() && it->second.bytes.size() == sizeof(format)) {
        std::memcpy(&format, it->second.bytes.data(), sizeof(format));
    }
    UInt32 frames = device.configuration.bufferFrameSize;
    if (auto it = object->properties.find({kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0});
        it != object->properties.end() && it->second.bytes.size() == sizeof(UInt32)) {
        std::memcpy(&frames, it->second.bytes.data(), sizeof(UInt32));
    }
    Float64 rate = device.configuration.nominalSampleRate;
    if (auto it = object->properties.find({kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0});
        it != object->properties.end() && it->second.bytes.size() == sizeof(Float64)) {
        std::memcpy(&rate, it->second.bytes.data(), sizeof(Float64));
    }
    // A cycle of zero frames would not move sampleTime, so the real-time loop would spin on a
    // deadline that stays in the past.
    if (frames == 0) frames = 1;
    Engine& engine = *device.engine;
    std::lock_guard lock(engine.cycleMutex);
    engine.inputFormat = format;
    engine.bufferFrames = frames;
    // The rate of the input stream comes first, since the sources are generated for that stream; a
    // device without input runs at its nominal rate.
    engine.sampleRate = format.mChannelsPerFrame > 0 && format.mSampleRate > 0 ? format.mSampleRate : rate;
    engine.outputChannels = device.configuration.outputChannels;
    const UInt32 channels = format.mChannelsPerFrame;
    const bool nonInterleaved = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    const UInt32 bytesPerSample = format.mBitsPerChannel / 8;
    if (channels > 0 && bytesPerSample > 0) {
        // Interleaved audio uses one buffer for all channels, non-interleaved audio one per
        // channel. For 512 frames of 32-bit stereo that is one buffer of 512 * 4 * 2 = 4096 bytes,
        // or two of 2048.
        const UInt32 buffers = nonInterleaved ? channels : 1;
        const UInt32 perBuffer = frames * bytesPerSample * (nonInterleaved ? 1 : channels);
        engine.input = std::make_unique<AudioBufferListStorage>(buffers, perBuffer, nonInterleaved ? 1 : channels);
    } else {
        engine.input.reset();
    }
    // Output is laid out as 4-byte samples in one interleaved buffer. A device without output
    // channels still has a list to pass to its procs, made for zero buffers.
    engine.output = engine.outputChannels > 0
                        ? std::make_unique<AudioBufferListStorage>(1, frames * 4 * engine.outputChannels, engine.outputChannels)
                        : std::make_unique<AudioBufferListStorage>(0);
    engine.mix.assign(static_cast<size_t>(frames) * std::max<UInt32>(channels, 1), 0.0f);
    engine.scratch.assign(engine.mix.size(), 0.0f);
}

// ---- Faults and the call log ----------------------------------------------

std::optional<OSStatus> InProcessCoreAudioHAL::enter(CoreAudioCall call, AudioObjectID object,
                                                     AudioObjectPropertySelector selector) {
    // Stays empty when no fault applies, and the caller then does its real work. A value means
    // that the caller records and returns it without touching the tables.
    std::optional<OSStatus> status;
    std::chrono::nanoseconds delay{0};
    std::shared_ptr<CoreAudioCallGate> gate;
    {
        std::lock_guard lock(mutex_);
        for (auto& fault : faults_) {
            // Faults are tried in the order they were injected and the first that fits is used. A
            // spent one, with 0 left, is skipped but kept; a negative count does not run out, as
            // only positive counts are lowered. With remaining at 2, the third matching call looks
            // past this fault to the next.
            if (fault.call != call || fault.remaining == 0) continue;
            if (fault.object && *fault.object != object) continue;
            if (fault.selector && *fault.selector != selector) continue;
            if (fault.remaining > 0) --fault.remaining;
            status = fault.status;
            delay = fault.delay;
            gate = fault.gate;
            break;
        }
    }
    // The delay and the gate come after mutex_ is released, so a slow or hanging call stalls its
    // own thread and the rest of the HAL stays usable.
    if (delay > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(delay);
    if (gate) gate->pass();
    return status;
}

// Returns the status it is given, so that a call can log and return in one statement. It locks
// mutex_ itself, and callers have left their own locked scope by then. Entries therefore stand in
// the order in which calls finished, not the order in which they began.
OSStatus InProcessCoreAudioHAL::record(CoreAudioCall call, AudioObjectID object, AudioObjectPropertySelector selector,
                                       OSStatus status) {
    std::lock_guard lock(mutex_);
    callLog_.push_back(CoreAudioCallRecord{call, object, selector, status});
    return status;
}

void InProcessCoreAudioHAL::injectFault(CoreAudioFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

// The fault is limited to a selector if one is given. A negative times keeps it in force until
// clearFaults.
void InProcessCoreAudioHAL::injectStatus(CoreAudioCall call, OSStatus status, int64_t times,
                                         std::optional<AudioObjectPropertySelector> selector) {
    CoreAudioFault fault;
    fault.call = call;
    fault.status = status;
    fault.remaining = times;
    fault.selector = selector;
    injectFault(std::move(fault));
}

// The gate is shared by the fault and the caller, and copied before the fault is moved away.
// Matching calls park in it until the caller releases it; after that, calls that still match this
// fault pass through without stopping.
std::shared_ptr<CoreAudioCallGate> InProcessCoreAudioHAL::hang(CoreAudioCall call, int64_t times) {
    CoreAudioFault fault;
    fault.call = call;
    fault.gate = std::make_shared<CoreAudioCallGate>();
    fault.remaining = times;
    auto gate = fault.gate;
    injectFault(std::move(fault));
    return gate;
}

// Calls already parked in a gate stay there: enter has taken its own reference to the gate, and
// only release lets them go.
void InProcessCoreAudioHAL::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<CoreAudioCallRecord> InProcessCoreAudioHAL::callLog() const {
    std::lock_guard lock(mutex_);
    return callLog_;
}

void InProcessCoreAudioHAL::clearCallLog() {
    std::lock_guard lock(mutex_);
    callLog_.clear();
}

// ---- Properties ---------------------------------------------------------

Boolean InProcessCoreAudioHAL::AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
    // A null argument is refused before enter, so it uses up no fault and leaves no entry in the
    // call log. The other calls treat null arguments the same way.
    if (!inAddress) return false;
    if (auto status = enter(CoreAudioCall::hasProperty, inObjectID, inAddress->mSelector)) {
        record(CoreAudioCall::hasProperty, inObjectID, inAddress->mSelector, *status);
        return false;
    }
    bool has = false;
    {
        std::lock_guard lock(mutex_);
        const Object* object = find(inObjectID);
        // The two translate selectors have no stored value, since their answer depends on the
        // qualifier. lookup would miss them, so they are named here.
        has = object && object->alive &&
              (lookup(*object, *inAddress) != nullptr ||
               (inObjectID == kAudioObjectSystemObject &&
                (inAddress->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject ||
                 inAddress->mSelector == kAudioHardwarePropertyTranslateUIDToDevice)));
    }
    record(CoreAudioCall::hasProperty, inObjectID, inAddress->mSelector, noErr);
    return has;
}

OSStatus InProcessCoreAudioHAL::AudioObjectIsPropertySettable(AudioObjectID inObjectID,
                                                              const AudioObjectPropertyAddress* inAddress,
                                                              Boolean* outIsSettable) {
    if (!inAddress || !outIsSettable) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::isPropertySettable, inObjectID, inAddress->mSelector)) {
        return record(CoreAudioCall::isPropertySettable, inObjectID, inAddress->mSelector, *status);
    }
    OSStatus status = noErr;
    {
        std::lock_guard lock(mutex_);
        const Object* object = find(inObjectID);
        if (!object || !object->alive) {
            status = kAudioHardwareBadObjectError;
        } else if (const PropertyValue* value = lookup(*object, *inAddress)) {
            *outIsSettable = value->settable;
        } else {
            status = kAudioHardwareUnknownPropertyError;
        }
    }
    return record(CoreAudioCall::isPropertySettable, inObjectID, inAddress->mSelector, status);
}

OSStatus InProcessCoreAudioHAL::AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                               const AudioObjectPropertyAddress* inAddress,
                                                               UInt32 inQualifierDataSize, const void* inQualifierData,
                                                               UInt32* outDataSize) {
    if (!inAddress || !outDataSize) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::getPropertyDataSize, inObjectID, inAddress->mSelector)) {
        return record(CoreAudioCall::getPropertyDataSize, inObjectID, inAddress->mSelector, *status);
    }
    (void)inQualifierDataSize;
    (void)inQualifierData;
    // For text the size reported is that of a pointer, as the platform hands strings out as a
    // CFStringRef. The text itself is read with AudioObjectGetPropertyString.
    OSStatus status = noErr;
    {
        std::lock_guard lock(mutex_);
        const Object* object = find(inObjectID);
        if (!object || !object->alive) {
            // A killed device is still in the table and gives a bad-device error; an id that is
            // not there at all gives a bad-object error.
            status = object && object->kind != Kind::process ? kAudioHardwareBadDeviceError : kAudioHardwareBadObjectError;
        } else if (inObjectID == kAudioObjectSystemObject &&
                   (inAddress->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject ||
                    inAddress->mSelector == kAudioHardwarePropertyTranslateUIDToDevice)) {
            *outDataSize = sizeof(AudioObjectID);
        } else if (const PropertyValue* value = lookup(*object, *inAddress)) {
            *outDataSize = value->text ? static_cast<UInt32>(sizeof(void*)) : static_cast<UInt32>(value->bytes.size());
        } else {
            status = kAudioHardwareUnknownPropertyError;
        }
    }
    return record(CoreAudioCall::getPropertyDataSize, inObjectID, inAddress->mSelector, status);
}

OSStatus InProcessCoreAudioHAL::AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                                           const AudioObjectPropertyAddress* inAddress,
                                                           UInt32 inQualifierDataSize, const void* inQualifierData,
                                                           UInt32* ioDataSize, void* outData) {
    // A null outData is accepted with a size of 0 only. The branches below that write check the
    // size first, so none of them writes through null.
    if (!inAddress || !ioDataSize || (!outData && *ioDataSize > 0)) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::getPropertyData, inObjectID, inAddress->mSelector)) {
        return record(CoreAudioCall::getPropertyData, inObjectID, inAddress->mSelector, *status);
    }
    OSStatus status = noErr;
    {
        std::lock_guard lock(mutex_);
        const Object* object = find(inObjectID);
        if (!object || !object->alive) {
            status = object && object->kind != Kind::process ? kAudioHardwareBadDeviceError : kAudioHardwareBadObjectError;
        } else if (inObjectID == kAudioObjectSystemObject &&
                   inAddress->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
            // Qualifier: the process id (pid_t).
            if (inQualifierDataSize != sizeof(int32_t) || !inQualifierData || *ioDataSize < sizeof(AudioObjectID)) {
                status = kAudioHardwareBadPropertySizeError;
            } else {
                int32_t pid = 0;
                std::memcpy(&pid, inQualifierData, sizeof(pid));
                // No match is not an error: the call succeeds and yields kAudioObjectUnknown.
                AudioObjectID found = kAudioObjectUnknown;
                for (const auto& [id, process] : processes_) {
                    if (process->configuration.pid == pid) {
                        found = id;
                        break;
                    }
                }
                std::memcpy(outData, &found, sizeof(found));
                *ioDataSize = sizeof(found);
            }
        } else if (inObjectID == kAudioObjectSystemObject &&
                   inAddress->mSelector == kAudioHardwarePropertyTranslateUIDToDevice) {
            // Qualifier: the UID's UTF-8 bytes.
            if (!inQualifierData || *ioDataSize < sizeof(AudioObjectID)) {
                status = kAudioHardwareBadPropertySizeError;
            } else {
                // The qualifier is taken with its exact length, so a terminating zero counted in
                // inQualifierDataSize would become part of the string and keep it from matching.
                std::string uid(static_cast<const char*>(inQualifierData), inQualifierDataSize);
                AudioObjectID found = kAudioObjectUnknown;
                for (const auto& [id, device] : devices_) {
                    const Object* deviceObject = find(id);
                    // Dead devices are passed over, so a uid that is used again finds the live
                    // device.
                    if (deviceObject && deviceObject->alive && device->configuration.uid == uid) {
                        found = id;
                        break;
                    }
                }
                std::memcpy(outData, &found, sizeof(found));
                *ioDataSize = sizeof(found);
            }
        } else if (const PropertyValue* value = lookup(*object, *inAddress)) {
            if (value->text) {
                status = kAudioHardwareBadPropertySizeError;  // read string properties as strings
            } else if (value->isArray) {
                const UInt32 element = value->elementSize == 0 ? 1 : value->elementSize;
                // Arrays are cut to whole elements. With room for 10 bytes and 4-byte ids, 10 / 4
                // * 4 = 8, so two ids of a longer list are copied and the size returned is 8. A
                // larger buffer gets just the stored size.
                const UInt32 fit = std::min<UInt32>(*ioDataSize / element * element, static_cast<UInt32>(value->bytes.size()));
                if (fit > 0) std::memcpy(outData, value->bytes.data(), fit);
                *ioDataSize = fit;
            } else if (*ioDataSize < value->bytes.size()) {
                // A single value is given whole or not at all.
                status = kAudioHardwareBadPropertySizeError;
            } else {
                if (!value->bytes.empty()) std::memcpy(outData, value->bytes.data(), value->bytes.size());
                *ioDataSize = static_cast<UInt32>(value->bytes.size());
            }
        } else {
            status = kAudioHardwareUnknownPropertyError;
        }
    }
    return record(CoreAudioCall::getPropertyData, inObjectID, inAddress->mSelector, status);
}

OSStatus InProcessCoreAudioHAL::AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                                           const AudioObjectPropertyAddress* inAddress,
                                                           UInt32 inQualifierDataSize, const void* inQualifierData,
                                                           UInt32 inDataSize, const void* inData) {
    (void)inQualifierDataSize;
    (void)inQualifierData;
    if (!inAddress || (!inData && inDataSize > 0)) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::setPropertyData, inObjectID, inAddress->mSelector)) {
        return record(CoreAudioCall::setPropertyData, inObjectID, inAddress->mSelector, *status);
    }
    OSStatus status = noErr;
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(inObjectID);
        // The value may have been found through the fallback, at an address other than the one
        // asked for. The checks and the write below apply to that stored entry.
        const PropertyValue* value = object && object->alive ? lookup(*object, *inAddress) : nullptr;
        if (!object || !object->alive) {
            status = kAudioHardwareBadObjectError;
        } else if (!value) {
            status = kAudioHardwareUnknownPropertyError;
        } else if (!value->settable) {
            status = kAudioHardwareIllegalOperationError;
        } else if (inDataSize != value->bytes.size()) {
            status = kAudioHardwareBadPropertySizeError;
        } else {
            std::vector<uint8_t> bytes(static_cast<const uint8_t*>(inData), static_cast<const uint8_t*>(inData) + inDataSize);
            if (inObjectID == kAudioObjectSystemObject) {
                AudioObjectID device = 0;
                std::memcpy(&device, bytes.data(), sizeof(device));
                auto deviceState = devices_.find(device);
                // The new default must be a live device. find cannot return null here, since a
                // device enters and leaves devices_ and objects_ together.
                if (deviceState == devices_.end() || !find(device)->alive) {
                    status = kAudioHardwareBadDeviceError;
                } else if (inAddress->mSelector == kAudioHardwarePropertyDefaultInputDevice) {
                    defaultInput_ = device;
                } else if (inAddress->mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
                    defaultOutput_ = device;
                } else if (inAddress->mSelector == kAudioHardwarePropertyDefaultSystemOutputDevice) {
                    defaultSystemOutput_ = device;
                }
                // The property itself is not written in this branch: refreshSystemLists sees that
                // the default id differs from the stored bytes, writes it and adds the
                // notification. Setting the current default again therefore tells no one.
                if (status == noErr) refreshSystemLists(notifications);
            } else {
                PropertyKey key{inAddress->mSelector, kAudioObjectPropertyScopeGlobal, 0};
                // Finds the key under which the value is really stored, so that a write through
                // the fallback changes and reports that entry and does not create a new one at the
                // address asked for.
                for (auto& [k, v] : object->properties) {
                    if (&v == value) key = k;
                }
                // Writing the value that is already there succeeds without a notification and
                // without touching the engine.
                if (object->properties.at(key).bytes != bytes) {
                    object->properties.at(key).bytes = bytes;
                    changed(inObjectID, {key.selector, key.scope, key.element}, notifications);
                    if (auto device = devices_.find(inObjectID); device != devices_.end()) {
                        if (key.selector == kAudioDevicePropertyNominalSampleRate) {
                            // The stream formats carry the rate as well, so both directions are
                            // brought in line and reported. Without this, configureEngineFormat,
                            // which prefers the rate of the input format, would keep the engine at
                            // the old one.
                            Float64 rate = 0;
                            std::memcpy(&rate, bytes.data(), sizeof(rate));
                            for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
                                auto format = object->properties.find({kAudioDevicePropertyStreamFormat, scope, 0});
                                if (format == object->properties.end()) continue;
                                AudioStreamBasicDescription description;
                                std::memcpy(&description, format->second.bytes.data(), sizeof(description));
                                description.mSampleRate = rate;
                                format->second.bytes = bytesOf(description);
                                changed(inObjectID, {kAudioDevicePropertyStreamFormat, scope, 0}, notifications);
                            }
                        }
                        configureEngineFormat(*device->second);
                    }
                }
            }
        }
    }
    post(std::move(notifications));
    return record(CoreAudioCall::setPropertyData, inObjectID, inAddress->mSelector, status);
}

OSStatus InProcessCoreAudioHAL::AudioObjectGetPropertyString(AudioObjectID inObjectID,
                                                             const AudioObjectPropertyAddress* inAddress,
                                                             std::string* outValue) {
    if (!inAddress || !outValue) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::getPropertyString, inObjectID, inAddress->mSelector)) {
        return record(CoreAudioCall::getPropertyString, inObjectID, inAddress->mSelector, *status);
    }
    OSStatus status = noErr;
    {
        std::lock_guard lock(mutex_);
        const Object* object = find(inObjectID);
        if (!object || !object->alive) {
            status = object && object->kind != Kind::process ? kAudioHardwareBadDeviceError : kAudioHardwareBadObjectError;
        } else if (const PropertyValue* value = lookup(*object, *inAddress)) {
            // The mirror of AudioObjectGetPropertyData: a binary value is refused here as text is
            // refused there, and the caller's string is left untouched on failure.
            if (value->text) {
                *outValue = *value->text;
            } else {
                status = kAudioHardwareBadPropertySizeError;
            }
        } else {
            status = kAudioHardwareUnknownPropertyError;
        }
    }
    return record(CoreAudioCall::getPropertyString, inObjectID, inAddress->mSelector, status);
}

// ---- Listeners ------------------------------------------------------------

OSStatus InProcessCoreAudioHAL::AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                                                    const AudioObjectPropertyAddress* inAddress,
                                                                    CaptureFoundation::SerialQueue* inQueue,
                                                                    AudioObjectPropertyListenerBlock inListener) {
    if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::addPropertyListener, inObjectID, inAddress->mSelector)) {
        return record(CoreAudioCall::addPropertyListener, inObjectID, inAddress->mSelector, *status);
    }
    OSStatus status = noErr;
    {
        std::lock_guard lock(mutex_);
        const Object* object = find(inObjectID);
        if (!object || !object->alive) {
            status = kAudioHardwareBadObjectError;
        } else {
            // The property need not exist yet. Duplicates are not looked for: the same block added
            // twice is called twice and must be removed twice. The queue is kept as a plain
            // pointer, so it has to outlive the registration. The new flag is shared with the
            // notifications made from this entry.
            listeners_.push_back(Listener{inObjectID, *inAddress, inQueue, std::move(inListener),
                                          std::make_shared<std::atomic<bool>>(true)});
        }
    }
    return record(CoreAudioCall::addPropertyListener, inObjectID, inAddress->mSelector, status);
}

OSStatus InProcessCoreAudioHAL::AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                                       const AudioObjectPropertyAddress* inAddress,
                                                                       CaptureFoundation::SerialQueue* inQueue,
                                                                       AudioObjectPropertyListenerBlock inListener) {
    if (!inAddress || !inListener) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::removePropertyListener, inObjectID, inAddress->mSelector)) {
        return record(CoreAudioCall::removePropertyListener, inObjectID, inAddress->mSelector, *status);
    }
    OSStatus status = kAudioHardwareIllegalOperationError;  // not registered
    {
        std::lock_guard lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
            // All four parts must be those given at registration. The block is compared as a
            // handle, so the same one has to be passed, not a new one with equal code.
            if (it->object == inObjectID && it->address == *inAddress && it->queue == inQueue &&
                it->block == inListener) {
                // Drops notifications that are queued but have not yet checked the flag. A call
                // already under way on the queue is not waited for.
                it->registered->store(false);
                listeners_.erase(it);
                status = noErr;
                break;
            }
        }
    }
    return record(CoreAudioCall::removePropertyListener, inObjectID, inAddress->mSelector, status);
}

int64_t InProcessCoreAudioHAL::listenerCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(listeners_.size());
}

// ---- Devices and processes --------------------------------------------------

AudioObjectID InProcessCoreAudioHAL::addDevice(CoreAudioDeviceConfiguration configuration) {
    std::vector<Notification> notifications;
    AudioObjectID id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextObjectID();
        Object object;
        object.id = id;
        object.kind = Kind::device;
        auto device = std::make_shared<DeviceState>();
        device->configuration = std::move(configuration);
        device->engine->deviceID = id;
        // Refers into the DeviceState and not to the parameter, which has been moved from.
        const auto& c = device->configuration;
        auto key = [](AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
            return PropertyKey{selector, scope, 0};
        };
        setValue(object, key(kAudioObjectPropertyClass), kAudioDeviceClassID);
        setText(object, key(kAudioObjectPropertyName), c.name);
        setText(object, key(kAudioObjectPropertyManufacturer), c.manufacturer);
        setText(object, key(kAudioDevicePropertyDeviceUID), c.uid);
        setText(object, key(kAudioDevicePropertyModelUID), c.modelUID.empty() ? c.uid + ":model" : c.modelUID);
        setValue(object, key(kAudioDevicePropertyTransportType), c.transportType);
        setValue(object, key(kAudioDevicePropertyDeviceIsAlive), UInt32{1});
        setValue(object, key(kAudioDevicePropertyDeviceIsRunning), UInt32{0});
        setValue(object, key(kAudioDevicePropertyDeviceIsRunningSomewhere), UInt32{0});
        setValue(object, key(kAudioDevicePropertyNominalSampleRate), c.nominalSampleRate, true);
        setValue(object, key(kAudioDevicePropertyBufferFrameSize), c.bufferFrameSize, true);
        auto addScope = [&](AudioObjectPropertyScope scope, UInt32 channels, UInt32 latency, UInt32 safety) {
            // A direction without channels gets none of these properties, so
            // AudioObjectHasProperty says no for its stream format.
            if (channels == 0) return;
            setValue(object, key(kAudioDevicePropertyStreamFormat, scope),
                     makeLinearPCMDescription(c.nominalSampleRate, channels, 32, true, true));
            AudioBufferList layout;
            layout.mNumberBuffers = 1;
            layout.mBuffers[0].mNumberChannels = channels;
            setValue(object, key(kAudioDevicePropertyStreamConfiguration, scope), layout);
            setValue(object, key(kAudioDevicePropertyLatency, scope), latency);
            setValue(object, key(kAudioDevicePropertySafetyOffset, scope), safety);
        };
        addScope(kAudioObjectPropertyScopeInput, c.inputChannels, c.inputLatencyFrames, c.inputSafetyOffsetFrames);
        addScope(kAudioObjectPropertyScopeOutput, c.outputChannels, c.outputLatencyFrames, c.outputSafetyOffsetFrames);
        // Element 0 is the main control and 1 to outputChannels are the channels, so a stereo
        // device gets elements 0, 1 and 2. Element 0 is also where lookup falls back to. The
        // channel test leaves input-only devices without these entries.
        for (UInt32 element = 0; c.outputChannels > 0 && element <= c.outputChannels; ++element) {
            const PropertyKey dataSource{kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput, element};
            const PropertyKey volume{kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element};
            const PropertyKey mute{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, element};
            if (c.outputDataSource) setValue(object, dataSource, *c.outputDataSource, true);
            if (c.outputVolumeControls) {
                setValue(object, volume, float{1.0f}, true);
                setValue(object, mute, UInt32{0}, true);
            }
        }
        // Object and device go into the tables before the calls below, which find them there by
        // id.
        objects_.emplace(id, std::move(object));
        devices_.emplace(id, device);
        configureEngineFormat(*device);
        refreshEngineSources(*device);
        refreshSystemLists(notifications);
    }
    post(std::move(notifications));
    return id;
}

// Simulates a device going away. Its property table stays, marked as not alive, so reads fail with
// a device error and not as an unknown id, while IO stops for good. A second call for the same
// device returns at once.
void InProcessCoreAudioHAL::killDevice(AudioObjectID deviceID) {
    std::vector<Notification> notifications;
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(deviceID);
        auto device = devices_.find(deviceID);
        if (!object || device == devices_.end() || !object->alive) return;
        setValue(*object, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}, UInt32{0});
        changed(deviceID, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}, notifications);
        // Has to precede refreshSystemLists, which builds the device list from live devices. The
        // cleared default ids are picked up by that same call.
        object->alive = false;
        engine = device->second->engine;
        if (defaultInput_ == deviceID) defaultInput_ = kAudioObjectUnknown;
        if (defaultOutput_ == deviceID) defaultOutput_ = kAudioObjectUnknown;
        if (defaultSystemOutput_ == deviceID) defaultSystemOutput_ = kAudioObjectUnknown;
        refreshSystemLists(notifications);
    }
    {
        // Waits for a running cycle to finish, unless this call comes from an IO proc in that
        // cycle. With started cleared no further proc is called, not even the remaining ones of
        // the current cycle.
        ControlLock lock(*engine, engine->cycleThread.load() == std::this_thread::get_id());
        engine->dead = true;
        for (auto& proc : engine->procs) proc->started = false;
    }
    stopEngineThread(*engine);
    // Outside an IO proc the real-time thread has been joined by now, so listeners hear of a
    // device that no longer calls its procs.
    post(std::move(notifications));
}

void InProcessCoreAudioHAL::setDefaultInputDevice(AudioObjectID device) {
    changeSystem([&] {
        defaultInput_ = device;
    });
}

void InProcessCoreAudioHAL::setDefaultOutputDevice(AudioObjectID device) {
    changeSystem([&] {
        defaultOutput_ = device;
    });
}

void InProcessCoreAudioHAL::setDefaultSystemOutputDevice(AudioObjectID device) {
    changeSystem([&] {
        defaultSystemOutput_ = device;
    });
}

// Acts as the device changing its own format, past the checks of AudioObjectSetPropertyData. A
// rate that differs from the nominal one is copied to the nominal rate and reported too, so a move
// from 48000 to 44100 is two changes, one for the format and one for the rate.
void InProcessCoreAudioHAL::setStreamFormat(AudioObjectID deviceID, AudioObjectPropertyScope scope,
                                            const AudioStreamBasicDescription& format) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(deviceID);
        auto device = devices_.find(deviceID);
        if (!object || device == devices_.end()) return;
        setValue(*object, {kAudioDevicePropertyStreamFormat, scope, 0}, format);
        changed(deviceID, {kAudioDevicePropertyStreamFormat, scope, 0}, notifications);
        Float64 oldRate = 0;
        auto rate = object->properties.find({kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0});
        if (rate != object->properties.end()) std::memcpy(&oldRate, rate->second.bytes.data(), sizeof(oldRate));
        if (oldRate != format.mSampleRate) {
            setValue(*object, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                     format.mSampleRate, true);
            changed(deviceID, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}, notifications);
        }
        // Comes after the properties are in place, since it reads format, buffer size and rate
        // back from the table.
        configureEngineFormat(*device->second);
    }
    post(std::move(notifications));
}

void InProcessCoreAudioHAL::setBufferFrameSize(AudioObjectID deviceID, UInt32 frames) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(deviceID);
        auto device = devices_.find(deviceID);
        if (!object || device == devices_.end()) return;
        setValue(*object, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0}, frames, true);
        changed(deviceID, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0}, notifications);
        // Takes cycleMutex to swap the buffers, so a running cycle finishes with the old size and
        // the next one starts with the new.
        configureEngineFormat(*device->second);
    }
    post(std::move(notifications));
}

void InProcessCoreAudioHAL::setStreamConfiguration(AudioObjectID deviceID, AudioObjectPropertyScope scope,
                                                   const std::vector<UInt32>& channelsPerStream) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(deviceID);
        if (!object || devices_.find(deviceID) == devices_.end()) return;
        // Leaves room for one AudioBuffer even if the list is empty, as AudioBufferList itself
        // declares one. With the 64-bit layout (buffers from offset 8, 16 bytes each), {2, 1}
        // takes 8 + 32 = 40 bytes, and {} takes 24 with a count of 0.
        const size_t buffers = std::max<size_t>(channelsPerStream.size(), 1);
        std::vector<uint8_t> bytes(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer), 0);
        const UInt32 count = static_cast<UInt32>(channelsPerStream.size());
        std::memcpy(bytes.data(), &count, sizeof(count));
        for (size_t index = 0; index < channelsPerStream.size(); ++index) {
            AudioBuffer buffer;
            buffer.mNumberChannels = channelsPerStream[index];
            std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers) + index * sizeof(AudioBuffer), &buffer,
                        sizeof(buffer));
        }
        // Only the property changes; the engine's input buffers follow the stream format, not this
        // list. It is stored as one value, so a reader must offer room for all of it.
        setBytes(*object, {kAudioDevicePropertyStreamConfiguration, scope, 0}, std::move(bytes), false, 0, false);
        changed(deviceID, {kAudioDevicePropertyStreamConfiguration, scope, 0}, notifications);
    }
    post(std::move(notifications));
}

void InProcessCoreAudioHAL::setProcessOutputDevices(AudioObjectID processID, const std::vector<AudioObjectID>& devices) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(processID);
        if (!object || processes_.find(processID) == processes_.end()) return;
        const PropertyKey key{kAudioProcessPropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
        setArray(*object, key, devices);
        changed(processID, {key.selector, key.scope, key.element}, notifications);
    }
    post(std::move(notifications));
}

AudioObjectID InProcessCoreAudioHAL::addProcess(CoreAudioProcessConfiguration configuration) {
    std::vector<Notification> notifications;
    AudioObjectID id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextObjectID();
        Object object;
        object.id = id;
        object.kind = Kind::process;
        auto process = std::make_shared<ProcessState>();
        process->configuration = std::move(configuration);
        // An empty function leaves signal null, so refreshEngineSources passes the process over.
        if (process->configuration.outputSignal) {
            process->signal = std::make_shared<const CoreAudioSignal>(process->configuration.outputSignal);
        }
        const auto& c = process->configuration;
        const auto global = kAudioObjectPropertyScopeGlobal;
        setValue(object, {kAudioObjectPropertyClass, global, 0}, kAudioProcessClassID);
        setValue(object, {kAudioProcessPropertyPID, global, 0}, c.pid);
        // Without a bundle identifier the property is absent, not empty, so a query for it gets an
        // unknown-property error.
        if (!c.bundleIdentifier.empty()) setText(object, {kAudioProcessPropertyBundleID, global, 0}, c.bundleIdentifier);
        setValue(object, {kAudioProcessPropertyIsRunning, global, 0}, UInt32{c.isRunningInput || c.isRunningOutput});
        setValue(object, {kAudioProcessPropertyIsRunningOutput, global, 0}, UInt32{c.isRunningOutput});
        setValue(object, {kAudioProcessPropertyIsRunningInput, global, 0}, UInt32{c.isRunningInput});
        setArray(object, {kAudioProcessPropertyDevices, global, 0}, std::vector<AudioObjectID>{});
        objects_.emplace(id, std::move(object));
        processes_.emplace(id, process);
        // A new process can be heard at once by exclusive taps, which take whatever they do not
        // list.
        refreshAllEngineSources();
        refreshSystemLists(notifications);
    }
    post(std::move(notifications));
    return id;
}

void InProcessCoreAudioHAL::removeProcess(AudioObjectID processID) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        // Tap descriptions may still name the id; it matches no process from now on.
        if (!processes_.erase(processID)) return;
        objects_.erase(processID);
        refreshAllEngineSources();
        refreshSystemLists(notifications);
    }
    post(std::move(notifications));
}

// Only the running flags change. Whether a tap hears the process depends on its signal alone, so
// silence has to come from setProcessOutputSignal.
void InProcessCoreAudioHAL::setProcessRunningOutput(AudioObjectID processID, bool isRunningOutput) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(processID);
        auto process = processes_.find(processID);
        if (!object || process == processes_.end()) return;
        process->second->configuration.isRunningOutput = isRunningOutput;
        const auto global = kAudioObjectPropertyScopeGlobal;
        setValue(*object, {kAudioProcessPropertyIsRunningOutput, global, 0}, UInt32{isRunningOutput});
        changed(processID, {kAudioProcessPropertyIsRunningOutput, global, 0}, notifications);
        const auto& c = process->second->configuration;
        // Worked out after the new output state is in the configuration: a process that still runs
        // input stays at 1 when its output stops.
        setValue(*object, {kAudioProcessPropertyIsRunning, global, 0}, UInt32{c.isRunningInput || c.isRunningOutput});
        changed(processID, {kAudioProcessPropertyIsRunning, global, 0}, notifications);
    }
    post(std::move(notifications));
}

void InProcessCoreAudioHAL::setProcessOutputSignal(AudioObjectID processID, CoreAudioSignal signal) {
    std::lock_guard lock(mutex_);
    auto process = processes_.find(processID);
    if (process == processes_.end()) return;
    // An empty function means silence. Engines hold the old signal until the refresh below
    // replaces their sources, so a cycle in progress keeps a valid one.
    process->second->signal = signal ? std::make_shared<const CoreAudioSignal>(std::move(signal)) : nullptr;
    refreshAllEngineSources();
}

// Writes any property of an existing object, creating it if needed, past the checks for size,
// settability and liveness that AudioObjectSetPropertyData makes, and reports it even if the bytes
// are the same. The value is not marked as an array, so a read with too small a buffer fails.
void InProcessCoreAudioHAL::setPropertyData(AudioObjectID objectID, AudioObjectPropertyAddress address,
                                            std::vector<uint8_t> bytes, bool settable) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(objectID);
        if (!object) return;
        setBytes(*object, {address.mSelector, address.mScope, address.mElement}, std::move(bytes), false, 0, settable);
        changed(objectID, address, notifications);
        // The property written may be one the engine is sized from, so a device is configured
        // afresh each time.
        if (auto device = devices_.find(objectID); device != devices_.end()) configureEngineFormat(*device->second);
    }
    post(std::move(notifications));
}

// An entry that held bytes becomes text, after which AudioObjectGetPropertyData refuses it.
void InProcessCoreAudioHAL::setPropertyString(AudioObjectID objectID, AudioObjectPropertyAddress address, std::string value) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(objectID);
        if (!object) return;
        setText(*object, {address.mSelector, address.mScope, address.mElement}, std::move(value));
        changed(objectID, address, notifications);
    }
    post(std::move(notifications));
}

// lookup may still answer from a less specific entry afterwards: with volume element 1 removed, a
// query for it gets element 0.
void InProcessCoreAudioHAL::removeProperty(AudioObjectID objectID, AudioObjectPropertyAddress address) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        Object* object = find(objectID);
        if (!object) return;
        object->properties.erase({address.mSelector, address.mScope, address.mElement});
        changed(objectID, address, notifications);
    }
    post(std::move(notifications));
}

// Reports a change without making one, for instance for an event that has no stored value; then
// only listeners that match the address directly are found.
void InProcessCoreAudioHAL::notifyPropertyChanged(AudioObjectID objectID, AudioObjectPropertyAddress address) {
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        changed(objectID, address, notifications);
    }
    post(std::move(notifications));
}

// Decides the format of taps created from now on; existing taps keep theirs. An empty value goes
// back to the format worked out from the default output.
void InProcessCoreAudioHAL::setProcessTapFormat(std::optional<AudioStreamBasicDescription> format) {
    std::lock_guard lock(mutex_);
    tapFormat_ = format;
}

// Applies to aggregates created later. An override with channels also gives an input stream to an
// aggregate without taps, whose format would otherwise have none.
void InProcessCoreAudioHAL::setAggregateStreamFormat(std::optional<AudioStreamBasicDescription> format) {
    std::lock_guard lock(mutex_);
    aggregateFormat_ = format;
}

void InProcessCoreAudioHAL::setAggregateBufferFrameSize(UInt32 frames) {
    std::lock_guard lock(mutex_);
    aggregateBufferFrameSize_ = frames;
}

// Looked at when a tap is created or a device is started, so a device that is already running is
// not affected.
void InProcessCoreAudioHAL::setProcessTapPermission(CoreAudioProcessTapPermission permission) {
    std::lock_guard lock(mutex_);
    permission_ = permission;
}

void InProcessCoreAudioHAL::setSymbolAvailable(std::string_view name, bool available) {
    std::lock_guard lock(mutex_);
    if (available) {
        // Searched with the string_view and then erased by iterator, as erasing by a key of
        // another type needs C++23.
        auto it = unavailableSymbols_.find(name);
        if (it != unavailableSymbols_.end()) unavailableSymbols_.erase(it);
    } else {
        unavailableSymbols_.emplace(name);
    }
}

std::optional<CoreAudioSymbol> InProcessCoreAudioHAL::lookupSymbol(std::string_view name) {
    {
        std::lock_guard lock(mutex_);
        // Availability is decided at lookup only: a function fetched earlier goes on working after
        // its name is switched off.
        if (unavailableSymbols_.count(name)) return std::nullopt;
    }
    // The functions returned hold a plain pointer to this HAL and must not be called after it is
    // gone. They lead to the same methods as direct calls, so faults and the call log apply to
    // them too.
    if (name == kAudioHardwareCreateProcessTapSymbol) {
        return CoreAudioSymbol{AudioHardwareCreateProcessTapFunction(
            [this](const CATapDescription* description, AudioObjectID* tapID) {
                return AudioHardwareCreateProcessTap(description, tapID);
            })};
    }
    if (name == kAudioHardwareDestroyProcessTapSymbol) {
        return CoreAudioSymbol{AudioHardwareDestroyProcessTapFunction(
            [this](AudioObjectID tapID) { return AudioHardwareDestroyProcessTap(tapID); })};
    }
    return std::nullopt;
}

// ---- Process taps -----------------------------------------------------------

OSStatus InProcessCoreAudioHAL::AudioHardwareCreateProcessTap(const CATapDescription* inDescription,
                                                              AudioObjectID* outTapID) {
    if (!inDescription || !outTapID) return kAudioHardwareIllegalOperationError;
    // Matched against the system object, as the tap has no id yet, so a fault limited to another
    // object does not fire here. The log entry carries the new id instead, or kAudioObjectUnknown
    // on failure.
    if (auto status = enter(CoreAudioCall::createProcessTap, kAudioObjectSystemObject, 0)) {
        return record(CoreAudioCall::createProcessTap, kAudioObjectUnknown, 0, *status);
    }
    OSStatus status = noErr;
    AudioObjectID id = kAudioObjectUnknown;
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        if (permission_ == CoreAudioProcessTapPermission::deniedAtCreation) {
            status = kAudioDevicePermissionsError;
        } else if (!inDescription->isExclusive() &&
                   std::any_of(inDescription->processes().begin(), inDescription->processes().end(),
                               [&](AudioObjectID process) { return !processes_.count(process); })) {
            // An ordinary tap must name existing processes. An exclusive one may list unknown ids,
            // since there they are exclusions that match nothing.
            status = kAudioHardwareBadObjectError;
        } else {
            AudioStreamBasicDescription format;
            if (tapFormat_) {
                format = *tapFormat_;
            } else {
                // Kept when there is no default output device, for example after killDevice on it.
                Float64 rate = 48000;
                if (auto output = devices_.find(defaultOutput_); output != devices_.end()) {
                    rate = output->second->configuration.nominalSampleRate;
                }
                format = makeLinearPCMDescription(rate, inDescription->isMono() ? 1 : 2, 32, true, true);
            }
            id = nextObjectID();
            Object object;
            object.id = id;
            object.kind = Kind::tap;
            const auto global = kAudioObjectPropertyScopeGlobal;
            setValue(object, {kAudioObjectPropertyClass, global, 0}, kAudioTapClassID);
            setText(object, {kAudioTapPropertyUID, global, 0}, inDescription->uuidString());
            setText(object, {kAudioObjectPropertyName, global, 0}, inDescription->name());
            setValue(object, {kAudioTapPropertyFormat, global, 0}, format);
            objects_.emplace(id, std::move(object));
            // No engine needs a refresh here: a tap is heard only through an aggregate, and an
            // aggregate picks its taps by uid when it is created.
            taps_.emplace(id, std::make_shared<TapState>(TapState{*inDescription, format}));
            refreshSystemLists(notifications);
            *outTapID = id;
        }
    }
    post(std::move(notifications));
    return record(CoreAudioCall::createProcessTap, id, 0, status);
}

OSStatus InProcessCoreAudioHAL::AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
    if (auto status = enter(CoreAudioCall::destroyProcessTap, inTapID, 0)) {
        return record(CoreAudioCall::destroyProcessTap, inTapID, 0, *status);
    }
    OSStatus status = noErr;
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        if (!taps_.erase(inTapID)) {
            status = kAudioHardwareBadObjectError;
        } else {
            objects_.erase(inTapID);
            // Aggregates that list the tap keep running without its share of the sound, because
            // refreshEngineSources no longer finds it.
            refreshAllEngineSources();
            refreshSystemLists(notifications);
        }
    }
    post(std::move(notifications));
    return record(CoreAudioCall::destroyProcessTap, inTapID, 0, status);
}

std::vector<CoreAudioTapInfo> InProcessCoreAudioHAL::processTaps() const {
    std::lock_guard lock(mutex_);
    std::vector<CoreAudioTapInfo> result;
    for (const auto& [id, tap] : taps_) result.push_back(CoreAudioTapInfo{id, tap->description, tap->format});
    return result;
}

// ---- Aggregate devices --------------------------------------------------------

OSStatus InProcessCoreAudioHAL::AudioHardwareCreateAggregateDevice(const CFDictionary& inDescription,
                                                                   AudioObjectID* outDeviceID) {
    if (!outDeviceID) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::createAggregateDevice, kAudioObjectSystemObject, 0)) {
        return record(CoreAudioCall::createAggregateDevice, kAudioObjectUnknown, 0, *status);
    }
    OSStatus status = noErr;
    AudioObjectID id = kAudioObjectUnknown;
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        const std::string* uid = inDescription.string(kAudioAggregateDeviceUIDKey);
        const std::string* name = inDescription.string(kAudioAggregateDeviceNameKey);
        const CFArray* subDevices = inDescription.array(kAudioAggregateDeviceSubDeviceListKey);
        const CFArray* tapList = inDescription.array(kAudioAggregateDeviceTapListKey);
        std::vector<AudioObjectID> tapIDs;
        if (!uid || uid->empty()) {
            status = kAudioHardwareIllegalOperationError;
        } else if (std::any_of(devices_.begin(), devices_.end(), [&](const auto& entry) {
                       const Object* object = find(entry.first);
                       // Uids have to be unique among live devices only, so the uid of a killed
                       // device may be used again.
                       return object && object->alive && entry.second->configuration.uid == *uid;
                   })) {
            status = kAudioHardwareIllegalOperationError;
        } else if (subDevices && !subDevices->empty()) {
            // Aggregates made of other devices are not simulated; only taps can feed one.
            status = kAudioHardwareUnsupportedOperationError;
        } else if (tapList) {
            // Each entry must be a dictionary with the uid of an existing tap. The first that is
            // not ends the call with an error before anything is stored, so a failed creation
            // leaves no trace in the tables.
            for (const CFPropertyList& entry : *tapList) {
                const CFDictionary* subTap = entry.get<CFDictionary>();
                const std::string* tapUID = subTap ? subTap->string(kAudioSubTapUIDKey) : nullptr;
                auto tap = tapUID ? std::find_if(taps_.begin(), taps_.end(),
                                                 [&](const auto& t) { return t.second->description.uuidString() == *tapUID; })
                                  : taps_.end();
                if (tap == taps_.end()) {
                    status = kAudioHardwareBadObjectError;
                    break;
                }
                tapIDs.push_back(tap->first);
            }
        }
        if (status == noErr) {
            AudioStreamBasicDescription format;
            if (aggregateFormat_) {
                format = *aggregateFormat_;
            } else if (!tapIDs.empty()) {
                // The first tap sets the format of the whole aggregate. The engine asks every
                // source for that rate and channel count, so the other taps need no conversion.
                format = taps_.at(tapIDs.front())->format;
            }
            id = nextObjectID();
            auto device = std::make_shared<DeviceState>();
            device->isAggregate = true;
            device->description = inDescription;
            device->taps = tapIDs;
            device->engine->deviceID = id;
            device->configuration.uid = *uid;
            device->configuration.name = name ? *name : std::string();
            device->configuration.transportType = kAudioDeviceTransportTypeAggregate;
            device->configuration.inputChannels = format.mChannelsPerFrame;
            device->configuration.outputChannels = 0;
            // An aggregate without taps or override has no rate of its own; 48000 gives its cycles
            // a length.
            device->configuration.nominalSampleRate = format.mSampleRate > 0 ? format.mSampleRate : 48000;
            device->configuration.bufferFrameSize = aggregateBufferFrameSize_;
            Object object;
            object.id = id;
            object.kind = Kind::aggregate;
            const auto global = kAudioObjectPropertyScopeGlobal;
            const auto& c = device->configuration;
            setValue(object, {kAudioObjectPropertyClass, global, 0}, kAudioAggregateDeviceClassID);
            setText(object, {kAudioObjectPropertyName, global, 0}, c.name);
            setText(object, {kAudioDevicePropertyDeviceUID, global, 0}, c.uid);
            setValue(object, {kAudioDevicePropertyTransportType, global, 0}, c.transportType);
            setValue(object, {kAudioDevicePropertyDeviceIsAlive, global, 0}, UInt32{1});
            setValue(object, {kAudioDevicePropertyDeviceIsRunning, global, 0}, UInt32{0});
            setValue(object, {kAudioDevicePropertyNominalSampleRate, global, 0}, c.nominalSampleRate, true);
            setValue(object, {kAudioDevicePropertyBufferFrameSize, global, 0}, c.bufferFrameSize, true);
            // An explicit override is published even if it has no channels; otherwise a device
            // without input has no stream format at all.
            if (format.mChannelsPerFrame > 0 || aggregateFormat_) {
                setValue(object, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0}, format);
            }
            objects_.emplace(id, std::move(object));
            devices_.emplace(id, device);
            configureEngineFormat(*device);
            refreshEngineSources(*device);
            refreshSystemLists(notifications);
            *outDeviceID = id;
        }
    }
    post(std::move(notifications));
    return record(CoreAudioCall::createAggregateDevice, id, 0, status);
}

OSStatus InProcessCoreAudioHAL::AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
    if (auto status = enter(CoreAudioCall::destroyAggregateDevice, inDeviceID, 0)) {
        return record(CoreAudioCall::destroyAggregateDevice, inDeviceID, 0, *status);
    }
    OSStatus status = noErr;
    std::shared_ptr<Engine> engine;
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(inDeviceID);
        // Being alive is not asked for: a killed aggregate is still in devices_ and can be removed
        // here.
        if (device == devices_.end() || !device->second->isAggregate) {
            status = kAudioHardwareBadDeviceError;
        } else {
            engine = device->second->engine;
            devices_.erase(device);
            objects_.erase(inDeviceID);
            // Listeners go with the device, and their flags are cleared so that notifications
            // still queued for it are dropped. killDevice keeps them, as there the object stays.
            std::erase_if(listeners_, [&](const Listener& listener) {
                if (listener.object != inDeviceID) return false;
                listener.registered->store(false);
                return true;
            });
            refreshSystemLists(notifications);
        }
    }
    // Done after mutex_ is released, as stopping waits for the IO thread, whose proc may need
    // mutex_ for a call of its own.
    if (engine) {
        {
            std::lock_guard lock(engine->cycleMutex);
            engine->dead = true;
            for (auto& proc : engine->procs) proc->started = false;
        }
        stopEngineThread(*engine);
    }
    post(std::move(notifications));
    return record(CoreAudioCall::destroyAggregateDevice, inDeviceID, 0, status);
}

std::vector<CoreAudioAggregateInfo> InProcessCoreAudioHAL::aggregateDevices() const {
    std::lock_guard lock(mutex_);
    std::vector<CoreAudioAggregateInfo> result;
    // Killed aggregates are listed until they are destroyed, unlike in devices().
    for (const auto& [id, device] : devices_) {
        if (device->isAggregate) result.push_back(CoreAudioAggregateInfo{id, device->description});
    }
    return result;
}

std::vector<AudioObjectID> InProcessCoreAudioHAL::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<AudioObjectID> result;
    for (const auto& [id, device] : devices_) {
        const Object* object = find(id);
        if (object && object->alive) result.push_back(id);
    }
    return result;
}

bool InProcessCoreAudioHAL::objectExists(AudioObjectID object) const {
    std::lock_guard lock(mutex_);
    const Object* found = find(object);
    return found && found->alive;
}

// ---- IO procedures --------------------------------------------------------------

OSStatus InProcessCoreAudioHAL::AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                                          void* inClientData, AudioDeviceIOProcID* outIOProcID) {
    if (!inProc || !outIOProcID) return kAudioHardwareIllegalOperationError;
    if (auto status = enter(CoreAudioCall::createIOProcID, inDevice, 0)) {
        return record(CoreAudioCall::createIOProcID, inDevice, 0, *status);
    }
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(inDevice);
        const Object* object = find(inDevice);
        // Taken out under mutex_ and used after it is released; the shared pointer keeps the
        // engine valid if the device is destroyed in between.
        if (device != devices_.end() && object && object->alive) engine = device->second->engine;
    }
    if (!engine) return record(CoreAudioCall::createIOProcID, inDevice, 0, kAudioHardwareBadDeviceError);
    {
        std::lock_guard lock(engine->cycleMutex);
        auto entry = std::make_unique<IOProcEntry>();
        entry->proc = inProc;
        entry->clientData = inClientData;
        *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(entry.get());
        engine->procs.push_back(std::move(entry));
    }
    return record(CoreAudioCall::createIOProcID, inDevice, 0, noErr);
}

OSStatus InProcessCoreAudioHAL::AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    if (auto status = enter(CoreAudioCall::destroyIOProcID, inDevice, 0)) {
        return record(CoreAudioCall::destroyIOProcID, inDevice, 0, *status);
    }
    std::shared_ptr<Engine> engine = engineOf(inDevice);
    if (!engine) return record(CoreAudioCall::destroyIOProcID, inDevice, 0, kAudioHardwareBadDeviceError);
    // True when this call comes from an IO proc of the same device. The list must then not shrink
    // and the thread must not be joined, as both are in use further up the stack.
    const bool onCycleThread = engine->cycleThread.load() == std::this_thread::get_id();
    OSStatus status = kAudioHardwareIllegalOperationError;
    bool stopThread = false;
    {
        // Once another thread holds this lock no cycle is running, so after a successful return
        // the proc is not called again and its client data can be freed.
        ControlLock lock(*engine, onCycleThread);
        for (auto it = engine->procs.begin(); it != engine->procs.end(); ++it) {
            if (reinterpret_cast<AudioDeviceIOProcID>(it->get()) != inIOProcID || (*it)->destroyed) continue;
            (*it)->started = false;
            if (onCycleThread) {
                (*it)->destroyed = true;  // erased once the cycle has finished with the list
            } else {
                engine->procs.erase(it);
            }
            status = noErr;
            break;
        }
        const bool anyStarted = std::any_of(engine->procs.begin(), engine->procs.end(),
                                            [](const auto& proc) { return proc->started; });
        // The last started proc ends the run. active is lowered under the lock and the IO thread
        // woken, so that it leaves its wait at once and not at the next deadline.
        if (!anyStarted && engine->active) {
            engine->active = false;
            stopThread = true;
            engine->wake.notify_all();
        }
    }
    // From an IO proc the thread ends by itself after this cycle, and a later start or
    // stopEngineThread joins it.
    if (stopThread && !onCycleThread) stopEngineThread(*engine);
    return record(CoreAudioCall::destroyIOProcID, inDevice, 0, status);
}

OSStatus InProcessCoreAudioHAL::AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    if (auto status = enter(CoreAudioCall::deviceStart, inDevice, 0)) {
        return record(CoreAudioCall::deviceStart, inDevice, 0, *status);
    }
    std::shared_ptr<Engine> engine;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(inDevice);
        const Object* object = find(inDevice);
        if (device != devices_.end() && object && object->alive) {
            engine = device->second->engine;
            // This kind of refusal shows at start, and only for devices with taps; others start as
            // usual.
            refused = permission_ == CoreAudioProcessTapPermission::deniedAtStart && !device->second->taps.empty();
        }
    }
    if (!engine) return record(CoreAudioCall::deviceStart, inDevice, 0, kAudioHardwareBadDeviceError);
    if (refused) return record(CoreAudioCall::deviceStart, inDevice, 0, kAudioDevicePermissionsError);
    OSStatus status = kAudioHardwareIllegalOperationError;
    std::thread previous;
    {
        std::lock_guard lock(engine->cycleMutex);
        for (auto& proc : engine->procs) {
            // The id is compared as an address and not followed, so an unknown one just ends in
            // the illegal-operation status.
            if (reinterpret_cast<AudioDeviceIOProcID>(proc.get()) == inProcID && !proc->destroyed) {
                proc->started = true;
                status = noErr;
            }
        }
        // The first started proc begins a run. A proc started while the engine is active joins at
        // the next cycle, and sample time and cycle count go on.
        if (status == noErr && !engine->active && !engine->dead) {
            engine->active = true;
            // Tells an old thread to end even though active is true again. A thread whose run was
            // stopped from its own IO proc, and which has not yet noticed, would otherwise carry
            // on next to the new one.
            ++engine->runGeneration;
            engine->sampleTime = 0;
            engine->cycles = 0;
            engine->hostBase = coreAudioHostTicksNow();
            // Under the other clock there is no thread, and cycles run only when runIOCycles is
            // called.
            if (clock_ == CoreAudioIOClock::realTime) {
                if (engine->thread.joinable()) previous = std::move(engine->thread);
                // The lambda owns a reference to the engine but only a plain pointer to the HAL,
                // which is why the destructor has to stop the engines before it returns.
                engine->thread = std::thread([this, engine, generation = engine->runGeneration] {
                    runRealTime(engine, generation);
                });
            }
            engine->wake.notify_all();
        }
    }
    // The thread of an earlier run, which ends once it sees the new generation.
    if (previous.joinable() && previous.get_id() != std::this_thread::get_id()) {
        // Joined after cycleMutex is released, since the old thread needs that mutex to see that
        // its run is over.
        previous.join();
    } else if (previous.joinable()) {
        previous.detach();
    }
    if (status == noErr) {
        std::vector<Notification> notifications;
        {
            std::lock_guard lock(mutex_);
            if (Object* object = find(inDevice)) {
                setValue(*object, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0}, UInt32{1});
                changed(inDevice, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0}, notifications);
            }
        }
        post(std::move(notifications));
    }
    return record(CoreAudioCall::deviceStart, inDevice, 0, status);
}

OSStatus InProcessCoreAudioHAL::AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    if (auto status = enter(CoreAudioCall::deviceStop, inDevice, 0)) {
        return record(CoreAudioCall::deviceStop, inDevice, 0, *status);
    }
    std::shared_ptr<Engine> engine = engineOf(inDevice);
    if (!engine) return record(CoreAudioCall::deviceStop, inDevice, 0, kAudioHardwareBadDeviceError);
    const bool onCycleThread = engine->cycleThread.load() == std::this_thread::get_id();
    OSStatus status = kAudioHardwareIllegalOperationError;
    bool stopThread = false;
    {
        // A stop from another thread waits for the running cycle, so the proc is not called after
        // the return unless it is started again. From inside the cycle, the cleared flag takes
        // effect at once if the proc has not been reached yet.
        ControlLock lock(*engine, onCycleThread);
        for (auto& proc : engine->procs) {
            if (reinterpret_cast<AudioDeviceIOProcID>(proc.get()) == inProcID && !proc->destroyed) {
                proc->started = false;
                status = noErr;
            }
        }
        const bool anyStarted = std::any_of(engine->procs.begin(), engine->procs.end(),
                                            [](const auto& proc) { return proc->started; });
        if (!anyStarted && engine->active) {
            engine->active = false;
            stopThread = true;
            engine->wake.notify_all();
        }
    }
    if (stopThread && !onCycleThread) stopEngineThread(*engine);
    // The running property drops only when the last proc stops: with two procs started, the first
    // stop leaves it at 1 and tells no one.
    if (stopThread) {
        std::vector<Notification> notifications;
        {
            std::lock_guard lock(mutex_);
            if (Object* object = find(inDevice)) {
                setValue(*object, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0}, UInt32{0});
                changed(inDevice, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0}, notifications);
            }
        }
        post(std::move(notifications));
    }
    return record(CoreAudioCall::deviceStop, inDevice, 0, status);
}

// Finds killed devices as well, so their procs can still be stopped and destroyed.
std::shared_ptr<InProcessCoreAudioHAL::Engine> InProcessCoreAudioHAL::engineOf(AudioObjectID device) const {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    return found == devices_.end() ? nullptr : found->second->engine;
}

int64_t InProcessCoreAudioHAL::ioProcCount(AudioObjectID device) const {
    std::shared_ptr<Engine> engine = engineOf(device);
    if (!engine) return 0;
    std::lock_guard lock(engine->cycleMutex);
    return std::count_if(engine->procs.begin(), engine->procs.end(), [](const auto& p) { return !p->destroyed; });
}

int64_t InProcessCoreAudioHAL::runningIOProcCount(AudioObjectID device) const {
    std::shared_ptr<Engine> engine = engineOf(device);
    if (!engine) return 0;
    std::lock_guard lock(engine->cycleMutex);
    return std::count_if(engine->procs.begin(), engine->procs.end(), [](const auto& p) { return p->started; });
}

// Cycles run since the latest start. Skipped ones are not counted, and the number stays readable
// after a stop.
int64_t InProcessCoreAudioHAL::ioCycleCount(AudioObjectID device) const {
    std::shared_ptr<Engine> engine = engineOf(device);
    if (!engine) return 0;
    std::lock_guard lock(engine->cycleMutex);
    return engine->cycles;
}

// Tells overload listeners and makes the next cycle jump ahead. With 512-frame buffers at sample
// time 1024, a skip of 2 puts the next cycle at 1024 + 2 * 512 = 2048. Several calls before that
// cycle add up.
void InProcessCoreAudioHAL::injectOverload(AudioObjectID deviceID, UInt32 skippedCycles) {
    std::shared_ptr<Engine> engine;
    std::vector<Notification> notifications;
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(deviceID);
        if (device == devices_.end()) return;
        engine = device->second->engine;
        changed(deviceID, {kAudioDevicePropertyProcessorOverload, kAudioObjectPropertyScopeGlobal, 0}, notifications);
    }
    {
        std::lock_guard lock(engine->cycleMutex);
        engine->pendingSkip += skippedCycles;
    }
    post(std::move(notifications));
}

// Says which fields of the input time stamp are valid, for example to imitate a device without
// host time; the fields themselves are still filled in. The setting lasts across stops and starts.
void InProcessCoreAudioHAL::setInputTimeStampFlags(AudioObjectID deviceID, UInt32 flags) {
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(deviceID);
        if (device == devices_.end()) return;
        engine = device->second->engine;
    }
    std::lock_guard lock(engine->cycleMutex);
    engine->timeStampFlags = flags;
}

// Runs up to count cycles on the calling thread and returns how many took place. If a proc stops
// the device in the third of ten, the check before the fourth ends the loop and 3 is returned. An
// engine that is not started gives 0.
int64_t InProcessCoreAudioHAL::runIOCycles(AudioObjectID deviceID, int64_t count) {
    std::shared_ptr<Engine> engine;
    {
        std::lock_guard lock(mutex_);
        auto device = devices_.find(deviceID);
        if (device == devices_.end()) return 0;
        engine = device->second->engine;
    }
    int64_t ran = 0;
    for (int64_t i = 0; i < count; ++i) {
        // Locked anew for each cycle, so a control call from another thread can get in between two
        // of them.
        std::lock_guard lock(engine->cycleMutex);
        if (!engine->active || engine->dead) break;
        runCycle(*engine, true);
        ++ran;
    }
    return ran;
}

// ---- The IO thread ------------------------------------------------------------

void InProcessCoreAudioHAL::stopEngineThread(Engine& engine) {
    // Receives the engine's thread under the lock and is joined after it, because the IO thread
    // must get cycleMutex to notice the end. A second caller then finds nothing left to join.
    std::thread thread;
    {
        ControlLock lock(engine, engine.cycleThread.load() == std::this_thread::get_id());
        engine.active = false;
        engine.wake.notify_all();
        // On the IO thread itself the handle stays in the engine, since a thread cannot join
        // itself.
        if (engine.thread.joinable() && engine.thread.get_id() != std::this_thread::get_id()) {
            thread = std::move(engine.thread);
        }
    }
    if (thread.joinable()) thread.join();
}

void InProcessCoreAudioHAL::runRealTime(std::shared_ptr<Engine> engine, uint64_t generation) {
    pthread_setname_np(pthread_self(), "coreaudio-io");
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Real-time priority where the process may have it; otherwise an ordinary thread.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    // Held for the whole loop, except while waiting for a deadline or stepping aside for a control
    // call.
    std::unique_lock lock(engine->cycleMutex);
    // All three are needed: active falls on a stop, dead is set on removal, and the generation
    // moves when a new run has begun before this thread noticed the stop.
    auto running = [&] { return engine->active && !engine->dead && engine->runGeneration == generation; };
    while (running()) {
        // A cycle is due when its last frame would have been captured. At sample time 0 with 512
        // frames at 48000 Hz that is 10666667 ns after hostBase; with one skipped cycle pending it
        // is 21333333 ns. Deadlines are computed from the start of the run, so rounding and late
        // wake-ups do not add up.
        const uint64_t due = engine->hostBase +
                             hostTicksForFrames(engine->sampleTime + engine->pendingSkip * engine->bufferFrames +
                                                    engine->bufferFrames,
                                                engine->sampleRate);
        // Takes host ticks as nanoseconds of steady_clock, so hostBase has to be a reading on that
        // same scale.
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
        // Gives up cycleMutex while it waits. The predicate ends the wait early on a stop. When
        // the deadline is already past, the wait returns at once, so a late thread catches up by
        // running cycles back to back.
        engine->wake.wait_until(lock, deadline, [&] { return !running(); });
        if (!running()) break;
        if (std::chrono::steady_clock::now() < deadline) continue;  // woken early
        runCycle(*engine, false);
        // A thread that is behind hardly lets go of the mutex between cycles, so it waits here
        // until the callers counted by ControlLock are through.
        if (engine->controlWaiting.load() > 0) {
            lock.unlock();
            while (engine->controlWaiting.load() > 0) std::this_thread::yield();
            lock.lock();
        }
    }
}

// Runs one cycle with cycleMutex held by the caller: work out the times, mix the input, clear the
// output, call the started procs, move on by one buffer. With manual set, the time of now is
// computed from the sample time and not read from the clock, so it does not depend on how fast the
// cycles are run.
void InProcessCoreAudioHAL::runCycle(Engine& engine, bool manual) {
    // From here until the store at the end, stop and destroy calls made by a proc recognise this
    // thread, and neither lock cycleMutex nor join.
    engine.cycleThread.store(std::this_thread::get_id());
    const UInt32 frames = engine.bufferFrames;
    // Skipped cycles move the sample time before the input is made, so procs see a gap and the
    // signals carry on at the later frame.
    if (engine.pendingSkip > 0) {
        engine.sampleTime += static_cast<int64_t>(engine.pendingSkip) * frames;
        engine.pendingSkip = 0;
    }
    const Float64 rate = engine.sampleRate;
    AudioTimeStamp inputTime;
    // With 512 frames and sample time 0, the input stamp reads 0, now reads 512 and the output
    // stamp reads 1024: input is one buffer old and output is due one buffer ahead.
    inputTime.mSampleTime = static_cast<Float64>(engine.sampleTime);
    inputTime.mHostTime = engine.hostBase + hostTicksForFrames(engine.sampleTime, rate);
    inputTime.mRateScalar = 1.0;
    inputTime.mFlags = engine.timeStampFlags;
    AudioTimeStamp now;
    now.mSampleTime = static_cast<Float64>(engine.sampleTime + frames);
    now.mHostTime = manual ? engine.hostBase + hostTicksForFrames(engine.sampleTime + frames, rate) : coreAudioHostTicksNow();
    now.mRateScalar = 1.0;
    now.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    AudioTimeStamp outputTime = now;
    outputTime.mSampleTime += frames;
    outputTime.mHostTime += hostTicksForFrames(frames, rate);

    // The input: the sources' frames summed, then written in the stream format.
    const AudioStreamBasicDescription& format = engine.inputFormat;
    const UInt32 channels = format.mChannelsPerFrame;
    AudioBufferList* input = engine.input ? engine.input->list() : nullptr;
    if (input && channels > 0) {
        const size_t samples = static_cast<size_t>(frames) * channels;
        if (engine.mix.size() < samples) {
            engine.mix.resize(samples);
            engine.scratch.resize(samples);
        }
        std::fill(engine.mix.begin(), engine.mix.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);
        for (const auto& source : engine.sources) {
            // Cleared for each source, so one that fills less than the whole block leaves silence
            // and not the samples of the source before it.
            std::fill(engine.scratch.begin(), engine.scratch.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);
            (*source)(engine.sampleTime, frames, channels, rate, engine.scratch.data());
            // A plain sum without limiting. The integer formats are clamped further down, while
            // float samples may go beyond 1.
            for (size_t i = 0; i < samples; ++i) engine.mix[i] += engine.scratch[i];
        }
        const bool nonInterleaved = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
        const bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
        const UInt32 bits = format.mBitsPerChannel;
        for (UInt32 b = 0; b < input->mNumberBuffers; ++b) {
            AudioBuffer& buffer = input->mBuffers[b];
            const UInt32 perBuffer = nonInterleaved ? 1 : channels;
            for (UInt32 f = 0; f < frames; ++f) {
                for (UInt32 c = 0; c < perBuffer; ++c) {
                    const UInt32 channel = nonInterleaved ? b : c;
                    // mix is interleaved in either case. Frame 3, channel 1 of a stereo stream is
                    // mix[7]; it goes to index 7 of the single interleaved buffer, or to index 3
                    // of buffer 1 when non-interleaved.
                    const float value = engine.mix[static_cast<size_t>(f) * channels + channel];
                    const size_t index = static_cast<size_t>(f) * perBuffer + c;
                    if (isFloat && bits == 32) {
                        static_cast<float*>(buffer.mData)[index] = value;
                    } else if (isFloat && bits == 64) {
                        static_cast<double*>(buffer.mData)[index] = value;
                    } else if (!isFloat && bits == 16) {
                        // Clamping keeps the result in range: 1.5 is written as 32767, and 0.5
                        // gives 16383.5, rounded to 16384.
                        static_cast<int16_t*>(buffer.mData)[index] =
                            static_cast<int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
                    } else if (!isFloat && bits == 32) {
                        // Scaled in double, because a float cannot hold 2147483647 and would round
                        // it up to 2147483648, which does not fit in int32_t.
                        static_cast<int32_t*>(buffer.mData)[index] =
                            static_cast<int32_t>(std::llround(std::clamp(value, -1.0f, 1.0f) * 2147483647.0));
                    }
                }
            }
        }
    }
    AudioBufferList* output = engine.output ? engine.output->list() : nullptr;
    if (output) {
        // One output list serves all procs of the cycle. It starts silent, so nothing from the
        // cycle before is left in it.
        for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
            std::memset(output->mBuffers[b].mData, 0, output->mBuffers[b].mDataByteSize);
        }
    }
    // The flags are read just before each call, so a proc stopped or destroyed by an earlier one
    // in the same cycle is left out. Entries destroyed meanwhile stay in place, which keeps the
    // index valid.
    for (size_t i = 0; i < engine.procs.size(); ++i) {
        IOProcEntry& proc = *engine.procs[i];
        if (!proc.started || proc.destroyed) continue;
        proc.proc(engine.deviceID, &now, input, &inputTime, output, &outputTime, proc.clientData);
    }
    // Frees the entries destroyed from inside the cycle, now that none of their procs is on the
    // stack.
    std::erase_if(engine.procs, [](const auto& proc) { return proc->destroyed; });
    engine.sampleTime += frames;
    ++engine.cycles;
    // Cleared last, so that a later control call on this thread, for instance by the caller of
    // runIOCycles, takes the lock in the normal way.
    engine.cycleThread.store(std::thread::id());
}

}  // namespace CapturePlatform
