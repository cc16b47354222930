// Sealing, key wrap, fingerprints and the record reader of lane
// recordings, over OpenSSL: AES-256-GCM, P-256 key agreement, HKDF-SHA256.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <climits>
#include <cstring>
#include <memory>

#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "foundation/Base64.h"

namespace CaptureClientCore {

using CaptureFoundation::CryptoError;
using CaptureFoundation::SecureBytes;

namespace {

// Ties each OpenSSL object to its own free function, so the many early returns and throws below
// release everything they have acquired.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// A sealed box is nonce, ciphertext, tag, in this order, so sealing adds 12 + 16 = 28 bytes to any
// plaintext.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kKeyBytes = 32;
// A mutable array rather than a constant, because the OSSL_PARAM constructor for texts takes a
// non-const char pointer.
char kGroupName[] = "prime256v1";

// The HKDF info label of the key wrap: 24 ASCII bytes, fixed for every
// recording; readers must use the same.
const std::array<uint8_t, 24>& hkdfInfo() {
    static const std::array<uint8_t, 24> label = [] {
        constexpr std::string_view text = "kelbrin-lane-record-key1";
        // Counts the characters without the terminating zero, so an edit that changes the label's
        // length stops the build.
        static_assert(text.size() == 24);
        std::array<uint8_t, 24> bytes{};
        std::memcpy(bytes.data(), text.data(), text.size());
        return bytes;
    }();
    return label;
}

const EVP_CIPHER* aes256gcm() {
    static const EVP_CIPHER* const cipher = [] {
        // Fetched once and kept for the life of the process, which spares each record a provider
        // lookup. If the fetch fails, the built-in cipher object is used instead.
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return fetched != nullptr ? fetched : EVP_aes_256_gcm();
    }();
    return cipher;
}

const EC_GROUP* p256() {
    static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}

PKey publicPKey(const P256PublicKey& key) {
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) throw CryptoError("P-256 public key import failed");
    // OSSL_PARAM entries store pointers, not copies, so this local has to live until
    // EVP_PKEY_fromdata has returned.
    auto bytes = key.x963();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        throw CryptoError("P-256 public key import failed");
    }
    return PKey(raw);
}

// Joins a scalar and its public point into one key object. The two must belong together;
// P256PrivateKey keeps them as a pair, the point having been computed from the scalar.
PKey keyPairPKey(std::span<const uint8_t> scalar, const P256PublicKey& publicKey) {
    BigNum priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!priv || !builder) throw CryptoError("P-256 private key import failed");
    // The builder refers to these bytes and to the big number until OSSL_PARAM_BLD_to_param runs,
    // so both must outlive that call.
    auto pub = publicKey.x963();
    if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) {
        throw CryptoError("P-256 private key import failed");
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
        throw CryptoError("P-256 private key import failed");
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        throw CryptoError("P-256 private key import failed");
    }
    return PKey(raw);
}

// Turns the raw agreement result into a 32-byte AES key. The same secret and salt give the same
// key again, which is what lets unwrap() repeat the derivation made by wrap().
SecureBytes hkdfSha256(std::span<const uint8_t> secret, std::span<const uint8_t> salt) {
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) throw CryptoError("HKDF unavailable");
    KdfContext context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) throw CryptoError("HKDF unavailable");
    char digest[] = "SHA256";
    auto info = hkdfInfo();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecureBytes out(kKeyBytes);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) throw CryptoError("HKDF failed");
    return out;
}

