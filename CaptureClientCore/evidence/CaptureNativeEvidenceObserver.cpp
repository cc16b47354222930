/*
 * Turns pipeline calls into evidence events and passes them through one bounded buffer until a
 * drain collects them. The methods that produce events first read the clock, then, if they use the
 * backlog or in-flight tables, update them and build their events under lock_, and offer the
 * finished events only after releasing it. The begin methods return a token holding the start
 * time, which the caller must hand back to the matching finish method so that a duration can be
 * worked out. Where no usable time difference exists, the duration or age is left empty rather
 * than guessed. Draining empties the buffer but leaves the backlog and in-flight tables alone.
 */
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

namespace {

using Name = CaptureEvidenceEventName;
using Component = CaptureEvidenceComponent;
using State = CaptureEvidenceState;
using Code = CaptureEvidenceErrorCode;

// later - earlier when both readings exist, the later is not smaller and
// the difference is at most the age limit; else nothing. NaN readings fail
// the comparison and so are never measurable.
std::optional<double> measured(const std::optional<double>& earlier, const std::optional<double>& later) {
    if (!earlier || !later) return std::nullopt;
    // Written as a negated >= because a comparison with NaN is false: the plainer "later <
    // earlier" would let NaN through. Equal readings pass and give 0.
    if (!(*later >= *earlier)) return std::nullopt;
    const double difference = *later - *earlier;
    // The limit itself is still accepted. An infinite reading ends here too, since the difference
    // is then infinite or NaN.
    if (!(difference <= CaptureNativeEvidenceObserver::kAgeLimitMs)) return std::nullopt;
    return difference;
}

// The saturating step comes first so that the sum cannot overflow before it is capped: 999,999 + 1
// gives 1,000,000, and adding 1 again still gives 1,000,000. There is no lower bound.
int64_t ceilingAdd(int64_t a, int64_t b) {
    return std::min(saturatingAdd(a, b), CaptureNativeEvidenceObserver::kCountCeiling);
}

// Keeps fractions, so 1,500,000 ns becomes 1.5 ms. Values above 2^53 ns are rounded to the nearest
// double.
double nanosecondsToMilliseconds(uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1'000'000.0; }

}  // namespace

// ---- Buffer ---------------------------------------------------------------

CaptureNativeEvidenceObserver::Buffer::Buffer(int64_t capacity)
    : capacity_(std::clamp(capacity, kMinimumBufferCapacity, kMaximumBufferCapacity)) {
    // The whole capacity is reserved up front, and offer never grows the vector past it, so
    // push_back does not reallocate while the lock is held. A requested capacity of 0 becomes 1,
    // and 5000 becomes 4096.
    envelopes_.reserve(static_cast<std::size_t>(capacity_));
}

// Runs both with and without the buffer's lock held, which is why the counter is an atomic and not
// simply guarded by that lock.
void CaptureNativeEvidenceObserver::Buffer::countDrop() {
    // Atomic and saturating: a count that wrapped would turn negative and
    // be read as no drops at all.
    int32_t current = droppedRecords_.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the limit is checked again against the fresh value
    // before each retry.
    while (current < std::numeric_limits<int32_t>::max() &&
           !droppedRecords_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
    }
}

void CaptureNativeEvidenceObserver::Buffer::offer(CaptureEvidenceEnvelope envelope) {
    // The lock may be held by another offer as well as by a drain, so an envelope can be dropped
    // even while the buffer has room.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        countDrop();
        return;
    }
    if (static_cast<int64_t>(envelopes_.size()) < capacity_) {
        envelopes_.push_back(std::move(envelope));
    } else {
        // The newest envelope is the one lost; held envelopes stay.
        countDrop();
    }
}

// Waits for the lock, unlike offer. Envelopes offered while the move below is running are counted
// as drops.
CaptureNativeEvidenceObserver::Buffer::Drained CaptureNativeEvidenceObserver::Buffer::drain() {
    std::lock_guard guard(lock_);
    Drained drained;
    // Moves the elements one by one into a new vector. Moving the vector itself would give away
    // its reserved storage, and later offers would have to allocate under the lock.
    drained.envelopes.assign(std::make_move_iterator(envelopes_.begin()), std::make_move_iterator(envelopes_.end()));
    envelopes_.clear();  // keeps the reserved storage
    drained.capacity = capacity_;
    // Reads and resets in a single step. An offer that fails to get the lock can count its drop at
    // this very moment; that drop lands either in this drain or in the next, never in both or
    // neither.
    drained.droppedRecords = droppedRecords_.exchange(0, std::memory_order_acq_rel);
    return drained;
}

