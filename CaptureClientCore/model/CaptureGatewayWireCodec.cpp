/*
 * Turns gateway requests into JSON text and gateway replies into typed objects. The encoders hand
 * the work to the request's own toJson or encodeJson and add no error mapping. The decoders run
 * inside mapDecodingFailure, so parsing and field reading share one failure rule.
 * decodeServerMessage chooses the message kind from "type", and decodeAcknowledgement builds on
 * it, narrowing the result to an ack.
 */
#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"

#include "foundation/Json.h"

#include <exception>
#include <utility>

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {

// Runs a decoding step; a client error passes unchanged, anything else
// becomes transportProtocolMismatch.
template <class Decode>
auto mapDecodingFailure(Decode decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const CaptureClientError&) {
        // This handler must stand before the std::exception one, or a client error that derives
        // from std::exception would lose its own code.
        throw;
    } catch (const std::exception&) {
        throw CaptureClientError::transportProtocolMismatch();
    }
}

}  // namespace

std::string CaptureGatewayWireCodec::encodeHandshake(const CaptureHandshakeRequest& request) {
    return json::encode(request.toJson());
}

std::string CaptureGatewayWireCodec::encodeFrame(const CaptureIngestFrame& frame) { return frame.encodeJson(); }

std::string CaptureGatewayWireCodec::encodeFrameBatch(const CaptureIngestFrameBatch& batch) {
    return batch.encodeJson();
}

std::string CaptureGatewayWireCodec::encodeGap(const CaptureGapRequest& request) {
    return json::encode(request.toJson());
}

std::string CaptureGatewayWireCodec::encodeFreshness(const CaptureSourceFreshnessUpdate& update) {
    return json::encode(update.toJson());
}

CaptureHandshakeResponse CaptureGatewayWireCodec::decodeHandshakeResponse(std::string_view bytes) {
    return mapDecodingFailure([&] { return CaptureHandshakeResponse::fromJson(json::parse(bytes)); });
}

CaptureGatewayMessage CaptureGatewayWireCodec::decodeServerMessage(std::string_view bytes) {
    // The return type is spelled out because mapDecodingFailure takes its own from the lambda.
    return mapDecodingFailure([&]() -> CaptureGatewayMessage {
        JsonValue parsed = json::parse(bytes);
        if (!parsed.is_object()) throw CaptureClientError::transportProtocolMismatch();
        auto typeMember = parsed.find("type");
        if (typeMember == parsed.end() || !typeMember->is_string()) {
            throw CaptureClientError::transportProtocolMismatch();
        }
        // Refers to the string inside parsed, so parsed must stay alive and unchanged until the
        // last comparison.
        const std::string& type = typeMember->get_ref<const std::string&>();
        if (type == "ack") return CaptureGatewayMessage::acknowledgement(CaptureIngestAck::fromJson(parsed));
        if (type == "gap_ack") {
            return CaptureGatewayMessage::gapAcknowledgement(CaptureGapAcknowledgement::fromJson(parsed));
        }
        if (type == "control") return CaptureGatewayMessage::control(CaptureStopControlMessage::fromJson(parsed));
        if (type == "error") return CaptureGatewayMessage::error(CaptureGatewayErrorMessage::fromJson(parsed));
        if (type == "platform_evidence_stopped") {
            // A failed strict check yields an empty result rather than a throw, so the bad message
            // becomes `ignored` and the caller can carry on.
            auto message = CapturePlatformEvidenceStoppedMessage::decodeStrict(parsed);
            if (message) return CaptureGatewayMessage::platformEvidenceStopped(std::move(*message));
            return CaptureGatewayMessage::ignored();
        }
        // Unknown message types are a protocol failure, not a message to skip.
        throw CaptureClientError::transportProtocolMismatch();
    });
}

CaptureIngestAck CaptureGatewayWireCodec::decodeAcknowledgement(std::string_view bytes) {
    CaptureGatewayMessage message = decodeServerMessage(bytes);
    // Returns a copy, since ack points into the local message. An `ignored` message gives null
    // here and so ends in the throw below.
    if (const CaptureIngestAck* ack = message.asAcknowledgement()) return *ack;
    throw CaptureClientError::transportProtocolMismatch();
}

}  // namespace CaptureClientCore
