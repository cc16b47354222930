#include "CaptureClientCore/model/CaptureIngestFrame.h"

#include "foundation/Base64.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

CaptureIngestFrame CaptureIngestFrame::fromAudio(
    std::string sessionId, int64_t writerGeneration, std::string sourceId, CaptureSourceKind sourceKind,
    int64_t sourceEpoch, int64_t sequence, std::string eventId, int64_t sourceTimestampMs,
    std::optional<int64_t> capturedAtMs, std::optional<CaptureSourceFreshnessWire> freshness, bool replay,
    std::optional<CaptureVoiceEvidence> voiceEvidence, std::optional<CapturePlatformEvidence> platformEvidence,
    std::optional<CapturePlatformRoster> platformRoster, std::optional<bool> echoVerified,
    std::optional<int64_t> hostTimeMs, std::span<const uint8_t> audio, CaptureAudioFormat audioFormat) {
    CaptureIngestFrame frame;
    frame.protocolVersion = 1;
    frame.sessionId = std::move(sessionId);
    frame.writerGeneration = writerGeneration;
    frame.sourceId = std::move(sourceId);
    frame.sourceKind = sourceKind;
    frame.sourceEpoch = sourceEpoch;
    frame.sequence = sequence;
    frame.eventId = std::move(eventId);
    frame.sourceTimestampMs = sourceTimestampMs;
    frame.capturedAtMs = capturedAtMs;
    frame.freshness = std::move(freshness);
    if (replay) frame.replay = true;
    frame.voiceEvidence = voiceEvidence;
    frame.platformEvidence = std::move(platformEvidence);
    frame.platformRoster = std::move(platformRoster);
    frame.echoVerified = echoVerified;
    frame.hostTimeMs = hostTimeMs;
    frame.audioBase64 = base64::encode(audio);
    frame.audioFormat = std::move(audioFormat);
    return frame;
}

CaptureIngestFrame CaptureIngestFrame::fromJson(const JsonValue& json) {
    CaptureIngestFrame frame;
    frame.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    frame.sessionId = json::required<std::string>(json, "sessionId");
    frame.writerGeneration = json::required<int64_t>(json, "writerGeneration");
    frame.sourceId = json::required<std::string>(json, "sourceId");
    frame.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    frame.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    frame.sequence = json::required<int64_t>(json, "sequence");
    frame.eventId = json::required<std::string>(json, "eventId");
    frame.sourceTimestampMs = json::required<int64_t>(json, "sourceTimestampMs");
    frame.capturedAtMs = json::optional<int64_t>(json, "capturedAtMs");
    frame.freshness = json::optional<CaptureSourceFreshnessWire>(json, "freshness");
    frame.replay = json::optional<bool>(json, "replay");
    frame.voiceEvidence = json::optional<CaptureVoiceEvidence>(json, "voiceEvidence");
    frame.platformEvidence = json::optional<CapturePlatformEvidence>(json, "platformEvidence");
    frame.platformRoster = json::optional<CapturePlatformRoster>(json, "platformRoster");
    frame.echoVerified = json::optional<bool>(json, "echoVerified");
    frame.hostTimeMs = json::optional<int64_t>(json, "hostTimeMs");
    frame.audioBase64 = json::required<std::string>(json, "audioBase64");
    frame.audioFormat = json::required<CaptureAudioFormat>(json, "audioFormat");
    return frame;
}

JsonValue CaptureIngestFrame::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "writerGeneration", writerGeneration);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceKind", sourceKind);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "sequence", sequence);
    json::put(json, "eventId", eventId);
    json::put(json, "sourceTimestampMs", sourceTimestampMs);
    json::putIfPresent(json, "capturedAtMs", capturedAtMs);
    json::putIfPresent(json, "freshness", freshness);
    json::putIfPresent(json, "replay", replay);
    json::putIfPresent(json, "voiceEvidence", voiceEvidence);
    json::putIfPresent(json, "platformEvidence", platformEvidence);
    json::putIfPresent(json, "platformRoster", platformRoster);
    json::putIfPresent(json, "echoVerified", echoVerified);
    json::putIfPresent(json, "hostTimeMs", hostTimeMs);
    json::put(json, "audioBase64", audioBase64);
    json::put(json, "audioFormat", audioFormat);
    return json;
}

bool CaptureIngestFrameBatch::isSendable() const {
    return type == "frame_batch" && protocolVersion == 1 && frameBatchVersion == 1 && !frames.empty();
}

CaptureIngestFrameBatch CaptureIngestFrameBatch::fromJson(const JsonValue& json) {
    CaptureIngestFrameBatch batch;
    batch.type = json::required<std::string>(json, "type");
    batch.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    batch.frameBatchVersion = json::required<int64_t>(json, "frameBatchVersion");
    batch.frames = json::required<std::vector<CaptureIngestFrame>>(json, "frames");
    return batch;
}

JsonValue CaptureIngestFrameBatch::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "type", type);
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "frameBatchVersion", frameBatchVersion);
    JsonValue frameArray = JsonValue::array();
    frameArray.get_ref<JsonValue::array_t&>().reserve(frames.size());
    for (const auto& frame : frames) frameArray.push_back(frame.toJson());
    json["frames"] = std::move(frameArray);
    return json;
}

}  // namespace CaptureClientCore
