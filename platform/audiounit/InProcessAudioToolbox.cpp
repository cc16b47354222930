/*
 * Models the input side of a HAL output unit in process: control calls configure a unit and put an
 * IO procedure on a Core Audio device, and that procedure runs the client's callback, which pulls
 * the cycle's input as 32-bit float through AudioUnitRender. Control calls consult the injected
 * faults, find the unit by handle, work under its own lock and log their status. For input the
 * order is enable input, set the device, initialise, start. The toolbox's mutex may be taken while
 * a unit's lock is held, never the other way round; rendering takes neither.
 */
#include "platform/audiounit/InProcessAudioToolbox.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace CapturePlatform {

namespace {

// Guards installedSystem. It is not recursive, so nothing run while it is held may call system()
// or install().
std::mutex systemMutex;
std::shared_ptr<AudioToolbox> installedSystem;

// The one component: the HAL output unit.
struct OpaqueComponentStorage {};
// Only the address of this object matters: it serves as the component's handle and is compared,
// never read through.
OpaqueComponentStorage halOutputComponentStorage;
AudioComponent halOutputComponent() { return reinterpret_cast<AudioComponent>(&halOutputComponentStorage); }

constexpr AudioComponentDescription kHALOutputDescription{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                          kAudioUnitManufacturer_Apple, 0, 0};

// Mask bits choose which flags must agree. The component's own flags are 0, so a caller that masks
// a flag and asks for it set gets no match, while a mask of 0 compares 0 with 0 and passes.
bool matches(const AudioComponentDescription& wanted) {
    const UInt32 mask = wanted.componentFlagsMask;
    if ((kHALOutputDescription.componentFlags & mask) != (wanted.componentFlags & mask)) return false;
    auto field = [](OSType want, OSType have) { return want == 0 || want == have; };
    return field(wanted.componentType, kHALOutputDescription.componentType) &&
           field(wanted.componentSubType, kHALOutputDescription.componentSubType) &&
           field(wanted.componentManufacturer, kHALOutputDescription.componentManufacturer);
}

bool isFloat32(const AudioStreamBasicDescription& format) {
    return format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
           format.mBitsPerChannel == 32;
}

bool isNonInterleaved(const AudioStreamBasicDescription& format) {
    return (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// One sample of the device's input, as a float.
float readSample(const AudioBufferList& input, const AudioStreamBasicDescription& format, UInt32 frame, UInt32 channel) {
    const bool nonInterleaved = isNonInterleaved(format);
    // Non-interleaved input has one buffer per channel, so the channel picks the buffer;
    // interleaved input sits in buffer 0 and the channel picks the place within the frame.
    const UInt32 bufferIndex = nonInterleaved ? channel : 0;
    if (bufferIndex >= input.mNumberBuffers) return 0;
    const AudioBuffer& buffer = input.mBuffers[bufferIndex];
    if (!buffer.mData) return 0;
    const UInt32 perFrame = nonInterleaved ? 1 : format.mChannelsPerFrame;
    // For interleaved stereo, frame 3 of channel 1 is index 3 * 2 + 1 = 7; with 4-byte samples the
    // check below then wants at least 32 bytes in the buffer. A sample past the end reads as
    // silence instead of running over the HAL's memory.
    const size_t index = static_cast<size_t>(frame) * perFrame + (nonInterleaved ? 0 : channel);
    const UInt32 bytes = format.mBitsPerChannel / 8;
    if (bytes == 0 || (index + 1) * bytes > buffer.mDataByteSize) return 0;
    const bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    if (isFloat && bytes == 4) return static_cast<const float*>(buffer.mData)[index];
    if (isFloat && bytes == 8) return static_cast<float>(static_cast<const double*>(buffer.mData)[index]);
    // Full scale maps to -1 up to just under 1: -32768 gives -1.0 and 16384 gives 0.5.
    if (!isFloat && bytes == 2) return static_cast<float>(static_cast<const int16_t*>(buffer.mData)[index]) / 32768.0f;
    if (!isFloat && bytes == 4) {
        // The division is done in double because a float cannot hold every 32-bit integer exactly;
        // rounding happens once, at the final cast.
        return static_cast<float>(static_cast<double>(static_cast<const int32_t*>(buffer.mData)[index]) / 2147483648.0);
    }
    // Sample layouts not handled above, such as 24-bit integers, come out as silence, not as an
    // error.
    return 0;
}

// Bytes one frame takes in a single buffer: for 32-bit stereo, 8 when interleaved and 4 when not.
// It is 0 when the format has under 8 bits per channel, or is interleaved with no channels, so a
// caller must test it before dividing.
UInt32 bytesPerFrameOfBuffer(const AudioStreamBasicDescription& format) {
    const UInt32 bytes = format.mBitsPerChannel / 8;
    return isNonInterleaved(format) ? bytes : bytes * format.mChannelsPerFrame;
}

}  // namespace

std::shared_ptr<AudioToolbox> AudioToolbox::system() {
    std::lock_guard lock(systemMutex);
    // Creation happens under the lock so that two threads making the first call get the same
    // toolbox.
    if (!installedSystem) installedSystem = std::make_shared<InProcessAudioToolbox>();
    return installedSystem;
}

void AudioToolbox::install(std::shared_ptr<AudioToolbox> toolbox) {
    // Declared outside the locked block so that the old toolbox, if this was its last owner, is
    // destroyed after the mutex is released. Its destructor stops units through the HAL, which
    // could otherwise hold up system() for everyone. Others who hold the old one keep using it.
    std::shared_ptr<AudioToolbox> previous;
    {
        std::lock_guard lock(systemMutex);
        previous = std::move(installedSystem);
        installedSystem = std::move(toolbox);
    }
}

// The names are those of the platform's functions. The switch has no default, so a compiler can
// warn about an enumerator without a case; a value outside the cases falls through to "unknown".
std::string_view toString(AudioUnitCall call) {
    switch (call) {
        case AudioUnitCall::findComponent: return "AudioComponentFindNext";
        case AudioUnitCall::instanceNew: return "AudioComponentInstanceNew";
        case AudioUnitCall::instanceDispose: return "AudioComponentInstanceDispose";
        case AudioUnitCall::setProperty: return "AudioUnitSetProperty";
        case AudioUnitCall::getProperty: return "AudioUnitGetProperty";
        case AudioUnitCall::initialize: return "AudioUnitInitialize";
        case AudioUnitCall::uninitialize: return "AudioUnitUninitialize";
        case AudioUnitCall::outputUnitStart: return "AudioOutputUnitStart";
        case AudioUnitCall::outputUnitStop: return "AudioOutputUnitStop";
    }
    return "unknown";
}

// One instance. The control fields are touched under `control`, which is
// held across the HAL calls of one control call (so a hanging HAL call
// holds up only this unit); the cycle fields are written before the IO
// procedure is installed and read only on the IO thread after that.
struct InProcessAudioToolbox::Unit {
    AudioUnit handle = nullptr;
    std::mutex control;
    // As on a fresh unit of the platform, input starts off and output on, so a client that wants
    // the microphone must set EnableIO on the input element before initialising.
    bool inputEnabled = false;
    bool outputEnabled = true;
    // Empty until the client sets CurrentDevice. Initialising with input enabled fails without it;
    // no default device is chosen for input.
    std::optional<AudioObjectID> device;
    // Empty means the client set no format; the hardware's rate and channel count in
    // non-interleaved float are then used at start.
    std::optional<AudioStreamBasicDescription> clientFormat;
    AURenderCallbackStruct callback;
    bool initialized = false;
    bool running = false;
    // The device the IO procedure was created on, kept so that stopping addresses that same
    // device.
    AudioObjectID runningDevice = kAudioObjectUnknown;
    // Null while no IO procedure is installed, which includes a unit that runs with output only:
    // `running` may be true with this null.
    AudioDeviceIOProcID ioProc = nullptr;

    // Cycle state.
    InProcessAudioToolbox* toolbox = nullptr;
    // Copies of the formats and the callback taken at start, so that the IO thread need not lock
    // `control` to read what control calls may change.
    AudioStreamBasicDescription cycleHardwareFormat;
    AudioStreamBasicDescription cycleClientFormat;
    AURenderCallbackStruct cycleCallback;
    // Points at the HAL's own buffers and is valid only during one input callback; null at other
    // times, which makes AudioUnitRender refuse.
    const AudioBufferList* cycleInput = nullptr;
    UInt32 cycleFrames = 0;
};

// Set only around the client's callback, on the thread that runs it. AudioUnitRender compares its
// handle with this unit's, so a call from another thread, or for a different unit, is turned away
// without looking in the locked map.
thread_local InProcessAudioToolbox::Unit* InProcessAudioToolbox::currentCycleUnit_ = nullptr;

// A null HAL means the process's installed one.
InProcessAudioToolbox::InProcessAudioToolbox(std::shared_ptr<CoreAudioHAL> hal)
    : hal_(hal ? std::move(hal) : CoreAudioHAL::system()) {}

InProcessAudioToolbox::~InProcessAudioToolbox() {
    // The units are moved out under the mutex and stopped after it is released, so a slow HAL stop
    // does not hold the mutex. Stopping matters because the IO procedures hold raw pointers to
    // these units and, through them, to this toolbox.
    std::map<AudioUnit, std::shared_ptr<Unit>> units;
    {
        std::lock_guard lock(mutex_);
        units.swap(units_);
    }
    for (auto& [handle, unit] : units) {
        std::lock_guard control(unit->control);
        stopUnit(*unit);
    }
}

// ---- Faults and the log -------------------------------------------------------

std::optional<OSStatus> InProcessAudioToolbox::enter(AudioUnitCall call, AudioUnitPropertyID property) {
    std::optional<OSStatus> status;
    std::shared_ptr<CoreAudioCallGate> gate;
    {
        std::lock_guard lock(mutex_);
        // More than one fault may match a call: each match uses up one of its counts, but only the
        // first gate and the first status found take effect. A count of 2 hits two calls and lets
        // the third by; a negative count never runs out. Spent faults stay in the list and are
        // skipped.
        for (auto& fault : faults_) {
            if (fault.call != call || fault.remaining == 0) continue;
            if (fault.property && *fault.property != property) continue;
            if (fault.remaining > 0) --fault.remaining;
            if (fault.gate && !gate) gate = fault.gate;
            if (fault.status && !status) status = fault.status;
        }
    }
    // Waiting happens with the mutex released; otherwise one hanging call would also block
    // clearFaults, which has to take the mutex to reach the gate and release it.
    if (gate) gate->pass();
    return status;
}

// Appends to the log and hands the status back, so that callers can write `return record(...)`. It
// locks mutex_, so a caller must have left any block that holds it.
OSStatus InProcessAudioToolbox::record(AudioUnitCall call, AudioUnitPropertyID property, OSStatus status) {
    std::lock_guard lock(mutex_);
    callLog_.push_back(AudioUnitCallRecord{call, property, status});
    return status;
}

void InProcessAudioToolbox::setComponentAvailable(bool available) {
    std::lock_guard lock(mutex_);
    componentAvailable_ = available;
}

// While set, creating an instance reports noErr but leaves the handle null, a case that callers
// who check only the status would miss.
void InProcessAudioToolbox::setInstanceCreationYieldsNone(bool yieldsNone) {
    std::lock_guard lock(mutex_);
    instanceCreationYieldsNone_ = yieldsNone;
}

void InProcessAudioToolbox::injectFault(AudioUnitFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

// `times` is how many matching calls fail, with a negative value meaning no limit and 0 no effect.
// Without a property the fault matches the call whichever property it names.
void InProcessAudioToolbox::injectStatus(AudioUnitCall call, OSStatus status, int64_t times,
                                         std::optional<AudioUnitPropertyID> property) {
    AudioUnitFault fault;
    fault.call = call;
    fault.property = property;
    fault.status = status;
    fault.remaining = times;
    injectFault(std::move(fault));
}

// The returned gate belongs to the caller and the fault together. A held-up call has no injected
// status of its own from this fault, so once let through it goes on to do its normal work, unless
// another fault supplies a status.
std::shared_ptr<CoreAudioCallGate> InProcessAudioToolbox::hang(AudioUnitCall call, int64_t times) {
    auto gate = std::make_shared<CoreAudioCallGate>();
    AudioUnitFault fault;
    fault.call = call;
    fault.gate = gate;
    fault.remaining = times;
    injectFault(std::move(fault));
    return gate;
}

void InProcessAudioToolbox::clearFaults() {
    // Taken out under the mutex, then released outside it, so that calls woken from their gates
    // can lock the mutex to record their result. Dropping the faults without releasing the gates
    // would leave those calls waiting.
    std::vector<AudioUnitFault> faults;
    {
        std::lock_guard lock(mutex_);
        faults.swap(faults_);
    }
    for (auto& fault : faults) {
        if (fault.gate) fault.gate->release();
    }
}

// Separate from the fault list because AudioUnitRender may not lock: the status and its count are
// atomics. The count follows the same rule, negative for no limit and 0 for none.
void InProcessAudioToolbox::injectRenderStatus(OSStatus status, int64_t times) {
    renderStatus_.store(status);
    renderStatusRemaining_.store(times);
}

// While stalled, the device and its IO procedure keep running and the unit still counts as
// running, but the input callback is not called.
void InProcessAudioToolbox::setStalled(bool stalled) { stalled_.store(stalled); }

std::vector<AudioUnitCallRecord> InProcessAudioToolbox::callLog() const {
    std::lock_guard lock(mutex_);
    return callLog_;
}

void InProcessAudioToolbox::clearCallLog() {
    std::lock_guard lock(mutex_);
    callLog_.clear();
}

int64_t InProcessAudioToolbox::liveInstanceCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(units_.size());
}

int64_t InProcessAudioToolbox::runningInstanceCount() const {
    // The units are copied out first and each is locked with mutex_ released. Control calls hold a
    // unit's lock while record() takes mutex_, so locking in the opposite order here could
    // deadlock. A unit whose HAL call hangs delays this count, though not the toolbox's mutex.
    std::vector<std::shared_ptr<Unit>> units;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [handle, unit] : units_) units.push_back(unit);
    }
    int64_t running = 0;
    for (const auto& unit : units) {
        std::lock_guard control(unit->control);
        if (unit->running) ++running;
    }
    return running;
}

