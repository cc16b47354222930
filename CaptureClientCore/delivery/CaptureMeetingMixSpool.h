#pragma once

#include <optional>
#include <string>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"

namespace CaptureClientCore {

// The mixer's journaled state (with the mixer, in CaptureClientCore/mixer/);
// include its header to call the members below.
struct CaptureMeetingMixState;

// How a mixer state is journaled: appended, or with the spool's retained
// state rewritten (compacted) around it.
enum class CaptureMixerStateSave { append, compact };

// The spool of meeting-mix sessions: it keeps the mixer's journaled state
// beside the frames.
class CaptureMeetingMixSpool : public CaptureAudioSpool {
public:
    // The session's latest mixer state.
    virtual std::optional<CaptureMeetingMixState> mixerState(const std::string& sessionId) = 0;
    // Journals the session's mixer state; a compacting save rewrites the
    // spool's retained state instead of appending.
    virtual void saveMixerState(const CaptureMeetingMixState& state, CaptureMixerStateSave save) = 0;
    // Appends one mixed frame together with the mixer state after it, in one write.
    virtual void appendMixed(const CaptureSpoolRecord& record, const CaptureMeetingMixState& postState) = 0;
};

}  // namespace CaptureClientCore
