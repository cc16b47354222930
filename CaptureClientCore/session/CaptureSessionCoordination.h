#pragma once

// The small objects through which the session controller coordinates with
// code that does not run on its strand: source callbacks on their worker
// threads, concurrent senders of one source, a source start that outlives
// its caller's deadline, and callers waiting for a finalization that another
// task performs. Also the stamping of a chunk at the callback boundary, the
// start-latency recorder and two small keys.
//
// Every lock here is held only around reads and writes of the object's own
// fields: nothing is called and no waiter is resumed under it.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/evidence/CaptureEvidenceDrain.h"
#include "CaptureClientCore/model/CaptureAudioChunk.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureReadiness.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "CaptureClientCore/model/CaptureSourceDescriptor.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSourceRestartEvent.h"
#include "CaptureClientCore/model/CaptureSourceTimingObservation.h"
#include "foundation/async/CaptureContinuation.h"

namespace CaptureClientCore {

// Gives a chunk without a source timestamp one at the callback boundary:
// from its host time relative to the session's host start when both exist
// and the chunk is not earlier, else from the callback's wall time relative
// to the session's wall start (at least 0), marked as a fallback. A chunk
// that has a timestamp, or whose time cannot be established, is returned
// unchanged.
CaptureAudioChunk captureChunkAtCallbackBoundary(CaptureAudioChunk chunk, std::optional<int64_t> callbackAtMs,
                                                 std::optional<int64_t> sessionStartedAtMs,
                                                 std::optional<uint64_t> sessionStartedHostTimeNanoseconds);

// The epoch one start of a source runs under; raised (never lowered) by the
// source's restart reports.
class CaptureSourceEpochBox {
public:
    explicit CaptureSourceEpochBox(int64_t epoch) : epoch_(epoch) {}
    int64_t read() const;
    // Raises the epoch to the event's when that is larger; gives the result.
    int64_t raise(const CaptureSourceRestartEvent& event);

private:
    mutable std::mutex lock_;
    int64_t epoch_;
};

// A lane's timing observation and the epoch it was reported under; a held
// admission also keeps when it was reported (liveness-clock milliseconds).
struct CaptureLaneTimingReport {
    CaptureSourceTimingObservation observation;
    int64_t epoch = 0;
    std::optional<int64_t> heldAtMs;
    bool operator==(const CaptureLaneTimingReport&) const = default;
};

// What of a lane's timing goes to the controller's strand at one time, in
// report order: a held admission and the report that released it, at most.
struct CaptureLaneTimingRelease {
    std::array<CaptureLaneTimingReport, 2> reports;
    size_t count = 0;

    void push(CaptureLaneTimingReport report) { reports[count++] = std::move(report); }
    bool empty() const { return count == 0; }
    const CaptureLaneTimingReport* begin() const { return reports.data(); }
    const CaptureLaneTimingReport* end() const { return reports.data() + count; }
};

// Keeps a lane's worker-admission observations from costing the controller
// a strand turn each (one per device callback). The first admission of an
// epoch and the first after a gap go at once (a stalled lane is live again
// without delay); the ones after it are held, each newer one standing for
// the run of consecutive admissions before it, until the lane's next chunk
// takes the held one along (`takeHeld`), a gap or an admission of another
// epoch comes, or `kMaximumHeldAdmissions` are held. Gaps are never held
// or merged. A lane hands over a chunk every ten device callbacks or so
// (100 ms of 10 ms callbacks), so the cap lies half a chunk beyond that:
// a lane at its usual cadence, a late chunk included, costs no turn beyond
// its chunks', and one whose chunks stopped is still heard from every
// 150 ms. A lane whose callbacks stop for good leaves its last admissions
// held with no chunk to take them: the strand takes the held one itself
// (`takeHeld`) before it judges the lane stalled, and counts it at the time
// it was reported, so a stall is measured from the lane's true last
// admission; in the same step under the lock (`takeHeldBeforeStall`) the
// lane's next admission is made to go at once, so a lane judged stalled is
// live again on its first admission back, and an admission that came after
// the held one was taken is never held behind the judgement. The lock is
// held while the release is handed to `post`
// (which must only enqueue), so what the lane reports from several threads
// reaches the strand in the order it was reported.
class CaptureWorkerAdmissionCoalescer {
public:
    static constexpr int64_t kMaximumHeldAdmissions = 15;

    // `clock` stamps the held admission: the clock the controller measures
    // native activity on.
    explicit CaptureWorkerAdmissionCoalescer(std::shared_ptr<const CaptureMonotonicClock> clock)
        : clock_(std::move(clock)) {}

