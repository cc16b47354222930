/*
 * Each poll rereads the schedule when that is due, prepares clips, then hands the utterances that
 * start soon to the output and records their start and end in the hub. An id enters handled_ when
 * it is picked or rejected and stays there, so it is not tried again, even if a later schedule
 * repeats it. lock_ guards the schedule, the clips and the timer generation, but is released
 * around file reads, clip preparation and playback. Timer polls run on the serial queue, and stop
 * waits for one in progress before it stops the output.
 */
#include "CaptureClientCore/pilot/SyntheticVoicePlayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "foundation/async/SerialQueueRelease.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

namespace {

constexpr const char* kStage = "synthetic_voice";

void logInfo(const std::string& detail) { CaptureDiagnostics::event(kStage, detail, CaptureDiagnostics::Level::info); }
void logError(const std::string& detail) { CaptureDiagnostics::event(kStage, detail, CaptureDiagnostics::Level::error); }

}  // namespace

std::optional<std::vector<uint8_t>> SyntheticVoicePlayer::readScheduleFile(const std::filesystem::path& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size > maximumScheduleBytes) {
        return std::nullopt;
    }
    // The path may have been replaced since the stat above. O_NONBLOCK keeps the open from hanging
    // on a FIFO, and the fstat below repeats the checks on what was really opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size > maximumScheduleBytes) {
        ::close(fd);
        return std::nullopt;
    }
    // The size is fixed here, so a file that grows during the read can't push the buffer past the
    // limit.
    std::vector<uint8_t> bytes(static_cast<size_t>(opened.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal is repeated; the end of the file or another error ends
        // the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank or failed midway gives none, not a partial schedule.
    if (got != bytes.size()) return std::nullopt;
    return bytes;
}

std::shared_ptr<SyntheticVoicePlayer> SyntheticVoicePlayer::create(std::filesystem::path scheduleURL,
                                                                   std::shared_ptr<SyntheticVoiceAudioOutput> output,
                                                                   std::shared_ptr<LaneRecorderHub> hub,
                                                                   WallClock wallClock, ScheduleReader readSchedule) {
    return std::make_shared<SyntheticVoicePlayer>(std::move(scheduleURL), std::move(output), std::move(hub),
                                                  std::move(wallClock), std::move(readSchedule));
}

SyntheticVoicePlayer::SyntheticVoicePlayer(std::filesystem::path scheduleURL,
                                           std::shared_ptr<SyntheticVoiceAudioOutput> output,
                                           std::shared_ptr<LaneRecorderHub> hub, WallClock wallClock,
                                           ScheduleReader readSchedule)
    : scheduleURL_(std::move(scheduleURL)),
      output_(std::move(output)),
      hub_(std::move(hub)),
      wallClock_(std::move(wallClock)),
      readSchedule_(std::move(readSchedule)),
      queue_(std::make_unique<CaptureFoundation::SerialQueue>(queueLabel)) {}

// A timer firing may hold the last reference.
SyntheticVoicePlayer::~SyntheticVoicePlayer() { CaptureFoundation::releaseSerialQueue(std::move(queue_)); }

// If the output can't start, the failure is logged and no probe, handler or timer is set up.
void SyntheticVoicePlayer::start(bool polling) {
    try {
        output_->startSilence();
    } catch (...) {
        logError("output=failed");
        return;
    }
    // Weak, so the probe left in the hub does not keep the output alive; once the output is gone
    // it answers false.
    std::weak_ptr<SyntheticVoiceAudioOutput> weakOutput = output_;
    hub_->setPlayerRenderingProbe([weakOutput] {
        auto output = weakOutput.lock();
        return output ? output->isRendering() : false;
    });
    // Captures the hub and the clock rather than the player, so it does not extend the player's
    // life.
    output_->setStoppedHandler([hub = hub_, clock = wallClock_] {
        logError("output=stopped");
        hub->record(LaneRecorderEvent::recorderError(clock(), "player_output_stopped"));
    });
    logInfo("output=rendering");
    if (polling) {
        uint64_t generation = 0;
        {
            std::lock_guard guard(lock_);
            // The first start gets generation 1 and a second gets 2; a pending tick of generation
            // 1 then sees the mismatch and ends its chain.
            generation = timerGeneration_ = nextGeneration_++;
        }
        scheduleTimer(generation, true);
    }
}

// Each tick queues the next one only after its poll is done, so timer polls don't pile up and the
// interval counts from the end of a poll. The weak reference lets the player go while a tick is
// pending, which also ends the chain.
void SyntheticVoicePlayer::scheduleTimer(uint64_t generation, bool immediately) {
    std::weak_ptr<SyntheticVoicePlayer> weak = weak_from_this();
    auto tick = [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            // The lock is released before polling, because poll takes the same non-recursive
            // mutex.
            if (self->timerGeneration_ != generation) return;
        }
        self->poll();
        self->scheduleTimer(generation, false);
    };
    if (immediately) {
        queue_->async(std::move(tick));
    } else {
        queue_->asyncAfter(std::chrono::milliseconds(pollIntervalMs), std::move(tick));
    }
}

