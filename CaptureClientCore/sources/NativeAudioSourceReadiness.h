#pragma once

// The readiness of a native source (a process tap, the microphone) from
// what its probe found: whether starting threw, whether a callback came,
// and the format the capture path exposed. Every native source reports the
// same reasons in the same words.

#include <exception>
#include <optional>

#include "CaptureClientCore/model/CaptureReadiness.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "capture_capability/AudioFormat.h"

namespace CaptureClientCore {

class NativeAudioSourceReadiness {
public:
    NativeAudioSourceReadiness() = delete;

    // An error wins (no validation); without one, a missing format is not
    // ready and a format is ready exactly when the validator passes it.
    // Whether a callback came only shows in the diagnostics.
    static CaptureSourceReadiness result(CaptureSourceKind sourceKind, bool callbackReceived,
                                         const std::optional<CaptureCapability::AudioFormat>& format,
                                         std::exception_ptr error);
};

}  // namespace CaptureClientCore