// Empty both for an unknown handle and for a unit with no device set; unlike the CurrentDevice
// property, it does not fall back to the default output device.
std::optional<AudioObjectID> InProcessAudioToolbox::currentDevice(AudioUnit handle) const {
    auto unit = find(handle);
    if (!unit) return std::nullopt;
    std::lock_guard control(unit->control);
    return unit->device;
}

// The shared pointer keeps the unit alive for the caller's use even if another thread disposes of
// the handle meanwhile; null for a handle that is unknown or already disposed of.
std::shared_ptr<InProcessAudioToolbox::Unit> InProcessAudioToolbox::find(AudioUnit handle) const {
    std::lock_guard lock(mutex_);
    auto it = units_.find(handle);
    return it == units_.end() ? nullptr : it->second;
}

// ---- Components and instances -----------------------------------------------------

AudioComponent InProcessAudioToolbox::AudioComponentFindNext(AudioComponent inComponent,
                                                             const AudioComponentDescription* inDesc) {
    if (auto status = enter(AudioUnitCall::findComponent, 0)) {
        // The injected status shows only in the log; the caller sees the same null as when nothing
        // matches.
        record(AudioUnitCall::findComponent, 0, *status);
        return nullptr;
    }
    bool available = false;
    {
        std::lock_guard lock(mutex_);
        available = componentAvailable_;
    }
    AudioComponent found = nullptr;
    // There is a single component, so any search that continues from a non-null one has reached
    // the end. Without this test a caller looping over the matches would get the same component
    // forever.
    if (available && inDesc && inComponent == nullptr && matches(*inDesc)) found = halOutputComponent();
    record(AudioUnitCall::findComponent, 0, noErr);
    return found;
}

