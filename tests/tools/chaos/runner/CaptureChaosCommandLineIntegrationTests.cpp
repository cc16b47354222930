// capture-chaos's command line: what it refuses before it makes its folder
// or launches the engine, among them what the engine would refuse in what
// the run passes it.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/CommandLineRefusals.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

#ifndef CAPTURE_CHAOS_PROGRAM
#error "CAPTURE_CHAOS_PROGRAM names the program under test"
#endif

namespace {

using Args = std::vector<std::string>;

Args run(Args extra) {
    Args arguments{"--seed", "3", "--kills", "2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

TEST(CaptureChaosCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeTheFirstLaunch) {
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_CHAOS_PROGRAM,
        {
            // The meeting for 100000 kills is longer than the engine plays.
            {"more kills than the engine's longest meeting holds",
             {"--seed", "3", "--kills", "100000"},
             {"--kills", "0...2393", "--meeting-seconds"}},
            {"a meeting shorter than the engine plays",
             run({"--meeting-seconds", "0.5"}),
             {"--meeting-seconds", "1...3600", "0.5"}},
            {"a meeting longer than the engine plays", run({"--meeting-seconds", "3601"}), {"--meeting-seconds"}},
            {"a meeting that is not a number", run({"--meeting-seconds", "nan"}), {"--meeting-seconds"}},
            {"no seed", {"--kills", "2"}, {"--seed", "required"}},
            {"no kills", {"--seed", "3"}, {"--kills", "required"}},
            {"a seed that is not a number", {"--seed", "abc", "--kills", "2"}, {"--seed", "abc"}},
            {"negative kills", {"--seed", "3", "--kills", "-1"}, {"--kills", "-1"}},
            {"more stop kills than kills", run({"--stop-kills", "3"}), {"--stop-kills", "--kills"}},
            {"a fault rate above one", run({"--fault-rate", "2"}), {"--fault-rate", "0...1"}},
            {"a launch timeout with a unit", run({"--launch-timeout-ms", "10s"}), {"--launch-timeout-ms"}},
            {"a launch timeout past a day", run({"--launch-timeout-ms", "86400001"}), {"--launch-timeout-ms"}},
            {"no engine there", run({"--engine", "no-engine"}), {"--engine", "no-engine"}},
            {"an engine that is a folder", run({"--engine", "folder"}), {"--engine", "folder", "a program"}},
            {"an engine that is not executable", run({"--engine", "taken"}), {"--engine", "taken", "a program"}},
            {"a fault rate without faults", run({"--fault-rate", "0.01"}), {"--fault-rate", "--faults"}},
            {"faults without their library",
             run({"--faults", "--faults-library", "no-library.so"}),
             {"--faults-library"}},
            {"an empty output folder", run({"--output", ""}), {"--output"}},
            {"an output folder that is a file", run({"--output", "taken"}), {"--output", "taken"}},
            {"an unknown argument", run({"--kill", "1"}), {"--kill"}},
        },
        [](const std::filesystem::path& folder) {
            std::ofstream(folder / "taken") << "in the way\n";
            std::filesystem::create_directory(folder / "folder");
        });
}

// --help gives each number's accepted range, as the refusals do.
TEST(CaptureChaosCommandLineTest, TheUsageLineGivesTheAcceptedRanges) {
    CaptureTestSupport::TemporaryDirectory folder("capture-command-line");
    const auto help = CaptureTestSupport::runProgram(CAPTURE_CHAOS_PROGRAM, {"--help"}, folder.path());
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--seed 0...18446744073709551615", "--kills 0...9223372036854775807",
                             "[--meeting-seconds 0|1...3600]", "[--fault-rate 0...1]",
                             "[--launch-timeout-ms 0...86400000]", "[--stop-kills 0...--kills]"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word << " not in:\n" << help.out;
    }
}

}  // namespace
