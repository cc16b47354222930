// The installation identity over the Keychain stand-in: creation once, the
// stored id as stored, replacement of unusable items, the public key and
// its cache, recovery after a failed signature, concurrent first use.

#include <gtest/gtest.h>

#include <thread>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/webapi/KeychainInstallationIdentityStore.h"
#include "foundation/Uuid.h"
#include "tests/CaptureClientCore/webapi/WebAPITestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureWebAPITestSupport;
using CapturePlatform::KeychainOperation;

TEST(KeychainInstallationIdentityStoreTests, CreatesOnceAndReturnsFromTheCache) {
    TestKeychain keychain;
    KeychainInstallationIdentityStore store("com.kelbrin.capture.installation", "installation-id", keychain.backend);
    const CaptureInstallationIdentity identity = store.loadOrCreate();
    // 32 hex digits and 4 hyphens make the 36 characters of a UUID's text form.
    EXPECT_EQ(identity.installationId.size(), 36u);
    EXPECT_TRUE(CaptureFoundation::Uuid::parse(identity.installationId).has_value()) << "lower-case UUID";
    EXPECT_EQ(keychain.store->keyCount(), 1u);
    // The key's tag is the service name with ".private-key" added. Changing this form would leave
    // existing installations with a key that is no longer found.
    EXPECT_EQ(textOf(store.privateKeyTag()), "com.kelbrin.capture.installation.private-key");

    // Taken as a baseline because the first use may read more than once; only the growth after it
    // matters.
    const int64_t reads = keychain.store->callCount(KeychainOperation::copyGenericPassword);
    EXPECT_EQ(store.loadOrCreate(), identity);
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyGenericPassword), reads);

    // A later store on the same Keychain finds the id and the key.
    KeychainInstallationIdentityStore later("com.kelbrin.capture.installation", "installation-id", keychain.backend);
    EXPECT_EQ(later.loadOrCreate(), identity);
    EXPECT_EQ(keychain.store->keyCount(), 1u);
    // Equal public keys show that the later store uses the same private key, which the key count
    // alone would not prove.
    EXPECT_EQ(later.publicKey(), store.publicKey());
}

TEST(KeychainInstallationIdentityStoreTests, StoredItemsAreUsedAsStoredOrReplacedWhenUnusable) {
    // Each case plants an item before the store first looks; kept says whether the store must
    // return it unchanged.
    struct Case {
        const char* name;
        std::string stored;
        bool kept;
    };
    // The first id is not a UUID and has outer spaces, yet it is kept: no trimming, case change or
    // format check. In the last, 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it.
    const std::vector<Case> cases{{"UpperCaseWithSpaces", " ABC-Def ", true},
                                  {"Empty", "", false},
                                  {"NotUtf8", std::string("\xC3\x28", 2), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestKeychain keychain;
        keychain.backend->writeData(bytesOf(c.stored), "svc", "acct");
        KeychainInstallationIdentityStore store("svc", "acct", keychain.backend);
        const std::string id = store.loadOrCreate().installationId;
        if (c.kept) {
            EXPECT_EQ(id, c.stored);
        } else {
            EXPECT_TRUE(CaptureFoundation::Uuid::parse(id).has_value());
            // The replacement must also reach the Keychain, or the next store would create yet
            // another id.
            EXPECT_EQ(storedText(keychain, "svc", "acct"), id);
        }
    }
}

TEST(KeychainInstallationIdentityStoreTests, FailuresCacheNothingAndDeleteNothing) {
    TestKeychain keychain;
    KeychainInstallationIdentityStore store("svc", "acct", keychain.backend);
    keychain.store->failNext(KeychainOperation::copyGenericPassword, CapturePlatform::errSecInteractionNotAllowed);
    expectIdentityUnavailable([&] { store.loadOrCreate(); });
    // Treating an unreadable item as missing would replace a valid id as soon as the Keychain is
    // locked for a moment.
    EXPECT_EQ(keychain.store->itemCount(), 0u) << "a failed read creates nothing";

    // The id is written but the key cannot be made: not cached, found again.
    keychain.store->failNext(KeychainOperation::createPrivateKey, CapturePlatform::errSecIO);
    expectIdentityUnavailable([&] { store.loadOrCreate(); });
    // The id is written before the key is made, and this failure does not roll it back.
    ASSERT_EQ(keychain.store->itemCount(), 1u);
    // The retry adopts the stored id instead of making a second one, so an interrupted first use
    // still ends with one identity.
    EXPECT_EQ(store.loadOrCreate().installationId, storedText(keychain, "svc", "acct"));
}

TEST(KeychainInstallationIdentityStoreTests, PublicKeyIsExportedOnceAndCached) {
    TestKeychain keychain;
    KeychainInstallationIdentityStore store("svc", "acct", keychain.backend);
    // Called without loadOrCreate() first, so the export has to ensure the key by itself.
    const std::vector<uint8_t> key = store.publicKey();
    // An uncompressed P-256 point is 65 bytes: the marker 0x04, then 32 bytes each for x and y.
    ASSERT_EQ(key.size(), 65u);
    EXPECT_EQ(key[0], 0x04);
    const int64_t exports = keychain.store->callCount(KeychainOperation::copyPublicKey);
    EXPECT_EQ(store.publicKey(), key);
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyPublicKey), exports);

    // Without an export the key is still ensured, then the call fails.
    TestKeychain other;
    // Wraps the second Keychain, whose counters still show what reached it through the wrapper.
    KeychainInstallationIdentityStore signingOnly("svc", "acct", std::make_shared<SigningOnlyBackend>(other.backend));
    expectIdentityUnavailable([&] { signingOnly.publicKey(); });
    EXPECT_EQ(other.store->keyCount(), 1u);
    // The missing export must not spoil signing: the key made by the failed call is usable.
    EXPECT_FALSE(signingOnly.sign(bytesOf("payload")).empty());
}

