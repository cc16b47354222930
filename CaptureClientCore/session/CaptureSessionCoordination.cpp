/*
 * Supplies the small pieces that coordinate a capture session: it stamps audio chunks with
 * session-relative time, tracks source epochs, thins out timing reports, silences muted microphone
 * data, queues senders per source, settles races between a result and a waiter, and formats start
 * latency and gap data. Most of the shared state sits behind a lock held just long enough to read
 * or change it. Where a coroutine must wait, its continuation is stored under that lock and
 * resumed after the lock is released. Senders pair each acquire with a release, since release is
 * what passes the turn on.
 */
#include "CaptureClientCore/session/CaptureSessionCoordination.h"

#include <algorithm>
#include <functional>

#include "foundation/CaptureError.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

// Fills in a chunk's session-relative time from the best source at hand: a timestamp it already
// has, then host time, then the wall-clock callback time. With none of these usable, the chunk
// comes back without a timestamp.
CaptureAudioChunk captureChunkAtCallbackBoundary(CaptureAudioChunk chunk, std::optional<int64_t> callbackAtMs,
                                                 std::optional<int64_t> sessionStartedAtMs,
                                                 std::optional<uint64_t> sessionStartedHostTimeNanoseconds) {
    if (chunk.sourceTimestampMs) return chunk;
    // The order check keeps the unsigned subtraction from wrapping; a host reading before the
    // session start falls through to the wall clock. For example, a start of 5,000,000,000 ns and
    // a chunk at 5,020,900,000 ns give 20 ms, the fraction being dropped.
    if (sessionStartedHostTimeNanoseconds && chunk.sourceHostTimeNanoseconds &&
        *chunk.sourceHostTimeNanoseconds >= *sessionStartedHostTimeNanoseconds) {
        // The difference of two unsigned readings divided by 10^6 always fits.
        chunk.sourceTimestampMs =
            static_cast<int64_t>((*chunk.sourceHostTimeNanoseconds - *sessionStartedHostTimeNanoseconds) / 1'000'000);
        chunk.sourceTimestampIsFallback = false;
        return chunk;
    }
    if (!callbackAtMs || !sessionStartedAtMs) return chunk;
    // Wall readings are outside values: a difference that does not fit counts
    // as the nearest limit, and below 0 as 0.
    int64_t relative = 0;
    if (__builtin_sub_overflow(*callbackAtMs, *sessionStartedAtMs, &relative)) {
        relative = *callbackAtMs > *sessionStartedAtMs ? INT64_MAX : 0;
    }
    chunk.sourceTimestampMs = std::max<int64_t>(0, relative);
    chunk.sourceTimestampIsFallback = true;
    return chunk;
}

int64_t CaptureSourceEpochBox::read() const {
    std::lock_guard guard(lock_);
    return epoch_;
}

// The epoch can only grow, so a late or repeated restart event cannot take it back. Holding 3, an
// event with epoch 2 returns 3 and one with epoch 5 returns 5.
int64_t CaptureSourceEpochBox::raise(const CaptureSourceRestartEvent& event) {
    std::lock_guard guard(lock_);
    epoch_ = std::max(epoch_, event.sourceEpoch);
    return epoch_;
}

// Passes on other observations at once but thins out worker admissions: the first after another
// kind of observation or in a new epoch goes straight through, and later ones are held, the newest
// replacing the one before. The result may carry two reports, the held one first, so that order of
// arrival is kept.
CaptureLaneTimingRelease CaptureWorkerAdmissionCoalescer::admit(CaptureSourceTimingObservation observation,
                                                                 int64_t epoch) {
    CaptureLaneTimingRelease release;
    const auto releaseHeld = [&] {
        if (held_) release.push(std::move(*held_));
        // Moving the value out leaves the optional engaged, so it must be reset or the emptied
        // report would be released again.
        held_.reset();
        heldCount_ = 0;
    };
    if (observation.kind != CaptureSourceTimingObservation::Kind::workerAdmission) {
        releaseHeld();
        release.push({std::move(observation), epoch});
        nextAdmissionGoesAtOnce_ = true;
        return release;
    }
    // A held report belongs to its own epoch, so it leaves before an admission of another epoch
    // could overwrite it.
    if (held_ && held_->epoch != epoch) releaseHeld();
    if (nextAdmissionGoesAtOnce_ || lastAdmissionEpoch_ != epoch) {
        release.push({std::move(observation), epoch});
        nextAdmissionGoesAtOnce_ = false;
        lastAdmissionEpoch_ = epoch;
        return release;
    }
    // Counts the held report about to be overwritten. A full run of n held admissions releases
    // just the last one and adds n - 1 here.
    if (held_) ++merged_;
    held_ = CaptureLaneTimingReport{std::move(observation), epoch,
                                    static_cast<int64_t>(clock_->nowNanoseconds() / 1'000'000)};
    // The cap bounds how many admissions one report can stand for. The at-once flag stays false,
    // so the next admission of this epoch starts a new held run.
    if (++heldCount_ >= kMaximumHeldAdmissions) releaseHeld();
    return release;
}

