/*
 * Turns Keychain store calls into values or a single exception type. Each operation first checks
 * that a store was given, then reads the returned status: a few statuses steer the flow, such as
 * "not found" leading to an empty result or to key creation, and the others end in unavailable().
 */
#include "CaptureClientCore/spool/SecurityKeychainBackend.h"

#include "CaptureClientCore/model/CaptureClientError.h"

namespace CaptureClientCore {

using namespace CapturePlatform;

namespace {

// Being noreturn, it lets callers treat the code after a failed check as reached only on success.
[[noreturn]] void unavailable() { throw CaptureClientError::identityUnavailable(); }

}  // namespace

SecurityKeychainBackend::SecurityKeychainBackend(std::shared_ptr<KeychainStore> store) : store_(std::move(store)) {}

std::optional<CaptureFoundation::SecureBytes> SecurityKeychainBackend::readData(const std::string& service,
                                                                                const std::string& account) {
    if (!store_) unavailable();
    CaptureFoundation::SecureBytes data;
    const KeychainStatus status = store_->copyGenericPassword(service, account, data);
    // Absence is kept apart from failure, so a caller may create an item only when there really is
    // none.
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) unavailable();
    return data;
}

void SecurityKeychainBackend::writeData(std::span<const uint8_t> data, const std::string& service,
                                        const std::string& account) {
    if (!store_) unavailable();
    // Adding first and updating on a duplicate needs no lookup beforehand; an item that appears in
    // between is simply updated.
    const KeychainStatus added =
        store_->addGenericPassword(service, account, data, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    if (added == errSecSuccess) return;
    if (added != errSecDuplicateItem) unavailable();
    if (store_->updateGenericPassword(service, account, data) != errSecSuccess) unavailable();
}

void SecurityKeychainBackend::ensurePrivateKey(std::span<const uint8_t> tag) {
    if (!store_) unavailable();
    const KeychainStatus found = store_->copyPrivateKey(tag);
    if (found == errSecSuccess) return;
    // Only "not found" leads to creation; another failure could hide an existing key.
    if (found != errSecItemNotFound) unavailable();
    if (store_->createPrivateKey(tag) != errSecSuccess) unavailable();
}

std::vector<uint8_t> SecurityKeychainBackend::sign(std::span<const uint8_t> message,
                                                   std::span<const uint8_t> privateKeyTag) {
    if (!store_) unavailable();
    if (store_->copyPrivateKey(privateKeyTag) != errSecSuccess) unavailable();
    std::vector<uint8_t> signature;
    // A success status with an empty signature also counts as failure.
    if (store_->sign(privateKeyTag, message, signature) != errSecSuccess || signature.empty()) unavailable();
    return signature;
}

std::vector<uint8_t> SecurityKeychainBackend::publicKeyData(std::span<const uint8_t> privateKeyTag) {
    if (!store_) unavailable();
    if (store_->copyPrivateKey(privateKeyTag) != errSecSuccess) unavailable();
    std::vector<uint8_t> publicKey;
    if (store_->copyPublicKey(privateKeyTag, publicKey) != errSecSuccess) unavailable();
    return publicKey;
}

}  // namespace CaptureClientCore
