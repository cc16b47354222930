/*
 * Supplies the Keychain, the signature check and the sample records that the web API tests build
 * on. A test Keychain pairs an in-memory store with the real backend over it: code under test goes
 * through the backend, while the test counts calls and injects failures on the store. Signatures
 * come back as raw bytes and are checked with OpenSSL, independently of the code that made them.
 * The remaining helpers convert between text and bytes and expect one particular error.
 */
#pragma once

// Shared pieces of the web API tests: a Keychain over the in-memory store,
// a backend that cannot export public keys, ECDSA verification of a raw
// r||s signature with OpenSSL (what the service does), and sample records.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/spool/SecurityKeychainBackend.h"
#include "CaptureClientCore/webapi/CaptureHandoffRecords.h"
#include "platform/keychain/InMemoryKeychainStore.h"

namespace CaptureWebAPITestSupport {

using namespace CaptureClientCore;

inline std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
// The view's length decides, so a std::string keeps embedded NUL bytes, while a plain literal ends
// at its first one.
inline std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The store is declared first because the backend is built on it. Several stores under test can
// share one backend, which is how tests imitate a later start on the same Keychain.
struct TestKeychain {
    std::shared_ptr<CapturePlatform::InMemoryKeychainStore> store =
        std::make_shared<CapturePlatform::InMemoryKeychainStore>();
    std::shared_ptr<SecurityKeychainBackend> backend = std::make_shared<SecurityKeychainBackend>(store);
};

inline std::string storedText(TestKeychain& keychain, const std::string& service, const std::string& account) {
    std::optional<CaptureFoundation::SecureBytes> data = keychain.backend->readData(service, account);
    // The marker keeps a missing item distinct from one that holds an empty value.
    if (!data) return "<none>";
    return std::string(data->span().begin(), data->span().end());
}

// Stores and signs, but has no public-key export.
class SigningOnlyBackend final : public CaptureKeychainBackend {
public:
    // Reading, writing, ensuring and signing all go to the wrapped backend. Public-key export is
    // not overridden, so the base class's own behaviour applies even when the wrapped backend can
    // export.
    explicit SigningOnlyBackend(std::shared_ptr<CaptureKeychainBackend> inner) : inner_(std::move(inner)) {}
    std::optional<CaptureFoundation::SecureBytes> readData(const std::string& s, const std::string& a) override {
        return inner_->readData(s, a);
    }
    void writeData(std::span<const uint8_t> d, const std::string& s, const std::string& a) override {
        inner_->writeData(d, s, a);
    }
    void ensurePrivateKey(std::span<const uint8_t> tag) override { inner_->ensurePrivateKey(tag); }
    std::vector<uint8_t> sign(std::span<const uint8_t> m, std::span<const uint8_t> tag) override {
        return inner_->sign(m, tag);
    }

private:
    std::shared_ptr<CaptureKeychainBackend> inner_;
};

// True when `raw` (r||s, 64 bytes) is a valid ECDSA P-256 / SHA-256
// signature of `message` under the uncompressed public point.
inline bool verifyRawP256(std::span<const uint8_t> publicPoint, std::span<const uint8_t> message,
                          std::span<const uint8_t> raw) {
    // The fixed lengths also protect the split into r and s below, which reads exactly 64 bytes.
    if (raw.size() != 64 || publicPoint.size() != 65) return false;
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(), publicPoint.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // Each step runs only if the one before it succeeded. Bytes that do not form a valid public
    // key end in false, not in an error.
    bool ok = fromData && EVP_PKEY_fromdata_init(fromData) == 1 &&
              EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    if (!ok) return false;

    ECDSA_SIG* signature = ECDSA_SIG_new();
    // r is the first 32 bytes and s the last 32, both big-endian. The signature takes ownership of
    // the two numbers, so they must not be freed separately.
    ECDSA_SIG_set0(signature, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // EVP verification expects the DER form, so the raw pair is encoded again. With a null pointer
    // passed in, OpenSSL allocates the buffer, which is why it is released with OPENSSL_free.
    const int derLength = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as
    // negative values, which would count as true in a plain condition.
    ok = derLength > 0 && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(context, der, static_cast<size_t>(derLength), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return ok;
}

// Muted unless the caller says otherwise; the other values are fixed, so two samples differ in
// that flag alone.
inline CaptureMeetingObserverBinding sampleBinding(bool muted = true) {
    return {"binding_0123456789abcdef", MeetingObserverProvider::zoom, "zoom:0123456789abcdefghijABCDEFGHIJKL", muted};
}

inline CaptureHandoffChallenge sampleChallenge() {
    CaptureHandoffChallenge challenge;
    challenge.handoffId = "handoff-1";
    challenge.nonce = "nonce-1";
    challenge.hostId = "host-1";
    challenge.meetingId = "meeting-1";
    challenge.sessionId = "session-1";
    challenge.installId = "install-1";
    challenge.protocolVersion = 1;
    // Equal to the starting clock of the handoff bench, so tests on that bench need a later
    // expiry, which its challenge() sets.
    challenge.expiresAt = 1'700'000'000'000;
    return challenge;
}

// Runs `call` and expects it to fail with the identity-unavailable error.
template <class F>
void expectIdentityUnavailable(F&& call) {
    try {
        call();
        // Records the failure without stopping, so the rest of the calling test still runs.
        ADD_FAILURE() << "succeeded";
    } catch (const CaptureClientError& error) {
        // Compares the whole error, so another CaptureClientError fails the test. Exceptions of
        // other types are not caught and reach the caller.
        EXPECT_EQ(error, CaptureClientError::identityUnavailable());
    }
}

}  // namespace CaptureWebAPITestSupport
