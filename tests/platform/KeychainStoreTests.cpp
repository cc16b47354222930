// The Keychain stand-ins: the in-memory store and the store of files.

#include "platform/keychain/KeychainStore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/keychain/FileKeychainStore.h"
#include "platform/keychain/InMemoryKeychainStore.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CapturePlatform;
namespace fs = std::filesystem;

// Takes the characters as they are, with no terminator added, so an empty string gives an empty
// vector.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Copies the bytes into a plain vector so that they can be compared with bytesOf.
std::vector<uint8_t> copyOf(const CaptureFoundation::SecureBytes& bytes) {
    return {bytes.span().begin(), bytes.span().end()};
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits: a regular file's 0100600 becomes 0600.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

// The parameter picks the store, true for files and false for memory, so the tests in this suite
// state rules that both have to keep.
class KeychainStoreTests : public ::testing::TestWithParam<bool> {
protected:
    CaptureTestSupport::TemporaryDirectory directory{"keychain-store"};
    // Nothing creates the Keychains directory here; the file store has to make missing parents
    // itself when it first writes.
    fs::path storePath = directory.path() / "Keychains" / "capture";
    // Has to stay after storePath, which make() reads while the members are still being
    // initialised.
    std::shared_ptr<KeychainStore> store = make();

    // Each call gives a new object. File stores made this way share storePath, while memory stores
    // share nothing.
    std::shared_ptr<KeychainStore> make() {
        if (GetParam()) return std::make_shared<FileKeychainStore>(storePath);
        return std::make_shared<InMemoryKeychainStore>();
    }
};

TEST_P(KeychainStoreTests, GenericPasswordItemsFollowTheSecurityStatuses) {
    CaptureFoundation::SecureBytes data;
    EXPECT_EQ(store->copyGenericPassword("svc", "acct", data), errSecItemNotFound);
    // An update never creates an item; that takes an add.
    EXPECT_EQ(store->updateGenericPassword("svc", "acct", bytesOf("x")), errSecItemNotFound);
    EXPECT_EQ(store->deleteGenericPassword("svc", "acct"), errSecItemNotFound);
    EXPECT_EQ(store->addGenericPassword("svc", "acct", bytesOf("secret"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly),
              errSecSuccess);
    EXPECT_EQ(store->addGenericPassword("svc", "acct", bytesOf("other"), KeychainAccessibility::whenUnlocked),
              errSecDuplicateItem);
    ASSERT_EQ(store->copyGenericPassword("svc", "acct", data), errSecSuccess);
    EXPECT_EQ(copyOf(data), bytesOf("secret")) << "a duplicate add leaves the item as it was";
    EXPECT_EQ(store->updateGenericPassword("svc", "acct", bytesOf("replaced")), errSecSuccess);
    ASSERT_EQ(store->copyGenericPassword("svc", "acct", data), errSecSuccess);
    EXPECT_EQ(copyOf(data), bytesOf("replaced"));
    // Neither the refused add, which asked for whenUnlocked, nor the update changes the
    // accessibility given at creation.
    EXPECT_EQ(store->accessibility("svc", "acct"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    // Service and account both name the item; names are taken as given.
    EXPECT_EQ(store->copyGenericPassword("svc", "ACCT", data), errSecItemNotFound);
    // The slashes, the dots and the newline have to survive in the file store too, where a name
    // used directly as a path would lead elsewhere.
    EXPECT_EQ(store->addGenericPassword("svc/../x", "a\ncct", bytesOf("odd names"),
                                        KeychainAccessibility::afterFirstUnlock),
              errSecSuccess);
    ASSERT_EQ(store->copyGenericPassword("svc/../x", "a\ncct", data), errSecSuccess);
    EXPECT_EQ(copyOf(data), bytesOf("odd names"));
    // Empty names and an empty value still make a real item. The copy reports success with no
    // bytes, which differs from errSecItemNotFound, and it clears what data held before.
    EXPECT_EQ(store->addGenericPassword("", "", {}, KeychainAccessibility::afterFirstUnlock), errSecSuccess);
    ASSERT_EQ(store->copyGenericPassword("", "", data), errSecSuccess);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(store->deleteGenericPassword("svc", "acct"), errSecSuccess);
    EXPECT_EQ(store->copyGenericPassword("svc", "acct", data), errSecItemNotFound);
}

TEST_P(KeychainStoreTests, PrivateKeysByTag) {
    const auto tag = bytesOf("svc.private-key");
    std::vector<uint8_t> out;
    EXPECT_EQ(store->copyPrivateKey(tag), errSecItemNotFound);
    EXPECT_EQ(store->sign(tag, bytesOf("m"), out), errSecItemNotFound);
    EXPECT_EQ(store->copyPublicKey(tag, out), errSecItemNotFound);
    EXPECT_EQ(store->createPrivateKey(tag), errSecSuccess);
    // As with passwords, creating over an existing tag is refused, so a key cannot be replaced by
    // accident.
    EXPECT_EQ(store->createPrivateKey(tag), errSecDuplicateItem);
    EXPECT_EQ(store->copyPrivateKey(tag), errSecSuccess);
    std::vector<uint8_t> point;
    ASSERT_EQ(store->copyPublicKey(tag, point), errSecSuccess);
    // An uncompressed point on a 256-bit curve: the 0x04 prefix and two coordinates of 32 bytes, 1
    // + 32 + 32 = 65.
    EXPECT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    ASSERT_EQ(store->sign(tag, bytesOf("message"), first), errSecSuccess);
    ASSERT_EQ(store->sign(tag, bytesOf("message"), second), errSecSuccess);
    EXPECT_EQ(first[0], 0x30) << "a DER sequence";
    EXPECT_NE(first, second) << "ECDSA signatures are randomized";
}

TEST_P(KeychainStoreTests, ItemsAndKeysOutliveTheStoreObjectOnDiskOnly) {
    ASSERT_EQ(store->addGenericPassword("svc", "acct", bytesOf("kept"), KeychainAccessibility::afterFirstUnlock),
              errSecSuccess);
    ASSERT_EQ(store->createPrivateKey(bytesOf("tag")), errSecSuccess);
    std::vector<uint8_t> point;
    ASSERT_EQ(store->copyPublicKey(bytesOf("tag"), point), errSecSuccess);
    // The first store is still alive at this point, so its writes must already be on disk and not
    // be waiting for its destructor.
    auto again = make();
    CaptureFoundation::SecureBytes data;
    std::vector<uint8_t> pointAgain;
    if (GetParam()) {
        ASSERT_EQ(again->copyGenericPassword("svc", "acct", data), errSecSuccess);
        EXPECT_EQ(copyOf(data), bytesOf("kept"));
        ASSERT_EQ(again->copyPublicKey(bytesOf("tag"), pointAgain), errSecSuccess);
        // The same point means that the stored key was loaded; a newly generated one would differ.
        EXPECT_EQ(pointAgain, point);
    } else {
        EXPECT_EQ(again->copyGenericPassword("svc", "acct", data), errSecItemNotFound);
    }
}

// Bool() supplies false and true, and the lambda turns them into name endings, as in
// Stores/KeychainStoreTests.PrivateKeysByTag/File.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainStoreTests, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

class FileKeychainStoreTests : public ::testing::Test {
protected:
    CaptureTestSupport::TemporaryDirectory directory{"keychain-files"};
    // Its parent does not exist at first, so tests that need something in place create it
    // themselves.
    fs::path storePath = directory.path() / "a" / "keychain";
};

TEST_F(FileKeychainStoreTests, ADirectoryOfItsOwnWithPrivateFiles) {
    FileKeychainStore store(storePath);
    EXPECT_FALSE(fs::exists(storePath)) << "nothing is created before a write";
    CaptureFoundation::SecureBytes data;
    EXPECT_EQ(store.copyGenericPassword("s", "a", data), errSecItemNotFound);
    // A read has to report the missing item without creating the directory on the way.
    EXPECT_FALSE(fs::exists(storePath));
    ASSERT_EQ(store.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock), errSecSuccess);
    ASSERT_EQ(store.createPrivateKey(bytesOf("t")), errSecSuccess);
    EXPECT_EQ(modeOf(storePath), 0700u);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(storePath)) {
        ++files;
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
        // symlink_status does not follow links, so a link to a regular file would fail here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry.path())));
    }
    EXPECT_EQ(files, 3u) << "marker, item, key";
    // The service and account never appear in a file name.
    for (const auto& entry : fs::directory_iterator(storePath)) {
        const auto name = entry.path().filename().string();
        // Allows the marker and the two prefixes and no other names, so a stray temporary file
        // would be caught as well.
        EXPECT_TRUE(name == std::string(FileKeychainStore::markerFileName) || name.starts_with("item-") ||
                    name.starts_with("key-"))
            << name;
    }
}

TEST_F(FileKeychainStoreTests, ALooseDirectoryIsTightened) {
    fs::create_directories(storePath);
    // Set explicitly because the mode of a newly created directory depends on the umask. An empty
    // directory without a marker is still accepted, but it must end up at 0700.
    fs::permissions(storePath, fs::perms::all);
    FileKeychainStore store(storePath);
    ASSERT_EQ(store.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock), errSecSuccess);
    EXPECT_EQ(modeOf(storePath), 0700u);
}

TEST_F(FileKeychainStoreTests, SomebodyElsesDirectoryIsRefused) {
    fs::create_directories(storePath);
    // A foreign file and no marker is what sets this directory apart from the empty one that the
    // store takes over.
    std::ofstream(storePath / "capture.spool") << "spool bytes";
    FileKeychainStore store(storePath);
    CaptureFoundation::SecureBytes data;
    EXPECT_EQ(store.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock),
              errSecNotAvailable);
    // Reads are refused as well; errSecItemNotFound would suggest that the directory is in use as
    // a store.
    EXPECT_EQ(store.copyGenericPassword("s", "a", data), errSecNotAvailable);
    EXPECT_EQ(store.createPrivateKey(bytesOf("t")), errSecNotAvailable);
}