OSStatus InProcessAudioToolbox::AudioComponentInstanceNew(AudioComponent inComponent,
                                                          AudioComponentInstance* outInstance) {
    if (!outInstance) return record(AudioUnitCall::instanceNew, 0, kAudio_ParamError);
    *outInstance = nullptr;
    if (auto status = enter(AudioUnitCall::instanceNew, 0)) return record(AudioUnitCall::instanceNew, 0, *status);
    if (inComponent != halOutputComponent()) return record(AudioUnitCall::instanceNew, 0, kAudio_ParamError);
    {
        std::lock_guard lock(mutex_);
        if (!instanceCreationYieldsNone_) {
            auto unit = std::make_shared<Unit>();
            unit->toolbox = this;
            // Handles are made-up numbers, never dereferenced. They only go up, by 16 each time,
            // so a disposed handle is not given out again and later calls with it fail the lookup.
            unit->handle = reinterpret_cast<AudioUnit>(nextHandle_);
            nextHandle_ += 0x10;
            units_.emplace(unit->handle, unit);
            *outInstance = unit->handle;
        }
    }
    return record(AudioUnitCall::instanceNew, 0, noErr);
}

OSStatus InProcessAudioToolbox::AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
    // An injected failure returns before the map is touched, so the unit stays alive, still
    // running if it was, and can be disposed of again.
    if (auto status = enter(AudioUnitCall::instanceDispose, 0)) {
        return record(AudioUnitCall::instanceDispose, 0, *status);
    }
    std::shared_ptr<Unit> unit;
    {
        std::lock_guard lock(mutex_);
        auto it = units_.find(inInstance);
        if (it != units_.end()) {
            // Removing the entry first means that of two threads disposing of the same handle only
            // one finds it; the other gets a parameter error. The local pointer keeps the unit
            // alive until its IO procedure is gone.
            unit = it->second;
            units_.erase(it);
        }
    }
    if (!unit) return record(AudioUnitCall::instanceDispose, 0, kAudio_ParamError);
    {
        std::lock_guard control(unit->control);
        // Must come before the last reference goes, since the IO procedure was given the bare Unit
        // pointer.
        stopUnit(*unit);
        unit->initialized = false;
    }
    return record(AudioUnitCall::instanceDispose, 0, noErr);
}

