/*
 * Models a gateway error code as a short sanitized string, with one macro list as the source of
 * the named codes. The list is expanded here to declare an accessor per entry, and in the .cpp to
 * define those accessors and to fill namedCodes(), so a new entry reaches all three places at
 * once. Named codes and codes read from JSON pass through the same constructor, which is why a
 * wire string can be compared directly with a named constant.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JsonFwd.h"

// The named gateway error codes: constant name and wire text.
#define CAPTURE_GATEWAY_WIRE_ERROR_CODES(X)                                  \
    X(unauthorized, "unauthorized")                                          \
    X(scopeMismatch, "scope_mismatch")                                       \
    X(credentialExpired, "credential_expired")                               \
    X(operationNotAllowed, "operation_not_allowed")                          \
    X(staleWriter, "stale_writer")                                           \
    X(staleSourceEpoch, "stale_source_epoch")                                \
    X(sessionStopped, "session_stopped")                                     \
    X(unknownSession, "unknown_session")                                     \
    X(sessionBindingMismatch, "session_binding_mismatch")                    \
    X(sourceNotFound, "source_not_found")                                    \
    X(sourceBindingMismatch, "source_binding_mismatch")                      \
    X(sequenceGap, "sequence_gap")                                           \
    X(sequenceRace, "sequence_race")                                         \
    X(gapConflict, "gap_conflict")                                           \
    X(gapOverlap, "gap_overlap")                                             \
    X(gapOutOfOrder, "gap_out_of_order")                                     \
    X(gapSourceMismatch, "gap_source_mismatch")                              \
    X(gapUnauthorized, "gap_unauthorized")                                   \
    X(gapUnsupported, "gap_unsupported")                                     \
    X(invalidGap, "invalid_gap")                                             \
    X(eventConflict, "event_conflict")                                       \
    X(providerEventScopeMismatch, "provider_event_scope_mismatch")           \
    X(recordingSegmentMissing, "recording_segment_missing")                  \
    X(recordingBindingMissing, "recording_binding_missing")                  \
    X(recordingRecoveryUnavailable, "recording_recovery_unavailable")        \
    X(reconciliationSourceMismatch, "reconciliation_source_mismatch")        \
    X(reconciliationNotAllowed, "reconciliation_not_allowed")                \
    X(reconciliationNotEmpty, "reconciliation_not_empty")                    \
    X(transcriptRecoveryRequired, "transcript_recovery_required")            \
    X(reconciliationNotTerminal, "reconciliation_not_terminal")              \
    X(reconciliationRecordingConflict, "reconciliation_recording_conflict")  \
    X(reconciliationSessionRequired, "reconciliation_session_required")      \
    X(reconciliationUnavailable, "reconciliation_unavailable")               \
    X(missingTargetLanguages, "missing_target_languages")                    \
    X(invalidHandshake, "invalid_handshake")                                 \
    X(invalidSource, "invalid_source")                                       \
    X(invalidSourceFreshness, "invalid_source_freshness")                    \
    X(invalidFrame, "invalid_frame")                                         \
    X(invalidFrameBatch, "invalid_frame_batch")                              \
    X(invalidFinalizationJob, "invalid_finalization_job")                    \
    X(invalidJson, "invalid_json")                                           \
    X(finalizationJobUnavailable, "finalization_job_unavailable")            \
    X(finalizationJobUnsupported, "finalization_job_unsupported")            \
    X(finalizationJobNotNegotiated, "finalization_job_not_negotiated")       \
    X(finalizationJobScopeMismatch, "finalization_job_scope_mismatch")       \
    X(finalizationScopeConflict, "finalization_scope_conflict")              \
    X(durabilityUnavailable, "durability_unavailable")                       \
    X(durableIngressUnavailable, "durable_ingress_unavailable")              \
    X(durableOutboxCorrupt, "durable_outbox_corrupt")                        \
    X(durableOutboxIncomplete, "durable_outbox_incomplete")                  \
    X(durableOutboxScopeMismatch, "durable_outbox_scope_mismatch")           \
    X(persistenceRejected, "persistence_rejected")                           \
    X(startUnconfirmed, "start_unconfirmed")                                 \
    X(unsupportedCapability, "unsupported_capability")                       \
    X(sourceUnavailable, "source_unavailable")                               \
    X(unsupportedProtocol, "unsupported_protocol")                           \
    X(notFound, "not_found")                                                 \
    X(forbidden, "forbidden")                                                \
    X(providerCapacity, "provider_capacity")                                 \
    X(writerClaimUnavailable, "writer_claim_unavailable")                    \
    X(handshakeTimeout, "handshake_timeout")                                 \
    X(gatewayDraining, "gateway_draining")                                   \
    X(gatewayStarting, "gateway_starting")                                   \
    X(gatewayMisrouted, "gateway_misrouted")                                 \
    X(internalError, "internal_error")

namespace CaptureClientCore {

// A gateway error code. The set is open: any text is accepted, reduced to
// 1-64 characters of a-z, 0-9 and "_" as it is built (user-perceived
// characters outside that set are dropped, then the first 64 kept; nothing
// left gives "unrecognized"), so wire text never reaches errors or logs
// unchanged. Equality and hashing compare the sanitized text.
class CaptureGatewayWireErrorCode {
public:
    // Copies the kept characters, so the caller's buffer may go away afterwards. Being explicit,
    // it stops plain text from turning into a code unnoticed. Uppercase letters are dropped, not
    // lowered: "Not Found" loses "N", the space and "F" and becomes "otound", which does not equal
    // notFound(). Construction does not reject unknown text.
    explicit CaptureGatewayWireErrorCode(std::string_view rawValue);

    // Has 1 to 64 characters and is never empty, so callers need no empty check. The reference
    // points into this object and must not outlive it, which matters when calling this on a
    // temporary.
    const std::string& rawValue() const { return rawValue_; }

    // Different inputs can compare equal, because the comparison sees what sanitizing left:
    // "not_found" and "not_found!" are the same code. Input with nothing allowed in it, such as ""
    // or "!!!", equals a code built from "unrecognized".
    bool operator==(const CaptureGatewayWireErrorCode&) const = default;

// The text argument is unused in this expansion; the .cpp expansion passes it to the constructor.
// A new entry's text must therefore already fit the sanitizing rule, at most 64 characters of a-z,
// 0-9 and "_", or the constant would hold something other than what the list shows.
#define CAPTURE_DECLARE_WIRE_ERROR_CODE(name, text) static const CaptureGatewayWireErrorCode& name();
    // Accessors return references to function-local statics, built on first use. Code running
    // during static initialization can thus call them without depending on the order in which
    // source files are initialized.
    CAPTURE_GATEWAY_WIRE_ERROR_CODES(CAPTURE_DECLARE_WIRE_ERROR_CODE)
#undef CAPTURE_DECLARE_WIRE_ERROR_CODE

    // The named constants in declaration order.
    static const std::vector<CaptureGatewayWireErrorCode>& namedCodes();

    // The sanitizing rule on its own.
    static std::string sanitized(std::string_view text);

private:
    // Set by the constructor from sanitized(), with no setter to bypass it. Sanitizing this value
    // again would leave it unchanged, since it holds allowed characters alone and is within the
    // length limit.
    std::string rawValue_;
};

}  // namespace CaptureClientCore

// Lets codes serve as keys in unordered containers. It hashes the same string that equality
// compares, so equal codes get equal hashes. Should equality ever become looser than an exact
// string match, this must change with it, or lookups would miss equal keys.
template <>
struct std::hash<CaptureClientCore::CaptureGatewayWireErrorCode> {
    size_t operator()(const CaptureClientCore::CaptureGatewayWireErrorCode& code) const noexcept {
        return std::hash<std::string>{}(code.rawValue());
    }
};

// A single JSON string, sanitized on read; any other JSON value fails.
template <>
struct CaptureFoundation::json::JsonCodec<CaptureClientCore::CaptureGatewayWireErrorCode> {
    // Reads a string and passes it to the constructor, so an unfamiliar code decodes successfully
    // instead of failing the message around it. For example, "Gap_Overlap2" becomes "ap_verlap2".
    static CaptureClientCore::CaptureGatewayWireErrorCode decode(const CaptureFoundation::JsonValue& json);
    // Writes the sanitized text, not what was first received. Decoding the output gives an equal
    // code, because sanitizing twice changes nothing more.
    static CaptureFoundation::JsonValue encode(const CaptureClientCore::CaptureGatewayWireErrorCode& code);
};
