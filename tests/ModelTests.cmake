# Tests of capture_model: its own folder and the value types it holds for
# other groups. Types compiled into capture_core_base are tested there.
capture_tests(capture_model_tests
  GLOBS "CaptureClientCore/model/*Tests.cpp"
        "CaptureClientCore/spool/CaptureStopIntent*Tests.cpp"
        "CaptureClientCore/spool/CaptureSessionGap*Tests.cpp"
        "CaptureClientCore/spool/CaptureAudioRepairRecord*Tests.cpp"
        "CaptureClientCore/spool/CaptureSpoolStatus*Tests.cpp"
        "CaptureClientCore/spool/CaptureFreshnessProjection*Tests.cpp"
        "CaptureClientCore/spool/CaptureEventIdentity*Tests.cpp"
        "CaptureClientCore/spool/CaptureProgressWatermarkTracker*Tests.cpp"
        "CaptureClientCore/mixer/CaptureVoiceEvidence*Tests.cpp"
        "CaptureClientCore/bridge/ObserverBindingTests.cpp"
        "CaptureClientCore/webapi/*Tests.cpp"
        "CaptureClientCore/cues/*Tests.cpp"
        "capture_capability/*Tests.cpp"
  EXCLUDE "(CaptureClock|CaptureRetrySleeper|CaptureAppLanguage|CaptureHostTime)[A-Za-z]*Tests\\.cpp$"
  DEPS capture_model)