// ---- Properties -------------------------------------------------------------------

OSStatus InProcessAudioToolbox::hardwareInputFormat(AudioObjectID device, AudioStreamBasicDescription& format) {
    format = AudioStreamBasicDescription{};
    AudioObjectPropertyAddress address{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
    UInt32 size = sizeof(format);
    const OSStatus status = hal_->AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &format);
    // Such a device is not an error here: it can be set as the current device and its format read,
    // and only initialising with input enabled refuses it, by its channel count of 0.
    if (status == kAudioHardwareUnknownPropertyError) {
        // A device without input streams: a format of no channels at its rate.
        AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
        Float64 nominal = 0;
        UInt32 rateSize = sizeof(nominal);
        if (hal_->AudioObjectGetPropertyData(device, &rate, 0, nullptr, &rateSize, &nominal) != noErr) {
            return kAudioOutputUnitErr_InvalidDevice;
        }
        format = makeLinearPCMDescription(nominal, 1, 32, true, false);
        format.mChannelsPerFrame = 0;
        return noErr;
    }
    if (status != noErr || size != sizeof(format)) return kAudioOutputUnitErr_InvalidDevice;
    // No channels' worth of streams in the configuration counts the same.
    return noErr;
}

OSStatus InProcessAudioToolbox::AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                     AudioUnitScope inScope, AudioUnitElement inElement,
                                                     const void* inData, UInt32 inDataSize) {
    if (auto status = enter(AudioUnitCall::setProperty, inID)) return record(AudioUnitCall::setProperty, inID, *status);
    auto unit = find(inUnit);
    if (!unit) return record(AudioUnitCall::setProperty, inID, kAudio_ParamError);
    // Held to the end of the call, HAL queries included, so a property cannot change halfway
    // through an initialise or start on another thread.
    std::lock_guard control(unit->control);
    OSStatus status = noErr;
    switch (inID) {
        case kAudioOutputUnitProperty_EnableIO: {
            if (inDataSize != sizeof(UInt32) || !inData) {
                status = kAudio_ParamError;
            } else if (unit->initialized) {
                // EnableIO, the device and the stream format are frozen once the unit is
                // initialised, because AudioUnitInitialize has checked them against each other.
                // Uninitialise before changing them.
                status = kAudioUnitErr_Initialized;
            } else {
                UInt32 value = 0;
                std::memcpy(&value, inData, sizeof(value));
                if (inScope == kAudioUnitScope_Input && inElement == kHALOutputUnitInputElement) {
                    unit->inputEnabled = value != 0;
                } else if (inScope == kAudioUnitScope_Output && inElement == kHALOutputUnitOutputElement) {
                    unit->outputEnabled = value != 0;
                } else {
                    status = inScope == kAudioUnitScope_Global ? kAudioUnitErr_InvalidScope : kAudioUnitErr_InvalidElement;
                }
            }
            break;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
            AudioObjectID device = kAudioObjectUnknown;
            AudioStreamBasicDescription format;
            if (inDataSize != sizeof(AudioObjectID) || !inData) {
                status = kAudio_ParamError;
            } else if (inScope != kAudioUnitScope_Global) {
                status = kAudioUnitErr_InvalidScope;
            } else if (unit->initialized) {
                status = kAudioUnitErr_Initialized;
            } else if (std::memcpy(&device, inData, sizeof(device)), hardwareInputFormat(device, format) != noErr) {
                status = kAudioOutputUnitErr_InvalidDevice;
            } else {
                unit->device = device;
            }
            break;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (inDataSize != sizeof(AudioStreamBasicDescription) || !inData) {
                status = kAudio_ParamError;
            } else if (inScope != kAudioUnitScope_Output || inElement != kHALOutputUnitInputElement) {
                // Only the client side of the input element is ours to set.
                status = kAudioUnitErr_PropertyNotWritable;
            } else if (unit->initialized) {
                status = kAudioUnitErr_Initialized;
            } else {
                AudioStreamBasicDescription format;
                std::memcpy(&format, inData, sizeof(format));
                // Rendering writes 4-byte floats, so other sample types are refused here. Writing
                // the rate test as a negated comparison also turns away NaN, which `mSampleRate <=
                // 0` would let through.
                if (!isFloat32(format) || format.mChannelsPerFrame < 1 || !(format.mSampleRate > 0)) {
                    status = kAudioUnitErr_FormatNotSupported;
                } else {
                    unit->clientFormat = format;
                }
            }
            break;
        }
        case kAudioOutputUnitProperty_SetInputCallback: {
            if (inDataSize != sizeof(AURenderCallbackStruct) || !inData) {
                status = kAudio_ParamError;
            } else if (inScope != kAudioUnitScope_Global) {
                // The callback may still be set after initialising, unlike the other properties,
                // but not while running: the IO thread uses the copy made at start, so a new one
                // would go unnoticed until the next start.
                status = kAudioUnitErr_InvalidScope;
            } else if (unit->running) {
                status = kAudioUnitErr_CannotDoInCurrentContext;
            } else {
                std::memcpy(&unit->callback, inData, sizeof(AURenderCallbackStruct));
            }
            break;
        }
        default: status = kAudioUnitErr_InvalidProperty;
    }
    return record(AudioUnitCall::setProperty, inID, status);
}

