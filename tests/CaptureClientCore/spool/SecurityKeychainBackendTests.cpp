/*
 * Checks that the backend turns Keychain store operations into data reads and writes, signing keys
 * and one kind of error. The parameterized fixture runs the same tests over a file store and an
 * in-memory store, so both have to behave alike. Signatures are verified independently through
 * OpenSSL, using just the exported public point. A separate table makes one store operation fail
 * at a time and expects identityUnavailable from the backend call that reaches it.
 */
#include "CaptureClientCore/spool/SecurityKeychainBackend.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "platform/keychain/FileKeychainStore.h"
#include "platform/keychain/InMemoryKeychainStore.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CaptureClientCore;
using namespace CapturePlatform;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// True only for a CaptureClientError with the identityUnavailable code. A call that returns
// normally gives false, and so does another code; an exception of a different type passes through
// and fails the test.
bool isIdentityUnavailable(const std::function<void()>& call) {
    try {
        call();
    } catch (const CaptureClientError& error) {
        return error.code() == CaptureClientError::identityUnavailable().code();
    }
    return false;
}

// Verifies a DER ECDSA signature over SHA-256 with an uncompressed P-256 point.
bool verifies(const std::vector<uint8_t>& point, const std::vector<uint8_t>& message,
              const std::vector<uint8_t>& signature) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // The parameters point into `point` without copying it, so it has to outlive the fromdata
    // call. A size of 0 for the group name makes OpenSSL take the string's length.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string("pub", const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool made = EVP_PKEY_fromdata_init(context) == 1 &&
                      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // Freed before the early return so that both outcomes release it; a key that was made does not
    // depend on the context.
    EVP_PKEY_CTX_free(context);
    if (!made) return false;
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value on
    // other errors. Comparing with 1 makes a malformed signature read as false, not as true.
    const bool ok = EVP_DigestVerifyInit(digest, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(digest, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(digest);
    EVP_PKEY_free(key);
    return ok;
}

class SecurityKeychainBackendTests : public ::testing::TestWithParam<bool> {
protected:
    // Declaration order matters: the store's path comes from `directory`, and `backend` is built
    // from `store`.
    CaptureTestSupport::TemporaryDirectory directory{"keychain-backend"};
    // Both branches are converted to the base pointer because the conditional operator finds no
    // common type for the two derived shared_ptr types.
    std::shared_ptr<KeychainStore> store = GetParam()
                                               ? std::shared_ptr<KeychainStore>(std::make_shared<FileKeychainStore>(
                                                     directory.path() / "keychain"))
                                               : std::shared_ptr<KeychainStore>(std::make_shared<InMemoryKeychainStore>());
    SecurityKeychainBackend backend{store};
};

TEST_P(SecurityKeychainBackendTests, DataItemsAreAddedThenReplaced) {
    EXPECT_EQ(backend.readData("svc", "acct"), std::nullopt);
    backend.writeData(bytesOf("first"), "svc", "acct");
    ASSERT_TRUE(backend.readData("svc", "acct"));
    EXPECT_TRUE(std::ranges::equal(backend.readData("svc", "acct")->span(), bytesOf("first")));
    EXPECT_EQ(store->accessibility("svc", "acct"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    // A value longer than the first shows that the whole item is replaced, not cut to the old
    // length.
    backend.writeData(bytesOf("second, longer"), "svc", "acct");
    EXPECT_TRUE(std::ranges::equal(backend.readData("svc", "acct")->span(), bytesOf("second, longer")));
    // Service and account both select the item; a match on one of them is not enough.
    EXPECT_EQ(backend.readData("svc", "other"), std::nullopt);
    EXPECT_EQ(backend.readData("other", "acct"), std::nullopt);
}

TEST_P(SecurityKeychainBackendTests, AReplacedItemKeepsItsAccessibility) {
    // whenUnlocked differs from what the backend sets on items it adds, so a replacement done by
    // delete and add would be noticed.
    ASSERT_EQ(store->addGenericPassword("svc", "acct", bytesOf("x"), KeychainAccessibility::whenUnlocked), errSecSuccess);
    backend.writeData(bytesOf("y"), "svc", "acct");
    EXPECT_EQ(store->accessibility("svc", "acct"), KeychainAccessibility::whenUnlocked);
}

TEST_P(SecurityKeychainBackendTests, KeysAreMadeOnceSignAndExportTheirPublicHalf) {
    const auto tag = bytesOf("svc.private-key");
    EXPECT_TRUE(isIdentityUnavailable([&] { backend.publicKeyData(tag); })) << "no key is created by export";
    // Also confirms that the failed export left no key behind, since signing would then succeed.
    EXPECT_TRUE(isIdentityUnavailable([&] { backend.sign(bytesOf("m"), tag); }));
    backend.ensurePrivateKey(tag);
    const auto point = backend.publicKeyData(tag);
    // An uncompressed P-256 point is a 0x04 byte followed by two 32-byte coordinates: 1 + 32 + 32
    // = 65.
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);
    backend.ensurePrivateKey(tag);
    EXPECT_EQ(backend.publicKeyData(tag), point) << "the existing key is found, not replaced";
    const auto message = bytesOf("canonical request");
    const auto signature = backend.sign(message, tag);
    EXPECT_TRUE(verifies(point, message, signature));
    // Guards the check above: a verifier that accepted everything would fail here.
    EXPECT_FALSE(verifies(point, bytesOf("another request"), signature));
    // Another tag has another key.
    backend.ensurePrivateKey(bytesOf("other"));
    EXPECT_NE(backend.publicKeyData(bytesOf("other")), point);
}

INSTANTIATE_TEST_SUITE_P(Stores, SecurityKeychainBackendTests, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

TEST(SecurityKeychainBackendStatusTests, EveryUnexpectedStatusIsIdentityUnavailable) {
    struct Step {
        const char* name;
        KeychainOperation operation;
        std::function<void(SecurityKeychainBackend&)> call;
    };
    const auto tag = bytesOf("tag");
    // "present" names an item and a key that the loop creates beforehand. Writing to it hits the
    // duplicate and goes on to the update, while "s" and `tag` are absent, so those steps reach
    // the add and the key creation.
    const std::vector<Step> steps = {
        {"read", KeychainOperation::copyGenericPassword, [](auto& b) { b.readData("s", "a"); }},
        {"add", KeychainOperation::addGenericPassword, [](auto& b) { b.writeData(bytesOf("x"), "s", "a"); }},
        {"update after a duplicate", KeychainOperation::updateGenericPassword,
         [](auto& b) { b.writeData(bytesOf("x"), "present", "a"); }},
        {"key lookup", KeychainOperation::copyPrivateKey, [&](auto& b) { b.ensurePrivateKey(tag); }},
        {"key creation", KeychainOperation::createPrivateKey, [&](auto& b) { b.ensurePrivateKey(tag); }},
        {"signing", KeychainOperation::sign, [](auto& b) { b.sign(bytesOf("m"), bytesOf("present")); }},
        {"export", KeychainOperation::copyPublicKey, [](auto& b) { b.publicKeyData(bytesOf("present")); }},
    };
    for (const auto& step : steps) {
        auto store = std::make_shared<InMemoryKeychainStore>();
        ASSERT_EQ(store->addGenericPassword("present", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock),
                  errSecSuccess);
        ASSERT_EQ(store->createPrivateKey(bytesOf("present")), errSecSuccess);
        SecurityKeychainBackend backend(store);
        // Armed after the setup, which itself adds an item and creates a key and would otherwise
        // run into the failure.
        store->failNext(step.operation, errSecInteractionNotAllowed);
        EXPECT_TRUE(isIdentityUnavailable([&] { step.call(backend); })) << step.name;
    }
    // Construction with a null store stands outside the check: it must not throw, and the error is
    // expected from the first call.
    SecurityKeychainBackend none(nullptr);
    EXPECT_TRUE(isIdentityUnavailable([&] { none.readData("s", "a"); }));
}

}  // namespace
