/*
 * Stores a lane recording as files in a new folder of its own under a root. prepare must succeed
 * first, because it picks the folder that create needs; create and append then keep one open
 * descriptor per file name until close. Folders and files are for the owner only, and the root and
 * the session folder are marked as excluded from backups. Errors surface as LaneRecorderFailure or
 * as system_error with the errno value.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "CaptureClientCore/pilot/LaneRecordingSink.h"

namespace CaptureClientCore {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// The highest number tried in a folder name, so one session id has at most 100 candidates: "id",
// then "id-2" up to "id-100".
constexpr int kMaximumSuffix = 100;

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// mkdir of every missing component of `path`, 0700; existing folders are fine.
void createFolders(const fs::path& path) {
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        // The first part of an absolute path is the root itself, which is never created.
        if (current == current.root_path()) continue;
        if (::mkdir(current.c_str(), kFolderMode) == 0) continue;
        // Saved before stat, which may overwrite errno.
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        // EEXIST here means that something other than a folder is in the way, or that stat failed,
        // so it is reported as ENOTDIR.
        throwErrno(error == EEXIST ? ENOTDIR : error, "cannot create " + current.string());
    }
}

void excludeFromBackup(const fs::path& path) {
    static constexpr char kNo[] = "false";
    // The size leaves out the terminating null, so five bytes are stored, exactly what
    // isExcludedFromBackup compares.
    if (::setxattr(path.c_str(), FileLaneRecordingSink::backupExclusionAttribute, kNo, sizeof(kNo) - 1, 0) == 0) return;
    const int error = errno;
    // A file system without extended attributes has no backup flag to set.
    if (error == ENOTSUP || error == EOPNOTSUPP) return;
    throwErrno(error, "cannot exclude " + path.string() + " from backups");
}

// Listing succeeds and an entry is "manifest.json" or ends in ".rec".
bool holdsRecording(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened counts as holding no recording.
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == LaneRecordingFormat::manifestFileName || (name.size() >= 4 && name.ends_with(".rec"))) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Loops because write may take fewer bytes than asked: with 300 bytes and a first write of 120,
// the next one starts at offset 120. An interrupted call is repeated; empty data writes nothing.
void writeAll(int fd, std::span<const uint8_t> data, const std::string& name) {
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "cannot write " + name);
        }
        written += static_cast<size_t>(n);
    }
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, '-', '_' and '.'. A slash is outside that set, so the
// name stays a single path component, and the two special dot names are refused separately.
bool isSafeLaneRecordingFolderName(std::string_view name) {
    if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

FileLaneRecordingSink::FileLaneRecordingSink(fs::path root, std::string sessionId)
    : root_(std::move(root)), sessionId_(std::move(sessionId)) {}

FileLaneRecordingSink::~FileLaneRecordingSink() { close(); }

fs::path FileLaneRecordingSink::prepare() {
    // The session id becomes a path component: refuse anything that could
    // climb out of the root or name another place.
    if (!isSafeLaneRecordingFolderName(sessionId_)) throw LaneRecorderFailure(LaneRecorderFailure::Case::directory);
    createFolders(root_);
    excludeFromBackup(root_);
    for (int n = 1; n <= kMaximumSuffix; ++n) {
        const std::string name = n == 1 ? sessionId_ : sessionId_ + "-" + std::to_string(n);
        const fs::path candidate = root_ / name;
        // mkdir both tests and claims the name in one step, so two recordings cannot take the same
        // folder. An existing name moves on to the next number; any other error ends the search.
        if (::mkdir(candidate.c_str(), kFolderMode) != 0) {
            const int error = errno;
            if (error == EEXIST) continue;
            throwErrno(error, "cannot create " + candidate.string());
        }
        if (holdsRecording(candidate)) throw LaneRecorderFailure(LaneRecorderFailure::Case::directory);
        excludeFromBackup(candidate);
        // Set only once the folder is ready, so create and append keep failing if an earlier step
        // threw.
        directory_ = candidate;
        return candidate;
    }
    throw LaneRecorderFailure(LaneRecorderFailure::Case::directory);
}

void FileLaneRecordingSink::create(const std::string& name, std::span<const uint8_t> data) {
    if (!directory_) throw LaneRecorderFailure(LaneRecorderFailure::Case::directory);
    const fs::path path = *directory_ / name;
    // O_EXCL makes an existing file an error, so nothing is overwritten, and O_NOFOLLOW refuses a
    // symbolic link as the last component.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) throw LaneRecorderFailure(LaneRecorderFailure::Case::write);
    try {
        writeAll(fd, data, name);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // The descriptor stays open for later appends; from here close releases it.
    handles_[name] = fd;
}

void FileLaneRecordingSink::append(std::span<const uint8_t> data, const std::string& name) {
    auto it = handles_.find(name);
    if (it == handles_.end()) {
        // The first append to a name creates an empty file. After close the name is forgotten, so
        // another append would come here again and fail on the existing file.
        create(name, {});
        it = handles_.find(name);
    }
    // A write cut short (a full disk, a size limit) would leave part of a
    // record that every later record of the file then follows: the file is
    // cut back to where this append began, so it keeps whole records only.
    const int fd = it->second;
    // The descriptor's own position marks the end of the last whole record, since this sink only
    // writes forward.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) throwErrno(errno, "cannot position " + name);
    try {
        writeAll(fd, data, name);
    } catch (...) {
        // ftruncate does not move the position. If an append starting at 500 fails after 120
        // bytes, the file is cut to 500 and the position goes back from 620; without the seek, the
        // next write would leave a gap.
        if (::ftruncate(fd, start) == 0) ::lseek(fd, start, SEEK_SET);
        throw;
    }
}

void FileLaneRecordingSink::close() {
    for (auto& [name, fd] : handles_) ::close(fd);
    // Clearing the map makes a second close, such as the one from the destructor, do nothing.
    handles_.clear();
}

bool FileLaneRecordingSink::isExcludedFromBackup(const fs::path& path) {
    // A stored value longer than this buffer makes getxattr fail, which reads as not excluded.
    char value[16] = {};
    const ssize_t n = ::getxattr(path.c_str(), backupExclusionAttribute, value, sizeof(value));
    return n == 5 && std::string_view(value, 5) == "false";
}

}  // namespace CaptureClientCore