TEST_F(FileKeychainStoreTests, SymbolicLinksAreNeverFollowed) {
    const fs::path real = directory.path() / "real";
    fs::create_directories(real);
    // Creates the parent only, because the link itself has to take the last part of the path.
    fs::create_directories(storePath.parent_path());
    fs::create_directory_symlink(real, storePath);
    FileKeychainStore linked(storePath);
    EXPECT_EQ(linked.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock),
              errSecNotAvailable);
    // The refusal comes before any write, so not even a marker lands in the link's target.
    EXPECT_TRUE(fs::is_empty(real));

    // An item file replaced by a link is not read through it.
    const fs::path other = directory.path() / "other";
    FileKeychainStore store(other);
    ASSERT_EQ(store.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock), errSecSuccess);
    fs::path item;
    for (const auto& entry : fs::directory_iterator(other)) {
        // The item is found by its prefix because the rest of its file name is up to the store.
        if (entry.path().filename().string().starts_with("item-")) item = entry.path();
    }
    ASSERT_FALSE(item.empty());
    fs::remove(item);
    std::ofstream(directory.path() / "bait") << "KCI1";
    fs::create_symlink(directory.path() / "bait", item);
    CaptureFoundation::SecureBytes data;
    // The four-byte bait is shorter than the cut files that DamagedFilesDoNotReadBack sees
    // reported as errSecDecode. Getting errSecIO instead shows that the link was turned down
    // before its target was parsed.
    EXPECT_EQ(store.copyGenericPassword("s", "a", data), errSecIO);
}

