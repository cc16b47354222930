#pragma once

// How the system reads and writes Keychain items and signs with the
// installation key. The spool key, the installation id and the scoped
// credential are generic-password items; the installation's signing key is
// a permanent P-256 key named by an application tag. Every member may
// throw (the production backend throws CaptureClientError::identityUnavailable).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Crypto.h"

namespace CaptureClientCore {

class CaptureKeychainBackend {
public:
    virtual ~CaptureKeychainBackend() = default;

    // The stored item's data, or nothing when no item of that service and
    // account exists. The buffer wipes itself when released.
    virtual std::optional<CaptureFoundation::SecureBytes> readData(const std::string& service,
                                                                   const std::string& account) = 0;
    // Stores the bytes under the service and account, replacing the data of
    // an item that exists.
    virtual void writeData(std::span<const uint8_t> data, const std::string& service, const std::string& account) = 0;
    // Makes sure a permanent P-256 private key with this tag exists.
    virtual void ensurePrivateKey(std::span<const uint8_t> tag) = 0;
    // A DER ECDSA signature over SHA-256 of the message with the tag's key.
    virtual std::vector<uint8_t> sign(std::span<const uint8_t> message, std::span<const uint8_t> privateKeyTag) = 0;
};

// A backend that can also export the public half of a key (a backend that
// only implements CaptureKeychainBackend can store and sign but not export).
class CaptureKeychainPublicKeyBackend {
public:
    virtual ~CaptureKeychainPublicKeyBackend() = default;

    // The 65-byte uncompressed X9.63 point of the tag's key; fails when the
    // tag has no key (none is created here).
    virtual std::vector<uint8_t> publicKeyData(std::span<const uint8_t> privateKeyTag) = 0;
};

}  // namespace CaptureClientCore
