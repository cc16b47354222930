#pragma once

// The journaled state of a meeting-mix session: the mixer and the stream it
// feeds, kept by the spool as a full state and then as deltas that carry
// only the windows that changed, chained by revision numbers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct CaptureMeetingMixState {
    static constexpr int64_t currentVersion = 1;
    static constexpr size_t maximumClocks = 2;

    // The clock of the last frame sent for one source.
    struct SourceClock {
        int64_t sourceEpoch = 0;        // epoch of the frame
        int64_t sourceTimestampMs = 0;  // its source timestamp
        int64_t capturedAtMs = 0;       // when it was captured
        int64_t offsetMs = 0;           // the offset applied to that source's timestamps

        bool operator==(const SourceClock&) const = default;

        static SourceClock fromJson(const CaptureFoundation::JsonValue& json);
        CaptureFoundation::JsonValue toJson() const;
    };

    int64_t version = currentVersion;
    std::string sessionId;
    std::string meetingId;
    // The source under which mixed frames are spooled (the session's
    // meeting-audio source entry) and its epoch.
    std::string sourceId;
    int64_t sourceEpoch = 0;
    // Sequence of the last mixed frame committed to the spool (0 before the first).
    int64_t committedSequence = 0;
    bool microphoneMuted = false;
    // In a delta, only the changed windows.
    MeetingAudioMixer mixer;
    // Per source id; at most two.
    std::map<std::string, SourceClock> clocks;
    // Revision in the spool's journal; absent in a state fresh from the controller.
    std::optional<int64_t> journalRevision;

    // Throws CaptureSpoolError::corrupt unless: version 1; non-empty ids;
    // 1 <= sourceEpoch <= 2^63 - 2; 0 <= committedSequence <= 2^63 - 2;
    // journalRevision absent or 0 ... 2^63 - 3; the mixer valid for
    // restoration; at most two clocks, each with 1 <= sourceEpoch <= 2^63 - 2
    // and non-negative timestamps and offset.
    void validate() const;

    // Keys are the field names; "journalRevision" is left out when absent.
    // Decoding checks shapes only (see validate).
    static CaptureMeetingMixState fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureMeetingMixDelta {
    // The journalRevision of the state it applies to (0 when that has none).
    int64_t priorRevision = 0;
    // The new state, its mixer holding only the new or changed windows;
    // everything else complete.
    CaptureMeetingMixState state;

    CaptureMeetingMixDelta() = default;
    // The delta that turns `previous` into `next`.
    CaptureMeetingMixDelta(const CaptureMeetingMixState& previous, const CaptureMeetingMixState& next);

    // The state this delta makes of `base`. With `committedTimestamp` the
    // delta records a mixed commit of base's oldest window at that start;
    // without, a plain save. Throws CaptureSpoolError::corrupt when the
    // revisions, ids, sequence or committed end do not follow from `base`,
    // or when the result is not valid.
    CaptureMeetingMixState applying(const CaptureMeetingMixState& base, std::optional<int64_t> committedTimestamp) const;

    // "priorRevision" and "state".
    static CaptureMeetingMixDelta fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