    template <class Post>
    void report(CaptureSourceTimingObservation observation, int64_t epoch, Post&& post) {
        std::lock_guard guard(lock_);
        CaptureLaneTimingRelease release = admit(std::move(observation), epoch);
        if (!release.empty()) post(std::move(release));
    }

    // The held admission, if any, for the lane's next hand-off to carry, or
    // for the strand before it judges the lane stalled (given to `post`
    // under the lock, as with `report`).
    template <class Post>
    void takeHeld(Post&& post) {
        std::lock_guard guard(lock_);
        std::optional<CaptureLaneTimingReport> held = std::move(held_);
        held_.reset();
        heldCount_ = 0;
        post(std::move(held));
    }

    // The same, for the strand about to judge the lane stalled: the
    // admission after this call goes at once.
    template <class Post>
    void takeHeldBeforeStall(Post&& post) {
        takeHeld([&](std::optional<CaptureLaneTimingReport> held) {
            nextAdmissionGoesAtOnce_ = true;
            post(std::move(held));
        });
    }

    // Admissions that did not go to the strand on their own.
    int64_t mergedCount() const;

private:
    CaptureLaneTimingRelease admit(CaptureSourceTimingObservation observation, int64_t epoch);

    const std::shared_ptr<const CaptureMonotonicClock> clock_;
    mutable std::mutex lock_;
    std::optional<CaptureLaneTimingReport> held_;
    int64_t heldCount_ = 0;
    int64_t merged_ = 0;
    std::optional<int64_t> lastAdmissionEpoch_;
    bool nextAdmissionGoesAtOnce_ = true;
};

// Zero-fills microphone chunks while the microphone is muted.
class CaptureMicrophonePacketGate {
public:
    void setMuted(bool muted);
    bool isMuted() const;
    // The chunk with its data zeroed and `microphoneSilenced` set while muted;
    // unchanged otherwise.
    CaptureAudioChunk replacePayloadIfMuted(CaptureAudioChunk chunk) const;

private:
    mutable std::mutex lock_;
    bool muted_ = false;
};

// A bounded FIFO from any thread to one drainer. `enqueue` tells the caller
// whether it must start the drainer; a full mailbox drops the newest event
// and remembers that it did; a closed one accepts nothing.
template <class Event>
class CaptureOrderedMailbox {
public:
    struct Taken {
        std::vector<Event> events;
        bool overflowed = false;
    };

    explicit CaptureOrderedMailbox(std::size_t capacity) : capacity_(capacity) {}

    bool enqueue(Event event) {
        bool dropped = false;
        return enqueue(std::move(event), dropped);
    }
    // The same; `droppedForCapacity` tells whether a full mailbox dropped it.
    bool enqueue(Event event, bool& droppedForCapacity) {
        std::lock_guard guard(lock_);
        droppedForCapacity = false;
        if (closed_) return false;
        if (events_.size() >= capacity_) {
            overflowed_ = true;
            droppedForCapacity = true;
        } else {
            events_.push_back(std::move(event));
        }
        if (scheduled_) return false;
        scheduled_ = true;
        return true;
    }

    Taken take(bool closing) {
        std::lock_guard guard(lock_);
        if (closing) closed_ = true;
        Taken taken{std::move(events_), overflowed_};
        events_.clear();
        scheduled_ = false;
        overflowed_ = false;
        return taken;
    }

    std::size_t capacity() const { return capacity_; }

private:
    std::mutex lock_;
    const std::size_t capacity_;
    std::vector<Event> events_;
    bool scheduled_ = false;
    bool overflowed_ = false;
    bool closed_ = false;
};

// What a source callback hands the meeting-mix drain.
struct MeetingMixAudioCallback {
    CaptureAudioChunk chunk;
    CaptureSourceDescriptor descriptor;
    std::optional<CaptureEvidenceCallbackArrival> callbackArrival;
    uint64_t sourceInstance = 0;
    bool operator==(const MeetingMixAudioCallback&) const = default;
};
using MeetingMixCallback = std::variant<MeetingMixAudioCallback, CaptureSourceRestartEvent>;

// One send at a time per source id; waiting senders get the turn in arrival
// order. A waiter is not woken by cancellation: every acquire must be paired
// with a release on every way out.
class CaptureGatewaySendSerializer {
public:
    boost::asio::awaitable<void> acquire(std::string sourceId);
    void release(const std::string& sourceId);

    bool isLocked(const std::string& sourceId) const;
    std::size_t waiterCount(const std::string& sourceId) const;

private:
    mutable std::mutex lock_;
    std::set<std::string> lockedSourceIds_;
    std::map<std::string, std::deque<CaptureFoundation::CaptureContinuation<void>>> waitersBySourceId_;
};

// Where a source start and the caller that waits for it under a deadline
// meet: the first finish wins unless the caller has claimed the box already.
class CaptureSourceStartOutcomeBox {
public:
    using Outcome = std::variant<uint64_t, std::exception_ptr>;

