/*
 * Keeps a byte file that grows by appends and can be swapped for a new one in a single rename,
 * with one mutex around its operations. A replacement is either written whole by replace(), or
 * staged: beginReplacement opens a temporary, appendToReplacement fills it while appends to the
 * live file may go on, and commitReplacement adds the live file's tail and renames. knownSize_
 * caches the live file's length, and -1 makes the next byteCount() ask the file system. Failed
 * system calls pass their errno through fail(), which throws a CaptureSpoolError.
 */
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/keychain/FileKeychainStore.h"

namespace CaptureClientCore {

namespace {

// Owns one file descriptor, so that a throw from fail() closes it on the way out; -1 means none.
// Moving leaves -1 behind, because a second close could hit an unrelated file that has been given
// the same number.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);  // a failing close after a good write is ignored
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Moving onto itself would otherwise close the descriptor and leave -1.
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The number comes in as an argument, so errno is read before destructors run during unwinding and
// perhaps change it.
[[noreturn]] void fail(int errorNumber) { throw FileCaptureSpoolStorage::mapStorageError(errorNumber); }

// Creates each missing directory of the path (mode 0700) and opens the last
// one, refusing a symbolic link there and the Keychain store's directory.
Descriptor openDirectory(const std::filesystem::path& directory, bool create) {
    // A bare file name has an empty parent path, which open() cannot take.
    const std::filesystem::path target = directory.empty() ? std::filesystem::path(".") : directory;
    Descriptor fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT && create) {
        std::filesystem::path prefix;
        // For /a/b the root is skipped, then /a and /a/b are made in turn. EEXIST is accepted
        // because the directory may be there already or be made by another process at the same
        // moment; if the name is no directory, the next mkdir or the final open fails.
        for (const auto& component : directory) {
            prefix /= component;
            if (prefix == prefix.root_path()) continue;
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
        }
        fd = Descriptor(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0) fail(errno);
    const std::string marker(CapturePlatform::FileKeychainStore::markerFileName);
    // Looked up through the descriptor, so the check concerns the directory that was opened,
    // whatever its path names by now. A marker found is reported like any storage failure.
    if (::faccessat(fd.get(), marker.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) fail(EPERM);
    return fd;
}

// `written` counts the bytes that reached the file, also when it fails.
void writeAll(int fd, std::span<const uint8_t> bytes, size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        // A write may take only part: if 60 of 100 bytes go through, the next round asks for the
        // remaining 40.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        // Without this, a write that keeps returning zero would loop forever.
        if (n == 0) fail(EIO);
        written += static_cast<size_t>(n);
    }
}

void writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t written = 0;
    writeAll(fd, bytes, written);
}

// Forces the directory to disk once a change of it is in place (a rename
// done, a new file made). A failure is not the operation's: every reader,
// and a relaunch after a crash, already sees the change, and calling it
// failed would make the caller take the changed file for the old one.
void forceDirectoryAfterChange(int directory) { static_cast<void>(::fsync(directory)); }

// The last descriptor of a replaced file frees its pages and blocks when
// it closes: for a file of gigabytes that takes a good part of a second,
// which the closing thread need not wait for.
void releaseInBackground(Descriptor file) {
    if (file.get() < 0) return;
    try {
        // The body is empty because the work is the destructor of the captured descriptor, which
        // runs when the thread discards the closure.
        std::thread([held = std::move(file)] {}).detach();
    } catch (const std::system_error&) {
        // No thread: it closes here.
    }
}

}  // namespace

FileCaptureSpoolStorage::FileCaptureSpoolStorage(std::filesystem::path path) : path_(std::move(path)) {}

// A staged replacement that was not committed disappears together with its temporary file.
FileCaptureSpoolStorage::~FileCaptureSpoolStorage() { abandonReplacementLocked(); }

