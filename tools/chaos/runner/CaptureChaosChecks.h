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

// What was on its way to the spool when a kill came: per source, the
// meeting time from its last spooled frame to the kill's position.
struct CaptureChaosInFlight {
    std::optional<double> positionSeconds;  // the meeting position at the kill (none: not yet capturing)
    std::map<std::string, double> secondsPerSource;
    int64_t frames = 0;  // 100 ms frames, all sources
    bool overBound = false;
    bool operator==(const CaptureChaosInFlight&) const = default;
};

// One entry per kill. Only a launch that was capturing at the kill counts;
// a source that spooled nothing in the launch counts from the launch's
// first position. `boundSeconds` marks kills where more than that was in
// flight for a source.
std::vector<CaptureChaosInFlight> inFlightAtKills(const CaptureChaosEngineRecord& engine,
                                                  const std::vector<CaptureChaosKill>& kills, double boundSeconds);

// Per relaunch, the time from its launch line (or, `fromFirstPosition`,
// from its first position line: once the meeting has been brought to where
// the launch starts) to the first spooled frame or finalization after it
// (none: killed before either).
std::vector<std::optional<int64_t>> recoveryTimesNs(const CaptureChaosEngineRecord& engine,
                                                    bool fromFirstPosition = false);

// A stretch of the meeting a lane did not capture outside the kills' down
// time, and why: the session's capture the engine recorded during it and
// the storage fault injected last before it ended.
struct CaptureChaosUncaptured {
    double fromSeconds = 0;
    double toSeconds = 0;
    std::string why;
    bool operator==(const CaptureChaosUncaptured&) const = default;
};

// How far a lane's capture ran.
struct CaptureChaosLaneCapture {
    std::string sourceId;
    std::optional<double> capturedUntilSeconds;  // the meeting position of its last spooled frame
    std::vector<CaptureChaosUncaptured> uncaptured;
    double uncapturedSeconds() const;
    bool operator==(const CaptureChaosLaneCapture&) const = default;
};

// Per lane (each source the engine spooled frames of, in name order): the
// meeting second its capture ran to and what of the meeting it did not
// capture outside the kills' down time. A frame is placed at the meeting
// position written last before it was spooled; one a launch spooled before
// its capturing phase (in its start or restore) holds audio from before and
// is not counted. A kill's down time runs
// from the lane's last frame before it (what may be in flight: at most
// `allowanceSeconds`) until the launch after it that captures enters its
// capturing phase; a relaunch's restore is part of it. Every other stretch
// of more than `allowanceSeconds` without a frame of the lane counts: from
// the meeting's start to the first frame, between two frames, from a
// launch's last frame to where the launch got (the rest of the meeting in
// a launch that played it out, more than may be in flight in a killed
// one), a launch that captured nothing, and a launch's start after one
// that was not killed.
std::vector<CaptureChaosLaneCapture> laneCaptures(const CaptureChaosEngineRecord& engine,
                                                  const std::vector<CaptureChaosKill>& kills,
                                                  const std::vector<CaptureChaosStorageFault>& faults,
                                                  double meetingSeconds, double allowanceSeconds);

// The median (the lower of the two middle values) and the maximum; none when empty.
std::optional<int64_t> medianOf(std::vector<int64_t> values);
std::optional<int64_t> maximumOf(const std::vector<int64_t>& values);

}  // namespace CaptureTools
