// The storage-fault library, preloaded into the probe: which operations it
// fails and how, that it never touches a file outside its root, that a seed
// gives the same faults again, the skipped operations, and what each fault
// becomes at the spool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/TemporaryDirectory.h"
#include "tests/tools/chaos/faults/ChaosChild.h"
#include "tests/tools/chaos/faults/ChaosSpoolFiles.h"

namespace CaptureChaosFaultsTesting {
namespace {

namespace fs = std::filesystem;
using Settings = std::map<std::string, std::string>;

struct LoggedFault {
    std::string op;
    int error = 0;
    std::string path;
};

std::vector<LoggedFault> readFaultLog(const fs::path& path) {
    std::vector<LoggedFault> faults;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        uint64_t mono = 0;
        LoggedFault fault;
        fields >> mono >> fault.op >> fault.error >> fault.path;
        EXPECT_FALSE(fields.fail()) << "fault log line \"" << line << "\"";
        EXPECT_GT(mono, 0u);
        faults.push_back(fault);
    }
    return faults;
}

// The probe's lines; it must exit 0.
std::vector<std::string> runProbe(const std::vector<std::string>& arguments, const Settings& settings) {
    ChaosChild child(CAPTURE_CHAOS_FAULTS_PROBE, arguments, settings, CAPTURE_CHAOS_FAULTS_LIBRARY);
    auto lines = child.readAll();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
    return lines;
}

class CaptureChaosFaultsTests : public ::testing::Test {
protected:
    CaptureTestSupport::TemporaryDirectory directory{"chaos-faults"};
    fs::path root() const { return directory.path() / "root"; }
    fs::path log() const { return directory.path() / "faults.log"; }
    void SetUp() override {
        fs::create_directories(root());
        fs::create_directories(directory.path() / "outside");
    }
    Settings settings(const std::string& kinds, const std::string& rate = "1", const std::string& skip = "0",
                      const std::string& seed = "11") const {
        return {{"CAPTURE_CHAOS_FAULT_ROOT", root().string()}, {"CAPTURE_CHAOS_FAULT_KINDS", kinds},
                {"CAPTURE_CHAOS_FAULT_RATE", rate},           {"CAPTURE_CHAOS_FAULT_SKIP", skip},
                {"CAPTURE_CHAOS_FAULT_SEED", seed},           {"CAPTURE_CHAOS_FAULT_LOG", log().string()}};
    }
};

struct OpResult {
    std::string op;
    bool ok = false;
    long value = 0;  // bytes (ok) or errno
};

std::vector<OpResult> parseOps(const std::vector<std::string>& lines) {
    std::vector<OpResult> results;
    for (const auto& line : lines) {
        std::istringstream fields(line);
        OpResult r;
        std::string outcome;
        fields >> r.op >> outcome >> r.value;
        r.ok = outcome == "ok";
        results.push_back(r);
    }
    return results;
}

// Per kind, what each of the probe's operations on a file under the root
// answers with every eligible operation drawn to fail.
TEST_F(CaptureChaosFaultsTests, EachKindFailsItsOwnOperationsUnderTheRootOnly) {
    struct Case {
        std::string kinds;
        std::set<std::string> failing;
    };
    const std::set<std::string> writes{"write", "pwrite", "writev"};
    const std::set<std::string> syncs{"fsync", "fdatasync"};
    const std::set<std::string> renames{"rename", "renameat", "renameat2"};
    const std::vector<Case> cases{
        {"enospc", writes},
        {"fsync", syncs},
        {"rename", renames},
        {"enospc,fsync,rename", {"write", "pwrite", "writev", "fsync", "fdatasync", "rename", "renameat", "renameat2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kinds);
        fs::remove(log());
        const auto inside = parseOps(runProbe({"ops", (root() / "file").string()}, settings(c.kinds)));
        ASSERT_EQ(inside.size(), 8u);
        std::vector<std::string> expectedLog;
        bool shortWritten = false;
        for (const auto& r : inside) {
            SCOPED_TRACE(r.op);
            const long full = r.op == "write" || r.op == "pwrite" || r.op == "writev" ? 64 : 0;
            if (!c.failing.count(r.op)) {
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.value, full);
                continue;
            }
            if (writes.count(r.op)) {
                // ENOSPC at once, or a short write and ENOSPC at the next write.
                if (r.ok) {
                    EXPECT_FALSE(shortWritten) << "two short writes in a row";
                    EXPECT_GT(r.value, 0);
                    EXPECT_LT(r.value, 64);
                    shortWritten = true;
                    continue;
                }
                EXPECT_EQ(r.value, ENOSPC);
                shortWritten = false;
            } else if (syncs.count(r.op)) {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.value, EIO);
            } else {
                EXPECT_FALSE(r.ok);
                EXPECT_THAT(r.value, ::testing::AnyOf(EIO, ENOSPC));
            }
            expectedLog.push_back(r.op + " " + std::to_string(r.value));
        }
        EXPECT_FALSE(shortWritten) << "a short write not followed by ENOSPC";
        std::vector<std::string> logged;
        for (const auto& fault : readFaultLog(log())) {
            logged.push_back(fault.op + " " + std::to_string(fault.error));
            EXPECT_EQ(fs::path(fault.path).parent_path(), fs::canonical(root()));
        }
        EXPECT_EQ(logged, expectedLog);

        // The same operations beside the root are never failed.
        fs::remove(log());
        for (const auto& r : parseOps(runProbe({"ops", (directory.path() / "outside" / "file").string()}, settings(c.kinds)))) {
            SCOPED_TRACE(r.op + " outside");
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.value, r.op == "write" || r.op == "pwrite" || r.op == "writev" ? 64 : 0);
        }
        EXPECT_TRUE(readFaultLog(log()).empty());
    }
}

