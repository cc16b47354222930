#pragma once

// Cryptographic helpers over OpenSSL: SHA-256, secure random bytes,
// constant-time comparison, wiping of secrets, and a byte buffer for keys
// that wipes itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CaptureError.h"

namespace CaptureFoundation {

// The crypto library failed (no entropy, an internal error).
class CryptoError final : public CaptureError {
public:
    explicit CryptoError(std::string description) : CaptureError(std::move(description)) {}
    std::string qualifiedTypeName() const override { return "CaptureFoundation.CryptoError"; }
    int64_t code() const override { return 0; }
};

namespace crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// Lower-case hex of the digest (64 characters).
std::string sha256Hex(std::span<const uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything given; the hasher starts over afterwards.
    Sha256Digest finish();

private:
    void* context_;  // EVP_MD_CTX
};

// Bytes from the operating system's cryptographically secure generator.
// Throws CryptoError when the generator fails.
void fillRandom(std::span<uint8_t> out);
std::vector<uint8_t> randomBytes(size_t count);

// Equal length and equal bytes, in time that depends only on the lengths.
bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool constantTimeEquals(std::string_view a, std::string_view b);

// Overwrites memory in a way the compiler does not remove.
void secureWipe(void* data, size_t size);
void secureWipe(std::string& text);  // wipes the characters, then clears
void secureWipe(std::vector<uint8_t>& bytes);

}  // namespace crypto

// A move-only byte buffer for key material: wiped when destroyed, when
// assigned over and when cleared. Copies must be explicit (`copy()`).
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t size);
    explicit SecureBytes(std::span<const uint8_t> bytes);
    ~SecureBytes();

    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    // Random contents from the secure generator.
    static SecureBytes random(size_t size);

    SecureBytes copy() const { return SecureBytes(span()); }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<uint8_t> span() { return bytes_; }
    std::span<const uint8_t> span() const { return bytes_; }

    // Wipes and empties the buffer.
    void clear();

    // Constant-time comparison of contents.
    bool operator==(const SecureBytes& other) const;

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace CaptureFoundation
