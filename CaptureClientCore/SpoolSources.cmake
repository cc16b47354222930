# The encrypted spool (target capture_spool): its key, cipher, storage,
# journal format, the spool itself, the retired-session rule, and the
# Keychain backend over the platform's Keychain store.
# Paths relative to the repository top.
set(spool_sources
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/FileCaptureSpoolStorage.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/KeychainCaptureSpoolKeyProvider.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureSpoolOperation.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureSpoolFrameCodec.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureSpoolPendingView.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEncryptedSpool.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEncryptedSpool+Rules.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEncryptedSpool+Compaction.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEncryptedSpool+Append.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEncryptedSpool+Gaps.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEncryptedSpool+Stop.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureEncryptedSpool+Mixer.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/spool/CaptureRetiredSessionPolicy.cpp
  ${PROJECT_SOURCE_DIR}/CaptureClientCore/webapi/SecurityKeychainBackend.cpp
)
capture_library(capture_spool
  SOURCES ${spool_sources}
  DEPS capture_delivery_policy capture_mixer capture_platform OpenSSL::Crypto)
