/*
 * Supplies an installation id, signatures and a public key, all resting on one Keychain backend.
 * Unless a cached value answers, calls pass through ensurePrivateKeyLocked(), which turns to the
 * backend only while the ready flag is clear. A failed signature or export clears that flag, so
 * the next sign() or publicKey() ensures the key again before using it.
 */
#include "CaptureClientCore/webapi/KeychainInstallationIdentityStore.h"

#include "CaptureClientCore/model/CaptureClientError.h"
#include "foundation/Text.h"
#include "foundation/Uuid.h"

namespace CaptureClientCore {

namespace {

std::vector<uint8_t> tagFor(const std::string& service) {
    std::string tag = service + std::string(KeychainInstallationIdentityStore::kPrivateKeyTagSuffix);
    return std::vector<uint8_t>(tag.begin(), tag.end());
}

}  // namespace

// The tag and the export pointer are built from the members, not the moved-from parameters, so
// service_ and backend_ must stay declared ahead of them. A null backend is accepted here and
// throws on first use.
KeychainInstallationIdentityStore::KeychainInstallationIdentityStore(std::string service, std::string account,
                                                                     std::shared_ptr<CaptureKeychainBackend> backend)
    : service_(std::move(service)),
      account_(std::move(account)),
      privateKeyTag_(tagFor(service_)),
      backend_(std::move(backend)),
      publicKeyBackend_(dynamic_cast<CaptureKeychainPublicKeyBackend*>(backend_.get())) {}

// The caller must hold lock_, which guards the ready flag. The flag is set last, so a throwing
// backend leaves it clear.
void KeychainInstallationIdentityStore::ensurePrivateKeyLocked() {
    if (privateKeyIsReady_) return;
    if (!backend_) throw CaptureClientError::identityUnavailable();
    backend_->ensurePrivateKey(privateKeyTag_);
    privateKeyIsReady_ = true;
}

CaptureInstallationIdentity KeychainInstallationIdentityStore::loadOrCreate() {
    std::lock_guard guard(lock_);
    if (cachedIdentity_) return *cachedIdentity_;
    if (!backend_) throw CaptureClientError::identityUnavailable();
    std::optional<std::string> installationId;
    if (std::optional<CaptureFoundation::SecureBytes> stored = backend_->readData(service_, account_)) {
        std::string text(stored->span().begin(), stored->span().end());
        // Empty or non-UTF-8 data counts as no id, and the fresh UUID below is written under the
        // same service and account.
        if (!text.empty() && CaptureFoundation::text::isValidUtf8(text)) installationId = std::move(text);
    }
    if (!installationId) {
        std::string fresh = CaptureFoundation::Uuid::random().toString();
        backend_->writeData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()),
                            service_, account_);
        installationId = std::move(fresh);
    }
    // If this throws, an id just written is not undone; with nothing cached, the next call reads
    // the item again.
    ensurePrivateKeyLocked();
    cachedIdentity_ = CaptureInstallationIdentity{*installationId};
    return *cachedIdentity_;
}

std::vector<uint8_t> KeychainInstallationIdentityStore::sign(const std::vector<uint8_t>& payload) {
    std::lock_guard guard(lock_);
    ensurePrivateKeyLocked();
    try {
        return backend_->sign(payload, privateKeyTag_);
    } catch (...) {
        privateKeyIsReady_ = false;
        cachedPublicKey_.reset();
        throw;
    }
}

std::vector<uint8_t> KeychainInstallationIdentityStore::publicKey() {
    std::lock_guard guard(lock_);
    if (cachedPublicKey_) return *cachedPublicKey_;
    ensurePrivateKeyLocked();
    // ensurePrivateKeyLocked() has already ruled out a null backend, so null here means the
    // backend lacks the export interface.
    if (!publicKeyBackend_) throw CaptureClientError::identityUnavailable();
    try {
        cachedPublicKey_ = publicKeyBackend_->publicKeyData(privateKeyTag_);
    } catch (...) {
        privateKeyIsReady_ = false;
        throw;
    }
    return *cachedPublicKey_;
}

}  // namespace CaptureClientCore
