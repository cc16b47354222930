/*
 * Starts a program as a child process and checks how it turns down bad command lines. `runProgram`
 * sends the child's output to files in a folder of its own, polls until the child ends or the
 * guard time is over, then reads the files back. `expectCommandLineRefusals` runs `--help` once
 * and uses that output as the usage text each refusal must repeat, comparing the working folder's
 * listing before and after each run.
 */
#include "tests/support/CommandLineRefusals.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace CaptureTestSupport {

namespace {

// A refusal comes at once; a program still running after this went to work.
constexpr auto kGuard = std::chrono::seconds(30);

// A file that cannot be opened reads as "", the same as an empty one.
std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Paths are relative to `folder` and cover subfolders too. The set makes two listings comparable
// whatever order the iterator gives; it holds names, not sizes or contents.
std::set<std::filesystem::path> listing(const std::filesystem::path& folder) {
    std::set<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        entries.insert(std::filesystem::relative(entry.path(), folder));
    }
    return entries;
}

}  // namespace

// Pass an absolute `program`: the child changes to `folder` before the program is executed.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& folder) {
    // Kept apart from `folder`, so that the captured output does not show up in the caller's
    // listing of it.
    TemporaryDirectory outputs("capture-program-run");
    const std::filesystem::path out = outputs.path() / "out", err = outputs.path() / "err";
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Taken once `argv` is complete: growing the vector could move the strings and leave these
    // pointers dangling. The array has to end with a null pointer.
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Files rather than pipes: a child that prints a lot cannot block on a full pipe while the
    // loop below merely polls for its end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below is made from `failed`, not
    // from errno.
    const int failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (failed != 0) {
        // Does not throw or end the test: the caller gets a default run with exit code -1.
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(failed);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    int status = 0;
    // With WNOHANG, 0 means the child is still running.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // The second wait, without WNOHANG, reaps the killed child, so no zombie stays and its
        // output files are final when read.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.killedByGuard = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal keeps the default -1.
    if (!run.killedByGuard && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = readWhole(out);
    run.err = readWhole(err);
    return run;
}

void expectCommandLineRefusals(const std::filesystem::path& program, const std::vector<CommandLineRefusal>& refusals,
                               const std::function<void(const std::filesystem::path& folder)>& prepare) {
    const std::string name = program.filename().string();
    TemporaryDirectory helpFolder("capture-command-line");
    const ProgramRun help = runProgram(program, {"--help"}, helpFolder.path());
    EXPECT_EQ(help.exitCode, 0) << help.err;
    // rfind from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("[--help]"), std::string::npos) << help.out;
    EXPECT_TRUE(listing(helpFolder.path()).empty());
    for (const CommandLineRefusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        TemporaryDirectory folder("capture-command-line");
        if (prepare) prepare(folder.path());
        // Taken after `prepare`, so the files it put there do not count as written by the program.
        const auto before = listing(folder.path());
        const ProgramRun run = runProgram(program, refusal.arguments, folder.path());
        EXPECT_FALSE(run.killedByGuard) << "it went to work";
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, "") << "nothing is started";
        // The first line of standard error; without a newline, find gives npos and the whole text
        // is the reason.
        const std::string reason = run.err.substr(0, run.err.find('\n'));
        EXPECT_EQ(reason.rfind(name + ": ", 0), 0u) << run.err;
        for (const std::string& mention : refusal.mentions) {
            EXPECT_NE(reason.find(mention), std::string::npos) << "\"" << mention << "\" not in: " << reason;
        }
        EXPECT_NE(run.err.find(help.out), std::string::npos) << "the usage line follows the reason:\n" << run.err;
        EXPECT_EQ(listing(folder.path()), before) << "nothing is written";
    }
}

}  // namespace CaptureTestSupport
