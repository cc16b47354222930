#pragma once

// What a chaos run leaves behind, in the form the final checks read it:
// the engine's own record of every frame it numbered and spooled, every gap
// it reported, every release from its spool and its launches, positions and
// phases (from the ledger); and what the gateway peer holds (every distinct
// copy of a frame it received, when it reported each sequence durable, the
// gaps it received, its finalizations). Times are CLOCK_MONOTONIC
// nanoseconds, one clock for every process of the machine.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/gateway_peer/CaptureGatewayPeerDeliveryRecord.h"

namespace CaptureTools {

struct CaptureChaosSpooledFrame {
    int64_t monotonicNs = 0;
    std::string sessionId;
    std::string sourceId;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;
    std::string eventId;
    int64_t sourceTimestampMs = 0;
    std::string sha256;
    bool operator==(const CaptureChaosSpooledFrame&) const = default;
};

// An inclusive run of one source's sequences that will not be delivered.
struct CaptureChaosGapRecord {
    int64_t monotonicNs = 0;
    std::string sessionId;
    std::string sourceId;
    int64_t sourceEpoch = 0;
    int64_t first = 0;
    int64_t last = 0;
    std::string reason;
    bool operator==(const CaptureChaosGapRecord&) const = default;
};

// The engine is about to release a source's audio through `sequence` from its spool.
struct CaptureChaosRelease {
    int64_t monotonicNs = 0;
    std::string sessionId;
    std::string sourceId;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;
    std::string eventId;
    bool operator==(const CaptureChaosRelease&) const = default;
};

struct CaptureChaosLaunchRecord {
    int64_t monotonicNs = 0;
    int64_t pid = 0;
    bool relaunch = false;
    double fromSeconds = 0;
    bool operator==(const CaptureChaosLaunchRecord&) const = default;
};

struct CaptureChaosPositionRecord {
    int64_t monotonicNs = 0;
    double meetingSeconds = 0;
    bool operator==(const CaptureChaosPositionRecord&) const = default;
};

struct CaptureChaosPhaseRecord {
    int64_t monotonicNs = 0;
    std::string name;
    bool operator==(const CaptureChaosPhaseRecord&) const = default;
};

struct CaptureChaosFinalizedRecord {
    int64_t monotonicNs = 0;
    std::string sessionId;
    bool operator==(const CaptureChaosFinalizedRecord&) const = default;
};

struct CaptureChaosErrorRecord {
    int64_t monotonicNs = 0;
    std::string text;
    bool operator==(const CaptureChaosErrorRecord&) const = default;
};

// The session's capture as the engine saw it at a meeting second: its
// lifecycle ("active", "error", ...) and the sources capturing.
struct CaptureChaosCaptureRecord {
    int64_t monotonicNs = 0;
    double meetingSeconds = 0;
    std::string lifecycle;
    std::vector<std::string> capturing;
    bool operator==(const CaptureChaosCaptureRecord&) const = default;
};

// A restore the gateway refused for now, at a meeting second (the engine
// asks again a meeting second later).
struct CaptureChaosRefusalRecord {
    int64_t monotonicNs = 0;
    double meetingSeconds = 0;
    bool operator==(const CaptureChaosRefusalRecord&) const = default;
};

// A storage operation the fault library made fail (its log's line).
struct CaptureChaosStorageFault {
    int64_t monotonicNs = 0;
    std::string operation;  // "write", "fsync", "rename", ...
    int errorNumber = 0;
    std::string path;
    bool operator==(const CaptureChaosStorageFault&) const = default;
};

// The engine's record, each list in ledger order.
struct CaptureChaosEngineRecord {
    std::vector<CaptureChaosLaunchRecord> launches;
    std::vector<CaptureChaosPositionRecord> positions;
    std::vector<CaptureChaosPhaseRecord> phases;
    std::vector<CaptureChaosSpooledFrame> spooled;
    std::vector<CaptureChaosGapRecord> gaps;
    std::vector<CaptureChaosRelease> released;
    std::vector<CaptureChaosFinalizedRecord> finalized;
    std::vector<CaptureChaosErrorRecord> errors;
    std::vector<CaptureChaosCaptureRecord> captures;
    std::vector<CaptureChaosRefusalRecord> refusals;
};

// What the peer holds.
struct CaptureChaosPeerRecord {
    std::vector<CaptureGatewayPeerReceivedFrame> received;
    std::map<std::pair<std::string, std::string>, CaptureGatewayPeerDurableTimes> durable;  // (session, source)
    std::vector<CaptureChaosGapRecord> gaps;                                                // as received
    std::map<std::string, int64_t> finalizations;                                           // per session
};

}  // namespace CaptureTools
