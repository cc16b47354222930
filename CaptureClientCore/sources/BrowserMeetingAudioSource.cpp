/*
 * Takes PCM frames from a browser and passes the admitted ones on as audio chunks with host times,
 * while watching for sleep, silence and clock trouble. Frames must arrive through receive() before
 * start(), since start() requires a recent one. The public calls, the watchdog ticks and the wake
 * handler share one state under lock_, and most begin with a clock sample that expireIfNeeded()
 * checks. That check leads either to restartEpoch(), which carries on under a moved anchor, or to
 * finish(), which is final. Handlers are called with lock_ held and may call back into the source,
 * so state is tested again after they return.
 */
#include "CaptureClientCore/sources/BrowserMeetingAudioSource.h"

#include <chrono>
#include <string>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureTask.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

namespace {

// Counts the first reading too, so one call makes at most three retries.
constexpr int kClockSampleAttempts = 4;
constexpr uint64_t kFreshnessWindowNanoseconds = 500'000'000;
constexpr uint64_t kAgeClampLogIntervalNanoseconds = 60'000'000'000;
constexpr auto kWatchdogInterval = std::chrono::milliseconds(250);
constexpr std::string_view kSleepWakeReason = "sleep_wake";
constexpr std::string_view kClockStage = "browser_pcm_clock";

// The watchdog queue of every browser source. Never destroyed: its delayed
// ticks hold the sources weakly, and a source released inside one of them
// must not end the queue it runs on.
CaptureFoundation::SerialQueue& sharedWatchdogQueue() {
    static auto* queue = new CaptureFoundation::SerialQueue(std::string(BrowserMeetingAudioSource::kWatchdogQueueLabel));
    return *queue;
}

std::optional<uint64_t> checkedAdd(uint64_t a, uint64_t b) {
    if (a > UINT64_MAX - b) return std::nullopt;
    return a + b;
}

}  // namespace

std::string_view toString(BrowserAudioSourceLoss loss) {
    switch (loss) {
        case BrowserAudioSourceLoss::trackEnded: return "browser_track_ended";
        case BrowserAudioSourceLoss::permissionRevoked: return "browser_permission_revoked";
        case BrowserAudioSourceLoss::clockDiscontinuity: return "browser_clock_discontinuity";
        case BrowserAudioSourceLoss::transportClosed: return "browser_transport_closed";
        case BrowserAudioSourceLoss::frameTimeout: return "browser_frame_timeout";
    }
    return "browser_track_ended";
}

// Matches against toString(), so the two directions cannot drift apart. A new enumerator has to be
// added to this list by hand, or its text will not be recognised. The unnamed pointer is never
// read; its type only helps to select this overload.
std::optional<BrowserAudioSourceLoss> fromString(std::string_view text, BrowserAudioSourceLoss*) {
    using L = BrowserAudioSourceLoss;
    for (auto loss : {L::trackEnded, L::permissionRevoked, L::clockDiscontinuity, L::transportClosed, L::frameTimeout}) {
        if (toString(loss) == text) return loss;
    }
    return std::nullopt;
}

namespace {
const char* startErrorText(BrowserAudioSourceStartError::Case value) {
    switch (value) {
        case BrowserAudioSourceStartError::Case::alreadyStarted: return "browser audio source already started";
        case BrowserAudioSourceStartError::Case::invalidEpoch: return "invalid source epoch";
        case BrowserAudioSourceStartError::Case::notReady: return "browser audio is not ready";
        case BrowserAudioSourceStartError::Case::ended: return "browser audio capture ended";
    }
    return "browser audio source error";
}
}  // namespace

BrowserAudioSourceStartError::BrowserAudioSourceStartError(Case value) : CaptureError(startErrorText(value)), value_(value) {}

