#pragma once

// The checks at the end of a chaos run. The engine's ledger is the
// reference (echo cancellation and mixing change the audio, so the played
// signal is not): every frame it spooled must be at the peer bit for bit
// (same event id, same PCM digest) or inside a gap it reported; no
// sequence may reach the peer as two different frames; nothing may leave
// the spool before the peer said it was durable; the session must be
// finalized. Audio lost to a kill before it reached the spool is bounded
// separately (inFlightAtKills).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/chaos/runner/CaptureChaosEvidence.h"

namespace CaptureTools {

struct CaptureChaosCheckReport {
    int64_t framesSpooled = 0;   // distinct (session, source, sequence) spooled
    int64_t delivered = 0;       // of those, at the peer with the spooled event id and digest
    int64_t inGaps = 0;          // of those, not at the peer but inside a reported gap
    int64_t lost = 0;            // of those, neither (digest mismatches included)
    int64_t digestMismatches = 0;  // at the peer only with other audio or another event id
    // Sequences that are two different frames: numbered twice by the engine,
    // or received under two event ids or with two digests (a repeat of one
    // frame counts once).
    int64_t duplicates = 0;
    int64_t releasedBeforeDurable = 0;  // sequences released before the peer reported them durable
    int64_t spooledAfterFinalization = 0;
    int64_t peerFinalizations = 0;  // of the run's sessions
    bool finalized = false;         // every session finalized by the engine and at the peer
    int64_t receivedNotSpooled = 0;  // at the peer without a spooled line (a kill between append and ledger line)
    std::vector<std::string> findings;  // the first ones, described
    int64_t findingCount = 0;

