// capture-meeting-sim's command line: what it refuses, before it writes
// anything or plays a second of the meeting.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/CommandLineRefusals.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/arguments/CaptureToolArguments.h"
#include "tools/meeting_sim/MeetingRun.h"

#ifndef CAPTURE_MEETING_SIM_PROGRAM
#error "CAPTURE_MEETING_SIM_PROGRAM names the program under test"
#endif

namespace {

using namespace CaptureTools;

TEST(MeetingSimCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeAnythingIsWritten) {
    // The shortest meeting is the shortest one of the scene that can pass its checks.
    const double shortest = shortestMeetingSeconds(MeetingRunOptions{});
    const std::string range = formatToolNumber(shortest) + "..." + formatToolNumber(longestMeetingSeconds);
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_MEETING_SIM_PROGRAM,
        {
            {"a meeting too short for the restart",
             {"--seconds", formatToolNumber(shortest - 0.5)},
             {"--seconds", range}},
            // 24 s hold the outage and the restart but not the frames the
            // checks need after the relaunch.
            {"a meeting too short to capture enough after the relaunch", {"--seconds", "24"}, {"--seconds", range}},
            {"no meeting", {"--seconds", "0"}, {"--seconds", range}},
            {"a meeting too long", {"--seconds", formatToolNumber(longestMeetingSeconds + 1)}, {"--seconds", range}},
            {"a meeting that is not a number", {"--seconds", "nan"}, {"--seconds", range}},
            {"seconds with a unit", {"--seconds", "30s"}, {"--seconds", "30s"}},
            {"a seed that is not a number", {"--seed", "abc"}, {"--seed", "abc", "0...18446744073709551615"}},
            {"a negative seed", {"--seed", "-1"}, {"--seed"}},
            {"an empty output folder", {"--output", ""}, {"--output"}},
            {"an output folder that is a file", {"--output", "taken"}, {"--output", "taken", "not a folder"}},
            {"an output folder under a file", {"--output", "taken/run"}, {"--output", "not a folder"}},
            {"a value missing", {"--meeting-mix", "--seed"}, {"--seed"}},
            {"an option twice", {"--meeting-mix", "--meeting-mix"}, {"--meeting-mix"}},
            {"an unknown argument", {"--speed", "2"}, {"--speed"}},
        },
        [](const std::filesystem::path& folder) { std::ofstream(folder / "taken") << "in the way\n"; });
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MeetingSimCommandLineTest, CtrlCStopsTheMeetingAndWritesWhatWasCapturedSoFar) {
    CaptureTestSupport::TemporaryDirectory directory("meeting-sim-interrupted");
    const std::filesystem::path output = directory.path() / "run";
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        ::execl(CAPTURE_MEETING_SIM_PROGRAM, CAPTURE_MEETING_SIM_PROGRAM, "--output", output.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    FILE* out = ::fdopen(pipeEnds[0], "r");
    ASSERT_NE(out, nullptr);
    // Interrupted as the gateway goes down, 6 s into the meeting.
    std::string printed;
    bool interrupted = false;
    char line[4096];
    while (std::fgets(line, sizeof line, out)) {
        printed += line;
        if (!interrupted && std::string(line) == "  the gateway goes down\n") {
            interrupted = true;
            ::kill(child, SIGINT);
        }
    }
    std::fclose(out);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(interrupted) << printed;
    ASSERT_TRUE(WIFEXITED(status)) << printed;
    EXPECT_EQ(WEXITSTATUS(status), 130) << printed;
    EXPECT_NE(printed.find("  stopping the session\n"), std::string::npos) << printed;
    const std::string report = contents(output / "report.txt");
    EXPECT_NE(report.find("INTERRUPTED at 6."), std::string::npos) << report;
    EXPECT_NE(report.find("FAILED: the run was interrupted at 6."), std::string::npos) << report;
    EXPECT_NE(printed.find(report), std::string::npos) << "the report is printed too";
    EXPECT_TRUE(std::filesystem::is_regular_file(output / "recording" / "meeting-run-1" / "microphone.wav"));
    EXPECT_TRUE(std::filesystem::is_regular_file(output / "timeline.svg"));
    EXPECT_FALSE(std::filesystem::exists(output / "app-state"));
}

}  // namespace
