/*
 * Turns the journaled state of a meeting mix into JSON and back, checks it, and advances it by
 * deltas. A delta is made from two states: it keeps every plain field of the newer one but only
 * those mixer windows that differ. Applying it to a base first checks that it follows from that
 * base, then puts the unchanged windows back and validates the complete result. Decoding checks
 * shapes alone, so a full state read from JSON needs its own validate call. Every failed check
 * throws the same corrupt error, whichever rule was broken.
 */
#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"

#include <limits>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {

// The bounds stop short of the int64 maximum, so an accepted epoch or sequence can still be raised
// by one, and an accepted revision by two, without overflow.
constexpr int64_t kMaximumEpoch = std::numeric_limits<int64_t>::max() - 1;
constexpr int64_t kMaximumSequence = std::numeric_limits<int64_t>::max() - 1;
constexpr int64_t kMaximumRevision = std::numeric_limits<int64_t>::max() - 2;

void require(bool condition) {
    if (!condition) throw CaptureSpoolError::corrupt();
}

}  // namespace

// ---- clocks --------------------------------------------------------------

CaptureMeetingMixState::SourceClock CaptureMeetingMixState::SourceClock::fromJson(const JsonValue& json) {
    // Negative or zero values pass here; the ranges are checked in validate, together with the
    // rest of the state.
    SourceClock clock;
    clock.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    clock.sourceTimestampMs = json::required<int64_t>(json, "sourceTimestampMs");
    clock.capturedAtMs = json::required<int64_t>(json, "capturedAtMs");
    clock.offsetMs = json::required<int64_t>(json, "offsetMs");
    return clock;
}

JsonValue CaptureMeetingMixState::SourceClock::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "sourceTimestampMs", sourceTimestampMs);
    json::put(json, "capturedAtMs", capturedAtMs);
    json::put(json, "offsetMs", offsetMs);
    return json;
}

// ---- state ---------------------------------------------------------------

void CaptureMeetingMixState::validate() const {
    require(version == currentVersion);
    require(!sessionId.empty() && !meetingId.empty() && !sourceId.empty());
    require(sourceEpoch >= 1 && sourceEpoch <= kMaximumEpoch);
    require(committedSequence >= 0 && committedSequence <= kMaximumSequence);
    // An absent revision is valid, since a state that has not been journaled has none.
    require(!journalRevision || (*journalRevision >= 0 && *journalRevision <= kMaximumRevision));
    require(mixer.isValidForRestoration());
    // Only the number of clocks is limited; the source ids used as keys are not compared with
    // sourceId.
    require(clocks.size() <= maximumClocks);
    for (const auto& [id, clock] : clocks) {
        require(clock.sourceEpoch >= 1 && clock.sourceEpoch <= kMaximumEpoch);
        require(clock.sourceTimestampMs >= 0 && clock.capturedAtMs >= 0 && clock.offsetMs >= 0);
    }
}

CaptureMeetingMixState CaptureMeetingMixState::fromJson(const JsonValue& json) {
    CaptureMeetingMixState state;
    state.version = json::required<int64_t>(json, "version");
    state.sessionId = json::required<std::string>(json, "sessionId");
    state.meetingId = json::required<std::string>(json, "meetingId");
    state.sourceId = json::required<std::string>(json, "sourceId");
    state.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    state.committedSequence = json::required<int64_t>(json, "committedSequence");
    state.microphoneMuted = json::required<bool>(json, "microphoneMuted");
    state.mixer = json::required<MeetingAudioMixer>(json, "mixer");
    state.clocks = json::required<std::map<std::string, SourceClock>>(json, "clocks");
    // A missing revision stays absent instead of becoming 0, though the delta code treats the two
    // alike.
    state.journalRevision = json::optional<int64_t>(json, "journalRevision");
    return state;
}

JsonValue CaptureMeetingMixState::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "version", version);
    json::put(json, "sessionId", sessionId);
    json::put(json, "meetingId", meetingId);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "committedSequence", committedSequence);
    json::put(json, "microphoneMuted", microphoneMuted);
    json::put(json, "mixer", mixer);
    json::put(json, "clocks", clocks);
    json::putIfPresent(json, "journalRevision", journalRevision);
    return json;
}

// ---- delta ---------------------------------------------------------------

CaptureMeetingMixDelta::CaptureMeetingMixDelta(const CaptureMeetingMixState& previous,
                                               const CaptureMeetingMixState& next)
    : priorRevision(previous.journalRevision.value_or(0)), state(next) {
    // The initializer copied the whole of next, so its mixer is now cut down to the changed
    // windows. The revision is copied as it stands: applying accepts the delta only if it is
    // priorRevision + 1, so the state must be numbered before the delta is applied.
    state.mixer = next.mixer.journalDelta(previous.mixer);
}

CaptureMeetingMixState CaptureMeetingMixDelta::applying(const CaptureMeetingMixState& base,
                                                        std::optional<int64_t> committedTimestamp) const {
    // A base without a revision counts as revision 0, so the first delta has priorRevision 0 and a
    // state numbered 1. Together with the next check this stops a delta from being skipped,
    // repeated or applied out of order.
    require(priorRevision == base.journalRevision.value_or(0));
    const auto followingRevision = checkedAdd(priorRevision, int64_t{1});
    require(followingRevision && state.journalRevision.value_or(0) == *followingRevision);
    // A new session, meeting, source or epoch cannot be reached through a delta; it needs a full
    // state.
    require(state.sessionId == base.sessionId && state.meetingId == base.meetingId &&
            state.sourceId == base.sourceId && state.sourceEpoch == base.sourceEpoch);
    if (committedTimestamp) {
        // A mixed commit: one more frame, past exactly base's oldest window.
        const auto nextSequence = checkedAdd(base.committedSequence, int64_t{1});
        // For example, if base has sequence 4 and its oldest window starts at 700, a commit at 700
        // must carry sequence 5 and a committed end of 800.
        require(nextSequence && state.committedSequence == *nextSequence);
        const auto oldest = base.mixer.oldestWindowStartMs();
        require(oldest && *oldest == *committedTimestamp);
        const auto committedEnd = checkedAdd(*committedTimestamp, MeetingAudioMixer::windowMs);
        require(committedEnd && state.mixer.committedEndMs() == *committedEnd);
    } else {
        // A plain save moves neither the sequence nor the committed end.
        require(state.committedSequence == base.committedSequence);
        require(state.mixer.committedEndMs() == base.mixer.committedEndMs());
    }
    // Work on a copy: the delta itself stays as it was and can be applied again. The merge uses
    // the delta's committed end, so the window just committed does not come back from base.
    CaptureMeetingMixState result = state;
    result.mixer = state.mixer.restoringUnchangedWindows(base.mixer);
    // Validation has to wait for the merge, because limits such as the number of windows concern
    // the full table and not the few windows in the delta.
    result.validate();
    return result;
}

CaptureMeetingMixDelta CaptureMeetingMixDelta::fromJson(const JsonValue& json) {
    CaptureMeetingMixDelta delta;
    delta.priorRevision = json::required<int64_t>(json, "priorRevision");
    delta.state = json::required<CaptureMeetingMixState>(json, "state");
    return delta;
}

JsonValue CaptureMeetingMixDelta::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "priorRevision", priorRevision);
    json::put(json, "state", state);
    return json;
}

}  // namespace CaptureClientCore