TEST_F(CaptureChaosFaultsTests, AbsentRootOrZeroRateInjectsNothing) {
    Settings noRoot = settings("enospc,fsync,rename");
    noRoot.erase("CAPTURE_CHAOS_FAULT_ROOT");
    Settings zeroRate = settings("enospc,fsync,rename", "0");
    for (const auto& s : {noRoot, zeroRate}) {
        for (const auto& r : parseOps(runProbe({"ops", (root() / "file").string()}, s))) {
            SCOPED_TRACE(r.op);
            EXPECT_TRUE(r.ok);
        }
    }
    EXPECT_TRUE(readFaultLog(log()).empty());
}

// The log is written only as a file of its own: one the library makes is
// 0600; a symbolic or a hard link planted under its name is not written
// through, and the library then stays off (faults it could not report
// would pass for none).
TEST_F(CaptureChaosFaultsTests, AFaultLogThatIsALinkIsNotWrittenAndTheLibraryStaysOff) {
    const fs::path victim = directory.path() / "outside" / "victim.txt";
    for (const char* planted : {"a symbolic link", "a hard link"}) {
        SCOPED_TRACE(planted);
        fs::remove(log());
        std::ofstream(victim) << "not the library's\n";
        if (std::string(planted) == "a symbolic link") {
            fs::create_symlink(victim, log());
        } else {
            fs::create_hard_link(victim, log());
        }
        const auto results = parseOps(runProbe({"ops", (root() / "file").string()}, settings("enospc,fsync,rename")));
        for (const auto& r : results) {
            SCOPED_TRACE(r.op);
            EXPECT_TRUE(r.ok) << "a fault with no log to report it";
        }
        std::ifstream in(victim);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "not the library's\n");
    }
    fs::remove(log());
    runProbe({"ops", (root() / "file").string()}, settings("fsync"));
    EXPECT_EQ(readFaultLog(log()).size(), 2u);
    EXPECT_EQ(fs::status(log()).permissions(), fs::perms(0600));
}