OSStatus InProcessAudioToolbox::AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                     AudioUnitScope inScope, AudioUnitElement inElement, void* outData,
                                                     UInt32* ioDataSize) {
    if (auto status = enter(AudioUnitCall::getProperty, inID)) return record(AudioUnitCall::getProperty, inID, *status);
    auto unit = find(inUnit);
    if (!unit || !ioDataSize || !outData) return record(AudioUnitCall::getProperty, inID, kAudio_ParamError);
    std::lock_guard control(unit->control);
    // A buffer that is too small leaves both the data and the size untouched; a larger one is
    // fine, and the size is set to what was written.
    auto answer = [&](const void* value, UInt32 size) {
        if (*ioDataSize < size) return kAudio_ParamError;
        std::memcpy(outData, value, size);
        *ioDataSize = size;
        return noErr;
    };
    // The default output device stands in only when reading properties of a unit with no device
    // set. It is not stored in the unit, so a client that reads it back must still set a device
    // before initialising with input.
    auto deviceOfUnit = [&]() -> std::optional<AudioObjectID> {
        if (unit->device) return unit->device;
        AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};
        AudioObjectID device = kAudioObjectUnknown;
        UInt32 size = sizeof(device);
        if (hal_->AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr ||
            device == kAudioObjectUnknown) {
            return std::nullopt;
        }
        return device;
    };
    OSStatus status = noErr;
    switch (inID) {
        case kAudioOutputUnitProperty_EnableIO: {
            UInt32 value = 0;
            if (inScope == kAudioUnitScope_Input && inElement == kHALOutputUnitInputElement) {
                value = unit->inputEnabled ? 1 : 0;
            } else if (inScope == kAudioUnitScope_Output && inElement == kHALOutputUnitOutputElement) {
                value = unit->outputEnabled ? 1 : 0;
            } else {
                status = kAudioUnitErr_InvalidElement;
                break;
            }
            status = answer(&value, sizeof(value));
            break;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
            // With no device set and no default to be had, the answer is kAudioObjectUnknown with
            // noErr, so callers have to check the value as well as the status.
            const AudioObjectID device = deviceOfUnit().value_or(kAudioObjectUnknown);
            status = answer(&device, sizeof(device));
            break;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (inElement != kHALOutputUnitInputElement ||
                (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output)) {
                status = kAudioUnitErr_InvalidElement;
                break;
            }
            auto device = deviceOfUnit();
            AudioStreamBasicDescription hardware;
            if (!device || hardwareInputFormat(*device, hardware) != noErr) {
                status = kAudioOutputUnitErr_InvalidDevice;
                break;
            }
            // On element 1 the input scope is what the hardware delivers and the output scope what
            // the client receives, either as set or as derived from the hardware.
            if (inScope == kAudioUnitScope_Input) {
                status = answer(&hardware, sizeof(hardware));
            } else {
                // The channel count is raised to at least 1 so that a device without input still
                // gives a well-formed client format.
                AudioStreamBasicDescription client = unit->clientFormat.value_or(
                    makeLinearPCMDescription(hardware.mSampleRate, std::max<UInt32>(hardware.mChannelsPerFrame, 1), 32,
                                             true, false));
                status = answer(&client, sizeof(client));
            }
            break;
        }
        case kAudioOutputUnitProperty_SetInputCallback: status = answer(&unit->callback, sizeof(AURenderCallbackStruct)); break;
        default: status = kAudioUnitErr_InvalidProperty;
    }
    return record(AudioUnitCall::getProperty, inID, status);
}

