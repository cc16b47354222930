/*
 * Checks the file-backed spool storage at two levels: directly, through its append, replace,
 * truncate and staged-replacement calls, and underneath a CaptureEncryptedSpool that is closed or
 * reopened over the same path. The file also defines its own versions of several C library file
 * calls, which forward to the real ones and add to a per-thread tally when counting is switched
 * on. The last test uses that tally to pin the cost of an append. The fixture gives each test a
 * path in a fresh temporary directory, so most tests compare the bytes, modes and directory
 * entries found there with exact values.
 */
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <filesystem>
#include <fstream>

#include "platform/keychain/FileKeychainStore.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

// The file-system calls of the thread that asks for them, counted where
// the storage makes them (these definitions come before the C library's).
namespace {

// Tally for one thread. Related calls share a counter: open and openat are both opens, the stat
// variants are all stats, and fsync and fdatasync are both forced writes.
struct FileSystemCalls {
    bool counting = false;
    int64_t opens = 0, writes = 0, closes = 0, stats = 0, accessChecks = 0, forcedWrites = 0, others = 0;
};
// Thread-local, so file calls made by other threads during a measurement do not disturb the
// numbers, and no lock is needed.
thread_local FileSystemCalls fileSystemCalls;

template <class Function>
Function realFunction(const char* name) {
    // RTLD_NEXT starts the search after the object that holds this code, so it finds the C
    // library's function. An ordinary lookup could return the wrapper itself and recurse without
    // end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The pointer to member picks which counter to raise. With counting off the call changes nothing,
// so the wrappers are invisible to the other tests.
void countCall(int64_t FileSystemCalls::*counter) {
    if (fileSystemCalls.counting) ++(fileSystemCalls.*counter);
}

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
    // The static is looked up on the first call and reused afterwards, so the cost of dlsym is
    // paid once per wrapped function.
    static const auto real = realFunction<int (*)(const char*, int, ...)>("open");
    countCall(&FileSystemCalls::opens);
    va_list arguments;
    va_start(arguments, flags);
    // The mode is an optional argument, read here when O_CREAT is set. Reading it when the caller
    // passed none would be undefined behaviour, so 0 is forwarded instead.
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    va_end(arguments);
    return real(path, flags, mode);
}
int openat(int directory, const char* path, int flags, ...) {
    static const auto real = realFunction<int (*)(int, const char*, int, ...)>("openat");
    countCall(&FileSystemCalls::opens);
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    va_end(arguments);
    return real(directory, path, flags, mode);
}
ssize_t write(int fd, const void* bytes, size_t size) {
    static const auto real = realFunction<ssize_t (*)(int, const void*, size_t)>("write");
    countCall(&FileSystemCalls::writes);
    return real(fd, bytes, size);
}
int close(int fd) {
    static const auto real = realFunction<int (*)(int)>("close");
    countCall(&FileSystemCalls::closes);
    return real(fd);
}
int fstat(int fd, struct stat* info) {
    static const auto real = realFunction<int (*)(int, struct stat*)>("fstat");
    countCall(&FileSystemCalls::stats);
    return real(fd, info);
}
int lstat(const char* path, struct stat* info) {
    static const auto real = realFunction<int (*)(const char*, struct stat*)>("lstat");
    countCall(&FileSystemCalls::stats);
    return real(path, info);
}
int stat(const char* path, struct stat* info) {
    static const auto real = realFunction<int (*)(const char*, struct stat*)>("stat");
    countCall(&FileSystemCalls::stats);
    return real(path, info);
}
int fstatat(int directory, const char* path, struct stat* info, int flags) {
    static const auto real = realFunction<int (*)(int, const char*, struct stat*, int)>("fstatat");
    countCall(&FileSystemCalls::stats);
    return real(directory, path, info, flags);
}
int faccessat(int directory, const char* path, int mode, int flags) {
    static const auto real = realFunction<int (*)(int, const char*, int, int)>("faccessat");
    countCall(&FileSystemCalls::accessChecks);
    return real(directory, path, mode, flags);
}
int fsync(int fd) {
    static const auto real = realFunction<int (*)(int)>("fsync");
    countCall(&FileSystemCalls::forcedWrites);
    return real(fd);
}
int fdatasync(int fd) {
    static const auto real = realFunction<int (*)(int)>("fdatasync");
    countCall(&FileSystemCalls::forcedWrites);
    return real(fd);
}
off_t lseek(int fd, off_t offset, int whence) {
    static const auto real = realFunction<off_t (*)(int, off_t, int)>("lseek");
    // A seek falls under others, which the cost test expects to stay at 0: an append must not have
    // to look for the end of the file first.
    countCall(&FileSystemCalls::others);
    return real(fd, offset, whence);
}
}