    bool passed() const {
        return lost == 0 && duplicates == 0 && releasedBeforeDurable == 0 && spooledAfterFinalization == 0 &&
               finalized;
    }
};

CaptureChaosCheckReport checkCaptureChaosRun(const CaptureChaosEngineRecord& engine,
                                             const CaptureChaosPeerRecord& peer);

// A kill the runner made: when, and what it was aiming at.
struct CaptureChaosKill {
    int64_t monotonicNs = 0;
    std::string moment;
    bool operator==(const CaptureChaosKill&) const = default;
};

// An outage of the gateway the runner made: while it lasted, every call was
// refused. When (CLOCK_MONOTONIC, as the ledger's stamps), and on the
// meeting's clock where it began and where it was to end (its start plus
// the length asked for).
struct CaptureChaosOutage {
    int64_t fromNs = 0;
    int64_t toNs = 0;
    double fromSeconds = 0;
    double untilSeconds = 0;
    bool operator==(const CaptureChaosOutage&) const = default;
};

// A lane the run must capture: the stream its frames are spooled under and
// the sources (as the engine's `capture` lines name them) that feed it; it
// captures while one of them does. In a meeting-mix session the lane is the
// mixed stream, fed by every source.
struct CaptureChaosLane {
    std::string sourceId;
    std::vector<std::string> sources;
    bool mix = false;
    bool operator==(const CaptureChaosLane&) const = default;
};

// The lanes of a run: the microphone's and the meeting audio's, or in a
// meeting-mix session the mix (spooled under the meeting audio's stream).
std::vector<CaptureChaosLane> captureChaosLanes(bool meetingMix);

// What was on its way to the spool when a kill came: per lane, the meeting
// time it captured from its last spooled frame to the kill.
struct CaptureChaosInFlight {
    std::optional<double> positionSeconds;  // the meeting position at the kill (none: not yet capturing)
    std::map<std::string, double> secondsPerSource;
    int64_t frames = 0;  // 100 ms frames, all lanes
    bool overBound = false;
    bool operator==(const CaptureChaosInFlight&) const = default;
};

// One entry per kill. Only a launch in its capturing phase at the kill
// counts, and of it only the time a lane was capturing: from the latest of
// its last frame spooled in the capturing phase, the capturing phase's start
// and where the engine's `capture` lines last had the lane capture again,
// to the kill (or where those lines had it stop, when it was fenced at the
// kill). A restore, a fence and the time before capture are nothing in
// flight. `lanes`: the lanes and their sources (none: each source spooled,
// fed by the source of that name). `boundSeconds` marks kills where more
// than that was in flight for a lane.
std::vector<CaptureChaosInFlight> inFlightAtKills(const CaptureChaosEngineRecord& engine,
                                                  const std::vector<CaptureChaosKill>& kills, double boundSeconds,
                                                  const std::vector<CaptureChaosLane>& lanes = {});

// Per relaunch, the time from its launch line (or, `fromFirstPosition`,
// from its first position line: once the meeting has been brought to where
// the launch starts) to the first spooled frame or finalization after it
// (none: killed before either).
std::vector<std::optional<int64_t>> recoveryTimesNs(const CaptureChaosEngineRecord& engine,
                                                    bool fromFirstPosition = false);

// A stretch of the meeting a lane did not capture outside the kills' down
// time, and why: what the launch was doing during it (starting, or
// restoring and how often the gateway refused the restore, before its
// capturing phase; then the session's capture as the engine recorded it for
// most of the stretch) and the storage fault injected last before it ended.
struct CaptureChaosUncaptured {
    double fromSeconds = 0;
    double toSeconds = 0;
    std::string why;
    bool operator==(const CaptureChaosUncaptured&) const = default;
};

// How far a lane's capture ran.
struct CaptureChaosLaneCapture {
    std::string sourceId;
    std::optional<double> capturedUntilSeconds;  // the meeting position of its last spooled frame; none: nothing captured
    std::vector<CaptureChaosUncaptured> uncaptured;
    // The sources mixed into it, in a meeting-mix session.
    std::vector<std::string> mixOf;
    double uncapturedSeconds() const;
    bool nothingCaptured() const { return !capturedUntilSeconds; }
    bool operator==(const CaptureChaosLaneCapture&) const = default;
};

// How a run's capture is judged.
struct CaptureChaosCaptureRules {
    double meetingSeconds = 0;
    // Audio that may be in flight at a kill, and the longest pause of a lane
    // that does not count.
    double allowanceSeconds = 1.71;
    // The lanes that must capture, each given its line whether or not it
    // spooled a frame (a lane the ledger spooled and that is not among them
    // is added, fed by the source of its name).
    std::vector<CaptureChaosLane> lanes;
    // The runner's outages: a restore during one waits for the gateway.
    std::vector<CaptureChaosOutage> outages;
    // A kill's down time ends, at the latest, this long after the relaunch's
    // start (or, where the gateway was down during the restore, after the
    // outage's end): the engine's retry of a refused restore a meeting
    // second later, and the restore's handshake.
    double restoreRetrySeconds = 1.0;
    double restoreHandshakeSeconds = 1.0;
};

// Per lane (in name order): the meeting second its capture ran to and what
// of the meeting it did not capture outside the kills' down time. A frame is
// placed at the meeting position written last before it was spooled; one a
// launch spooled before its capturing phase (in its start or restore) holds
// audio from before and is not counted.
//
// A kill's down time runs from the lane's last frame before it (what may be
// in flight: at most `allowanceSeconds`) until the launch after it that
// captures enters its capturing phase, but no later than its bound: the
// relaunch's start F (the meeting second it was launched at, the runner's
// down time included), or where the gateway answered again after an outage
// under way in the restore (the meeting second the outage was to end at,
// or the position the launch had reached when it ended, if later),
// whichever is later, plus
// `restoreRetrySeconds` and `restoreHandshakeSeconds`. A relaunch killed in
// its restore is the kill's down time up to the same bound. What a restore
// takes beyond it counts. Every other stretch of more than
// `allowanceSeconds` without a frame of the lane counts: from the meeting's
// start to the first frame, between two frames, from a launch's last frame
// to where the launch got (the rest of the meeting in a launch that played
// it out, more than may be in flight in a killed one), a launch that
// captured nothing, and a launch's start after one that was not killed.
std::vector<CaptureChaosLaneCapture> laneCaptures(const CaptureChaosEngineRecord& engine,
                                                  const std::vector<CaptureChaosKill>& kills,
                                                  const std::vector<CaptureChaosStorageFault>& faults,
                                                  const CaptureChaosCaptureRules& rules);

// The median (the lower of the two middle values) and the maximum; none when empty.
std::optional<int64_t> medianOf(std::vector<int64_t> values);
std::optional<int64_t> maximumOf(const std::vector<int64_t>& values);

}  // namespace CaptureTools
