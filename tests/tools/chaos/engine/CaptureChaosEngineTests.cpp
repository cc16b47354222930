// The chaos engine's command line: what it takes and what it refuses
// before anything runs.

#include <gtest/gtest.h>

#include "tools/chaos/engine/CaptureChaosEngine.h"

namespace {

using namespace CaptureTools;

// Feeds argument lists to parseCaptureChaosEngineArguments and checks either the options it
// returns or the CaptureChaosEngineUsageError it throws. The first test covers accepted input: a
// full command line, then one with just the launch, state and gateway, which shows the defaults.
// The second walks a table of bad command lines, building each from a valid base so that the
// defect named in the table is the reason for the refusal. The tests share no state, and they stop
// at parsing: no session is started.
TEST(CaptureChaosEngineArgumentsTest, AWholeCommandLineGivesEveryOption) {
    const auto options = parseCaptureChaosEngineArguments(
        {"--state", "/tmp/state", "--gateway", "http://127.0.0.1:9/gw/", "--launch", "relaunch", "--seed", "11",
         "--meeting-seconds", "12.5", "--from-seconds", "3.25", "--meeting-mix", "--spool-max-bytes", "65536",
         "--session-id", "chaos.run_2-a"});
    EXPECT_EQ(options.stateDirectory, "/tmp/state");
    EXPECT_EQ(options.gatewayURL, "http://127.0.0.1:9/gw/");
    EXPECT_EQ(options.launch, CaptureChaosLaunchKind::relaunch);
    EXPECT_EQ(options.seed, 11u);
    // Exact comparison of doubles works here because 12.5 and 3.25 have exact binary forms.
    EXPECT_EQ(options.meetingSeconds, 12.5);
    EXPECT_EQ(options.fromSeconds, 3.25);
    EXPECT_TRUE(options.meetingMix);
    EXPECT_EQ(options.spoolMaxBytes, 65536);
    EXPECT_EQ(options.sessionId, "chaos.run_2-a");

    // The three options given here are the ones the refusal table shows to be required, this time
    // in another order.
    const auto defaults =
        parseCaptureChaosEngineArguments({"--launch", "first", "--state", "s", "--gateway", "http://localhost:9/"});
    EXPECT_EQ(defaults.launch, CaptureChaosLaunchKind::first);
    EXPECT_EQ(defaults.seed, 7u);
    EXPECT_EQ(defaults.meetingSeconds, 30);
    EXPECT_EQ(defaults.fromSeconds, 0);
    EXPECT_FALSE(defaults.meetingMix);
    EXPECT_EQ(defaults.spoolMaxBytes, std::nullopt);
    // The default id is checked only for being present, so its form is not pinned here.
    EXPECT_FALSE(defaults.sessionId.empty());
}

TEST(CaptureChaosEngineArgumentsTest, ACommandLineTheEngineCannotRunIsRefused) {
    const std::string gateway = "http://127.0.0.1:9/gw/";
    // The order matters: the loop below overwrites index 3 as the gateway's value and index 5 as
    // the launch's.
    const std::vector<std::string> base = {"--state", "s", "--gateway", gateway, "--launch", "first"};
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"no launch", {"--state", "s", "--gateway", gateway}},
        {"no state", {"--gateway", gateway, "--launch", "first"}},
        {"no gateway", {"--state", "s", "--launch", "first"}},
        {"an unknown launch", {"--launch", "second"}},
        // The engine trusts no TLS roots: only the loopback peer in plain http.
        {"a gateway that is not a URL", {"--gateway", "notaurl"}},
        {"a plain gateway off loopback", {"--gateway", "http://gateway.example/gw/"}},
        {"a TLS gateway", {"--gateway", "https://127.0.0.1:9/gw/"}},
        {"a WebSocket gateway", {"--gateway", "ws://127.0.0.1:9/gw/"}},
        {"an unknown option", {"--verbose", "1"}},
        {"a value missing", {"--seed"}},
        {"an option twice", {"--seed", "1", "--seed", "2"}},
        {"a seed that is not a number", {"--seed", "seven"}},
        {"a negative seed", {"--seed", "-1"}},
        {"a meeting too short", {"--meeting-seconds", "0.5"}},
        {"a meeting too long", {"--meeting-seconds", "3601"}},
        {"a meeting that is not finite", {"--meeting-seconds", "inf"}},
        {"a start before the meeting", {"--from-seconds", "-1"}},
        {"a start after the meeting", {"--meeting-seconds", "10", "--from-seconds", "10.5"}},
        {"trailing characters", {"--from-seconds", "1s"}},
        {"an empty spool", {"--spool-max-bytes", "0"}},
        {"a session id with a slash", {"--session-id", "../s"}},
        {"a session id with a space", {"--session-id", "a b"}},
        {"an empty session id", {"--session-id", ""}},
        {"a session id too long", {"--session-id", std::string(129, 'a')}},
    };
    for (const auto& [name, extra] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> arguments;
        // A case whose name starts with "no " brings its whole command line instead of adding to
        // the base, so the wording of a name decides how the case is built.
        const bool replacesBase = std::string(name).rfind("no ", 0) == 0;
        if (!replacesBase) arguments = base;
        // A launch or gateway given in `extra` replaces the base's.
        for (size_t i = 0; i < extra.size(); ++i) {
            if (!replacesBase && (extra[i] == "--launch" || extra[i] == "--gateway")) {
                // Overwriting avoids giving the option twice, which is refused for its own reason
                // and would hide the one under test. "a TLS gateway", for example, puts its https
                // URL at index 3. Reading extra[i + 1] relies on each such option in the table
                // having a value after it.
                arguments[extra[i] == "--launch" ? 5 : 3] = extra[i + 1];
                ++i;
                continue;
            }
            arguments.push_back(extra[i]);
        }
        EXPECT_THROW(parseCaptureChaosEngineArguments(arguments), CaptureChaosEngineUsageError);
    }
}

}  // namespace
