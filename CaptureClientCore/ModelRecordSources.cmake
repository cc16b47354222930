# Sources of capture_model outside model/: capture-capability value types,
# bridge bindings, scoped credential, platform cue records.
# Paths relative to the repository top.
list(APPEND model_record_sources
  ${PROJECT_SOURCE_DIR}/capture_capability/AudioApplicationIdentity.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/AudioApplicationScope.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/BrowserProcessInstance.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/CaptureCapabilityError.cpp
  ${PROJECT_SOURCE_DIR}/capture_capability/EchoCancellationEvidenceRefusal.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/CaptureMeetingObserverBinding.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverProvider.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/webapi/CaptureScopedCredential.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/cues/CapturePlatformEvidence.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/cues/CapturePlatformRoster.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/cues/PlatformSpeakerConfiguration.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/cues/PlatformSurface.cpp
)
