# Tests of the bridge, the host and the bundle reader.
# The bridge vocabulary (the observer bindings' own file is tested with the model).
capture_tests(capture_bridge_tests
  GLOBS "CaptureClientCore/bridge/*Tests.cpp"
  EXCLUDE "ObserverBindingTests\\.cpp$"
  DEPS capture_bridge
  LABELS tsan)

# The host: its parts in-process (unit, also under ThreadSanitizer) and the
# built executable end to end, with a real browser among them (integration).
capture_tests(capture_host_tests
  GLOBS "native_messaging_host/*Tests.cpp"
  DEPS capture_native_messaging_host capture_host_process_harness
  LABELS tsan)
