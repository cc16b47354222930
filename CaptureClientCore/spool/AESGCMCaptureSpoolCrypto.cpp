/*
 * Seals and opens boxes with AES-GCM through OpenSSL, where a box is the nonce, the ciphertext (as
 * long as the plaintext) and the tag, in that order. The key's length picks the cipher. One-shot
 * seals and opens borrow a context kept per thread and reset it before and after use, while a
 * keyed sealer owns a context that stays keyed and takes a new nonce for each box. Cipher failures
 * are thrown as the corrupt error, except from tryOpenInto, which returns false.
 */
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/Crypto.h"

namespace CaptureClientCore {

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// The ciphers are fetched from the provider once: a cipher named by its
// legacy handle is fetched again, under the provider store's lock, by every
// initialization (every frame of a load).
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* fallback) {
    // The fetched reference is never released, because the callers keep it in function statics for
    // the life of the process.
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    return cipher != nullptr ? cipher : fallback;
}

// Only 16, 24 and 32 byte keys have a cipher (128, 192 and 256 bits); any other length gives null,
// which callers must test. Each static is set once, on the first use of its key size, and that
// initialization is thread-safe.
const EVP_CIPHER* cipherForKey(size_t keyBytes) {
    switch (keyBytes) {
        case 16: {
            static const EVP_CIPHER* const cipher = fetched("AES-128-GCM", EVP_aes_128_gcm());
            return cipher;
        }
        case 24: {
            static const EVP_CIPHER* const cipher = fetched("AES-192-GCM", EVP_aes_192_gcm());
            return cipher;
        }
        case 32: {
            static const EVP_CIPHER* const cipher = fetched("AES-256-GCM", EVP_aes_256_gcm());
            return cipher;
        }
        default: return nullptr;
    }
}

// One context per thread, reset for every use: making a context costs more
// than a small seal.
EVP_CIPHER_CTX* threadContextOrNull() {
    // The pointer is borrowed and shared by all uses on this thread: a second call resets it, so
    // one seal or open must be finished before the next begins.
    thread_local CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return nullptr;
    EVP_CIPHER_CTX_reset(context.get());
    return context.get();
}

EVP_CIPHER_CTX* threadContext() {
    EVP_CIPHER_CTX* context = threadContextOrNull();
    if (context == nullptr) throw CaptureSpoolError::corrupt();
    return context;
}

// Fills the nonce at the front of a box of `plaintextBytes`, resized.
uint8_t* freshBox(std::vector<uint8_t>& out, size_t plaintextBytes) {
    // `plaintext` must not point into `out`: the resize may move the storage, and the nonce
    // overwrites its front.
    out.resize(plaintextBytes + AESGCMCaptureSpoolCrypto::overheadBytes);
    try {
        // Every box needs a nonce of its own, since GCM loses both secrecy and authenticity when
        // one repeats under the same key.
        CaptureFoundation::crypto::fillRandom(std::span<uint8_t>(out.data(), AESGCMCaptureSpoolCrypto::nonceBytes));
    } catch (const CaptureFoundation::CaptureError&) {
        out.clear();
        throw CaptureSpoolError::corrupt();
    }
    return out.data();
}

// Encrypts into a box whose nonce is in place, with a context keyed and
// given that nonce.
bool encryptBox(EVP_CIPHER_CTX* context, std::span<const uint8_t> plaintext, uint8_t* box) {
    // The box must already have room for the nonce, the body and the tag. On false it may be
    // partly written, so callers clear it.
    uint8_t* body = box + AESGCMCaptureSpoolCrypto::nonceBytes;
    uint8_t* tag = body + plaintext.size();
    int length = 0;
    uint8_t scratch[16];  // GCM's final step writes nothing; never hand it a null pointer
    // Empty plaintext skips the update, as its data pointer may be null; the box is then just
    // nonce and tag, still authenticated. The tag can be read only after the final step.
    return (plaintext.empty() ||
            EVP_EncryptUpdate(context, body, &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
           EVP_EncryptFinal_ex(context, plaintext.empty() ? scratch : body + length, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AESGCMCaptureSpoolCrypto::tagBytes),
                               tag) == 1;
}

bool sealable(const EVP_CIPHER* cipher, std::span<const uint8_t> plaintext) {
    // Taking the overhead off the limit keeps the whole box within INT_MAX, which is also the
    // largest box tryOpenInto accepts: a plaintext of INT_MAX - overheadBytes gives a box of
    // exactly INT_MAX bytes.
    return cipher != nullptr && plaintext.size() <= static_cast<size_t>(INT_MAX) - AESGCMCaptureSpoolCrypto::overheadBytes;
}

// A context set up with the cipher, the nonce length and the key once; each
// seal gives it only the nonce. Freeing the context wipes the expanded key.
class AESGCMKeyedSealer final : public CaptureSpoolKeyedSealer {
public:
    explicit AESGCMKeyedSealer(std::span<const uint8_t> key) : context_(EVP_CIPHER_CTX_new()) {
        const EVP_CIPHER* cipher = cipherForKey(key.size());
        // The order matters: the nonce length can be set only once the cipher is known, and the
        // later null cipher argument means "keep the one already set".
        const bool keyed =
            cipher != nullptr && context_ &&
            EVP_EncryptInit_ex(context_.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_IVLEN,
                                static_cast<int>(AESGCMCaptureSpoolCrypto::nonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, key.data(), nullptr) == 1;
        if (!keyed) throw CaptureSpoolError::corrupt();
        cipher_ = cipher;
    }

    // Each call changes the one context, so a sealer must not be used from two threads at once.
    void sealInto(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) override {
        if (!sealable(cipher_, plaintext)) throw CaptureSpoolError::corrupt();
        uint8_t* box = freshBox(out, plaintext.size());
        // With null cipher and key, this keeps the expanded key and only starts a new message
        // under the fresh nonce.
        const bool sealed = EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, box) == 1 &&
                            encryptBox(context_.get(), plaintext, box);
        if (!sealed) {
            out.clear();
            throw CaptureSpoolError::corrupt();
        }
    }

private:
    CipherContext context_;
    const EVP_CIPHER* cipher_ = nullptr;
};

}  // namespace

