/*
 * Sets up an input-only audio unit, moves its samples from the IO thread to a hand-off, and
 * watches that packets keep coming. Starting configures the unit, creates the callback object and
 * hand-off, starts the hardware and then arms the timer; a failure once the unit exists runs the
 * same stop path as a normal shutdown. Each callback renders into a fixed buffer and offers the
 * result, while the timer compares the hand-off's accepted count with the last one seen. The
 * hand-off is shared between callback, watchdog and callers, but the callback object is a raw
 * pointer that must outlive the unit.
 */
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "CaptureClientCore/diagnostics/CaptureHostTime.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "foundation/async/SerialQueue.h"
#include "platform/avfaudio/AVAudioFormat.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureAudioCallbackChannels;
using CaptureCapability::CaptureAudioCallbackHandoff;
using CaptureCapability::CaptureCapabilityError;
using namespace CapturePlatform;

// ---- Watchdog ---------------------------------------------------------------------

bool MicrophoneCallbackProgress::tick(CaptureAudioCallbackHandoff& handoff, uint64_t now) {
    // The snapshot is taken before lock_ is acquired, so the two objects' calls do not nest.
    const auto snapshot = handoff.snapshot();
    if (snapshot.isFenced) return false;
    {
        std::lock_guard guard(lock_);
        // The count starts at 0 and the time at the start, so a unit that delivers nothing at all
        // is caught too. Started at 10 s with no packets, a tick at 12 s sees 2 s and does
        // nothing; one at 13 s sees 3 s and fences.
        if (snapshot.acceptedPacketCount > acceptedPackets_) {
            acceptedPackets_ = snapshot.acceptedPacketCount;
            lastProgress_ = now;
            return false;
        }
        // The times are unsigned: without this test a `now` below lastProgress_ would wrap to a
        // huge difference and fence at once.
        if (now < lastProgress_) return false;
        if (now - lastProgress_ < stallNanoseconds) return false;
    }
    // Called with lock_ released, so the fence does not run under this object's mutex.
    handoff.fence();
    return true;
}

uint64_t MicrophoneCallbackProgress::lastProgress() const {
    std::lock_guard guard(lock_);
    return lastProgress_;
}

int64_t MicrophoneCallbackProgress::acceptedPackets() const {
    std::lock_guard guard(lock_);
    return acceptedPackets_;
}

namespace {

constexpr std::string_view kWatchdogQueueLabel = "com.kelbrin.capture.hal-input-watchdog";

// One queue for every watchdog timer of the process. It is never destroyed:
// a queue's destruction waits for its delayed work, and ticks of units that
// are still running at exit re-arm themselves.
CaptureFoundation::SerialQueue& watchdogQueue() {
    static auto* queue = new CaptureFoundation::SerialQueue(std::string(kWatchdogQueueLabel));
    return *queue;
}

class DispatchWatchdogTimer final : public MicrophoneWatchdogTimer {
public:
    // Shared between the timer and its queued block, so a block that comes due after the timer is
    // destroyed still finds valid memory.
    struct State {
        std::atomic<bool> cancelled{false};
        std::function<void()> tick;
    };

    explicit DispatchWatchdogTimer(std::function<void()> tick) : state_(std::make_shared<State>()) {
        state_->tick = std::move(tick);
        arm(state_, CaptureFoundation::SerialQueue::Clock::now() + std::chrono::seconds(1));
    }
    ~DispatchWatchdogTimer() override { cancel(); }
    // Only raises the flag and does not wait. A block already queued stays there until it is due,
    // then returns without arming another.
    void cancel() override { state_->cancelled.store(true); }

private:
    static void arm(const std::shared_ptr<State>& state, CaptureFoundation::SerialQueue::Clock::time_point due) {
        watchdogQueue().asyncAfter(due, [state, due] {
            if (state->cancelled.load()) return;
            state->tick();
            // Checked again because cancel() may have come during the tick. The next due time
            // counts from the previous one and not from now, so delays do not add up: due at 5.0 s
            // but run at 5.2 s, the next is due at 6.0 s.
            if (!state->cancelled.load()) arm(state, due + std::chrono::seconds(1));
        });
    }

    std::shared_ptr<State> state_;
};

std::string statusText(OSStatus status) { return std::to_string(status); }

}  // namespace

