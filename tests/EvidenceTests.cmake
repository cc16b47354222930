# Tests of the evidence pipeline.
capture_tests(capture_evidence_tests
  GLOBS "CaptureClientCore/diagnostics/CaptureEvidence*Tests.cpp"
  DEPS capture_evidence
  LABELS tsan)
