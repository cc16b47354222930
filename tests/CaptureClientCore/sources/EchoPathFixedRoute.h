#pragma once

// A fixed room for the microphone's echo path: no process is excluded from
// the output reference, the meeting application plays to one speaker, and
// the route's latency is 40 ms. No test framework, so benchmarks use it too.

#include <cstdint>
#include <vector>

#include "capture_capability/CoreAudioApplicationOutputPath.h"
#include "capture_capability/MarkerPresencePolicy.h"
#include "CaptureClientCore/sources/EchoPathDelay.h"

namespace EchoPathTestSupport {

class NoExclusions final : public CaptureCapability::AECReferenceExclusionProviding {
public:
    std::vector<uint32_t> currentProcessObjectIDs() override { return {}; }
};

// The meeting application plays to the speakers.
class SpeakerPath final : public CaptureCapability::AudioOutputPathProviding {
public:
    explicit SpeakerPath(uint32_t speaker) : speaker_(speaker) {}
    CaptureCapability::CoreAudioOutputPathSnapshot currentOutputPath() override { return {{4242}, {speaker_}}; }

private:
    uint32_t speaker_;
};

class FixedRouteLatency final : public CaptureCapability::AudioRouteLatencyEstimating {
public:
    int64_t estimateDelayMilliseconds(uint32_t, const std::vector<uint32_t>&) override { return 40; }
};

}  // namespace EchoPathTestSupport