// The timers made here share one serial queue, so a tick that takes long holds up those of other
// units.
MicrophoneWatchdogScheduler makeDispatchMicrophoneWatchdogScheduler() {
    return [](std::function<void()> tick) -> std::unique_ptr<MicrophoneWatchdogTimer> {
        return std::make_unique<DispatchWatchdogTimer>(std::move(tick));
    };
}

// ---- The render callback ------------------------------------------------------------

// The unit's input-callback target: the unit, one render buffer of 32768
// frames in the client format with its buffer list, and the hand-off.
class MacOSMicrophoneCaptureBackend::HALMicrophoneCallback {
public:
    HALMicrophoneCallback(AudioToolbox& toolbox, AudioUnit unit, std::shared_ptr<AVAudioPCMBuffer> buffer,
                          std::shared_ptr<CaptureAudioCallbackHandoff> handoff)
        : toolbox_(toolbox),
          unit_(unit),
          buffer_(std::move(buffer)),
          list_(buffer_->format().channelCount()),
          handoff_(std::move(handoff)) {
        // The list owns no sample memory: each entry is one channel and points into buffer_, which
        // this object keeps alive. Rendering through the list therefore fills the PCM buffer
        // directly.
        float* const* channels = buffer_->floatChannelData();
        for (UInt32 c = 0; c < list_.bufferCount(); ++c) {
            list_.buffer(c).mNumberChannels = 1;
            list_.buffer(c).mData = channels[c];
        }
    }

    static OSStatus inputProc(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32,
                              UInt32 frames, AudioBufferList*) {
        return static_cast<HALMicrophoneCallback*>(refCon)->render(flags, time, frames);
    }

    // On the IO thread: no lock, no allocation.
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 frames) {
        if (frames == 0) return noErr;
        if (frames > buffer_->frameCapacity()) return noErr;  // the cycle is lost, unrecorded
        buffer_->setFrameLength(frames);
        // Set anew each cycle because the frame count can change; 512 frames of 4-byte floats make
        // 2048 bytes per channel.
        for (UInt32 c = 0; c < list_.bufferCount(); ++c) list_.buffer(c).mDataByteSize = frames * 4;
        const OSStatus status = toolbox_.AudioUnitRender(unit_, flags, time, kHALOutputUnitInputElement, frames, list_.list());
        // A failed render offers nothing, so it does not count as progress for the watchdog.
        if (status != noErr) return status;
        CaptureCapability::CaptureAudioCallbackTiming timing;
        // Host time and sample time are valid independently of each other, so each is copied only
        // when its own flag is set.
        if (time && (time->mFlags & kAudioTimeStampHostTimeValid) != 0) {
            timing.hostTimeNanoseconds = CaptureCapability::CaptureHostTime::nanoseconds(time->mHostTime);
        }
        if (time && (time->mFlags & kAudioTimeStampSampleTimeValid) != 0) timing.sampleTime = time->mSampleTime;
        handoff_->offer(list_.list(), timing);
        return noErr;
    }

    CaptureAudioCallbackHandoff& handoff() { return *handoff_; }
    const std::shared_ptr<CaptureAudioCallbackHandoff>& sharedHandoff() const { return handoff_; }

private:
    AudioToolbox& toolbox_;
    const AudioUnit unit_;
    // Must be declared before list_, whose initialiser reads the channel count from this member
    // after the constructor argument has been moved away.
    const std::shared_ptr<AVAudioPCMBuffer> buffer_;
    AudioBufferListStorage list_;
    const std::shared_ptr<CaptureAudioCallbackHandoff> handoff_;
};

// ---- The backend --------------------------------------------------------------------

MacOSMicrophoneCaptureBackend::MacOSMicrophoneCaptureBackend() : MacOSMicrophoneCaptureBackend(Environment{}) {}

MacOSMicrophoneCaptureBackend::MacOSMicrophoneCaptureBackend(Environment environment)
    : toolbox_(environment.toolbox ? std::move(environment.toolbox) : AudioToolbox::system()),
      catalog_(environment.catalog ? std::move(environment.catalog)
                                   : std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>()),
      uptimeClock_(environment.uptimeClock ? std::move(environment.uptimeClock)
                                           : std::make_shared<SystemCaptureMonotonicClock>()),
      watchdogScheduler_(environment.watchdogScheduler ? std::move(environment.watchdogScheduler)
                                                       : makeDispatchMicrophoneWatchdogScheduler()) {}

