/*
 * Each public call locks the mutex, opens the store directory afresh through Directory and works
 * on files relative to that open descriptor, so nothing is cached between calls. Lookups turn the
 * service and account, or the key tag, into a digest file name, read the whole file and then check
 * its header and the names recorded in it before handing out the payload. Changes build the
 * complete file in a SecureBytes buffer and pass it to Directory::write, which alone decides
 * between adding and replacing. Calls that may create something open the directory with create
 * set; the others report errSecItemNotFound when it is missing.
 */
#include "platform/keychain/FileKeychainStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Hex.h"
#include "platform/keychain/KeychainP256.h"

namespace CapturePlatform {

namespace {

using CaptureFoundation::SecureBytes;

// Every item and key file starts with its four-byte mark, and readItem and readKey answer
// errSecDecode when it differs. Changing a mark makes existing files unreadable.
constexpr char kItemMagic[4] = {'K', 'C', 'I', '1'};
constexpr char kKeyMagic[4] = {'K', 'C', 'K', '1'};
// These prefixes are used both to build names and to recognise them in isOwnEntry. A new kind of
// file must be added there too, or the next open refuses the whole directory.
constexpr std::string_view kItemPrefix = "item-";
constexpr std::string_view kKeyPrefix = "key-";
constexpr std::string_view kTemporaryPrefix = ".tmp-";
// Nothing the system stores comes near this; a larger file is not ours.
constexpr off_t kMaximumFileBytes = 1 << 20;

// Accepts lower-case digits only, and only at the exact length, so a name with one digit too many
// or an upper-case letter counts as foreign.
bool isHex(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A name this store may have written.
bool isOwnEntry(std::string_view name) {
    if (name == "." || name == ".." || name == FileKeychainStore::markerFileName) return true;
    // The lengths follow from the encoders: a SHA-256 digest of 32 bytes gives 64 digits, and the
    // 8 random bytes of a temporary name give 16. A temporary file left by an interrupted write is
    // therefore tolerated instead of locking the user out of the store.
    if (name.starts_with(kItemPrefix)) return isHex(name.substr(kItemPrefix.size()), 64);
    if (name.starts_with(kKeyPrefix)) return isHex(name.substr(kKeyPrefix.size()), 64);
    if (name.starts_with(kTemporaryPrefix)) return isHex(name.substr(kTemporaryPrefix.size()), 16);
    return false;
}

// Writes the length as four bytes, highest first, and moves `at` past them; 300 becomes 00 00 01
// 2C. There is no bounds check, so the caller must have sized the buffer for it.
void appendLength(SecureBytes& out, size_t& at, uint32_t value) {
    out.data()[at++] = static_cast<uint8_t>(value >> 24);
    out.data()[at++] = static_cast<uint8_t>(value >> 16);
    out.data()[at++] = static_cast<uint8_t>(value >> 8);
    out.data()[at++] = static_cast<uint8_t>(value);
}

// The reverse of appendLength. `at` must not exceed the size on entry, otherwise the unsigned
// subtraction would wrap; readText keeps to this by advancing only over bytes it has checked.
bool readLength(std::span<const uint8_t> bytes, size_t& at, uint32_t& value) {
    if (bytes.size() - at < 4) return false;
    value = (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
            uint32_t(bytes[at + 3]);
    at += 4;
    return true;
}

// Reads a length and text and succeeds only if the text equals `expected`. On failure `at` may
// already stand past the length, so callers give up at the first false.
bool readText(std::span<const uint8_t> bytes, size_t& at, std::string_view expected) {
    uint32_t length = 0;
    if (!readLength(bytes, at, length) || bytes.size() - at < length || length != expected.size()) return false;
    const bool same = std::memcmp(bytes.data() + at, expected.data(), length) == 0;
    at += length;
    return same;
}

// Hashes the kind, then for each part a zero byte, its four-byte length and its text. The lengths
// keep the boundaries apart: "ab" with "c" and "a" with "bc" join to the same letters but give
// different digests. Any change to this sequence changes the file names, and stored entries would
// no longer be found.
std::string digestName(std::string_view prefix, std::string_view kind, std::span<const std::string_view> parts) {
    CaptureFoundation::crypto::Sha256 hasher;
    hasher.update(kind);
    for (std::string_view part : parts) {
        const uint8_t separator = 0;
        hasher.update(std::span<const uint8_t>(&separator, 1));
        const uint32_t length = static_cast<uint32_t>(part.size());
        const uint8_t lengthBytes[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                                        uint8_t(length)};
        hasher.update(std::span<const uint8_t>(lengthBytes, 4));
        hasher.update(part);
    }
    auto digest = hasher.finish();
    return std::string(prefix) + CaptureFoundation::hex::encode(digest);
}

std::string itemFileName(std::string_view service, std::string_view account) {
    const std::string_view parts[] = {service, account};
    return digestName(kItemPrefix, "generic-password", parts);
}

std::string keyFileName(std::span<const uint8_t> tag) {
    const std::string_view parts[] = {
        std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size())};
    return digestName(kKeyPrefix, "private-key", parts);
}

// Only a missing file and lack of memory keep a meaning of their own; every other error, a refused
// permission included, becomes errSecIO.
KeychainStatus statusForErrno(int error) {
    switch (error) {
        case ENOENT: return errSecItemNotFound;
        case ENOMEM: return errSecAllocate;
        default: return errSecIO;
    }
}

// Owns one file descriptor and closes it on every way out of a function, with -1 standing for
// none. Copying is forbidden because two owners would close the same number twice, and it might by
// then belong to another file.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped; an
        // interruption by a signal before any byte was taken is simply retried.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// Creates each missing directory of the path with mode 0700.
bool createDirectories(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        if (prefix == prefix.root_path()) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

// An open store directory, checked to be a real directory of the user's
// own that holds nothing but the store's files.
class FileKeychainStore::Directory {
public:
    // `create`: make the directory and its marker when missing.
    KeychainStatus open(const std::filesystem::path& path, bool create) {
        // O_NOFOLLOW and O_DIRECTORY refuse a symbolic link or a plain file in the last place of
        // the path. That is answered with errSecNotAvailable below, apart from ordinary input and
        // output failures.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (!create) return errSecItemNotFound;
            if (!createDirectories(path)) return errSecIO;
            fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? errSecNotAvailable : errSecIO;
        fd_.reset(fd);

        struct stat info {};
        // The checks are made on the open descriptor and not on the path, so they hold for the
        // very directory that later calls use, even if the path is renamed meanwhile.
        if (::fstat(fd, &info) != 0) return errSecIO;
        if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return errSecNotAvailable;
        // The mask picks the group and other bits: 0755 leaves 055, so the directory is narrowed
        // to 0700, while 0700 leaves 0 and is not touched.
        if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return errSecIO;

        bool hasMarker = false;
        bool isEmpty = true;
        if (KeychainStatus status = scan(hasMarker, isEmpty); status != errSecSuccess) return status;
        if (!hasMarker && !isEmpty) return errSecNotAvailable;  // somebody else's directory
        // An empty directory without a marker is taken over only by a call that may create; a
        // reading call accepts it and leaves it as it is. The marker is made before any item is
        // written, which is what lets the check above treat files without a marker as foreign.
        if (!hasMarker && create) {
            const int marker = ::openat(fd, std::string(markerFileName).c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // EEXIST means the marker appeared after the scan, which serves just as well.
            if (marker < 0 && errno != EEXIST) return errSecIO;
            if (marker >= 0) ::close(marker);
            if (::fsync(fd) != 0) return errSecIO;
        }
        return errSecSuccess;
    }

    int fd() const { return fd_.get(); }

    // The whole file, or errSecItemNotFound.
    KeychainStatus read(const std::string& name, SecureBytes& contents) {
        Descriptor file(::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (file.get() < 0) return errno == ELOOP ? errSecIO : statusForErrno(errno);
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) return errSecIO;
        // Only a regular file of the user's own is read, so a directory or a pipe under an item's
        // name ends in errSecIO.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return errSecIO;
        if (info.st_size > kMaximumFileBytes) return errSecDecode;
        SecureBytes buffer(static_cast<size_t>(info.st_size));
        size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t n = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errSecIO;
            }
            // An early end means the file became shorter after its size was taken. The count then
            // falls short of the buffer and the read fails, so a partial item is never returned;
            // `contents` is assigned only once everything is there.
            if (n == 0) break;
            filled += static_cast<size_t>(n);
        }
        if (filled != buffer.size()) return errSecIO;
        contents = std::move(buffer);
        return errSecSuccess;
    }

    // Writes the file through a temporary one; with `replace` false an
    // existing file is kept and errSecDuplicateItem answered.
    KeychainStatus write(const std::string& name, std::span<const uint8_t> contents, bool replace) {
        std::string temporary;
        Descriptor file;
        // Up to eight random names are tried, and only a name already taken leads to another try;
        // any other error ends the call at once.
        for (int attempt = 0; attempt < 8 && file.get() < 0; ++attempt) {
            uint8_t random[8];
            try {
                CaptureFoundation::crypto::fillRandom(random);
            } catch (const CaptureFoundation::CaptureError&) {
                // The exception is turned into a status here, because this class reports failure
                // by return value.
                return errSecAllocate;
            }
            temporary = std::string(kTemporaryPrefix) + CaptureFoundation::hex::encode(random);
            file.reset(::openat(fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file.get() < 0 && errno != EEXIST) return errSecIO;
        }
        if (file.get() < 0) return errSecIO;
        auto discard = [&] { ::unlinkat(fd(), temporary.c_str(), 0); };
        // The mode given to openat is reduced by the process's umask, so fchmod sets exactly 0600.
        // The contents must reach the disk before the rename, or a crash could leave the final
        // name pointing at an incomplete file.
        if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), contents) || ::fsync(file.get()) != 0) {
            discard();
            return errSecIO;
        }
        file.reset();
        // RENAME_NOREPLACE makes the test for an existing file and the rename one step. A separate
        // test beforehand would leave a gap in which another process could add the same name and
        // have it overwritten.
        const int renamed = replace ? ::renameat(fd(), temporary.c_str(), fd(), name.c_str())
                                    : ::renameat2(fd(), temporary.c_str(), fd(), name.c_str(), RENAME_NOREPLACE);
        if (renamed != 0) {
            // The error is saved first because the unlinkat in discard may change errno.
            const int error = errno;
            discard();
            return error == EEXIST ? errSecDuplicateItem : errSecIO;
        }
        // Forcing the directory to disk makes the new name last. If this step fails the rename has
        // already happened, so errSecIO here does not mean that the old state is still in place.
        return ::fsync(fd()) == 0 ? errSecSuccess : errSecIO;
    }

