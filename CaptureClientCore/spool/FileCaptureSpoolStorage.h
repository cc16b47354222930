#pragma once

// The spool file on disk. Every operation opens, uses and closes the file
// under the storage's own lock; no handle is kept between operations, so
// the file may be replaced or removed between two of them.
//
// A staged replacement is the one exception: its temporary file (named
// "." + the file's name + ".replacement-" + six random characters, in the
// same directory) stays open from its start to its commit or abandonment.
// Replacements a crash left behind are removed by removeStrayReplacements().
//
// Files are mode 0600 and never opened through a symbolic link; directories
// the storage creates are mode 0700. A spool file is never placed in the
// Keychain store's directory (one holding its marker file): writes there
// fail with storageUnavailable (checked by the first append of a storage,
// by an append that must make the file, and by every replacement).
//
// Durability: `append` and `synchronize` force the file to disk; `replace`
// writes a complete new file from mkstemp in the same directory, forces it
// to disk, renames it over the old one and forces the directory to disk, so
// a reader (or a crash) sees either the old file or the new one. A newly
// created file is followed by a forced write of its directory. That forced
// write of the directory, once the rename or the creation is done, does not
// fail the operation when it fails: the change is in place for every reader
// and for a relaunch, and a caller told it failed would take the new file
// for the old one. Only a power loss before the directory reaches the disk
// can still bring back the old file, the window the spool's batched writes
// leave as well.
//
// A failed append (a short write, a full disk, a failed forced write) cuts
// the file back to its size before the append, so a later append never
// lands behind torn bytes. File-system failures map to CaptureSpoolError:
// out of space (ENOSPC, EDQUOT) is diskFull, everything else
// storageUnavailable.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/spool/CaptureSpoolFileImage.h"
#include "CaptureClientCore/delivery/CaptureSpoolStorage.h"

namespace CaptureClientCore {

class FileCaptureSpoolStorage final : public CaptureSpoolBatchStorage,
                                      public CaptureSpoolImageReading,
                                      public CaptureSpoolStagedReplacing,
                                      public CaptureSpoolTruncating {
public:
    // Touches no file.
    explicit FileCaptureSpoolStorage(std::filesystem::path path);
    // Drops a staged replacement still under way.
    ~FileCaptureSpoolStorage() override;
    FileCaptureSpoolStorage(const FileCaptureSpoolStorage&) = delete;
    FileCaptureSpoolStorage& operator=(const FileCaptureSpoolStorage&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // No file: no bytes.
    std::vector<uint8_t> read() override;
    // The same into an unzeroed buffer; a large file is read in parallel ranges.
    CaptureSpoolFileImage readImage() override;
    // Creates missing directories and the file; adds the bytes at the end
    // and forces them to disk. Counts one append and one synchronization.
    void append(std::span<const uint8_t> bytes) override;
    // The same without forcing to disk. Counts one append.
    void appendUnsynchronized(std::span<const uint8_t> bytes) override;
    // No file: nothing. Otherwise forces it to disk; counts one synchronization.
    void synchronize() override;
    // Atomic, durable replacement. Counts one replacement and one synchronization.
    void replace(std::span<const uint8_t> bytes) override;
    // No file: nothing.
    void remove() override;
    // ftruncate and fsync; a length past the end is storageUnavailable.
    // Counts one synchronization.
    void truncate(int64_t length) override;
    // The file's size; 0 when there is none or it cannot be read. Read from
    // the file's attributes once, then kept from this storage's own reads
    // and writes (the spool's file has no other writer), so an append costs
    // one open, one write and one close, and no stat.
    int64_t byteCount() const noexcept override;

    // Staged replacement. Each piece is forced to disk; the commit counts
    // one replacement and one synchronization.
    void beginReplacement() override;
    void appendToReplacement(std::span<const uint8_t> bytes) override;
    void commitReplacement(int64_t liveOffset) override;
    void abandonReplacement() noexcept override;
    int64_t replacementByteCount() const noexcept override;
    // Unlinks every regular file of the directory named as a replacement
    // of this file, staged (".<name>.replacement-XXXXXX") or whole
    // (".<name>.XXXXXX", six letters or digits); symbolic links and other
    // names stay. No directory: nothing.
    void removeStrayReplacements() override;

    int64_t appendOperationCount() const;
    int64_t synchronizationCount() const;
    int64_t replacementCount() const;

    // The mapping of a file-system error number.
    static CaptureSpoolError mapStorageError(int errorNumber);

private:
    // Reads the open file (of `size` bytes when it was opened) into `out`;
    // answers the bytes read, more when the file grew meanwhile.
    template <class Resize>
    size_t readOpenFile(int fd, size_t size, uint8_t* out, Resize grow);
    void appendLocked(std::span<const uint8_t> bytes, bool synchronized);
    void abandonReplacementLocked() noexcept;
    std::string replacementPrefix() const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    int64_t appendOperations_ = 0;
    int64_t synchronizations_ = 0;
    int64_t replacements_ = 0;
    int replacementFd_ = -1;
    std::string replacementPath_;
    int64_t replacementBytes_ = 0;
    // The file's size as this storage's own operations left it (-1: not
    // known, read from the file's attributes when asked).
    mutable int64_t knownSize_ = -1;
    // The directory was opened and checked by an append of this storage.
    bool directoryVerified_ = false;
};

}  // namespace CaptureClientCore
