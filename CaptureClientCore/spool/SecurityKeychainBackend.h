#pragma once

// The production Keychain backend, written against the Keychain store of
// the platform layer as it would be against the Security framework. It
// keeps no state of its own. Every Keychain status other than the ones the
// operations expect becomes CaptureClientError::identityUnavailable; the
// status itself is not kept.

#include <memory>

#include "CaptureClientCore/spool/CaptureKeychainBackend.h"
#include "platform/keychain/KeychainStore.h"

namespace CaptureClientCore {

class SecurityKeychainBackend final : public CaptureKeychainBackend, public CaptureKeychainPublicKeyBackend {
public:
    // The store the app opened: on this platform a FileKeychainStore in a
    // directory of its own.
    explicit SecurityKeychainBackend(std::shared_ptr<CapturePlatform::KeychainStore> store);

    // Item not found: nothing. Any other failure: identityUnavailable.
    std::optional<CaptureFoundation::SecureBytes> readData(const std::string& service,
                                                           const std::string& account) override;
    // Adds the item readable after first unlock on this device only; when
    // one exists, replaces only its data (its accessibility stays).
    void writeData(std::span<const uint8_t> data, const std::string& service, const std::string& account) override;
    // Looks the key up and creates it when there is none.
    void ensurePrivateKey(std::span<const uint8_t> tag) override;
    // No key with that tag: identityUnavailable.
    std::vector<uint8_t> sign(std::span<const uint8_t> message, std::span<const uint8_t> privateKeyTag) override;
    // No key with that tag: identityUnavailable (nothing is created).
    std::vector<uint8_t> publicKeyData(std::span<const uint8_t> privateKeyTag) override;

private:
    std::shared_ptr<CapturePlatform::KeychainStore> store_;
};

}  // namespace CaptureClientCore
