#pragma once

// A Keychain that lives in process memory only. Item data and private keys
// are held in self-wiping buffers and wiped when replaced, deleted or when
// the store goes away. Tests drive it and make chosen calls fail.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain/KeychainStore.h"

namespace CapturePlatform {

class InMemoryKeychainStore final : public KeychainStore {
public:
    InMemoryKeychainStore() = default;

    KeychainStatus copyGenericPassword(std::string_view service, std::string_view account,
                                       CaptureFoundation::SecureBytes& data) override;
    KeychainStatus addGenericPassword(std::string_view service, std::string_view account,
                                      std::span<const uint8_t> data, KeychainAccessibility accessibility) override;
    KeychainStatus updateGenericPassword(std::string_view service, std::string_view account,
                                         std::span<const uint8_t> data) override;
    KeychainStatus deleteGenericPassword(std::string_view service, std::string_view account) override;
    std::optional<KeychainAccessibility> accessibility(std::string_view service, std::string_view account) override;

    KeychainStatus copyPrivateKey(std::span<const uint8_t> tag) override;
    KeychainStatus createPrivateKey(std::span<const uint8_t> tag) override;
    KeychainStatus sign(std::span<const uint8_t> tag, std::span<const uint8_t> message,
                        std::vector<uint8_t>& signature) override;
    KeychainStatus copyPublicKey(std::span<const uint8_t> tag, std::vector<uint8_t>& publicKey) override;

    // ---- for tests --------------------------------------------------------

    // The next `count` calls of the operation answer `status` and change nothing.
    void failNext(KeychainOperation operation, KeychainStatus status, int count = 1);
    // Calls made of an operation so far (failed ones included).
    int64_t callCount(KeychainOperation operation) const;
    // Number of generic-password items and of private keys held.
    size_t itemCount() const;
    size_t keyCount() const;

private:
    struct Item {
        CaptureFoundation::SecureBytes data;
        KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    };

    // Counts the call; answers the injected status, if one is due.
    std::optional<KeychainStatus> enter(KeychainOperation operation);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Item> items_;
    std::map<std::vector<uint8_t>, CaptureFoundation::SecureBytes> keys_;
    std::map<KeychainOperation, std::pair<KeychainStatus, int>> faults_;
    std::map<KeychainOperation, int64_t> calls_;
};

}  // namespace CapturePlatform