// ---- Observer -------------------------------------------------------------

CaptureNativeEvidenceObserver::CaptureNativeEvidenceObserver(CaptureEvidenceProcessContext context,
                                                             std::shared_ptr<const CaptureEvidenceMonotonicClock> clock,
                                                             int64_t bufferCapacity)
    : context_(std::move(context)), clock_(std::move(clock)), buffer_(bufferCapacity) {}

CaptureNativeEvidenceObserver::~CaptureNativeEvidenceObserver() = default;

// An observer built without a clock still works: its events carry the fallback timestamp and no
// measured durations. Call this before taking lock_, so that the clock is not read under it.
std::optional<double> CaptureNativeEvidenceObserver::now() const {
    if (!clock_) return std::nullopt;
    return clock_->evidenceMonotonicMilliseconds();
}

// Gives an event a timestamp even when there is no reading, using the clock value stored in the
// process context. The result does not show which of the two was used, so callers that care test
// the reading itself.
double CaptureNativeEvidenceObserver::timestampOr(const std::optional<double>& reading) const {
    return reading ? *reading : context_.clockSyncMonotonicMs;
}

CaptureEvidenceEnvelope CaptureNativeEvidenceObserver::envelope(CaptureEvidenceEvent event) const {
    CaptureEvidenceEnvelope result;
    result.sessionAlias = context_.sessionAlias;
    result.processIndex = context_.processIndex;
    result.event = std::move(event);
    return result;
}

// The single way into the buffer for this class's events. Callers have left their lock_ scope by
// this point, so lock_ and the buffer's own lock are never held together.
void CaptureNativeEvidenceObserver::offer(CaptureEvidenceEvent event) { buffer_.offer(envelope(std::move(event))); }

// Does not take lock_, so a slow drain does not hold up table updates; it can only make concurrent
// offers drop.
CaptureEvidenceDrain CaptureNativeEvidenceObserver::drainBufferedEvidence() {
    Buffer::Drained drained = buffer_.drain();
    CaptureEvidenceDrain result;
    result.context = context_;
    result.envelopes = std::move(drained.envelopes);
    result.capacity = drained.capacity;
    result.droppedRecords = drained.droppedRecords;
    return result;
}

// Builds two events from one arrival: the first is stamped with the arrival time, the second with
// the current time and the delay between them. An arrival at 1000 ms handled at 1012.5 ms gives a
// duration of 12.5 ms.
void CaptureNativeEvidenceObserver::recordWorkerAdmission(const CaptureEvidenceCallbackArrival& arrival,
                                                          CaptureSourceKind sourceKind, int64_t sourceEpoch) {
    const std::optional<double> current = now();

    CaptureEvidenceEvent arrived;
    arrived.eventName = Name::nativeCallbackArrived;
    arrived.component = Component::nativeCapture;
    arrived.sourceKind = sourceKind;
    arrived.sourceEpoch = sourceEpoch;
    arrived.monotonicTimestampMs = timestampOr(arrival.timestampMs);
    if (arrival.timestampMs) {
        arrived.state = State::ok;
        arrived.errorCode = Code::none;
    } else {
        arrived.state = State::unavailable;
        arrived.errorCode = Code::clockUnavailable;
    }

    CaptureEvidenceEvent admitted;
    admitted.eventName = Name::nativeWorkerAdmitted;
    admitted.component = Component::nativeCapture;
    admitted.sourceKind = sourceKind;
    admitted.sourceEpoch = sourceEpoch;
    admitted.monotonicTimestampMs = timestampOr(current);
    // Without an arrival time both events become unavailable. With an arrival time but no current
    // reading, or one that is earlier than the arrival, only this second event does.
    admitted.durationMs = measured(arrival.timestampMs, current);
    if (admitted.durationMs) {
        admitted.state = State::ok;
        admitted.errorCode = Code::none;
    } else {
        admitted.state = State::unavailable;
        admitted.errorCode = Code::clockUnavailable;
    }

    // Offered in the order in which they happened. The two offers are independent: either can be
    // dropped alone, and another thread's event may land between them.
    offer(std::move(arrived));
    offer(std::move(admitted));
}

