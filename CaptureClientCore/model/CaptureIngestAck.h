#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Which progress an acknowledgement reports.
enum class CaptureIngestAcknowledgementPhase { accepted, durable };

std::string_view toString(CaptureIngestAcknowledgementPhase phase);
std::optional<CaptureIngestAcknowledgementPhase> fromString(std::string_view text,
                                                            CaptureIngestAcknowledgementPhase*);

// The gateway's acknowledgement ("ack"). "phase", "acceptedThrough" and
// "durableThrough" are optional (missing or null is absent); every other key
// is required. "type" and "protocolVersion" are read, not checked.
struct CaptureIngestAck {
    std::string type = "ack";
    int64_t protocolVersion = 1;
    std::string sessionId;
    std::string sourceId;
    int64_t sequence = 0;              // the frame whose event id the ack carries
    int64_t acknowledgedSequence = 0;  // with dual watermarks equal to durableThrough
    std::optional<CaptureIngestAcknowledgementPhase> phase;
    std::optional<int64_t> acceptedThrough;
    std::optional<int64_t> durableThrough;
    std::string eventId;

    CaptureIngestAck() = default;
    // Argument order of the protocol's initializer: eventId before phase.
    CaptureIngestAck(std::string type, int64_t protocolVersion, std::string sessionId, std::string sourceId,
                     int64_t sequence, int64_t acknowledgedSequence, std::string eventId,
                     std::optional<CaptureIngestAcknowledgementPhase> phase = std::nullopt,
                     std::optional<int64_t> acceptedThrough = std::nullopt,
                     std::optional<int64_t> durableThrough = std::nullopt)
        : type(std::move(type)),
          protocolVersion(protocolVersion),
          sessionId(std::move(sessionId)),
          sourceId(std::move(sourceId)),
          sequence(sequence),
          acknowledgedSequence(acknowledgedSequence),
          phase(phase),
          acceptedThrough(acceptedThrough),
          durableThrough(durableThrough),
          eventId(std::move(eventId)) {}

    bool operator==(const CaptureIngestAck&) const = default;

    static CaptureIngestAck fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureIngestAcknowledgementPhase);
