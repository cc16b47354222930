#pragma once

// What the gateway pushes over the stream WebSocket, by its "type".

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "CaptureClientCore/model/CaptureGapAcknowledgement.h"
#include "CaptureClientCore/model/CaptureGatewayErrorMessage.h"
#include "CaptureClientCore/model/CaptureIngestAck.h"
#include "CaptureClientCore/model/CaptureStopControlMessage.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The gateway's notice that it no longer accepts platform speaker evidence
// for a session. On the wire exactly four keys: "type"
// ("platform_evidence_stopped"), "protocolVersion" (1), "sessionId", "reason".
struct CapturePlatformEvidenceStoppedMessage {
    enum class Reason { revoked, disabled, refused };

    std::string sessionId;  // 1 to 256 UTF-16 code units
    Reason reason = Reason::revoked;

    bool operator==(const CapturePlatformEvidenceStoppedMessage&) const = default;

    // Nothing, never an error, unless the object has exactly the four keys,
    // "type" is "platform_evidence_stopped", "protocolVersion" is a number
    // equal to 1 (1.0 too, true not), "sessionId" is 1-256 UTF-16 units and
    // "reason" is one of the three strings.
    static std::optional<CapturePlatformEvidenceStoppedMessage> decodeStrict(const CaptureFoundation::JsonValue& object);
    CaptureFoundation::JsonValue toJson() const;
};

std::string_view toString(CapturePlatformEvidenceStoppedMessage::Reason reason);
// Exact, case-sensitive; any other string gives nothing.
std::optional<CapturePlatformEvidenceStoppedMessage::Reason> fromString(
    std::string_view text, CapturePlatformEvidenceStoppedMessage::Reason*);

// One inbound stream message.
class CaptureGatewayMessage {
public:
    enum class Case { acknowledgement, gapAcknowledgement, control, error, platformEvidenceStopped, ignored };

    // A "platform_evidence_stopped" message that failed its strict check.
    struct Ignored {
        bool operator==(const Ignored&) const = default;
    };

    using Payload = std::variant<CaptureIngestAck, CaptureGapAcknowledgement, CaptureStopControlMessage,
                                 CaptureGatewayErrorMessage, CapturePlatformEvidenceStoppedMessage, Ignored>;

    static CaptureGatewayMessage acknowledgement(CaptureIngestAck ack) { return CaptureGatewayMessage(std::move(ack)); }
    static CaptureGatewayMessage gapAcknowledgement(CaptureGapAcknowledgement ack) {
        return CaptureGatewayMessage(std::move(ack));
    }
    static CaptureGatewayMessage control(CaptureStopControlMessage control) {
        return CaptureGatewayMessage(std::move(control));
    }
    static CaptureGatewayMessage error(CaptureGatewayErrorMessage error) {
        return CaptureGatewayMessage(std::move(error));
    }
    static CaptureGatewayMessage platformEvidenceStopped(CapturePlatformEvidenceStoppedMessage message) {
        return CaptureGatewayMessage(std::move(message));
    }
    static CaptureGatewayMessage ignored() { return CaptureGatewayMessage(Ignored{}); }

    // The `ignored` case; there so that coroutines and futures can hold a
    // message before one arrives.
    CaptureGatewayMessage() : payload_(Ignored{}) {}

    Case messageCase() const { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const { return payload_; }

    // The payload of that case, or null for another case.
    const CaptureIngestAck* asAcknowledgement() const { return std::get_if<CaptureIngestAck>(&payload_); }
    const CaptureGapAcknowledgement* asGapAcknowledgement() const {
        return std::get_if<CaptureGapAcknowledgement>(&payload_);
    }
    const CaptureStopControlMessage* asControl() const { return std::get_if<CaptureStopControlMessage>(&payload_); }
    const CaptureGatewayErrorMessage* asError() const { return std::get_if<CaptureGatewayErrorMessage>(&payload_); }
    const CapturePlatformEvidenceStoppedMessage* asPlatformEvidenceStopped() const {
        return std::get_if<CapturePlatformEvidenceStoppedMessage>(&payload_);
    }

    bool operator==(const CaptureGatewayMessage&) const = default;

private:
    explicit CaptureGatewayMessage(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

}  // namespace CaptureClientCore