// Returns null instead of throwing when an input cannot work. A correlation without a continuous
// anchor would fail the first sleep check and end the source at once, and both clocks are
// dereferenced later without a test. The sleep monitor may be null, and a null queue selects the
// shared one. The object has to be owned by a shared_ptr, because the watchdog and the wake
// handler take weak pointers to it.
std::shared_ptr<BrowserMeetingAudioSource> BrowserMeetingAudioSource::create(
    std::string sourceId, CaptureFoundation::Uuid bindingId, uint64_t browserStreamStartMicroseconds, BrowserAudioClockCorrelation clock,
    std::shared_ptr<const CaptureMonotonicClock> monotonicClock, std::shared_ptr<const CaptureMonotonicClock> livenessClock,
    std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor, CaptureFoundation::SerialQueue* watchdogQueue) {
    if (!clock.nativeContinuousTimeNanoseconds || !monotonicClock || !livenessClock) {
        return nullptr;
    }
    auto admission = BrowserAudioFrameAdmission::make(bindingId, browserStreamStartMicroseconds, clock);
    if (!admission) {
        return nullptr;
    }
    return std::make_shared<BrowserMeetingAudioSource>(std::move(sourceId), bindingId, clock, std::move(*admission),
                                                       std::move(monotonicClock), std::move(livenessClock),
                                                       std::move(sleepWakeMonitor), watchdogQueue);
}

BrowserMeetingAudioSource::BrowserMeetingAudioSource(std::string sourceId, CaptureFoundation::Uuid bindingId,
                                                     BrowserAudioClockCorrelation clock, BrowserAudioFrameAdmission admission,
                                                     std::shared_ptr<const CaptureMonotonicClock> monotonicClock,
                                                     std::shared_ptr<const CaptureMonotonicClock> livenessClock,
                                                     std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor,
                                                     CaptureFoundation::SerialQueue* watchdogQueue)
    : sourceId_(std::move(sourceId)),
      bindingId_(bindingId),
      monotonicClock_(std::move(monotonicClock)),
      livenessClock_(std::move(livenessClock)),
      sleepWakeMonitor_(std::move(sleepWakeMonitor)),
      watchdogQueue_(watchdogQueue ? *watchdogQueue : sharedWatchdogQueue()),
      correlation_(clock),
      admission_(std::move(admission)) {}

// The lock is released before the monitor is stopped, since stop() can wait for a wake handler.
// After finish() this is a further stop() on the same monitor, so the monitor has to accept
// repeated calls.
BrowserMeetingAudioSource::~BrowserMeetingAudioSource() {
    {
        std::lock_guard guard(lock_);
        watchdogRunning_ = false;
        ++watchdogGeneration_;
    }
    if (sleepWakeMonitor_) {
        sleepWakeMonitor_->stop();
    }
}

// Call with lock_ held, as it writes the counters. Success on the third attempt adds 2 to the
// retries; four failures add 3 and return none.
std::optional<BrowserAudioNativeClockSample> BrowserMeetingAudioSource::currentClockSample() {
    for (int attempt = 0; attempt < kClockSampleAttempts; ++attempt) {
        if (attempt > 0) {
            ++counterState_.clockBracketRetries;
        }
        if (auto sample = BrowserAudioNativeClockSample::capture(*monotonicClock_, *livenessClock_)) {
            return sample;
        }
    }
    return std::nullopt;
}

// Call with lock_ held, and test ended_ again afterwards, because this may end the source or run a
// handler that does.
void BrowserMeetingAudioSource::expireIfNeeded(const BrowserAudioNativeClockSample& sample) {
    if (ended_) {
        return;
    }
    // Sleep is tested before silence. Continuous time goes on during sleep, so a long sleep would
    // otherwise be taken for a frame timeout and end a source that could have carried on.
    if (!correlation_.hasSameSleepEpoch(sample)) {
        restartEpoch(sample, kSleepWakeReason);
        return;
    }
    // With no frame admitted since creation or the last epoch restart, there is no mark to measure
    // silence from, so no timeout is raised.
    if (!lastFrameAtNanoseconds_ || !lastLivenessAtNanoseconds_) {
        return;
    }
    // A clock that has gone backwards ends the source. The test also keeps the subtraction in the
    // next branch from wrapping.
    if (sample.hostTimeNanoseconds < *lastFrameAtNanoseconds_ || sample.continuousTimeNanoseconds < *lastLivenessAtNanoseconds_) {
        finish(BrowserAudioSourceLoss::clockDiscontinuity);
    } else if (sample.continuousTimeNanoseconds - *lastLivenessAtNanoseconds_ >= maximumFrameSilenceNanoseconds) {
        finish(BrowserAudioSourceLoss::frameTimeout);
    }
}

