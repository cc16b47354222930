#pragma once

// Records the controller tests hand the controller: spool records put in
// the spool before a start, as a session of the bundle's handoff
// ("session-1", "meeting-1", epoch 1) left them (each test file names the
// shape its cases need), and the gateway's answer granting a handshake.
//
//     auto record = pendingSpoolRecord("mic-1", CaptureSourceKind::microphone, 3, {.audioBytes = 320});
//     bundle.transport->handshakes.enqueue([](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
//         return activeHandshake(request, capabilities);
//     });

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <optional>

#include "CaptureClientCore/delivery/CaptureLiveTransportPolicy.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "CaptureClientCore/model/CaptureAudioChunk.h"
#include "CaptureClientCore/model/CaptureClientCapabilities.h"
#include "CaptureClientCore/model/CaptureHandshakeRequest.h"
#include "CaptureClientCore/model/CaptureHandshakeResponse.h"

namespace CaptureTestSupport {

// A chunk a source delivers: 100 ms of 16 kHz mono 16-bit audio (3200
// bytes of `fill`) stamped `timestampMs`.
inline CaptureClientCore::CaptureAudioChunk audioChunkAt(int64_t timestampMs, uint8_t fill = 7) {
    CaptureClientCore::CaptureAudioChunk chunk;
    chunk.data = std::vector<uint8_t>(3200, fill);
    chunk.sourceTimestampMs = timestampMs;
    return chunk;
}

struct PendingRecordShape {
    size_t audioBytes = 0;      // none: the record's audio is left empty
    bool timestamped = false;   // source time (sequence - 1) * 100 ms
    int64_t createdAtMs = 0;
};

inline CaptureClientCore::CaptureSpoolRecord pendingSpoolRecord(const std::string& sourceId,
                                                                CaptureClientCore::CaptureSourceKind kind,
                                                                int64_t sequence, PendingRecordShape shape = {}) {
    CaptureClientCore::CaptureSpoolRecord record;
    record.sessionId = "session-1";
    record.meetingId = "meeting-1";
    record.sourceId = sourceId;
    record.sourceKind = kind;
    record.sourceEpoch = 1;
    record.sequence = sequence;
    record.eventId = "session-1:" + sourceId + ":e1:s" + std::to_string(sequence);
    if (shape.timestamped) record.sourceTimestampMs = (sequence - 1) * 100;
    if (shape.audioBytes > 0) record.audio = std::vector<uint8_t>(shape.audioBytes, 1);
    record.createdAtMs = shape.createdAtMs;
    return record;
}

// The gateway's answer to `request`: session active, writer generation 1,
// stream token "token", the given capabilities and acknowledgements.
inline CaptureClientCore::CaptureHandshakeResponse activeHandshake(
    const CaptureClientCore::CaptureHandshakeRequest& request,
    std::optional<CaptureClientCore::CaptureGatewayCapabilities> capabilities,
    std::map<std::string, int64_t> acknowledgements = {}) {
    CaptureClientCore::CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = request.sessionId;
    response.writerGeneration = 1;
    response.sessionToken = "token";
    response.acknowledgements = std::move(acknowledgements);
    response.state = CaptureClientCore::CaptureSessionState::active;
    response.capabilities = std::move(capabilities);
    return response;
}

// Queues `count` handshake answers that grant the meeting mix, or the two
// lanes when `twoLane`.
template <class Bundle>
void scriptMixLaneHandshakes(Bundle& bundle, bool twoLane, int count = 1) {
    for (int i = 0; i < count; ++i) {
        bundle.transport->handshakes.enqueue(
            [twoLane](const CaptureClientCore::CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
                CaptureClientCore::CaptureGatewayCapabilities capabilities;
                if (twoLane) {
                    capabilities.twoLaneVersion = 1;
                } else {
                    capabilities.meetingMixVersion = 1;
                }
                return activeHandshake(request, capabilities);
            });
    }
}

// Source freshness on both sides: a live policy with an acknowledgement
// deadline of 5000 ms and the given ages, the client's dual watermarks and
// source freshness enabled, and the next handshake granting both with
// durable ingress, besides what `alsoGranted` grants.
template <class Bundle>
void grantSourceFreshness(Bundle& bundle, int64_t maximumLiveAgeMs, int64_t maximumAcceptedNotDurableAgeMs,
                          CaptureClientCore::CaptureGatewayCapabilities alsoGranted = {}) {
    bundle.configuration.liveTransportPolicy = CaptureClientCore::CaptureLiveTransportPolicy::make(
        5000, maximumLiveAgeMs, maximumAcceptedNotDurableAgeMs,
        CaptureClientCore::CaptureOldAudioDisposition::deferForRepair,
        CaptureClientCore::CaptureAmbiguousConsumptionDisposition::deferForRepair);
    CaptureClientCore::CaptureClientCapabilities enabled;
    enabled.dualWatermarkVersion = 1;
    enabled.sourceFreshnessVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    bundle.transport->handshakes.enqueue(
        [alsoGranted](const CaptureClientCore::CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            CaptureClientCore::CaptureGatewayCapabilities capabilities = alsoGranted;
            capabilities.dualWatermarkVersion = 1;
            capabilities.durableIngress = true;
            capabilities.sourceFreshnessVersion = 1;
            return activeHandshake(request, capabilities);
        });
}

}  // namespace CaptureTestSupport
