// capture-chaos-engine's command line as the program reads it: --help, and
// refusals before the state folder is made.

#include <gtest/gtest.h>

#include "tests/support/CommandLineRefusals.h"
#include "tests/support/TemporaryDirectory.h"

#ifndef CAPTURE_CHAOS_ENGINE_PROGRAM
#error "CAPTURE_CHAOS_ENGINE_PROGRAM names the engine program under test"
#endif

namespace {

using Args = std::vector<std::string>;

// Puts the extra words after a line that already has the state, gateway and launch options, so
// that a refusal can be blamed on the extras. For example, launch({"--seed"}) ends in an option
// with no value after it.
Args launch(Args extra) {
    Args arguments{"--state", "state", "--gateway", "http://127.0.0.1:9/gw/", "--launch", "first"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

TEST(CaptureChaosEngineCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeTheStateIsMade) {
    // Each case gives a name, a line and the words expected of its refusal. The first four write
    // their line out in full, because launch() already sets --gateway and --launch, and adding
    // either again would repeat an option. The start after the meeting depends on two options
    // together: 10.5 is past a meeting of 10 seconds, so both names are expected.
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_CHAOS_ENGINE_PROGRAM,
        {
            {"no launch", {"--state", "state", "--gateway", "http://127.0.0.1:9/gw/"}, {"--launch", "required"}},
            {"an unknown launch",
             {"--state", "state", "--gateway", "http://127.0.0.1:9/gw/", "--launch", "second"},
             {"--launch", "first or relaunch", "second"}},
            {"a gateway that is not a URL",
             {"--state", "state", "--gateway", "notaurl", "--launch", "first"},
             {"--gateway", "an http:// URL of a loopback host", "notaurl"}},
            {"a plain gateway off loopback",
             {"--state", "state", "--gateway", "http://gateway.example/gw/", "--launch", "first"},
             {"--gateway", "loopback", "http://gateway.example/gw/"}},
            {"a seed that is not a number", launch({"--seed", "seven"}), {"--seed", "seven"}},
            {"a meeting too short", launch({"--meeting-seconds", "0.5"}), {"--meeting-seconds", "1...3600"}},
            {"a start after the meeting",
             launch({"--meeting-seconds", "10", "--from-seconds", "10.5"}),
             {"--from-seconds", "--meeting-seconds"}},
            {"an empty spool", launch({"--spool-max-bytes", "0"}), {"--spool-max-bytes"}},
            {"a session id with a slash", launch({"--session-id", "../s"}), {"--session-id", "../s"}},
            {"a value missing", launch({"--seed"}), {"--seed"}},
            {"an option twice", launch({"--meeting-mix", "--meeting-mix"}), {"--meeting-mix", "twice"}},
        });
}

// --help gives each number's accepted range, as the refusals do.
TEST(CaptureChaosEngineCommandLineTest, TheUsageLineGivesTheAcceptedRanges) {
    CaptureTestSupport::TemporaryDirectory folder("capture-command-line");
    const auto help = CaptureTestSupport::runProgram(CAPTURE_CHAOS_ENGINE_PROGRAM, {"--help"}, folder.path());
    // Asking for help is not an error, so the program ends with 0 although none of its other
    // options were given.
    EXPECT_EQ(help.exitCode, 0);
    // The upper end of --from-seconds is another option's name, since that limit moves with the
    // meeting's length. The last number is the highest signed 64-bit value, 2^63 - 1.
    for (const char* word : {"[--seed 0...18446744073709551615]", "[--meeting-seconds 1...3600]",
                             "[--from-seconds 0...--meeting-seconds]", "[--spool-max-bytes 1...9223372036854775807]"}) {
        // Each piece is looked for by itself, so the order of the options and the line breaks
        // between them do not matter.
        EXPECT_NE(help.out.find(word), std::string::npos) << word << " not in:\n" << help.out;
    }
}

}  // namespace
