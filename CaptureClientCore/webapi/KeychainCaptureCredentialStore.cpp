/*
 * Keeps one credential as JSON behind a cache. load() fills the cache from the Keychain the first
 * time; save() and clear() write to the Keychain first and change the cache only after that
 * succeeds, so the cache never runs ahead of the stored item.
 */
#include "CaptureClientCore/webapi/KeychainCaptureCredentialStore.h"

#include "CaptureClientCore/model/CaptureClientError.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {

// Only a view: the string must outlive the span and stay unchanged while it is used.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Wipes the JSON text (it holds the access token) when it goes away.
struct WipedText {
    std::string text;
    // Runs during stack unwinding too, so the text is also wiped when parsing or writing throws.
    ~WipedText() { CaptureFoundation::crypto::secureWipe(text); }
};

}  // namespace

KeychainCaptureCredentialStore::KeychainCaptureCredentialStore(std::string service, std::string account,
                                                               std::shared_ptr<CaptureKeychainBackend> backend)
    : service_(std::move(service)), account_(std::move(account)), backend_(std::move(backend)) {}

std::optional<CaptureScopedCredential> KeychainCaptureCredentialStore::load() {
    std::lock_guard guard(lock_);
    if (cacheState_) return *cacheState_;
    if (!backend_) throw CaptureClientError::identityUnavailable();
    std::optional<CaptureFoundation::SecureBytes> stored = backend_->readData(service_, account_);
    // An empty item counts as none, which is how clear() leaves it.
    if (!stored || stored->empty()) {
        // Sets the outer optional with an empty inner one, meaning "loaded, no credential".
        // Assigning std::nullopt to cacheState_ would mean "not loaded" and send the next load()
        // back to the Keychain.
        cacheState_.emplace(std::nullopt);
        return std::nullopt;
    }
    WipedText text{std::string(stored->span().begin(), stored->span().end())};
    CaptureScopedCredential credential;
    try {
        credential = CaptureScopedCredential::fromJson(CaptureFoundation::json::parse(text.text));
    } catch (const CaptureFoundation::CaptureError&) {
        throw CaptureClientError::identityUnavailable();
    }
    cacheState_.emplace(credential);
    return credential;
}

void KeychainCaptureCredentialStore::save(const CaptureScopedCredential& credential) {
    std::lock_guard guard(lock_);
    if (!backend_) throw CaptureClientError::identityUnavailable();
    try {
        WipedText text{CaptureFoundation::json::encode(credential.toJson())};
        backend_->writeData(bytesOf(text.text), service_, account_);
    } catch (...) {
        throw CaptureClientError::identityUnavailable();
    }
    cacheState_.emplace(credential);
}

void KeychainCaptureCredentialStore::clear() {
    std::lock_guard guard(lock_);
    if (!backend_) throw CaptureClientError::identityUnavailable();
    try {
        backend_->writeData({}, service_, account_);
    } catch (...) {
        throw CaptureClientError::identityUnavailable();
    }
    cacheState_.emplace(std::nullopt);
}

}  // namespace CaptureClientCore
