/*
 * Makes P-256 private keys, signs with them and derives their public points through OpenSSL's EVP
 * interface. A key travels between calls as DER bytes, and no EVP_PKEY outlives the call that made
 * it. Signing, the public point and the usability check begin with the same loader, which turns
 * down other key types, other curves and trailing bytes. Output arguments are assigned only after
 * the OpenSSL steps have succeeded, so a failed call leaves the caller's buffer as it was.
 */
#include "platform/keychain/KeychainP256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace CapturePlatform::keychain_p256 {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Loads a PKCS#8 document and checks that it is a key on P-256.
Pkey load(std::span<const uint8_t> der) {
    if (der.empty()) return nullptr;
    const unsigned char* cursor = der.data();
    Pkey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_AutoPrivateKey moves the cursor past what it parsed. A cursor short of the end means
    // extra bytes after the key, and the whole input is refused.
    if (!key || cursor != der.data() + der.size()) return nullptr;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
    char group[64] = {};
    size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1) {
        return nullptr;
    }
    // OpenSSL reports this curve as "prime256v1" even though generate() asks for it as "P-256". An
    // EC key on another curve, such as P-384, stops here.
    if (std::string_view(group, groupLength) != "prime256v1") return nullptr;
    return key;
}

}  // namespace

KeychainStatus generate(CaptureFoundation::SecureBytes& privateKeyDer) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return errSecAllocate;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    if (info == nullptr) return errSecAllocate;
    unsigned char* encoded = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &encoded);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0 || encoded == nullptr) return errSecAllocate;
    privateKeyDer = CaptureFoundation::SecureBytes(std::span<const uint8_t>(encoded, static_cast<size_t>(length)));
    // The encoding holds the private key unencrypted, so the buffer is wiped as it is freed.
    OPENSSL_clear_free(encoded, static_cast<size_t>(length));
    return errSecSuccess;
}

bool isUsable(std::span<const uint8_t> privateKeyDer) { return load(privateKeyDer) != nullptr; }

KeychainStatus sign(std::span<const uint8_t> privateKeyDer, std::span<const uint8_t> message,
                    std::vector<uint8_t>& signature) {
    Pkey key = load(privateKeyDer);
    if (!key) return errSecDecode;
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!context) return errSecAllocate;
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return errSecAllocate;
    size_t length = 0;
    // With no output buffer the call only gives an upper bound for the signature's length.
    if (EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) return errSecAllocate;
    std::vector<uint8_t> out(length);
    if (EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) != 1) {
        return errSecAllocate;
    }
    // A DER signature varies in length. If the bound was 72 and 70 bytes were written, the two
    // unused bytes must go, or they would trail the signature.
    out.resize(length);
    signature = std::move(out);
    return errSecSuccess;
}

KeychainStatus publicKey(std::span<const uint8_t> privateKeyDer, std::vector<uint8_t>& point) {
    Pkey key = load(privateKeyDer);
    if (!key) return errSecDecode;
    // Ask for the uncompressed form explicitly: a key read back from PKCS#8
    // keeps the point format it was written with.
    if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1) {
        return errSecAllocate;
    }
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1) {
        return errSecAllocate;
    }
    std::vector<uint8_t> out(length);
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length) != 1) {
        return errSecAllocate;
    }
    out.resize(length);
    // One format byte and two 32-byte coordinates make 65; a 33-byte compressed point would be
    // refused here.
    if (out.size() != 65 || out[0] != 0x04) return errSecDecode;
    point = std::move(out);
    return errSecSuccess;
}

}  // namespace CapturePlatform::keychain_p256
