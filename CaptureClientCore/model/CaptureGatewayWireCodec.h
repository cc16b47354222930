#pragma once

// The one place where gateway messages become bytes and bytes become
// messages. Stateless; every call makes its own encoder or decoder.
//
// Encoding: compact JSON, keys in no fixed order, "/" written as "\/",
// absent optionals left out; a non-finite number fails with the encoder's
// error (JsonEncodingError). Frames and batches, the bulk of the traffic,
// are written straight to text (the same bytes as the general writer's).
// Decoding: every failure is CaptureClientError::transportProtocolMismatch
// unless it already was a CaptureClientError.

#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureGapRequest.h"
#include "CaptureClientCore/model/CaptureGatewayMessage.h"
#include "CaptureClientCore/model/CaptureHandshakeRequest.h"
#include "CaptureClientCore/model/CaptureHandshakeResponse.h"
#include "CaptureClientCore/model/CaptureIngestAck.h"
#include "CaptureClientCore/model/CaptureIngestFrame.h"
#include "CaptureClientCore/model/CaptureSourceFreshness.h"

namespace CaptureClientCore {

struct CaptureGatewayWireCodec {
    CaptureGatewayWireCodec() = delete;

    static std::string encodeHandshake(const CaptureHandshakeRequest& request);
    static std::string encodeFrame(const CaptureIngestFrame& frame);
    static std::string encodeFrameBatch(const CaptureIngestFrameBatch& batch);
    static std::string encodeGap(const CaptureGapRequest& request);
    static std::string encodeFreshness(const CaptureSourceFreshnessUpdate& update);

    static CaptureHandshakeResponse decodeHandshakeResponse(std::string_view bytes);
    // Dispatches on "type": "ack", "gap_ack", "control", "error",
    // "platform_evidence_stopped" (strict; a failed check gives `ignored`).
    // Any other type, a missing or non-string type, and anything that is not
    // a JSON object is transportProtocolMismatch.
    static CaptureGatewayMessage decodeServerMessage(std::string_view bytes);
    // The acknowledgement, or transportProtocolMismatch for any other message.
    static CaptureIngestAck decodeAcknowledgement(std::string_view bytes);
};

}  // namespace CaptureClientCore
