#pragma once

// The spool key kept in the Keychain: exactly 32 bytes, the data of one
// generic-password item of the app's service and account. An existing key
// is taken over from an older service when there is none under the current
// one; a new key is made only when the app allows it. The provider keeps no
// copy of the key: every call reads the Keychain again, and every buffer
// that held key bytes is wiped.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CaptureClientCore/delivery/CaptureSpoolKeyProvider.h"
#include "CaptureClientCore/spool/CaptureKeychainBackend.h"

namespace CaptureClientCore {

class KeychainCaptureSpoolKeyProvider final : public CaptureSpoolKeyProvider {
public:
    static constexpr size_t keyBytes = 32;

    // Keeps the values; touches no Keychain item.
    KeychainCaptureSpoolKeyProvider(std::string service, std::optional<std::string> legacyService,
                                    bool allowKeyCreation, std::string account,
                                    std::shared_ptr<CaptureKeychainBackend> backend);

    // Under `service`; else taken over from `legacyService` (which is left in
    // place); else created when allowed. A stored item of any other length
    // than 32 bytes, no item and no creation, a failing random source and
    // any backend failure are CaptureSpoolError::keyUnavailable.
    CaptureFoundation::SecureBytes loadOrCreateKey() override;

    const std::string& service() const { return service_; }
    const std::optional<std::string>& legacyService() const { return legacyService_; }
    bool allowKeyCreation() const { return allowKeyCreation_; }
    const std::string& account() const { return account_; }

private:
    CaptureFoundation::SecureBytes loadOrCreateKeyLocked();

    const std::string service_;
    const std::optional<std::string> legacyService_;
    const bool allowKeyCreation_;
    const std::string account_;
    const std::shared_ptr<CaptureKeychainBackend> backend_;
    std::mutex lock_;
};

}  // namespace CaptureClientCore
