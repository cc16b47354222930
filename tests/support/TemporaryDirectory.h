#pragma once

#include <filesystem>
#include <string>

namespace CaptureTestSupport {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the value goes away.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "capture-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole of a file's bytes ("" when it cannot be read).
std::string fileContents(const std::filesystem::path& path);

}  // namespace CaptureTestSupport