// Tells whether the last admitted frame ended recently enough even in the worst case. The window
// shrinks by twice the combined uncertainty: at 1 ms, the frame may have ended at most 498 ms ago.
bool BrowserMeetingAudioSource::isFresh(const BrowserAudioNativeClockSample& sample) const {
    const auto u = checkedAdd(sample.uncertaintyNanoseconds, correlation_.nativeContinuityUncertaintyNanoseconds);
    // Limiting u to 249,999,999 keeps 2u below the 500,000,000 window, so the subtraction below
    // stays positive.
    if (!lastFrameCompletedAtNanoseconds_ || !u || *u > (kFreshnessWindowNanoseconds - 1) / 2) {
        return false;
    }
    const uint64_t twice = 2 * *u;
    return *lastFrameCompletedAtNanoseconds_ <= sample.hostTimeNanoseconds &&
           sample.hostTimeNanoseconds - *lastFrameCompletedAtNanoseconds_ <= kFreshnessWindowNanoseconds - twice;
}

// Runs the handler on the calling thread with lock_ held. The event carries the current epoch_, so
// callers raise it first.
void BrowserMeetingAudioSource::emitRestart(bool isAvailable, std::string_view reason) {
    if (restartHandler_) {
        auto handler = restartHandler_;  // the handler may replace itself
        handler(CaptureSourceRestartEvent{sourceId_, CaptureSourceKind::meetingAudio, epoch_, isAvailable, std::string(reason), false});
    }
}

// Ends the source for good, with lock_ held by the caller; later calls return at once. No value
// means an ordinary stop, which sends no event and leaves epoch_ alone. A loss is announced only
// if the source had been started.
void BrowserMeetingAudioSource::finish(std::optional<BrowserAudioSourceLoss> loss) {
    if (ended_) {
        return;
    }
    // Set before the handler runs below, so that a call back into the source from there already
    // sees it as ended.
    ended_ = true;
    admission_.revoke();
    watchdogRunning_ = false;
    // A tick that is already queued carries the old number and gives up when it finds a mismatch.
    ++watchdogGeneration_;
    if (sleepWakeMonitor_) {
        // Stopping the monitor waits for a wake handler that may be waiting
        // for this lock; the watchdog queue stops it once the lock is free.
        watchdogQueue_.async([monitor = sleepWakeMonitor_] { monitor->stop(); });
    }
    chunkHandler_ = nullptr;
    if (loss && started_) {
        ++epoch_;
        emitRestart(false, toString(*loss));
    }
}