namespace {

using namespace CaptureSpoolTesting;
namespace fs = std::filesystem;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Uses lstat so that a link would be described itself, not its target. A failed call is reported
// with the path, and the zeroed struct then yields mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

std::vector<uint8_t> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileCaptureSpoolStorageTests : public ::testing::Test {
protected:
    CaptureTestSupport::TemporaryDirectory directory{"spool-storage"};
    // Two directory levels below the temporary one, neither of which exists yet, so a test can see
    // whether the storage creates the whole chain.
    fs::path path = directory.path() / "a" / "b" / "capture.spool";
};

TEST_F(FileCaptureSpoolStorageTests, AMissingFileIsEmptyAndNeedsNothing) {
    FileCaptureSpoolStorage storage(path);
    EXPECT_TRUE(storage.read().empty());
    EXPECT_EQ(storage.byteCount(), 0);
    EXPECT_NO_THROW(storage.remove());
    EXPECT_NO_THROW(storage.synchronize());
    // One sum covers all three counters: removing or synchronizing a file that does not exist must
    // not count as an operation.
    EXPECT_EQ(storage.appendOperationCount() + storage.synchronizationCount() + storage.replacementCount(), 0);
    EXPECT_FALSE(fs::exists(path.parent_path())) << "nothing is created by reading";
}

TEST_F(FileCaptureSpoolStorageTests, AppendCreatesPrivateDirectoriesAndFile) {
    FileCaptureSpoolStorage storage(path);
    storage.append(bytesOf("abc"));
    storage.append(bytesOf("def"));
    EXPECT_EQ(storage.read(), bytesOf("abcdef"));
    EXPECT_EQ(storage.byteCount(), 6);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    EXPECT_EQ(modeOf(path.parent_path().parent_path()), 0700u);
    EXPECT_EQ(storage.appendOperationCount(), 2);
    // append() forces its bytes out each time, so two appends give two synchronizations.
    // appendUnsynchronized(), in the next test, leaves that to a later synchronize().
    EXPECT_EQ(storage.synchronizationCount(), 2);
}

TEST_F(FileCaptureSpoolStorageTests, Counters) {
    FileCaptureSpoolStorage storage(path);
    storage.appendUnsynchronized(bytesOf("1"));
    storage.appendUnsynchronized(bytesOf("2"));
    storage.synchronize();
    EXPECT_EQ(storage.appendOperationCount(), 2);
    EXPECT_EQ(storage.synchronizationCount(), 1);
    EXPECT_EQ(storage.replacementCount(), 0);
    storage.replace(bytesOf("xyz"));
    EXPECT_EQ(storage.replacementCount(), 1);
    // The second synchronization comes from replace(), which forces its own data out. The append
    // count stays at 2 because a replacement is not counted as an append.
    EXPECT_EQ(storage.synchronizationCount(), 2);
}

TEST_F(FileCaptureSpoolStorageTests, ReplaceSwapsTheWholeFileAndLeavesNoTemporaryFile) {
    FileCaptureSpoolStorage storage(path);
    storage.append(bytesOf("old contents"));
    storage.replace(bytesOf("new"));
    EXPECT_EQ(fileBytes(path), bytesOf("new"));
    EXPECT_EQ(modeOf(path), 0600u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // Replacing with nothing leaves an existing file of 0 bytes, which is different from remove(),
    // after which no file is there.
    storage.replace({});
    EXPECT_EQ(storage.byteCount(), 0);
    EXPECT_TRUE(fs::exists(path));
    storage.remove();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileCaptureSpoolStorageTests, ASymbolicLinkIsNeverFollowed) {
    fs::create_directories(path.parent_path());
    const fs::path target = directory.path() / "elsewhere";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, path);
    FileCaptureSpoolStorage storage(path);
    using Case = CaptureSpoolError::Case;
    EXPECT_EQ(spoolErrorOf([&] { storage.read(); }), Case::storageUnavailable);
    EXPECT_EQ(spoolErrorOf([&] { storage.append(bytesOf("x")); }), Case::storageUnavailable);
    EXPECT_EQ(spoolErrorOf([&] { storage.synchronize(); }), Case::storageUnavailable);
    // Unlike the calls above, byteCount() reports 0 for a link instead of throwing, and it does
    // not give the size of the target.
    EXPECT_EQ(storage.byteCount(), 0);
    EXPECT_EQ(fileBytes(target), bytesOf("precious"));
    // A replacement puts a real file where the link was; the target stays.
    storage.replace(bytesOf("spool"));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(fileBytes(target), bytesOf("precious"));
}

TEST_F(FileCaptureSpoolStorageTests, NeverBesideTheKeychainStore) {
    fs::create_directories(path.parent_path());
    // An empty file with the keychain store's marker name is enough: its presence alone makes
    // append and replace refuse the directory, before a spool file is created.
    std::ofstream(path.parent_path() / std::string(CapturePlatform::FileKeychainStore::markerFileName)) << "";
    FileCaptureSpoolStorage storage(path);
    EXPECT_EQ(spoolErrorOf([&] { storage.append(bytesOf("x")); }), CaptureSpoolError::Case::storageUnavailable);
    EXPECT_EQ(spoolErrorOf([&] { storage.replace(bytesOf("x")); }), CaptureSpoolError::Case::storageUnavailable);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileCaptureSpoolStorageTests, OutOfSpaceIsDiskFull) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Each write to this Linux device fails with ENOSPC, which gives a real full-disk error
    // without filling a disk.
    FileCaptureSpoolStorage storage("/dev/full");
    EXPECT_EQ(spoolErrorOf([&] { storage.append(bytesOf("bytes")); }), CaptureSpoolError::Case::diskFull);
    // An append counts only once it has succeeded.
    EXPECT_EQ(storage.appendOperationCount(), 0);
    EXPECT_EQ(FileCaptureSpoolStorage::mapStorageError(ENOSPC), CaptureSpoolError::diskFull());
    EXPECT_EQ(FileCaptureSpoolStorage::mapStorageError(EDQUOT), CaptureSpoolError::diskFull());
    EXPECT_EQ(FileCaptureSpoolStorage::mapStorageError(EACCES), CaptureSpoolError::storageUnavailable());
}