MacOSMicrophoneCaptureBackend::~MacOSMicrophoneCaptureBackend() { stop(); }

std::optional<CaptureCapability::AudioFormat> MacOSMicrophoneCaptureBackend::captureFormat() const {
    std::lock_guard guard(formatLock_);
    return captureFormat_;
}

std::shared_ptr<CaptureAudioCallbackHandoff> MacOSMicrophoneCaptureBackend::handoff() const {
    // The returned pointer shares ownership, so a caller may keep the hand-off beyond stop(),
    // which leaves it fenced.
    return context_ ? context_->sharedHandoff() : nullptr;
}

void MacOSMicrophoneCaptureBackend::check(OSStatus status) {
    if (status != noErr) {
        throw CaptureCapabilityError::microphoneUnavailable("input audio unit failed (OSStatus " + statusText(status) + ")");
    }
}

void MacOSMicrophoneCaptureBackend::fail(const std::exception_ptr& error) {
    // Cleans up before rethrowing, so the caller gets the original error with isRunning() false
    // and may try start again.
    stop();
    std::rethrow_exception(error);
}

void MacOSMicrophoneCaptureBackend::start(std::optional<uint32_t> deviceID, MicrophoneSampleHandler onSamples) {
    startTimed(deviceID, CaptureAudioCallbackChannels::foldToMono,
               [onSamples = std::move(onSamples)](const CaptureCapability::CaptureAudioCallbackEvent& event) {
                   // Passes on packets alone; a caller that needs gaps or the fence has to use
                   // startTimed.
                   if (const auto* packet = event.packetValue()) onSamples(packet->samples);
               });
}

void MacOSMicrophoneCaptureBackend::startTimed(std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent) {
    startTimed(deviceID, CaptureAudioCallbackChannels::foldToMono, std::move(onEvent));
}

