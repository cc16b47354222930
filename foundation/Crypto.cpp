/*
 * Wraps OpenSSL's hashing, random, comparison and wiping calls, and turns a failed hash or random
 * call into a CryptoError through one helper. The text overloads view their characters as bytes
 * and forward to the span versions. SecureBytes is built on the same functions: it fills, compares
 * and wipes its vector through them.
 */
#include "foundation/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "foundation/Hex.h"

namespace CaptureFoundation {

namespace crypto {

namespace {

std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

EVP_MD_CTX* context(void* raw) { return static_cast<EVP_MD_CTX*>(raw); }

// Puts the oldest queued OpenSSL error in the message, then empties this thread's queue so that a
// later failure does not report a leftover.
[[noreturn]] void fail(const char* what) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    throw CryptoError(std::string(what) + " failed (OpenSSL error " + std::to_string(error) + ")");
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) fail("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(context(context_), EVP_sha256(), nullptr) != 1) {
        // A destructor does not run when its constructor throws, so the context has to be freed
        // here.
        EVP_MD_CTX_free(context(context_));
        fail("SHA-256 init");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(context_)); }

void Sha256::update(std::span<const uint8_t> bytes) {
    // An empty span may carry a null pointer and adds nothing to the digest.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context(context_), bytes.data(), bytes.size()) != 1) fail("SHA-256 update");
}

void Sha256::update(std::string_view bytes) { update(asBytes(bytes)); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context(context_), digest.data(), &length) != 1 || length != digest.size()) {
        fail("SHA-256 final");
    }
    // A finalised context takes no more data until it is initialised again; this lets the next
    // update() begin a new message.
    if (EVP_DigestInit_ex(context(context_), EVP_sha256(), nullptr) != 1) fail("SHA-256 init");
    return digest;
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        fail("SHA-256");
    }
    return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(asBytes(bytes)); }

std::string sha256Hex(std::span<const uint8_t> bytes) { return hex::encode(sha256(bytes)); }
std::string sha256Hex(std::string_view bytes) { return hex::encode(sha256(bytes)); }

void fillRandom(std::span<uint8_t> out) {
    // RAND_bytes takes an int count: fill in pieces.
    size_t done = 0;
    while (done < out.size()) {
        // For example, 3000000000 bytes take two calls: 2147483647 (INT_MAX), then 852516353.
        const size_t piece = std::min<size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) fail("RAND_bytes");
        done += piece;
    }
}

std::vector<uint8_t> randomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    fillRandom(bytes);
    return bytes;
}

bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) { return constantTimeEquals(asBytes(a), asBytes(b)); }

void secureWipe(void* data, size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void secureWipe(std::string& text) {
    // The whole capacity: earlier, longer contents may linger past size().
    text.resize(text.capacity());
    secureWipe(text.data(), text.size());
    text.clear();
}

void secureWipe(std::vector<uint8_t>& bytes) {
    // Growing to the capacity does not reallocate, so the wipe reaches the whole block: with size
    // 16 and capacity 64, all 64 bytes are overwritten. clear() comes last because it sets the
    // size to 0, and the wipe goes by size().
    bytes.resize(bytes.capacity());
    secureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace crypto

SecureBytes::SecureBytes(size_t size) : bytes_(size) {}

SecureBytes::SecureBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecureBytes::~SecureBytes() { clear(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    // Without this check, a self-move would wipe the buffer's own contents. For another source,
    // the old bytes are wiped first, because the vector's move assignment frees their block
    // without overwriting it.
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecureBytes SecureBytes::random(size_t size) {
    SecureBytes bytes(size);
    crypto::fillRandom(bytes.span());
    return bytes;
}

void SecureBytes::clear() { crypto::secureWipe(bytes_); }

bool SecureBytes::operator==(const SecureBytes& other) const { return crypto::constantTimeEquals(span(), other.span()); }

}  // namespace CaptureFoundation