// A write that stops part of the way (here at the file-size limit) leaves
// no torn bytes behind.
TEST_F(FileCaptureSpoolStorageTests, AFailedAppendCutsTheFileBack) {
    FileCaptureSpoolStorage storage(path);
    storage.append(bytesOf("0123456789"));
    struct sigaction ignore {};
    // Going over the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write returns an error that the storage can handle.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    struct rlimit limited = original;
    // The file already holds 10 bytes, so only 4 of the 100 appended below fit before the limit of
    // 14 stops the write.
    limited.rlim_cur = 14;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked later because the limit covers the whole process: it is
    // lifted first, so that reporting a failure is not itself subject to it.
    const auto result = spoolErrorOf([&] { storage.append(std::vector<uint8_t>(100, 'x')); });
    ::setrlimit(RLIMIT_FSIZE, &original);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(result, CaptureSpoolError::Case::storageUnavailable);
    EXPECT_EQ(fileBytes(path), bytesOf("0123456789"));
    EXPECT_EQ(storage.appendOperationCount(), 1);
    // Appending again shows that the file really ends at byte 10: leftovers of the failed write
    // would sit between the digits and these two letters.
    storage.append(bytesOf("ab"));
    EXPECT_EQ(fileBytes(path), bytesOf("0123456789ab"));
}

