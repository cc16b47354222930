#pragma once

// The work that creates the microphone's echo-reference tap (run as a
// bounded hardware call): the whole system's output less the processes
// the exclusion provider names, started with the discontinuity callback
// when the backend takes one; the lane recorder is told when it records;
// the tap's format must be exposed and valid. The tap's events go to the
// one given handler, which feeds the echo canceller and nothing else.

#include <optional>

#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/MarkerPresencePolicy.h"
#include "CaptureClientCore/sources/MicrophoneLaneRecorderNotes.h"

namespace CaptureClientCore {

// Throws what the exclusion provider or the backend's start throws;
// invalidAudioFormat("AEC reference format was not exposed") when the
// started tap exposes no format, or the validator's error for a bad one.
// Returns the tap's format.
CaptureCapability::AudioFormat createMicrophoneReferenceTap(CaptureCapability::TimedProcessTapBackend& backend,
                                                            CaptureCapability::AECReferenceExclusionProviding& processCatalog,
                                                            MicrophoneLaneRecorderNotes& laneRecorderNotes,
                                                            CaptureCapability::ProcessTapDiscontinuityProvider onDiscontinuity,
                                                            CaptureCapability::ProcessTapEventHandler onEvent);

}  // namespace CaptureClientCore
