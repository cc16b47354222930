# Tests of the spool and the keychain stand-in. The stand-in's own tests
# (tests/platform/Keychain*Tests.cpp) run in capture_platform_tests.
capture_tests(capture_spool_tests
  GLOBS "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto*Tests.cpp"
        "CaptureClientCore/spool/FileCaptureSpoolStorage*Tests.cpp"
        "CaptureClientCore/spool/KeychainCaptureSpoolKeyProvider*Tests.cpp"
        "CaptureClientCore/spool/SecurityKeychainBackend*Tests.cpp"
        "CaptureClientCore/spool/CaptureSpoolFrameCodec*Tests.cpp"
        "CaptureClientCore/spool/CaptureSpoolPendingView*Tests.cpp"
        "CaptureClientCore/spool/CaptureEncryptedSpool*Tests.cpp"
        "CaptureClientCore/spool/CaptureRetiredSessionPolicy*Tests.cpp"
  DEPS capture_spool
  LABELS tsan)
