#pragma once

// A chaos run: from one seed, the end-to-end meeting runs as a child
// process (the engine program) with its spool, key store and session record
// on disk, against an in-process gateway peer that misbehaves at seeded
// rates and goes down for seeded outages; the runner kills the child with
// SIGKILL at chosen moments (while capturing, right after releases from the
// spool, during a backlog drain after an outage, in the stop, drain and
// finalization phases, at random delays), relaunches it from where the
// meeting has got to plus a downtime, optionally with storage faults
// preloaded, until a launch finishes the session; then launches once more
// to see that a relaunch after finalization changes nothing. At the end the
// ledger and the peer's record are checked (CaptureChaosChecks).
//
// A run passes only when it did what it was asked: besides the checks, every
// lane captured the meeting to its end outside the kills' down time (a
// storage fault that fences the session for the rest of a launch leaves the
// meeting uncaptured until a kill and relaunch end it: that fails the run,
// with where capture ended and why), and every kill asked for was made, or
// the meeting ended (the session finalized, with capture through) before
// the rest could be. A kill's down time is bounded (laneCaptures): a
// restore that takes longer than its bound counts.
//
// The run has one clock, the meeting's as the engine lives it (its
// virtual clock plays the meeting faster than real time, and asks a
// refused restore again a meeting second later): the peer's outages are
// drawn in meeting seconds (0.25...1.25 s, in the quarter seconds the
// engine's position lines come in) and driven by those lines. One begins
// 0.25...0.75 s of the meeting after its launch's first position in the
// capturing phase and ends at the first position at or past its end. Past
// the meeting's end no position comes: an outage still on when a launch's
// position reaches the meeting's end, or when the launch enters its stop,
// drain or finalization, ends there; one a kill left on ends before the
// relaunch when the relaunch starts at or past its end, or at the
// meeting's end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/chaos/runner/CaptureChaosChecks.h"
#include "tools/gateway_peer/CaptureGatewayPeerMisbehaviour.h"

namespace CaptureTools {

struct CaptureChaosRunOptions {
    uint64_t seed = 1;
    int64_t kills = 10;
    bool meetingMix = false;
    bool faults = false;
    // The run's folder: the engine's state, the ledger, the launch logs, the
    // fault log. Made when missing; one that holds a ledger is refused.
    std::filesystem::path output;
    std::filesystem::path engine;                        // the engine program
    std::optional<std::filesystem::path> faultsLibrary;  // preloaded when faults are on
    // The meeting's length; 0: long enough for the kills.
    double meetingSeconds = 0;
    // Wall time one launch may take; 0: from the meeting's length.
    int64_t launchTimeoutMilliseconds = 0;
    // Storage faults: the share of eligible operations that fail.
    double faultRate = 0.003;
    // Meeting time lost per kill, at most.
    double maximumDowntimeSeconds = 1.0;
    // Audio that may be between a callback and the spool at a kill: the
    // hand-off (8 callbacks) and the mailbox (128), 10 ms each, one frame
    // being framed and the position's resolution.
    double inFlightBoundSeconds = 1.71;
    // How many of the kills are kept for the stop, the drain of a stopped
    // session and its finalization (the last ones); none: a tenth of them;
    // 0: the stop path is never killed (a launch whose meeting ends before
    // its kill is left to finish).
    std::optional<int64_t> stopKills;
    // Let the peer misbehave and go down.
    bool misbehave = true;
    // A line per launch goes here when set.
    std::ostream* progress = nullptr;
};

struct CaptureChaosLaunchOutcome {
    int64_t index = 0;
    bool relaunch = false;
    double fromSeconds = 0;
    std::string moment;          // the kill's aim; empty when not killed
    std::string exit;            // how it ended
    int64_t wallMilliseconds = 0;
    bool hung = false;
    bool failed = false;         // exit 3, or an exit other than 0 and 3
    std::filesystem::path log;   // kept when it is a finding
};

struct CaptureChaosRunResult {
    CaptureChaosCheckReport checks;
    int64_t killsAsked = 0;
    double meetingSeconds = 0;
    int64_t kills = 0;
    int64_t relaunches = 0;
    std::vector<CaptureChaosLaunchOutcome> launches;
    std::vector<CaptureChaosKill> killList;
    std::vector<CaptureChaosInFlight> inFlight;
    int64_t framesInFlightAtKills = 0;
    int64_t killsOverInFlightBound = 0;
    std::vector<int64_t> recoveryNs;
    std::vector<int64_t> recoveryFromPositionNs;  // from the launch's first position line
    int64_t relaunchesKilledBeforeRecovery = 0;
    int64_t storageFaults = 0;
    // Storage faults were asked for: --faults at a rate above 0 (at 0 the
    // library is preloaded and injects nothing). A run asked for them that
    // injected none did not do what it was asked.
    bool faultsAsked = false;
    // Launches given the fault library in which it did not take (the
    // loader refused it, or it stayed off): the run was not the one asked for.
    int64_t launchesWithoutFaults = 0;
    CaptureGatewayPeerMisbehaviourCounts misbehaviour;
    std::vector<CaptureChaosOutage> outages;  // when the peer was down
    int64_t peerProtocolViolations = 0;
    int64_t engineFailures = 0;  // launches that exited 3 (or otherwise failed)
    int64_t hangs = 0;
    bool finishedLaunch = false;  // a launch exited 0
    bool idempotentRelaunch = false;  // the launch after it exited 0, spooled nothing and lost no finalization
    // Per lane (each one the run captures, a lane with no frame included),
    // how far its capture ran and what it missed outside the kills' down time.
    std::vector<CaptureChaosLaneCapture> lanes;
    std::vector<std::string> findings;  // launches that failed or hung, and the checks' findings
    int64_t wallMilliseconds = 0;

