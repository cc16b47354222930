# The native capture-evidence pipeline: vocabulary, clock, observer,
# reporter and uploader, coordinator.
capture_library(capture_evidence
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/CaptureEvidenceEvent.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/CaptureEvidenceProcessContext.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/CaptureEvidenceMonotonicClock.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/CaptureNativeEvidenceObserver.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/CaptureEvidenceReporter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/URLSessionCaptureEvidenceUploader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/CaptureNativeEvidenceCoordinator.cpp
  DEPS capture_model capture_foundation_async capture_transport)