int64_t CaptureWorkerAdmissionCoalescer::mergedCount() const {
    std::lock_guard guard(lock_);
    return merged_;
}

void CaptureMicrophonePacketGate::setMuted(bool muted) {
    std::lock_guard guard(lock_);
    muted_ = muted;
}

bool CaptureMicrophonePacketGate::isMuted() const {
    std::lock_guard guard(lock_);
    return muted_;
}

// Zeroes the bytes but keeps their count, so a muted chunk is as long as a live one. The flag is
// read once; a mute change after that takes effect with the next chunk.
CaptureAudioChunk CaptureMicrophonePacketGate::replacePayloadIfMuted(CaptureAudioChunk chunk) const {
    if (!isMuted()) return chunk;
    std::fill(chunk.data.begin(), chunk.data.end(), uint8_t{0});
    chunk.microphoneSilenced = true;
    return chunk;
}

// Returns once the caller holds the turn for this source; other sources are independent. The id in
// the locked set marks the turn as taken, and each successful acquire needs one release.
boost::asio::awaitable<void> CaptureGatewaySendSerializer::acquire(std::string sourceId) {
    {
        std::lock_guard guard(lock_);
        if (lockedSourceIds_.insert(sourceId).second) co_return;
    }
    // The turn is held: queue behind the holder. The install runs after the
    // caller has suspended; a release that came in between finds the turn
    // free again, so the install takes it itself rather than queueing.
    auto install = [this, sourceId](CaptureFoundation::CaptureContinuation<void> waiter) {
        bool turnIsFree = false;
        {
            std::lock_guard guard(lock_);
            if (lockedSourceIds_.insert(sourceId).second) {
                turnIsFree = true;
            } else {
                waitersBySourceId_[sourceId].push_back(waiter);
            }
        }
        if (turnIsFree) waiter.resume();
    };
    co_await CaptureFoundation::withContinuation<void>(std::move(install));
}

// Hands the turn to the longest-waiting caller, or frees the id when nobody waits. Keeping the id
// locked during a handover stops a new acquire from slipping in ahead of the resumed waiter.
void CaptureGatewaySendSerializer::release(const std::string& sourceId) {
    std::optional<CaptureFoundation::CaptureContinuation<void>> next;
    {
        std::lock_guard guard(lock_);
        auto found = waitersBySourceId_.find(sourceId);
        if (found != waitersBySourceId_.end() && !found->second.empty()) {
            next.emplace(std::move(found->second.front()));
            found->second.pop_front();
            if (found->second.empty()) waitersBySourceId_.erase(found);
        } else {
            lockedSourceIds_.erase(sourceId);
            if (found != waitersBySourceId_.end()) waitersBySourceId_.erase(found);
        }
    }
    // The id stays locked on behalf of the waiter that takes the turn.
    if (next) next->resume();
}

bool CaptureGatewaySendSerializer::isLocked(const std::string& sourceId) const {
    std::lock_guard guard(lock_);
    return lockedSourceIds_.count(sourceId) != 0;
}

// Counts only parked callers, not the one holding the turn.
std::size_t CaptureGatewaySendSerializer::waiterCount(const std::string& sourceId) const {
    std::lock_guard guard(lock_);
    auto found = waitersBySourceId_.find(sourceId);
    return found == waitersBySourceId_.end() ? 0 : found->second.size();
}

// The first outcome wins, and none is accepted once the box has been claimed. False tells the
// caller that its outcome was not stored.
bool CaptureSourceStartOutcomeBox::finish(Outcome outcome) {
    std::lock_guard guard(lock_);
    if (outcome_ || claimed_) return false;
    outcome_ = std::move(outcome);
    return true;
}

// Closes the box even when it is empty, so after an empty result a later finish returns false.
std::optional<CaptureSourceStartOutcomeBox::Outcome> CaptureSourceStartOutcomeBox::claim() {
    std::lock_guard guard(lock_);
    claimed_ = true;
    return outcome_;
}

// Completion or cancellation may come before the waiter parks, so both are checked under the lock
// first; a stored outcome takes precedence over a cancellation. There is one slot, so only one
// waiter may be parked at a time.
void TerminalFinalizationWaiter::install(Continuation continuation) {
    std::optional<TerminalFinalizationWaitResult> immediate;
    {
        std::lock_guard guard(lock_);
        if (completedOutcome_) {
            immediate = TerminalFinalizationWaitResult{completedOutcome_};
        } else if (cancelled_) {
            immediate = TerminalFinalizationWaitResult::cancelled();
        } else {
            continuation_.emplace(std::move(continuation));
            return;
        }
    }
    continuation.resume(std::move(*immediate));
}

void TerminalFinalizationWaiter::cancel() {
    std::optional<Continuation> taken;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        // Swapping the continuation out under the lock lets just one of cancel and complete resume
        // it, whichever gets there first.
        taken.swap(continuation_);
    }
    if (taken) taken->resume(TerminalFinalizationWaitResult::cancelled());
}