void CaptureNativeEvidenceObserver::recordSourceTiming(const CaptureSourceTimingObservation& observation,
                                                       CaptureSourceKind sourceKind, int64_t sourceEpoch) {
    const std::optional<double> current = now();
    const bool isGap = observation.kind == CaptureSourceTimingObservation::Kind::gap;
    const auto& snapshot = observation.handoffSnapshot;

    CaptureEvidenceEvent event;
    event.eventName = isGap ? Name::nativeSourceGap : Name::nativeCallbackHandoff;
    event.component = Component::nativeCapture;
    event.sourceKind = sourceKind;
    event.sourceEpoch = sourceEpoch;
    event.monotonicTimestampMs = timestampOr(current);
    // The choice depends on which value is present, not on the kind of observation. A gap duration
    // wins over a pre-worker age when both are given.
    if (observation.gapDurationNanoseconds) {
        event.durationMs = nanosecondsToMilliseconds(*observation.gapDurationNanoseconds);
    } else if (observation.preWorkerAgeNanoseconds) {
        event.durationMs = nanosecondsToMilliseconds(*observation.preWorkerAgeNanoseconds);
    }
    if (snapshot) {
        event.ageMs = nanosecondsToMilliseconds(snapshot->maximumPreWorkerAgeNanoseconds);
        event.acceptedCount = snapshot->acceptedPacketCount;
        event.queuedCount = snapshot->queuedPacketCount;
    }
    // count comes from the observation alone, while droppedCount below falls back to the snapshot.
    // If the observation has no drop count and the snapshot holds 3 dropped packets, count stays
    // empty and droppedCount is 3.
    event.count = observation.droppedPacketCount;
    if (observation.droppedPacketCount) {
        event.droppedCount = observation.droppedPacketCount;
    } else if (snapshot) {
        event.droppedCount = snapshot->droppedPacketCount;
    }
    if (observation.droppedFrameCount) {
        event.droppedFrameCount = observation.droppedFrameCount;
    } else if (snapshot) {
        event.droppedFrameCount = snapshot->droppedFrameCount;
    }
    // State and error code are chosen separately: a gap without dropped packets is degraded with
    // Code::none, whereas drops in the snapshot give degraded with Code::queueSaturated.
    const bool snapshotDropped = snapshot && snapshot->droppedPacketCount > 0;
    event.state = (isGap || snapshotDropped) ? State::degraded : State::ok;
    event.errorCode = (observation.droppedPacketCount || snapshotDropped) ? Code::queueSaturated : Code::none;

    offer(std::move(event));
}

void CaptureNativeEvidenceObserver::restoreUnsent(CaptureSourceKind sourceKind, int64_t sourceEpoch,
                                                  int64_t sequence) {
    const SourceKey key{sourceKind, sourceEpoch};
    std::lock_guard guard(lock_);
    auto found = pending_.find(key);
    // Bounds the table: once 32 keys are tracked a new one is ignored, while keys already present
    // keep being updated.
    if (found == pending_.end() && pending_.size() >= kMaximumSourceKeys) return;
    PendingState state = found != pending_.end() ? found->second : PendingState{};
    state.count = ceilingAdd(state.count, 1);
    // Taking the minimum and maximum lets frames come in any order: sequences 7, 5 and 9 give a
    // count of 3 and the range 5 to 9. A sequence reported twice is counted twice.
    state.lowestSequence = state.lowestSequence ? std::min(*state.lowestSequence, sequence) : sequence;
    state.highestSequence = state.highestSequence ? std::max(*state.highestSequence, sequence) : sequence;
    // This reason sticks to the key. Later frames of the same source add no arrival times, and its
    // spool events carry no age until the backlog is fully acknowledged and the entry erased.
    state.unavailableReason = Code::clockUnavailable;
    pending_[key] = std::move(state);
}

