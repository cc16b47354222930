/*
 * Stores one session record as JSON text through the file storage, with one mutex around the file
 * work. Loading sweeps leftover temporaries, checks the file's kind and size, then reads and
 * parses it; a missing file means no record. Saving encodes and measures the text before the
 * storage sees it. Errors of the storage are translated, with disk full kept apart from the other
 * causes.
 */
#include "CaptureClientCore/spool/FileCaptureSessionPersistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using Case = FileCaptureSessionPersistenceError::Case;

namespace {

std::string_view caseName(Case errorCase) {
    switch (errorCase) {
        case Case::corrupt: return "corrupt";
        case Case::tooLarge: return "tooLarge";
        case Case::storageUnavailable: return "storageUnavailable";
        case Case::diskFull: return "diskFull";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "unknown";
}

// The storage's own error as ours.
[[noreturn]] void rethrowStorage(const CaptureSpoolError& error, const std::string& what) {
    throw FileCaptureSessionPersistenceError(
        error.is(CaptureSpoolError::Case::diskFull) ? Case::diskFull : Case::storageUnavailable, what);
}

}  // namespace

FileCaptureSessionPersistenceError::FileCaptureSessionPersistenceError(Case errorCase, std::string detail)
    : CaptureError(std::string(caseName(errorCase)) + ": " + detail), case_(errorCase) {}

// The storage is built from path_, because the parameter has been moved from by then; this relies
// on path_ being declared before storage_.
FileCaptureSessionPersistence::FileCaptureSessionPersistence(std::filesystem::path path)
    : path_(std::move(path)), storage_(path_) {}

std::optional<CaptureSessionPersistenceRecord> FileCaptureSessionPersistence::load() {
    std::lock_guard lock(mutex_);
    try {
        // Runs before the record is looked up, so leftovers go even when there is no record.
        storage_.removeStrayReplacements();
    } catch (const CaptureSpoolError& error) {
        rethrowStorage(error, "cannot tidy the record's folder");
    }
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileCaptureSessionPersistenceError(Case::storageUnavailable, std::strerror(errno));
    }
    // Checked before opening: a FIFO would block the open, a link would lead elsewhere.
    if (!S_ISREG(info.st_mode)) {
        throw FileCaptureSessionPersistenceError(Case::storageUnavailable, "the record is not a regular file");
    }
    // The limit is 4194304 bytes: a file of exactly that size is read, one byte more is refused.
    if (info.st_size > maximumRecordBytes) {
        throw FileCaptureSessionPersistenceError(Case::tooLarge, std::to_string(info.st_size) + " bytes");
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = storage_.read();
    } catch (const CaptureSpoolError& error) {
        rethrowStorage(error, "cannot read the record");
    }
    // The storage also reads bytes appended after the size check, so the limit is applied again to
    // what was really read.
    if (static_cast<int64_t>(bytes.size()) > maximumRecordBytes) {
        throw FileCaptureSessionPersistenceError(Case::tooLarge, "the record grew while it was read");
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parsed = json::tryParse(text);
    if (!parsed || !parsed->is_object()) {
        throw FileCaptureSessionPersistenceError(Case::corrupt, bytes.empty() ? "empty file" : "not a JSON object");
    }
    // Valid JSON can still lack what a record needs; any standard exception from the conversion is
    // reported as a corrupt file.
    try {
        return CaptureSessionPersistenceRecord::fromJson(*parsed);
    } catch (const std::exception& error) {
        throw FileCaptureSessionPersistenceError(Case::corrupt, std::string("not a session record: ") + error.what());
    }
}

void FileCaptureSessionPersistence::save(const CaptureSessionPersistenceRecord& record) {
    const std::string text = json::encode(record.toJson()) + "\n";
    // The same limit as in load(), so a saved record is not refused for its size later. It counts
    // the newline, and a refusal leaves the previous file untouched.
    if (static_cast<int64_t>(text.size()) > maximumRecordBytes) {
        throw FileCaptureSessionPersistenceError(Case::tooLarge, "the record would take " + std::to_string(text.size()) + " bytes");
    }
    std::lock_guard lock(mutex_);
    try {
        storage_.replace(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } catch (const CaptureSpoolError& error) {
        rethrowStorage(error, "cannot write the record");
    }
}

void FileCaptureSessionPersistence::clear() {
    std::lock_guard lock(mutex_);
    try {
        // Removing a missing file succeeds, so clear() may be repeated.
        storage_.remove();
        storage_.removeStrayReplacements();
    } catch (const CaptureSpoolError& error) {
        rethrowStorage(error, "cannot remove the record");
    }
    // The removal is durable once the folder is on disk.
    const std::filesystem::path folder = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        // Without the folder there is no record left and nothing to force to disk.
        if (errno == ENOENT) return;
        throw FileCaptureSessionPersistenceError(Case::storageUnavailable, std::strerror(errno));
    }
    const bool synchronized = ::fsync(directory) == 0;
    // Kept before the close, which may overwrite errno.
    const int error = errno;
    ::close(directory);
    if (!synchronized) throw FileCaptureSessionPersistenceError(Case::storageUnavailable, std::strerror(error));
}

}  // namespace CaptureClientCore
