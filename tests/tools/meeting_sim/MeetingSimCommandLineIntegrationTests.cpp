// capture-meeting-sim's command line: what it refuses, before it writes
// anything or plays a second of the meeting.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/CommandLineRefusals.h"
#include "tools/arguments/CaptureToolArguments.h"
#include "tools/meeting_sim/MeetingRun.h"

#ifndef CAPTURE_MEETING_SIM_PROGRAM
#error "CAPTURE_MEETING_SIM_PROGRAM names the program under test"
#endif

namespace {

using namespace CaptureTools;

TEST(MeetingSimCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeAnythingIsWritten) {
    // The shortest meeting is the one that holds the scene's outage and restart.
    const double shortest = shortestMeetingSeconds(MeetingRunOptions{});
    const std::string range = formatToolNumber(shortest) + "..." + formatToolNumber(longestMeetingSeconds);
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_MEETING_SIM_PROGRAM,
        {
            {"a meeting too short for the restart",
             {"--seconds", formatToolNumber(shortest - 0.5)},
             {"--seconds", range}},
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

}  // namespace
