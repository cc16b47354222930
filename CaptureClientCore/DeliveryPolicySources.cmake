# The delivery policies beside the spool (target capture_delivery_policy):
# the spool's contract values and interfaces, the live transport policy and
# repair planning, freshness, and the retry policy.
# Paths relative to the repository top.
set(delivery_policy_sources
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureSpoolRecord.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureSpoolAcknowledgement.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureDeferredAudioRange.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureUnsavedAudioState.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureAudioSpool.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureLiveTransportPolicy.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureLiveRepairScheduler.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureFreshnessProjector.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureFreshnessTracker.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureRetryPolicy.cpp
)
capture_library(capture_delivery_policy
  SOURCES ${delivery_policy_sources}
  DEPS capture_model)
