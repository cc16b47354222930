/*
 * Captures the output of chosen processes, or the whole output with given processes excluded, by
 * wrapping a Core Audio process tap in a private aggregate device and reading that device through
 * an IO procedure. The public starts meet in one internal start, which builds tap, aggregate,
 * hand-off, callback context and IO procedure in that order. Audio then passes from the IO
 * procedure through the hand-off to the event handler. Each handle is stored in a member as soon
 * as it exists, because stop serves both as the normal end and as the cleanup of a build that
 * failed halfway.
 */
#include "capture_capability/CoreAudioProcessTapBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/diagnostics/CaptureHostTime.h"

namespace CaptureCapability {

using namespace CapturePlatform;

// The client data of the IO procedure. It holds its own reference to the hand-off, so the callback
// reaches the hand-off without touching the backend and its changing members.
struct CoreAudioProcessTapBackend::TapCallbackContext {
    explicit TapCallbackContext(std::shared_ptr<CaptureAudioCallbackHandoff> h) : handoff(std::move(h)) {}
    const std::shared_ptr<CaptureAudioCallbackHandoff> handoff;
};

namespace {

std::string statusText(OSStatus status) { return std::to_string(static_cast<int32_t>(status)); }

}  // namespace

// Translates Core Audio's description into the program's format and lets the validator throw for
// what it does not admit. The rate is rounded to a whole number, so 44099.6 becomes 44100.
AudioFormat validatedAudioFormat(const AudioStreamBasicDescription& description) {
    // Must precede the clamp: NaN would pass through it unchanged, and rounding NaN to an integer
    // has no defined value.
    if (!std::isfinite(description.mSampleRate)) {
        throw CaptureCapabilityError::invalidAudioFormat("sample rate must be 8 kHz through 192 kHz");
    }
    AudioFormat format;
    // Rates far outside any device's range are clamped before rounding; the
    // validator refuses them either way.
    format.sampleRate = std::llround(std::clamp(description.mSampleRate, -1e12, 1e12));
    format.channels = description.mChannelsPerFrame;
    format.bitsPerChannel = description.mBitsPerChannel;
    format.isFloat = (description.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    // Core Audio flags the non-interleaved layout, so interleaved is the absence of that bit.
    format.isInterleaved = (description.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    AudioFormatValidator::validate(format);
    return format;
}

CoreAudioProcessTapBackend::CoreAudioProcessTapBackend(std::shared_ptr<SystemAudioAuthorizationState> authorizationState,
                                                       Scope scope, std::shared_ptr<CoreAudioHAL> hal)
    : authorizationState_(std::move(authorizationState)), scope_(scope), hal_(hal ? std::move(hal) : CoreAudioHAL::system()) {}

CoreAudioProcessTapBackend::~CoreAudioProcessTapBackend() = default;

bool CoreAudioProcessTapBackend::processTapSymbolsAvailable() { return processTapSymbolsAvailable(*CoreAudioHAL::system()); }

// Asks for both functions, since a tap that can be created but not destroyed is of no use here.
bool CoreAudioProcessTapBackend::processTapSymbolsAvailable(CoreAudioHAL& hal) {
    return resolveCoreAudioSymbol<AudioHardwareCreateProcessTapFunction>(hal, kAudioHardwareCreateProcessTapSymbol) &&
           resolveCoreAudioSymbol<AudioHardwareDestroyProcessTapFunction>(hal, kAudioHardwareDestroyProcessTapSymbol);
}

// Adapts the plain sample handler to the event interface: packets are unwrapped to their samples,
// and events without a packet are dropped. An empty handler is accepted and the audio is then
// discarded.
void CoreAudioProcessTapBackend::start(const std::vector<uint32_t>& processObjectIDs, ProcessTapSampleHandler onSamples) {
    auto handler = [onSamples = std::move(onSamples)](const CaptureAudioCallbackEvent& event) {
        if (const CaptureAudioCallbackPacket* packet = event.packetValue()) {
            if (onSamples) onSamples(packet->samples);
        }
    };
    startTimedInternal(processObjectIDs, nullptr, std::move(handler));
}

void CoreAudioProcessTapBackend::startTimed(const std::vector<uint32_t>& processObjectIDs, ProcessTapEventHandler onEvent) {
    startTimedInternal(processObjectIDs, nullptr, std::move(onEvent));
}

void CoreAudioProcessTapBackend::startTimed(const std::vector<uint32_t>& processObjectIDs,
                                            ProcessTapDiscontinuityProvider onDiscontinuity, ProcessTapEventHandler onEvent) {
    startTimedInternal(processObjectIDs, std::move(onDiscontinuity), std::move(onEvent));
}

void CoreAudioProcessTapBackend::startTimedInternal(const std::vector<uint32_t>& processObjectIDs,
                                                    ProcessTapDiscontinuityProvider onDiscontinuity,
                                                    ProcessTapEventHandler onEvent) {
    // An empty list of selected processes is refused rather than handed to Core Audio. In the
    // other scope the list names exclusions, so an empty one is valid and excludes nobody.
    if (scope_ == Scope::selectedProcesses && processObjectIDs.empty()) {
        throw CaptureCapabilityError::wholeSystemCaptureForbidden();
    }
    // Stands outside the try block on purpose of order: inside it, the cleanup would stop the
    // capture that is already running.
    if (isStarted_) throw CaptureCapabilityError::captureAlreadyRunning();
    try {
        buildTap(processObjectIDs, std::move(onDiscontinuity), std::move(onEvent));
    } catch (const CaptureCapabilityError&) {
        stop();
        throw;
    } catch (const std::exception& error) {
        // Other standard exceptions are turned into the capability error type after the same
        // cleanup, so callers have one type to handle for them.
        stop();
        throw CaptureCapabilityError::processTapStartFailed(error.what());
    }
}

// Runs with no capture active and may throw at any step; the caller then runs stop, which releases
// whatever the members hold by that time.
void CoreAudioProcessTapBackend::buildTap(const std::vector<uint32_t>& processObjectIDs,
                                          ProcessTapDiscontinuityProvider onDiscontinuity, ProcessTapEventHandler onEvent) {
    // The tap description: the tapped processes keep playing to their own output.
    CATapDescription description = scope_ == Scope::selectedProcesses
                                       ? CATapDescription::stereoMixdownOfProcesses(processObjectIDs)
                                       : CATapDescription::stereoGlobalTapButExcludeProcesses(processObjectIDs);
    description.setUUIDString(makeRandomUUIDString());
    description.setMuteBehavior(CATapMuteBehavior::unmuted);
    // The aggregate device refers to the tap by this UID, not by the object id that the creation
    // returns.
    const std::string tapUID = description.uuidString();

    auto create = resolveCoreAudioSymbol<AudioHardwareCreateProcessTapFunction>(*hal_, kAudioHardwareCreateProcessTapSymbol);
    auto destroy = resolveCoreAudioSymbol<AudioHardwareDestroyProcessTapFunction>(*hal_, kAudioHardwareDestroyProcessTapSymbol);
    // The destroy function is not called here, but it is required before a tap is created so that
    // stop will be able to remove it.
    if (!create || !destroy) {
        throw CaptureCapabilityError::processTapUnavailable("Core Audio process-tap symbols are unavailable");
    }

    AudioObjectID tap = 0;
    const OSStatus tapStatus = (*create)(&description, &tap);
    // Records the denial for the authorization state first; the general check below then throws
    // for it as for other failures.
    if (tapStatus == CoreAudioAuthorizationResultClassifier::permissionsError && authorizationState_) {
        authorizationState_->recordDenied();
    }
    // A success status with object id 0 is a failure too, as there would be no tap to read or
    // destroy. The message then reports status 0.
    if (tapStatus != noErr || tap == 0) {
        throw CaptureCapabilityError::processTapStartFailed("AudioHardwareCreateProcessTap returned OSStatus " +
                                                            statusText(tapStatus));
    }
    tapID_ = tap;

    // The result is dropped: the call is made for its exception, which ends the build before an
    // aggregate is created around a tap with an unusable format.
    validatedAudioFormat(readFormat(tapID_, CoreAudioTapProperty::format, kAudioObjectPropertyScopeGlobal));

    const std::string name(scope_ == Scope::globalOutputReference ? kGlobalOutputReferenceTapDeviceName
                                                                   : kSelectedProcessesTapDeviceName);
    const std::string aggregateUID = std::string(kCaptureInternalTapUIDPrefix) + makeRandomUUIDString();
    aggregateDeviceID_ = createTapOnlyAggregate(name, aggregateUID, tapUID);

    // The IO procedure receives the aggregate's input stream, so this format, not the tap's own,
    // governs the decoding and the packet size.
    const AudioStreamBasicDescription stream =
        readFormat(aggregateDeviceID_, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
    validatedAudioFormat(stream);
    if (stream.mFormatID != kAudioFormatLinearPCM) {
        throw CaptureCapabilityError::invalidAudioFormat("aggregate is not linear PCM");
    }
    // The packet size below counts four bytes per sample, which holds for this sample type.
    if (stream.mBitsPerChannel != 32 || (stream.mFormatFlags & kAudioFormatFlagIsFloat) == 0) {
        throw CaptureCapabilityError::invalidAudioFormat("tap callback currently admits only 32-bit floating-point linear PCM");
    }
    AudioFormat format = validatedAudioFormat(stream);
    format.isFloat = true;
    captureFormat_ = format;

    const uint32_t frameSize =
        readUInt32Property(aggregateDeviceID_, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal);

    // The largest payload of one callback, counted over the channels together: 2 channels of 512
    // frames at 4 bytes make 4096 bytes. The product is formed in 64 bits, and a channel count of
    // 0 is counted as 1.
    const int64_t maximumPacketBytes =
        std::max<int64_t>(stream.mChannelsPerFrame, 1) * static_cast<int64_t>(frameSize) * 4;
    // The global reference keeps its channels apart, while the audio of selected processes is
    // folded to mono.
    const CaptureAudioCallbackChannels channels = scope_ == Scope::globalOutputReference
                                                      ? CaptureAudioCallbackChannels::preserve
                                                      : CaptureAudioCallbackChannels::foldToMono;
    callbackHandoff_ = CaptureAudioCallbackHandoff::create(stream,
                                                           {.capacity = 8,
                                                            .maximumPacketBytes = maximumPacketBytes,
                                                            .channels = channels,
                                                            .onDiscontinuity = std::move(onDiscontinuity)},
                                                           std::move(onEvent));
    // Allocated before the IO procedure is created, because its address is registered as the
    // client data. Stop deletes it once the procedure is gone.
    context_ = new TapCallbackContext(callbackHandoff_);

    AudioDeviceIOProcID procID = nullptr;
    const OSStatus procStatus = hal_->AudioDeviceCreateIOProcID(aggregateDeviceID_, &processTapIOProc, context_, &procID);
    if (procStatus != noErr || !procID) {
        throw CaptureCapabilityError::processTapStartFailed("AudioDeviceCreateIOProcID returned OSStatus " +
                                                            statusText(procStatus));
    }
    // Stored before the device is started, so that a failed start still leads stop to destroy the
    // procedure.
    ioProcID_ = procID;

    // Callbacks may arrive before this call returns, so everything the IO procedure reaches has to
    // be in place by now.
    const OSStatus startStatus = hal_->AudioDeviceStart(aggregateDeviceID_, ioProcID_);
    if (startStatus == noErr) {
        // The grant is recorded when the device has started, not when the tap was created, because
        // the permission error is also checked for at this later step.
        if (authorizationState_) authorizationState_->recordGranted();
        isStarted_ = true;
        return;
    }
    if (startStatus == CoreAudioAuthorizationResultClassifier::permissionsError && authorizationState_) {
        authorizationState_->recordDenied();
    }
    throw CaptureCapabilityError::processTapStartFailed("AudioDeviceStart returned OSStatus " + statusText(startStatus));
}

// Builds an aggregate whose description lists a single tap and no sub-devices. Being private, it
// is not offered to other processes as a device. The caller stores the returned id, which is not
// 0.
AudioObjectID CoreAudioProcessTapBackend::createTapOnlyAggregate(const std::string& name, const std::string& aggregateUID,
                                                                 const std::string& tapUID) {
    CFDictionary subTap;
    subTap.set(std::string(kAudioSubTapUIDKey), tapUID);
    subTap.set(std::string(kAudioSubTapDriftCompensationKey), true);
    CFDictionary description;
    description.set(std::string(kAudioAggregateDeviceNameKey), name);
    description.set(std::string(kAudioAggregateDeviceUIDKey), aggregateUID);
    description.set(std::string(kAudioAggregateDeviceIsPrivateKey), true);
    description.set(std::string(kAudioAggregateDeviceTapAutoStartKey), true);
    description.set(std::string(kAudioAggregateDeviceTapListKey), CFArray{CFPropertyList(std::move(subTap))});
    AudioObjectID device = 0;
    const OSStatus status = hal_->AudioHardwareCreateAggregateDevice(description, &device);
    if (status != noErr || device == 0) {
        throw CaptureCapabilityError::processTapStartFailed("AudioHardwareCreateAggregateDevice returned OSStatus " +
                                                            statusText(status));
    }
    return device;
}

AudioStreamBasicDescription CoreAudioProcessTapBackend::readFormat(AudioObjectID object, uint32_t selector, uint32_t scope) {
    AudioStreamBasicDescription description{};
    AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = sizeof(description);
    const OSStatus status = hal_->AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &description);
    if (status != noErr) {
        throw CaptureCapabilityError::processTapStartFailed("AudioObjectGetPropertyData(format) returned OSStatus " +
                                                            statusText(status));
    }
    return description;
}

// Treats 0 as a failure even when the status is good, since a buffer of 0 frames would make the
// packet limit 0.
uint32_t CoreAudioProcessTapBackend::readUInt32Property(AudioObjectID object, uint32_t selector, uint32_t scope) {
    UInt32 value = 0;
    AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = sizeof(value);
    const OSStatus status = hal_->AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    if (status != noErr || value == 0) {
        throw CaptureCapabilityError::processTapStartFailed(
            "AudioObjectGetPropertyData(buffer frame size) returned OSStatus " + statusText(status));
    }
    return value;
}

// Runs on Core Audio's IO thread, where delay causes dropouts, so it just reads the time and
// offers the buffers to the hand-off. Missing input or client data is skipped, and noErr is
// returned in either case.
OSStatus CoreAudioProcessTapBackend::processTapIOProc(AudioObjectID, const AudioTimeStamp* now,
                                                      const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                                      AudioBufferList*, const AudioTimeStamp*, void* clientData) {
    if (!inputData || !clientData) return noErr;
    // The input time says when the samples were captured; the time of the callback itself is the
    // substitute when it is absent.
    const AudioTimeStamp* stamp = inputTime ? inputTime : now;
    CaptureAudioCallbackTiming timing;
    if (stamp) {
        // Host time and sample time are valid independently of each other, so each is copied only
        // under its own flag and otherwise keeps its default.
        if ((stamp->mFlags & kAudioTimeStampHostTimeValid) != 0) {
            timing.hostTimeNanoseconds = CaptureHostTime::nanoseconds(stamp->mHostTime);
        }
        if ((stamp->mFlags & kAudioTimeStampSampleTimeValid) != 0) timing.sampleTime = stamp->mSampleTime;
    }
    static_cast<TapCallbackContext*>(clientData)->handoff->offer(inputData, timing);
    return noErr;
}

// Works on a complete, partial or empty build, because each step tests its own member. The Core
// Audio statuses are not examined, so one failing step does not keep the later ones from running.
void CoreAudioProcessTapBackend::stop() {
    // Fence first: a callback racing with the stop is refused by the
    // hand-off instead of being written into one being torn down.
    if (callbackHandoff_) callbackHandoff_->fence();
    // The device is stopped before its procedure is destroyed, and both need the aggregate's id,
    // so this comes before the aggregate is destroyed.
    if (aggregateDeviceID_ != 0 && ioProcID_) {
        hal_->AudioDeviceStop(aggregateDeviceID_, ioProcID_);
        hal_->AudioDeviceDestroyIOProcID(aggregateDeviceID_, ioProcID_);
    }
    ioProcID_ = nullptr;
    // The aggregate goes before the tap, since its tap list refers to the tap.
    if (aggregateDeviceID_ != 0) {
        hal_->AudioHardwareDestroyAggregateDevice(aggregateDeviceID_);
        aggregateDeviceID_ = 0;
    }
    if (tapID_ != 0) {
        auto destroy = resolveCoreAudioSymbol<AudioHardwareDestroyProcessTapFunction>(*hal_, kAudioHardwareDestroyProcessTapSymbol);
        if (destroy && resolveCoreAudioSymbol<AudioHardwareCreateProcessTapFunction>(*hal_, kAudioHardwareCreateProcessTapSymbol)) {
            (*destroy)(tapID_);
        }
        tapID_ = 0;
    }
    // The IO procedure is gone: nothing can reach the context any more.
    delete context_;
    context_ = nullptr;
    callbackHandoff_.reset();
    captureFormat_.reset();
    // Cleared last; a new start is then admitted and builds everything afresh.
    isStarted_ = false;
}

// Turns one callback's buffers into mono samples for either channel layout, and returns nullopt
// for a format other than 32-bit float PCM or when not even one whole frame is present.
std::optional<std::vector<float>> CoreAudioProcessTapBackend::decodeSamples(const AudioBufferList* inputData,
                                                                            const AudioStreamBasicDescription& format) {
    if (format.mFormatID != kAudioFormatLinearPCM || format.mBitsPerChannel != 32 ||
        (format.mFormatFlags & kAudioFormatFlagIsFloat) == 0) {
        return std::nullopt;
    }
    if (!inputData || inputData->mNumberBuffers == 0) return std::nullopt;
    if ((format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) {
        // Non-interleaved audio has one buffer per channel. Buffers beyond the channel count are
        // ignored: 3 buffers with 2 channels use 2. A channel count of 0 or 1 uses the first
        // buffer.
        const UInt32 usable = format.mChannelsPerFrame < 2 ? 1 : std::min(inputData->mNumberBuffers, format.mChannelsPerFrame);
        std::vector<const float*> channels;
        // Minus one means that no buffer has been counted yet. It differs from a real count of 0,
        // which must stay the minimum and lead to nullopt.
        int64_t frames = -1;
        for (UInt32 b = 0; b < usable; ++b) {
            const AudioBuffer& buffer = inputData->mBuffers[b];
            // A buffer without data is left out of the channel count too, so the mix is made from
            // the channels that are present.
            if (!buffer.mData) continue;
            channels.push_back(static_cast<const float*>(buffer.mData));
            const int64_t count = buffer.mDataByteSize / 4;
            // The shortest buffer sets the length, so no channel is read past its end: 2048 and
            // 1024 bytes hold 512 and 256 samples and give 256 frames.
            frames = frames < 0 ? count : std::min(frames, count);
        }
        if (channels.empty() || frames < 1) return std::nullopt;
        return phaseSafeMono(static_cast<int64_t>(channels.size()), frames,
                             [&](int64_t c, int64_t f) { return channels[static_cast<size_t>(c)][f]; });
    }
    const int64_t channels = std::max<int64_t>(format.mChannelsPerFrame, 1);
    const AudioBuffer& buffer = inputData->mBuffers[0];
    if (!buffer.mData || buffer.mDataByteSize < channels * 4) return std::nullopt;
    // The division drops an incomplete last frame: 4100 bytes with 2 channels give 512 frames and
    // leave 4 bytes unused.
    const int64_t frames = buffer.mDataByteSize / (channels * 4);
    const auto* samples = static_cast<const float*>(buffer.mData);
    // Samples lie frame by frame, so channel 1 of frame 3 in stereo is at index 3 * 2 + 1 = 7.
    return phaseSafeMono(channels, frames, [&](int64_t c, int64_t f) { return samples[f * channels + c]; });
}

}  // namespace CaptureCapability
