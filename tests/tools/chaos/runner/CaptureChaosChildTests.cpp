// The runner's child processes (real ones, from /bin/sh) and its reading
// of a ledger while it grows.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/runner/CaptureChaosChild.h"
#include "tools/chaos/runner/CaptureChaosLedgerTail.h"

namespace {

using namespace CaptureTools;

TEST(ChaosChildTests, AChildsOutputAndExitAreKeptAndItsEnvironmentAdded) {
    CaptureTestSupport::TemporaryDirectory folder;
    const auto log = folder.path() / "child.log";
    // One log takes both output streams, so the order of its lines also shows that standard error
    // went to the same file as standard output. The last echo prints a variable that only the
    // spawn call sets.
    auto child = CaptureChaosChild::spawn("/bin/sh", {"-c", "echo out; echo err >&2; echo \"$CHAOS_X\"; exit 3"},
                                          {{"CHAOS_X", "added"}}, log);
    EXPECT_EQ(child.wait(), (CaptureChaosExit{false, 3, 0}));
    // The system reports a child's end to its parent only once, so a poll after the wait has to
    // answer from the exit the object kept.
    EXPECT_EQ(child.poll(), (CaptureChaosExit{false, 3, 0}));
    EXPECT_EQ(child.wait().describe(), "exit 3");
    EXPECT_EQ(CaptureTestSupport::fileContents(log), "out\nerr\nadded\n");
}

TEST(ChaosChildTests, AKilledChildIsReapedAndASecondKillGivesTheSameExit) {
    CaptureTestSupport::TemporaryDirectory folder;
    // With exec the shell becomes the sleep, so the pid held here is the sleeping process itself
    // and the kill leaves no grandchild behind.
    auto child = CaptureChaosChild::spawn("/bin/sh", {"-c", "exec sleep 30"}, {}, folder.path() / "child.log");
    // No value means still running, which also shows that the exit below comes from the kill and
    // not from a child that had already ended.
    EXPECT_EQ(child.poll(), std::nullopt);
    const auto exit = child.kill();
    EXPECT_TRUE(exit.signaled);
    EXPECT_EQ(exit.signal, SIGKILL);
    EXPECT_EQ(child.kill(), exit);
    // Reaped: the pid names no process of ours any more.
    EXPECT_EQ(::kill(child.pid(), 0), -1);
    // Signal 0 only asks whether the pid exists. A killed child that nobody waited for is a zombie
    // and would still be found, so ESRCH needs the wait as well as the kill.
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChaosChildTests, AChildStillRunningIsKilledWithItsOwner) {
    CaptureTestSupport::TemporaryDirectory folder;
    // Kept outside the block because the check comes after both child objects are gone.
    pid_t pid = 0;
    {
        auto child = CaptureChaosChild::spawn("/bin/sh", {"-c", "exec sleep 30"}, {}, folder.path() / "child.log");
        pid = child.pid();
        // Both objects end with the block, so ownership has to pass with the move: the pid must
        // follow into the new object, whose end then kills and reaps the process.
        auto moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChaosChildTests, AProgramThatCannotStartIsAnError) {
    CaptureTestSupport::TemporaryDirectory folder;
    // The failure comes out of spawn itself, not as an exit code from a later wait.
    EXPECT_THROW(CaptureChaosChild::spawn(folder.path() / "missing", {}, {}, folder.path() / "child.log"),
                 std::system_error);
    // Here the program exists and the log's parent folder does not, so the log alone makes the
    // spawn fail.
    EXPECT_THROW(CaptureChaosChild::spawn("/bin/sh", {}, {}, folder.path() / "no-folder" / "child.log"),
                 std::system_error);
}

// A launch's log is made new, 0600: a file already under its name, a
// symbolic or a hard link planted there, is refused and never written
// through, and the program is not started.
TEST(ChaosChildTests, ALogAlreadyThereIsRefusedAndLeftAsItWas) {
    CaptureTestSupport::TemporaryDirectory folder;
    const auto victim = folder.path() / "victim.txt";
    const auto log = folder.path() / "launch-0000.log";
    for (const char* planted : {"a file", "a symbolic link", "a hard link"}) {
        SCOPED_TRACE(planted);
        // Removing a link takes away the link and leaves the victim, and the name must be free
        // again or creating the next link would throw.
        std::filesystem::remove(log);
        std::ofstream(victim) << "not the child's\n";
        if (std::string(planted) == "a file") std::ofstream(log) << "not the child's\n";
        if (std::string(planted) == "a symbolic link") std::filesystem::create_symlink(victim, log);
        if (std::string(planted) == "a hard link") std::filesystem::create_hard_link(victim, log);
        // The command touches this file, so its absence after the refusal shows that the shell
        // never ran.
        const auto started = folder.path() / "started";
        EXPECT_THROW(CaptureChaosChild::spawn("/bin/sh", {"-c", "echo written; touch " + started.string()}, {}, log),
                     std::system_error);
        EXPECT_EQ(CaptureTestSupport::fileContents(victim), "not the child's\n");
        // For both links this reads the victim's bytes through the log's name; for the plain file
        // it reads the log's own.
        EXPECT_EQ(CaptureTestSupport::fileContents(log), "not the child's\n");
        EXPECT_FALSE(std::filesystem::exists(started));
    }
    // The same name works once nothing is there, so the refusals above came from what was planted.
    std::filesystem::remove(log);
    auto child = CaptureChaosChild::spawn("/bin/sh", {"-c", "echo written"}, {}, log);
    EXPECT_EQ(child.wait(), (CaptureChaosExit{false, 0, 0}));
    EXPECT_EQ(CaptureTestSupport::fileContents(log), "written\n");
    EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms(0600));
}

TEST(ChaosLedgerTailTests, FollowsWholeLinesAsTheLedgerGrows) {
    CaptureTestSupport::TemporaryDirectory folder;
    const auto path = folder.path() / "ledger.txt";
    CaptureChaosLedgerTail tail(path);
    tail.poll();  // not there yet
    EXPECT_EQ(tail.launches(), 0);
    std::ofstream out(path);
    // The chunk ends in "posi" without a newline, and the flush makes it visible to the tail,
    // which reads the file separately. After this poll the position must still be 0.25, a value a
    // double holds exactly.
    out << "launch 1 10 first 0\nphase 2 capturing\nposition 3 0.25\nspooled 4 s mic 1 1 e1 0 "
        << std::string(64, 'a') << "\nposi" << std::flush;
    tail.poll();
    EXPECT_EQ(tail.launches(), 1);
    EXPECT_EQ(tail.spooled(), 1);
    EXPECT_EQ(tail.phase(), "capturing");
    EXPECT_EQ(tail.position(), 0.25);
    // The torn line is read once it is whole.
    out << "tion 5 0.5\nreleased 6 s mic 1 1 e1\nphase 7 stopping\n" << std::flush;
    tail.poll();
    EXPECT_EQ(tail.position(), 0.5);
    EXPECT_EQ(tail.released(), 1);
    EXPECT_EQ(tail.phase(), "stopping");
    // A phase counts as reached even after a later one has replaced it as the current phase.
    EXPECT_TRUE(tail.reached("capturing"));
    EXPECT_FALSE(tail.reached("finalized"));
    // A new launch starts without a phase or position; the furthest stays.
    out << "launch 8 11 relaunch 0.9\n" << std::flush;
    tail.poll();
    EXPECT_EQ(tail.launches(), 2);
    EXPECT_EQ(tail.phase(), std::nullopt);
    EXPECT_EQ(tail.position(), std::nullopt);
    EXPECT_EQ(tail.furthestPosition(), 0.5);
    // This launch gets only to 0.1, below the 0.5 of the launch before, so the furthest position
    // must be a maximum over launches and not the latest value.
    out << "position 9 0.1\nfinalized 10 s\n" << std::flush;
    tail.poll();
    EXPECT_EQ(tail.furthestPosition(), 0.5);
    EXPECT_EQ(tail.finalized(), 1);
}

}  // namespace