    KeychainStatus remove(const std::string& name) {
        if (::unlinkat(fd(), name.c_str(), 0) != 0) return statusForErrno(errno);
        return ::fsync(fd()) == 0 ? errSecSuccess : errSecIO;
    }

private:
    KeychainStatus scan(bool& hasMarker, bool& isEmpty) {
        // closedir closes the descriptor it was given, so the listing works on a duplicate and fd_
        // stays open for the calls that follow.
        const int copy = ::dup(fd());
        if (copy < 0) return errSecIO;
        DIR* listing = ::fdopendir(copy);
        if (listing == nullptr) {
            ::close(copy);
            return errSecIO;
        }
        KeychainStatus status = errSecSuccess;
        while (dirent* entry = ::readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (name == markerFileName) {
                hasMarker = true;
                continue;
            }
            // The marker does not count as content, so a directory with nothing but the marker is
            // empty. One foreign name is enough to refuse the directory, and later entries cannot
            // take that back.
            isEmpty = false;
            if (!isOwnEntry(name)) status = errSecNotAvailable;
        }
        ::closedir(listing);
        return status;
    }

    Descriptor fd_;
};

FileKeychainStore::FileKeychainStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

// Fills `data` and `accessibility` only on success. A file with a wrong mark, an access value
// outside 1 to 4 or cut-off names gives errSecDecode; the data needs no length of its own, being
// whatever follows the account, possibly nothing.
KeychainStatus FileKeychainStore::readItem(Directory& directory, std::string_view service, std::string_view account,
                                           SecureBytes& data, KeychainAccessibility& accessibility) {
    SecureBytes contents;
    if (KeychainStatus status = directory.read(itemFileName(service, account), contents); status != errSecSuccess) {
        return status;
    }
    const std::span<const uint8_t> bytes = contents.span();
    size_t at = 0;
    if (bytes.size() < 5 || std::memcmp(bytes.data(), kItemMagic, 4) != 0) return errSecDecode;
    at = 4;
    const uint8_t access = bytes[at++];
    if (access < 1 || access > 4) return errSecDecode;
    // A digest collision would show here as another service or account.
    if (!readText(bytes, at, service) || !readText(bytes, at, account)) return errSecDecode;
    data = SecureBytes(bytes.subspan(at));
    accessibility = static_cast<KeychainAccessibility>(access);
    return errSecSuccess;
}

KeychainStatus FileKeychainStore::readKey(Directory& directory, std::span<const uint8_t> tag,
                                          SecureBytes& privateKeyDer) {
    SecureBytes contents;
    if (KeychainStatus status = directory.read(keyFileName(tag), contents); status != errSecSuccess) return status;
    const std::span<const uint8_t> bytes = contents.span();
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kKeyMagic, 4) != 0) return errSecDecode;
    size_t at = 4;
    const std::string_view tagText(reinterpret_cast<const char*>(tag.data()), tag.size());
    if (!readText(bytes, at, tagText)) return errSecDecode;
    privateKeyDer = SecureBytes(bytes.subspan(at));
    // `privateKeyDer` is already filled when this check fails, so callers must go by the status
    // and not by the buffer.
    return keychain_p256::isUsable(privateKeyDer.span()) ? errSecSuccess : errSecDecode;
}