// ---- Life cycle -------------------------------------------------------------------

OSStatus InProcessAudioToolbox::AudioUnitInitialize(AudioUnit inUnit) {
    if (auto status = enter(AudioUnitCall::initialize, 0)) return record(AudioUnitCall::initialize, 0, *status);
    auto unit = find(inUnit);
    if (!unit) return record(AudioUnitCall::initialize, 0, kAudio_ParamError);
    std::lock_guard control(unit->control);
    // Initialising twice is harmless: the second call succeeds without checking again.
    if (unit->initialized) return record(AudioUnitCall::initialize, 0, noErr);
    // With input disabled neither device nor format is checked, and the unit initialises as output
    // only.
    if (unit->inputEnabled) {
        if (!unit->device) return record(AudioUnitCall::initialize, 0, kAudioOutputUnitErr_InvalidDevice);
        AudioStreamBasicDescription hardware;
        if (hardwareInputFormat(*unit->device, hardware) != noErr || hardware.mChannelsPerFrame < 1) {
            return record(AudioUnitCall::initialize, 0, kAudioOutputUnitErr_InvalidDevice);
        }
        // The unit converts samples but neither rates nor channel counts up.
        if (unit->clientFormat && (unit->clientFormat->mSampleRate != hardware.mSampleRate ||
                                   unit->clientFormat->mChannelsPerFrame > hardware.mChannelsPerFrame)) {
            return record(AudioUnitCall::initialize, 0, kAudioUnitErr_FormatNotSupported);
        }
    }
    unit->initialized = true;
    return record(AudioUnitCall::initialize, 0, noErr);
}

OSStatus InProcessAudioToolbox::AudioUnitUninitialize(AudioUnit inUnit) {
    if (auto status = enter(AudioUnitCall::uninitialize, 0)) return record(AudioUnitCall::uninitialize, 0, *status);
    auto unit = find(inUnit);
    if (!unit) return record(AudioUnitCall::uninitialize, 0, kAudio_ParamError);
    std::lock_guard control(unit->control);
    // A running unit is stopped first, so the IO procedure is gone before the properties can be
    // changed again. The outcome of the stop is not reported to the caller.
    stopUnit(*unit);
    unit->initialized = false;
    return record(AudioUnitCall::uninitialize, 0, noErr);
}

