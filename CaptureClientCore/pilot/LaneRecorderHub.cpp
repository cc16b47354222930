/*
 * Keeps the active recorder and the player's rendering probe behind one mutex. Callers copy the
 * shared pointer or the probe out under the lock and use the copy afterwards, so a recorder
 * replaced in the meantime stays alive until the call on it returns. Events recorded while no
 * recorder is active are dropped.
 */
#include "CaptureClientCore/pilot/LaneRecorderHub.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace CaptureClientCore {

int64_t LaneRecorderHub::systemWallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

LaneRecorderHub::LaneRecorderHub(WallClock wallClock) : wallClock_(std::move(wallClock)) {}

const std::shared_ptr<LaneRecorderHub>& LaneRecorderHub::shared() {
    static const std::shared_ptr<LaneRecorderHub> hub = std::make_shared<LaneRecorderHub>();
    return hub;
}

bool LaneRecorderHub::isRecording() const {
    std::lock_guard guard(lock_);
    return recorder_ != nullptr;
}

bool LaneRecorderHub::isPlayerRendering() const {
    RenderingProbe probe;
    {
        std::lock_guard guard(lock_);
        probe = playerRenderingProbe_;
    }
    return probe ? probe() : false;
}

void LaneRecorderHub::activate(std::shared_ptr<LaneRecorder> recorder) {
    std::shared_ptr<LaneRecorder> old;
    {
        std::lock_guard guard(lock_);
        old = std::exchange(recorder_, recorder);
    }
    // Activating the recorder that is already active leaves it running; without the comparison it
    // would be ended while still installed.
    if (old && old != recorder) old->end();
}

bool LaneRecorderHub::deactivate(const LaneRecorder& recorder) {
    // Declared before the guard and so destroyed after it: if this is the last reference, the
    // recorder's destructor runs with the mutex released.
    std::shared_ptr<LaneRecorder> old;
    std::lock_guard guard(lock_);
    if (recorder_.get() != &recorder) return false;
    old = std::move(recorder_);
    recorder_.reset();
    return true;
}

void LaneRecorderHub::setPlayerRenderingProbe(RenderingProbe probe) {
    std::lock_guard guard(lock_);
    playerRenderingProbe_ = std::move(probe);
}

void LaneRecorderHub::setPlayerRendering(bool rendering) {
    // Replaces whatever probe was installed with one that keeps giving this fixed answer.
    setPlayerRenderingProbe([rendering] { return rendering; });
}

void LaneRecorderHub::record(const LaneRecorderEvent& event) {
    std::shared_ptr<LaneRecorder> recorder;
    {
        std::lock_guard guard(lock_);
        recorder = recorder_;
    }
    if (recorder) recorder->recordEvent(event);
}

void LaneRecorderHub::noteReferenceTapCreated(const std::vector<uint32_t>& excludedProcessObjectIDs,
                                              const std::vector<uint32_t>& currentProcessObjectIDs) {
    std::shared_ptr<LaneRecorder> recorder;
    RenderingProbe probe;
    {
        std::lock_guard guard(lock_);
        recorder = recorder_;
        probe = playerRenderingProbe_;
    }
    // Without a recorder neither the probe nor the clock is called.
    if (!recorder) return;
    const bool rendering = probe ? probe() : false;
    const int64_t now = wallClock_();
    const bool included = playerIncluded(rendering, currentProcessObjectIDs, excludedProcessObjectIDs);
    recorder->recordEvent(
        LaneRecorderEvent::aecExclusion(now, excludedProcessObjectIDs, currentProcessObjectIDs, included));
}

bool LaneRecorderHub::playerIncluded(bool playerRendering, const std::vector<uint32_t>& currentProcessObjectIDs,
                                     const std::vector<uint32_t>& excludedProcessObjectIDs) {
    // all_of is true for an empty range, so the empty list needs its own test. With current ids
    // {7, 9}, the excluded list {7} gives false and {7, 9, 12} gives true.
    if (!playerRendering || currentProcessObjectIDs.empty()) return false;
    return std::all_of(currentProcessObjectIDs.begin(), currentProcessObjectIDs.end(), [&](uint32_t id) {
        return std::find(excludedProcessObjectIDs.begin(), excludedProcessObjectIDs.end(), id) !=
               excludedProcessObjectIDs.end();
    });
}

}  // namespace CaptureClientCore
