# Tests of capture_model: its own folder and the value types it holds for
# other groups. Types compiled into capture_core_base are tested there.
capture_tests(capture_model_tests
  GLOBS "CaptureClientCore/model/*Tests.cpp"
        "CaptureClientCore/spool/*Tests.cpp"
        "CaptureClientCore/mixer/*Tests.cpp"
        "CaptureClientCore/bridge/ObserverBindingTests.cpp"
        "CaptureClientCore/webapi/*Tests.cpp"
        "CaptureClientCore/cues/*Tests.cpp"
        "capture_capability/*Tests.cpp"
  EXCLUDE "(CaptureClock|CaptureRetrySleeper|CaptureAppLanguage|CaptureHostTime)[A-Za-z]*Tests\\.cpp$"
  DEPS capture_model)
