#pragma once

// Ingest frames: one 100 ms frame of one source, sent alone or in a batch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CapturePlatformEvidence.h"
#include "CaptureClientCore/model/CapturePlatformRoster.h"
#include "CaptureClientCore/model/CaptureVoiceEvidence.h"
#include "CaptureClientCore/model/CaptureAudioFormat.h"
#include "CaptureClientCore/model/CaptureSourceFreshness.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// One frame. The eleven non-optional keys are always written and required
// on reading; the optional ones are left out when absent (never null) and
// read as absent when missing or null. The audio is held as its base64
// text, made once when the frame is built.
struct CaptureIngestFrame {
    int64_t protocolVersion = 1;
    std::string sessionId;
    int64_t writerGeneration = 0;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;
    std::string eventId;
    int64_t sourceTimestampMs = 0;
    std::optional<int64_t> capturedAtMs;
    std::optional<CaptureSourceFreshnessWire> freshness;
    std::optional<bool> replay;
    std::optional<CaptureVoiceEvidence> voiceEvidence;
    std::optional<CapturePlatformEvidence> platformEvidence;
    std::optional<CapturePlatformRoster> platformRoster;
    std::optional<bool> echoVerified;
    std::optional<int64_t> hostTimeMs;
    std::string audioBase64;
    CaptureAudioFormat audioFormat;

    bool operator==(const CaptureIngestFrame&) const = default;

    // The builder from raw audio: protocol version 1, the audio as standard
    // padded base64, and `replay` true stored as true, false as absent.
    static CaptureIngestFrame fromAudio(std::string sessionId, int64_t writerGeneration, std::string sourceId,
                                        CaptureSourceKind sourceKind, int64_t sourceEpoch, int64_t sequence,
                                        std::string eventId, int64_t sourceTimestampMs,
                                        std::optional<int64_t> capturedAtMs,
                                        std::optional<CaptureSourceFreshnessWire> freshness, bool replay,
                                        std::optional<CaptureVoiceEvidence> voiceEvidence,
                                        std::optional<CapturePlatformEvidence> platformEvidence,
                                        std::optional<CapturePlatformRoster> platformRoster,
                                        std::optional<bool> echoVerified, std::optional<int64_t> hostTimeMs,
                                        std::span<const uint8_t> audio, CaptureAudioFormat audioFormat);

    static CaptureIngestFrame fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;

    // The compact JSON text of toJson(), byte for byte as the general writer
    // gives it, appended to `out` without building the JSON value: plain
    // ASCII strings (the base64 audio above all) are copied in runs, with
    // only "/" written as "\/". Throws what the general writer throws.
    void appendJson(std::string& out) const;
    std::string encodeJson() const;
};

// Several frames of one source, in ascending sequence order, in one message.
// Built unchecked; the transport refuses to send one that isSendable() says
// no to.
struct CaptureIngestFrameBatch {
    std::string type = "frame_batch";
    int64_t protocolVersion = 1;
    int64_t frameBatchVersion = 1;
    std::vector<CaptureIngestFrame> frames;

    bool operator==(const CaptureIngestFrameBatch&) const = default;

    // "frame_batch", versions 1 and at least one frame.
    bool isSendable() const;

    static CaptureIngestFrameBatch fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;

    // The compact JSON text of toJson(), written directly (see
    // CaptureIngestFrame::appendJson).
    std::string encodeJson() const;
};

}  // namespace CaptureClientCore
