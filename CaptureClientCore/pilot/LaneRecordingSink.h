#pragma once

// Where a lane recorder's bytes go. The recorder calls `prepare()` once,
// `create` for the manifest, `append` for every record and `close()` when
// it is disabled or ended, all from its one serial queue.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CaptureClientCore {

// Not empty, at most 128 characters, neither "." nor "..", and only ASCII
// letters, digits, "-", "_" and ".".
bool isSafeLaneRecordingFolderName(std::string_view name);

class LaneRecordingSink {
public:
    virtual ~LaneRecordingSink() = default;
    // The recording folder, made fresh for this recording.
    virtual std::filesystem::path prepare() = 0;
    // Creates `name` in the folder, exclusively, and writes `data` as its first bytes.
    virtual void create(const std::string& name, std::span<const uint8_t> data) = 0;
    // Appends to `name`, creating it empty first when it is not open here.
    virtual void append(std::span<const uint8_t> data, const std::string& name) = 0;
    // Closes every open file; never fails.
    virtual void close() = 0;
};

// Writes a recording into a private folder under `root`: the folder is
// named after the session (or the session with "-2" to "-100"), made 0700
// and excluded from backups; every file is created with O_EXCL, 0600,
// close-on-exec and no-follow, and only appended to afterwards.
//
// Failures: LaneRecorderFailure `directory` (no usable folder, an unsafe
// session id, a call before `prepare`) and `write` (an exclusive open that
// fails); other file system errors are std::system_error.
class FileLaneRecordingSink final : public LaneRecordingSink {
public:
    // The xattr that tells backup tools to leave an item out.
    static constexpr const char* backupExclusionAttribute = "user.xdg.robots.backup";

    FileLaneRecordingSink(std::filesystem::path root, std::string sessionId);
    ~FileLaneRecordingSink() override;

    std::filesystem::path prepare() override;
    void create(const std::string& name, std::span<const uint8_t> data) override;
    void append(std::span<const uint8_t> data, const std::string& name) override;
    void close() override;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }

    // Whether the item carries the backup exclusion (false where the file
    // system keeps no extended attributes).
    static bool isExcludedFromBackup(const std::filesystem::path& path);

private:
    std::filesystem::path root_;
    std::string sessionId_;
    std::optional<std::filesystem::path> directory_;
    std::map<std::string, int> handles_;  // file name -> open descriptor
};

}  // namespace CaptureClientCore
