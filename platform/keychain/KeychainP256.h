#pragma once

// P-256 key material as the Keychain stand-ins keep it: the private key as
// a DER PKCS#8 document in a self-wiping buffer, loaded into OpenSSL only for
// the length of one operation.

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/Crypto.h"
#include "platform/keychain/KeychainStore.h"

namespace CapturePlatform::keychain_p256 {

// A fresh random key; errSecAllocate when OpenSSL cannot make one.
KeychainStatus generate(CaptureFoundation::SecureBytes& privateKeyDer);

// True when the bytes hold a P-256 private key.
bool isUsable(std::span<const uint8_t> privateKeyDer);

// DER ECDSA signature over SHA-256 of the message; errSecDecode for a key
// that does not load, errSecAllocate when signing fails.
KeychainStatus sign(std::span<const uint8_t> privateKeyDer, std::span<const uint8_t> message,
                    std::vector<uint8_t>& signature);

// The 65-byte uncompressed public point.
KeychainStatus publicKey(std::span<const uint8_t> privateKeyDer, std::vector<uint8_t>& point);

}  // namespace CapturePlatform::keychain_p256
