// The credential store's cache states over a Keychain that fails on
// demand: what each failure leaves behind.

#include <gtest/gtest.h>

#include <thread>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/webapi/KeychainCaptureCredentialStore.h"
#include "tests/CaptureClientCore/webapi/WebAPITestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureWebAPITestSupport;
using CapturePlatform::KeychainOperation;

// Everything but the token is fixed, so comparing whole credentials shows which save took effect.
CaptureScopedCredential credential(std::string token) {
    CaptureScopedCredential value;
    value.accessToken = std::move(token);
    value.hostId = "h";
    value.meetingId = "m";
    value.sessionId = "s";
    value.installId = "i";
    value.protocolVersion = 1;
    value.allowedOperations = {"handshake", "stream"};
    value.expiresAt = 99;
    // Contains slashes, which the check of the stored JSON form relies on.
    value.companionPanelUrl = "https://app.example.com/m/m";
    return value;
}

TEST(KeychainCaptureCredentialStoreTests, LoadsFromTheItemOnceThenFromTheCache) {
    TestKeychain keychain;
    KeychainCaptureCredentialStore store("svc", "credential", keychain.backend);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(store.load(), std::nullopt);
    // Two loads but one read: the absence of an item is cached just like a credential.
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyGenericPassword), 1);

    store.save(credential("t1"));
    EXPECT_EQ(store.load(), credential("t1"));
    // Still one read, since the save filled the cache itself.
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyGenericPassword), 1);
    // A new store has an empty cache, so its answer must come from the item. The tests use this to
    // check the Keychain apart from the cache.
    EXPECT_EQ(KeychainCaptureCredentialStore("svc", "credential", keychain.backend).load(), credential("t1"));
    // The JSON form is kept, with "/" escaped.
    EXPECT_NE(storedText(keychain, "svc", "credential").find(R"("companionPanelUrl":"https:\/\/app)"),
              std::string::npos);

    store.clear();
    EXPECT_EQ(storedText(keychain, "svc", "credential"), "") << "cleared to an empty value, not deleted";
    EXPECT_EQ(store.load(), std::nullopt);
    // A store without a cache must read the empty value as no credential, not as undecodable JSON.
    EXPECT_EQ(KeychainCaptureCredentialStore("svc", "credential", keychain.backend).load(), std::nullopt);
}

TEST(KeychainCaptureCredentialStoreTests, FailuresLeaveTheirStateAsItWas) {
    TestKeychain keychain;
    KeychainCaptureCredentialStore store("svc", "credential", keychain.backend);

    // A failed read stays unloaded: the next load reads again.
    keychain.store->failNext(KeychainOperation::copyGenericPassword, CapturePlatform::errSecInteractionNotAllowed);
    expectIdentityUnavailable([&] { store.load(); });
    EXPECT_EQ(store.load(), std::nullopt);
    // One failed read and one that found nothing. Had the failure been cached as an absence, the
    // count would be 1.
    EXPECT_EQ(keychain.store->callCount(KeychainOperation::copyGenericPassword), 2);

    // A failed save keeps the earlier state, in the cache and in the item.
    store.save(credential("t1"));
    // The item exists after the first save, so the next write goes through the update operation;
    // that is the one to fail.
    keychain.store->failNext(KeychainOperation::updateGenericPassword, CapturePlatform::errSecIO);
    expectIdentityUnavailable([&] { store.save(credential("t2")); });
    EXPECT_EQ(store.load(), credential("t1"));
    // The new store skips the cache and shows that the item was not changed either.
    EXPECT_EQ(KeychainCaptureCredentialStore("svc", "credential", keychain.backend).load(), credential("t1"));

    // A failed clear too.
    keychain.store->failNext(KeychainOperation::updateGenericPassword, CapturePlatform::errSecIO);
    expectIdentityUnavailable([&] { store.clear(); });
    // The cache must not be emptied before the Keychain write succeeds, or this load would lose a
    // credential that is still stored.
    EXPECT_EQ(store.load(), credential("t1"));

    // A failed first save on an unloaded store leaves it unloaded.
    TestKeychain other;
    KeychainCaptureCredentialStore fresh("svc", "credential", other.backend);
    // There is no item yet, so the write is an add here, not an update.
    other.store->failNext(KeychainOperation::addGenericPassword, CapturePlatform::errSecIO);
    expectIdentityUnavailable([&] { fresh.save(credential("t3")); });
    EXPECT_EQ(fresh.load(), std::nullopt);
    // The single read comes from the load. The failed save neither read the item nor marked the
    // store as loaded.
    EXPECT_EQ(other.store->callCount(KeychainOperation::copyGenericPassword), 1);
}

TEST(KeychainCaptureCredentialStoreTests, UndecodableItemFailsEveryLoadAndStays) {
    // Four ways to be undecodable: no JSON at all, an object lacking fields, the wrong top-level
    // type, and a field of the wrong type.
    const std::vector<std::string> unreadable{"not json", R"({"accessToken":"t"})", "[]", R"({"accessToken":5})"};
    for (const std::string& bytes : unreadable) {
        SCOPED_TRACE(bytes);
        TestKeychain keychain;
        // Written through the backend, past the store, because the store's own save would produce
        // valid JSON.
        keychain.backend->writeData(bytesOf(bytes), "svc", "credential");
        KeychainCaptureCredentialStore store("svc", "credential", keychain.backend);
        expectIdentityUnavailable([&] { store.load(); });
        // The second load must fail too; caching the first failure as "no credential" would hide
        // the bad item.
        expectIdentityUnavailable([&] { store.load(); });
        // The bytes stay in place, so loading does not destroy what it cannot read.
        EXPECT_EQ(storedText(keychain, "svc", "credential"), bytes);
    }
}

TEST(KeychainCaptureCredentialStoreTests, ConcurrentSavesAndLoadsSeeWholeCredentials) {
    TestKeychain keychain;
    KeychainCaptureCredentialStore store("svc", "credential", keychain.backend);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 50; ++n) {
                store.save(credential("t" + std::to_string(i)));
                const std::optional<CaptureScopedCredential> loaded = store.load();
                // Each thread saves before it loads and nobody clears, so a credential must be
                // present, though its token may come from another thread. The assertion leaves
                // only this thread's function.
                ASSERT_TRUE(loaded);
                EXPECT_EQ(loaded->hostId, "h");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::optional<CaptureScopedCredential> last = store.load();
    ASSERT_TRUE(last);
    // Which of the 200 saves came last is open, but cache and item must agree on it. They would
    // differ if the write and the cache update were not done as one step.
    EXPECT_EQ(KeychainCaptureCredentialStore("svc", "credential", keychain.backend).load(), last);
}

}  // namespace
