# Sources of capture_model outside model/: spool contract types, watermark
# tracker, voice evidence record. Paths relative to the repository top.
list(APPEND model_protocol_sources
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureStopIntent.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureSessionGap.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureAudioRepairRecord.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureSpoolStatus.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureFreshnessProjection.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEventIdentity.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureProgressWatermarkTracker.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/CaptureVoiceEvidence.cpp
)
