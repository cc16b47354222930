#pragma once

// One launch of the chaos engine process: the app over the simulated
// meeting (MeetingEngine), with its Keychain, spool and session record in
// a state folder that outlives the process, and a ledger of what it did
// (CaptureChaosLedger) that outlives a SIGKILL.
//
//     capture-chaos-engine --state DIR --gateway URL --launch first|relaunch
//         [--seed N] [--meeting-seconds S] [--from-seconds F] [--meeting-mix]
//         [--spool-max-bytes B] [--session-id ID] [--help]
//
// The folder holds keychain/ (the file-backed Keychain stand-in),
// spool/capture.spool, spool/session.json and ledger.txt; the first
// launch creates what is missing.
//
// A launch plays the meeting (from the seed, S seconds) on its virtual
// clock from meeting second F to S, faster than real time:
// - first: starts the session from the handoff it builds, with crash
//   recovery, then captures;
// - relaunch: restores the session as the app does on launch; a session
//   that resumes captures on; a stopped session (a stop journaled) is
//   finalized; one the ledger shows finalized needs nothing more; a
//   session that never reached its record is started afresh.
// Then it stops the session and waits (bounded) until finalization is
// done. Exit status: 0 finalized, 3 the engine failed (an `error` line says
// why), 2 bad arguments.
//
// Each launch's virtual clock starts where no earlier launch of the
// folder can have reached (one second on for each earlier launch, more
// for those that went past the meeting into stop and finalization), so
// host and wall times never run backwards across launches.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/arguments/CaptureToolArguments.h"
#include "tools/chaos/engine/CaptureChaosLedger.h"

namespace CaptureTools {

struct CaptureChaosEngineOptions {
    std::filesystem::path stateDirectory;
    std::string gatewayURL;
    CaptureChaosLaunchKind launch = CaptureChaosLaunchKind::first;
    uint64_t seed = 7;
    double meetingSeconds = 30;
    double fromSeconds = 0;
    bool meetingMix = false;
    std::optional<int64_t> spoolMaxBytes;
    std::string sessionId = "chaos-meeting-1";
    // Progress and failures, one line each; none: quiet.
    std::function<void(const std::string&)> log;
};

// A command line the engine does not take; what() says why.
using CaptureChaosEngineUsageError = CaptureToolArgumentError;

// The meeting lengths the engine plays.
inline constexpr double captureChaosEngineShortestMeetingSeconds = 1;
inline constexpr double captureChaosEngineLongestMeetingSeconds = captureChaosLedgerLongestSeconds;

// The engine's command line, read into `options` (which must outlive it).
CaptureToolArguments captureChaosEngineCommandLine(CaptureChaosEngineOptions& options);

// The options of a command line (the arguments after the program's name).
// Throws CaptureChaosEngineUsageError for a missing or unknown option, a
// gateway that is not an http:// URL of a loopback host (the engine trusts
// no TLS roots: it talks to the loopback gateway peer), a value that is not
// a number where one is due, a meeting outside 1...3600 seconds, a start outside 0...S, a spool capacity below 1, a session id
// other than 1...128 of [A-Za-z0-9._-], or --help.
CaptureChaosEngineOptions parseCaptureChaosEngineArguments(const std::vector<std::string>& arguments);

// Throws CaptureChaosEngineUsageError for options parse would refuse
// (what the command line reads alone, and what its options say together:
// a start after the meeting's end).
void checkCaptureChaosEngineOptions(const CaptureChaosEngineOptions& options);

// Runs one launch to its end; returns the exit status (0 or 3). Throws
// CaptureChaosEngineUsageError for options parse would refuse.
int runCaptureChaosEngineLaunch(const CaptureChaosEngineOptions& options);

// Virtual-time bounds of the stop and of the wait for finalization after it.
inline constexpr int64_t captureChaosStopLimitMilliseconds = 120'000;
inline constexpr int64_t captureChaosFinalizationLimitMilliseconds = 120'000;

}  // namespace CaptureTools
