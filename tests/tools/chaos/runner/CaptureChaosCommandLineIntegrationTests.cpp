// capture-chaos's command line: what it refuses before it makes its folder
// or launches the engine, among them what the engine would refuse in what
// the run passes it.

#include <gtest/gtest.h>

#include <unistd.h>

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
    // A name past the system's length for one component, and a path past its length for a whole path.
    const std::string longName(300, 'e');
    // A link loop, outside the folders whose listing the refusals compare.
    CaptureTestSupport::TemporaryDirectory loops("capture-chaos-loop");
    std::filesystem::create_symlink("loop", loops.path() / "loop");
    const std::string loop = (loops.path() / "loop").string();
    std::string longPath;
    while (longPath.size() < 5000) longPath += "long/";
    std::vector<CaptureTestSupport::CommandLineRefusal> refusals{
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
            // Paths that cannot be looked at: refused by the option, not an uncaught error.
            {"an engine that is a link loop",
             run({"--engine", loop}),
             {"--engine", loop, "Too many levels of symbolic links"}},
            {"an engine whose name is too long", run({"--engine", longName}), {"--engine", "File name too long"}},
            {"a fault library that is a link loop",
             run({"--faults", "--faults-library", loop}),
             {"--faults-library", loop, "Too many levels of symbolic links"}},
            {"a fault library whose path is too long",
             run({"--faults", "--faults-library", longPath}),
             {"--faults-library", "File name too long"}},
            // What is not the fault library, read from its file: it would have run "faults on" with no fault.
            {"a fault library that is a folder",
             run({"--faults", "--faults-library", "folder"}),
             {"--faults-library", "folder", "is a folder"}},
            {"a fault library that is a text file",
             run({"--faults", "--faults-library", "taken"}),
             {"--faults-library", "taken", "not a shared library"}},
            {"a fault library that is a program",
             run({"--faults", "--faults-library", std::filesystem::canonical("/bin/sh").string()}),
             {"--faults-library", "does not define"}},
            {"a fault library without --faults",
             run({"--faults-library", "taken"}),
             {"--faults-library", "needs --faults"}},
            // Logs a launch appends to are made new: one there already, a link above all, is refused.
            {"an output folder with a fault log that is a symbolic link",
             run({"--output", "planted"}),
             {"--output", "planted", "faults.log"}},
            {"an output folder with a launch log that is a hard link",
             run({"--output", "hard"}),
             {"--output", "hard", "launch-0000.log"}},
    };
    const std::filesystem::path library = CAPTURE_CHAOS_FAULTS_LIBRARY;
    if (!library.empty()) {
        // The fault library cut short, and a path the loader would split.
        refusals.push_back({"a fault library cut short", run({"--faults", "--faults-library", "cut.so"}),
                            {"--faults-library", "cut.so", "not a loadable shared library"}});
        refusals.push_back({"a fault library at a path with a space",
                            run({"--faults", "--faults-library", "with space.so"}),
                            {"--faults-library", "with space.so", "a space or a colon"}});
    }
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_CHAOS_PROGRAM, refusals, [&](const std::filesystem::path& folder) {
            std::ofstream(folder / "taken") << "in the way\n";
            std::filesystem::create_directory(folder / "folder");
            std::filesystem::create_directory(folder / "planted");
            std::filesystem::create_symlink("../taken", folder / "planted" / "faults.log");
            std::filesystem::create_directory(folder / "hard");
            std::filesystem::create_hard_link(folder / "taken", folder / "hard" / "launch-0000.log");
            if (!library.empty()) {
                std::filesystem::copy_file(library, folder / "with space.so");
                std::ofstream(folder / "cut.so", std::ios::binary)
                    << CaptureTestSupport::fileContents(library).substr(0, 4096);
            }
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
