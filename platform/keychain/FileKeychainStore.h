#pragma once

// The Keychain kept on disk, in a store directory of its own.
//
// Layout: the directory (mode 0700, owned by the user) holds a marker file
// ".capture-keychain-store" and one file per item ("item-" and the SHA-256
// hex of its service and account) and per private key ("key-" and the
// SHA-256 hex of its tag), each mode 0600. Files are created through a
// temporary file in the same directory (O_CREAT | O_EXCL | O_NOFOLLOW),
// forced to disk and renamed into place, and the directory is then forced
// to disk too, so an item is either wholly there or not at all. Nothing is
// ever opened through a symbolic link.
//
// The directory must be the store's alone: a directory that holds anything
// else (a spool file, say) is refused with errSecNotAvailable, and the spool
// storage refuses a directory that carries the store's marker. Missing
// directories are created (0700) at the first call that writes.
//
// Names given by callers never reach a path: only their digests do.

#include <filesystem>
#include <mutex>

#include "platform/keychain/KeychainStore.h"

namespace CapturePlatform {

class FileKeychainStore final : public KeychainStore {
public:
    // The name of the marker file; other stores of files look for it.
    static constexpr std::string_view markerFileName = ".capture-keychain-store";

    // Touches nothing on disk.
    explicit FileKeychainStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }

    KeychainStatus copyGenericPassword(std::string_view service, std::string_view account,
                                       CaptureFoundation::SecureBytes& data) override;
    KeychainStatus addGenericPassword(std::string_view service, std::string_view account,
                                      std::span<const uint8_t> data, KeychainAccessibility accessibility) override;
    KeychainStatus updateGenericPassword(std::string_view service, std::string_view account,
                                         std::span<const uint8_t> data) override;
    KeychainStatus deleteGenericPassword(std::string_view service, std::string_view account) override;
    std::optional<KeychainAccessibility> accessibility(std::string_view service, std::string_view account) override;

    KeychainStatus copyPrivateKey(std::span<const uint8_t> tag) override;
    KeychainStatus createPrivateKey(std::span<const uint8_t> tag) override;
    KeychainStatus sign(std::span<const uint8_t> tag, std::span<const uint8_t> message,
                        std::vector<uint8_t>& signature) override;
    KeychainStatus copyPublicKey(std::span<const uint8_t> tag, std::vector<uint8_t>& publicKey) override;

private:
    class Directory;

    KeychainStatus readItem(Directory& directory, std::string_view service, std::string_view account,
                            CaptureFoundation::SecureBytes& data, KeychainAccessibility& accessibility);
    KeychainStatus readKey(Directory& directory, std::span<const uint8_t> tag,
                           CaptureFoundation::SecureBytes& privateKeyDer);

    std::filesystem::path directory_;
    std::mutex mutex_;
};

}  // namespace CapturePlatform