void TerminalFinalizationWaiter::complete(TerminalFinalizationOutcome outcome) {
    std::optional<Continuation> taken;
    {
        std::lock_guard guard(lock_);
        // Stored even if the waiter was already cancelled, so completedOutcome and a later install
        // can still see it.
        completedOutcome_ = outcome;
        taken.swap(continuation_);
    }
    if (taken) taken->resume(TerminalFinalizationWaitResult{std::move(outcome)});
}

std::optional<TerminalFinalizationOutcome> TerminalFinalizationWaiter::completedOutcome() const {
    std::lock_guard guard(lock_);
    return completedOutcome_;
}

boost::asio::awaitable<TerminalFinalizationWaitResult> TerminalFinalizationWaiter::wait(
    std::shared_ptr<TerminalFinalizationWaiter> self) {
    // Both callbacks hold the shared pointer, which keeps the waiter alive for as long as either
    // may still run.
    auto install = [self](Continuation continuation) { self->install(std::move(continuation)); };
    std::function<void()> onCancel = [self]() { self->cancel(); };
    auto parked = CaptureFoundation::withContinuation<TerminalFinalizationWaitResult>(std::move(install));
    co_return co_await CaptureFoundation::withTaskCancellationHandler<TerminalFinalizationWaitResult>(
        std::move(parked), std::move(onCancel));
}

std::string_view CaptureStartLatencyRecorder::rawValue(Stage stage) {
    switch (stage) {
        case Stage::startEntered: return "startEntered";
        case Stage::permissions: return "permissions";
        case Stage::handshakeSent: return "handshakeSent";
        case Stage::handshakeAccepted: return "handshakeAccepted";
        case Stage::microphoneStarted: return "microphoneStarted";
        case Stage::meetingAudioStarted: return "meetingAudioStarted";
        case Stage::firstFrameSent: return "firstFrameSent";
        case Stage::firstRow: return "firstRow";
    }
    return "unknown";
}

// The field names are not derived from the raw values: startEntered becomes start_ms and
// firstFrameSent becomes first_frame_ms.
std::string_view CaptureStartLatencyRecorder::detailField(Stage stage) {
    switch (stage) {
        case Stage::startEntered: return "start_ms";
        case Stage::permissions: return "permissions_ms";
        case Stage::handshakeSent: return "handshake_sent_ms";
        case Stage::handshakeAccepted: return "handshake_accepted_ms";
        case Stage::microphoneStarted: return "microphone_started_ms";
        case Stage::meetingAudioStarted: return "meeting_audio_started_ms";
        case Stage::firstFrameSent: return "first_frame_ms";
        case Stage::firstRow: return "first_row_ms";
    }
    return "unknown_ms";
}

// Emplace leaves an existing entry alone, so the first mark of a stage counts and repeats are
// ignored.
void CaptureStartLatencyRecorder::mark(Stage stage, uint64_t atNanoseconds) {
    stamps_.emplace(stage, atNanoseconds);
}

std::optional<uint64_t> CaptureStartLatencyRecorder::stamp(Stage stage) const {
    auto found = stamps_.find(stage);
    if (found == stamps_.end()) return std::nullopt;
    return found->second;
}

// Writes every stage in the fixed order of allStages, with -1 for one not reached, so the set of
// fields stays the same.
std::string CaptureStartLatencyRecorder::detailFields() const {
    std::string out;
    for (Stage stage : allStages) {
        if (!out.empty()) out += ' ';
        out += detailField(stage);
        out += '=';
        auto found = stamps_.find(stage);
        if (found == stamps_.end()) {
            out += "-1";
        } else {
            // A stamp before the origin gives 0 instead of wrapping. With an origin of
            // 1,000,000,000 ns, a stamp of 1,250,900,000 ns is written as 250.
            uint64_t elapsed = found->second > originNanoseconds_ ? found->second - originNanoseconds_ : 0;
            out += std::to_string(elapsed / 1'000'000);
        }
    }
    return out;
}

CaptureSessionGapKey CaptureSessionGapKey::of(const CaptureSessionGap& gap) {
    return {gap.sessionId, gap.sourceId, gap.sourceKind, gap.sourceEpoch, gap.startSequence, gap.endSequence,
            gap.reason};
}

std::size_t CaptureSessionGapKey::hash() const {
    std::size_t seed = 0;
    // The mix depends on order, so swapping the start and end sequence normally gives a different
    // hash.
    auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(sessionId));
    combine(std::hash<std::string>{}(sourceId));
    combine(std::hash<std::string_view>{}(toString(sourceKind)));
    combine(std::hash<int64_t>{}(sourceEpoch));
    combine(std::hash<int64_t>{}(startSequence));
    combine(std::hash<int64_t>{}(endSequence));
    combine(std::hash<std::string_view>{}(toString(reason)));
    return seed;
}

// Lists the sources that are not ready as "kind=reason", in input order; an empty list means that
// none is blocked.
std::vector<std::string> blockedSourceItems(const std::vector<CaptureSourceReadiness>& sources) {
    std::vector<std::string> items;
    for (const auto& source : sources) {
        if (source.isReady) continue;
        items.push_back(std::string(toString(source.sourceKind)) + "=" + source.reason.value_or("unknown"));
    }
    return items;
}

}  // namespace CaptureClientCore