// Throws at once for an unusable key. The span is read only during this call, so the caller may
// wipe its key afterwards.
std::unique_ptr<CaptureSpoolKeyedSealer> AESGCMCaptureSpoolCrypto::keyedSealer(std::span<const uint8_t> key) const {
    return std::make_unique<AESGCMKeyedSealer>(key);
}

std::vector<uint8_t> AESGCMCaptureSpoolCrypto::seal(std::span<const uint8_t> plaintext,
                                                    std::span<const uint8_t> key) const {
    std::vector<uint8_t> out;
    sealInto(plaintext, key, out);
    return out;
}

std::vector<uint8_t> AESGCMCaptureSpoolCrypto::open(std::span<const uint8_t> sealed,
                                                    std::span<const uint8_t> key) const {
    std::vector<uint8_t> out;
    openInto(sealed, key, out);
    return out;
}

void AESGCMCaptureSpoolCrypto::sealInto(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                                        std::vector<uint8_t>& out) const {
    const EVP_CIPHER* cipher = cipherForKey(key.size());
    // Checked before the box is made, so a refused key or size leaves `out` as it was.
    if (!sealable(cipher, plaintext)) throw CaptureSpoolError::corrupt();
    uint8_t* box = freshBox(out, plaintext.size());
    EVP_CIPHER_CTX* context = threadContext();
    // The nonce length is set before the nonce is given, because that length decides how many
    // bytes are read from the front of the box.
    const bool sealed =
        EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) == 1 &&
        EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), box) == 1 && encryptBox(context, plaintext, box);
    EVP_CIPHER_CTX_reset(context);  // drops the expanded key
    if (!sealed) {
        out.clear();
        throw CaptureSpoolError::corrupt();
    }
}

void AESGCMCaptureSpoolCrypto::openInto(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                                        std::vector<uint8_t>& out) const {
    if (!tryOpenInto(sealed, key, out)) throw CaptureSpoolError::corrupt();
}

// A wrong key size, a bad box length and a failed tag all return false with `out` empty, so the
// caller cannot tell them apart. `out` must not be the storage behind `sealed`.
bool AESGCMCaptureSpoolCrypto::tryOpenInto(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                                           std::vector<uint8_t>& out) const {
    const EVP_CIPHER* cipher = cipherForKey(key.size());
    // The lower bound keeps the subtraction below from wrapping. A box of exactly overheadBytes
    // passes and opens to an empty plaintext.
    if (cipher == nullptr || sealed.size() < overheadBytes || sealed.size() > static_cast<size_t>(INT_MAX)) {
        out.clear();
        return false;
    }
    EVP_CIPHER_CTX* context = threadContextOrNull();
    if (context == nullptr) {
        out.clear();
        return false;
    }
    const size_t bodyBytes = sealed.size() - overheadBytes;
    const uint8_t* nonce = sealed.data();
    const uint8_t* body = sealed.data() + nonceBytes;
    uint8_t tag[tagBytes];
    // Copied because the control call takes a non-const pointer, while `sealed` is read-only.
    std::copy(sealed.end() - tagBytes, sealed.end(), tag);
    out.resize(bodyBytes);
    int length = 0;
    uint8_t scratch[16];
    // The update writes plaintext to `out` before anything is verified; the final step compares
    // the tag, which must therefore be set before it.
    const bool opened =
        EVP_DecryptInit_ex(context, cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) == 1 &&
        EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce) == 1 &&
        (bodyBytes == 0 ||
         EVP_DecryptUpdate(context, out.data(), &length, body, static_cast<int>(bodyBytes)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagBytes), tag) == 1 &&
        EVP_DecryptFinal_ex(context, bodyBytes == 0 ? scratch : out.data() + length, &length) == 1;
    EVP_CIPHER_CTX_reset(context);
    if (!opened) {
        // Never hand out plaintext whose tag did not verify.
        CaptureFoundation::crypto::secureWipe(out);
        // The wipe has to come first: clear() only sets the size to zero and would leave the bytes
        // in the vector's storage.
        out.clear();
        return false;
    }
    return true;
}

}  // namespace CaptureClientCore
