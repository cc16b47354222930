/*
 * Keeps items and private keys in containers guarded by one mutex, with statuses matching a
 * keychain's for missing and duplicate entries. Most operations first pass through enter, which
 * counts the call and may answer with a failure arranged by failNext; only without one do they
 * touch the stored data. Keys are made and used through keychain_p256, so signatures are real
 * although nothing is written to disk.
 */
#include "platform/keychain/InMemoryKeychainStore.h"

#include "platform/keychain/KeychainP256.h"

namespace CapturePlatform {

namespace {

// Service and account stay separate strings, so "ab" with "c" and "a" with "bc" are different
// items. The key owns its text and does not depend on the caller's views.
std::pair<std::string, std::string> itemKey(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
}

std::vector<uint8_t> tagKey(std::span<const uint8_t> tag) { return {tag.begin(), tag.end()}; }

}  // namespace

// Returns a status when the operation must fail, or nullopt when it may go ahead. The caller must
// already hold mutex_, since both maps are changed here. The call is counted before the fault is
// looked up, so failed calls count too.
std::optional<KeychainStatus> InMemoryKeychainStore::enter(KeychainOperation operation) {
    ++calls_[operation];
    auto fault = faults_.find(operation);
    if (fault == faults_.end()) return std::nullopt;
    const KeychainStatus status = fault->second.first;
    // With a count of 2 the first call leaves 1, the second reaches 0 and removes the entry, and
    // the third goes through. The status is taken out beforehand because erasing destroys it.
    if (--fault->second.second <= 0) faults_.erase(fault);
    return status;
}

KeychainStatus InMemoryKeychainStore::copyGenericPassword(std::string_view service, std::string_view account,
                                                          CaptureFoundation::SecureBytes& data) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::copyGenericPassword)) return *injected;
    auto it = items_.find(itemKey(service, account));
    if (it == items_.end()) return errSecItemNotFound;
    // The caller gets a copy of its own, so the stored item stays whole whatever is done with the
    // result.
    data = it->second.data.copy();
    return errSecSuccess;
}

KeychainStatus InMemoryKeychainStore::addGenericPassword(std::string_view service, std::string_view account,
                                                         std::span<const uint8_t> data,
                                                         KeychainAccessibility accessibility) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::addGenericPassword)) return *injected;
    auto key = itemKey(service, account);
    if (items_.contains(key)) return errSecDuplicateItem;
    items_.emplace(std::move(key), Item{CaptureFoundation::SecureBytes(data), accessibility});
    return errSecSuccess;
}

KeychainStatus InMemoryKeychainStore::updateGenericPassword(std::string_view service, std::string_view account,
                                                            std::span<const uint8_t> data) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::updateGenericPassword)) return *injected;
    auto it = items_.find(itemKey(service, account));
    if (it == items_.end()) return errSecItemNotFound;
    // Only the data is replaced; the accessibility given when the item was added stays.
    it->second.data = CaptureFoundation::SecureBytes(data);  // the old buffer wipes itself
    return errSecSuccess;
}

KeychainStatus InMemoryKeychainStore::deleteGenericPassword(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::deleteGenericPassword)) return *injected;
    // erase returns the number of entries removed, so 0 means there was no such item.
    return items_.erase(itemKey(service, account)) == 0 ? errSecItemNotFound : errSecSuccess;
}

std::optional<KeychainAccessibility> InMemoryKeychainStore::accessibility(std::string_view service,
                                                                          std::string_view account) {
    // This lookup does not go through enter, so it is neither counted nor made to fail by
    // failNext.
    std::lock_guard guard(mutex_);
    auto it = items_.find(itemKey(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second.accessibility;
}

KeychainStatus InMemoryKeychainStore::copyPrivateKey(std::span<const uint8_t> tag) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::copyPrivateKey)) return *injected;
    return keys_.contains(tagKey(tag)) ? errSecSuccess : errSecItemNotFound;
}

KeychainStatus InMemoryKeychainStore::createPrivateKey(std::span<const uint8_t> tag) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::createPrivateKey)) return *injected;
    auto key = tagKey(tag);
    // The tag is checked before generating, so a duplicate costs no key generation and leaves the
    // existing key alone.
    if (keys_.contains(key)) return errSecDuplicateItem;
    CaptureFoundation::SecureBytes der;
    if (KeychainStatus status = keychain_p256::generate(der); status != errSecSuccess) return status;
    // The key is stored only after generation succeeded, so a failure leaves no entry behind for
    // the tag.
    keys_.emplace(std::move(key), std::move(der));
    return errSecSuccess;
}

KeychainStatus InMemoryKeychainStore::sign(std::span<const uint8_t> tag, std::span<const uint8_t> message,
                                           std::vector<uint8_t>& signature) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::sign)) return *injected;
    auto it = keys_.find(tagKey(tag));
    if (it == keys_.end()) return errSecItemNotFound;
    // The key is used where it is stored, under the lock, so it cannot be changed by another call
    // while signing.
    return keychain_p256::sign(it->second.span(), message, signature);
}

KeychainStatus InMemoryKeychainStore::copyPublicKey(std::span<const uint8_t> tag, std::vector<uint8_t>& publicKey) {
    std::lock_guard guard(mutex_);
    if (auto injected = enter(KeychainOperation::copyPublicKey)) return *injected;
    auto it = keys_.find(tagKey(tag));
    if (it == keys_.end()) return errSecItemNotFound;
    return keychain_p256::publicKey(it->second.span(), publicKey);
}

// Arranges for the next `count` calls of the operation to return `status`. A new arrangement
// replaces the earlier one for that operation instead of adding to it, and a count of zero or less
// cancels it.
void InMemoryKeychainStore::failNext(KeychainOperation operation, KeychainStatus status, int count) {
    std::lock_guard guard(mutex_);
    if (count <= 0) {
        faults_.erase(operation);
        return;
    }
    faults_[operation] = {status, count};
}

int64_t InMemoryKeychainStore::callCount(KeychainOperation operation) const {
    std::lock_guard guard(mutex_);
    auto it = calls_.find(operation);
    // An operation that was never called has no entry; find is used so that asking does not create
    // one.
    return it == calls_.end() ? 0 : it->second;
}

size_t InMemoryKeychainStore::itemCount() const {
    std::lock_guard guard(mutex_);
    return items_.size();
}

size_t InMemoryKeychainStore::keyCount() const {
    std::lock_guard guard(mutex_);
    return keys_.size();
}

}  // namespace CapturePlatform
