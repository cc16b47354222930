/*
 * Finds the bundle around an executable from its path alone, and reads property lists through a
 * size-limited loader that reports each failure as an exception.
 */
#include "platform/bundle/Bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace CapturePlatform {

std::optional<Bundle> Bundle::enclosing(const std::filesystem::path& executablePath) {
    std::filesystem::path normal = executablePath.lexically_normal();
    // A trailing slash leaves an empty file name, which would shift the parents below by one
    // level.
    if (!normal.has_filename()) normal = normal.parent_path();
    // For X.app/Contents/MacOS/X this yields X.app/Contents; the name of the directory in between
    // is not checked.
    const std::filesystem::path contents = normal.parent_path().parent_path();
    if (contents.filename() != "Contents") return std::nullopt;
    return Bundle(contents.parent_path());
}

PropertyListValue Bundle::readPropertyListFile(const std::filesystem::path& path) {
    // A symbolic link as the last component fails to open, and O_NONBLOCK keeps a FIFO from
    // blocking until fstat can reject it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) throw PropertyListError("cannot open " + path.filename().string() + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat info{};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw PropertyListError(path.filename().string() + " is not a regular file");
    }
    if (info.st_size > maximumInfoPlistBytes) throw PropertyListError(path.filename().string() + " is too large");
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw PropertyListError("cannot read " + path.filename().string() + ": " + std::strerror(errno));
        }
        if (count == 0) break;
        text.append(buffer, static_cast<size_t>(count));
        // Checked again while reading, because the file can grow after fstat.
        if (static_cast<int64_t>(text.size()) > maximumInfoPlistBytes) {
            throw PropertyListError(path.filename().string() + " is too large");
        }
    }
    return PropertyList::parseXml(text);
}

PropertyListValue Bundle::infoDictionary() const {
    PropertyListValue value = readPropertyListFile(infoPlistPath());
    if (value.kind() != PropertyListValue::Kind::dictionary) throw PropertyListError("Info.plist is not a dictionary");
    return value;
}

}  // namespace CapturePlatform
