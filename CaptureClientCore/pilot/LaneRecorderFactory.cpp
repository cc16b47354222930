/*
 * Resolves the bundle configuration, then builds a new recorder for each accepted begin() call and
 * passes it to the hub. A recorder is started before the hub can route events to it, and detached
 * from the hub before it is ended. The factory keeps no reference to it, so the caller has to hand
 * the returned pointer back to end().
 */
#include "CaptureClientCore/pilot/LaneRecorderFactory.h"

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

namespace CaptureClientCore {

std::shared_ptr<LaneRecordingSink> LaneRecorderFactory::fileSink(const std::filesystem::path& root,
                                                                 const std::string& sessionId) {
    return std::make_shared<FileLaneRecordingSink>(root, sessionId);
}

LaneRecorderFactory::LaneRecorderFactory(LaneRecorderConfiguration configuration, std::filesystem::path root,
                                         std::shared_ptr<LaneRecorderHub> hub, int64_t capacity, WallClock wallClock,
                                         SinkFactory sinkFactory)
    : configuration_(std::move(configuration)),
      root_(std::move(root)),
      hub_(std::move(hub)),
      capacity_(capacity),
      wallClock_(std::move(wallClock)),
      sinkFactory_(std::move(sinkFactory)) {}

std::optional<LaneRecorderFactory> LaneRecorderFactory::make(const CapturePlatform::PropertyListValue& bundleValues,
                                                             std::filesystem::path root,
                                                             std::shared_ptr<LaneRecorderHub> hub) {
    auto configuration = LaneRecorderConfiguration::resolve(bundleValues);
    if (!configuration) return std::nullopt;
    return LaneRecorderFactory(std::move(*configuration), std::move(root), std::move(hub));
}

std::shared_ptr<LaneRecorder> LaneRecorderFactory::begin(const std::string& sessionId,
                                                         const std::string& meetingId) const {
    // The id is checked before it reaches the sink factory together with the root. A refused
    // session gets null and goes on without a recording.
    if (!isSafeFolderName(sessionId)) {
        CaptureDiagnostics::event("lane_recorder", "disabled reason=session_id", CaptureDiagnostics::Level::error);
        return nullptr;
    }
    auto recorder = std::make_shared<LaneRecorder>(sinkFactory_(root_, sessionId), capacity_, wallClock_);
    // Read here and captured by value, so the manifest carries the time of begin() whenever the
    // recorder calls the builder.
    const int64_t createdAt = wallClock_();
    LaneRecordingManifest::Client client;
    client.appVersion = configuration_.appVersion;
    client.build = configuration_.build;
    recorder->start(
        [sessionId, meetingId, createdAt, client](const LaneRecordingFormat::WrappedKey& key) {
            LaneRecordingManifest manifest;
            manifest.sessionId = sessionId;
            manifest.meetingId = meetingId;
            manifest.createdAtWallMs = createdAt;
            manifest.client = client;
            manifest.key = key;
            return manifest;
        },
        configuration_.recipient);
    if (hub_) hub_->activate(recorder);
    return recorder;
}

void LaneRecorderFactory::end(const std::shared_ptr<LaneRecorder>& recorder) const {
    // begin() may have returned null, so null is accepted here and does nothing.
    if (!recorder) return;
    if (hub_) hub_->deactivate(*recorder);
    recorder->end();
}

}  // namespace CaptureClientCore