// Carries on after a sleep or a requested restart by moving the continuous anchor and keeping the
// host one, so the mapping from browser to host time does not change. Call with lock_ held.
void BrowserMeetingAudioSource::restartEpoch(const BrowserAudioNativeClockSample& sample, std::string_view reason) {
    const auto anchor = correlation_.nativeContinuousTimeNanoseconds;
    // These conditions also protect the subtractions that compute the new anchor. If they fail,
    // the clocks no longer fit the anchor and the source ends.
    if (!anchor || sample.hostTimeNanoseconds < correlation_.nativeTimeNanoseconds ||
        sample.continuousTimeNanoseconds < sample.hostTimeNanoseconds - correlation_.nativeTimeNanoseconds) {
        finish(BrowserAudioSourceLoss::clockDiscontinuity);
        return;
    }
    const auto doubled = checkedAdd(sample.uncertaintyNanoseconds, sample.uncertaintyNanoseconds);
    // Built from the base value set when the correlation was made, not from the current one, so
    // repeated restarts do not pile up uncertainty.
    const auto continuity = doubled ? checkedAdd(*doubled, correlation_.baseContinuityUncertaintyNanoseconds) : std::nullopt;
    if (!continuity) {
        finish(BrowserAudioSourceLoss::clockDiscontinuity);
        return;
    }
    // Places the anchor so that both clocks have advanced equally up to this sample. With host
    // anchor 100, host now 160 and continuous now 460, the new continuous anchor is 400: both are
    // then 60 further on, and hasSameSleepEpoch() holds again.
    correlation_.nativeContinuousTimeNanoseconds =
        sample.continuousTimeNanoseconds - (sample.hostTimeNanoseconds - correlation_.nativeTimeNanoseconds);
    correlation_.nativeContinuityUncertaintyNanoseconds = *continuity;
    // Frames that start before this moment are now rejected as invalidTimestamp, so audio from
    // before the restart cannot enter the new epoch.
    admission_.fence(sample.hostTimeNanoseconds);
    // With the marks cleared, the source is not fresh and cannot time out until another frame is
    // admitted.
    lastFrameAtNanoseconds_.reset();
    lastFrameCompletedAtNanoseconds_.reset();
    lastLivenessAtNanoseconds_.reset();
    if (started_) {
        // Raised once, so the unavailable event and the available one that follows it belong to
        // the same new epoch.
        ++epoch_;
        emitRestart(false, reason);
        emitRestart(true, reason);
    }
}

// Gives the host time at which a frame ended, or 0 when the age reaches back past the clock's
// zero: now 5,000,000 with age 6,000,000 gives 0. receive() calls this while holding lock_, so the
// mutex must let its owner lock it again.
uint64_t BrowserMeetingAudioSource::completedFrameEndNanoseconds(uint64_t now, uint64_t age) {
    std::lock_guard guard(lock_);
    if (now >= age) {
        return now - age;
    }
    // A last log time later than now does not count as recent, which also keeps the subtraction
    // from wrapping.
    const bool loggedRecently = lastAgeClampLoggedAtNanoseconds_ && *lastAgeClampLoggedAtNanoseconds_ <= now &&
                                now - *lastAgeClampLoggedAtNanoseconds_ < kAgeClampLogIntervalNanoseconds;
    if (!loggedRecently) {
        lastAgeClampLoggedAtNanoseconds_ = now;
        CaptureDiagnostics::event(kClockStage, "event=age_clamped now_ns=" + std::to_string(now) + " age_ns=" + std::to_string(age),
                                  CaptureDiagnostics::Level::info, "completedFrameEndNanoseconds(now:age:)", __LINE__);
    }
    return 0;
}

// More than a query: the expiry check can restart the epoch or end the source. The guard lives in
// the coroutine frame, so no co_await may be added below it, or the lock could stay held while
// suspended.
boost::asio::awaitable<CaptureSourceReadiness> BrowserMeetingAudioSource::readiness() {
    std::lock_guard guard(lock_);
    const auto sample = currentClockSample();
    if (!sample) {
        co_return CaptureSourceReadiness{CaptureSourceKind::meetingAudio, false, "browser_clock_not_ready"};
    }
    expireIfNeeded(*sample);
    if (ended_) {
        co_return CaptureSourceReadiness{CaptureSourceKind::meetingAudio, false, "browser_capture_ended"};
    }
    if (!isFresh(*sample)) {
        co_return CaptureSourceReadiness{CaptureSourceKind::meetingAudio, false, "browser_audio_not_fresh"};
    }
    co_return CaptureSourceReadiness{CaptureSourceKind::meetingAudio, true, std::nullopt};
}