    // True when this result was stored; false when a result exists already or
    // the box was claimed (nobody will use the start then).
    bool finish(Outcome outcome);
    // The waiting side gives up the wait: later finishes are refused. Gives
    // the outcome stored by then.
    std::optional<Outcome> claim();

private:
    std::mutex lock_;
    std::optional<Outcome> outcome_;
    bool claimed_ = false;
};

// How the terminal finalization ended.
struct TerminalFinalizationOutcome {
    std::optional<CaptureClientError> failure;  // none: succeeded

    static TerminalFinalizationOutcome succeeded() { return {}; }
    static TerminalFinalizationOutcome failed(CaptureClientError error) { return {std::move(error)}; }
    bool isSuccess() const { return !failure.has_value(); }
    bool operator==(const TerminalFinalizationOutcome&) const = default;
};

// What a waiter of the terminal finalization hears.
struct TerminalFinalizationWaitResult {
    std::optional<TerminalFinalizationOutcome> completed;  // none: cancelled

    static TerminalFinalizationWaitResult cancelled() { return {}; }
    bool isCancelled() const { return !completed.has_value(); }
    bool operator==(const TerminalFinalizationWaitResult&) const = default;
};

// One caller's wait for the terminal finalization. Its continuation is
// resumed exactly once, by complete, by cancel, or at install when either
// came first.
class TerminalFinalizationWaiter {
public:
    using Continuation = CaptureFoundation::CaptureContinuation<TerminalFinalizationWaitResult>;

    void install(Continuation continuation);
    void cancel();
    void complete(TerminalFinalizationOutcome outcome);

    // Suspends until the waiter is completed or cancelled; the calling task's
    // cancellation cancels it.
    boost::asio::awaitable<TerminalFinalizationWaitResult> wait(std::shared_ptr<TerminalFinalizationWaiter> self);

    std::optional<TerminalFinalizationOutcome> completedOutcome() const;

private:
    mutable std::mutex lock_;
    std::optional<Continuation> continuation_;
    std::optional<TerminalFinalizationOutcome> completedOutcome_;
    bool cancelled_ = false;
};

// The stage stamps of one session start on the monotonic clock.
class CaptureStartLatencyRecorder {
public:
    enum class Stage {
        startEntered,
        permissions,
        handshakeSent,
        handshakeAccepted,
        microphoneStarted,
        meetingAudioStarted,
        firstFrameSent,
        firstRow,
    };
    static constexpr std::array<Stage, 8> allStages{Stage::startEntered,       Stage::permissions,
                                                    Stage::handshakeSent,      Stage::handshakeAccepted,
                                                    Stage::microphoneStarted,  Stage::meetingAudioStarted,
                                                    Stage::firstFrameSent,     Stage::firstRow};
    static std::string_view rawValue(Stage stage);
    static std::string_view detailField(Stage stage);

    CaptureStartLatencyRecorder(uint64_t originNanoseconds, bool restored)
        : originNanoseconds_(originNanoseconds), restored_(restored) {}

    // The first stamp of a stage wins.
    void mark(Stage stage, uint64_t atNanoseconds);
    std::optional<uint64_t> stamp(Stage stage) const;
    // "start_ms=0 permissions_ms=-1 ...": whole milliseconds from the origin
    // (0 when not later), -1 for an unstamped stage.
    std::string detailFields() const;

    uint64_t originNanoseconds() const { return originNanoseconds_; }
    bool restored() const { return restored_; }

private:
    uint64_t originNanoseconds_;
    bool restored_;
    std::map<Stage, uint64_t> stamps_;
};

// The identity of a gap without its times.
struct CaptureSessionGapKey {
    std::string sessionId;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    int64_t startSequence = 0;
    int64_t endSequence = 0;
    CaptureGapReason reason = CaptureGapReason::sourceInterrupted;

    static CaptureSessionGapKey of(const CaptureSessionGap& gap);
    bool operator==(const CaptureSessionGapKey&) const = default;
    std::size_t hash() const;
};

struct CaptureSessionGapKeyHash {
    std::size_t operator()(const CaptureSessionGapKey& key) const { return key.hash(); }
};

// A source instance that a failed replacement left running.
struct CaptureStrandedSourceInstance {
    int64_t epoch = 0;
    uint64_t instance = 0;
    bool operator==(const CaptureStrandedSourceInstance&) const = default;
};

// For each source readiness that is not ready: "<kind>=<reason or unknown>".
std::vector<std::string> blockedSourceItems(const std::vector<CaptureSourceReadiness>& sources);

}  // namespace CaptureClientCore