void CaptureNativeEvidenceObserver::recordUnsent(CaptureSourceKind sourceKind, int64_t sourceEpoch, int64_t sequence,
                                                 const std::optional<CaptureEvidenceCallbackArrival>& callbackArrival) {
    const std::optional<double> current = now();
    const SourceKey key{sourceKind, sourceEpoch};
    CaptureEvidenceEvent event;
    {
        std::lock_guard guard(lock_);
        auto found = pending_.find(key);
        if (found == pending_.end() && pending_.size() >= kMaximumSourceKeys) {
            // Not tracked: a one-off report of this frame alone.
            PendingState untracked;
            // Nothing is stored for this key, so a later acknowledgement for it finds no entry and
            // produces no event.
            untracked.count = 1;
            untracked.lowestSequence = sequence;
            untracked.highestSequence = sequence;
            untracked.unavailableReason = Code::queueSaturated;
            event = spoolEvent(key, untracked, current);
        } else {
            PendingState state = found != pending_.end() ? found->second : PendingState{};
            state.count = ceilingAdd(state.count, 1);
            state.lowestSequence = state.lowestSequence ? std::min(*state.lowestSequence, sequence) : sequence;
            state.highestSequence = state.highestSequence ? std::max(*state.highestSequence, sequence) : sequence;
            // Tested first, so it also replaces an earlier reason. With 128 times stored, the next
            // frame sets queueSaturated; count and range go on growing, but the age is withheld
            // from then on.
            if (state.timestamps.size() >= kMaximumArrivalTimesPerKey) {
                state.unavailableReason = Code::queueSaturated;
            } else if (state.unavailableReason) {
                // Once a reason is set no further arrival times are collected.
            } else if (!callbackArrival || !callbackArrival->timestampMs) {
                // One frame without an arrival time might be the oldest, so the age becomes
                // unknown for the whole key and not just for this frame.
                state.unavailableReason = Code::clockUnavailable;
            } else {
                // Keyed by sequence so that recordAcknowledged can cut off everything up to a
                // given sequence with one lookup.
                state.timestamps[sequence] = *callbackArrival->timestampMs;
            }
            // The event must be built before the state is moved into the table, because the move
            // leaves the local copy without its contents.
            event = spoolEvent(key, state, current);
            pending_[key] = std::move(state);
        }
    }
    offer(std::move(event));
}

void CaptureNativeEvidenceObserver::recordAcknowledged(CaptureSourceKind sourceKind, int64_t sourceEpoch,
                                                       int64_t throughSequence) {
    const std::optional<double> current = now();
    const SourceKey key{sourceKind, sourceEpoch};
    CaptureEvidenceEvent event;
    {
        std::lock_guard guard(lock_);
        auto found = pending_.find(key);
        if (found == pending_.end()) return;
        PendingState& state = found->second;

        int64_t remaining = state.count;
        // Works out the acknowledged frames from the sequence range, which presumes a range
        // without holes. With count 5 and range 10 to 14, acknowledging through 12 covers 3 frames
        // and leaves 2. Through 20 is cut to 14 and leaves 0. Through 8 gives -1, raised to 0, so
        // all 5 remain.
        if (state.lowestSequence && state.highestSequence) {
            const int64_t covered = std::min(throughSequence, *state.highestSequence);
            const int64_t acknowledged =
                std::max<int64_t>(0, saturatingAdd(saturatingSub(covered, *state.lowestSequence), 1));
            remaining = saturatingSub(state.count, acknowledged);
        }
        // upper_bound starts after throughSequence, so the time of the acknowledged frame itself
        // is discarded too.
        std::map<int64_t, double> kept(state.timestamps.upper_bound(throughSequence), state.timestamps.end());

        // The entry survives only if frames remain and the acknowledgement stops short of the
        // highest sequence. An acknowledgement below the lowest sequence changes nothing in the
        // entry but still yields an event.
        if (remaining > 0 && state.highestSequence && throughSequence < *state.highestSequence) {
            state.count = remaining;
            // throughSequence < highest, so throughSequence + 1 does not overflow.
            state.lowestSequence =
                state.lowestSequence ? std::max(*state.lowestSequence, throughSequence + 1) : throughSequence + 1;
            // unavailableReason is deliberately left as it is by a partial acknowledgement; only
            // erasing the entry clears it.
            state.timestamps = std::move(kept);
            event = spoolEvent(key, state, current);
        } else {
            // Frees a key slot and ends the life of state, which refers into the erased entry. The
            // event is therefore built from a fresh PendingState, giving count 0, no range and
            // State::ok.
            pending_.erase(found);
            event = spoolEvent(key, PendingState{}, current);
        }
    }
    offer(std::move(event));
}