// Starts delivery only if a fresh frame has already come in through receive(). A throw from the
// checks leaves started_ false, so the call can be repeated after notReady, but not after ended.
// If the expiry check finds a sleep, it clears the freshness marks and this attempt fails with
// notReady.
boost::asio::awaitable<void> BrowserMeetingAudioSource::start(int64_t epoch, CaptureAudioChunkHandler onChunk) {
    CaptureFoundation::checkCancellation();
    using Case = BrowserAudioSourceStartError::Case;
    uint64_t generation;
    {
        std::lock_guard guard(lock_);
        const auto sample = currentClockSample();
        if (!sample) throw BrowserAudioSourceStartError(Case::notReady);
        expireIfNeeded(*sample);
        if (ended_) throw BrowserAudioSourceStartError(Case::ended);
        if (started_) throw BrowserAudioSourceStartError(Case::alreadyStarted);
        // INT64_MAX is refused because the next restart or loss increments the signed epoch, which
        // would overflow.
        if (epoch < 1 || epoch == INT64_MAX) throw BrowserAudioSourceStartError(Case::invalidEpoch);
        if (!isFresh(*sample)) throw BrowserAudioSourceStartError(Case::notReady);
        started_ = true;
        epoch_ = epoch;
        chunkHandler_ = std::move(onChunk);
        watchdogRunning_ = true;
        generation = ++watchdogGeneration_;
        scheduleWatchdog(generation);
        if (sleepWakeMonitor_) {
            std::weak_ptr<BrowserMeetingAudioSource> weak = weak_from_this();
            // The handler holds the source weakly, so the monitor does not keep it alive.
            sleepWakeMonitor_->start([weak](const CaptureSleepWakeInterval&) {
                auto source = weak.lock();
                if (!source) return;
                std::lock_guard lock(source->lock_);
                if (!source->started_ || source->ended_) return;
                // The clocks decide, not the notification. If a frame or a watchdog tick has
                // already restarted the epoch for this sleep, they agree again and no second
                // restart is sent.
                if (auto sample = source->currentClockSample(); sample && !source->correlation_.hasSameSleepEpoch(*sample)) {
                    source->restartEpoch(*sample, kSleepWakeReason);
                }
            });
        }
    }
    co_return;
}

// Queues a single tick, which queues the next one while its generation is still current. A source
// that has been released or has finished breaks the chain.
void BrowserMeetingAudioSource::scheduleWatchdog(uint64_t generation) {
    std::weak_ptr<BrowserMeetingAudioSource> weak = weak_from_this();
    watchdogQueue_.asyncAfter(kWatchdogInterval, [weak, generation] {
        auto source = weak.lock();
        if (!source) return;
        {
            std::lock_guard guard(source->lock_);
            if (!source->watchdogRunning_ || source->watchdogGeneration_ != generation) return;
        }
        // Called without the lock, because the tick makes its own attempt to take it and may end
        // the source.
        source->runWatchdogTick();
        // Declared after source, so it unlocks first; otherwise dropping the last reference could
        // destroy the mutex while it is still locked. The state is read again because the tick may
        // have called finish().
        std::lock_guard guard(source->lock_);
        if (source->watchdogRunning_ && source->watchdogGeneration_ == generation) {
            source->scheduleWatchdog(generation);
        }
    });
}

void BrowserMeetingAudioSource::runWatchdogTick() {
    // Trying instead of waiting keeps a long handler from blocking the queue, which also runs
    // requested restarts and the stopping of monitors. The caller queues the next tick either way.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        return;  // busy: skip this tick
    }
    if (auto sample = currentClockSample()) {
        expireIfNeeded(*sample);
    }
}

// Also works before start(), and is just as final: the source cannot be started afterwards.
boost::asio::awaitable<void> BrowserMeetingAudioSource::stop() {
    std::lock_guard guard(lock_);
    finish(std::nullopt);
    co_return;
}

// A report for another binding is ignored, so a late message about an earlier stream cannot end
// this one.
void BrowserMeetingAudioSource::reportLoss(const CaptureFoundation::Uuid& bindingId, BrowserAudioSourceLoss reason) {
    std::lock_guard guard(lock_);
    if (bindingId == bindingId_) {
        finish(reason);
    }
}

