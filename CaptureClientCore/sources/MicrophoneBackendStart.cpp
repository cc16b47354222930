/*
 * Runs one backend's start as a bounded hardware call while the calling thread waits, and settles
 * the backend's record for each way the start can end. Control goes from marking the record
 * started, through reserving and running the call, to the caller's `install` check. Each failure
 * path untracks first, then disposes of or abandons the record, then throws, so a normal return
 * means `install` accepted the backend.
 */
#include "CaptureClientCore/sources/MicrophoneBackendStart.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureCapabilityError;

CaptureCapability::CaptureAudioCallbackPacket untimedMicrophonePacket(std::vector<float> samples, double sampleRate) {
    CaptureCapability::CaptureAudioCallbackPacket packet;
    // The size must be read before the next line moves the vector away. With one channel, samples
    // and frames are the same number.
    packet.frameCount = static_cast<int64_t>(samples.size());
    packet.samples = std::move(samples);
    packet.channelCount = 1;
    packet.sampleRate = sampleRate;
    return packet;
}

void startMicrophoneBackendWithinDeadline(BoundedHardwareCall& hardwareCall, const MicrophoneBackendStart& start,
                                          std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent,
                                          std::shared_ptr<CaptureFoundation::SerialQueue> lateOn,
                                          const std::function<void()>& untrack, const std::function<bool()>& install) {
    const auto& record = start.record;
    if (!record->markStarted()) {
        untrack();
        record->disposeWaitingForTeardown();
        throw CaptureCapabilityError::captureNotRunning();
    }
    // The sample handler below goes to the backend itself, so it refers back weakly; a backend
    // that stored a handler owning it would keep itself alive.
    std::weak_ptr<MicrophoneCaptureBackend> weakBackend = start.backend;
    auto work = [backend = start.backend, deviceID, onEvent = std::move(onEvent), weakBackend] {
        if (auto* timed = dynamic_cast<TimedMicrophoneCaptureBackend*>(backend.get())) {
            timed->startTimed(deviceID, onEvent);
            return;
        }
        backend->start(deviceID, [onEvent, weakBackend](std::vector<float> samples) {
            double rate = 0;
            if (auto held = weakBackend.lock()) {
                if (auto format = held->captureFormat()) rate = static_cast<double>(format->sampleRate);
            }
            onEvent(CaptureAudioCallbackEvent::packet(untimedMicrophonePacket(std::move(samples), rate)));
        });
    };
    // The undo closure shares ownership of the record, so it can still dispose of it after this
    // function has returned.
    auto reserved = hardwareCall.reserve<void>(BoundedHardwareCall::Operation::startMicrophone, start.generation,
                                               std::move(work),
                                               BoundedHardwareCall::StartUndo<void>{[record](BoundedHardwareCall::Result<void>) {
                                                   record->disposeDetached();
                                               }});
    auto answer = hardwareCall.runBlocking(reserved, kMicrophoneStartDeadlineMilliseconds, std::move(lateOn));
    // An empty answer means the deadline passed while the start may still be running, so the
    // record is only marked here and the stop is left to the undo above.
    if (!answer) {
        untrack();
        record->markAbandoned();
        throw CaptureCapabilityError::microphoneUnavailable("the microphone device did not start within 3000 ms");
    }
    if (answer->index() == 1) {
        untrack();
        record->disposeWaitingForTeardown();
        std::rethrow_exception(std::get<1>(*answer));
    }
    if (install()) return;
    untrack();
    record->disposeWaitingForTeardown();
    throw CaptureCapabilityError::captureNotRunning();
}

}  // namespace CaptureClientCore
