/*
 * Checks where the key provider finds its key and when it refuses to give one. Calls run from the
 * provider through a SecurityKeychainBackend to an in-memory store, and the tests seed and inspect
 * that store directly, so both ends of the path can be compared. The cases cover the current
 * service, a take-over from an older service, creation of a new key, and failures, which must
 * surface as keyUnavailable.
 */
#include "CaptureClientCore/spool/KeychainCaptureSpoolKeyProvider.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/spool/SecurityKeychainBackend.h"
#include "platform/keychain/InMemoryKeychainStore.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using namespace CapturePlatform;
using Case = CaptureSpoolError::Case;

std::vector<uint8_t> bytesOf(const CaptureFoundation::SecureBytes& bytes) {
    return {bytes.span().begin(), bytes.span().end()};
}

class KeychainCaptureSpoolKeyProviderTests : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryKeychainStore> store = std::make_shared<InMemoryKeychainStore>();
    std::shared_ptr<SecurityKeychainBackend> backend = std::make_shared<SecurityKeychainBackend>(store);

    // Builds a new provider over whatever `backend` the fixture holds at the time of the call, so
    // a test that swaps the backend gets the new one from here on.
    KeychainCaptureSpoolKeyProvider provider(bool allowCreation, std::optional<std::string> legacy = std::nullopt) {
        return KeychainCaptureSpoolKeyProvider("app.spool", std::move(legacy), allowCreation, "spool-key", backend);
    }
    // Writes past the backend with afterFirstUnlock, which differs from the accessibility expected
    // of provider-written items, so a take-over that merely copied the old attribute would show. A
    // failed ASSERT leaves this helper but not the calling test.
    void put(const std::string& service, std::vector<uint8_t> data) {
        ASSERT_EQ(store->addGenericPassword(service, "spool-key", data, KeychainAccessibility::afterFirstUnlock),
                  errSecSuccess);
    }
    std::optional<std::vector<uint8_t>> stored(const std::string& service) {
        CaptureFoundation::SecureBytes data;
        // A missing item and a failed read both come back as nullopt.
        if (store->copyGenericPassword(service, "spool-key", data) != errSecSuccess) return std::nullopt;
        return bytesOf(data);
    }
};

TEST_F(KeychainCaptureSpoolKeyProviderTests, TheCurrentItemIsTheKey) {
    put("app.spool", testKey(3));
    EXPECT_EQ(bytesOf(provider(false).loadOrCreateKey()), testKey(3));
    EXPECT_EQ(store->callCount(KeychainOperation::addGenericPassword), 1) << "only the test's own write";
}

TEST_F(KeychainCaptureSpoolKeyProviderTests, AnOlderServiceIsTakenOverAndLeftInPlace) {
    put("old.spool", testKey(5));
    auto keys = provider(false, "old.spool");
    EXPECT_EQ(bytesOf(keys.loadOrCreateKey()), testKey(5));
    EXPECT_EQ(stored("app.spool"), testKey(5));
    EXPECT_EQ(stored("old.spool"), testKey(5));
    EXPECT_EQ(store->accessibility("app.spool", "spool-key"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    // With the old item gone, the second load can succeed only through the copy under app.spool.
    ASSERT_EQ(store->deleteGenericPassword("old.spool", "spool-key"), errSecSuccess);
    EXPECT_EQ(bytesOf(keys.loadOrCreateKey()), testKey(5)) << "found under the current service now";
}

TEST_F(KeychainCaptureSpoolKeyProviderTests, CreationOnlyWhenAllowed) {
    // No item, no legacy service and no permission to create: the load has to fail rather than
    // invent a key.
    EXPECT_EQ(spoolErrorOf([&] { provider(false).loadOrCreateKey(); }), Case::keyUnavailable);
    EXPECT_EQ(store->itemCount(), 0u) << "nothing written";
    auto keys = provider(true);
    const auto first = bytesOf(keys.loadOrCreateKey());
    EXPECT_EQ(first.size(), 32u);
    // The second load must return the stored key; generating again would give other bytes.
    EXPECT_EQ(bytesOf(keys.loadOrCreateKey()), first);
    EXPECT_EQ(stored("app.spool"), first);
    EXPECT_EQ(store->accessibility("app.spool", "spool-key"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    // Another Keychain makes another key.
    auto otherStore = std::make_shared<InMemoryKeychainStore>();
    KeychainCaptureSpoolKeyProvider other("app.spool", std::nullopt, true, "spool-key",
                                          std::make_shared<SecurityKeychainBackend>(otherStore));
    EXPECT_NE(bytesOf(other.loadOrCreateKey()), first);
}

TEST_F(KeychainCaptureSpoolKeyProviderTests, WrongLengthsAndKeychainFailuresAreKeyUnavailable) {
    struct Step {
        const char* name;
        std::function<void()> arrange;
        bool allowCreation;
        std::optional<std::string> legacy;
    };
    const std::vector<Step> steps = {
        {"16 bytes under the service, even with a good legacy item",
         [&] {
             // A wrong-length current item ends the search: neither the valid legacy key nor the
             // permission to create may replace it.
             put("app.spool", std::vector<uint8_t>(16, 1));
             put("old.spool", testKey());
         },
         true, "old.spool"},
        {"a legacy item of 33 bytes", [&] { put("old.spool", std::vector<uint8_t>(33, 1)); }, true, "old.spool"},
        {"an empty item", [&] { put("app.spool", {}); }, true, std::nullopt},
        {"the read fails", [&] { store->failNext(KeychainOperation::copyGenericPassword, errSecInteractionNotAllowed); },
         true, std::nullopt},
        {"the write of a new key fails", [&] { store->failNext(KeychainOperation::addGenericPassword, errSecIO); }, true,
         std::nullopt},
        {"the write of a taken-over key fails",
         [&] {
             // Seeding comes before failNext because put itself adds an item and would otherwise
             // meet the failure meant for the provider's write.
             put("old.spool", testKey());
             store->failNext(KeychainOperation::addGenericPassword, errSecIO);
         },
         false, "old.spool"},
    };
    for (const auto& step : steps) {
        // Each step gets an empty store with no failure left over. The backend is rebuilt too, as
        // it was given the previous store, and the arrange lambdas reach the new one through the
        // fixture.
        store = std::make_shared<InMemoryKeychainStore>();
        backend = std::make_shared<SecurityKeychainBackend>(store);
        step.arrange();
        EXPECT_EQ(spoolErrorOf([&] { provider(step.allowCreation, step.legacy).loadOrCreateKey(); }), Case::keyUnavailable)
            << step.name;
    }
}

TEST_F(KeychainCaptureSpoolKeyProviderTests, AProviderWithoutABackendHasNoKey) {
    // Creation is allowed here, so the refusal comes from the null backend and not from the flag.
    KeychainCaptureSpoolKeyProvider keys("s", std::nullopt, true, "a", nullptr);
    EXPECT_EQ(spoolErrorOf([&] { keys.loadOrCreateKey(); }), Case::keyUnavailable);
}

}  // namespace
