#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CapturePlatformEvidence.h"
#include "CaptureClientCore/model/CapturePlatformRoster.h"
#include "CaptureClientCore/model/CaptureVoiceEvidence.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The PCM bytes of one spooled frame, held in one shared immutable buffer:
// copying a record (into a pending list, a deferred range, a plan) copies a
// reference, never the audio. It behaves as a value: equality compares the
// bytes, and nothing can change the bytes once they are held.
class CaptureSpoolAudio {
public:
    CaptureSpoolAudio() = default;
    CaptureSpoolAudio(std::vector<uint8_t> bytes)  // implicit: a value like its bytes
        : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
    explicit CaptureSpoolAudio(std::span<const uint8_t> bytes)
        : CaptureSpoolAudio(std::vector<uint8_t>(bytes.begin(), bytes.end())) {}

    const std::vector<uint8_t>& bytes() const { return bytes_ ? *bytes_ : emptyBytes(); }
    std::span<const uint8_t> span() const { return bytes(); }
    size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    const uint8_t* data() const { return bytes().data(); }
    std::vector<uint8_t>::const_iterator begin() const { return bytes().begin(); }
    std::vector<uint8_t>::const_iterator end() const { return bytes().end(); }

    // True when both hold the very same buffer (a copy, not equal bytes).
    bool sharesBuffer(const CaptureSpoolAudio& other) const { return bytes_ && bytes_ == other.bytes_; }

    bool operator==(const CaptureSpoolAudio& other) const {
        return bytes_ == other.bytes_ || bytes() == other.bytes();
    }

    // Standard padded base64 text; decoding is strict and fails with a
    // data-corrupted error for anything else.
    static CaptureSpoolAudio fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;

private:
    static const std::vector<uint8_t>& emptyBytes();

    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// One spooled 100 ms frame of one source. JSON: one object keyed by the
// field names; the last five are left out when absent and read as absent
// when missing or null.
struct CaptureSpoolRecord {
    std::string sessionId;
    std::string meetingId;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;
    std::string eventId;  // CaptureEventIdentity::make of session, source, epoch, sequence
    int64_t sourceTimestampMs = 0;
    CaptureSpoolAudio audio;  // 16 kHz mono 16-bit little-endian PCM
    int64_t createdAtMs = 0;  // on the clock that gives the spool and the policies their "now"
    std::optional<CaptureVoiceEvidence> voiceEvidence;
    std::optional<CapturePlatformEvidence> platformEvidence;
    std::optional<CapturePlatformRoster> platformRoster;
    std::optional<bool> echoVerified;
    std::optional<int64_t> hostTimeMs;

    bool operator==(const CaptureSpoolRecord&) const = default;

    // The required fields' rules: the four identifiers non-empty,
    // sourceEpoch and sequence at least 1, sourceTimestampMs and createdAtMs
    // not negative, at least one audio byte. The optional evidence is not
    // looked at here; the spool's append checks it too, with the rules its
    // reader applies.
    bool isValid() const;

    // A copy without platformEvidence and platformRoster; every other field,
    // voiceEvidence included, unchanged.
    CaptureSpoolRecord withoutPlatformEvidence() const;

    static CaptureSpoolRecord fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
