#pragma once

// The synthetic voice output the system ships: an audio engine with one
// player node, optionally bound to the output device with a given UID,
// started ahead of time so it already renders silence; decoded clips are
// scheduled on it at wall-clock times. It reports when the engine stops
// because the audio configuration changed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CaptureClientCore/pilot/SyntheticVoiceSchedule.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"

namespace CaptureClientCore {

class SyntheticVoiceEngineOutput final : public SyntheticVoiceAudioOutput,
                                         public std::enable_shared_from_this<SyntheticVoiceEngineOutput> {
public:
    using WallClock = std::function<int64_t()>;

    // `outputDeviceUID` none: the system's default output. Clip files
    // above `maximumClipBytes` are refused before they are read; a clip
    // whose rate is more than 16 times from the output's, or whose converted
    // form would take more than 8 times `maximumClipBytes`, fails with
    // `format`.
    static std::shared_ptr<SyntheticVoiceEngineOutput> create(
        std::optional<std::string> outputDeviceUID,
        std::shared_ptr<CapturePlatform::AVAudioEngine> engine = CapturePlatform::AVAudioEngine::make(),
        WallClock wallClock = {}, int64_t maximumClipBytes = CapturePlatform::AVAudioFile::defaultMaximumBytes);
    ~SyntheticVoiceEngineOutput() override;

    void startSilence() override;
    std::shared_ptr<const SyntheticVoiceClip> prepare(const std::filesystem::path& wavURL) override;
    int64_t play(const std::shared_ptr<const SyntheticVoiceClip>& clip, int64_t atWallMs, Completion completion) override;
    bool isRendering() const override;
    void setStoppedHandler(std::function<void()> handler) override;
    void stop() override;

    SyntheticVoiceEngineOutput(std::optional<std::string> outputDeviceUID,
                               std::shared_ptr<CapturePlatform::AVAudioEngine> engine, WallClock wallClock,
                               int64_t maximumClipBytes);

private:
    void engineStopped();

    mutable std::mutex lock_;
    const std::shared_ptr<CapturePlatform::AVAudioEngine> engine_;
    const std::optional<std::string> outputDeviceUID_;
    const WallClock wallClock_;
    const int64_t maximumClipBytes_;
    std::optional<CapturePlatform::AVAudioFormat> playerFormat_;
    bool rendering_ = false;
    std::function<void()> stoppedHandler_;
    std::optional<uint64_t> configurationObserver_;
};

}  // namespace CaptureClientCore