void BrowserMeetingAudioSource::performRequestedRestart(std::string_view reason) {
    std::lock_guard guard(lock_);
    if (!started_ || ended_) {
        return;
    }
    if (auto sample = currentClockSample()) {
        restartEpoch(*sample, reason);
    } else {
        // Without a clock reading there is nothing to move the anchor to, so only the unavailable
        // event goes out, under a new epoch.
        ++epoch_;
        emitRestart(false, reason);
    }
}

// Runs the restart on the watchdog queue and waits for it. A request made while another is still
// queued returns at once, without waiting for that one.
boost::asio::awaitable<void> BrowserMeetingAudioSource::requestRestart(CaptureSourceSelfRestartReason reason) {
    {
        std::lock_guard guard(lock_);
        if (restartRequestQueued_) {
            co_return;
        }
        restartRequestQueued_ = true;
    }
    // The lock scope is already closed here, so nothing is held across the co_await below.
    std::weak_ptr<BrowserMeetingAudioSource> weak = weak_from_this();
    const std::string reasonText(toString(reason));
    auto* queue = &watchdogQueue_;
    auto install = [weak, reasonText, queue](CaptureFoundation::CaptureContinuation<bool> done) {
        queue->async([weak, reasonText, done] {
            if (auto source = weak.lock()) {
                {
                    std::lock_guard guard(source->lock_);
                    // Cleared before the work begins, so a request made during the restart is
                    // queued anew instead of being merged into one already under way.
                    source->restartRequestQueued_ = false;
                }
                source->performRequestedRestart(reasonText);
            }
            // Resumed even when the source is gone, or the waiting coroutine would never continue.
            done.resume(true);
        });
    };
    co_await CaptureFoundation::withContinuation<bool>(std::move(install));
}