    // Whether every lane captured the meeting outside the kills' down time
    // (a lane that spooled nothing did not).
    bool capturedThrough() const;
    // Fewer kills than asked, because the meeting ended first: the session
    // was finalized and captured through.
    bool killsOutrunByTheMeeting() const;
    // Why the run did not pass, one short reason each: something lost or
    // duplicated, released early, not finalized (or a relaunch after it
    // that changed something), a lane not captured through or that captured
    // nothing ("microphone: nothing captured"), kills short of those asked
    // but for the meeting's end, a launch with faults asked that ran without
    // them, faults asked for and none injected. Empty when it passed.
    std::vector<std::string> failures() const;
    bool passed() const { return failures().empty(); }
};

// The longest a launch may be given (--launch-timeout-ms).
inline constexpr int64_t captureChaosLongestLaunchTimeoutMilliseconds = 86'400'000;

// The meeting a run plays: the one asked for, or one long enough for the kills.
double captureChaosMeetingSeconds(const CaptureChaosRunOptions& options);

// Throws std::invalid_argument, naming the command line's option, for
// options that cannot run (no engine, or a path to it or to the fault
// library that cannot be looked at, as a link loop or a name past the
// system's length; with faults, a library that is not the fault library, as
// read from its file, never loaded here; kills below 0, a meeting the engine
// does not play, whatever the engine would refuse in what the run passes
// it, a folder that holds a run or a log a launch appends to); makes and
// starts nothing.
void checkCaptureChaosRunOptions(const CaptureChaosRunOptions& options);

// Checks the options first (checkCaptureChaosRunOptions); throws
// std::system_error when the folder cannot be made, and std::system_error
// or std::runtime_error when a log the launches append to (faults.log,
// launch-NNNN.log) cannot be made new or has become a link. The run's
// files are 0600: the logs are opened without following a link and made
// with O_EXCL, peer-summary.txt is a new file renamed into place.
CaptureChaosRunResult runCaptureChaos(const CaptureChaosRunOptions& options);

// The table printed at the end of a run.
std::string formatCaptureChaosTable(const CaptureChaosRunResult& result);

// The ledger as the checks read it. Throws std::runtime_error for a
// malformed line (a torn last line is skipped).
CaptureChaosEngineRecord readCaptureChaosEngineRecord(const std::filesystem::path& ledger);

// The fault library's log (none: no fault). Throws std::runtime_error for a
// malformed line: one not "<ns> <op> <errno> <path>" with single spaces, a
// time of 0...INT64_MAX ns, an operation the library fails, an errno of
// 1...4095 and an absolute path to the end of the line; or one longer than
// the library writes (4,192 bytes). A torn last line is skipped.
std::vector<CaptureChaosStorageFault> readCaptureChaosFaultLog(const std::filesystem::path& log);

}  // namespace CaptureTools