void MacOSMicrophoneCaptureBackend::startTimed(std::optional<uint32_t> deviceID,
                                               CaptureAudioCallbackChannels packetChannels,
                                               MicrophoneEventHandler onEvent) {
    if (inputUnit_) throw CaptureCapabilityError::captureAlreadyRunning();
    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                                kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = toolbox_->AudioComponentFindNext(nullptr, &description);
    if (!component) throw CaptureCapabilityError::microphoneUnavailable("input audio component is unavailable");
    AudioUnit unit = nullptr;
    check(toolbox_->AudioComponentInstanceNew(component, &unit));
    if (!unit) throw CaptureCapabilityError::microphoneUnavailable("input audio unit is unavailable");
    // From here stop() can find and dispose of the unit, which is why the remaining steps run
    // inside the try. The throws above have nothing to undo.
    inputUnit_ = unit;
    try {
        const UInt32 enable = 1, disable = 0;
        // A HAL output unit comes with output enabled and input disabled, so both are switched
        // before a device is bound to it.
        check(toolbox_->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input,
                                             kHALOutputUnitInputElement, &enable, sizeof(enable)));
        check(toolbox_->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output,
                                             kHALOutputUnitOutputElement, &disable, sizeof(disable)));
        std::optional<uint32_t> device = deviceID;
        if (!device) {
            // The default is looked up once and bound by its ID, so a later change of the system
            // default does not move this unit.
            device = catalog_->defaultInputDeviceID();
            if (!device) throw CaptureCapabilityError::microphoneUnavailable("no input device is available");
        }
        const AudioObjectID current = *device;
        check(toolbox_->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                             &current, sizeof(current)));
        AudioStreamBasicDescription hardware;
        UInt32 size = sizeof(hardware);
        // On the input element, the input scope is the hardware side and the output scope is the
        // side the callback reads.
        check(toolbox_->AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                             kHALOutputUnitInputElement, &hardware, &size));
        const double rate = hardware.mSampleRate;
        const UInt32 channels = hardware.mChannelsPerFrame;
        std::optional<AVAudioFormat> clientFormat;
        // Bounds are inclusive: 8000 Hz with 8 channels passes, while 7999 Hz or 9 channels leaves
        // clientFormat empty and ends in the error below.
        if (std::isfinite(rate) && rate >= 8000 && rate <= 192000 && channels >= 1 && channels <= 8) {
            // 3 to 8 channels carry a discrete-in-order layout on the platform;
            // the stand-in's formats carry no layout, the order is the same.
            clientFormat = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, channels, false);
        }
        if (!clientFormat) {
            char text[96];
            std::snprintf(text, sizeof(text), "input hardware format is unavailable (rate=%.0f channels=%u)", rate,
                          static_cast<unsigned>(channels));
            throw CaptureCapabilityError::microphoneUnavailable(text);
        }
        // Keeps the hardware's rate and channel count, so the unit is asked for no rate
        // conversion, only for 32-bit floats in one buffer per channel.
        const AudioStreamBasicDescription client = makeLinearPCMDescription(rate, channels, 32, true, false);
        check(toolbox_->AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                             kHALOutputUnitInputElement, &client, sizeof(client)));
        auto buffer = AVAudioPCMBuffer::make(*clientFormat, static_cast<AVAudioFrameCount>(kMicrophoneRenderBufferFrames));
        if (!buffer) throw CaptureCapabilityError::microphoneUnavailable("input buffer is unavailable");
        // The packet limit matches a full render buffer: 2 channels x 32768 frames x 4 bytes is
        // 262144 bytes. render() drops longer cycles before they get here.
        auto handoff = CaptureAudioCallbackHandoff::create(
            client,
            {.capacity = kMicrophoneHandoffCapacity,
             .maximumPacketBytes = static_cast<int64_t>(channels) * kMicrophoneRenderBufferFrames * 4,
             .channels = packetChannels},
            std::move(onEvent));
        // A raw pointer because the C callback receives only a bare refCon. It is stored before
        // registration so that stop() frees it if a later step throws; `handoff` is copied, not
        // moved, because the watchdog closure below needs it.
        context_ = new HALMicrophoneCallback(*toolbox_, unit, std::move(buffer), handoff);
        const AURenderCallbackStruct callback{&HALMicrophoneCallback::inputProc, context_};
        check(toolbox_->AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                                             &callback, sizeof(callback)));
        check(toolbox_->AudioUnitInitialize(unit));
        {
            // Set before the unit starts, so captureFormat() can already answer when the first
            // packet arrives.
            std::lock_guard guard(formatLock_);
            captureFormat_ = CaptureCapability::AudioFormat{static_cast<int64_t>(rate), static_cast<int64_t>(channels), 32,
                                                            true, false};
        }
        check(toolbox_->AudioOutputUnitStart(unit));
        // The clock is read after the start call returns, so a slow hardware start does not use up
        // the 3 s allowance.
        auto progress = std::make_shared<MicrophoneCallbackProgress>(uptimeClock_->nowNanoseconds());
        // Captures shared pointers and not `this`: a tick still running after stop() touches no
        // member of the backend.
        watchdog_ = watchdogScheduler_([handoff, progress, clock = uptimeClock_] {
            progress->tick(*handoff, clock->nowNanoseconds());
        });
    } catch (...) {
        fail(std::current_exception());
    }
}

// The order matters: the timer goes first, then the unit is stopped and disposed of, and only then
// is the callback object deleted, since the unit holds its raw address. Each part has its own null
// check because a failed start may leave a unit without a context or a watchdog, and this also
// makes a second call harmless.
void MacOSMicrophoneCaptureBackend::stop() {
    if (watchdog_) {
        watchdog_->cancel();
        watchdog_.reset();
    }
    if (inputUnit_) {
        // Statuses are of no use here: the unit is going away either way.
        toolbox_->AudioOutputUnitStop(inputUnit_);
        toolbox_->AudioUnitUninitialize(inputUnit_);
        toolbox_->AudioComponentInstanceDispose(inputUnit_);
        inputUnit_ = nullptr;
    }
    if (context_) {
        // Fenced before the delete because others may still share the hand-off; a late watchdog
        // tick then sees the fence and returns.
        context_->handoff().fence();
        delete context_;
        context_ = nullptr;
    }
    std::lock_guard guard(formatLock_);
    captureFormat_.reset();
}

void MacOSMicrophoneCaptureBackend::configureVoiceProcessing(const MicrophoneVoiceProcessingDecision& decision) {
    // Tested before the mode, so even a raw decision is refused while a unit exists. An accepted
    // decision stores nothing, as raw is the one mode reported.
    if (inputUnit_) throw CaptureCapabilityError::captureAlreadyRunning();
    if (decision.mode == MicrophoneVoiceProcessingMode::systemVoiceProcessing) {
        throw CaptureCapabilityError::microphoneUnavailable("input-only capture requires explicit-reference AEC");
    }
}

}  // namespace CaptureClientCore
