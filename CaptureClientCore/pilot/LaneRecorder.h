#pragma once

// The recording of one session's lanes, mix and events. Callers on the
// audio paths only take a lock for a moment: every record is admitted
// under the lock, copied into a job and sealed and written later on the
// recorder's own serial queue ("com.kelbrin.lane-recorder"). Unfinished
// jobs are bounded by `capacity`; records refused for lack of room are
// counted and reported as an "overflow" event. The first failure disables
// the recorder for good. No operation reports a failure to its caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "CaptureClientCore/pilot/LaneRecordingSink.h"

namespace CaptureClientCore {

class LaneRecorder {
public:
    using WallClock = std::function<int64_t()>;
    using ManifestBuilder = std::function<LaneRecordingManifest(const LaneRecordingFormat::WrappedKey&)>;

    static constexpr int64_t defaultCapacity = 2000;
    static constexpr const char* queueLabel = "com.kelbrin.lane-recorder";

    // A capacity below 1 becomes 1. Writes nothing.
    LaneRecorder(std::shared_ptr<LaneRecordingSink> sink, int64_t capacity, WallClock wallClock);
    ~LaneRecorder();
    LaneRecorder(const LaneRecorder&) = delete;
    LaneRecorder& operator=(const LaneRecorder&) = delete;

    // Prepares the folder, wraps a fresh record key to `recipient`, writes
    // "manifest.json" and the "begin" event. Called once, after construction.
    void start(ManifestBuilder manifest, const P256PublicKey& recipient);

    void recordEvent(const LaneRecorderEvent& event);
    // `microphone` goes to "mic.rec", `meetingAudio` to "meeting.rec".
    void recordLaneFrame(CaptureSourceKind kind, const LaneFrameHeader& header, std::span<const uint8_t> payload);
    void recordMixedFrame(const MixedFrameHeader& header, std::span<const uint8_t> payload);

    // No more records: writes a pending overflow report and the "end"
    // event with the count of every file, then closes the files. Once.
    // A record admitted before it is written ahead of the "end" event even
    // when its caller queues it after end() returned; later ones are refused.
    void end();

    std::optional<std::filesystem::path> directory() const;
    bool isDisabled() const;

    // Returns once every job submitted before the call has run (the files
    // then hold every record admitted so far). Not for the audio paths.
    void waitForPendingJobs();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace CaptureClientCore
