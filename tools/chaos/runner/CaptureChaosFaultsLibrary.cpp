/*
 * Judges a shared object from its bytes before it is preloaded, and a launch's log after it was.
 * The file check reads the file into memory up to a bound, compares its ELF header with that of
 * the running program, walks the program headers, the section headers and the dynamic symbols, and
 * stops at the first problem. Problems come back as phrases that read on after the file's name,
 * and none means no problem was found. Each table is bounds-checked before a record is copied from
 * it, so the checks have to keep their order. The log check looks line by line for the "on" line
 * or a refusal.
 */
#include "tools/chaos/runner/CaptureChaosFaultsLibrary.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace CaptureTools {

namespace {

// A fault library is some tens of kB; a file far past that is no library of ours.
constexpr size_t kLargestLibraryBytes = 64 << 20;

// What the fault library defines: the calls it stands in front of, and the
// mark that it is this library (the format of the log it writes).
constexpr const char* kEntryPoints[] = {"write",  "pwrite",   "writev", "fsync", "fdatasync", "rename",
                                        "renameat", "open",   "openat", "close", "capture_chaos_faults_log_format"};

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using SectionHeader = ElfW(Shdr);
using Symbol = ElfW(Sym);

std::string errnoText(int error) { return std::strerror(error); }

// The whole file, up to the bound; the problem otherwise.
std::optional<std::string> readLibrary(const std::filesystem::path& path, std::vector<unsigned char>& bytes) {
    // O_NONBLOCK keeps this open from waiting for a writer when the path names a FIFO, and
    // O_NOCTTY keeps a terminal from becoming the controlling one; the type tests below then
    // refuse both.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "cannot be opened (" + errnoText(errno) + ")";
    struct stat info{};
    std::optional<std::string> problem;
    if (::fstat(fd, &info) != 0) {
        problem = "cannot be read (" + errnoText(errno) + ")";
    } else if (S_ISDIR(info.st_mode)) {
        problem = "is a folder";
    } else if (!S_ISREG(info.st_mode)) {
        problem = "is not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > kLargestLibraryBytes) {
        problem = "is larger than any fault library (" + std::to_string(info.st_size) + " bytes)";
    } else {
        // The size is the one fstat saw. A file that shrinks meanwhile ends the loop at n == 0 and
        // the buffer is cut to what was read; one that grows is read up to the earlier size.
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = "cannot be read (" + errnoText(errno) + ")";
                break;
            }
            if (n == 0) break;
            at += static_cast<size_t>(n);
        }
        bytes.resize(at);
    }
    ::close(fd);
    return problem;
}

// `count` records of `size` bytes at `offset` lie inside the file.
bool inside(const std::vector<unsigned char>& bytes, uint64_t offset, uint64_t count, uint64_t size) {
    // The offset is tested first so that the subtraction below cannot wrap, and the room is
    // divided rather than the count multiplied, so huge numbers from the file cannot overflow.
    // With 1000 bytes, offset 900 and records of 56, 100 / 56 leaves room for one record, so a
    // count of 2 is refused.
    if (offset > bytes.size()) return false;
    return size == 0 || count <= (bytes.size() - offset) / size;
}