KeychainStatus FileKeychainStore::copyGenericPassword(std::string_view service, std::string_view account,
                                                      SecureBytes& data) {
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, false); status != errSecSuccess) return status;
    KeychainAccessibility accessibility{};
    return readItem(directory, service, account, data, accessibility);
}

namespace {

// Lays out mark, access byte, service and account with their lengths, then the data, in the order
// readItem expects. For service "ab", account "c" and 3 data bytes the size is 4+1+4+2+4+1+3 = 19:
// the service starts at 9, the account at 15 and the data at 16.
SecureBytes encodeItem(std::string_view service, std::string_view account, std::span<const uint8_t> data,
                       KeychainAccessibility accessibility) {
    SecureBytes out(4 + 1 + 4 + service.size() + 4 + account.size() + data.size());
    size_t at = 0;
    std::memcpy(out.data(), kItemMagic, 4);
    at = 4;
    out.data()[at++] = static_cast<uint8_t>(accessibility);
    appendLength(out, at, static_cast<uint32_t>(service.size()));
    std::memcpy(out.data() + at, service.data(), service.size());
    at += service.size();
    appendLength(out, at, static_cast<uint32_t>(account.size()));
    std::memcpy(out.data() + at, account.data(), account.size());
    at += account.size();
    if (!data.empty()) std::memcpy(out.data() + at, data.data(), data.size());
    return out;
}

// Each part must stay below 262144 bytes. Three parts of at most 262143 and the 13 header bytes
// make 786442, under the limit of 1048576 that Directory::read enforces, and each length fits its
// four bytes.
bool fitsInFile(size_t a, size_t b, size_t c) {
    return a < kMaximumFileBytes / 4 && b < kMaximumFileBytes / 4 && c < kMaximumFileBytes / 4;
}

}  // namespace

