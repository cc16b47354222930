#pragma once

#include <optional>
#include <string>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"

namespace CaptureClientCore {

// The mixer's journaled state (with the mixer, in CaptureClientCore/mixer/);
// include its header to call the members below.
struct CaptureMeetingMixState;

// The spool of meeting-mix sessions: it keeps the mixer's journaled state
// beside the frames.
class CaptureMeetingMixSpool : public CaptureAudioSpool {
public:
    // The session's latest mixer state.
    virtual std::optional<CaptureMeetingMixState> mixerState(const std::string& sessionId) = 0;
    // Journals the session's mixer state; with `compacting` the spool
    // rewrites its retained state instead of appending.
    virtual void saveMixerState(const CaptureMeetingMixState& state, bool compacting) = 0;
    // Appends one mixed frame together with the mixer state after it, in one write.
    virtual void appendMixed(const CaptureSpoolRecord& record, const CaptureMeetingMixState& postState) = 0;
};

}  // namespace CaptureClientCore
