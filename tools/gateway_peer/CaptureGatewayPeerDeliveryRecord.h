#pragma once

// What the loopback gateway peer received and when it told the client that
// audio was durable, kept so that a run can be checked frame by frame
// against the client's own record of what it numbered and spooled:
//
// - every distinct (sequence, epoch, event id, audio digest) received per
//   session and source, with how many times it arrived and when first;
// - per source the CLOCK_MONOTONIC time at which each sequence was first
//   reported durable to the client: by an acknowledgement's durable
//   watermark, by the acknowledgements of a handshake, or by the
//   acknowledgement of a gap covering it.
//
// Not thread-safe: the peer calls it under its own lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CaptureClientCore/model/CaptureIngestFrame.h"

namespace CaptureTools {

// One distinct copy of a frame as received.
struct CaptureGatewayPeerReceivedFrame {
    std::string sessionId;
    std::string sourceId;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;
    std::string eventId;
    std::string sha256;  // lower-case hex of the PCM bytes; empty when the audio is not base64
    int64_t receptions = 0;
    int64_t firstReceivedMonotonicNs = 0;
    bool operator==(const CaptureGatewayPeerReceivedFrame&) const = default;
};

// When each sequence of one source was first reported durable.
class CaptureGatewayPeerDurableTimes {
public:
    // An acknowledgement reporting everything through `sequence` durable.
    void noteDurableThrough(int64_t sequence, int64_t monotonicNs);
    // A gap acknowledgement covering first...last.
    void noteDurableRange(int64_t first, int64_t last, int64_t monotonicNs);

    // The first time `sequence` was reported durable; none when it never was.
    std::optional<int64_t> durableAt(int64_t sequence) const;
    // The highest watermark reported (0 when none).
    int64_t durableThrough() const { return steps_.empty() ? 0 : steps_.back().through; }

    struct Step {
        int64_t through = 0;
        int64_t monotonicNs = 0;
        bool operator==(const Step&) const = default;
    };
    struct Range {
        int64_t first = 0;
        int64_t last = 0;
        int64_t monotonicNs = 0;
        bool operator==(const Range&) const = default;
    };

private:
    std::vector<Step> steps_;    // ascending in both fields: only a higher watermark adds one
    std::vector<Range> ranges_;  // gap acknowledgements, as sent
};

class CaptureGatewayPeerDeliveryRecord {
public:
    // A frame received on a stream of `streamSessionId`; a frame naming
    // another session is not kept (the recorder counts it as a violation).
    void noteFrame(const std::string& streamSessionId, const CaptureClientCore::CaptureIngestFrame& frame,
                   int64_t monotonicNs);
    void noteDurableThrough(const std::string& sessionId, const std::string& sourceId, int64_t sequence,
                            int64_t monotonicNs);
    void noteDurableRange(const std::string& sessionId, const std::string& sourceId, int64_t first, int64_t last,
                          int64_t monotonicNs);

    // Every distinct copy, ordered by session, source, sequence, then first arrival.
    std::vector<CaptureGatewayPeerReceivedFrame> receivedFrames() const;
    std::optional<int64_t> durableAt(const std::string& sessionId, const std::string& sourceId,
                                     int64_t sequence) const;
    // Per (session, source).
    const std::map<std::pair<std::string, std::string>, CaptureGatewayPeerDurableTimes>& durableTimes() const {
        return durable_;
    }

private:
    // session, source, sequence, epoch, event id, digest
    using Key = std::tuple<std::string, std::string, int64_t, int64_t, std::string, std::string>;
    std::map<Key, CaptureGatewayPeerReceivedFrame> frames_;
    std::map<std::pair<std::string, std::string>, CaptureGatewayPeerDurableTimes> durable_;
};

// CLOCK_MONOTONIC now, in nanoseconds: one clock for every process of the machine.
int64_t capturePeerMonotonicNowNs();

}  // namespace CaptureTools