OSStatus InProcessAudioToolbox::AudioOutputUnitStart(AudioUnit inUnit) {
    if (auto status = enter(AudioUnitCall::outputUnitStart, 0)) return record(AudioUnitCall::outputUnitStart, 0, *status);
    auto unit = find(inUnit);
    if (!unit) return record(AudioUnitCall::outputUnitStart, 0, kAudio_ParamError);
    std::lock_guard control(unit->control);
    if (!unit->initialized) return record(AudioUnitCall::outputUnitStart, 0, kAudioUnitErr_Uninitialized);
    if (unit->running) return record(AudioUnitCall::outputUnitStart, 0, noErr);
    if (!unit->inputEnabled || !unit->device) {
        // Output only: nothing of ours to run.
        unit->running = true;
        return record(AudioUnitCall::outputUnitStart, 0, noErr);
    }
    AudioStreamBasicDescription hardware;
    // Asked again because the device may have vanished or changed its format since the unit was
    // initialised.
    if (hardwareInputFormat(*unit->device, hardware) != noErr || hardware.mChannelsPerFrame < 1) {
        return record(AudioUnitCall::outputUnitStart, 0, kAudioOutputUnitErr_InvalidDevice);
    }
    // The cycle fields have to be complete before the IO procedure starts, because the IO thread
    // reads them without a lock.
    unit->cycleHardwareFormat = hardware;
    unit->cycleClientFormat = unit->clientFormat.value_or(
        makeLinearPCMDescription(hardware.mSampleRate, hardware.mChannelsPerFrame, 32, true, false));
    unit->cycleCallback = unit->callback;
    AudioDeviceIOProcID procID = nullptr;
    OSStatus status = hal_->AudioDeviceCreateIOProcID(*unit->device, &InProcessAudioToolbox::unitIOProc, unit.get(), &procID);
    if (status != noErr) return record(AudioUnitCall::outputUnitStart, 0, status);
    status = hal_->AudioDeviceStart(*unit->device, procID);
    if (status != noErr) {
        // If the device will not start, the procedure just created is removed, as it holds a
        // pointer to this unit. The unit stays initialised and not running, so start can be tried
        // again.
        hal_->AudioDeviceDestroyIOProcID(*unit->device, procID);
        return record(AudioUnitCall::outputUnitStart, 0, status);
    }
    unit->ioProc = procID;
    unit->runningDevice = *unit->device;
    unit->running = true;
    return record(AudioUnitCall::outputUnitStart, 0, noErr);
}

OSStatus InProcessAudioToolbox::AudioOutputUnitStop(AudioUnit inUnit) {
    if (auto status = enter(AudioUnitCall::outputUnitStop, 0)) return record(AudioUnitCall::outputUnitStop, 0, *status);
    auto unit = find(inUnit);
    if (!unit) return record(AudioUnitCall::outputUnitStop, 0, kAudio_ParamError);
    std::lock_guard control(unit->control);
    return record(AudioUnitCall::outputUnitStop, 0, stopUnit(*unit));
}

// Caller holds unit.control. After it returns the input callback is not
// called again.
OSStatus InProcessAudioToolbox::stopUnit(Unit& unit) {
    unit.running = false;
    // Nothing was installed, either because the unit never started or because it runs with output
    // only, so stopping succeeds and may be repeated.
    if (!unit.ioProc) return noErr;
    const OSStatus stopped = hal_->AudioDeviceStop(unit.runningDevice, unit.ioProc);
    // Done even when the stop reported an error, so that the HAL does not keep a procedure
    // pointing at a unit that may soon be freed.
    hal_->AudioDeviceDestroyIOProcID(unit.runningDevice, unit.ioProc);
    unit.ioProc = nullptr;
    // A device that died has stopped already: that is not a failure to stop.
    return stopped == kAudioHardwareBadDeviceError ? noErr : stopped;
}

// ---- The IO thread ----------------------------------------------------------------

OSStatus InProcessAudioToolbox::unitIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inputData,
                                           const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*,
                                           void* clientData) {
    auto* unit = static_cast<Unit*>(clientData);
    InProcessAudioToolbox& toolbox = *unit->toolbox;
    // A unit without a callback, or a stalled toolbox, skips the cycle and leaves the callback
    // counts alone.
    if (!unit->cycleCallback.inputProc || toolbox.stalled_.load(std::memory_order_relaxed)) return noErr;
    if (!inputData || inputData->mNumberBuffers == 0) return noErr;
    const UInt32 perFrame = bytesPerFrameOfBuffer(unit->cycleHardwareFormat);
    if (perFrame == 0) return noErr;
    // The frame count comes from the first buffer: 4096 bytes of interleaved 32-bit stereo at 8
    // bytes a frame make 512 frames. AudioUnitRender takes this as the most that may be asked for.
    const UInt32 frames = inputData->mBuffers[0].mDataByteSize / perFrame;
    unit->cycleInput = inputData;
    unit->cycleFrames = frames;
    // From here until the callback returns, AudioUnitRender for this unit works on this thread;
    // clearing the pointers afterwards keeps later calls from reading buffers the HAL has taken
    // back.
    currentCycleUnit_ = unit;
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus status = unit->cycleCallback.inputProc(unit->cycleCallback.inputProcRefCon, &flags, inputTime,
                                                          kHALOutputUnitInputElement, frames, nullptr);
    currentCycleUnit_ = nullptr;
    unit->cycleInput = nullptr;
    toolbox.inputCallbacks_.fetch_add(1, std::memory_order_relaxed);
    // The client's error is counted but not passed to the HAL, so one failed callback does not
    // affect the device's cycle.
    if (status != noErr) toolbox.failedCallbacks_.fetch_add(1, std::memory_order_relaxed);
    return noErr;
}

