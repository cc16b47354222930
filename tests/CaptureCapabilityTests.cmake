# Tests of the capture capability and the bounded native-call layer.

# The native capture path. The allocation test replaces the global
# allocator, so it is a binary of its own.
capture_tests(capture_capability_native_tests
  GLOBS "capture_capability/native/*Tests.cpp"
  EXCLUDE "AllocationTests\\.cpp$"
  DEPS capture_capability
  LABELS tsan)
capture_tests(capture_capability_allocation_tests
  GLOBS "capture_capability/native/*AllocationTests.cpp"
  DEPS capture_capability)

# Bounded hardware calls and teardowns, the first-callback probe and the
# recovery loop.
capture_tests(capture_sources_base_tests
  GLOBS "CaptureClientCore/sources/BoundedHardwareCall*Tests.cpp"
        "CaptureClientCore/sources/BoundedBackendTeardown*Tests.cpp"
        "CaptureClientCore/sources/AudioCallbackProbe*Tests.cpp"
        "CaptureClientCore/sources/CaptureSourceRecoveryLoop*Tests.cpp"
  DEPS capture_sources_base
  LABELS tsan)