// A staged replacement: pieces go to a private temporary file beside the
// live one, the commit adds what the live file gained after the given
// offset and takes the live file's place; nothing is left behind.
TEST_F(FileCaptureSpoolStorageTests, AStagedReplacementCommitsWithWhatTheFileGainedMeanwhile) {
    FileCaptureSpoolStorage storage(path);
    storage.append(bytesOf("old-journal"));
    storage.beginReplacement();
    storage.appendToReplacement(bytesOf("NEW"));
    storage.appendToReplacement(bytesOf("-IMAGE"));
    // Counts the staged pieces alone: 3 bytes and then 6 make 9, whatever the live file holds.
    EXPECT_EQ(storage.replacementByteCount(), 9);
    std::vector<fs::path> temporaries;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        if (entry.path() != path) temporaries.push_back(entry.path());
    }
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_EQ(temporaries[0].filename().string().rfind(".capture.spool.replacement-", 0), 0u) << temporaries[0];
    EXPECT_EQ(modeOf(temporaries[0]), 0600u);
    EXPECT_EQ(fileBytes(path), bytesOf("old-journal")) << "the live file is untouched until the commit";

    // Arrives after the pieces were staged and goes to the live file. The commit has to carry it
    // over, or an acknowledgement written during a rewrite would be lost.
    storage.appendUnsynchronized(bytesOf("+ack"));
    // 11 is the length of "old-journal", the part the staged image stands for. Bytes from offset
    // 11 on, here "+ack", are copied behind the 9 staged bytes.
    storage.commitReplacement(11);
    EXPECT_EQ(fileBytes(path), bytesOf("NEW-IMAGE+ack"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(storage.replacementCount(), 1);
    EXPECT_EQ(storage.replacementByteCount(), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// An abandoned replacement, a commit whose live file lost bytes, and one a
// crash left behind change nothing of the live file and leave no file.
TEST_F(FileCaptureSpoolStorageTests, UnfinishedReplacementsLeaveTheLiveFileAndNoTemporary) {
    auto onlyTheLiveFile = [&] {
        return std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()) == 1;
    };
    FileCaptureSpoolStorage storage(path);
    storage.append(bytesOf("journal"));
    storage.beginReplacement();
    storage.appendToReplacement(bytesOf("image"));
    storage.abandonReplacement();
    EXPECT_TRUE(onlyTheLiveFile());
    // Once abandoned there is no open replacement, so a further piece is refused until
    // beginReplacement() is called again.
    EXPECT_THROW(storage.appendToReplacement(bytesOf("x")), CaptureSpoolError);

    storage.beginReplacement();
    storage.appendToReplacement(bytesOf("image"));
    // The live file has 7 bytes, fewer than the offset of 100, so the bytes gained since cannot be
    // worked out. The commit fails, keeps the live file and drops its temporary.
    EXPECT_EQ(spoolErrorOf([&] { storage.commitReplacement(100); }), CaptureSpoolError::Case::storageUnavailable);
    EXPECT_EQ(fileBytes(path), bytesOf("journal"));
    EXPECT_TRUE(onlyTheLiveFile());

    // What a crashed process leaves: its temporary, beside files that are not one.
    fs::remove(path);
    {
        std::ofstream(path.parent_path() / ".capture.spool.replacement-Ab12Cd") << "stale image";
        std::ofstream(path.parent_path() / ".capture.spool.replacement-toolongname") << "kept";
        std::ofstream(path.parent_path() / "other.spool") << "kept";
    }
    auto keys = FixedKeyProvider();
    // Constructing the spool is what triggers the load and its cleanup. The live file was removed
    // above, so strays must go even when there is no spool file to read.
    CaptureEncryptedSpool spool(std::make_shared<FileCaptureSpoolStorage>(path), keys,
                                std::make_shared<AESGCMCaptureSpoolCrypto>(), CaptureEncryptedSpool::defaultMaxBytes,
                                [] { return int64_t{0}; });
    EXPECT_FALSE(fs::exists(path.parent_path() / ".capture.spool.replacement-Ab12Cd"));
    // The ending must be exactly six characters long. A longer one is taken for somebody else's
    // file and kept.
    EXPECT_TRUE(fs::exists(path.parent_path() / ".capture.spool.replacement-toolongname"));
    EXPECT_TRUE(fs::exists(path.parent_path() / "other.spool"));
}

// The temporary of a whole replacement a crash left behind goes at load as
// a staged one does: only names this file's replace() makes, only regular
// files of its own directory; a link of that name and what it points at stay.
TEST_F(FileCaptureSpoolStorageTests, StrayWholeReplacementTemporariesAreRemovedAtLoad) {
    const fs::path dir = path.parent_path();
    const fs::path elsewhere = directory.path() / "elsewhere";
    fs::create_directories(dir);
    fs::create_directories(elsewhere / "a" / "b");
    {
        std::ofstream(dir / ".capture.spool.Xy9Z0a") << "stale image";
        std::ofstream(dir / ".capture.spool.abc") << "kept: not six characters";
        std::ofstream(dir / ".capture.spool.ab-cde") << "kept: not what mkstemp writes";
        std::ofstream(dir / ".other.spool.Xy9Z0a") << "kept: another file's";
        std::ofstream(elsewhere / "target") << "kept: a link's target";
        // The name matches, and so do the last two directories, but the root differs. The cleanup
        // must look in the spool's own directory only.
        std::ofstream(elsewhere / "a" / "b" / ".capture.spool.Qw3Er4") << "kept: another directory";
    }
    fs::create_symlink(elsewhere / "target", dir / ".capture.spool.Lnk123");
    // The name fits the pattern exactly, so only the check for a regular file keeps this
    // directory, and likewise the link above.
    fs::create_directory(dir / ".capture.spool.Dir456");
    FixedKeyProvider keys;
    CaptureEncryptedSpool spool(std::make_shared<FileCaptureSpoolStorage>(path), keys,
                                std::make_shared<AESGCMCaptureSpoolCrypto>(), CaptureEncryptedSpool::defaultMaxBytes,
                                [] { return int64_t{0}; });
    EXPECT_FALSE(fs::exists(dir / ".capture.spool.Xy9Z0a"));
    for (const char* kept : {".capture.spool.abc", ".capture.spool.ab-cde", ".other.spool.Xy9Z0a", ".capture.spool.Dir456"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(dir / ".capture.spool.Lnk123"));
    EXPECT_TRUE(fs::exists(elsewhere / "target"));
    EXPECT_TRUE(fs::exists(elsewhere / "a" / "b" / ".capture.spool.Qw3Er4"));
}

TEST_F(FileCaptureSpoolStorageTests, TruncateCutsTheFileBackAndNeverLengthensIt) {
    FileCaptureSpoolStorage storage(path);
    storage.append(bytesOf("good frames|torn"));
    const int64_t synchronizations = storage.synchronizationCount();
    // "good frames" is 11 characters long, so this cuts off the 5 bytes of "|torn". The cut is
    // forced to disk, which adds one synchronization.
    storage.truncate(11);
    EXPECT_EQ(fileBytes(path), bytesOf("good frames"));
    EXPECT_EQ(storage.synchronizationCount(), synchronizations + 1);
    // One byte more than the file holds would extend it with zeros, which a reader could take for
    // data, so a longer length is refused, as is a negative one.
    EXPECT_EQ(spoolErrorOf([&] { storage.truncate(12); }), CaptureSpoolError::Case::storageUnavailable);
    EXPECT_EQ(spoolErrorOf([&] { storage.truncate(-1); }), CaptureSpoolError::Case::storageUnavailable);
    EXPECT_EQ(fileBytes(path), bytesOf("good frames"));
    storage.truncate(11);  // already that long
    EXPECT_EQ(storage.byteCount(), 11);
    fs::remove(path);
    fs::create_symlink(directory.path() / "target", path);
    // Written by its own name after the link was made, so the link now leads to a real file that a
    // truncation following it would empty.
    std::ofstream(directory.path() / "target") << "not ours";
    EXPECT_EQ(spoolErrorOf([&] { storage.truncate(0); }), CaptureSpoolError::Case::storageUnavailable);
    EXPECT_EQ(fileBytes(directory.path() / "target"), bytesOf("not ours"));
}

TEST_F(FileCaptureSpoolStorageTests, ASpoolOverTheFileSurvivesARelaunch) {
    auto storage = std::make_shared<FileCaptureSpoolStorage>(path);
    FixedKeyProvider keys;
    auto crypto = std::make_shared<AESGCMCaptureSpoolCrypto>();
    auto clock = [] { return int64_t{0}; };
    {
        CaptureEncryptedSpool spool(storage, keys, crypto, CaptureEncryptedSpool::defaultMaxBytes, clock);
        for (int i = 1; i <= 70; ++i) spool.append(record(i));
        // Acknowledging 64 of the 70 records leaves 65 to 70 pending, the 6 that the relaunch must
        // find.
        for (int i = 1; i <= 64; ++i) spool.acknowledge(ackOf(record(i)));
        spool.markStop(stopOf("s1", 3, CaptureTerminationReason::explicitStop));
    }
    // At least one compaction has rewritten the file by now, so the relaunch below reads a
    // replaced file and not just a log of appends.
    EXPECT_GE(storage->replacementCount(), 1);
    // A new storage object over the same path shares no memory with the first, so what it reports
    // about the file comes from disk.
    CaptureEncryptedSpool again(std::make_shared<FileCaptureSpoolStorage>(path), keys, crypto,
                                CaptureEncryptedSpool::defaultMaxBytes, clock);
    EXPECT_EQ(again.pending("s1", std::nullopt).size(), 6u);
    EXPECT_EQ(again.stopIntent("s1")->reason, CaptureTerminationReason::explicitStop);
}

// A drain over the real file with rewrites staged in small pieces: the
// compactions commit, no temporary stays, and a relaunch finds the state.
TEST_F(FileCaptureSpoolStorageTests, ASpoolStagesItsRewritesOverTheFile) {
    auto storage = std::make_shared<FileCaptureSpoolStorage>(path);
    FixedKeyProvider keys;
    auto crypto = std::make_shared<AESGCMCaptureSpoolCrypto>();
    auto clock = [] { return int64_t{0}; };
    CaptureEncryptedSpool spool(storage, keys, crypto, CaptureEncryptedSpool::defaultMaxBytes, clock);
    // Each record carries 1000 bytes of audio, so a piece of 2048 bytes covers about two of them
    // and a rewrite needs many steps to finish.
    spool.setRewritePieceBytes(2048);
    auto big = [](int64_t sequence) { return makeRecord({.sequence = sequence, .audioBytes = 1000}); };
    for (int i = 1; i <= 200; ++i) spool.append(big(i));
    bool staged = false;
    for (int i = 1; i <= 150; ++i) {
        spool.acknowledge(ackOf(big(i)));
        // Remembers whether a rewrite was ever seen open between two calls. Asking only at the end
        // would miss one that had already been committed.
        staged = staged || spool.rewriteInProgress();
    }
    // Further acknowledgements drive an open rewrite forward, so this goes on until it commits, at
    // most up to record 200.
    for (int i = 151; spool.rewriteInProgress() && i <= 200; ++i) spool.acknowledge(ackOf(big(i)));
    EXPECT_TRUE(staged);
    EXPECT_FALSE(spool.rewriteInProgress());
    EXPECT_GE(storage->replacementCount(), 1);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    CaptureEncryptedSpool again(std::make_shared<FileCaptureSpoolStorage>(path), keys, crypto,
                                CaptureEncryptedSpool::defaultMaxBytes, clock);
    // Compares the reloaded state with that of the spool still in memory, so anything lost between
    // the staged image and the live file's later bytes would show.
    EXPECT_EQ(again.snapshot(), spool.snapshot());
}

// A loader gives back the image behind its position: only whole large
// pages before the offset go, the bytes from there on stay as read, and a
// small image (not mapped by itself) keeps everything.
TEST_F(FileCaptureSpoolStorageTests, AnImageGivesBackOnlyWhatLiesBehindTheOffset) {
    constexpr size_t kLarge = size_t{80} << 20;
    CaptureSpoolFileImage large;
    large.data = CaptureSpoolFileImage::allocate(kLarge);
    large.size = kLarge;
    // The i / 4096 term shifts the pattern from one 4096-byte block to the next. With i * 7 alone
    // each block would be the same, and a block swapped for its neighbour would go unnoticed.
    for (size_t i = 0; i < kLarge; ++i) large.data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    // 12345 bytes past a 70 MiB boundary, so the release has to round down: going up to the offset
    // exactly would not end on a page.
    const size_t offset = (size_t{70} << 20) + 12345;
    large.releaseBefore(offset);
    EXPECT_LE(large.released, offset);
    // Lower bound to go with the upper one above: less than 4 MiB may stay unreleased, so a
    // release that does nothing fails.
    EXPECT_GT(large.released + (size_t{4} << 20), offset);
    bool intact = true;
    // Starts at released, not at 0, because the memory before it has been given back and its
    // contents can no longer be relied on.
    for (size_t i = large.released; i < kLarge; ++i) intact = intact && large.data[i] == static_cast<uint8_t>(i * 7 + i / 4096);
    EXPECT_TRUE(intact);
    large.releaseBefore(100);  // never backwards
    EXPECT_GT(large.released, size_t{100});

    CaptureSpoolFileImage small;
    small.data = CaptureSpoolFileImage::allocate(4096);
    small.size = 4096;
    // The offset covers the whole image, yet nothing is released, because an image this small
    // shares its memory with other allocations.
    small.releaseBefore(4096);
    EXPECT_EQ(small.released, 0u);
}

// What a frame appended to a spool over the file costs in file-system
// calls: one open, one write and one close (no stat, no directory, no
// marker check), and the batched forced write every 64 frames (its own
// open and close). The first append also opens and checks the directory.
TEST_F(FileCaptureSpoolStorageTests, AnAppendedFrameCostsOneOpenOneWriteOneClose) {
    auto storage = std::make_shared<FileCaptureSpoolStorage>(path);
    FixedKeyProvider keys;
    CaptureEncryptedSpool spool(storage, keys, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
    // Done before counting starts, so the one-time work on the directory stays out of the numbers.
    spool.append(record(1));
    constexpr int64_t frames = 256;
    const int64_t forcedBefore = storage->synchronizationCount();
    // Sets counting and returns each counter to 0 in one assignment.
    fileSystemCalls = {.counting = true};
    for (int64_t i = 2; i <= frames + 1; ++i) spool.append(record(i));
    // Copied at once and then switched off, because the checks below make file calls of their own.
    const FileSystemCalls counted = fileSystemCalls;
    fileSystemCalls = {};
    const int64_t forced = storage->synchronizationCount() - forcedBefore;
    // 256 is a whole multiple of 64, so exactly 4 forced writes fall due wherever in a batch the
    // count begins. Opens and closes then come to 256 + 4 = 260 each, and writes to 256.
    EXPECT_EQ(forced, frames / 64);
    EXPECT_EQ(counted.opens, frames + forced);
    EXPECT_EQ(counted.writes, frames);
    EXPECT_EQ(counted.closes, frames + forced);
    EXPECT_EQ(counted.forcedWrites, forced);
    EXPECT_EQ(counted.stats, 0);
    EXPECT_EQ(counted.accessChecks, 0);
    EXPECT_EQ(counted.others, 0);
    // The appends made no stat call, so the storage's own figure is compared here with the real
    // size of the file.
    EXPECT_EQ(storage->byteCount(), static_cast<int64_t>(fs::file_size(path)));
    CaptureEncryptedSpool again(std::make_shared<FileCaptureSpoolStorage>(path), keys,
                                std::make_shared<AESGCMCaptureSpoolCrypto>(), CaptureEncryptedSpool::defaultMaxBytes,
                                [] { return int64_t{0}; });
    EXPECT_EQ(again.snapshot(), spool.snapshot());
}

}  // namespace
