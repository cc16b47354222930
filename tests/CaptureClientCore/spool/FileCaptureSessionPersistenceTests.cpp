// The session record in a file: what a save leaves for a relaunch, what a
// crash at each point of the replacement leaves, and the typed failures of
// a file that is not a record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "foundation/Json.h"
#include "tests/support/TemporaryDirectory.h"
#include "CaptureClientCore/spool/FileCaptureSessionPersistence.h"

namespace {

using namespace CaptureClientCore;
using Case = FileCaptureSessionPersistenceError::Case;

// Only the acknowledged number varies, so comparing a loaded record with record(k) checks each
// remaining field against a fixed value. A mix of two saves, or a field dropped on the way through
// the file, breaks the equality.
CaptureSessionPersistenceRecord record(int64_t acknowledged) {
    CaptureSessionPersistenceRecord out;
    out.session.sessionId = "s-1";
    out.session.meetingId = "m-1";
    out.session.installationId = "i-1";
    out.session.startedAtMs = 1'700'000'000'000;
    out.session.writerGeneration = 1;
    out.session.meetingMixVersion = 1;
    out.session.acknowledgements = {{"mic", acknowledged}};
    out.session.sources = {CaptureSourceDescriptor{"mic", CaptureSourceKind::microphone, 2}};
    out.session.gaps = {CaptureSessionGap{"s-1", "mic", CaptureSourceKind::microphone, 1, 4, 6, 100, 400,
                                          CaptureGapReason::transportUnavailable}};
    out.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
    return out;
}

// Writes around the class under test, so a case can plant bytes that save() would not produce. The
// stream closes on return, so the bytes are in the file before the next step reads it.
void writeRaw(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readRaw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts hidden names too, because directory_iterator skips only the dot and dot-dot entries. A
// leftover temporary, whose name starts with a dot, therefore raises the count.
size_t entriesIn(const std::filesystem::path& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// The members build on each other in declaration order: folder needs temporary, and path needs
// folder. The folder is named here but not made, so a test sees whether save() creates it.
class FileSessionPersistenceTest : public ::testing::Test {
protected:
    CaptureTestSupport::TemporaryDirectory temporary;
    std::filesystem::path folder = temporary.path() / "state";
    std::filesystem::path path = folder / "session.json";
};

TEST_F(FileSessionPersistenceTest, ARecordSavedIsWhatARelaunchLoadsUntilCleared) {
    FileCaptureSessionPersistence store(path);
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(record(5));
    // The second save must replace the first outright: the relaunch expects 9, with nothing of 5
    // left.
    store.save(record(9));
    // A new instance, as after a relaunch.
    FileCaptureSessionPersistence relaunched(path);
    EXPECT_EQ(relaunched.load(), record(9));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps just the permission bits, since st_mode also carries the file type. The
    // record must be readable and writable by its owner alone, and its folder closed to others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(entriesIn(folder), 1u);  // no temporary left
    relaunched.clear();
    EXPECT_EQ(relaunched.load(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));
    relaunched.clear();  // nothing to remove: no failure
}

// A crash cuts the replacement at one of its points; the files it leaves are
// made here as the crash leaves them.
struct CrashCase {
    const char* name;
    bool temporaryLeft;     // the temporary was made (complete or torn) ...
    // Matters only with temporaryLeft: false writes the first half of the newer bytes, true writes
    // all of them.
    bool temporaryComplete;
    // Needs temporaryLeft as well, because the rename takes the planted temporary as its source.
    bool renamed;           // ... and renamed over the record
    int64_t expected;       // the acknowledgement the relaunch finds
};

class FileSessionPersistenceCrashTest : public FileSessionPersistenceTest,
                                        public ::testing::WithParamInterface<CrashCase> {};

TEST_P(FileSessionPersistenceCrashTest, LeavesTheOldRecordOrTheNewOneNeverAMix) {
    const CrashCase& c = GetParam();
    FileCaptureSessionPersistence(path).save(record(5));
    // Makes the newer record by editing the saved bytes, so it has exactly the form save() writes.
    // The search text is 7 characters long, quotes and colon included, and its replacement has the
    // same length; it relies on the encoder putting no space after the colon.
    const std::string newer = readRaw(path).replace(readRaw(path).find("\"mic\":5"), 7, "\"mic\":8");
    const std::string written = c.temporaryComplete ? newer : newer.substr(0, newer.size() / 2);
    // The record's file name with a leading dot and a six-character ending. The load has to
    // recognise this as its own leftover by name, or the check for its removal below fails.
    const auto temporaryPath = folder / ".session.json.Xk3p9Q";
    if (c.temporaryLeft) writeRaw(temporaryPath, written);
    if (c.renamed) std::filesystem::rename(temporaryPath, path);

    FileCaptureSessionPersistence relaunched(path);
    const auto loaded = relaunched.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->session.acknowledgements.at("mic"), c.expected);
    // In the two cases without a rename this shows that load() cleaned up. After the rename the
    // name is already gone, so there the check holds by itself.
    EXPECT_FALSE(std::filesystem::exists(temporaryPath)) << "the crash's temporary is removed";
    relaunched.save(record(11));
    EXPECT_EQ(FileCaptureSessionPersistence(path).load(), record(11));
}

// The old value 5 survives until the rename, even when the temporary is complete, and 8 appears
// only after it. The rename is thus the single point at which a save takes effect.
INSTANTIATE_TEST_SUITE_P(Table, FileSessionPersistenceCrashTest,
                         ::testing::Values(CrashCase{"BeforeTheTemporaryIsWhole", true, false, false, 5},
                                           CrashCase{"BeforeTheRename", true, true, false, 5},
                                           CrashCase{"AfterTheRename", true, true, true, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileSessionPersistenceTest, AProcessKilledWhileSavingLeavesAWholeRecord) {
    FileCaptureSessionPersistence(path).save(record(0));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        FileCaptureSessionPersistence store(path);
        // The loop has no end of its own: the child saves 1, 2, 3 and so on until it is killed or
        // the pipe fails. It writes a byte only after save() has returned, so each byte the parent
        // reads stands for one finished save.
        for (int64_t k = 1;; ++k) {
            store.save(record(k));
            const char saved = 1;
            if (::write(ready[1], &saved, 1) != 1) ::_exit(1);
        }
    }
    ::close(ready[1]);
    // Killed somewhere inside the save after the twentieth.
    char saved = 0;
    // Twenty bytes read mean record(20) was fully saved. The child does not wait for the parent,
    // so it may be well past twenty when the signal lands.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(::read(ready[0], &saved, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);

    const auto loaded = FileCaptureSessionPersistence(path).load();
    ASSERT_TRUE(loaded);
    EXPECT_GE(loaded->session.acknowledgements.at("mic"), 20);
    // Rebuilds the whole record from the number found and compares all of it, so a file holding
    // parts of two saves would fail whichever save was cut short.
    EXPECT_EQ(*loaded, record(loaded->session.acknowledgements.at("mic")));
    // Counted after the load on purpose: the kill may have left a temporary, and load() is what
    // removes it.
    EXPECT_EQ(entriesIn(folder), 1u);
}

struct HostileCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    Case expected;
};

class FileSessionPersistenceHostileTest : public FileSessionPersistenceTest,
                                          public ::testing::WithParamInterface<HostileCase> {};

// Each case plants something at the path, expects load() to throw the matching case, and then
// saves over it. A bad file must not stop later saves.
TEST_P(FileSessionPersistenceHostileTest, GivesATypedErrorAndASaveStillReplacesIt) {
    std::filesystem::create_directories(folder);
    GetParam().make(path);
    FileCaptureSessionPersistence store(path);
    try {
        store.load();
        FAIL() << "loaded";
    } catch (const FileCaptureSessionPersistenceError& error) {
        EXPECT_EQ(error.errorCase(), GetParam().expected) << error.what();
        EXPECT_EQ(error.qualifiedTypeName(), "CaptureClientCore.FileCaptureSessionPersistenceError");
    }
    // A folder is left out because a file cannot be renamed over a directory. The check follows
    // links, so the symbolic link case, which points at a file, still goes through the save.
    if (!std::filesystem::is_directory(path)) {
        store.save(record(3));
        EXPECT_EQ(store.load(), record(3));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSessionPersistenceHostileTest,
    ::testing::Values(
        HostileCase{"Empty", [](const auto& p) { writeRaw(p, ""); }, Case::corrupt},
        HostileCase{"Torn",
                    [](const auto& p) {
                        // Dropping the last 9 bytes of a valid record removes at least its closing
                        // brace, so the text starts well but cannot parse.
                        const std::string text = CaptureFoundation::json::encode(record(4).toJson());
                        writeRaw(p, text.substr(0, text.size() - 9));
                    },
                    Case::corrupt},
        HostileCase{"NotJson", [](const auto& p) { writeRaw(p, std::string("\x00\xff garbage", 11)); }, Case::corrupt},
        HostileCase{"AnArray", [](const auto& p) { writeRaw(p, "[1,2]"); }, Case::corrupt},
        HostileCase{"WrongShape", [](const auto& p) { writeRaw(p, R"({"session":7,"restorePolicy":"none"})"); },
                    Case::corrupt},
        HostileCase{"DeeplyNested", [](const auto& p) { writeRaw(p, std::string(5000, '[') + std::string(5000, ']')); },
                    Case::corrupt},
        HostileCase{"Huge",
                    [](const auto& p) {
                        // Seeking past the end and writing one byte gives a file of
                        // maximumRecordBytes + 2 bytes without writing the bytes between, which
                        // keeps the case quick.
                        std::ofstream out(p, std::ios::binary);
                        out.seekp(FileCaptureSessionPersistence::maximumRecordBytes + 1);
                        out.put('}');
                    },
                    Case::tooLarge},
        HostileCase{"SymbolicLink",
                    [](const auto& p) {
                        // The target is a valid record, so the expected failure can come only from
                        // the link itself and not from what it points at.
                        writeRaw(p.parent_path() / "elsewhere.json", CaptureFoundation::json::encode(record(1).toJson()));
                        std::filesystem::create_symlink(p.parent_path() / "elsewhere.json", p);
                    },
                    Case::storageUnavailable},
        HostileCase{"Fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Case::storageUnavailable},
        HostileCase{"Folder", [](const auto& p) { std::filesystem::create_directory(p); }, Case::storageUnavailable}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
