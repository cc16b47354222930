#pragma once

// The Keychain as the system uses it: generic-password items identified by
// (service, account), and permanent P-256 private keys identified by an
// application tag that sign with ECDSA over SHA-256 and export their public
// half. Calls answer a Security-framework status (OSStatus) instead of
// throwing, as the Security framework does, so that callers map statuses
// the way they would on macOS.
//
// Two stores implement it: FileKeychainStore (items and keys in a store
// directory of its own, on disk) and InMemoryKeychainStore (for tests and
// for processes that must not persist secrets). Both are safe to call from
// any thread; every call is atomic with respect to the others.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Crypto.h"
#include "platform/SecurityStatus.h"

namespace CapturePlatform {

using KeychainStatus = SecStatus;

inline constexpr KeychainStatus errSecIO = -36;               // the store cannot be read or written
inline constexpr KeychainStatus errSecParam = -50;            // an argument is not usable
inline constexpr KeychainStatus errSecAllocate = -108;        // memory or a crypto resource could not be had
inline constexpr KeychainStatus errSecNotAvailable = -25291;  // no store is available at all
inline constexpr KeychainStatus errSecDuplicateItem = -25299;
inline constexpr KeychainStatus errSecItemNotFound = -25300;
inline constexpr KeychainStatus errSecInteractionNotAllowed = -25308;
inline constexpr KeychainStatus errSecDecode = -26275;  // a stored item does not read back

// When an item may be read. The system writes every item it creates as
// afterFirstUnlockThisDeviceOnly; the others exist so that items written by
// someone else keep their own setting.
enum class KeychainAccessibility : uint8_t {
    afterFirstUnlockThisDeviceOnly = 1,
    afterFirstUnlock = 2,
    whenUnlockedThisDeviceOnly = 3,
    whenUnlocked = 4,
};

// The operations, for fault injection.
enum class KeychainOperation {
    copyGenericPassword,
    addGenericPassword,
    updateGenericPassword,
    deleteGenericPassword,
    copyPrivateKey,
    createPrivateKey,
    sign,
    copyPublicKey,
};

class KeychainStore {
public:
    virtual ~KeychainStore() = default;

    // ---- generic-password items ----------------------------------------

    // The item's data (SecItemCopyMatching with kSecReturnData and
    // kSecMatchLimitOne): errSecSuccess and `data` set, or errSecItemNotFound.
    virtual KeychainStatus copyGenericPassword(std::string_view service, std::string_view account,
                                               CaptureFoundation::SecureBytes& data) = 0;
    // Adds an item (SecItemAdd); errSecDuplicateItem when one of that service
    // and account exists (the existing item is left as it was).
    virtual KeychainStatus addGenericPassword(std::string_view service, std::string_view account,
                                              std::span<const uint8_t> data,
                                              KeychainAccessibility accessibility) = 0;
    // Replaces the data of an existing item, keeping its accessibility
    // (SecItemUpdate); errSecItemNotFound when there is none.
    virtual KeychainStatus updateGenericPassword(std::string_view service, std::string_view account,
                                                 std::span<const uint8_t> data) = 0;
    // Deletes an item (SecItemDelete); errSecItemNotFound when there is none.
    virtual KeychainStatus deleteGenericPassword(std::string_view service, std::string_view account) = 0;
    // The accessibility an item was created with, or nothing when there is
    // no such item or it cannot be read.
    virtual std::optional<KeychainAccessibility> accessibility(std::string_view service,
                                                               std::string_view account) = 0;

    // ---- P-256 keys -----------------------------------------------------

    // Whether a private key with this tag exists (SecItemCopyMatching of
    // kSecClassKey): errSecSuccess or errSecItemNotFound.
    virtual KeychainStatus copyPrivateKey(std::span<const uint8_t> tag) = 0;
    // Makes a new permanent P-256 private key under the tag
    // (SecKeyCreateRandomKey); errSecDuplicateItem when the tag has one.
    virtual KeychainStatus createPrivateKey(std::span<const uint8_t> tag) = 0;
    // ECDSA over the SHA-256 digest of `message` with the tag's key, DER
    // encoded (kSecKeyAlgorithmECDSASignatureMessageX962SHA256).
    virtual KeychainStatus sign(std::span<const uint8_t> tag, std::span<const uint8_t> message,
                                std::vector<uint8_t>& signature) = 0;
    // The public key of the tag's private key in its external
    // representation: the uncompressed X9.63 point (0x04, X, Y; 65 bytes).
    virtual KeychainStatus copyPublicKey(std::span<const uint8_t> tag, std::vector<uint8_t>& publicKey) = 0;
};

}  // namespace CapturePlatform
