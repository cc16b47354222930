#pragma once

// Plays the utterances of a schedule file through an audio output at their
// wall-clock start times. Every 10 ms it polls (on its serial queue
// "com.kelbrin.synthetic-voice"): at most every 500 ms it rereads the file
// and prepares the clips of new or changed utterances; it hands each
// utterance to the output up to 250 ms before it is due, skips one that is
// more than 200 ms late, and plays each at most once. Playback and an
// output that stopped by itself go into the running lane recording
// through the hub, which also gets a probe of whether the player renders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "CaptureClientCore/pilot/LaneRecorderHub.h"
#include "CaptureClientCore/pilot/SyntheticVoiceSchedule.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureClientCore {

class SyntheticVoicePlayer : public std::enable_shared_from_this<SyntheticVoicePlayer> {
public:
    using WallClock = std::function<int64_t()>;
    using ScheduleReader = std::function<std::optional<std::vector<uint8_t>>(const std::filesystem::path&)>;

    static constexpr int64_t lateLimitMs = 200;
    static constexpr int64_t leadMs = 250;
    static constexpr int64_t reloadIntervalMs = 500;
    static constexpr int64_t pollIntervalMs = 10;
    static constexpr int64_t maximumScheduleBytes = 1024 * 1024;
    static constexpr const char* queueLabel = "com.kelbrin.synthetic-voice";

    // The whole file when it is a regular file of at most
    // `maximumScheduleBytes` (never blocking on a FIFO); none otherwise.
    static std::optional<std::vector<uint8_t>> readScheduleFile(const std::filesystem::path& path);

    static std::shared_ptr<SyntheticVoicePlayer> create(std::filesystem::path scheduleURL,
                                                        std::shared_ptr<SyntheticVoiceAudioOutput> output,
                                                        std::shared_ptr<LaneRecorderHub> hub, WallClock wallClock,
                                                        ScheduleReader readSchedule = readScheduleFile);
    ~SyntheticVoicePlayer();

    // Starts the output and, when `polling`, the 10 ms timer (a second
    // start replaces the first timer).
    void start(bool polling);
    // One polling step.
    void poll();
    // Stops polling (a poll the timer is running is waited for) and the
    // output; what was handled stays handled.
    void stop();

    SyntheticVoicePlayer(std::filesystem::path scheduleURL, std::shared_ptr<SyntheticVoiceAudioOutput> output,
                         std::shared_ptr<LaneRecorderHub> hub, WallClock wallClock, ScheduleReader readSchedule);

private:
    struct PreparedClip {
        std::string wav;
        std::shared_ptr<const SyntheticVoiceClip> clip;
    };

    void reloadIfDue(int64_t nowMs);
    void handle(const SyntheticVoiceSchedule::Utterance& utterance);
    void scheduleTimer(uint64_t generation, bool immediately);

    const std::filesystem::path scheduleURL_;
    const std::shared_ptr<SyntheticVoiceAudioOutput> output_;
    const std::shared_ptr<LaneRecorderHub> hub_;
    const WallClock wallClock_;
    const ScheduleReader readSchedule_;
    std::unique_ptr<CaptureFoundation::SerialQueue> queue_;

    std::mutex lock_;
    std::vector<SyntheticVoiceSchedule::Utterance> schedule_;
    std::map<std::string, PreparedClip> clips_;
    std::optional<std::vector<uint8_t>> lastScheduleData_;
    std::optional<int64_t> lastReloadAtMs_;
    std::set<std::string> handled_;
    uint64_t timerGeneration_ = 0;  // the running timer's; 0 when none
    uint64_t nextGeneration_ = 1;
};

}  // namespace CaptureClientCore
