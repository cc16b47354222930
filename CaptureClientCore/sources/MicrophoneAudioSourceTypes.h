#pragma once

// The small values the microphone source owns: why it restarted and the
// restart event it reports, the ordering points at which a supplied seam
// may observe or hold the calling thread, and the device log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture_capability/AudioDeviceIdentity.h"

namespace CaptureClientCore {

enum class MicrophoneRestartReason {
    deviceChanged,              // "device_changed"
    defaultDeviceFallback,      // "default_device_fallback"
    preferredDeviceReappeared,  // "preferred_device_reappeared"
    explicitRestart,            // "explicit_restart"
};

std::string_view toString(MicrophoneRestartReason reason);
// Exact raw values only.
std::optional<MicrophoneRestartReason> fromString(std::string_view text, MicrophoneRestartReason*);

struct MicrophoneRestartEvent {
    int64_t epoch = 0;
    MicrophoneRestartReason reason = MicrophoneRestartReason::deviceChanged;
    std::optional<std::string> selectedDeviceIdentifier;
    bool usedDefaultFallback = false;

    bool operator==(const MicrophoneRestartEvent&) const = default;
};

// Raw values are the case names.
enum class MicrophoneOrderingPoint {
    afterLifecycleFence,
    beforeReportLeakedCalls,
    beforeSleepWakeStop,
    beforeFinishReferencePathForStop,
    atClaimCommit,
    atParkedTimeoutCompletion,
    afterCancellerInstallBeforeFormatRead,
    beforeSecondCandidateTake,
};

inline constexpr MicrophoneOrderingPoint kMicrophoneOrderingPoints[] = {
    MicrophoneOrderingPoint::afterLifecycleFence,
    MicrophoneOrderingPoint::beforeReportLeakedCalls,
    MicrophoneOrderingPoint::beforeSleepWakeStop,
    MicrophoneOrderingPoint::beforeFinishReferencePathForStop,
    MicrophoneOrderingPoint::atClaimCommit,
    MicrophoneOrderingPoint::atParkedTimeoutCompletion,
    MicrophoneOrderingPoint::afterCancellerInstallBeforeFormatRead,
    MicrophoneOrderingPoint::beforeSecondCandidateTake,
};

std::string_view toString(MicrophoneOrderingPoint point);
std::optional<MicrophoneOrderingPoint> fromString(std::string_view text, MicrophoneOrderingPoint*);

// Called by the source at fixed points, on whatever thread reaches them.
class MicrophoneOrderingSeam {
public:
    virtual ~MicrophoneOrderingSeam() = default;
    virtual void pass(MicrophoneOrderingPoint point) = 0;
};

class NoOpMicrophoneOrderingSeam final : public MicrophoneOrderingSeam {
public:
    void pass(MicrophoneOrderingPoint) override {}
};

// A device name or identifier as one log field: every scalar that is white
// space, a line break or a control character (C0, DEL, C1), and every byte
// that is not valid UTF-8, becomes "_"; the result is cut to its first 64
// characters (grapheme clusters); an empty result is "unknown". The field
// can therefore neither split into two fields nor start a new log line.
std::string microphoneDeviceLogField(std::string_view text);

// The detail of the "microphone_device" event: "name=<field> uid=<field>".
std::string microphoneDeviceLogDetail(const CaptureCapability::AudioDeviceIdentity& device);

}  // namespace CaptureClientCore