void appendLE32(std::vector<uint8_t>& out, uint32_t value) {
    // Lowest byte first: 300 (0x12C) is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Throws `seal` when fewer than 4 bytes remain from the offset.
uint32_t readUInt32(std::span<const uint8_t> bytes, size_t offset) {
    // The offset is compared before the subtraction, which would otherwise wrap around for an
    // offset past the end.
    if (offset > bytes.size() || bytes.size() - offset < 4) throw LaneRecorderFailure(LaneRecorderFailure::Case::seal);
    // Each byte is widened before its shift; a plain uint8_t would be promoted to signed int, and
    // shifting by 24 could reach the sign bit.
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

// ---- Keys -------------------------------------------------------------------

std::optional<P256PublicKey> P256PublicKey::fromX963(std::span<const uint8_t> bytes) {
    // The uncompressed form only: the marker 0x04 followed by two 32-byte coordinates, 1 + 32 + 32
    // = 65 bytes. Compressed points are refused here, although OpenSSL could read them.
    if (bytes.size() != 65 || bytes[0] != 0x04) return std::nullopt;
    BnContext bn(BN_CTX_new());
    Point point(EC_POINT_new(p256()));
    if (!bn || !point) return std::nullopt;
    if (EC_POINT_oct2point(p256(), point.get(), bytes.data(), bytes.size(), bn.get()) != 1) return std::nullopt;
    // A point off the curve must not get into a key, since agreeing on a secret with one can
    // reveal parts of the private scalar.
    if (EC_POINT_is_on_curve(p256(), point.get(), bn.get()) != 1) return std::nullopt;
    X963 x963{};
    std::memcpy(x963.data(), bytes.data(), x963.size());
    return P256PublicKey(x963);
}

std::optional<P256PrivateKey> P256PrivateKey::fromRawScalar(std::span<const uint8_t> scalar) {
    if (scalar.size() != 32) return std::nullopt;
    BigNum s(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    BnContext bn(BN_CTX_new());
    Point point(EC_POINT_new(p256()));
    if (!s || !bn || !point) return std::nullopt;
    // A valid scalar lies between 1 and the group order minus 1. Larger values are refused, not
    // reduced.
    if (BN_is_zero(s.get()) || BN_cmp(s.get(), EC_GROUP_get0_order(p256())) >= 0) return std::nullopt;
    // Multiplies the curve's generator by the scalar, so the public key is derived here and cannot
    // disagree with the private one.
    if (EC_POINT_mul(p256(), point.get(), s.get(), nullptr, nullptr, bn.get()) != 1) return std::nullopt;
    std::array<uint8_t, 65> pub{};
    // The call returns the number of bytes written, 65 on success and 0 on failure.
    if (EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), bn.get()) !=
        pub.size()) {
        return std::nullopt;
    }
    auto publicKey = P256PublicKey::fromX963(pub);
    if (!publicKey) return std::nullopt;
    return P256PrivateKey(SecureBytes(scalar), *publicKey);
}

P256PrivateKey P256PrivateKey::generate() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Random values outside the valid range are drawn again, which keeps the choice uniform.
        // For P-256 about one value in 2^32 is refused, so running out of 64 attempts points to a
        // failing step rather than bad luck.
        SecureBytes scalar = SecureBytes::random(32);
        if (auto key = fromRawScalar(scalar.span())) return std::move(*key);
    }
    throw CryptoError("P-256 key generation failed");
}

SecureBytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    PKey own = keyPairPKey(scalar_.span(), publicKey_);
    PKey other = publicPKey(peer);
    PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // The first derive call, with a null buffer, only reports the length. The secret is the x
    // coordinate of the shared point, so anything but 32 bytes is an error. The second call writes
    // it.
    size_t length = 0;
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), other.get()) != 1 ||
        EVP_PKEY_derive(context.get(), nullptr, &length) != 1 || length != 32) {
        throw CryptoError("P-256 key agreement failed");
    }
    SecureBytes secret(length);
    if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != 32) {
        throw CryptoError("P-256 key agreement failed");
    }
    return secret;
}

namespace LaneRecordingFormat {

std::optional<P256PublicKey> recipientKey(std::string_view base64) {
    // Text that is not base64 and bytes that are not a valid point both end in nullopt, so a
    // caller cannot tell them apart.
    auto bytes = CaptureFoundation::base64::decode(base64);
    if (!bytes) return std::nullopt;
    return P256PublicKey::fromX963(*bytes);
}

std::vector<uint8_t> associatedData(File file, uint64_t index) {
    // For index 7 the text is the file's raw value followed by ":7". Since it is authenticated
    // with the record, a box moved to another position or another file no longer opens.
    std::string text = std::string(rawValue(file)) + ":" + std::to_string(index);
    return {text.begin(), text.end()};
}

// ---- AES-GCM ----------------------------------------------------------------

std::vector<uint8_t> seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                          std::span<const uint8_t> aad) {
    const LaneRecorderFailure failure(LaneRecorderFailure::Case::seal);
    // OpenSSL takes lengths as int. The overhead is subtracted from the limit so that the finished
    // box, not just its plaintext, stays within the size open() accepts.
    if (key.size() != kKeyBytes || plaintext.size() > static_cast<size_t>(INT_MAX) - sealOverheadBytes ||
        aad.size() > static_cast<size_t>(INT_MAX)) {
        throw failure;
    }
    // One buffer holds the whole box. For 100 bytes of plaintext it has 128: the nonce at 0 to 11,
    // the ciphertext at 12 to 111 and the tag at 112 to 127.
    std::vector<uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
    // Each call draws a new nonce. Using one twice under the same key would break both the secrecy
    // and the authentication of GCM.
    CaptureFoundation::crypto::fillRandom(std::span<uint8_t>(out.data(), kNonceBytes));
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // GCM expects a 12-byte nonce by default, so no length has to be set. The associated data goes
    // in first, with a null output, because it must precede the text.
    if (!context || EVP_EncryptInit_ex(context.get(), aes256gcm(), nullptr, key.data(), out.data()) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)) {
        throw failure;
    }
    uint8_t* cipherText = out.data() + kNonceBytes;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(context.get(), cipherText, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        throw failure;
    }
    int finalLength = 0;
    // The tag exists only after the final call. GCM does not pad, so that call adds no bytes and
    // the tag directly follows the ciphertext.
    if (EVP_EncryptFinal_ex(context.get(), cipherText + plaintext.size(), &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            cipherText + plaintext.size()) != 1) {
        throw failure;
    }
    return out;
}

