#pragma once

// Signs the handoff family's records with the installation's key: the
// record's canonical payload, the identity's DER signature, converted to
// the 64-byte r||s form the service expects (sent as standard base64 in
// the body's "signature"). Immutable; as safe under concurrent use as its
// identity provider.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "CaptureClientCore/webapi/CaptureHandoffRecords.h"
#include "CaptureClientCore/webapi/KeychainInstallationIdentityStore.h"

namespace CaptureClientCore {

class CaptureHandoffSigner {
public:
    explicit CaptureHandoffSigner(std::shared_ptr<CaptureHandoffIdentityProvider> identityStore);

    const std::shared_ptr<CaptureHandoffIdentityProvider>& identityStore() const { return identityStore_; }

    // The installation id, then the public key; the first error stops it.
    CaptureInstallationRegistration registration() const;

    // Each: unsupportedProtocol for a version other than 1 (before any
    // Keychain access); the identity's errors unchanged;
    // signatureUnavailable for an unusable signature; a
    // CaptureSigningPayloadError for a field holding a line break.
    std::vector<uint8_t> sign(const CapturePendingHandoffRequest& pendingRequest) const;
    std::vector<uint8_t> sign(const CaptureHandoffChallenge& challenge) const;
    std::vector<uint8_t> sign(const CaptureInstallationRegistrationChallenge& registrationChallenge) const;
    std::vector<uint8_t> sign(const CaptureCredentialRecoveryChallenge& recoveryChallenge) const;

    // 64 bytes are taken as raw and returned unchanged; otherwise a DER
    // SEQUENCE of two INTEGERs (lengths in short form or 0x81/0x82, covering
    // the input exactly), each normalized to 32 bytes. Anything else:
    // CaptureHandoffError::signatureUnavailable.
    static std::vector<uint8_t> rawP256Signature(std::span<const uint8_t> signature);

private:
    std::vector<uint8_t> signPayload(const std::vector<uint8_t>& payload) const;

    std::shared_ptr<CaptureHandoffIdentityProvider> identityStore_;
};

}  // namespace CaptureClientCore
