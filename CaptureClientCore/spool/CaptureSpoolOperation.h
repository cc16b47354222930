#pragma once

// The records of the spool's journal: the envelope around one sealed
// operation, the operation itself with its eleven payload types, and the
// records only the journal knows (the audio-free checkpoint written before
// every appended frame and the two mixed-commit records).
//
// JSON: keys are the field names; optional fields are left out when absent
// and read as absent when missing or null; a missing required key, a wrong
// JSON type or an unknown enumeration string fails the read; unknown keys
// are ignored; bytes are standard padded base64 text, decoded strictly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/delivery/CaptureDeferredAudioRange.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "CaptureClientCore/delivery/CaptureSpoolAcknowledgement.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// How a journal append treats its write on batch storage: `immediate`
// forces it (and everything before it) to disk before returning; `batched`
// lets it wait for a later synchronization, at most until 128 operations are
// pending.
enum class CaptureSpoolWriteDurability { immediate, batched };

// The JSON object of one frame: "version" (written as 1; any integer is
// accepted) and "ciphertext" (the sealed box).
struct CaptureSpoolEnvelope {
    int64_t version = 1;
    std::vector<uint8_t> ciphertext;

    bool operator==(const CaptureSpoolEnvelope&) const = default;

    static CaptureSpoolEnvelope fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The metadata of one appended record, journaled just before it so that a
// loader that finds the record's own frame damaged still knows which record
// it was. It carries no audio and none of the record's optional evidence;
// for a mixed record (one appended with a mixer state after it) it carries
// the SHA-256 digest of the audio.
struct CaptureSpoolCheckpoint {
    std::string sessionId;
    std::string meetingId;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;
    std::string eventId;
    int64_t sourceTimestampMs = 0;
    int64_t createdAtMs = 0;
    std::optional<std::vector<uint8_t>> mixedAudioSha256;

    CaptureSpoolCheckpoint() = default;
    // The nine fields of the record; with `mixed` the 32-byte digest of its audio.
    CaptureSpoolCheckpoint(const CaptureSpoolRecord& record, bool mixed);

    bool operator==(const CaptureSpoolCheckpoint&) const = default;

    static CaptureSpoolCheckpoint fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// A mixed record with the mixer state after its window was committed.
// Read from older journals; this system writes deltas instead.
struct CaptureSpoolMixedCommit {
    CaptureSpoolRecord record;
    CaptureMeetingMixState postState;

    static CaptureSpoolMixedCommit fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// A mixed record with the change from the session's stored mixer state to
// the state after the record's window was committed.
struct CaptureSpoolMixedDeltaCommit {
    CaptureSpoolRecord record;
    CaptureMeetingMixDelta delta;

    static CaptureSpoolMixedDeltaCommit fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// One journal operation: {"type": <type>, "payload": <object>}.
struct CaptureSpoolOperation {
    // Wire strings are the case names.
    enum class OperationType {
        checkpoint,
        append,
        acknowledgement,
        stop,
        gap,
        repair,
        gapAcknowledgement,
        mixerState,
        mixedCommit,
        mixerDelta,
        mixedDeltaCommit,
    };

    using Payload = std::variant<CaptureSpoolCheckpoint, CaptureSpoolRecord, CaptureSpoolAcknowledgement,
                                 CaptureStopIntent, CaptureSessionGap, CaptureDeferredAudioRange,
                                 CaptureMeetingMixState, CaptureSpoolMixedCommit, CaptureMeetingMixDelta,
                                 CaptureSpoolMixedDeltaCommit>;

    OperationType type = OperationType::checkpoint;
    Payload payload;

    static CaptureSpoolOperation checkpoint(CaptureSpoolCheckpoint value);
    static CaptureSpoolOperation append(CaptureSpoolRecord value);
    static CaptureSpoolOperation acknowledgement(CaptureSpoolAcknowledgement value);
    static CaptureSpoolOperation stop(CaptureStopIntent value);
    static CaptureSpoolOperation gap(CaptureSessionGap value);
    static CaptureSpoolOperation repair(CaptureDeferredAudioRange value);
    static CaptureSpoolOperation gapAcknowledgement(CaptureSessionGap value);
    static CaptureSpoolOperation mixerState(CaptureMeetingMixState value);
    static CaptureSpoolOperation mixedCommit(CaptureSpoolMixedCommit value);
    static CaptureSpoolOperation mixerDelta(CaptureMeetingMixDelta value);
    static CaptureSpoolOperation mixedDeltaCommit(CaptureSpoolMixedDeltaCommit value);

    // The payload as its type; the operation must be of a type that carries it.
    template <class T>
    const T& as() const {
        return std::get<T>(payload);
    }
    template <class T>
    T& as() {
        return std::get<T>(payload);
    }

    // A type outside the eleven fails with a data-corrupted decoding error.
    // A "mixerState" whose state fails validate(), and a "mixedCommit" whose
    // post state fails validate() or does not describe its record (session,
    // meeting, source, epoch, and committedSequence equal to the record's
    // sequence), fail with CaptureSpoolError::corrupt.
    static CaptureSpoolOperation fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

std::string_view toString(CaptureSpoolOperation::OperationType type);
std::optional<CaptureSpoolOperation::OperationType> fromString(std::string_view text,
                                                               CaptureSpoolOperation::OperationType*);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureSpoolOperation::OperationType);
