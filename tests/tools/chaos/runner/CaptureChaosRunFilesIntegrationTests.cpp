// What a chaos run writes in its folder, and the fault library's taking in
// each launch: short runs of the built engine program without kills.
// - A link planted under the name of a file the run writes whole
//   (peer-summary.txt) is replaced by the new file, never written through;
//   the run's files are 0600.
// - A launch given a fault library that passes the check from its file but
//   that the loader then refuses fails the run: "faults on" with no fault
//   is not the run asked for.

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/runner/CaptureChaosFaultsLibrary.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

namespace {

using namespace CaptureTools;

CaptureChaosRunOptions shortRun(const std::filesystem::path& output) {
    CaptureChaosRunOptions options;
    options.seed = 5;
    options.kills = 0;
    options.meetingSeconds = 2;
    // Only a hung launch takes this long, however busy the machine.
    options.launchTimeoutMilliseconds = 300'000;
    options.misbehave = false;
    options.output = output;
    options.engine = CAPTURE_CHAOS_ENGINE_PROGRAM;
    return options;
}

std::string describe(const CaptureChaosRunResult& result) {
    std::string text = formatCaptureChaosTable(result);
    for (const auto& finding : result.findings) text += "finding: " + finding + "\n";
    return text;
}

mode_t permissions(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

bool isPlainFile(const std::filesystem::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// The symbolic and the hard link: each planted as peer-summary.txt; the
// file it names keeps its text. With the fault library (where it is built,
// at rate 0: it takes, injects nothing), the fault log is made 0600.
TEST(ChaosRunFilesTests, ALinkPlantedInTheFolderIsReplacedNotWrittenThrough) {
    const std::filesystem::path library = CAPTURE_CHAOS_FAULTS_LIBRARY;
    for (const bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "a symbolic link" : "a hard link");
        CaptureTestSupport::TemporaryDirectory folder("capture-chaos-files");
        const auto output = folder.path() / "run";
        std::filesystem::create_directories(output);
        const auto victim = folder.path() / "victim.txt";
        std::ofstream(victim) << "not the run's\n";
        std::filesystem::permissions(victim, std::filesystem::perms(0644));
        if (symbolic) {
            std::filesystem::create_symlink(victim, output / "peer-summary.txt");
        } else {
            std::filesystem::create_hard_link(victim, output / "peer-summary.txt");
        }
        CaptureChaosRunOptions options = shortRun(output);
        options.faults = !library.empty();
        if (options.faults) options.faultsLibrary = library;
        options.faultRate = 0;

        const CaptureChaosRunResult result = runCaptureChaos(options);
        SCOPED_TRACE(describe(result));
        EXPECT_TRUE(result.passed());
        EXPECT_EQ(CaptureTestSupport::fileContents(victim), "not the run's\n");
        EXPECT_EQ(permissions(victim), 0644);
        EXPECT_TRUE(isPlainFile(output / "peer-summary.txt"));
        EXPECT_EQ(permissions(output / "peer-summary.txt"), 0600);
        EXPECT_NE(CaptureTestSupport::fileContents(output / "peer-summary.txt"), "");
        if (options.faults) {
            EXPECT_TRUE(isPlainFile(output / "faults.log"));
            EXPECT_EQ(permissions(output / "faults.log"), 0600);
            EXPECT_EQ(result.launchesWithoutFaults, 0);
        }
    }
}

// The fault library with its first loadable segment moved a byte in the
// file: the file is still the library (its entry points are all there,
// every segment inside it), but the loader cannot map it, says so on the
// launch's standard error and runs the engine without it: a run that would
// say "faults on" and inject none.
TEST(ChaosRunFilesTests, ALaunchWhoseFaultLibraryTheLoaderRefusedFailsTheRun) {
    const std::filesystem::path library = CAPTURE_CHAOS_FAULTS_LIBRARY;
    if (library.empty()) GTEST_SKIP() << "the fault library is not built in this configuration";
    CaptureTestSupport::TemporaryDirectory folder("capture-chaos-files");
    std::string bytes = CaptureTestSupport::fileContents(library);
    ElfW(Ehdr) header;
    ASSERT_GE(bytes.size(), sizeof header);
    std::memcpy(&header, bytes.data(), sizeof header);
    bool moved = false;
    for (size_t i = 0; i < header.e_phnum && !moved; ++i) {
        const size_t at = header.e_phoff + i * sizeof(ElfW(Phdr));
        ASSERT_LE(at + sizeof(ElfW(Phdr)), bytes.size());
        ElfW(Phdr) segment;
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        if (segment.p_type != PT_LOAD || segment.p_offset + segment.p_filesz + 1 > bytes.size()) continue;
        segment.p_offset += 1;
        std::memcpy(bytes.data() + at, &segment, sizeof segment);
        moved = true;
    }
    ASSERT_TRUE(moved);
    const auto broken = folder.path() / "libcapture-chaos-faults.so";
    std::ofstream(broken, std::ios::binary) << bytes;
    ASSERT_EQ(captureChaosFaultsLibraryProblem(broken), std::nullopt) << "it passes the check from its file";

    CaptureChaosRunOptions options = shortRun(folder.path() / "run");
    options.faults = true;
    options.faultsLibrary = broken;
    const CaptureChaosRunResult result = runCaptureChaos(options);
    const std::string table = formatCaptureChaosTable(result);
    SCOPED_TRACE(describe(result));
    EXPECT_FALSE(result.passed());
    EXPECT_GE(result.launchesWithoutFaults, 1);
    EXPECT_NE(table.find("without the fault library)"), std::string::npos);
    bool said = false;
    for (const auto& finding : result.findings) {
        if (finding.find("ran without the fault library") == std::string::npos) continue;
        said = true;
        EXPECT_NE(finding.find("cannot be preloaded"), std::string::npos) << finding;
    }
    EXPECT_TRUE(said);
    // The launch's log is kept for the finding.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "run" / "launch-0000.log"));
}

}  // namespace

namespace {

// Runs in `folder` while it lives, as a user who names a file there does.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path before_;
};

// The fault library named bare, from the folder it is in: the name passes
// the check from the file, and every launch preloads that file. (Seen: the
// loader searched its own path for the bare name, every launch ran without
// the library and the run failed.)
TEST(ChaosRunFilesTests, AFaultLibraryNamedBareInTheCurrentFolderIsTheOneEveryLaunchPreloads) {
    const std::filesystem::path library = CAPTURE_CHAOS_FAULTS_LIBRARY;
    if (library.empty()) GTEST_SKIP() << "the fault library is not built in this configuration";
    CaptureTestSupport::TemporaryDirectory folder("capture-chaos-files");
    std::filesystem::copy_file(library, folder.path() / "libcapture-chaos-faults.so");
    CaptureChaosRunOptions options = shortRun(folder.path() / "run");
    options.faults = true;
    options.faultsLibrary = "libcapture-chaos-faults.so";
    options.faultRate = 0;
    CaptureChaosRunResult result;
    {
        const InFolder here(folder.path());
        result = runCaptureChaos(options);
    }
    SCOPED_TRACE(describe(result));
    EXPECT_EQ(result.launchesWithoutFaults, 0);
    EXPECT_TRUE(result.passed());
    EXPECT_TRUE(isPlainFile(folder.path() / "run" / "faults.log"));
}

// The rate each launch hands the fault library is the one asked for, to its
// last digit: the engine, run through a script that notes the rate it was
// given. (Seen: the rate went out with three decimals, 0.0004 as "0.000",
// a run asked for faults at a rate the library read as none.)
TEST(ChaosRunFilesTests, EveryLaunchHandsTheFaultLibraryTheRateAskedFor) {
    const std::filesystem::path library = CAPTURE_CHAOS_FAULTS_LIBRARY;
    if (library.empty()) GTEST_SKIP() << "the fault library is not built in this configuration";
    for (const double rate : {0.0004, 0.0025, 0.25}) {
        SCOPED_TRACE(rate);
        CaptureTestSupport::TemporaryDirectory folder("capture-chaos-files");
        const auto noted = folder.path() / "rates.txt";
        const auto engine = folder.path() / "engine.sh";
        std::ofstream(engine) << "#!/bin/sh\nprintf '%s\\n' \"$CAPTURE_CHAOS_FAULT_RATE\" >> '" << noted.string()
                              << "'\nexec '" << CAPTURE_CHAOS_ENGINE_PROGRAM << "' \"$@\"\n";
        std::filesystem::permissions(engine, std::filesystem::perms(0700));
        CaptureChaosRunOptions options = shortRun(folder.path() / "run");
        options.engine = engine;
        options.faults = true;
        options.faultsLibrary = library;
        options.faultRate = rate;
        const CaptureChaosRunResult result = runCaptureChaos(options);
        SCOPED_TRACE(describe(result));
        std::istringstream lines(CaptureTestSupport::fileContents(noted));
        // (An empty line: a launch run without faults.)
        int faulted = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            ++faulted;
            EXPECT_EQ(std::strtod(line.c_str(), nullptr), rate) << line;
        }
        EXPECT_GE(faulted, 1);
    }
}

}  // namespace
