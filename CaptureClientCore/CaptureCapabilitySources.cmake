# The capture capability and the bounded native-call layer beside the sources.

# The native capture path of the Core Audio capture capability (the value
# types the model carries are compiled into capture_model; localized text
# and host time into capture_core_base). Bit-exact audio math: no FMA
# contraction.
set(capture_capability_sources
  ${PROJECT_SOURCE_DIR}/capture_capability/AudioFormat.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/AudioProcess.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/AudioProcessOwnership.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/BrowserProcessGrouper.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/CapturableApplicationProcessGrouper.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/CaptureAudioCallbackEvent.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/CaptureAudioCallbackHandoff.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/CaptureBoundary.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/CapturePlatformGate.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/CoreAudioProcessTapBackend.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/PCMAnalyzer.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/PCMFrameNormalizer.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/SelectedProcessTapController.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/SystemAudioAuthorizationState.cpp
)
capture_library(capture_capability
  SOURCES ${capture_capability_sources}
  DEPS capture_model capture_platform
  OPTIONS -ffp-contract=off)

# Bounded hardware calls and teardowns, the first-callback probe and the
# source recovery loop.
set(capture_sources_base_sources
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/sources/AudioCallbackProbe.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/sources/BoundedBackendTeardown.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/sources/BoundedHardwareCall.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/sources/CaptureDeadlineLatch.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/sources/CaptureSourceRecoveryLoop.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/sources/ConcurrentCallQueue.cpp
)
capture_library(capture_sources_base
  SOURCES ${capture_sources_base_sources}
  DEPS capture_capability capture_delivery_policy capture_foundation_async)