TEST(KeychainInstallationIdentityStoreTests, FailedSignatureLooksTheKeyUpAgain) {
    TestKeychain keychain;
    KeychainInstallationIdentityStore store("svc", "acct", keychain.backend);
    // Fills the public key cache, so that the later export count can show that it was dropped.
    const std::vector<uint8_t> firstKey = store.publicKey();
    keychain.store->failNext(KeychainOperation::sign, CapturePlatform::errSecAllocate);
    // This failure makes the store forget that its key was ensured, but it leaves the key itself
    // in the Keychain.
    expectIdentityUnavailable([&] { store.sign(bytesOf("m")); });

    // The next signature ensures the key again before signing (two
    // lookups), the one after trusts it (one); the public key is exported
    // again because the failure forgot it.
    int64_t lookups = keychain.store->callCount(KeychainOperation::copyPrivateKey);
    EXPECT_FALSE(store.sign(bytesOf("m")).empty());
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyPrivateKey), lookups + 2);
    // The baseline is read again so that each signature is counted by itself.
    lookups = keychain.store->callCount(KeychainOperation::copyPrivateKey);
    EXPECT_FALSE(store.sign(bytesOf("m")).empty());
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyPrivateKey), lookups + 1);
    const int64_t exports = keychain.store->callCount(KeychainOperation::copyPublicKey);
    // The export is repeated but gives the same key, so a signature failure does not change the
    // installation's identity for the service.
    EXPECT_EQ(store.publicKey(), firstKey);
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyPublicKey), exports + 1);
    EXPECT_EQ(keychain.store->keyCount(), 1u) << "nothing deleted or replaced";
}

TEST(KeychainInstallationIdentityStoreTests, ConcurrentFirstUseCreatesOneIdAndOneKey) {
    TestKeychain keychain;
    KeychainInstallationIdentityStore store("svc", "acct", keychain.backend);
    constexpr int kThreads = 8;
    std::vector<std::string> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Threads 1, 3, 5 and 7 sign first while the even ones begin with the id, so key
            // creation and id creation are both contended from the start.
            if (i % 2) (void)store.sign(bytesOf("m"));
            // The vector has its full size before the threads start and each writes its own
            // element, so the results need no lock.
            ids[i] = store.loadOrCreate().installationId;
            (void)store.publicKey();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(keychain.store->itemCount(), 1u);
    EXPECT_EQ(keychain.store->keyCount(), 1u);
    // Stronger than the key count: it shows that no thread even tried to create a second key.
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::createPrivateKey), 1);
}

}  // namespace