// The root is compared as a resolved path: named through a symbolic link,
// or not made yet when the program starts (a first launch makes its
// folders), its files are still found.
TEST_F(CaptureChaosFaultsTests, ARootNamedThroughALinkOrMadeAfterTheStartIsFound) {
    fs::create_symlink(root(), directory.path() / "link");
    struct Case {
        std::string name;
        fs::path givenRoot;
        fs::path spool;
    };
    const std::vector<Case> cases{
        {"through a link", directory.path() / "link", root() / "linked" / "capture.spool"},
        {"made after the start", root() / "later" / "spool", root() / "later" / "spool" / "capture.spool"},
        {"relative with dots", fs::relative(root(), fs::current_path()) / "." / ".." / "root",
         root() / "dotted" / "capture.spool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings("enospc");
        s["CAPTURE_CHAOS_FAULT_ROOT"] = c.givenRoot.string();
        EXPECT_EQ(runProbe({"spool-write", c.spool.string(), "1", "append"}, s), std::vector<std::string>{"append 1 diskFull"});
    }
}

// A descriptor number the program closed without the library seeing it
// (through stdio) and that now names a file outside the root is not faulted.
TEST_F(CaptureChaosFaultsTests, ADescriptorNumberReusedOutsideTheRootIsNotFaulted) {
    const auto lines = runProbe({"stale", (root() / "file").string(), (directory.path() / "outside" / "other").string()},
                                settings("enospc,fsync,rename"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "reused 1");  // the test shows nothing unless the number came back
    EXPECT_EQ(lines[1], "stale-write ok 3");
    EXPECT_EQ(lines[2], "stale-fsync ok 0");
    EXPECT_TRUE(readFaultLog(log()).empty());
}

TEST_F(CaptureChaosFaultsTests, TheFirstSkippedEligibleOperationsNeverFail) {
    struct Case {
        std::string skip;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"0", "first-failure 0 28"},
                                           {"1", "first-failure 1 28"},
                                           {"17", "first-failure 17 28"},
                                           {"60", "first-failure none"}}) {
        SCOPED_TRACE(c.skip);
        const fs::path file = root() / ("skip-" + c.skip);
        EXPECT_EQ(runProbe({"writes", file.string(), "50"}, settings("enospc", "1", c.skip)),
                  std::vector<std::string>{c.expected});
    }
}

// The same seed draws the same faults for the same operations; another
// seed draws others.
TEST_F(CaptureChaosFaultsTests, TheSeedReproducesTheFaults) {
    auto run = [&](const std::string& name, const std::string& seed) {
        fs::remove(log());
        const auto lines = runProbe({"soak", (root() / name / "capture.spool").string(), "5", "65536", "150"},
                                    settings("enospc,fsync,rename", "0.05", "0", seed));
        std::vector<std::string> faults;
        for (const auto& fault : readFaultLog(log())) faults.push_back(fault.op + " " + std::to_string(fault.error));
        return std::pair(lines, faults);
    };
    const auto first = run("a", "42");
    const auto again = run("b", "42");
    const auto other = run("c", "43");
    EXPECT_EQ(first, again);
    EXPECT_FALSE(first.second.empty());
    EXPECT_NE(first.second, other.second);
}

