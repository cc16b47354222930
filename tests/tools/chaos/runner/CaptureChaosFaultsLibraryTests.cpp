// The fault library as the runner takes it: what is refused as the library
// from its file alone (never loaded into the runner), and how a launch's
// log tells that the library took.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/runner/CaptureChaosFaultsLibrary.h"

namespace {

using namespace CaptureTools;

// The shared object a function of ours was loaded from.
std::string loadedFrom(void* function) {
    Dl_info info{};
    // dladdr returns 0 on failure, unlike calls that return -1. The empty string given back then
    // becomes an empty path, which the test stops on before it checks anything.
    if (::dladdr(function, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

struct NotTheLibrary {
    const char* name;
    // Run inside the test body, because the temporary folder exists only there. It returns the
    // path to check, which for some cases is a system file outside the folder.
    std::function<std::filesystem::path(const std::filesystem::path& folder)> make;
    std::string said;  // what the refusal says
};

// GoogleTest prints a parameter through this function, so a failure shows the case's name instead
// of the raw bytes of the struct.
void PrintTo(const NotTheLibrary& c, std::ostream* out) { *out << c.name; }

class ChaosFaultsLibraryTests : public ::testing::TestWithParam<NotTheLibrary> {};

TEST_P(ChaosFaultsLibraryTests, WhatIsNotTheFaultLibraryIsRefusedFromItsFile) {
    CaptureTestSupport::TemporaryDirectory folder("chaos-faults-library");
    const auto path = GetParam().make(folder.path());
    ASSERT_FALSE(path.empty());
    const auto problem = captureChaosFaultsLibraryProblem(path);
    // No value would mean the file was accepted as the fault library. The assertion ends the test
    // there, since the next line reads the text.
    ASSERT_TRUE(problem.has_value()) << path;
    EXPECT_NE(problem->find(GetParam().said), std::string::npos) << *problem;
}

std::filesystem::path written(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is returned. Binary mode and a std::string keep them exactly as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChaosFaultsLibraryTests,
    ::testing::Values(
        NotTheLibrary{"AFolder",
                      [](const auto& folder) {
                          std::filesystem::create_directory(folder / "lib");
                          return folder / "lib";
                      },
                      "is a folder"},
        NotTheLibrary{"ATextFile", [](const auto& folder) { return written(folder / "lib.so", "faults\n"); },
                      "no ELF header"},
        NotTheLibrary{"AnEmptyFile", [](const auto& folder) { return written(folder / "lib.so", ""); },
                      "no ELF header"},
        NotTheLibrary{"ACutELFHeader",
                      [](const auto& folder) {
                          // The literal is split after \x7f because E is a hexadecimal digit and
                          // would be read as part of the escape. The result is seven bytes, a
                          // right magic number with too little behind it to be a whole header, so
                          // this must fail differently from a text file.
                          return written(folder / "lib.so", std::string("\x7f" "ELF\x02\x01\x01", 7));
                      },
                      "a cut ELF header"},
        NotTheLibrary{"AFIFO",
                      [](const auto& folder) {
                          ::mkfifo((folder / "lib.so").c_str(), 0600);
                          // Opening a FIFO for reading normally blocks until a writer comes, and
                          // none does here, so a check that simply opened the path would hang the
                          // test.
                          return folder / "lib.so";
                      },
                      "not a regular file"},
        NotTheLibrary{"ADevice", [](const auto&) { return std::filesystem::path("/dev/zero"); }, "not a regular file"},
        NotTheLibrary{"NothingThere", [](const auto& folder) { return folder / "none.so"; }, "cannot be opened"},
        // A program, not a shared library of its entry points.
        NotTheLibrary{"AProgram", [](const auto&) { return std::filesystem::canonical("/bin/sh"); },
                      "does not define"},
        // Past the 64 MiB a library may take here (a sparse file: not read at all).
        NotTheLibrary{"AFileLargerThanAnyFaultLibrary",
                      [](const auto& folder) {
                          const auto path = written(folder / "lib.so", "\x7f" "ELF");
                          // One byte past the limit: 64 << 20 is 67108864, and the file becomes
                          // 67108865 bytes long. The ELF magic stays at its front, so the size is
                          // what gets it refused and not a missing header.
                          std::filesystem::resize_file(path, (64 << 20) + 1);
                          return path;
                      },
                      "is larger than any fault library"},
        // A shared object that defines write, open, ... but is not the fault library.
        NotTheLibrary{"TheCLibrary",
                      [](const auto&) {
                          // Asking where a C library function was loaded from finds that library
                          // on whatever system runs the test, without a fixed path.
                          return std::filesystem::path(loadedFrom(reinterpret_cast<void*>(&gnu_get_libc_version)));
                      },
                      "does not define capture_chaos_faults_log_format"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LaunchLog {
    const char* name;
    std::string start;  // the start of the launch's log
    // Decides how a silent log is read: with the engine started, silence is a problem; without it,
    // the launch may have been killed before anything was written.
    bool engineStarted;
    std::optional<std::string> problem;  // a text the problem holds; none: the library took, or nothing says
};

void PrintTo(const LaunchLog& c, std::ostream* out) { *out << c.name; }

class ChaosPreloadTests : public ::testing::TestWithParam<LaunchLog> {};

TEST_P(ChaosPreloadTests, ALaunchsLogSaysWhetherTheFaultLibraryTook) {
    const auto& c = GetParam();
    const auto problem = captureChaosPreloadProblem(c.start, c.engineStarted);
    // Compares presence both ways, so a false alarm fails as well as a missed problem. Being an
    // assertion, it also guarantees that the expected text exists when it is read below.
    ASSERT_EQ(problem.has_value(), c.problem.has_value()) << problem.value_or("none");
    if (problem) {
        EXPECT_NE(problem->find(*c.problem), std::string::npos) << *problem;
    }
}

// After this message the loader goes on and runs the program without the library, so the launch
// itself does not fail and only the log tells. The closing newline lets a case append engine
// output as a line of its own.
const std::string kLoaderRefusal =
    "ERROR: ld.so: object '/x/libcapture-chaos-faults.so' from LD_PRELOAD cannot be preloaded (cannot open shared "
    "object file): ignored.\n";

// Text that names a failure is reported whether or not the engine started, as the two loader
// refusals show. The flag changes the answer only for a log that says nothing of the library:
// "engine output" with the engine started is a problem, an empty log without it is not.
INSTANTIATE_TEST_SUITE_P(
    Logs, ChaosPreloadTests,
    ::testing::Values(
        LaunchLog{"OnThenTheEngine", "capture-chaos-faults: on, under /x/state/spool\nengine output\n", true, {}},
        LaunchLog{"OnAndKilledBeforeTheEngine", "capture-chaos-faults: on, under /x/state/spool\n", false, {}},
        LaunchLog{"TheLoaderRefused", kLoaderRefusal + "engine output\n", true, "cannot be preloaded"},
        LaunchLog{"TheLoaderRefusedAndKilledBeforeTheEngine", kLoaderRefusal, false, "cannot be preloaded"},
        LaunchLog{"TheLibraryNeedsALibraryTheLoaderCannotFind",
                  "/x/capture-chaos-engine: error while loading shared libraries: libQ.so.6: cannot open shared "
                  "object file: No such file or directory\n",
                  false, "libQ.so.6"},
        LaunchLog{"TheLibraryStayedOff", "capture-chaos-faults: off: the fault log is not a file of its own: /x\n",
                  true, "off: the fault log"},
        LaunchLog{"SilentAndTheEngineStarted", "engine output\n", true, "without the fault library"},
        LaunchLog{"SilentAndKilledBeforeTheEngine", "", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