std::vector<uint8_t> open(std::span<const uint8_t> box, std::span<const uint8_t> key, std::span<const uint8_t> aad) {
    // Also protects the subtraction below, which would wrap around for a shorter box.
    if (box.size() < sealOverheadBytes) throw CryptoError("sealed box too short");
    if (key.size() != kKeyBytes || box.size() > static_cast<size_t>(INT_MAX) || aad.size() > static_cast<size_t>(INT_MAX)) {
        throw CryptoError("sealed box cannot be opened");
    }
    const size_t textLength = box.size() - sealOverheadBytes;
    std::vector<uint8_t> out(textLength);
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), aes256gcm(), nullptr, key.data(), box.data()) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
        (textLength > 0 && EVP_DecryptUpdate(context.get(), out.data(), &length, box.data() + kNonceBytes,
                                             static_cast<int>(textLength)) != 1)) {
        throw CryptoError("sealed box cannot be opened");
    }
    std::array<uint8_t, kTagBytes> tag{};
    std::memcpy(tag.data(), box.data() + kNonceBytes + textLength, kTagBytes);
    int finalLength = 0;
    // The text in `out` is already decrypted but not yet verified. Only a successful final call
    // proves key, nonce, associated data and ciphertext, so nothing is returned before it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out.data() + textLength, &finalLength) != 1) {
        throw CryptoError("authentication failure");
    }
    return out;
}

// ---- Records ----------------------------------------------------------------

std::vector<uint8_t> framePlaintext(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    // The header's length has to fit the 32-bit prefix. The payload's length is not stored: it is
    // whatever follows the header.
    if (header.size() > UINT32_MAX) throw LaneRecorderFailure(LaneRecorderFailure::Case::encode);
    std::vector<uint8_t> plaintext;
    plaintext.reserve(4 + header.size() + payload.size());
    appendLE32(plaintext, static_cast<uint32_t>(header.size()));
    plaintext.insert(plaintext.end(), header.begin(), header.end());
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    return plaintext;
}

// Builds the bytes appended to a file for one record. The box length stays outside the encryption,
// so a reader can find the record's end before opening it. A 3-byte header and a 5-byte payload
// give 4 + 3 + 5 = 12 bytes of plaintext, a box of 40 and a record of 44.
std::vector<uint8_t> sealRecord(File file, uint64_t index, std::span<const uint8_t> header,
                                std::span<const uint8_t> payload, std::span<const uint8_t> recordKey) {
    const auto plaintext = framePlaintext(header, payload);
    const auto aad = associatedData(file, index);
    const auto box = seal(plaintext, recordKey, aad);
    if (box.size() > UINT32_MAX) throw LaneRecorderFailure(LaneRecorderFailure::Case::seal);
    std::vector<uint8_t> record;
    record.reserve(4 + box.size());
    appendLE32(record, static_cast<uint32_t>(box.size()));
    record.insert(record.end(), box.begin(), box.end());
    return record;
}

// Walks the file from the front and separates two kinds of damage. An incomplete last record ends
// the walk, and the records before it are returned; a complete record that fails a check throws,
// and then no records are returned at all.
std::vector<OpenedRecord> openRecords(std::span<const uint8_t> contents, File file,
                                      std::span<const uint8_t> recordKey, size_t* tornTailBytes) {
    std::vector<OpenedRecord> records;
    size_t offset = 0;
    if (tornTailBytes != nullptr) *tornTailBytes = 0;
    while (offset < contents.size()) {
        const size_t remaining = contents.size() - offset;
        if (remaining < 4) {
            // An interrupted append left part of a length: the tail is torn.
            if (tornTailBytes != nullptr) *tornTailBytes = remaining;
            break;
        }
        const uint32_t boxLength = readUInt32(contents, offset);
        // No box can be shorter than its nonce and tag, so such a length means damage and not an
        // interrupted append.
        if (boxLength < sealOverheadBytes) throw LaneRecorderFailure(LaneRecorderFailure::Case::seal);
        // At least 4 bytes remain here, so the subtraction cannot wrap. The reported tail includes
        // the 4 length bytes: with a box length of 40 and 30 bytes left in all, it is 30.
        if (remaining - 4 < boxLength) {
            if (tornTailBytes != nullptr) *tornTailBytes = remaining;
            break;
        }
        const auto box = contents.subspan(offset + 4, boxLength);
        // The number of records opened so far serves as the index. If a record is missing from the
        // middle, the next one is checked against the wrong index and fails.
        const auto plaintext = open(box, recordKey, associatedData(file, records.size()));
        const uint32_t headerLength = readUInt32(plaintext, 0);
        // readUInt32 has already thrown for a plaintext below 4 bytes, so this subtraction is in
        // range.
        if (plaintext.size() - 4 < headerLength) throw LaneRecorderFailure(LaneRecorderFailure::Case::seal);
        OpenedRecord record;
        record.header.assign(plaintext.begin() + 4, plaintext.begin() + 4 + headerLength);
        record.payload.assign(plaintext.begin() + 4 + headerLength, plaintext.end());
        records.push_back(std::move(record));
        offset += 4 + static_cast<size_t>(boxLength);
    }
    return records;
}