OSStatus InProcessAudioToolbox::AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                                UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
    // Counted ahead of the checks, so refused calls and injected failures are included.
    renders_.fetch_add(1, std::memory_order_relaxed);
    Unit* unit = currentCycleUnit_;
    if (!unit || unit->handle != inUnit || !unit->cycleInput) return kAudioUnitErr_CannotDoInCurrentContext;
    int64_t remaining = renderStatusRemaining_.load(std::memory_order_relaxed);
    // Takes one injected failure without a lock. A count of 2 goes to 1, then 0, and the third
    // render proceeds; a negative count is written back unchanged. When the exchange fails,
    // `remaining` is reloaded, so two units rendering at once cannot use the same count.
    while (remaining != 0) {
        const int64_t next = remaining > 0 ? remaining - 1 : remaining;
        if (renderStatusRemaining_.compare_exchange_weak(remaining, next, std::memory_order_relaxed)) {
            return renderStatus_.load(std::memory_order_relaxed);
        }
    }
    if (inOutputBusNumber != kHALOutputUnitInputElement) return kAudioUnitErr_InvalidElement;
    // Fewer frames than the cycle holds may be asked for, but each call reads from the start of
    // the cycle; a second call gets the same frames again, not the ones that follow.
    if (inNumberFrames > unit->cycleFrames) return kAudioUnitErr_TooManyFramesToProcess;
    if (!ioData) return kAudio_ParamError;
    const AudioStreamBasicDescription& client = unit->cycleClientFormat;
    const AudioStreamBasicDescription& hardware = unit->cycleHardwareFormat;
    const UInt32 channels = client.mChannelsPerFrame;
    const bool nonInterleaved = isNonInterleaved(client);
    const UInt32 buffers = nonInterleaved ? channels : 1;
    // Samples are 4 bytes because only 32-bit float client formats are accepted. For 512 frames of
    // stereo that is 2048 bytes in each of two buffers, or 4096 in one interleaved buffer.
    const UInt32 bytesPerBuffer = inNumberFrames * 4 * (nonInterleaved ? 1 : channels);
    if (ioData->mNumberBuffers < buffers) return kAudio_ParamError;
    // All the buffers are checked before any is written, so a parameter error leaves the caller's
    // data as it was.
    for (UInt32 b = 0; b < buffers; ++b) {
        if (!ioData->mBuffers[b].mData || ioData->mBuffers[b].mDataByteSize < bytesPerBuffer) return kAudio_ParamError;
    }
    const AudioBufferList& input = *unit->cycleInput;
    const bool hardwareFloat32 = isFloat32(hardware);
    const bool hardwareNonInterleaved = isNonInterleaved(hardware);
    for (UInt32 b = 0; b < buffers; ++b) {
        auto* out = static_cast<float*>(ioData->mBuffers[b].mData);
        // The common layouts, copied without per-sample dispatch.
        if (hardwareFloat32 && nonInterleaved && hardwareNonInterleaved && b < input.mNumberBuffers &&
            input.mBuffers[b].mData && input.mBuffers[b].mDataByteSize >= inNumberFrames * 4) {
            std::memcpy(out, input.mBuffers[b].mData, static_cast<size_t>(inNumberFrames) * 4);
        } else if (hardwareFloat32 && nonInterleaved && !hardwareNonInterleaved && input.mNumberBuffers > 0 &&
                   input.mBuffers[0].mData &&
                   input.mBuffers[0].mDataByteSize >= inNumberFrames * 4 * hardware.mChannelsPerFrame &&
                   b < hardware.mChannelsPerFrame) {
            const auto* in = static_cast<const float*>(input.mBuffers[0].mData);
            const UInt32 stride = hardware.mChannelsPerFrame;
            // Picks one channel out of interleaved input: for channel 1 of stereo it reads in[1],
            // in[3], in[5] and so on.
            for (UInt32 f = 0; f < inNumberFrames; ++f) out[f] = in[static_cast<size_t>(f) * stride + b];
        } else {
            // The slow path covers integer or double hardware, interleaved clients and input
            // buffers that are missing or too short; readSample fills whatever is lacking with
            // zeros.
            for (UInt32 f = 0; f < inNumberFrames; ++f) {
                if (nonInterleaved) {
                    out[f] = readSample(input, hardware, f, b);
                } else {
                    for (UInt32 c = 0; c < channels; ++c) {
                        out[static_cast<size_t>(f) * channels + c] = readSample(input, hardware, f, c);
                    }
                }
            }
        }
        // The size shrinks to what was filled, so a caller that reuses the list must restore it
        // before asking for more. After a render of 480 mono frames it is 1920, and a request for
        // 512 frames, needing 2048, would be refused.
        ioData->mBuffers[b].mDataByteSize = bytesPerBuffer;
        ioData->mBuffers[b].mNumberChannels = nonInterleaved ? 1 : channels;
    }
    return noErr;
}

}  // namespace CapturePlatform
