# The meeting mixer and its speaker evidence (target capture_mixer).
# Paths relative to the repository top. Built without floating-point
# contraction so that rendering is bit-exact everywhere.
set(mixer_sources
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/CaptureMeetingMixState.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/CaptureSpeakerEvidenceConfiguration.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/MeetingAudioMixer.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/MeetingAudioMixer+Journal.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/MeetingAudioMixer+Render.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/MeetingMixSpeakerEvidence.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/MeetingMixSpeakerEvidence+Judge.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/mixer/MeetingMixWindowEvidence.cpp
)
capture_library(capture_mixer
  SOURCES ${mixer_sources}
  DEPS capture_model
  OPTIONS -ffp-contract=off)