KeychainStatus FileKeychainStore::addGenericPassword(std::string_view service, std::string_view account,
                                                     std::span<const uint8_t> data,
                                                     KeychainAccessibility accessibility) {
    if (!fitsInFile(service.size(), account.size(), data.size())) return errSecParam;
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, true); status != errSecSuccess) return status;
    SecureBytes contents = encodeItem(service, account, data, accessibility);
    // A duplicate is found by the rename inside write, so no lookup is needed beforehand.
    return directory.write(itemFileName(service, account), contents.span(), /*replace=*/false);
}

KeychainStatus FileKeychainStore::updateGenericPassword(std::string_view service, std::string_view account,
                                                        std::span<const uint8_t> data) {
    if (!fitsInFile(service.size(), account.size(), data.size())) return errSecParam;
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, false); status != errSecSuccess) return status;
    SecureBytes old;
    KeychainAccessibility accessibility{};
    // The old item is read to carry its accessibility over and to make sure there is one to
    // update. An absent or undecodable item ends the call here, before anything is written.
    if (KeychainStatus status = readItem(directory, service, account, old, accessibility); status != errSecSuccess) {
        return status;
    }
    SecureBytes contents = encodeItem(service, account, data, accessibility);
    return directory.write(itemFileName(service, account), contents.span(), /*replace=*/true);
}

