/*
 * Exercises a log that appends one timestamped line per record call and moves the current file
 * aside when the next line would exceed a byte limit. The formatting functions are tested on their
 * own; the fixture then runs real records in a temporary directory with a clock fixed at one
 * instant, so line texts and file sizes are exact. Construction leaves the disk alone: the first
 * record creates the directories, checks that they are private and measures a file that is already
 * there. The remaining tests cover refused locations and concurrent callers.
 */
#include "CaptureClientCore/bridge/MeetingObserverHostLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ManualCaptureClock.h"
#include "tests/support/TemporaryDirectory.h"

namespace CaptureClientCore {
namespace {

using CaptureTestSupport::ManualCaptureClock;
using CaptureTestSupport::TemporaryDirectory;

// 2026-03-05T14:07:09.042Z
constexpr int64_t kMarch5 = 1772719629042;

// Binary mode keeps the byte count equal to the size on disk. A file that cannot be opened gives
// an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// lstat looks at the path itself, so a symbolic link would not pass under its target's mode. The
// mask drops the file type bits and keeps the permissions plus setuid, setgid and sticky, so an
// unexpected special bit also fails the comparison. If lstat fails, the zeroed struct yields mode
// 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class MeetingObserverHostLogTests : public testing::Test {
protected:
    // Three levels below the temporary root, none of which exists at first, so a test can see
    // whether the parents are created as well.
    std::filesystem::path logDirectory() const { return temporary.path() / "a" / "b" / "dev"; }
    std::shared_ptr<MeetingObserverHostLog> makeLog(int64_t byteLimit = MeetingObserverHostLog::defaultByteLimit) {
        return std::make_shared<MeetingObserverHostLog>(logDirectory(), byteLimit, clock);
    }

