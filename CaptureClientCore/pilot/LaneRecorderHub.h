#pragma once

// The one route from code outside the session controller to the running
// lane recording: the microphone source reports its echo-reference tap
// through it, and the synthetic voice player installs its rendering probe
// and records its events through it. The lock is held only to read or
// swap a reference; recorders are ended and probes called outside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureClientCore/pilot/LaneRecorder.h"

namespace CaptureClientCore {

class LaneRecorderHub {
public:
    using WallClock = std::function<int64_t()>;
    using RenderingProbe = std::function<bool()>;

    // Wall-clock milliseconds since 1970 (seconds times 1000, fraction dropped).
    static int64_t systemWallClockMs();

    explicit LaneRecorderHub(WallClock wallClock = systemWallClockMs);

    // The process-wide hub, made on first use with the system clock.
    static const std::shared_ptr<LaneRecorderHub>& shared();

    bool isRecording() const;
    bool isPlayerRendering() const;

    // Makes `recorder` the active one; the one it replaces (if another) is ended.
    void activate(std::shared_ptr<LaneRecorder> recorder);
    // Clears the active recorder when it is `recorder`; true when it was.
    bool deactivate(const LaneRecorder& recorder);

    void setPlayerRenderingProbe(RenderingProbe probe);
    void setPlayerRendering(bool rendering);

    // To the active recorder; dropped without one.
    void record(const LaneRecorderEvent& event);
    int64_t nowWallMs() const { return wallClock_(); }

    void noteReferenceTapCreated(const std::vector<uint32_t>& excludedProcessObjectIDs,
                                 const std::vector<uint32_t>& currentProcessObjectIDs);

    // Rendering, a non-empty current list, and every current id excluded.
    static bool playerIncluded(bool playerRendering, const std::vector<uint32_t>& currentProcessObjectIDs,
                               const std::vector<uint32_t>& excludedProcessObjectIDs);

private:
    mutable std::mutex lock_;
    std::shared_ptr<LaneRecorder> recorder_;
    RenderingProbe playerRenderingProbe_;
    const WallClock wallClock_;
};

}  // namespace CaptureClientCore