KeychainStatus FileKeychainStore::deleteGenericPassword(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, false); status != errSecSuccess) return status;
    // The file is removed without being decoded, so an item that readItem rejects can still be
    // deleted.
    return directory.remove(itemFileName(service, account));
}

std::optional<KeychainAccessibility> FileKeychainStore::accessibility(std::string_view service,
                                                                      std::string_view account) {
    std::lock_guard guard(mutex_);
    Directory directory;
    // Every failure gives nullopt, so the caller cannot tell a missing item from an unreadable
    // one.
    if (directory.open(directory_, false) != errSecSuccess) return std::nullopt;
    SecureBytes data;
    KeychainAccessibility accessibility{};
    if (readItem(directory, service, account, data, accessibility) != errSecSuccess) return std::nullopt;
    return accessibility;
}

KeychainStatus FileKeychainStore::copyPrivateKey(std::span<const uint8_t> tag) {
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, false); status != errSecSuccess) return status;
    SecureBytes der;
    // Only the status leaves this method: success means that the key exists, carries this tag and
    // passes isUsable.
    return readKey(directory, tag, der);
}

KeychainStatus FileKeychainStore::createPrivateKey(std::span<const uint8_t> tag) {
    if (tag.size() >= kMaximumFileBytes / 4) return errSecParam;
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, true); status != errSecSuccess) return status;
    SecureBytes der;
    // The key is generated before it is known whether the tag is taken. If it is, write answers
    // errSecDuplicateItem, the new key is dropped and the stored one stays.
    if (KeychainStatus status = keychain_p256::generate(der); status != errSecSuccess) return status;
    // Mark, tag length, tag and then the key, which runs to the end of the file; readKey takes it
    // apart in the same order.
    SecureBytes contents(4 + 4 + tag.size() + der.size());
    std::memcpy(contents.data(), kKeyMagic, 4);
    size_t at = 4;
    appendLength(contents, at, static_cast<uint32_t>(tag.size()));
    if (!tag.empty()) std::memcpy(contents.data() + at, tag.data(), tag.size());
    at += tag.size();
    std::memcpy(contents.data() + at, der.data(), der.size());
    return directory.write(keyFileName(tag), contents.span(), /*replace=*/false);
}

KeychainStatus FileKeychainStore::sign(std::span<const uint8_t> tag, std::span<const uint8_t> message,
                                       std::vector<uint8_t>& signature) {
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, false); status != errSecSuccess) return status;
    SecureBytes der;
    // The private key is loaded and checked for each signature and held only in this local buffer,
    // never passed to the caller.
    if (KeychainStatus status = readKey(directory, tag, der); status != errSecSuccess) return status;
    return keychain_p256::sign(der.span(), message, signature);
}

KeychainStatus FileKeychainStore::copyPublicKey(std::span<const uint8_t> tag, std::vector<uint8_t>& publicKey) {
    std::lock_guard guard(mutex_);
    Directory directory;
    if (KeychainStatus status = directory.open(directory_, false); status != errSecSuccess) return status;
    SecureBytes der;
    if (KeychainStatus status = readKey(directory, tag, der); status != errSecSuccess) return status;
    return keychain_p256::publicKey(der.span(), publicKey);
}

}  // namespace CapturePlatform
