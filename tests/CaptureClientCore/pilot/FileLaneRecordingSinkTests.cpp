/*
 * Exercises the sink that writes a recording session to disk, using real temporary folders. The
 * order of calls matters: prepare claims a new folder, create and append fail before it, and close
 * ends appending. create refuses a name that exists, while append extends a file over several
 * calls. Failures come in two types, LaneRecorderFailure for conditions the sink names itself and
 * std::system_error for errors of the platform, and the tests keep them apart. Sealed records show
 * that a file still opens after a failed append.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "CaptureClientCore/pilot/LaneRecordingSink.h"
#include "PilotTestSupport.h"
#include "foundation/Crypto.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CaptureClientCore;
using namespace PilotTesting;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // lstat reports on a link itself, so a link standing in for a folder or file would not pass
    // with the mode of its target.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so an unexpected special bit also fails the comparison.
    return info.st_mode & 07777;
}

// Runs the action and returns the case of the failure it throws. Only LaneRecorderFailure is
// caught: a std::system_error passes through and fails the test, so a platform error cannot be
// mistaken for an expected case.
LaneRecorderFailure::Case failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const LaneRecorderFailure& failure) {
        return failure.failureCase();
    }
    ADD_FAILURE() << "no LaneRecorderFailure";
    // The function has to return something, but the failure is already recorded, so the test fails
    // even where write was the expected case.
    return LaneRecorderFailure::Case::write;
}

TEST(FileLaneRecordingSinkTests, PrepareMakesPrivateFoldersAndSkipsTakenNames) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-sink");
    const fs::path root = temp.path() / "a" / "recordings";
    FileLaneRecordingSink first(root, "S");
    EXPECT_EQ(first.prepare(), root / "S");
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "S"), 0700u);
    EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
    // Where the file system keeps extended attributes, both carry the exclusion.
    if (::setxattr(temp.path().c_str(), "user.pilot-probe", "1", 1, 0) == 0) {
        EXPECT_TRUE(FileLaneRecordingSink::isExcludedFromBackup(root));
        EXPECT_TRUE(FileLaneRecordingSink::isExcludedFromBackup(root / "S"));
    }
    // S exists from the first prepare and S-2 is made by hand. Even an empty folder counts as
    // taken, so the search goes on to S-3.
    fs::create_directory(root / "S-2");
    FileLaneRecordingSink third(root, "S");
    EXPECT_EQ(third.prepare(), root / "S-3");
    EXPECT_EQ(third.directory(), root / "S-3");
}

TEST(FileLaneRecordingSinkTests, AllHundredNamesTakenFailsWithDirectory) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-sink");
    fs::create_directory(temp.path() / "S");
    // S and S-2 to S-100 make 100 taken names, with no S-1 among them. The sink has to give up
    // there and not go on to S-101.
    for (int n = 2; n <= 100; ++n) fs::create_directory(temp.path() / ("S-" + std::to_string(n)));
    FileLaneRecordingSink sink(temp.path(), "S");
    EXPECT_EQ(failureOf([&] { sink.prepare(); }), LaneRecorderFailure::Case::directory);
    EXPECT_FALSE(sink.directory());
    EXPECT_FALSE(fs::exists(temp.path() / "S-101"));
}

// The session id is a path component: anything but a plain name is refused
// before the disk is touched.
TEST(FileLaneRecordingSinkTests, UnsafeSessionIdsNeverNameAFolder) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-sink");
    const fs::path root = temp.path() / "root";
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../escape", "a/b", "caf\xc3\xa9", "with space", std::string(129, 'a')}) {
        FileLaneRecordingSink sink(root, id);
        EXPECT_EQ(failureOf([&] { sink.prepare(); }), LaneRecorderFailure::Case::directory) << id;
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(temp.path() / "escape"));
}

TEST(FileLaneRecordingSinkTests, FilesAreExclusiveOwnerOnlyAndAppendOnly) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-sink");
    FileLaneRecordingSink sink(temp.path(), "S");
    // No folder has been claimed yet, so both calls fail as directory. The refusals after prepare
    // further down are reported as write.
    EXPECT_EQ(failureOf([&] { sink.create("manifest.json", bytesOf("x")); }), LaneRecorderFailure::Case::directory);
    EXPECT_EQ(failureOf([&] { sink.append(bytesOf("x"), "events.rec"); }), LaneRecorderFailure::Case::directory);
    const fs::path folder = sink.prepare();

    sink.create("manifest.json", bytesOf("{}"));
    EXPECT_EQ(failureOf([&] { sink.create("manifest.json", bytesOf("other")); }), LaneRecorderFailure::Case::write);
    EXPECT_EQ(textOf(readFile(folder / "manifest.json")), "{}");
    EXPECT_EQ(modeOf(folder / "manifest.json"), 0600u);

    sink.append(bytesOf("ab"), "events.rec");
    sink.append(bytesOf("cd"), "events.rec");
    EXPECT_EQ(modeOf(folder / "events.rec"), 0600u);
    EXPECT_EQ(textOf(readFile(folder / "events.rec")), "abcd");

    // Closing twice is allowed. An append after that is refused and does not reopen the file.
    sink.close();
    sink.close();
    EXPECT_EQ(failureOf([&] { sink.append(bytesOf("ef"), "events.rec"); }), LaneRecorderFailure::Case::write);
    EXPECT_EQ(textOf(readFile(folder / "events.rec")), "abcd");
}

// Holds the process's file-size limit at `bytes` (writes past it are cut
// short, then fail with EFBIG instead of raising SIGXFSZ) for its lifetime.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The signal is ignored before the limit drops, because its default action ends the
        // process.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
        rlimit limited = previous_;
        // Only the soft limit changes. An unprivileged process cannot raise a lowered hard limit
        // again, and the destructor has to restore the old values.
        limited.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    // Undoes the steps in reverse order, so SIGXFSZ stays ignored for as long as the low limit
    // holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// An append the file system cuts short leaves no part of its record behind:
// the next record (such as the recorder's closing "recorderError") follows
// the last complete one, and every complete record can still be opened.
TEST(FileLaneRecordingSinkTests, AnAppendCutShortLeavesTheFileAsItWas) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-sink");
    FileLaneRecordingSink sink(temp.path(), "S");
    const fs::path folder = sink.prepare();
    const auto key = CaptureFoundation::crypto::randomBytes(32);
    using LaneRecordingFormat::File;
    const auto first = LaneRecordingFormat::sealRecord(File::events, 0, bytesOf("{\"n\":0}"), {}, key);
    sink.append(first, "events.rec");

    // The 4096-byte payload makes this record longer than the 100 bytes left under the limit
    // below, so its write can begin but not finish.
    const auto large = LaneRecordingFormat::sealRecord(File::events, 1, bytesOf("{\"n\":1}"),
                                                       std::vector<uint8_t>(4096, 7), key);
    {
        // The limit applies to the whole process, so this block ends it before the file is read
        // and the next record is appended.
        FileSizeLimit limit(first.size() + 100);
        EXPECT_THROW(sink.append(large, "events.rec"), std::system_error);
    }
    EXPECT_EQ(readFile(folder / "events.rec"), first);

    // The failed record's index was never used: the next record takes it.
    const auto closing = LaneRecordingFormat::sealRecord(File::events, 1, bytesOf("{\"n\":2}"), {}, key);
    sink.append(closing, "events.rec");
    // Starts at a value other than 0, so the check for 0 below proves that openRecords set it.
    size_t torn = 99;
    const auto opened = LaneRecordingFormat::openRecords(readFile(folder / "events.rec"), File::events, key, &torn);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(textOf(opened[1].header), "{\"n\":2}");
    EXPECT_EQ(torn, 0u);
}

TEST(FileLaneRecordingSinkTests, ASymlinkPlantedInTheFolderIsNotFollowed) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-sink");
    FileLaneRecordingSink sink(temp.path() / "root", "S");
    const fs::path folder = sink.prepare();
    const fs::path target = temp.path() / "target";
    // The link dangles, since nothing exists at the target. An open that followed it and created
    // the file would make the target appear, which the last check rules out.
    fs::create_symlink(target, folder / "mic.rec");
    EXPECT_EQ(failureOf([&] { sink.append(bytesOf("pcm"), "mic.rec"); }), LaneRecorderFailure::Case::write);
    EXPECT_FALSE(fs::exists(target));
}

TEST(FileLaneRecordingSinkTests, RootThatIsAFileIsAPlatformError) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-sink");
    { std::ofstream(temp.path() / "file") << "x"; }
    FileLaneRecordingSink sink(temp.path() / "file", "S");
    // This is not turned into a LaneRecorderFailure, unlike a refused session id or a full set of
    // names, so a caller of prepare has to expect both types.
    EXPECT_THROW(sink.prepare(), std::system_error);
    EXPECT_FALSE(sink.directory());
}

// Tries the naming rule by itself, without a disk. Only the exact names "." and ".." are refused
// for their dots, so "..." passes, and 128 characters is the longest name accepted.
TEST(FileLaneRecordingSinkTests, SafeFolderNames) {
    EXPECT_FALSE(isSafeLaneRecordingFolderName(""));
    EXPECT_FALSE(isSafeLaneRecordingFolderName("."));
    EXPECT_FALSE(isSafeLaneRecordingFolderName(".."));
    EXPECT_TRUE(isSafeLaneRecordingFolderName("..."));
    EXPECT_TRUE(isSafeLaneRecordingFolderName("Ab-9_x.y"));
    EXPECT_TRUE(isSafeLaneRecordingFolderName(std::string(128, 'a')));
    EXPECT_FALSE(isSafeLaneRecordingFolderName(std::string(129, 'a')));
    EXPECT_FALSE(isSafeLaneRecordingFolderName("a/b"));
    EXPECT_FALSE(isSafeLaneRecordingFolderName("a b"));
    EXPECT_FALSE(isSafeLaneRecordingFolderName("caf\xc3\xa9"));
}

}  // namespace
