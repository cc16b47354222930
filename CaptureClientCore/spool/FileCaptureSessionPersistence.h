#pragma once

// The session record kept in one file, so that a relaunched process finds
// the session it was capturing: the CaptureSessionPersistence an app gives
// the controller beside the file spool. The record is written as its JSON text
// with an atomic, durable replacement (a temporary file in the same folder,
// mode 0600, forced to disk, renamed over the record, the folder forced to
// disk): a crash at any point leaves the old record or the new one, never a
// mix. Temporaries a crash left behind are removed on the next load.
//
// A file that is not a record (torn by another writer, truncated, not
// JSON, the wrong shape, larger than any record, a symbolic link or not a
// regular file) makes load() fail with FileCaptureSessionPersistenceError;
// it is left in place for inspection until the next save() replaces it or
// clear() removes it. Thread-safe: the three operations are serialized.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureSessionPersistence.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "foundation/CaptureError.h"

namespace CaptureClientCore {

class FileCaptureSessionPersistenceError final : public CaptureFoundation::CaptureError {
public:
    enum class Case : int64_t {
        corrupt,             // the file holds no readable record
        tooLarge,            // the file is larger than any record
        storageUnavailable,  // the file or its folder cannot be read, written or removed
        diskFull,            // out of space while writing
    };

    FileCaptureSessionPersistenceError(Case errorCase, std::string detail);

    std::string qualifiedTypeName() const override { return "CaptureClientCore.FileCaptureSessionPersistenceError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }
    Case errorCase() const { return case_; }

private:
    Case case_;
};

class FileCaptureSessionPersistence final : public CaptureSessionPersistence {
public:
    // A record file larger than this is refused unread.
    static constexpr int64_t maximumRecordBytes = 4 << 20;

    // Touches no file.
    explicit FileCaptureSessionPersistence(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    std::optional<CaptureSessionPersistenceRecord> load() override;
    void save(const CaptureSessionPersistenceRecord& record) override;
    void clear() override;

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    FileCaptureSpoolStorage storage_;
};

}  // namespace CaptureClientCore
