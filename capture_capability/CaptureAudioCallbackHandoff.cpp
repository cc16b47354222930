/*
 * Moves audio from a real-time callback to a worker thread, which passes packets, gaps and a final
 * fence to the event handler in sequence order. offer numbers each admitted callback and tries the
 * state lock once: with the lock it fills a slot or records a drop, without it the drop goes into
 * atomic slots or an overflow aggregate. The fold, run under the lock, turns those atomic records
 * into gap runs. A futex-based semaphore paces the worker, mostly by short polls, so that
 * callbacks seldom make a system call. After fence, new callbacks are turned away, and the worker
 * loop ends once the remaining work is delivered.
 */
#include "capture_capability/CaptureAudioCallbackHandoff.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "foundation/async/SerialQueue.h"
#include "foundation/async/SerialQueueRelease.h"

namespace CaptureCapability {

using namespace CapturePlatform;

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Caps the compare-and-swap loops and the choice of overflow half, which run on the callback
// thread, so contention cannot keep a callback spinning without end.
constexpr int kBoundedAttempts = 64;
// Callbacks may keep writing while a half is read. After this many torn reads the fold gives up
// and leaves the half uncleared for a later fold.
constexpr int kOverflowReadAttempts = 4;

// The dispatch uptime clock: CLOCK_MONOTONIC, which stands still in suspend.
uint64_t uptimeNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

// 0 for none, negative, not finite or 2^63 and beyond; else the sample time
// rounded (halves away from zero) plus 1.
int64_t encodeSampleTime(std::optional<double> sampleTime) {
    if (!sampleTime) return 0;
    const double value = *sampleTime;
    // The upper bound is 2^63, the first double that llround could not fit in an int64_t. Doubles
    // just below it lie 1024 apart, so adding 1 afterwards cannot overflow either.
    if (!std::isfinite(value) || value < 0 || value >= 9223372036854775808.0) return 0;
    // The plus 1 keeps 0 free to mean "no time": a sample time of 0 is stored as 1, and 2.5 rounds
    // to 3 and is stored as 4. Readers subtract 1 again.
    return std::llround(value) + 1;
}

// Uses the same scheme as the sample time: 0 means none, host time 0 is stored as 1. Values at or
// above the int64_t maximum minus 1 saturate, so the addition cannot overflow.
int64_t encodeHostTime(std::optional<uint64_t> hostTime) {
    if (!hostTime) return 0;
    return static_cast<int64_t>(std::min<uint64_t>(*hostTime, static_cast<uint64_t>(kInt64Max - 1))) + 1;
}

// Lowers `target` to `value` (0 in `target` counts as unset); gives up after
// a bounded number of attempts.
void lowerTo(std::atomic<int64_t>& target, int64_t value) {
    for (int attempt = 0; attempt < kBoundedAttempts; ++attempt) {
        int64_t current = target.load();
        // An unset target takes the value even though 0 is smaller; without that test the first
        // value could never be stored.
        if (current != 0 && current <= value) return;
        if (target.compare_exchange_strong(current, value)) return;
    }
}

// Counterpart of lowerTo. It needs no test for unset, because 0 is already below the encoded
// values, and raising to 0 leaves the target as it is.
void raiseTo(std::atomic<int64_t>& target, int64_t value) {
    for (int attempt = 0; attempt < kBoundedAttempts; ++attempt) {
        int64_t current = target.load();
        if (current >= value) return;
        if (target.compare_exchange_strong(current, value)) return;
    }
}

// An absent value loses to a present one, so merging two runs keeps whichever discontinuity number
// exists, and the larger one if both do.
std::optional<uint64_t> maxOptional(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// Copies a callback's bytes into a slot. The slot is read next by the
// worker on another core, not by this thread: on x86-64 the bulk goes out
// with streaming stores, which do not first pull each destination line into
// this core's cache. Callers fence (copyFence) before publishing the slot.
void copyIntoSlot(std::byte* destination, const void* source, size_t bytes) {
#if defined(__x86_64__)
    // Short copies take the plain memcpy below. The threshold also guarantees that the alignment
    // head of at most 15 bytes fits, so bytes - head stays positive.
    if (bytes >= 1024) {
        auto* out = destination;
        const auto* in = static_cast<const std::byte*>(source);
        // Streaming stores need a 16-byte aligned destination, so the bytes up to the next
        // boundary go out first. An address ending in hex 5 gives a head of 11, an aligned one
        // gives 0. The source may stay unaligned, hence the loadu reads.
        const size_t head = (16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15;
        std::memcpy(out, in, head);
        out += head;
        in += head;
        size_t remaining = bytes - head;
        for (; remaining >= 64; remaining -= 64, out += 64, in += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
        }
        // At most 63 bytes are left after the 64-byte blocks.
        std::memcpy(out, in, remaining);
        return;
    }
#endif
    std::memcpy(destination, source, bytes);
}

// Orders the streaming stores before the slot is marked queued.
void copyFence() {
#if defined(__x86_64__)
    // Streaming stores are weakly ordered and may become visible after later ordinary stores.
    // Without the fence the worker could see a queued slot whose samples have not all arrived.
    _mm_sfence();
#endif
}

// Holds the state lock for a scope, waiting for it if needed. It serves the owner and worker
// sides; offer must not block and uses tryLockState with explicit unlocks instead. The lock object
// must outlive the guard.
class StateLockGuard {
public:
    explicit StateLockGuard(CaptureAudioCallbackStateLocking& lock) : lock_(lock) { lock_.lockState(); }
    ~StateLockGuard() { lock_.unlockState(); }
    StateLockGuard(const StateLockGuard&) = delete;
    StateLockGuard& operator=(const StateLockGuard&) = delete;

private:
    CaptureAudioCallbackStateLocking& lock_;
};

}  // namespace

// ---- Wake semaphore ---------------------------------------------------------

void CaptureWakeSemaphore::post(int32_t count) {
    // Adds tokens without a system call, so a sleeping worker notices them only when its current
    // sleep ends. Zero and negative counts are ignored, which lets finishOffer pass the result of
    // an exchange that another thread has already emptied.
    if (count > 0) count_.fetch_add(count);
}

// Posts one token and makes the futex call only if a waiter is in a quiet sleep and now lies
// before the bound that sleep published. Otherwise the worker is about to look by itself, and the
// callback thread is spared the call.
void CaptureWakeSemaphore::postCallback(uint64_t now) {
    count_.fetch_add(1);
    // Waiters first: a waiter counted has published its quiet sleep's bound.
    if (waiters_.load() > 0 && now < wakeCallbacksBefore_.load()) {
        earlyCallbackWakes_.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<int32_t*>(&count_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

void CaptureWakeSemaphore::signal(int32_t count) {
    if (count <= 0) return;
    // The count is raised before the waiters are read, while wait raises the waiters before the
    // futex compares the count. So either this call sees the waiter and wakes it, or the waiter
    // sees a count other than 0 and does not sleep.
    count_.fetch_add(count);
    if (waiters_.load() > 0) {
        syscall(SYS_futex, reinterpret_cast<int32_t*>(&count_), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    }
}

// Takes one token, sleeping until there is one. Only the first sleep may be long; after it the
// loop polls at the fixed interval. A token already present returns without sleeping at all,
// whatever sleep was asked for.
void CaptureWakeSemaphore::wait(long firstSleepNanoseconds, uint64_t wakeCallbacksBefore) {
    long sleep = std::clamp(firstSleepNanoseconds, kPollIntervalNanoseconds, longestFirstSleepNanoseconds_);
    // Must be stored before the waiter count goes up, because postCallback reads the waiters first
    // and then relies on this bound. Plain polling leaves it at 0, so no callback pays for a wake
    // then.
    if (sleep > kPollIntervalNanoseconds) wakeCallbacksBefore_.store(wakeCallbacksBefore);
    for (;;) {
        int32_t current = count_.load();
        while (current > 0) {
            // A failed exchange reloads current, so the inner loop tries again while tokens remain
            // and falls through to the sleep once the count is 0.
            if (count_.compare_exchange_weak(current, current - 1)) {
                wakeCallbacksBefore_.store(0);
                return;
            }
        }
        waiters_.fetch_add(1);
        // Sleeps only while the count still reads 0 (a signal in between
        // changes it and the call returns at once), and at most one poll
        // interval (the first time, the first sleep), so that posts without
        // a wake are seen.
        timespec interval{static_cast<time_t>(sleep / 1'000'000'000), sleep % 1'000'000'000};
        syscall(SYS_futex, reinterpret_cast<int32_t*>(&count_), FUTEX_WAIT_PRIVATE, 0, &interval, nullptr, 0);
        waiters_.fetch_sub(1);
        // The futex call may return through a wake, a timeout, a signal or a changed count. The
        // reason does not matter: the count is read again, and from here on only poll intervals
        // are slept.
        sleep = kPollIntervalNanoseconds;
        wakeCallbacksBefore_.store(0);
    }
}

// Works out how long the worker may sleep after a packet before the next one is expected. With 480
// frames at 48000 Hz the period is 10 ms; if 1 ms has passed since the last packet and the cap
// does not apply, the result is 9 ms plus the margin. Where no steady rhythm can be assumed, it
// falls back to the poll interval.
long CaptureWakeSemaphore::quietSleepNanoseconds(uint64_t previousEnqueuedAt, uint64_t lastEnqueuedAt, int64_t frames,
                                                 double sampleRate, uint64_t now) {
    // A previous time of 0 means that only one packet has been seen so far, so there is no
    // interval to judge. The negated comparison also rejects a NaN sample rate.
    if (frames <= 0 || !(sampleRate > 0) || previousEnqueuedAt == 0 || lastEnqueuedAt < previousEnqueuedAt) {
        return kPollIntervalNanoseconds;
    }
    const double period = std::min(static_cast<double>(frames) * 1e9 / sampleRate,
                                   static_cast<double>(kMaximumQuietSleepNanoseconds));
    const auto interval = static_cast<double>(lastEnqueuedAt - previousEnqueuedAt);
    // The last two packets came closer together than a period, by more than a poll interval. The
    // source is delivering in bursts, so the next packet may come early and polling goes on.
    if (interval + static_cast<double>(kPollIntervalNanoseconds) < period) return kPollIntervalNanoseconds;
    const uint64_t due = lastEnqueuedAt + static_cast<uint64_t>(period);
    // Awake just after the callback is due: it is found at the first look,
    // and a late one at the polls after it.
    if (due <= now + static_cast<uint64_t>(kPollIntervalNanoseconds)) return kPollIntervalNanoseconds;
    return static_cast<long>(due - now) + kQuietSleepMarginNanoseconds;
}

// ---- Construction ---------------------------------------------------------

std::shared_ptr<CaptureAudioCallbackHandoff> CaptureAudioCallbackHandoff::create(const AudioStreamBasicDescription& format,
                                                                                 Configuration configuration,
                                                                                 EventHandler onEvent) {
    // The rest of the code relies on 4-byte float samples and at least one channel: offer divides
    // by the frame size, and decode copies each sample straight into a float.
    const bool valid = configuration.capacity > 0 && configuration.maximumPacketBytes > 0 &&
                       format.mFormatID == kAudioFormatLinearPCM && format.mBitsPerChannel == 32 &&
                       (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 && format.mChannelsPerFrame >= 1;
    if (!valid) {
        throw CaptureCapabilityError::invalidAudioFormat("callback handoff requires 32-bit floating-point linear PCM");
    }
    std::shared_ptr<CaptureAudioCallbackHandoff> handoff(
        new CaptureAudioCallbackHandoff(format, std::move(configuration), std::move(onEvent)));
    // The worker block holds the hand-off alive until its loop ends.
    handoff->workerQueue_->async([handoff] { handoff->runWorker(); });
    return handoff;
}

CaptureAudioCallbackHandoff::CaptureAudioCallbackHandoff(const AudioStreamBasicDescription& format,
                                                         Configuration configuration, EventHandler onEvent)
    : format_(format),
      stateLock_(configuration.stateLock ? std::move(configuration.stateLock)
                                         : std::make_shared<DefaultCaptureAudioCallbackStateLock>()),
      workerQueue_(configuration.workerQueue ? std::move(configuration.workerQueue)
                                             : std::make_shared<CaptureFoundation::SerialQueue>(
                                                   std::string(kCaptureAudioCallbackWorkerQueueLabel))),
      onEvent_(std::move(onEvent)),
      onDiscontinuity_(std::move(configuration.onDiscontinuity)),
      preserveChannels_(configuration.channels == CaptureAudioCallbackChannels::preserve),
      dropSlotCount_(std::max<int64_t>(configuration.capacity, 4) * 16),
      bufferTableLength_((format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 ? format.mChannelsPerFrame : 1),
      slotCapacity_(configuration.maximumPacketBytes) {
    // Storage and tables are allocated up front, so that offer only copies into existing memory
    // and does not allocate on the callback thread.
    slots_.resize(static_cast<size_t>(configuration.capacity));
    for (Slot& slot : slots_) {
        slot.storage = std::make_unique<std::byte[]>(static_cast<size_t>(configuration.maximumPacketBytes));
        slot.capacity = configuration.maximumPacketBytes;
        slot.bufferOffsets.assign(static_cast<size_t>(bufferTableLength_), 0);
        slot.bufferLengths.assign(static_cast<size_t>(bufferTableLength_), 0);
    }
    callbackDropSlots_ = std::make_unique<CallbackDropSlot[]>(static_cast<size_t>(dropSlotCount_));
    pendingGapRuns_.resize(static_cast<size_t>(dropSlotCount_));
    // One record per drop slot plus one for the overflow aggregate is the most a fold can collect,
    // so push_back never reallocates while the state lock is held.
    foldRecords_.reserve(static_cast<size_t>(dropSlotCount_) + 1);
}

CaptureAudioCallbackHandoff::~CaptureAudioCallbackHandoff() {
    // The last reference is often dropped by the worker block itself, on
    // the worker queue's thread; a queue must not be torn down there, and
    // the helper that joins it holds an exit lease. The reference always
    // goes through the helper: a queue given by the owner may have other
    // holders, whose last one can let go at any moment (even while the
    // members below are destroyed), and the helper is safe for a reference
    // that is not the last.
    CaptureFoundation::releaseSerialQueue(std::move(workerQueue_));
}

bool CaptureAudioCallbackHandoff::isNonInterleaved() const {
    return (format_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// ---- The real-time side -----------------------------------------------------

CaptureAudioCallbackOfferResult CaptureAudioCallbackHandoff::offer(const AudioBufferList* bufferList,
                                                                   const CaptureAudioCallbackTiming& timing) {
    // Counted before anything else and released by finishOffer on every return path. While the
    // count is not 0 the worker selects no work and a fold does nothing, so a return without
    // finishOffer would stall the worker for good.
    activeCallbackCount_.fetch_add(1);
    const UInt32 bufferCount = bufferList ? bufferList->mNumberBuffers : 0;
    int64_t frameCount = 0;
    int64_t totalBytes = 0;
    if (bufferCount > 0) {
        // Bytes per frame within the first buffer. Interleaved stereo has 8, so 3840 bytes are 480
        // frames; non-interleaved stereo has 4 per buffer, so 1920 bytes in each are the same 480
        // frames.
        const int64_t perFrame = 4 * (isNonInterleaved() ? 1 : std::max<int64_t>(format_.mChannelsPerFrame, 1));
        frameCount = static_cast<int64_t>(bufferList->mBuffers[0].mDataByteSize) / perFrame;
        for (UInt32 b = 0; b < bufferCount; ++b) totalBytes += bufferList->mBuffers[b].mDataByteSize;
    }
    // Tested before a number is issued, so callbacks turned away here use up no sequence number.
    if (fencedFlag_.load() != 0) {
        finishOffer();
        return CaptureAudioCallbackOfferResult::fenced;
    }
    // fetch_add returns the old value, so numbering starts at 1. That leaves 0 free as the unset
    // mark in the atomic drop records.
    const int64_t sequence = issuedSequence_.fetch_add(1) + 1;

    // The callback must not wait for the worker or the owner. If one of them holds the lock, the
    // packet is given up and only its data about the drop is kept.
    if (!stateLock_->tryLockState()) {
        if (fencedFlag_.load() != 0) {
            finishOffer();
            return CaptureAudioCallbackOfferResult::fenced;
        }
        // The number is capped to the signed range because the drop records keep it in a signed
        // atomic, where 0 stands for none.
        const int64_t discontinuity = onDiscontinuity_
                                          ? static_cast<int64_t>(std::min<uint64_t>(onDiscontinuity_(), static_cast<uint64_t>(kInt64Max)))
                                          : 0;
        recordDropWithoutLock(sequence, frameCount, timing, discontinuity);
        workerWake_.post();
        finishOffer();
        return CaptureAudioCallbackOfferResult::callbackOverrun;
    }

    CaptureAudioCallbackOfferResult result;
    uint64_t enqueuedAt = 0;
    // The fence may have been raised between the first test and taking the lock. Testing again
    // under the lock ensures that no packet is queued after fence has set fenced_.
    if (fenced_ || fencedFlag_.load() != 0) {
        stateLock_->unlockState();
        finishOffer();
        return CaptureAudioCallbackOfferResult::fenced;
    }
    if (totalBytes > slotCapacity_ || static_cast<int64_t>(bufferCount) > bufferTableLength_) {
        std::optional<uint64_t> discontinuity;
        if (onDiscontinuity_) discontinuity = onDiscontinuity_();
        recordDropUnderLock(CaptureAudioCallbackGapReason::packetTooLarge, static_cast<uint64_t>(sequence), frameCount,
                            timing, discontinuity);
        result = CaptureAudioCallbackOfferResult::packetTooLarge;
    } else {
        Slot* slot = nullptr;
        // Any empty slot will do, since position in the table carries no order; selectWork picks
        // the queued slot with the lowest sequence.
        for (Slot& candidate : slots_) {
            if (candidate.state == SlotState::empty) {
                slot = &candidate;
                break;
            }
        }
        if (!slot) {
            std::optional<uint64_t> discontinuity;
            if (onDiscontinuity_) discontinuity = onDiscontinuity_();
            recordDropUnderLock(CaptureAudioCallbackGapReason::ringOverflow, static_cast<uint64_t>(sequence), frameCount,
                                timing, discontinuity);
            result = CaptureAudioCallbackOfferResult::overflow;
        } else {
            int64_t offset = 0;
            for (UInt32 b = 0; b < bufferCount; ++b) {
                const AudioBuffer& buffer = bufferList->mBuffers[b];
                // A buffer without data keeps its place in the tables with length 0, so later
                // channels keep their index and decode yields zeros for this one.
                const int64_t length = buffer.mData ? static_cast<int64_t>(buffer.mDataByteSize) : 0;
                slot->bufferOffsets[b] = offset;
                slot->bufferLengths[b] = length;
                if (length > 0) {
                    copyIntoSlot(slot->storage.get() + offset, buffer.mData, static_cast<size_t>(length));
                    offset += length;
                }
            }
            copyFence();
            slot->bufferCount = bufferCount;
            slot->frameCount = frameCount;
            slot->timing = timing;
            enqueuedAt = uptimeNanoseconds();
            slot->enqueuedAtNanoseconds = enqueuedAt;
            slot->sequence = static_cast<uint64_t>(sequence);
            slot->state = SlotState::queued;
            ++acceptedPacketCount_;
            result = CaptureAudioCallbackOfferResult::accepted;
        }
    }
    // The lock is released before the token is posted, so a worker that wakes at once does not run
    // into it.
    stateLock_->unlockState();
    // Only an accepted packet may cut a quiet sleep short. Drops are left to the worker's next
    // look, which saves the system call when the callback side is already under pressure.
    if (result == CaptureAudioCallbackOfferResult::accepted) {
        workerWake_.postCallback(enqueuedAt);
    } else {
        workerWake_.post();
    }
    finishOffer();
    return result;
}

// The last callback to leave gives back the tokens the worker spent while callbacks were active.
// The exchange hands them out once, even if selectWork claims them at the same moment.
void CaptureAudioCallbackHandoff::finishOffer() {
    if (activeCallbackCount_.fetch_sub(1) - 1 == 0 && workerNeedsCallbackCompletionWake_.load() != 0) {
        workerWake_.post(workerNeedsCallbackCompletionWake_.exchange(0));
    }
}

// Records a drop using atomics alone, for a callback that failed to get the lock. The totals are
// counted here and the details wait for a fold.
void CaptureAudioCallbackHandoff::recordDropWithoutLock(int64_t sequence, int64_t frameCount,
                                                        const CaptureAudioCallbackTiming& timing, int64_t discontinuity) {
    const int64_t frames = std::max<int64_t>(frameCount, 0);
    callbackStateLockDropFrameCount_.fetch_add(frames);
    callbackStateLockDropCount_.fetch_add(1);
    const int64_t storedSequence = std::min<int64_t>(sequence, kInt64Max);
    const int64_t storedHostTime = encodeHostTime(timing.hostTimeNanoseconds);
    const int64_t storedSampleTime = encodeSampleTime(timing.sampleTime);
    const int64_t storedDiscontinuity = std::max<int64_t>(discontinuity, 0);

    // With 64 slots, sequence 1 maps to index 0, 64 to index 63 and 65 to index 0 again.
    // Neighbouring drops thus land in different slots and collide only when an older one has not
    // been folded yet.
    CallbackDropSlot& slot = callbackDropSlots_[static_cast<size_t>((sequence - 1) % dropSlotCount_)];
    int32_t free = 0;
    // The state goes from 0 (free) to 1 (being written) to 2 (ready). The fold reads only slots in
    // state 2, so it never sees half-written fields, and it sets them back to 0.
    if (slot.state.compare_exchange_strong(free, 1)) {
        slot.sequence.store(storedSequence);
        slot.frameCount.store(frames);
        slot.storedHostTime.store(storedHostTime);
        slot.storedSampleTime.store(storedSampleTime);
        slot.discontinuitySequence.store(storedDiscontinuity);
        int32_t writing = 1;
        slot.state.compare_exchange_strong(writing, 2);
        return;
    }
    // The slot still holds an unfolded drop: the overflow aggregate takes
    // this one. Writers enter the half that is active, and step over to the
    // other one when a fold switched halves while they were entering.
    for (int attempt = 0; attempt < kBoundedAttempts; ++attempt) {
        const int32_t index = activeOverflow_.load();
        CallbackDropOverflow& overflow = overflow_[index];
        overflow.writerCount.fetch_add(1);
        // The half is checked again after the writer has been counted. If a fold switched in
        // between, the writer leaves and tries the other half; on the last attempt it stays where
        // it is, so the drop is still recorded.
        if (activeOverflow_.load() != index && attempt + 1 < kBoundedAttempts) {
            overflow.writerCount.fetch_sub(1);
            continue;
        }
        addToOverflow(overflow, storedSequence, frames, storedHostTime, storedSampleTime, storedDiscontinuity);
        overflow.writerCount.fetch_sub(1);
        return;
    }
}

// Merges one drop into the aggregate: lowest first values, highest last values, summed counts. The
// version is raised before and after, so a reader that overlaps with the update sees it change and
// discards what it read.
void CaptureAudioCallbackHandoff::addToOverflow(CallbackDropOverflow& overflow, int64_t storedSequence, int64_t frames,
                                                int64_t storedHostTime, int64_t storedSampleTime,
                                                int64_t storedDiscontinuity) {
    overflow.version.fetch_add(1);
    if (storedSequence > 0) {
        lowerTo(overflow.firstSequence, storedSequence);
        raiseTo(overflow.lastSequence, storedSequence);
    }
    overflow.frameCount.fetch_add(frames);
    if (storedHostTime > 0) {
        lowerTo(overflow.firstHostTime, storedHostTime);
        raiseTo(overflow.lastHostTime, storedHostTime);
    } else {
        // One drop without a host time makes the aggregate's host range incomplete, so the fold
        // leaves out both host times when this count is not 0.
        overflow.missingHostCount.fetch_add(1);
    }
    if (storedSampleTime > 0) {
        lowerTo(overflow.firstSampleTime, storedSampleTime);
        // The end keeps the plus 1 encoding: a drop at sample 960 with 480 frames is stored as 961
        // and ends at 1441, which decodes to 1440. A sum beyond the int64_t range saturates.
        const int64_t end = storedSampleTime > kInt64Max - frames ? kInt64Max : storedSampleTime + frames;
        raiseTo(overflow.lastSampleTime, end);
    }
    raiseTo(overflow.discontinuitySequence, storedDiscontinuity);
    overflow.packetCount.fetch_add(1);
    overflow.version.fetch_add(1);
}

// ---- Under the state lock ---------------------------------------------------

void CaptureAudioCallbackHandoff::recordDropUnderLock(CaptureAudioCallbackGapReason reason, uint64_t sequence,
                                                      int64_t frameCount, const CaptureAudioCallbackTiming& timing,
                                                      std::optional<uint64_t> discontinuity) {
    ++droppedPacketCount_;
    droppedFrameCount_ += std::max<int64_t>(frameCount, 0);
    PendingGap* latest = nullptr;
    for (PendingGap& run : pendingGapRuns_) {
        if (run.isEmpty()) continue;
        if (!latest || run.lastSequence > latest->lastSequence) latest = &run;
    }
    if (latest && latest->reason == reason && latest->lastSequence + 1 == sequence) {
        extend(*latest, sequence, frameCount, timing, discontinuity);
        return;
    }
    for (PendingGap& run : pendingGapRuns_) {
        if (!run.isEmpty()) continue;
        run.reason = reason;
        run.firstSequence = sequence;
        run.lastSequence = sequence;
        extend(run, sequence, frameCount, timing, discontinuity);
        return;
    }
    // The table is full: the most recent run takes the drop.
    latest->reason = CaptureAudioCallbackGapReason::callbackOverrun;
    extend(*latest, sequence, frameCount, timing, discontinuity);
}

// Adds one packet to a run. The first one sets the start times; each one moves the end.
void CaptureAudioCallbackHandoff::extend(PendingGap& run, uint64_t sequence, int64_t frameCount,
                                         const CaptureAudioCallbackTiming& timing, std::optional<uint64_t> discontinuity) {
    const int64_t frames = std::max<int64_t>(frameCount, 0);
    if (run.packetCount <= 0) {
        run.startedAtHostTimeNanoseconds = timing.hostTimeNanoseconds;
        run.startedAtSampleTime = timing.sampleTime;
        run.discontinuitySequence = discontinuity;
    }
    run.packetCount += 1;
    run.lastSequence = sequence;
    run.frameCount += frames;
    // Overwritten even when the drop has no host time. The run then lacks a host end, and take
    // falls back to sample times instead of reporting a stale end.
    run.endedAtHostTimeNanoseconds = timing.hostTimeNanoseconds;
    // The end is exclusive: sample time 960 plus 480 frames gives 1440. Without a sample time the
    // earlier end stays.
    if (timing.sampleTime) run.endedAtSampleTime = *timing.sampleTime + static_cast<double>(frames);
    if (discontinuity && (!run.discontinuitySequence || *discontinuity > *run.discontinuitySequence)) {
        run.discontinuitySequence = discontinuity;
    }
}

// Takes a consistent copy of a half without stopping its writers. The copy counts only if no
// writer was inside before or after the reads and the version did not move; otherwise out is left
// untouched and false is returned.
bool CaptureAudioCallbackHandoff::readOverflow(CallbackDropOverflow& overflow, CallbackDropOverflowSnapshot& out) const {
    for (int attempt = 0; attempt < kOverflowReadAttempts; ++attempt) {
        const int64_t version = overflow.version.load();
        if (overflow.writerCount.load() != 0) continue;
        CallbackDropOverflowSnapshot read;
        read.packetCount = overflow.packetCount.load();
        read.frameCount = overflow.frameCount.load();
        read.firstSequence = overflow.firstSequence.load();
        read.lastSequence = overflow.lastSequence.load();
        read.firstHostTime = overflow.firstHostTime.load();
        read.lastHostTime = overflow.lastHostTime.load();
        read.firstSampleTime = overflow.firstSampleTime.load();
        read.lastSampleTime = overflow.lastSampleTime.load();
        read.missingHostCount = overflow.missingHostCount.load();
        read.discontinuitySequence = overflow.discontinuitySequence.load();
        if (overflow.writerCount.load() != 0) continue;
        if (overflow.version.load() != version) continue;
        out = read;
        return true;
    }
    return false;
}

bool CaptureAudioCallbackHandoff::overflowHoldsDrops() const {
    return overflow_[0].packetCount.load() > 0 || overflow_[1].packetCount.load() > 0;
}

// Moves drops recorded without the lock into the pending gap runs. The caller must hold the state
// lock, which guards the runs and foldRecords_. It does nothing while a callback is active, so
// those drops wait for a later fold.
void CaptureAudioCallbackHandoff::foldCallbackStateLockDrops() {
    if (activeCallbackCount_.load() != 0) return;
    foldRecords_.clear();
    for (int64_t i = 0; i < dropSlotCount_; ++i) {
        CallbackDropSlot& slot = callbackDropSlots_[static_cast<size_t>(i)];
        if (slot.state.load() != 2) continue;
        CallbackDropRecord record;
        const auto sequence = static_cast<uint64_t>(std::max<int64_t>(slot.sequence.load(), 1));
        record.firstSequence = sequence;
        record.lastSequence = sequence;
        record.packetCount = 1;
        record.frameCount = std::max<int64_t>(slot.frameCount.load(), 0);
        const int64_t host = slot.storedHostTime.load();
        if (host > 0) {
            record.startedAtHostTimeNanoseconds = static_cast<uint64_t>(host - 1);
            record.endedAtHostTimeNanoseconds = static_cast<uint64_t>(host - 1);
        }
        const int64_t sample = slot.storedSampleTime.load();
        if (sample > 0) {
            record.startedAtSampleTime = static_cast<double>(sample - 1);
            record.endedAtSampleTime = *record.startedAtSampleTime + static_cast<double>(record.frameCount);
        }
        const int64_t discontinuity = slot.discontinuitySequence.load();
        if (discontinuity > 0) record.discontinuitySequence = static_cast<uint64_t>(discontinuity);
        // The slot is released only after its fields have been copied; from then on a callback may
        // claim and overwrite it.
        int32_t ready = 2;
        slot.state.compare_exchange_strong(ready, 0);
        foldRecords_.push_back(record);
    }

    // Switch writers to the other half, then read and clear the retired one.
    // A writer that entered the retired half before the switch has left it
    // once its writer count reads 0; later writers go to the other half.
    const int32_t retired = activeOverflow_.load();
    activeOverflow_.store(1 - retired);
    CallbackDropOverflow& overflow = overflow_[retired];
    CallbackDropOverflowSnapshot read;
    // If the read fails, the half is not cleared and keeps its drops. The next fold makes it
    // active again by retiring the other half, and the one after that reads it.
    if (readOverflow(overflow, read)) {
        if (read.packetCount > 0) {
            CallbackDropRecord record;
            record.firstSequence = static_cast<uint64_t>(std::max<int64_t>(read.firstSequence, 1));
            record.lastSequence = static_cast<uint64_t>(std::max<int64_t>(read.lastSequence, 1));
            record.packetCount = read.packetCount;
            record.frameCount = std::max<int64_t>(read.frameCount, 0);
            if (read.missingHostCount == 0) {
                if (read.firstHostTime > 0) record.startedAtHostTimeNanoseconds = static_cast<uint64_t>(read.firstHostTime - 1);
                if (read.lastHostTime > 0) record.endedAtHostTimeNanoseconds = static_cast<uint64_t>(read.lastHostTime - 1);
            }
            if (read.firstSampleTime > 0) record.startedAtSampleTime = static_cast<double>(read.firstSampleTime - 1);
            if (read.lastSampleTime > 0) record.endedAtSampleTime = static_cast<double>(read.lastSampleTime - 1);
            if (read.discontinuitySequence > 0) record.discontinuitySequence = static_cast<uint64_t>(read.discontinuitySequence);
            foldRecords_.push_back(record);
        }
        overflow.packetCount.store(0);
        overflow.frameCount.store(0);
        overflow.firstSequence.store(0);
        overflow.lastSequence.store(0);
        overflow.firstHostTime.store(0);
        overflow.lastHostTime.store(0);
        overflow.firstSampleTime.store(0);
        overflow.lastSampleTime.store(0);
        overflow.missingHostCount.store(0);
        overflow.discontinuitySequence.store(0);
    }

    // Slots were collected by table index, which is not sequence order once the numbers wrap: with
    // 64 slots, 65 sits at index 0, before 64 at index 63. The aggregate came last, whatever its
    // range.
    std::stable_sort(foldRecords_.begin(), foldRecords_.end(),
                     [](const CallbackDropRecord& a, const CallbackDropRecord& b) { return a.firstSequence < b.firstSequence; });
    for (const CallbackDropRecord& record : foldRecords_) {
        PendingGap* target = nullptr;
        for (PendingGap& run : pendingGapRuns_) {
            if (run.isEmpty()) {
                target = &run;
                break;
            }
        }
        // Each record gets a run of its own while there is room; the counts are copied, and the
        // totals in the snapshot are not touched.
        if (target) {
            target->reason = CaptureAudioCallbackGapReason::callbackOverrun;
            target->firstSequence = record.firstSequence;
            target->lastSequence = record.lastSequence;
            target->packetCount = record.packetCount;
            target->frameCount = record.frameCount;
            target->startedAtHostTimeNanoseconds = record.startedAtHostTimeNanoseconds;
            target->endedAtHostTimeNanoseconds = record.endedAtHostTimeNanoseconds;
            target->startedAtSampleTime = record.startedAtSampleTime;
            target->endedAtSampleTime = record.endedAtSampleTime;
            target->discontinuitySequence = record.discontinuitySequence;
            continue;
        }
        PendingGap* latest = nullptr;
        // No run is empty here, so the search needs no test for it and always finds one.
        for (PendingGap& run : pendingGapRuns_) {
            if (!latest || run.lastSequence > latest->lastSequence) latest = &run;
        }
        latest->reason = CaptureAudioCallbackGapReason::callbackOverrun;
        latest->lastSequence = record.lastSequence;
        latest->packetCount += record.packetCount;
        latest->frameCount += record.frameCount;
        latest->endedAtHostTimeNanoseconds = record.endedAtHostTimeNanoseconds;
        if (!latest->startedAtSampleTime) latest->startedAtSampleTime = record.startedAtSampleTime;
        latest->endedAtSampleTime = record.endedAtSampleTime;
        latest->discontinuitySequence = maxOptional(latest->discontinuitySequence, record.discontinuitySequence);
    }
    foldRecords_.clear();
}

// Turns the run into a gap event and resets it, which frees its place in the table. An empty run
// yields nothing.
std::optional<CaptureAudioCallbackGap> CaptureAudioCallbackHandoff::PendingGap::take(double sampleRate) {
    if (packetCount <= 0 || !reason) return std::nullopt;
    CaptureAudioCallbackGap gap;
    gap.reason = *reason;
    gap.droppedPacketCount = packetCount;
    gap.droppedFrameCount = frameCount;
    gap.startedAtHostTimeNanoseconds = startedAtHostTimeNanoseconds;
    gap.endedAtHostTimeNanoseconds = endedAtHostTimeNanoseconds;
    // Sample times are passed on only when a host time is missing at either end, and the sample
    // rate goes with them so that the receiver can convert them into a duration.
    if (!(startedAtHostTimeNanoseconds && endedAtHostTimeNanoseconds)) {
        gap.startedAtSampleTime = startedAtSampleTime;
        gap.endedAtSampleTime = endedAtSampleTime;
        if (startedAtSampleTime) gap.sampleRate = sampleRate;
    }
    gap.discontinuitySequence = discontinuitySequence;
    *this = PendingGap{};
    return gap;
}

CaptureAudioCallbackHandoffSnapshot CaptureAudioCallbackHandoff::snapshotLocked(uint64_t maximumAge) const {
    CaptureAudioCallbackHandoffSnapshot snapshot;
    snapshot.capacity = static_cast<int64_t>(slots_.size());
    // A slot in processing still counts as queued, so a snapshot taken while a packet is being
    // handled includes that packet.
    snapshot.queuedPacketCount = std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.state != SlotState::empty; });
    snapshot.acceptedPacketCount = acceptedPacketCount_;
    // Drops made under the lock and drops made without it are counted in separate totals. A fold
    // moves records but adds nothing to either, so no drop is counted twice.
    snapshot.droppedPacketCount = droppedPacketCount_ + std::max<int64_t>(0, callbackStateLockDropCount_.load());
    snapshot.droppedFrameCount = droppedFrameCount_ + std::max<int64_t>(0, callbackStateLockDropFrameCount_.load());
    snapshot.maximumPreWorkerAgeNanoseconds = maximumAge;
    snapshot.isFenced = fenced_;
    return snapshot;
}

// ---- Owner side ---------------------------------------------------------------

void CaptureAudioCallbackHandoff::fence() {
    int32_t open = 0;
    // Only the first call goes on. The flag is raised before waiting for the lock, so callbacks
    // turn away while fence is still waiting; fenced_ is what the worker reads under the lock.
    if (!fencedFlag_.compare_exchange_strong(open, 1)) return;
    {
        StateLockGuard guard(*stateLock_);
        fenced_ = true;
        foldCallbackStateLockDrops();
    }
    // Gives the worker a token even if nothing is queued, and wakes it from a sleep. With two
    // packets queued and no drops, three tokens yield packet, packet, fence. This call does not
    // wait for the fence event.
    workerWake_.signal();
}

CaptureAudioCallbackHandoffSnapshot CaptureAudioCallbackHandoff::snapshot() {
    StateLockGuard guard(*stateLock_);
    foldCallbackStateLockDrops();
    return snapshotLocked(maximumPreWorkerAgeNanoseconds_);
}

// ---- The worker -----------------------------------------------------------------

CaptureAudioCallbackHandoff::Work CaptureAudioCallbackHandoff::selectWork() {
    Work work;
    StateLockGuard guard(*stateLock_);
    if (activeCallbackCount_.load() != 0) {
        // A callback that is still running could yet record a drop with a low sequence, so nothing
        // is chosen now. The spent token is noted for finishOffer to give back; the second look at
        // the count covers a callback that left before the note was made.
        workerNeedsCallbackCompletionWake_.fetch_add(1);
        if (activeCallbackCount_.load() == 0) workerWake_.signal(workerNeedsCallbackCompletionWake_.exchange(0));
        return work;
    }
    foldCallbackStateLockDrops();
    Slot* slot = nullptr;
    size_t slotIndex = 0;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].state == SlotState::queued && (!slot || slots_[i].sequence < slot->sequence)) {
            slot = &slots_[i];
            slotIndex = i;
        }
    }
    PendingGap* run = nullptr;
    for (PendingGap& candidate : pendingGapRuns_) {
        if (!candidate.isEmpty() && (!run || candidate.firstSequence < run->firstSequence)) run = &candidate;
    }
    // The lower sequence goes first. With packet 5 queued, a gap over 3 and 4 is reported before
    // it and a gap starting at 6 after it.
    if (slot && (!run || run->firstSequence >= slot->sequence)) {
        // The processing state reserves the slot: offer takes only empty slots, so the worker can
        // read its contents without the lock.
        slot->state = SlotState::processing;
        work.kind = Work::Kind::slot;
        work.slot = slotIndex;
        return work;
    }
    if (run) {
        work.gap = run->take(format_.mSampleRate);
        if (work.gap) work.kind = Work::Kind::gap;
        return work;
    }
    // The fence goes last: only once every drop has been reported, also
    // those left in the aggregate half that the last fold did not read.
    if (fenced_ && !emittedFence_) {
        if (overflowHoldsDrops()) {
            workerWake_.signal();  // fold again: the next fold reads the other half
        } else {
            emittedFence_ = true;
            work.kind = Work::Kind::fence;
        }
    }
    return work;
}

// Turns a slot's bytes into interleaved samples with all channels kept, or into one mono channel.
// The vector is emptied but keeps its memory, and a slot without frames gives no samples.
void CaptureAudioCallbackHandoff::decode(const Slot& slot, std::vector<float>& samples) {
    samples.clear();
    const int64_t n = std::max<int64_t>(format_.mChannelsPerFrame, 1);
    const int64_t frames = slot.frameCount;
    if (frames <= 0) return;
    const bool nonInterleaved = isNonInterleaved();
    // A buffer is read only within its own length; samples past it are 0.
    auto sampleOf = [&](int64_t buffer, int64_t index) -> float {
        if (buffer >= slot.bufferCount || index < 0) return 0.0f;
        const int64_t length = slot.bufferLengths[static_cast<size_t>(buffer)];
        // Only whole samples inside the buffer are read: with a length of 10 bytes, indexes 0 and
        // 1 are read and index 2, which would end at byte 12, gives 0.
        if ((index + 1) * 4 > length) return 0.0f;
        float value = 0;
        // Copied rather than read through a float pointer, since a buffer's offset is a sum of
        // byte lengths and need not be a multiple of 4.
        std::memcpy(&value, slot.storage.get() + slot.bufferOffsets[static_cast<size_t>(buffer)] + index * 4, sizeof(value));
        return value;
    };
    if (preserveChannels_) {
        samples.assign(static_cast<size_t>(frames * n), 0.0f);
        for (int64_t c = 0; c < n; ++c) {
            for (int64_t i = 0; i < frames; ++i) {
                const float s = nonInterleaved ? sampleOf(c, i) : sampleOf(0, c + n * i);
                // The output is interleaved for either input layout: in stereo, channel 1 of frame
                // 3 goes to index 1 + 2 * 3 = 7. NaN and infinity become 0.
                samples[static_cast<size_t>(c + n * i)] = std::isfinite(s) ? s : 0.0f;
            }
        }
        return;
    }
    if (nonInterleaved) {
        // A callback may bring fewer buffers than the format has channels. Only those present go
        // into the mono mix, so absent ones do not add silent channels to it.
        const int64_t channels = std::min<int64_t>(slot.bufferCount, n);
        phaseSafeMonoInto(samples, monoScratch_, channels, frames, [&](int64_t c, int64_t f) { return sampleOf(c, f); });
        return;
    }
    phaseSafeMonoInto(samples, monoScratch_, n, frames, [&](int64_t c, int64_t f) { return sampleOf(0, c + n * f); });
}

// Waits for a token, selects work and delivers it, until the fence. Event handlers run on this
// thread without the state lock, so a slow handler delays later events but does not make callbacks
// fail to get the lock.
void CaptureAudioCallbackHandoff::runWorker() {
    long firstSleep = CaptureWakeSemaphore::kPollIntervalNanoseconds;
    uint64_t wakeCallbacksBefore = 0;
    uint64_t previousEnqueuedAt = 0;
    for (;;) {
        workerWake_.wait(firstSleep, wakeCallbacksBefore);
        firstSleep = CaptureWakeSemaphore::kPollIntervalNanoseconds;
        wakeCallbacksBefore = 0;
        Work work = selectWork();
        switch (work.kind) {
            case Work::Kind::none:
                break;
            case Work::Kind::slot: {
                Slot& slot = slots_[work.slot];
                const uint64_t now = uptimeNanoseconds();
                // Guards the unsigned subtraction: an enqueue time not earlier than now gives an
                // age of 0 instead of a huge number.
                const uint64_t age = now > slot.enqueuedAtNanoseconds ? now - slot.enqueuedAtNanoseconds : 0;
                CaptureAudioCallbackPacket packet;
                decode(slot, decodedSamples_);
                packet.samples = std::move(decodedSamples_);
                {
                    StateLockGuard guard(*stateLock_);
                    foldCallbackStateLockDrops();
                    // The stored maximum is updated only after the handler returns, so this
                    // packet's own age is included here by hand.
                    packet.handoffSnapshot = snapshotLocked(std::max(maximumPreWorkerAgeNanoseconds_, age));
                }
                packet.channelCount = preserveChannels_ ? static_cast<int64_t>(format_.mChannelsPerFrame) : 1;
                packet.timing = slot.timing;
                packet.sampleRate = format_.mSampleRate;
                packet.frameCount = slot.frameCount;
                packet.preWorkerAgeNanoseconds = age;
                {
                    // The sample buffer travels into the event and is taken back afterwards, so
                    // its memory can serve the next packet without a new allocation.
                    auto event = CaptureAudioCallbackEvent::packet(std::move(packet));
                    if (onEvent_) onEvent_(event);
                    decodedSamples_ = std::move(event).takeSamples();
                }
                // The next callback is due a period after this one was offered.
                // A callback more than a poll interval ahead of that wakes it.
                const uint64_t handled = uptimeNanoseconds();
                firstSleep = CaptureWakeSemaphore::quietSleepNanoseconds(previousEnqueuedAt, slot.enqueuedAtNanoseconds,
                                                                         slot.frameCount, format_.mSampleRate, handled);
                if (firstSleep > CaptureWakeSemaphore::kPollIntervalNanoseconds) {
                    // firstSleep is the time until the next packet is due plus the margin, so this
                    // comes to the due time minus one poll interval. A callback before that moment
                    // wakes the worker; a later one is found when the sleep ends shortly after.
                    wakeCallbacksBefore = handled + static_cast<uint64_t>(firstSleep) -
                                          CaptureWakeSemaphore::kQuietSleepMarginNanoseconds -
                                          CaptureWakeSemaphore::kPollIntervalNanoseconds;
                }
                previousEnqueuedAt = slot.enqueuedAtNanoseconds;
                StateLockGuard guard(*stateLock_);
                maximumPreWorkerAgeNanoseconds_ = std::max(maximumPreWorkerAgeNanoseconds_, age);
                // Released last, because the timing and frame count are read from the slot up to
                // this point. Once it is empty, the next callback may overwrite it.
                slot.state = SlotState::empty;
                break;
            }
            case Work::Kind::gap:
                if (onEvent_) onEvent_(CaptureAudioCallbackEvent::gap(std::move(*work.gap)));
                break;
            case Work::Kind::fence:
                if (onEvent_) onEvent_(CaptureAudioCallbackEvent::fenced());
                // Leaving the loop ends the worker block, which releases the reference that kept
                // the hand-off alive. No event follows the fence.
                return;
        }
    }
}

}  // namespace CaptureCapability