// Each fault reaches the spool as its error; what the spool had kept before
// loads unchanged afterwards, the failed write's bytes cut away again.
TEST_F(CaptureChaosFaultsTests, EachFaultReachesTheSpoolAsItsErrorAndLeavesTheFileWhole) {
    struct Case {
        std::string kinds;
        std::string mode;  // an audio append is forced to disk in batches, a gap at once
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{"enospc", "append", "diskFull"},
                                           {"enospc", "gap", "diskFull"},
                                           {"fsync", "gap", "storageUnavailable"}}) {
        SCOPED_TRACE(c.kinds + " " + c.mode);
        const fs::path spoolPath = root() / (c.kinds + "-" + c.mode) / "capture.spool";
        const auto clean = runProbe({"spool-write", spoolPath.string(), "3", c.mode}, {});
        ASSERT_EQ(clean, (std::vector<std::string>{c.mode + " 1 ok", c.mode + " 2 ok", c.mode + " 3 ok"}));
        const auto sizeBefore = fs::file_size(spoolPath);
        fs::remove(log());
        const auto faulted = runProbe({"spool-write", spoolPath.string(), "4", c.mode}, settings(c.kinds));
        EXPECT_EQ(faulted, (std::vector<std::string>{c.mode + " 1 ok", c.mode + " 2 ok", c.mode + " 3 ok",
                                                     c.mode + " 4 " + c.error}));
        EXPECT_FALSE(readFaultLog(log()).empty());
        EXPECT_EQ(fs::file_size(spoolPath), sizeBefore);
        ChaosSpool reloaded(spoolPath, CaptureEncryptedSpool::defaultMaxBytes);
        if (c.mode == "append") {
            const auto pending = reloaded.spool->pending(kSession, kSources[0]);
            ASSERT_EQ(pending.size(), 3u);
            for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(pending[static_cast<size_t>(i)], chaosRecord(kSources[0], i + 1));
        } else {
            EXPECT_EQ(reloaded.spool->gaps(kSession), std::vector<CaptureSessionGap>{chaosGap(kSources[0], 1, 3)});
        }
    }
}

TEST_F(CaptureChaosFaultsTests, AFailedRenameLeavesTheOldFileAndReachesTheStorageAsItsError) {
    const fs::path spoolPath = root() / "capture.spool";
    ASSERT_EQ(runProbe({"spool-write", spoolPath.string(), "2", "append"}, {}),
              (std::vector<std::string>{"append 1 ok", "append 2 ok"}));
    const auto sizeBefore = fs::file_size(spoolPath);
    for (const std::string seed : {"1", "2", "3", "4", "5", "6"}) {
        SCOPED_TRACE(seed);
        fs::remove(log());
        const auto lines = runProbe({"spool-replace", spoolPath.string()}, settings("rename", "1", "0", seed));
        const auto faults = readFaultLog(log());
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].op, "rename");
        EXPECT_EQ(lines, std::vector<std::string>{faults[0].error == ENOSPC ? "replace diskFull" : "replace storageUnavailable"});
        EXPECT_EQ(fs::file_size(spoolPath), sizeBefore);
        EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1) << "a temporary file was left";
    }
    EXPECT_EQ(ChaosSpool(spoolPath, CaptureEncryptedSpool::defaultMaxBytes).spool->pending(kSession, kSources[0]).size(), 2u);
}

// A forced write of the directory that fails once the change is in place
// (the rename done, a new file holding its first frames) does not fail the
// operation: the caller would take a changed file for the old one, and a
// relaunch would find done what it was told had failed.
TEST_F(CaptureChaosFaultsTests, AFailedDirectorySyncAfterTheChangeIsInPlaceDoesNotFailIt) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string skip;  // the eligible operations before the directory's forced write
        std::string expected;
    };
    const fs::path replaced = root() / "replaced" / "capture.spool";
    const fs::path created = root() / "created" / "capture.spool";
    const std::vector<Case> cases{
        // write, fsync and rename of the temporary file, then the directory
        {"whole replacement", {"spool-replace", replaced.string()}, "3", "replace ok"},
        // the first frames' write, then the new file's directory
        {"first append of a new file", {"spool-write", created.string(), "1", "append"}, "1", "append 1 ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log());
        EXPECT_EQ(runProbe(c.arguments, settings("fsync", "1", c.skip)), std::vector<std::string>{c.expected});
        const auto faults = readFaultLog(log());
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].op, "fsync");
        EXPECT_TRUE(fs::is_directory(faults[0].path)) << faults[0].path << " is the directory's forced write";
    }
    EXPECT_EQ(fs::file_size(replaced), 4096u);
    const auto pending = ChaosSpool(created, CaptureEncryptedSpool::defaultMaxBytes).spool->pending(kSession, kSources[0]);
    EXPECT_EQ(pending, std::vector<CaptureSpoolRecord>{chaosRecord(kSources[0], 1)});
}

}  // namespace
}  // namespace CaptureChaosFaultsTesting
