#pragma once

// Starts a taken microphone backend inside its 3000 ms deadline. The start
// call runs on the hardware-call queue; the caller's thread waits for it.
//
// - A record already abandoned or started is not started again: it is
//   untracked, disposed of (its stop waited for) and the start fails with
//   captureNotRunning.
// - No answer in time: the record is untracked and abandoned (not
//   disposed) and the start fails with microphoneUnavailable("the
//   microphone device did not start within 3000 ms"); whatever the late
//   answer is, the backend is then stopped once, detached, with nobody
//   waiting, also when the source and the runtime are gone by then (the
//   stop then runs from the call's own thread).
// - The backend's start threw: untracked, disposed of, the error rethrown.
// - It returned: `install` (run by the caller under its own lock: the
//   capture generation still current, the record not abandoned, no other
//   backend installed) decides; refused, the backend is untracked, disposed
//   of and the start fails with captureNotRunning.
//
// A backend that offers only untimed starts gets its samples wrapped into
// packets without timing, at the backend's current rate (0 when unknown).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "CaptureClientCore/sources/BoundedHardwareCall.h"
#include "CaptureClientCore/sources/InFlightBackend.h"
#include "CaptureClientCore/sources/MicrophoneCaptureBackend.h"

namespace CaptureClientCore {

inline constexpr int64_t kMicrophoneStartDeadlineMilliseconds = 3000;

struct MicrophoneBackendStart {
    std::shared_ptr<MicrophoneCaptureBackend> backend;
    std::shared_ptr<InFlightBackend> record;
    int64_t generation = 0;  // the capture generation of the take
};

void startMicrophoneBackendWithinDeadline(BoundedHardwareCall& hardwareCall, const MicrophoneBackendStart& start,
                                          std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent,
                                          std::shared_ptr<CaptureFoundation::SerialQueue> lateOn,
                                          const std::function<void()>& untrack, const std::function<bool()>& install);

// The packet of one sample array from an untimed start.
CaptureCapability::CaptureAudioCallbackPacket untimedMicrophonePacket(std::vector<float> samples, double sampleRate);

}  // namespace CaptureClientCore