// Takes one frame without waiting for the lock and reports the outcome as a value. Handlers run
// inside this call, in the order gap, admission, chunk.
BrowserAudioSourceReceiveResult BrowserMeetingAudioSource::receive(const CaptureFoundation::Uuid& bindingId, uint64_t firstSampleIndex,
                                                                   uint64_t capturedAtMicroseconds, std::span<const uint8_t> pcm16) {
    using Case = BrowserAudioSourceReceiveResult::Case;
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        return BrowserAudioSourceReceiveResult::of(Case::busy);
    }
    if (ended_) {
        return BrowserAudioSourceReceiveResult::of(Case::notRunning);
    }
    // A handler calling back on the same thread passes the try-lock, as the mutex admits its owner
    // again. This flag turns such a nested call away.
    if (receiving_) {
        return BrowserAudioSourceReceiveResult::of(Case::busy);
    }
    receiving_ = true;
    // Clears the flag on each way out, including an exception from a handler. It is declared after
    // guard, so it is destroyed first and the flag changes under the lock.
    struct ClearReceiving {
        bool& flag;
        ~ClearReceiving() { flag = false; }
    } clear{receiving_};

    const auto sample = currentClockSample();
    if (!sample) {
        ++counterState_.clockBracketBusyDrops;
        return BrowserAudioSourceReceiveResult::of(Case::busy);
    }
    // Runs before admission, so a frame that arrives after a sleep is judged against the new fence
    // and counted in the new epoch.
    expireIfNeeded(*sample);
    if (ended_) {
        return BrowserAudioSourceReceiveResult::of(Case::notRunning);
    }
    // Receipt is moved later by twice the combined uncertainty, so the age errs on the high side.
    // Host time 1,000,000 with u = 300 gives 1,000,600.
    const auto u = checkedAdd(sample->uncertaintyNanoseconds, correlation_.nativeContinuityUncertaintyNanoseconds);
    const auto doubled = u ? checkedAdd(*u, *u) : std::nullopt;
    const auto receivedAt = doubled ? checkedAdd(sample->hostTimeNanoseconds, *doubled) : std::nullopt;
    if (!receivedAt) {
        finish(BrowserAudioSourceLoss::clockDiscontinuity);
        return BrowserAudioSourceReceiveResult::of(Case::notRunning);
    }
    auto admitted = admission_.admit(bindingId, firstSampleIndex, capturedAtMicroseconds, pcm16, *receivedAt);
    // A rejected frame does not touch the marks below, so a stream of nothing but rejected frames
    // still runs into the frame timeout.
    if (auto* rejection = std::get_if<BrowserAudioFrameRejection>(&admitted)) {
        return BrowserAudioSourceReceiveResult::rejected(*rejection);
    }
    auto& frame = std::get<BrowserAudioAcceptedFrame>(admitted);
    // The three marks serve different tests: host arrival for a clock running backwards, the
    // frame's end for freshness, and continuous arrival for silence.
    lastFrameAtNanoseconds_ = sample->hostTimeNanoseconds;
    lastFrameCompletedAtNanoseconds_ = completedFrameEndNanoseconds(sample->hostTimeNanoseconds, frame.completedFrameAgeNanoseconds);
    lastLivenessAtNanoseconds_ = sample->continuousTimeNanoseconds;
    // Frames before start() set the marks and advance the admission state, but their audio is
    // dropped.
    if (!started_) {
        return BrowserAudioSourceReceiveResult::of(Case::primed);
    }
    // Either sign is enough: the index can jump without a gap in time, and time can jump between
    // consecutive indexes.
    if (frame.skippedFrameCount > 0 || frame.gapDurationNanoseconds > 0) {
        if (timingHandler_) {
            CaptureSourceTimingObservation gap;
            gap.kind = CaptureSourceTimingObservation::Kind::gap;
            gap.gapDurationNanoseconds = frame.gapDurationNanoseconds;
            gap.droppedPacketCount = static_cast<int64_t>(std::min<uint64_t>(frame.skippedFrameCount, INT64_MAX));
            auto handler = timingHandler_;
            handler(gap);
        }
        // The handler may have stopped the source; the same test follows the admission handler.
        if (ended_) return BrowserAudioSourceReceiveResult::of(Case::notRunning);
    }
    if (timingHandler_) {
        CaptureSourceTimingObservation admission;
        admission.kind = CaptureSourceTimingObservation::Kind::workerAdmission;
        admission.preWorkerAgeNanoseconds = frame.completedFrameAgeNanoseconds;
        auto handler = timingHandler_;
        handler(admission);
    }
    if (ended_) return BrowserAudioSourceReceiveResult::of(Case::notRunning);
    if (chunkHandler_) {
        CaptureAudioChunk chunk;
        chunk.data = std::move(frame.pcm16);
        chunk.sourceHostTimeNanoseconds = frame.sourceHostTimeNanoseconds;
        // The copy keeps the callable alive if it calls stop(), which clears chunkHandler_ while
        // it is still running.
        auto handler = chunkHandler_;
        handler(std::move(chunk));
    }
    return BrowserAudioSourceReceiveResult::of(Case::accepted);
}

CaptureSourceRestartHandler BrowserMeetingAudioSource::onSourceRestart() const {
    std::lock_guard guard(lock_);
    return restartHandler_;
}

// From another thread this waits for a receive() in progress, so the new handler applies from a
// later event. A handler may call it on its own thread.
void BrowserMeetingAudioSource::setOnSourceRestart(CaptureSourceRestartHandler handler) {
    std::lock_guard guard(lock_);
    restartHandler_ = std::move(handler);
}

CaptureSourceTimingHandler BrowserMeetingAudioSource::onTimingObservation() const {
    std::lock_guard guard(lock_);
    return timingHandler_;
}

void BrowserMeetingAudioSource::setOnTimingObservation(CaptureSourceTimingHandler handler) {
    std::lock_guard guard(lock_);
    timingHandler_ = std::move(handler);
}

// Returns a copy made under the lock, so the counters belong to one moment.
BrowserAudioSourceCounters BrowserMeetingAudioSource::counters() const {
    std::lock_guard guard(lock_);
    return counterState_;
}

// Set by start(), then raised by restarts and by a loss after start; a plain stop() leaves it
// unchanged.
int64_t BrowserMeetingAudioSource::epoch() const {
    std::lock_guard guard(lock_);
    return epoch_;
}

}  // namespace CaptureClientCore
