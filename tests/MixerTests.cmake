# Tests of the mixer and the delivery policies.
capture_tests(capture_mixer_tests
  GLOBS "CaptureClientCore/mixer/*Tests.cpp"
  EXCLUDE "CaptureVoiceEvidence[A-Za-z]*Tests\\.cpp$"
  DEPS capture_mixer)
capture_tests(capture_delivery_policy_tests
  GLOBS "CaptureClientCore/spool/CaptureSpoolRecordTests.cpp"
        "CaptureClientCore/spool/CaptureSpoolAcknowledgementTests.cpp"
        "CaptureClientCore/spool/CaptureSpoolErrorTests.cpp"
        "CaptureClientCore/spool/CaptureAudioSpoolTests.cpp"
        "CaptureClientCore/spool/CaptureLiveTransportPolicyTests.cpp"
        "CaptureClientCore/spool/CaptureLiveRepairSchedulerTests.cpp"
        "CaptureClientCore/spool/CaptureFreshnessProjectorTests.cpp"
        "CaptureClientCore/spool/CaptureFreshnessTrackerTests.cpp"
        "CaptureClientCore/spool/CaptureRetryPolicyTests.cpp"
  DEPS capture_delivery_policy)
