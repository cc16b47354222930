#pragma once

// The installation's identity in the Keychain: its id (a lower-case UUID
// in a generic-password item) and its permanent P-256 signing key (tag:
// the service followed by ".private-key"). The private key never leaves
// the Keychain: the store asks the backend to sign and to export the
// public half, nothing else.
//
// One lock serializes loadOrCreate(), sign() and publicKey() completely,
// Keychain calls included, so concurrent first use creates the id and the
// key at most once. Every Keychain failure is the backend's error
// (CaptureClientError::identityUnavailable with the production backend).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureInstallationIdentity.h"
#include "CaptureClientCore/spool/CaptureKeychainBackend.h"

namespace CaptureClientCore {

// The identity behind every signed request: the installation's id,
// signatures, and the public key registration sends.
class CaptureHandoffIdentityProvider : public CaptureInstallationIdentityStore {
public:
    // The 65-byte uncompressed P-256 point.
    virtual std::vector<uint8_t> publicKey() = 0;
};

class KeychainInstallationIdentityStore final : public CaptureHandoffIdentityProvider {
public:
    static constexpr std::string_view kPrivateKeyTagSuffix = ".private-key";

    KeychainInstallationIdentityStore(std::string service, std::string account,
                                      std::shared_ptr<CaptureKeychainBackend> backend);

    // The cached identity; else the stored id (used as stored, when it is
    // non-empty UTF-8), else a new lower-case UUID written to the item; and
    // the signing key ensured. Nothing is cached after a failure.
    CaptureInstallationIdentity loadOrCreate() override;
    // DER ECDSA P-256 over SHA-256 of the payload. A failure forgets that
    // the key is ready and the cached public key, so the next call looks
    // the key up again; nothing is deleted.
    std::vector<uint8_t> sign(const std::vector<uint8_t>& payload) override;
    // Exported once and cached; CaptureClientError::identityUnavailable when
    // the backend cannot export public keys.
    std::vector<uint8_t> publicKey() override;

    const std::vector<uint8_t>& privateKeyTag() const { return privateKeyTag_; }

private:
    void ensurePrivateKeyLocked();

    const std::string service_;
    const std::string account_;
    const std::vector<uint8_t> privateKeyTag_;
    const std::shared_ptr<CaptureKeychainBackend> backend_;
    CaptureKeychainPublicKeyBackend* const publicKeyBackend_;  // the backend's export, when it has one

    std::mutex lock_;
    std::optional<CaptureInstallationIdentity> cachedIdentity_;
    std::optional<std::vector<uint8_t>> cachedPublicKey_;
    bool privateKeyIsReady_ = false;
};

}  // namespace CaptureClientCore
