/*
 * Finds the spool key in a fixed order: the current service, then the older one, then a fresh
 * random key. Whichever source supplies it, the key is stored under the current service before it
 * is returned, so the next call stops at the first step. One lock covers the whole sequence.
 */
#include "CaptureClientCore/spool/KeychainCaptureSpoolKeyProvider.h"

#include "CaptureClientCore/model/CaptureSpoolError.h"

namespace CaptureClientCore {

using CaptureFoundation::SecureBytes;

KeychainCaptureSpoolKeyProvider::KeychainCaptureSpoolKeyProvider(std::string service,
                                                                 std::optional<std::string> legacyService,
                                                                 bool allowKeyCreation, std::string account,
                                                                 std::shared_ptr<CaptureKeychainBackend> backend)
    : service_(std::move(service)),
      legacyService_(std::move(legacyService)),
      allowKeyCreation_(allowKeyCreation),
      account_(std::move(account)),
      backend_(std::move(backend)) {}

SecureBytes KeychainCaptureSpoolKeyProvider::loadOrCreateKey() {
    std::lock_guard guard(lock_);
    try {
        return loadOrCreateKeyLocked();
    } catch (const CaptureSpoolError&) {
        // A spool error passes unchanged; other exceptions, such as the backend's, become
        // keyUnavailable below.
        throw;
    } catch (...) {
        throw CaptureSpoolError::keyUnavailable();
    }
}

SecureBytes KeychainCaptureSpoolKeyProvider::loadOrCreateKeyLocked() {
    if (!backend_) throw CaptureSpoolError::keyUnavailable();
    if (std::optional<SecureBytes> current = backend_->readData(service_, account_)) {
        // A wrong length, say 16 bytes, stops here: going on to creation would overwrite the
        // stored item.
        if (current->size() != keyBytes) throw CaptureSpoolError::keyUnavailable();
        return std::move(*current);
    }
    if (legacyService_) {
        if (std::optional<SecureBytes> legacy = backend_->readData(*legacyService_, account_)) {
            if (legacy->size() != keyBytes) throw CaptureSpoolError::keyUnavailable();
            backend_->writeData(legacy->span(), service_, account_);
            return std::move(*legacy);
        }
    }
    if (!allowKeyCreation_) throw CaptureSpoolError::keyUnavailable();
    SecureBytes fresh = SecureBytes::random(keyBytes);
    // A failed write throws, so no caller encrypts with a key that was never stored.
    backend_->writeData(fresh.span(), service_, account_);
    return fresh;
}

}  // namespace CaptureClientCore