CaptureEvidenceTransportWait CaptureNativeEvidenceObserver::beginTransportWait(CaptureSourceKind sourceKind,
                                                                               int64_t sourceEpoch,
                                                                               CaptureEvidenceSequenceRange sequenceRange,
                                                                               int64_t frameCount) {
    const std::optional<double> current = now();
    const SourceKey key{sourceKind, sourceEpoch};
    CaptureEvidenceTransportWait wait;
    std::optional<CaptureEvidenceEvent> spool;
    CaptureEvidenceEvent event;
    {
        std::lock_guard guard(lock_);
        // Identifiers start at 1 and link the returned wait to its table entry, so that
        // finishTransportWait can remove exactly this one.
        wait.identifier = nextWaitIdentifier_;
        nextWaitIdentifier_ = saturatingAdd(nextWaitIdentifier_, 1);
        wait.sourceKind = sourceKind;
        wait.sourceEpoch = sourceEpoch;
        wait.sequenceRange = sequenceRange;
        wait.frameCount = frameCount;
        wait.startedAtMs = current;
        // With 32 waits already stored the new one is not added, but the caller still gets a full
        // token. finishTransportWait can then measure its duration, and its erase simply finds
        // nothing.
        const bool saturated = inFlight_.size() >= kMaximumInFlightWaits;
        if (!saturated) inFlight_[wait.identifier] = wait;

        // Taken after the insertion so that this send is included: 5 frames already waiting for
        // the source plus 3 here give 8. The age is that of the source's oldest wait; if this is
        // the only one, it is 0, which still counts as measured.
        const InFlightSummary summary = inFlightSummary(key, current);
        if (auto found = pending_.find(key); found != pending_.end()) spool = spoolEvent(key, found->second, current);

        event.eventName = Name::nativeTransportWait;
        event.component = Component::nativeTransport;
        event.sourceKind = sourceKind;
        event.sourceEpoch = sourceEpoch;
        event.sequenceRange = sequenceRange;
        event.monotonicTimestampMs = timestampOr(current);
        event.ageMs = summary.ageMs;
        event.count = summary.count;
        if (saturated) {
            event.state = State::unavailable;
            event.errorCode = Code::queueSaturated;
        } else if (summary.ageMs) {
            event.state = State::waiting;
            event.errorCode = Code::none;
        } else {
            event.state = State::unavailable;
            event.errorCode = Code::clockUnavailable;
        }
    }
    // The backlog goes first so that a reader sees what was unsent before the wait that concerns
    // it. Both offers happen outside lock_.
    if (spool) offer(std::move(*spool));
    offer(std::move(event));
    return wait;
}

// Takes source, range and start time from the token and not from the table, so it also serves
// waits that were never stored. Calling it twice with one token emits events twice.
void CaptureNativeEvidenceObserver::finishTransportWait(const CaptureEvidenceTransportWait& wait,
                                                        bool responseReceived) {
    const std::optional<double> current = now();
    const SourceKey key{wait.sourceKind, wait.sourceEpoch};
    std::optional<CaptureEvidenceEvent> spool;
    CaptureEvidenceEvent event;
    {
        std::lock_guard guard(lock_);
        // Must come before the summary below, so that count shows only the frames of the source's
        // other sends still waiting.
        inFlight_.erase(wait.identifier);
        const std::optional<double> duration = measured(wait.startedAtMs, current);
        if (auto found = pending_.find(key); found != pending_.end()) spool = spoolEvent(key, found->second, current);
        const InFlightSummary summary = inFlightSummary(key, current);

        event.eventName = Name::nativeTransportWait;
        event.component = Component::nativeTransport;
        event.sourceKind = wait.sourceKind;
        event.sourceEpoch = wait.sourceEpoch;
        event.sequenceRange = wait.sequenceRange;
        event.monotonicTimestampMs = timestampOr(current);
        event.durationMs = duration;
        event.ageMs = duration;
        event.count = summary.count;
        // A missing duration takes precedence over the outcome: even an answered send is reported
        // as unavailable when its time cannot be measured.
        if (!duration) {
            event.state = State::unavailable;
            event.errorCode = Code::clockUnavailable;
        } else if (responseReceived) {
            event.state = State::ok;
            event.errorCode = Code::none;
        } else {
            event.state = State::degraded;
            event.errorCode = Code::transportUnavailable;
        }
    }
    if (spool) offer(std::move(*spool));
    offer(std::move(event));
}

CaptureEvidenceReconnectAttempt CaptureNativeEvidenceObserver::beginReconnect() {
    const std::optional<double> current = now();
    int64_t count = 0;
    {
        std::lock_guard guard(lock_);
        // Incremented under lock_ so that concurrent attempts get different numbers. At 1,000,000
        // the count stops, and further attempts share that number.
        reconnectCount_ = ceilingAdd(reconnectCount_, 1);
        count = reconnectCount_;
    }
    CaptureEvidenceEvent event;
    event.eventName = Name::nativeReconnect;
    event.component = Component::nativeTransport;
    event.monotonicTimestampMs = timestampOr(current);
    event.count = count;
    if (current) {
        event.state = State::retrying;
        event.errorCode = Code::none;
    } else {
        event.state = State::unavailable;
        event.errorCode = Code::clockUnavailable;
    }
    offer(std::move(event));
    return CaptureEvidenceReconnectAttempt{count, current};
}