    TemporaryDirectory temporary{"host-log"};
    // No test moves this clock, so each line of the fixture's logs starts with the same 24-byte
    // timestamp, on which the size arithmetic below relies.
    std::shared_ptr<ManualCaptureClock> clock = std::make_shared<ManualCaptureClock>(kMarch5);
};

// Times before 1970 must round down to the earlier second: -1 ms is second -1 plus 999 ms, hence
// 23:59:59.999. The last case is a leap day in a century year that is divisible by 400.
TEST(MeetingObserverHostLogFormatTests, TimestampsAreUtcWithMilliseconds) {
    const std::vector<std::pair<int64_t, std::string>> cases{
        {kMarch5, "2026-03-05T14:07:09.042Z"},
        {0, "1970-01-01T00:00:00.000Z"},
        {999, "1970-01-01T00:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1772668800000, "2026-03-05T00:00:00.000Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(MeetingObserverHostLog::timestamp(ms), text) << ms;
    }
}

// An empty detail also drops the space before it, so the line ends directly after the event. The
// newline belongs to the returned text.
TEST(MeetingObserverHostLogFormatTests, LinesJoinTimestampEventAndDetail) {
    EXPECT_EQ(MeetingObserverHostLog::line(kMarch5, "connect", "attempt=1 outcome=connected"),
              "2026-03-05T14:07:09.042Z connect attempt=1 outcome=connected\n");
    EXPECT_EQ(MeetingObserverHostLog::line(kMarch5, "host_start", ""), "2026-03-05T14:07:09.042Z host_start\n");
}

// A trailing slash does not count as an empty last component: "/a/b/" gives "b". The root has no
// component to keep and stays "/".
TEST(MeetingObserverHostLogFormatTests, MaskedPathKeepsOnlyTheLastComponent) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Users/x/Library/bridge.sock", "bridge.sock"},
        {"bridge.json", "bridge.json"},
        {"/a/b/", "b"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& [path, masked] : cases) EXPECT_EQ(MeetingObserverHostLog::maskedPath(path), masked) << path;
}

TEST_F(MeetingObserverHostLogTests, CreatesMissingDirectoriesPrivatelyAndWritesTheLine) {
    auto log = makeLog();
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "a")) << "construction touches nothing";
    log->record("exit", "reason=unauthorized_origin");
    EXPECT_EQ(readFile(log->fileURL()), "2026-03-05T14:07:09.042Z exit reason=unauthorized_origin\n");
    // The parents that record had to create must be owner-only too, not just the innermost
    // directory.
    EXPECT_EQ(modeOf(temporary.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(temporary.path() / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(logDirectory()), 0700u);
    EXPECT_EQ(modeOf(log->fileURL()), 0600u);
}

TEST_F(MeetingObserverHostLogTests, AByteLimitBelow1024CountsAs1024) {
    auto log = makeLog(100);
    EXPECT_EQ(log->byteLimit(), 1024);
    const std::string detail(40, 'x');
    // Each line is 24 + 1 + 5 + 1 + 40 + 1 = 72 bytes: 14 lines fit in 1024.
    for (int i = 0; i < 14; ++i) log->record("event", detail);
    EXPECT_FALSE(std::filesystem::exists(log->rotatedFileURL()));
    // The 14 lines fill 1008 bytes and a 15th would make 1080, so the full file is moved aside
    // before the write and the new line starts a file of its own.
    log->record("event", detail);
    EXPECT_EQ(std::filesystem::file_size(log->rotatedFileURL()), 14u * 72u);
    EXPECT_EQ(std::filesystem::file_size(log->fileURL()), 72u);
}

TEST_F(MeetingObserverHostLogTests, AnExistingFileIsMeasuredByTheFirstRecord) {
    std::filesystem::create_directories(logDirectory());
    // create_directories applies the umask and may leave group or other bits set. The log refuses
    // such a directory, so the mode is narrowed to 0700 first.
    std::filesystem::permissions(logDirectory(), std::filesystem::perms::owner_all);
    // The file is 44 bytes short of the limit, so a 60-byte line would pass it by 16. The rotation
    // expected below can happen only if the first record took the size from disk instead of
    // starting at zero.
    const std::string existing(MeetingObserverHostLog::defaultByteLimit - 44, 'e');
    std::ofstream(logDirectory() / "host.log", std::ios::binary) << existing;
    // An earlier rotated file is in the way on purpose: the rotation has to replace it, not append
    // to it or give up.
    std::ofstream(logDirectory() / "host.log.1", std::ios::binary) << "older";

    auto log = makeLog();
    const std::string detail(60 - 24 - 1 - 5 - 1 - 1, 'd');  // a 60-byte line
    log->record("event", detail);
    EXPECT_EQ(readFile(log->rotatedFileURL()), existing);
    EXPECT_EQ(readFile(log->fileURL()).size(), 60u);
}

// The limit decides when to rotate, not how long a line may be. The 31 bytes of "first" are moved
// aside, and the 2030-byte line is then written whole although it exceeds 1024.
TEST_F(MeetingObserverHostLogTests, ALineLongerThanTheLimitStillGoesIntoAFreshFile) {
    auto log = makeLog(1024);
    log->record("first", "");
    log->record("big", std::string(2000, 'b'));
    EXPECT_EQ(readFile(log->rotatedFileURL()), "2026-03-05T14:07:09.042Z first\n");
    EXPECT_EQ(readFile(log->fileURL()).size(), 24u + 1 + 3 + 1 + 2000 + 1);
}

TEST_F(MeetingObserverHostLogTests, NothingIsWrittenIntoADirectoryThatIsNotPrivate) {
    struct Case {
        const char* name;
        // Sets up whatever stands at the log directory's path before the log object exists.
        std::function<void(const std::filesystem::path&)> prepare;
    };
    const std::vector<Case> cases{
        {"mode 0755", [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir);
             // The mode is set with chmod because create_directories is subject to the umask and
             // might not produce the bits the case needs.
             chmod(dir.c_str(), 0755);
         }},
        {"mode 0701", [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir);
             // One search bit for others, without read or write, is already enough for a refusal.
             chmod(dir.c_str(), 0701);
         }},
        {"another owner", [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir);
             chmod(dir.c_str(), 0700);
             // Gives the directory to a user other than the effective one and leaves the group
             // unchanged (-1). Changing an owner normally requires root, so without that privilege
             // the expectation fails with the message.
             EXPECT_EQ(chown(dir.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0) << "cannot chown";
         }},
        {"symbolic link to a private directory", [](const std::filesystem::path& dir) {
             const auto real = dir.parent_path() / "real";
             std::filesystem::create_directories(real);
             // The link's target would be acceptable by itself, private and owned by the caller,
             // so a refusal can come only from the link in the last component.
             chmod(real.c_str(), 0700);
             std::filesystem::create_directory_symlink(real, dir);
         }},
        {"a file", [](const std::filesystem::path& dir) {
             std::filesystem::create_directories(dir.parent_path());
             std::ofstream(dir) << "x";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root because prepare leaves a directory, link or file named "dev"
        // behind.
        TemporaryDirectory root("host-log-refused");
        const auto dir = root.path() / "dev";
        c.prepare(dir);
        MeetingObserverHostLog log(dir, MeetingObserverHostLog::defaultByteLimit, clock);
        log.record("event", "detail");
        std::error_code ignored;
        // Matters for the link case, where a write through the link would end up in "real". In the
        // other cases that path does not exist.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root.path() / "real" / "host.log"), ignored));
        // The direct look inside is limited to real directories: the link case was checked through
        // its target above, and a plain file has nothing beneath it.
        if (std::filesystem::is_directory(dir, ignored) && !std::filesystem::is_symlink(dir, ignored)) {
            EXPECT_FALSE(std::filesystem::exists(dir / "host.log"));
        }
    }
}

TEST_F(MeetingObserverHostLogTests, AHostLogThatIsASymbolicLinkIsNotFollowed) {
    std::filesystem::create_directories(logDirectory());
    // The directory itself has to qualify, otherwise the record would be refused for its mode and
    // the link would not be tested at all.
    std::filesystem::permissions(logDirectory(), std::filesystem::perms::owner_all);
    const auto target = temporary.path() / "elsewhere.txt";
    // The target exists and is empty, so even one byte written through the link would show up.
    std::ofstream(target) << "";
    std::filesystem::create_symlink(target, logDirectory() / "host.log");
    makeLog()->record("event", "detail");
    EXPECT_EQ(readFile(target), "");
}

TEST_F(MeetingObserverHostLogTests, RecordsFromManyThreadsStayWholeLines) {
    // The 200 lines of 44 or 45 bytes come to 8960, more than the two files of at most 4096 bytes
    // can hold. Rotation therefore happens more than once and drops early lines, which is why the
    // count below is just required to be positive.
    auto log = makeLog(4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i) log->record("event", "thread=" + std::to_string(t) + " n=" + std::to_string(i));
        });
    }
    // The threads use log by reference, so they must end before it goes away, and the files must
    // have stopped changing before they are read.
    for (auto& thread : threads) thread.join();
    const std::string text = readFile(log->rotatedFileURL()) + readFile(log->fileURL());
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // rfind with start 0 is a prefix test. Had two records been mixed, or one been split
        // across a rotation, some line would begin in the middle of a record.
        EXPECT_EQ(line.rfind("2026-03-05T14:07:09.042Z event thread=", 0), 0u) << line;
        ++count;
    }
    EXPECT_GT(count, 0);
    EXPECT_LE(std::filesystem::file_size(log->fileURL()), 4096u);
}

}  // namespace
}  // namespace CaptureClientCore
