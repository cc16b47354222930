// capture-chaos-engine's command line as the program reads it: --help, and
// refusals before the state folder is made.

#include <gtest/gtest.h>

#include "tests/support/CommandLineRefusals.h"

#ifndef CAPTURE_CHAOS_ENGINE_PROGRAM
#error "CAPTURE_CHAOS_ENGINE_PROGRAM names the engine program under test"
#endif

namespace {

using Args = std::vector<std::string>;

Args launch(Args extra) {
    Args arguments{"--state", "state", "--gateway", "http://127.0.0.1:9/gw/", "--launch", "first"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

TEST(CaptureChaosEngineCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeTheStateIsMade) {
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_CHAOS_ENGINE_PROGRAM,
        {
            {"no launch", {"--state", "state", "--gateway", "http://127.0.0.1:9/gw/"}, {"--launch", "required"}},
            {"an unknown launch",
             {"--state", "state", "--gateway", "g", "--launch", "second"},
             {"--launch", "first or relaunch", "second"}},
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

}  // namespace