// ---- Key wrap -----------------------------------------------------------------

std::string fingerprint(const P256PublicKey& key) {
    // Hashes the 65-byte uncompressed form, marker byte included; another encoding of the same
    // point would give a different fingerprint.
    return CaptureFoundation::crypto::sha256Hex(std::span<const uint8_t>(key.x963()));
}

// Encrypts the record key so that only the holder of the recipient's private key can recover it. A
// new key pair is made for each call; its private half is not stored, while its public half
// travels in the result for the recipient to repeat the agreement.
WrappedKey wrap(std::span<const uint8_t> recordKey, const P256PublicKey& recipient) {
    P256PrivateKey ephemeral = P256PrivateKey::generate();
    SecureBytes secret = ephemeral.sharedSecret(recipient);
    auto salt = CaptureFoundation::crypto::randomBytes(32);
    SecureBytes wrappingKey = hkdfSha256(secret.span(), salt);
    std::vector<uint8_t> box;
    try {
        // Sealed without associated data, and unwrap() must open it the same way. A sealing
        // failure is reported as a key wrap failure; errors from the key agreement or the
        // derivation pass through unchanged.
        box = seal(recordKey, wrappingKey.span(), {});
    } catch (const LaneRecorderFailure&) {
        throw LaneRecorderFailure(LaneRecorderFailure::Case::keyWrap);
    }
    WrappedKey wrapped;
    wrapped.alg = std::string(keyAlgorithm);
    wrapped.ephemeralPublicKey = CaptureFoundation::base64::encode(std::span<const uint8_t>(ephemeral.publicKey().x963()));
    wrapped.salt = CaptureFoundation::base64::encode(std::span<const uint8_t>(salt));
    wrapped.wrapped = CaptureFoundation::base64::encode(std::span<const uint8_t>(box));
    wrapped.recipientFingerprint = fingerprint(recipient);
    return wrapped;
}

// Reverses wrap(): the recipient's scalar and the ephemeral public key give the same secret, and
// the stored salt then gives the same wrapping key. An unknown algorithm name is refused before
// any field is decoded.
SecureBytes unwrap(const WrappedKey& wrapped, const P256PrivateKey& recipient) {
    const LaneRecorderFailure failure(LaneRecorderFailure::Case::keyWrap);
    if (wrapped.alg != keyAlgorithm) throw failure;
    auto ephemeralBytes = CaptureFoundation::base64::decode(wrapped.ephemeralPublicKey);
    auto salt = CaptureFoundation::base64::decode(wrapped.salt);
    auto box = CaptureFoundation::base64::decode(wrapped.wrapped);
    if (!ephemeralBytes || !salt || !box) throw failure;
    auto ephemeral = P256PublicKey::fromX963(*ephemeralBytes);
    // Fields that are not base64 raise the key wrap failure, but a decoded point that is invalid
    // raises CryptoError, so callers have to expect both types.
    if (!ephemeral) throw CryptoError("ephemeral public key is not a P-256 point");
    SecureBytes secret = recipient.sharedSecret(*ephemeral);
    SecureBytes wrappingKey = hkdfSha256(secret.span(), *salt);
    auto opened = open(*box, wrappingKey.span(), {});
    SecureBytes key(opened);
    // open() returns the key in an ordinary vector, so that copy is wiped once the key is in its
    // own buffer. This comes before the length check so that the failing path leaves no copy there
    // either.
    CaptureFoundation::crypto::secureWipe(opened);
    if (key.size() != kKeyBytes) throw failure;
    return key;
}

}  // namespace LaneRecordingFormat

}  // namespace CaptureClientCore