// An exceeded quota counts as a full disk. Other numbers, including the EIO, EPERM and EBADF
// raised in this code, become storageUnavailable, and the number itself is not passed on.
CaptureSpoolError FileCaptureSpoolStorage::mapStorageError(int errorNumber) {
    switch (errorNumber) {
        case ENOSPC:
        case EDQUOT: return CaptureSpoolError::diskFull();
        default: return CaptureSpoolError::storageUnavailable();
    }
}

namespace {

constexpr size_t kParallelReadBytes = 64 << 20;
constexpr size_t kMaximumReadThreads = 8;

// Fills [offset, offset + length) of the buffer from the file.
int readRange(int fd, uint8_t* out, size_t offset, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out + offset + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // the file shrank under us
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Opens the regular file for reading; -1 with errno set on failure
// (ENOENT when there is no file).
int openForReading(const std::filesystem::path& path, struct stat& info) {
    // A symbolic link as the last component makes this fail. The kind of file is then checked on
    // the open descriptor, so swapping the path cannot come between check and read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0) {
        // Callers look at errno after the return, and close() may change it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

// Reads size bytes into out, which must have that much room, then anything appended since. For the
// extra bytes it calls grow with the new total; grow must keep what has been read and return the
// buffer's start, which may have moved. The result is the number of bytes read.
template <class Grow>
size_t FileCaptureSpoolStorage::readOpenFile(int fd, size_t size, uint8_t* out, Grow grow) {
    if (size >= kParallelReadBytes) {
        // The page cache copies faster with several readers, and each
        // reader takes the page faults of its own range.
        const size_t threads = std::min<size_t>(kMaximumReadThreads, std::max(1u, std::thread::hardware_concurrency()));
        // Rounded up so that the shares cover the whole size: 67108865 bytes over 8 threads give
        // shares of 8388609, and the last one gets the remaining 8388602. The limits in readShare
        // cut that last range.
        const size_t share = (size + threads - 1) / threads;
        // One slot for each share, so the threads write their results without a lock.
        std::vector<int> errors(threads, 0);
        auto readShare = [&](size_t t) {
            const size_t begin = std::min(size, t * share);
            errors[t] = readRange(fd, out, begin, std::min(size, begin + share) - begin);
        };
        std::vector<std::thread> readers;
        // Share 0 belongs to the calling thread. If starting thread 3 fails, shares 3 and up are
        // read here one after another, followed by share 0.
        size_t started = 1;
        for (; started < threads; ++started) {
            try {
                readers.emplace_back(readShare, started);
            } catch (const std::system_error&) {
                break;
            }
        }
        for (size_t t = started; t < threads; ++t) readShare(t);  // no thread for these
        readShare(0);
        // Joined before the errors are examined: fail() throws, and destroying a thread that is
        // still joinable ends the process.
        for (auto& reader : readers) reader.join();
        for (int error : errors) {
            if (error != 0) fail(error);
        }
    } else if (int error = readRange(fd, out, 0, size); error != 0) {
        fail(error);
    }
    // Anything appended since the size was taken.
    size_t total = size;
    uint8_t more[65536];
    while (true) {
        // Reads into a local buffer first, so the caller's buffer grows only when there really are
        // more bytes; for an unchanged file the first call returns 0 and the loop ends.
        const ssize_t n = ::pread(fd, more, sizeof more, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        out = grow(total + static_cast<size_t>(n));
        std::memcpy(out + total, more, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    return total;
}

std::vector<uint8_t> FileCaptureSpoolStorage::read() {
    std::lock_guard guard(mutex_);
    struct stat info {};
    const int raw = openForReading(path_, info);
    // A missing file reads as empty, not as an error.
    if (raw < 0 && errno == ENOENT) return {};
    if (raw < 0) fail(errno);
    Descriptor fd(raw);
    std::vector<uint8_t> bytes;
    try {
        // Running out of memory is turned into a storage error, so callers have one exception type
        // to handle here.
        bytes.resize(static_cast<size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        fail(ENOMEM);
    }
    const size_t total = readOpenFile(fd.get(), bytes.size(), bytes.data(), [&](size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    bytes.resize(total);
    knownSize_ = static_cast<int64_t>(total);
    return bytes;
}

CaptureSpoolFileImage FileCaptureSpoolStorage::readImage() {
    std::lock_guard guard(mutex_);
    struct stat info {};
    const int raw = openForReading(path_, info);
    if (raw < 0 && errno == ENOENT) return {};
    if (raw < 0) fail(errno);
    Descriptor fd(raw);
    CaptureSpoolFileImage image;
    size_t capacity = static_cast<size_t>(info.st_size);
    try {
        image.data = CaptureSpoolFileImage::allocate(capacity);  // not zeroed: every byte is read over
    } catch (const std::bad_alloc&) {
        fail(ENOMEM);
    }
    image.size = readOpenFile(fd.get(), capacity, image.data.get(), [&](size_t size) {
        // Doubling avoids a copy for every further piece: from 100000 bytes, a need of 165536
        // gives 200000, and the next need of 231072 gives 400000. A file that was empty at first
        // has capacity 0, where the requested size wins.
        if (size > capacity) {
            const size_t grown = std::max(size, capacity * 2);
            CaptureSpoolFileImage::Buffer bigger = CaptureSpoolFileImage::allocate(grown);
            std::memcpy(bigger.get(), image.data.get(), capacity);
            image.data = std::move(bigger);
            capacity = grown;
        }
        return image.data.get();
    });
    knownSize_ = static_cast<int64_t>(image.size);
    return image;
}

// Needs mutex_ held. When writing or forcing fails, it tries to cut the file back to its former
// end before the error goes on to the caller.
void FileCaptureSpoolStorage::appendLocked(std::span<const uint8_t> bytes, bool synchronized) {
    // The file is opened straight away; its directory is opened (made when
    // missing, and checked for the Keychain store's marker) for the first
    // append of this storage and whenever that open fails.
    int raw = directoryVerified_
                  ? ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)
                  : -1;
    Descriptor directory;
    bool created = false;
    if (raw < 0) {
        directory = openDirectory(path_.parent_path(), true);
        // Set only after openDirectory has returned, so a failed check is repeated by the next
        // append.
        directoryVerified_ = true;
        const std::string name = path_.filename().string();
        // Opened relative to the checked directory, so the file cannot land in another one that
        // has taken over the path.
        raw = ::openat(directory.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (raw < 0 && errno == ENOENT) {
            // O_EXCL makes this fail if the name has appeared since the open above. So created
            // means that this call made the file, and its size is known to be zero.
            raw = ::openat(directory.get(), name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
            created = raw >= 0;
            if (created) knownSize_ = 0;
        }
    }
    if (raw < 0) fail(errno);
    Descriptor fd(raw);
    const int64_t sizeBefore = knownSize_;
    size_t written = 0;
    try {
        writeAll(fd.get(), bytes, written);
        if (synchronized && ::fsync(fd.get()) != 0) fail(errno);
    } catch (...) {
        // Leave no torn bytes behind for the next append to land after: the
        // file ends where this append's last byte went (it appends at the end).
        knownSize_ = -1;
        // With O_APPEND the offset after a write is the end of the written bytes: if 40 of 100
        // bytes went in and the offset is 1040, the file is cut to 1000. With nothing written
        // there is nothing to cut, and the size stays unknown.
        const off_t end = written > 0 ? ::lseek(fd.get(), 0, SEEK_CUR) : -1;
        if (end >= static_cast<off_t>(written) && ::ftruncate(fd.get(), end - static_cast<off_t>(written)) == 0) {
            knownSize_ = static_cast<int64_t>(end) - static_cast<int64_t>(written);
            // Forces the cut as well, so that the removed bytes do not come back after a crash.
            if (synchronized) ::fsync(fd.get());
        }
        throw;
    }
    if (sizeBefore >= 0) {
        knownSize_ = sizeBefore + static_cast<int64_t>(bytes.size());
    } else {
        const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
        knownSize_ = end < 0 ? -1 : static_cast<int64_t>(end);
    }
    if (created) forceDirectoryAfterChange(directory.get());
    ++appendOperations_;
    if (synchronized) ++synchronizations_;
}

void FileCaptureSpoolStorage::append(std::span<const uint8_t> bytes) {
    std::lock_guard guard(mutex_);
    appendLocked(bytes, true);
}

// Until synchronize() or a later append() has forced the file, a power failure may lose these
// bytes.
void FileCaptureSpoolStorage::appendUnsynchronized(std::span<const uint8_t> bytes) {
    std::lock_guard guard(mutex_);
    appendLocked(bytes, false);
}

void FileCaptureSpoolStorage::synchronize() {
    std::lock_guard guard(mutex_);
    // A new descriptor will do, because fsync covers the file's data whichever descriptor wrote
    // it.
    Descriptor fd(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return;
        fail(errno);
    }
    if (::fsync(fd.get()) != 0) fail(errno);
    ++synchronizations_;
}

void FileCaptureSpoolStorage::replace(std::span<const uint8_t> bytes) {
    std::lock_guard guard(mutex_);
    Descriptor directory = openDirectory(path_.parent_path(), true);
    // mkostemp puts the real name into this string in place of the X's, and both the rename and
    // the cleanup use it. It lies in the same directory because rename cannot cross file systems;
    // removeStrayReplacements recognizes this form of name.
    std::string temporary = (path_.parent_path() / ("." + path_.filename().string() + ".XXXXXX")).string();
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) fail(errno);
    try {
        if (::fchmod(fd.get(), 0600) != 0) fail(errno);
        writeAll(fd.get(), bytes);
        // Must come before the rename, or a crash could leave the final name on a file whose
        // content never reached the disk.
        if (::fsync(fd.get()) != 0) fail(errno);
        if (::rename(temporary.c_str(), path_.c_str()) != 0) fail(errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The new file is in place from here on, and a failure to force the directory is not reported.
    knownSize_ = static_cast<int64_t>(bytes.size());
    forceDirectoryAfterChange(directory.get());
    ++replacements_;
    ++synchronizations_;
}

void FileCaptureSpoolStorage::remove() {
    std::lock_guard guard(mutex_);
    if (::unlink(path_.c_str()) != 0) {
        // A file that is already gone counts as removed. After any other failure the cached size
        // is dropped.
        if (errno != ENOENT) {
            knownSize_ = -1;
            fail(errno);
        }
    }
    knownSize_ = 0;
}

void FileCaptureSpoolStorage::truncate(int64_t length) {
    std::lock_guard guard(mutex_);
    // Stays unknown until the cut is done, so an early throw makes byteCount() ask the file.
    knownSize_ = -1;
    Descriptor fd(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) fail(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(errno);
    // The file can only shrink: with 500 bytes, lengths 0 to 500 are accepted, while 501 and -1
    // fail.
    if (!S_ISREG(info.st_mode) || length < 0 || length > static_cast<int64_t>(info.st_size)) fail(EIO);
    if (length < static_cast<int64_t>(info.st_size) && ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
        fail(errno);
    }
    // Set before forcing, because the file has the new length even if fsync fails.
    knownSize_ = length;
    if (::fsync(fd.get()) != 0) fail(errno);
    ++synchronizations_;
}

int64_t FileCaptureSpoolStorage::byteCount() const noexcept {
    std::lock_guard guard(mutex_);
    if (knownSize_ >= 0) return knownSize_;
    struct stat info {};
    // A missing or irregular file gives 0 without being cached, so the next call looks again.
    if (::lstat(path_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    knownSize_ = static_cast<int64_t>(info.st_size);
    return knownSize_;
}

// ---- staged replacement ------------------------------------------------------------------

std::string FileCaptureSpoolStorage::replacementPrefix() const {
    return "." + path_.filename().string() + ".replacement-";
}

// Needs mutex_ held, except in the destructor. With no replacement open it does nothing, so error
// paths can call it at any stage.
void FileCaptureSpoolStorage::abandonReplacementLocked() noexcept {
    if (replacementFd_ < 0) return;
    ::close(replacementFd_);
    ::unlink(replacementPath_.c_str());
    replacementFd_ = -1;
    replacementPath_.clear();
    replacementBytes_ = 0;
}

void FileCaptureSpoolStorage::beginReplacement() {
    std::lock_guard guard(mutex_);
    // Starting again discards an earlier staged replacement with all that was written to it.
    abandonReplacementLocked();
    Descriptor directory = openDirectory(path_.parent_path(), true);
    std::string temporary = (path_.parent_path() / (replacementPrefix() + "XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail(errno);
    if (::fchmod(fd, 0600) != 0) {
        // Kept because close() and unlink() may both overwrite errno.
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(error);
    }
    // The members take over only once the temporary is ready; before that, the failure paths above
    // clean up themselves.
    replacementFd_ = fd;
    replacementPath_ = std::move(temporary);
    replacementBytes_ = 0;
}

void FileCaptureSpoolStorage::appendToReplacement(std::span<const uint8_t> bytes) {
    std::lock_guard guard(mutex_);
    // Without beginReplacement(), or after a failed piece, there is nothing to write to.
    if (replacementFd_ < 0) fail(EBADF);
    try {
        writeAll(replacementFd_, bytes);
        // Forced piece by piece, so the commit's own forced write is short.
        if (::fdatasync(replacementFd_) != 0) fail(errno);
    } catch (...) {
        // A piece may have been written in part, so the whole replacement is dropped and the
        // caller has to begin again.
        abandonReplacementLocked();
        throw;
    }
    replacementBytes_ += static_cast<int64_t>(bytes.size());
}

// liveOffset tells how much of the live file the replacement already accounts for; what follows it
// is copied over. With 200 staged bytes, a live file of 1000 and an offset of 700, the last 300
// bytes are added and the new file has 500. Holding the mutex keeps this object's appends out
// until the rename is done.
void FileCaptureSpoolStorage::commitReplacement(int64_t liveOffset) {
    std::lock_guard guard(mutex_);
    if (replacementFd_ < 0) fail(EBADF);
    knownSize_ = -1;
    try {
        Descriptor directory = openDirectory(path_.parent_path(), true);
        struct stat info {};
        const int raw = openForReading(path_, info);
        // A missing live file is accepted only with offset 0, when there is nothing to carry over.
        if (raw < 0 && !(errno == ENOENT && liveOffset == 0)) fail(errno);
        Descriptor live(raw);
        const int64_t liveSize = raw < 0 ? 0 : static_cast<int64_t>(info.st_size);
        if (liveOffset < 0 || liveOffset > liveSize) fail(EIO);  // the live file lost bytes meanwhile
        // Holds at most 1 MiB, so a long tail is copied in pieces. With no tail it is empty, and
        // the loop does not run.
        std::vector<uint8_t> buffer(std::min<int64_t>(liveSize - liveOffset, int64_t{1} << 20));
        for (int64_t at = liveOffset; at < liveSize;) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(liveSize - at, static_cast<int64_t>(buffer.size())));
            for (size_t done = 0; done < want;) {
                const ssize_t n = ::pread(live.get(), buffer.data() + done, want - done, static_cast<off_t>(at) + static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) fail(errno);
                if (n == 0) fail(EIO);  // the file shrank under us
                done += static_cast<size_t>(n);
            }
            writeAll(replacementFd_, std::span<const uint8_t>(buffer.data(), want));
            at += static_cast<int64_t>(want);
        }
        // Covers the tail just copied, which appendToReplacement never forced; it has to reach the
        // disk before the file takes the live name.
        if (::fsync(replacementFd_) != 0) fail(errno);
        if (::rename(replacementPath_.c_str(), path_.c_str()) != 0) fail(errno);
        knownSize_ = replacementBytes_ + (liveSize - liveOffset);
        releaseInBackground(std::move(live));
        ::close(replacementFd_);
        replacementFd_ = -1;
        replacementPath_.clear();
        replacementBytes_ = 0;
        forceDirectoryAfterChange(directory.get());
    } catch (...) {
        // If the failure came before the rename, the live file keeps its name and only the
        // temporary goes. The caller has to stage a new replacement to try again.
        abandonReplacementLocked();
        throw;
    }
    ++replacements_;
    ++synchronizations_;
}

void FileCaptureSpoolStorage::abandonReplacement() noexcept {
    std::lock_guard guard(mutex_);
    abandonReplacementLocked();
}

int64_t FileCaptureSpoolStorage::replacementByteCount() const noexcept {
    std::lock_guard guard(mutex_);
    return replacementFd_ < 0 ? 0 : replacementBytes_;
}

void FileCaptureSpoolStorage::removeStrayReplacements() {
    std::lock_guard guard(mutex_);
    const std::filesystem::path parent = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
    Descriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) {
        if (errno == ENOENT) return;
        fail(errno);
    }
    // closedir() also closes the descriptor given to fdopendir, so the listing gets a duplicate
    // and the original remains for the calls below.
    const int listed = ::dup(directory.get());
    if (listed < 0) fail(errno);
    DIR* entries = ::fdopendir(listed);
    if (entries == nullptr) {
        const int error = errno;
        ::close(listed);
        fail(error);
    }
    const std::string prefix = replacementPrefix();
    // The temporary of a whole replacement: "." + name + "." + what mkstemp
    // put in place of "XXXXXX".
    const std::string wholePrefix = "." + path_.filename().string() + ".";
    // For a file named a.log this accepts .a.log.x1Y2z3 but not .a.log.old, whose ending is not
    // six characters long.
    auto isWholeTemporary = [&](const std::string& name) {
        if (name.size() != wholePrefix.size() + 6 || name.compare(0, wholePrefix.size(), wholePrefix) != 0) return false;
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(wholePrefix.size()), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    };
    // Names are gathered first and deleted after the listing is closed, because what readdir
    // returns for a directory that changes meanwhile is unspecified.
    std::vector<std::string> stray;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        const bool staged = name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
        if ((staged || isWholeTemporary(name)) &&
            (replacementFd_ < 0 || parent / name != std::filesystem::path(replacementPath_))) {
            stray.push_back(name);
        }
    }
    ::closedir(entries);
    bool removed = false;
    for (const auto& name : stray) {
        struct stat info {};
        // Directories and links with a matching name are left alone, and an entry that has
        // vanished since the listing is skipped.
        if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlinkat(directory.get(), name.c_str(), 0) == 0) removed = true;
    }
    // The result is ignored: a temporary that comes back after a crash is found by the next sweep.
    if (removed) ::fsync(directory.get());
}

// Counts completed appends, forced or not; a failed one throws before it is counted.
int64_t FileCaptureSpoolStorage::appendOperationCount() const {
    std::lock_guard guard(mutex_);
    return appendOperations_;
}

// Counts completed operations that force data, not fsync calls: a staged replacement adds one at
// its commit, however many pieces were forced before.
int64_t FileCaptureSpoolStorage::synchronizationCount() const {
    std::lock_guard guard(mutex_);
    return synchronizations_;
}

// Whole and staged replacements both count, each once its rename has succeeded.
int64_t FileCaptureSpoolStorage::replacementCount() const {
    std::lock_guard guard(mutex_);
    return replacements_;
}

}  // namespace CaptureClientCore