TEST_F(FileKeychainStoreTests, DamagedFilesDoNotReadBack) {
    FileKeychainStore store(storePath);
    ASSERT_EQ(store.addGenericPassword("s", "a", bytesOf("value"), KeychainAccessibility::afterFirstUnlock),
              errSecSuccess);
    ASSERT_EQ(store.createPrivateKey(bytesOf("t")), errSecSuccess);
    for (const auto& entry : fs::directory_iterator(storePath)) {
        const auto name = entry.path().filename().string();
        // The marker is left whole, so the store still recognises its directory and the errors
        // below come from the item and the key.
        if (name.starts_with("item-") || name.starts_with("key-")) {
            fs::resize_file(entry.path(), 6);  // the magic and a little more
        }
    }
    CaptureFoundation::SecureBytes data;
    std::vector<uint8_t> out;
    // Damage is reported apart from absence, so a caller does not take a broken item for one that
    // was never stored.
    EXPECT_EQ(store.copyGenericPassword("s", "a", data), errSecDecode);
    EXPECT_EQ(store.copyPrivateKey(bytesOf("t")), errSecDecode);
    EXPECT_EQ(store.sign(bytesOf("t"), bytesOf("m"), out), errSecDecode);
}

TEST(InMemoryKeychainStoreTests, InjectedFailuresChangeNothing) {
    InMemoryKeychainStore store;
    // The failure is set for one operation and lasts for the next two calls to it; the third goes
    // through.
    store.failNext(KeychainOperation::addGenericPassword, errSecIO, 2);
    EXPECT_EQ(store.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock), errSecIO);
    EXPECT_EQ(store.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock), errSecIO);
    EXPECT_EQ(store.itemCount(), 0u);
    // Success here, and not errSecDuplicateItem, confirms that the failed adds stored nothing.
    EXPECT_EQ(store.addGenericPassword("s", "a", bytesOf("v"), KeychainAccessibility::afterFirstUnlock), errSecSuccess);
    // Calls that met an injected failure are counted too: two failed and one succeeded.
    EXPECT_EQ(store.callCount(KeychainOperation::addGenericPassword), 3);
    store.failNext(KeychainOperation::createPrivateKey, errSecAllocate);
    EXPECT_EQ(store.createPrivateKey(bytesOf("t")), errSecAllocate);
    EXPECT_EQ(store.keyCount(), 0u);
}

}  // namespace
