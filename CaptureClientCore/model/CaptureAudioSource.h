#pragma once

// The audio-source family: the interface every capture source implements
// and five optional capabilities, each an abstract base of its own that a
// source may also derive from. The controller asks for a capability at run
// time (`capability<CaptureSourceSelfRestarting>(source)`).
//
// Callbacks (chunk, restart, timing) are called on the source's own
// threads (its audio worker, its recovery task): they must be safe to call
// from any thread and must not block.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureAudioChunk.h"
#include "CaptureClientCore/model/CaptureReadiness.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSourceRebindSelection.h"
#include "CaptureClientCore/model/CaptureSourceRestartEvent.h"
#include "CaptureClientCore/model/CaptureSourceTimingObservation.h"

namespace CaptureClientCore {

using CaptureAudioChunkHandler = std::function<void(CaptureAudioChunk)>;
using CaptureSourceRestartHandler = std::function<void(CaptureSourceRestartEvent)>;
using CaptureSourceTimingHandler = std::function<void(CaptureSourceTimingObservation)>;

class CaptureAudioSource {
public:
    virtual ~CaptureAudioSource() = default;

    // Stable identifier; becomes the descriptor's source id.
    virtual std::string sourceId() const = 0;
    // The kind the source captures.
    virtual CaptureSourceKind kind() const = 0;
    // Whether the source could start now, with a reason when not. Never fails.
    virtual boost::asio::awaitable<CaptureSourceReadiness> readiness() = 0;
    // Begins capturing under `epoch`, handing every chunk to `onChunk`; the
    // source is capturing when this returns without throwing.
    virtual boost::asio::awaitable<void> start(int64_t epoch, CaptureAudioChunkHandler onChunk) = 0;
    // Stops capturing; no chunk is delivered after it returns. Never fails.
    virtual boost::asio::awaitable<void> stop() = 0;
};

// A source that can be moved to another device or application.
class CaptureSourceSelectionRebinding {
public:
    virtual ~CaptureSourceSelectionRebinding() = default;

    // The device or application the source is committed to capture.
    virtual std::optional<CaptureSourceRebindSelection> committedSelection() const = 0;
    // Moves a running source to `selection` under `epoch` and commits it.
    virtual boost::asio::awaitable<void> rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                                CaptureAudioChunkHandler onChunk) = 0;
    // Puts back a committed selection without restarting capture (none
    // clears it); false when the selection is of the wrong kind for this
    // source. Never fails.
    virtual bool restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) = 0;
};

// A source that reports restarts and lost or regained input.
class CaptureSourceRestartReporting {
public:
    virtual ~CaptureSourceRestartReporting() = default;

    // The installed handler (empty when none). Reading and writing it must
    // be safe while the source runs.
    virtual CaptureSourceRestartHandler onSourceRestart() const = 0;
    virtual void setOnSourceRestart(CaptureSourceRestartHandler handler) = 0;
};

// A source that reports worker-admission delays and gaps.
class CaptureSourceTimingReporting {
public:
    virtual ~CaptureSourceTimingReporting() = default;

    virtual CaptureSourceTimingHandler onTimingObservation() const = 0;
    virtual void setOnTimingObservation(CaptureSourceTimingHandler handler) = 0;
};

// A source that can restart itself; it reports the outcome through its
// restart handler.
class CaptureSourceSelfRestarting {
public:
    virtual ~CaptureSourceSelfRestarting() = default;

    // Never fails.
    virtual boost::asio::awaitable<void> requestRestart(CaptureSourceSelfRestartReason reason) = 0;
};

// A source that may fall back to the system default device.
class CaptureSourceFallbackReporting {
public:
    virtual ~CaptureSourceFallbackReporting() = default;

    // True while capturing from the system default device instead of the
    // chosen one.
    virtual bool isUsingDefaultFallback() const = 0;
};

// The capability the source offers, or null when it offers none.
template <class Capability>
Capability* capability(CaptureAudioSource& source) {
    return dynamic_cast<Capability*>(&source);
}
template <class Capability>
const Capability* capability(const CaptureAudioSource& source) {
    return dynamic_cast<const Capability*>(&source);
}

}  // namespace CaptureClientCore
