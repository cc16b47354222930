# The bridge and its messages: list its sources (paths relative to the repository top).
set(bridge_sources
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/ChromeExtensionPresence.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingMicrophoneSyncCoordinator.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverBridgeAuthentication.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverBridgeError.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverBridgePaths.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverCommandResult.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverDocumentLost.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverFrameCodec.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverHostFrameBufferPolicy.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverHostLog.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverNativeCapabilities.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverNativeCommand.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverPageObservation.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverPrepareStartResult.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverProfileHello.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/bridge/MeetingObserverSpeakingMessage.cpp
)
# The meeting-observer bridge: frames, session and page messages, the host's
# rendezvous, connection and log vocabulary, mute synchronization and
# extension presence. Built on the model's bindings and clocks.
capture_library(capture_bridge
  SOURCES ${bridge_sources}
  DEPS capture_model capture_foundation_async)