// Needs neither lock_ nor a table: the attempt carries its own number and start time, and the
// shared number pairs this event with the one from beginReconnect.
void CaptureNativeEvidenceObserver::finishReconnect(const CaptureEvidenceReconnectAttempt& attempt, bool succeeded) {
    const std::optional<double> current = now();
    CaptureEvidenceEvent event;
    event.eventName = Name::nativeReconnect;
    event.component = Component::nativeTransport;
    event.monotonicTimestampMs = timestampOr(current);
    event.durationMs = measured(attempt.startedAtMs, current);
    event.count = attempt.count;
    if (!event.durationMs) {
        event.state = State::unavailable;
        event.errorCode = Code::clockUnavailable;
    } else if (succeeded) {
        event.state = State::ok;
        event.errorCode = Code::none;
    } else {
        event.state = State::degraded;
        event.errorCode = Code::transportUnavailable;
    }
    offer(std::move(event));
}

// State and error code are fixed, so a missing clock reading affects only the timestamp. No table
// is changed, and later calls are still recorded.
void CaptureNativeEvidenceObserver::recordStopFence() {
    const std::optional<double> current = now();
    CaptureEvidenceEvent event;
    event.eventName = Name::nativeStopFence;
    event.component = Component::nativeTransport;
    event.monotonicTimestampMs = timestampOr(current);
    event.state = State::fenced;
    event.errorCode = Code::fenced;
    offer(std::move(event));
}

// Describes the state passed in, which need not be the one in pending_: recordUnsent passes a
// local copy, and recordAcknowledged an empty state once everything is acknowledged.
CaptureEvidenceEvent CaptureNativeEvidenceObserver::spoolEvent(const SourceKey& key, const PendingState& state,
                                                               const std::optional<double>& now) const {
    CaptureEvidenceEvent event;
    event.eventName = Name::nativeSpoolState;
    event.component = Component::nativeTransport;
    event.sourceKind = key.sourceKind;
    event.sourceEpoch = key.sourceEpoch;
    if (state.lowestSequence && state.highestSequence) {
        event.sequenceRange = CaptureEvidenceSequenceRange{*state.lowestSequence, *state.highestSequence};
    }
    event.count = state.count;
    event.monotonicTimestampMs = timestampOr(now);
    // A set reason suppresses the age even when some times are stored, because the oldest of them
    // may not belong to the oldest frame.
    if (!state.unavailableReason && !state.timestamps.empty()) {
        double oldest = state.timestamps.begin()->second;
        // Scans all times because the map is ordered by sequence, and arrival times need not rise
        // with it. Sequence 5 at 1200 ms and 6 at 1100 ms give an age of 400 ms at 1500 ms.
        for (const auto& [sequence, time] : state.timestamps) oldest = std::min(oldest, time);
        event.ageMs = measured(oldest, now);
    }
    if (state.count > 0 && !event.ageMs) {
        event.state = State::unavailable;
        // The default applies when no reason was recorded but the age still could not be measured,
        // for instance because the current reading is missing.
        event.errorCode = state.unavailableReason.value_or(Code::clockUnavailable);
    } else {
        event.state = state.count > 0 ? State::queued : State::ok;
        event.errorCode = Code::none;
    }
    return event;
}

// Adds up the waiting frames of one source and finds its longest wait. The table is keyed by
// identifier, so every entry is visited, at most 32 of them.
CaptureNativeEvidenceObserver::InFlightSummary CaptureNativeEvidenceObserver::inFlightSummary(
    const SourceKey& key, const std::optional<double>& now) const {
    InFlightSummary summary;
    std::optional<double> oldest;
    for (const auto& [identifier, wait] : inFlight_) {
        if (wait.sourceKind != key.sourceKind || wait.sourceEpoch != key.sourceEpoch) continue;
        summary.count = saturatingAdd(summary.count, wait.frameCount);
        // A wait without a start time still adds its frames to the count but cannot set the age.
        // If no wait of the source has one, the age stays empty.
        if (wait.startedAtMs && (!oldest || *wait.startedAtMs < *oldest)) oldest = wait.startedAtMs;
    }
    summary.count = std::min(summary.count, kCountCeiling);
    summary.ageMs = measured(oldest, now);
    return summary;
}

}  // namespace CaptureClientCore