template <class T>
T at(const std::vector<unsigned char>& bytes, uint64_t offset) {
    // Copied out with memcpy because an offset taken from the file need not be aligned for T.
    // There is no bounds check here: the caller must have shown that sizeof(T) bytes lie at the
    // offset.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The runner's own ELF header: the class, byte order and machine a library
// preloaded into its children must have (they run the same build).
std::optional<Header> ownHeader() {
    // /proc/self/exe is the running program itself. When its header cannot be read the caller gets
    // none and skips the comparison of byte order and machine, but still compares the class with
    // the pointer size.
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Header header{};
    const bool read = ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    ::close(fd);
    if (!read || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
    return header;
}

}  // namespace

std::optional<std::string> captureChaosFaultsLibraryProblem(const std::filesystem::path& library) {
    std::vector<unsigned char> bytes;
    if (auto problem = readLibrary(library, bytes)) return problem;
    if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        return std::string("is not a shared library (no ELF header)");
    }
    if (bytes.size() < sizeof(Header)) return std::string("is not a shared library (a cut ELF header)");
    const auto header = at<Header>(bytes, 0);
    const auto own = ownHeader();
    // This has to come before the tables are read: the record types are those of the runner's own
    // class, and their fields are read in its own byte order.
    if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        (own && (header.e_ident[EI_DATA] != own->e_ident[EI_DATA] || header.e_machine != own->e_machine))) {
        return std::string("is a shared object for another machine");
    }
    if (header.e_type != ET_DYN) return std::string("is not a shared library (an ELF file of another type)");
    // What the loader maps: a loadable segment and the dynamic section.
    if (header.e_phentsize != sizeof(ProgramHeader) ||
        !inside(bytes, header.e_phoff, header.e_phnum, sizeof(ProgramHeader))) {
        return std::string("is not a loadable shared library (its program headers lie outside the file)");
    }
    bool loadable = false, dynamic = false;
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = at<ProgramHeader>(bytes, header.e_phoff + i * sizeof(ProgramHeader));
        // Compared with the room left after the offset, because p_offset + p_filesz could wrap
        // around and seem to fit.
        if (segment.p_offset > bytes.size() || segment.p_filesz > bytes.size() - segment.p_offset) {
            return std::string("is not a loadable shared library (a segment runs past the end of the file)");
        }
        // The two kinds are separate entries of the table, so the flags gather over all segments
        // and are judged after the loop.
        loadable = loadable || segment.p_type == PT_LOAD;
        dynamic = dynamic || segment.p_type == PT_DYNAMIC;
    }
    if (!loadable || !dynamic) return std::string("is not a loadable shared library (no loadable dynamic segment)");
    // The symbols it defines, from its dynamic symbol table.
    if (header.e_shentsize != sizeof(SectionHeader) ||
        !inside(bytes, header.e_shoff, header.e_shnum, sizeof(SectionHeader))) {
        return std::string("is not a shared library this program can read (its section headers lie outside the file)");
    }
    std::set<std::string> defined;
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        const auto section = at<SectionHeader>(bytes, header.e_shoff + i * sizeof(SectionHeader));
        if (section.sh_type != SHT_DYNSYM) continue;
        // sh_link is the index of the section holding the symbols' names, so it must be below
        // e_shnum before it is used to find that section. The entry size must match because the
        // symbol count is sh_size divided by it.
        if (section.sh_link >= header.e_shnum || section.sh_entsize != sizeof(Symbol) ||
            !inside(bytes, section.sh_offset, section.sh_size / sizeof(Symbol), sizeof(Symbol))) {
            return std::string("is not a shared library this program can read (a cut symbol table)");
        }
        const auto names = at<SectionHeader>(bytes, header.e_shoff + section.sh_link * sizeof(SectionHeader));
        if (names.sh_type != SHT_STRTAB || !inside(bytes, names.sh_offset, names.sh_size, 1)) {
            return std::string("is not a shared library this program can read (a cut symbol name table)");
        }
        for (uint64_t s = 0; s < section.sh_size / sizeof(Symbol); ++s) {
            const auto symbol = at<Symbol>(bytes, section.sh_offset + s * sizeof(Symbol));
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // Imports, local symbols and those without default visibility are passed over, as are
            // names that start outside the string table. Without the SHN_UNDEF test, a library
            // that merely calls write would count as defining it.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT || symbol.st_name >= names.sh_size) {
                continue;
            }
            const char* name = reinterpret_cast<const char*>(bytes.data() + names.sh_offset + symbol.st_name);
            // The search for the terminating zero stops at the end of the string table; a name
            // that reaches that end without one is not taken.
            const size_t length = strnlen(name, names.sh_size - symbol.st_name);
            if (length < names.sh_size - symbol.st_name) defined.emplace(name, length);
        }
    }
    std::string missing;
    for (const char* entry : kEntryPoints) {
        // All missing names are gathered before the answer, in the order of the table, so one
        // message can read "fsync, close".
        if (!defined.contains(entry)) missing += (missing.empty() ? "" : ", ") + std::string(entry);
    }
    if (!missing.empty()) return "is not the fault library: it does not define " + missing;
    return std::nullopt;
}

// This works on the path's text and the current folder: links are not resolved and the file need
// not exist.
std::filesystem::path captureChaosPreloadPath(const std::filesystem::path& library) {
    return std::filesystem::absolute(library).lexically_normal();
}

std::optional<std::string> captureChaosPreloadProblem(std::string_view launchLogStart, bool engineStarted) {
    std::optional<std::string> refused;
    size_t from = 0;
    while (from < launchLogStart.size()) {
        size_t end = launchLogStart.find('\n', from);
        if (end == std::string_view::npos) end = launchLogStart.size();
        const std::string_view line = launchLogStart.substr(from, end - from);
        // After a last line without a newline this lies one past the end, which the loop condition
        // takes as finished.
        from = end + 1;
        // Tested before the refusals, because this line begins with the same prefix as the
        // library's complaints. It also outweighs a refusal found on an earlier line.
        if (line.starts_with(captureChaosFaultsOnLine)) return std::nullopt;
        // The loader skips a library it cannot map ("... from LD_PRELOAD
        // cannot be preloaded (...): ignored.") and ends a launch whose
        // library needs one it cannot find.
        const bool loaderRefused = line.find("LD_PRELOAD cannot be preloaded") != std::string_view::npos ||
                                   line.find("error while loading shared libraries") != std::string_view::npos;
        // The first refusal is kept and later ones are ignored. Any line with the library's prefix
        // that gets this far is not the "on" line, so it counts as a refusal.
        if (!refused && (loaderRefused || line.starts_with("capture-chaos-faults: "))) refused = std::string(line);
    }
    if (refused) return refused;
    if (engineStarted) return std::string("the engine started without the fault library saying it was on");
    return std::nullopt;
}

}  // namespace CaptureTools
