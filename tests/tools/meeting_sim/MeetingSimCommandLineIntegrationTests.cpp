// capture-meeting-sim's command line: what it refuses, before it writes
// anything or plays a second of the meeting.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/CommandLineRefusals.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/arguments/CaptureToolArguments.h"
#include "tools/meeting_sim/MeetingRun.h"

#ifndef CAPTURE_MEETING_SIM_PROGRAM
#error "CAPTURE_MEETING_SIM_PROGRAM names the program under test"
#endif

namespace {

using namespace CaptureTools;

// Checks the simulator program from outside, as a user at a terminal meets it. One test hands it
// bad arguments and expects a refusal for each. The other starts it as a child process with its
// standard output on a pipe, sends SIGINT when a chosen line is printed, then judges the exit
// status, the printed text and the files in the output folder. Both need the path of the built
// program at compile time, and the second reads the report's times back through a small parser.
TEST(MeetingSimCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeAnythingIsWritten) {
    // The shortest meeting is the shortest one of the scene that can pass its checks.
    const double shortest = shortestMeetingSeconds(MeetingRunOptions{});
    // Built from the same function and constant as the bounds, so the expected text follows when
    // the scene's default times change.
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

// The times the report's line of the scene's times gives, but a relaunch's.
std::vector<double> timesStated(const std::string& report) {
    const std::string lead = "  times in seconds of the meeting: ";
    const size_t from = report.find(lead);
    if (from == std::string::npos) return {};
    // The length counts from the end of the lead to the newline. On the last line of a text
    // without a newline, find gives npos and substr stops at the end of the string.
    std::string line = report.substr(from + lead.size(), report.find('\n', from) - from - lead.size());
    // The relaunch's time is cut off because a restore under way is finished after the
    // interruption, so it may be later. Without that phrase, find gives npos and the whole line is
    // kept.
    line = line.substr(0, line.find("launched again by"));
    std::vector<double> times;
    for (size_t at = line.find_first_of("0123456789"); at != std::string::npos; at = line.find_first_of("0123456789", at)) {
        // stod reports how many characters it took, and the search resumes after them. From "6.000
        // to 9.000," it takes 6.000, skips " to " and takes 9.000; resuming one character on would
        // read the decimals as further numbers.
        size_t used = 0;
        times.push_back(std::stod(line.substr(at), &used));
        at += used;
    }
    return times;
}

TEST(MeetingSimCommandLineTest, CtrlCAtAnyStepStopsTheMeetingAndWritesWhatWasCapturedSoFar) {
    struct Row {
        const char* step;
        const char* heard;  // the printed line (its start) on which Ctrl-C comes
        // An empty text is found in every report, so the check on it passes for the stop, whose
        // time this table leaves open.
        const char* at;     // how the report's time of it begins; empty: not asked
        // Ctrl-C again once the program says it was interrupted: it ends at once.
        bool again = false;
    };
    const Row rows[] = {
        {"before the outage", "     5.0 s: ", "INTERRUPTED at 5."},
        {"in the outage", "  the gateway goes down\n", "INTERRUPTED at 6."},
        {"in the relaunch", "  the app ends mid-meeting\n", "INTERRUPTED at 18."},
        {"in the stop", "  stopping the session\n", ""},
        {"twice", "  the gateway goes down\n", "", true},
    };
    CaptureTestSupport::TemporaryDirectory directory("meeting-sim-interrupted");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        const std::filesystem::path output = directory.path() / row.step;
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
        // The parent's copy of the write end is closed by now. Were it open, the read loop below
        // would never see the end of the output and the test would hang.
        FILE* out = ::fdopen(pipeEnds[0], "r");
        ASSERT_NE(out, nullptr);
        std::string printed;
        int interrupts = 0;
        // A longer line would arrive in pieces. The printed text would still be whole, but a later
        // piece would be compared as if it began a line.
        char line[4096];
        while (std::fgets(line, sizeof line, out)) {
            printed += line;
            // The count lets the first signal go out only once, even if a later line begins the
            // same way. The signal follows the line as it is read, so a line held back in the
            // child's buffer would move the interruption to a later time.
            if (interrupts == 0 && std::string(line).rfind(row.heard, 0) == 0) {
                ++interrupts;
                ::kill(child, SIGINT);
            } else if (row.again && interrupts == 1 && std::string(line).rfind("  interrupted: ", 0) == 0) {
                ++interrupts;
                ::kill(child, SIGINT);
            }
        }
        std::fclose(out);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A run that ended without printing the awaited line fails here, before its exit status is
        // judged.
        ASSERT_EQ(interrupts, row.again ? 2 : 1) << printed;
        if (row.again) {
            // The second Ctrl-C must end the process by the signal itself, not by an exit code.
            // Such a run is not asked for a report, so the checks below are passed over.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << printed;
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << printed;
        // 130 is the shell's convention for an end by SIGINT: 128 plus signal number 2.
        EXPECT_EQ(WEXITSTATUS(status), 130) << printed;
        EXPECT_NE(printed.find("  stopping the session\n"), std::string::npos) << printed;
        const std::string report = CaptureTestSupport::fileContents(output / "report.txt");
        EXPECT_NE(report.find("  INTERRUPTED at "), std::string::npos) << report;
        EXPECT_NE(report.find(row.at), std::string::npos) << report;
        EXPECT_NE(report.find("FAILED: the run was interrupted at "), std::string::npos) << report;
        EXPECT_EQ(report.find("All checks passed."), std::string::npos) << report;
        // No time past the interruption (a relaunch under way restores first).
        double interruptedAt = 0;
        // The search is case-sensitive, so it finds the report's capitalized line and not the
        // verdict's "interrupted at".
        const size_t said = report.find("INTERRUPTED at ");
        ASSERT_NE(said, std::string::npos);
        ASSERT_EQ(std::sscanf(report.c_str() + said, "INTERRUPTED at %lf", &interruptedAt), 1) << report;
        for (const double time : timesStated(report)) EXPECT_LE(time, interruptedAt) << report;
        if (report.find("launched again by") != std::string::npos) {
            EXPECT_NE(report.find("app down from"), std::string::npos) << "a relaunch without a restart: " << report;
        }
        // The report file's text must stand in the output as one unbroken piece, with no
        // indentation or other lines put in.
        EXPECT_NE(printed.find(report), std::string::npos) << "the report is printed too";
        EXPECT_TRUE(std::filesystem::is_regular_file(output / "recording" / "meeting-run-1" / "microphone.wav"));
        const std::string svg = CaptureTestSupport::fileContents(output / "timeline.svg");
        EXPECT_NE(svg.find(">interrupted</text>"), std::string::npos) << "the timeline marks the interruption";
        EXPECT_FALSE(std::filesystem::exists(output / "app-state"));
    }
}

}  // namespace
