#pragma once

// What the app hands the session controller when lane recording is
// switched on: the configuration and the root folder; it begins one
// recorder per session, tells the hub of it, and ends it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CaptureClientCore/pilot/LaneRecorder.h"
#include "CaptureClientCore/pilot/LaneRecorderConfiguration.h"
#include "CaptureClientCore/pilot/LaneRecorderHub.h"

namespace CaptureClientCore {

class LaneRecorderFactory {
public:
    using WallClock = std::function<int64_t()>;
    using SinkFactory =
        std::function<std::shared_ptr<LaneRecordingSink>(const std::filesystem::path& root, const std::string& sessionId)>;

    static std::shared_ptr<LaneRecordingSink> fileSink(const std::filesystem::path& root, const std::string& sessionId);

    LaneRecorderFactory(LaneRecorderConfiguration configuration, std::filesystem::path root,
                        std::shared_ptr<LaneRecorderHub> hub, int64_t capacity = LaneRecorder::defaultCapacity,
                        WallClock wallClock = LaneRecorderHub::systemWallClockMs, SinkFactory sinkFactory = fileSink);

    // None when the bundle does not switch recording on with a usable key.
    static std::optional<LaneRecorderFactory> make(const CapturePlatform::PropertyListValue& bundleValues,
                                                   std::filesystem::path root, std::shared_ptr<LaneRecorderHub> hub);

    // A started recorder made active on the hub, or none (logged) when the
    // session id is not a safe folder name.
    std::shared_ptr<LaneRecorder> begin(const std::string& sessionId, const std::string& meetingId) const;
    // Clears the hub's recorder when it is this one, then ends it.
    void end(const std::shared_ptr<LaneRecorder>& recorder) const;

    static bool isSafeFolderName(std::string_view name) { return isSafeLaneRecordingFolderName(name); }

    const LaneRecorderConfiguration& configuration() const { return configuration_; }
    const std::filesystem::path& root() const { return root_; }
    const std::shared_ptr<LaneRecorderHub>& hub() const { return hub_; }
    int64_t capacity() const { return capacity_; }

private:
    LaneRecorderConfiguration configuration_;
    std::filesystem::path root_;
    std::shared_ptr<LaneRecorderHub> hub_;
    int64_t capacity_;
    WallClock wallClock_;
    SinkFactory sinkFactory_;
};

}  // namespace CaptureClientCore