void SyntheticVoicePlayer::poll() {
    reloadIfDue(wallClock_());
    // Read again because a reload may have spent a long time preparing clips.
    const int64_t now = wallClock_();
    const int64_t horizon = CaptureFoundation::saturatingAdd(now, leadMs);
    std::vector<SyntheticVoiceSchedule::Utterance> due;
    {
        std::lock_guard guard(lock_);
        for (const auto& u : schedule_) {
            // With now = 10000 the horizon is 10250: a start at 10200 is picked, one at 10300
            // waits. Past starts are picked too, and handle decides whether they are too late.
            // Marking the id at once also skips a second due entry with the same id.
            if (handled_.count(u.id) == 0 && u.startWallMs <= horizon) {
                due.push_back(u);
                handled_.insert(u.id);
            }
        }
    }
    for (const auto& u : due) handle(u);
}

void SyntheticVoicePlayer::reloadIfDue(int64_t nowMs) {
    {
        std::lock_guard guard(lock_);
        if (lastReloadAtMs_ && CaptureFoundation::saturatingSub(nowMs, *lastReloadAtMs_) < reloadIntervalMs) return;
        // Set before the read, so an unreadable file is also retried only after the reload
        // interval.
        lastReloadAtMs_ = nowMs;
    }
    auto bytes = readSchedule_(scheduleURL_);
    // A file that can't be read leaves the current schedule and clips in force.
    if (!bytes) return;
    {
        std::lock_guard guard(lock_);
        if (lastScheduleData_ == bytes) return;
        // Remembered before parsing, so an invalid file is logged once and not again until its
        // bytes change. The previous schedule stays in use meanwhile.
        lastScheduleData_ = bytes;
    }
    auto schedule = SyntheticVoiceSchedule::parse(*bytes);
    if (!schedule) {
        logError("schedule=invalid");
        return;
    }
    for (const auto& u : schedule->utterances) {
        {
            std::lock_guard guard(lock_);
            if (handled_.count(u.id) > 0) continue;
            auto it = clips_.find(u.id);
            // A clip is prepared again only if its id now names another wav.
            if (it != clips_.end() && it->second.wav == u.wav) continue;
        }
        if (!u.wav.starts_with("/")) {
            {
                std::lock_guard guard(lock_);
                // Drops a clip prepared for this id from an earlier schedule, so the old audio is
                // not played in place of the rejected entry.
                clips_.erase(u.id);
                handled_.insert(u.id);
            }
            logError("skipped reason=path");
            continue;
        }
        std::shared_ptr<const SyntheticVoiceClip> clip;
        try {
            // Whatever prepare throws counts as a failed load: clip stays null, the id is marked
            // handled below, and the other utterances go on.
            clip = output_->prepare(u.wav);
        } catch (...) {
        }
        const bool prepared = clip != nullptr;
        {
            std::lock_guard guard(lock_);
            if (prepared) {
                clips_[u.id] = PreparedClip{u.wav, std::move(clip)};
            } else {
                clips_.erase(u.id);
                handled_.insert(u.id);
            }
        }
        if (!prepared) logError("skipped reason=load_failed");
    }
    {
        std::lock_guard guard(lock_);
        // Replaced only after the clips are prepared, so the pass in poll that follows finds them
        // ready.
        schedule_ = schedule->utterances;
    }
    logInfo("schedule=loaded utterances=" + std::to_string(schedule->utterances.size()));
}

void SyntheticVoicePlayer::handle(const SyntheticVoiceSchedule::Utterance& utterance) {
    std::optional<PreparedClip> prepared;
    {
        std::lock_guard guard(lock_);
        auto it = clips_.find(utterance.id);
        if (it == clips_.end()) return;
        // The clip leaves the map whatever happens next, so its audio is not held after a skip or
        // a failed play.
        prepared = std::move(it->second);
        clips_.erase(it);
    }
    // The map holds one clip per id, so it may have been prepared for another entry or a newer
    // schedule; such a clip is not played.
    if (prepared->wav != utterance.wav) return;
    // Negative for an utterance handed over early. At 200 ms late it still plays; at 201 it is
    // skipped.
    const int64_t late = CaptureFoundation::saturatingSub(wallClock_(), utterance.startWallMs);
    if (late > lateLimitMs) {
        logError("skipped reason=late late_ms=" + std::to_string(late));
        return;
    }
    int64_t startedAt = 0;
    try {
        // The completion owns what it needs, so the end is recorded even if the player is gone by
        // then.
        startedAt = output_->play(prepared->clip, utterance.startWallMs,
                                  [hub = hub_, clock = wallClock_, id = utterance.id] {
                                      hub->record(LaneRecorderEvent::player(clock(), id, "end"));
                                  });
    } catch (...) {
        logError("skipped reason=play_failed");
        return;
    }
    // Reached only when the output accepted the clip. The time is the planned start, which may lie
    // up to the lead time in the future.
    hub_->record(LaneRecorderEvent::player(startedAt, utterance.id, "start"));
}

// On the player's own queue the wait is left out, since a serial queue that waits for itself would
// never go on.
void SyntheticVoicePlayer::stop() {
    {
        std::lock_guard guard(lock_);
        // Generations start at 1, so 0 matches no tick.
        timerGeneration_ = 0;
    }
    // A timer poll already under way finishes before stop() goes on, so no
    // poll runs once it has returned.
    if (!queue_->isCurrent()) queue_->sync([] {});
    // Removed before the output stops, so a deliberate stop is not recorded as an error.
    output_->setStoppedHandler(nullptr);
    output_->stop();
    hub_->setPlayerRenderingProbe(nullptr);
}

}  // namespace CaptureClientCore
