#pragma once

// Moves audio out of Core Audio's real-time callback thread without ever
// blocking it.
//
// `offer` (the real-time side) copies the callback's buffers into one of a
// fixed number of preallocated slots or, when it cannot, records the loss
// with atomic operations only: it never allocates, never waits for a lock
// (it only tries the state lock), never logs and makes no system call (its
// wake of the worker is a post that the worker, polling every millisecond
// from just after the next callback is due, picks up; only a callback that
// comes more than a poll interval early wakes the worker at once). A worker block on a serial queue decodes the slots in sequence
// order, turns every loss into a run of dropped callbacks, and delivers
// packets, gaps and, after `fence()`, one final `fenced` event to the
// owner's handler, one at a time, never with the state lock held (so the
// handler may call `snapshot()` or `fence()`). A packet's samples live in
// the worker's own storage, reused for the next packet: a handler that
// keeps them copies them.
//
// Losses made without the lock go to fixed drop slots, or, when a slot is
// still occupied, to an overflow aggregate. The aggregate is double
// buffered: a fold switches writers to the other half before it reads and
// clears the one it retires, so no drop recorded while a fold runs is lost
// from the gap reports.
//
// A hand-off is made through `create` (the worker holds it alive until its
// loop ends), runs until `fence()`, and cannot be restarted. One that is
// never fenced keeps its worker (and its queue) for ever: owners always
// fence.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "capture_capability/CaptureAudioCallbackEvent.h"
#include "CaptureClientCore/model/CaptureAudioCallbackHandoffSnapshot.h"
#include "platform/coreaudio/CoreAudioTypes.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureCapability {

// The lock of a hand-off's non-atomic state. An owner may pass its own so
// that it shares one lock with the hand-off.
class CaptureAudioCallbackStateLocking {
public:
    virtual ~CaptureAudioCallbackStateLocking() = default;
    virtual void lockState() = 0;
    virtual bool tryLockState() = 0;
    virtual void unlockState() = 0;
};

// A non-recursive mutex.
class DefaultCaptureAudioCallbackStateLock final : public CaptureAudioCallbackStateLocking {
public:
    void lockState() override { lock_.lock(); }
    bool tryLockState() override { return lock_.try_lock(); }
    void unlockState() override { lock_.unlock(); }

private:
    std::mutex lock_;
};

// What a hand-off's packets carry: the callback's channels folded to one
// (phase-safe), or every channel, interleaved.
enum class CaptureAudioCallbackChannels { foldToMono, preserve };

// The label of the queue a hand-off makes for its worker.
inline constexpr std::string_view kCaptureAudioCallbackWorkerQueueLabel = "com.kelbrin.capture.audio-callback-worker";

// Folds channels to one, as an average that cannot cancel out when one
// channel is the inverse of another. `sampleAt(c, f)` gives the sample of
// channel c at frame f; non-finite samples count as 0. Empty for a channel
// or frame count below 1.
//
// `phaseSafeMonoInto` writes the fold into `mono` with the working storage
// of `scratch`: a caller that keeps both folds packet after packet without
// allocating once they have grown to the packet size.
struct PhaseSafeMonoScratch {
    std::vector<double> energy;
    std::vector<float> sign;
    std::vector<float> flipped;
};

template <class SampleAt>
void phaseSafeMonoInto(std::vector<float>& mono, PhaseSafeMonoScratch& scratch, int64_t channelCount, int64_t frameCount,
                       SampleAt&& sampleAt) {
    mono.clear();
    if (channelCount < 1 || frameCount < 1) return;
    auto read = [&](int64_t c, int64_t f) {
        const float s = sampleAt(c, f);
        return std::isfinite(s) ? s : 0.0f;
    };
    const auto frames = static_cast<size_t>(frameCount);
    const auto channels = static_cast<float>(channelCount);
    mono.assign(frames, 0.0f);
    std::vector<double>& energy = scratch.energy;
    energy.assign(static_cast<size_t>(channelCount), 0.0);
    for (int64_t c = 0; c < channelCount; ++c) {
        double e = 0;
        for (size_t f = 0; f < frames; ++f) {
            const float s = read(c, static_cast<int64_t>(f));
            mono[f] += s / channels;
            e += static_cast<double>(s) * static_cast<double>(s);
        }
        energy[static_cast<size_t>(c)] = e;
    }
    if (channelCount == 1) return;
    int64_t loudest = 0;
    for (int64_t c = 1; c < channelCount; ++c) {
        if (energy[static_cast<size_t>(c)] > energy[static_cast<size_t>(loudest)]) loudest = c;
    }
    const double loudestEnergy = energy[static_cast<size_t>(loudest)];
    if (loudestEnergy == 0) return;
    double mixEnergy = 0;
    for (size_t f = 0; f < frames; ++f) mixEnergy += static_cast<double>(mono[f]) * static_cast<double>(mono[f]);
    if (!(mixEnergy < 0.0625 * loudestEnergy)) return;
    // Phase cancellation: flip every channel that runs against the loudest one.
    std::vector<float>& sign = scratch.sign;
    sign.assign(static_cast<size_t>(channelCount), 1.0f);
    for (int64_t c = 0; c < channelCount; ++c) {
        if (c == loudest) continue;
        double correlation = 0;
        for (size_t f = 0; f < frames; ++f) {
            correlation += static_cast<double>(read(loudest, static_cast<int64_t>(f))) *
                           static_cast<double>(read(c, static_cast<int64_t>(f)));
        }
        if (correlation < 0) sign[static_cast<size_t>(c)] = -1.0f;
    }
    std::vector<float>& out = scratch.flipped;
    out.assign(frames, 0.0f);
    for (int64_t c = 0; c < channelCount; ++c) {
        for (size_t f = 0; f < frames; ++f) {
            out[f] += (read(c, static_cast<int64_t>(f)) * sign[static_cast<size_t>(c)]) / channels;
        }
    }
    mono.swap(out);
}

template <class SampleAt>
std::vector<float> phaseSafeMono(int64_t channelCount, int64_t frameCount, SampleAt&& sampleAt) {
    std::vector<float> mono;
    PhaseSafeMonoScratch scratch;
    phaseSafeMonoInto(mono, scratch, channelCount, frameCount, std::forward<SampleAt>(sampleAt));
    return mono;
}

// The worker's wake: a counting semaphore on a futex.
//
// `post` is the real-time side's signal: one atomic add and no system call.
// Waking a sleeping thread costs a system call and an inter-processor
// interrupt (microseconds), more than the whole rest of an offer, so the
// real-time thread never does it: the waiting worker looks at the count
// again at least every poll interval (1 ms, a tenth of a typical callback
// period). `signal` (the owner's fence, the worker's own wakes) also wakes
// a sleeping waiter at once.
//
// A wait may begin with a longer first sleep (`firstSleepNanoseconds`),
// which the worker takes right after a packet when the next callback is not
// due before then: callbacks come once a period, so polling through the
// quiet part of it would only cost wakes (each a context switch). No count
// is lost by it; a signal still ends the sleep at once, and so does the
// post of a callback that comes early (`postCallback` before
// `wakeCallbacksBefore`): a driver running device cycles faster than their
// period (a test, the meeting simulation) is not slowed to it, and only such
// an early callback makes the one system call of waking the worker.
class CaptureWakeSemaphore {
public:
    static constexpr long kPollIntervalNanoseconds = 1'000'000;
    // The longest quiet first sleep.
    static constexpr long kMaximumQuietSleepNanoseconds = 50'000'000;
    // How far past its due time the quiet sleep looks for the next callback.
    static constexpr long kQuietSleepMarginNanoseconds = 250'000;

    // `longestFirstSleepNanoseconds` bounds a wait's first sleep (the
    // hand-off keeps the default); a test that must post while the worker
    // is surely still in its quiet sleep gives a longer one.
    explicit CaptureWakeSemaphore(long longestFirstSleepNanoseconds = kMaximumQuietSleepNanoseconds +
                                                                      kQuietSleepMarginNanoseconds)
        : longestFirstSleepNanoseconds_(std::max(longestFirstSleepNanoseconds, kPollIntervalNanoseconds)) {}

    void post(int32_t count = 1);
    // The post of a callback made at `now` (uptime nanoseconds).
    void postCallback(uint64_t now);
    void signal(int32_t count = 1);
    void wait(long firstSleepNanoseconds = kPollIntervalNanoseconds, uint64_t wakeCallbacksBefore = 0);
    // Early callbacks that woke the worker out of a quiet sleep.
    int64_t earlyCallbackWakes() const { return earlyCallbackWakes_.load(); }
    // Whether a waiter is asleep (or about to be).
    bool hasWaiter() const { return waiters_.load() > 0; }

    // The first sleep after a packet of `frames` at `sampleRate` offered at
    // `lastEnqueuedAt` (uptime nanoseconds; the one before it at
    // `previousEnqueuedAt`, 0 for none), at `now`: until the margin past the
    // next callback's due time (a period after the last, the period at most
    // kMaximumQuietSleepNanoseconds), polling from there. The poll interval
    // when the next callback is due within one, and unless the last two
    // came a period apart (within a poll interval): the first packet, or
    // callbacks driven faster than their period (a test running device
    // cycles back to back) are polled for as they come.
    static long quietSleepNanoseconds(uint64_t previousEnqueuedAt, uint64_t lastEnqueuedAt, int64_t frames,
                                      double sampleRate, uint64_t now);

private:
    const long longestFirstSleepNanoseconds_;
    std::atomic<int32_t> count_{0};
    std::atomic<int32_t> waiters_{0};
    std::atomic<uint64_t> wakeCallbacksBefore_{0};  // 0: not in a quiet sleep
    std::atomic<int64_t> earlyCallbackWakes_{0};
};

class CaptureAudioCallbackHandoff final : public std::enable_shared_from_this<CaptureAudioCallbackHandoff> {
public:
    using EventHandler = std::function<void(const CaptureAudioCallbackEvent&)>;
    using DiscontinuityProvider = std::function<uint64_t()>;

    // How a hand-off is built; taken by `create`, which may allocate (the
    // slots, the queue, the lock). Of it the real-time side only tries the
    // lock and calls `onDiscontinuity`.
    struct Configuration {
        // Preallocated slots, and the bytes each holds.
        int64_t capacity = 0;
        int64_t maximumPacketBytes = 0;
        CaptureAudioCallbackChannels channels = CaptureAudioCallbackChannels::foldToMono;
        // Without a queue the hand-off makes a serial one labelled
        // "com.kelbrin.capture.audio-callback-worker"; without a lock, a
        // DefaultCaptureAudioCallbackStateLock.
        std::shared_ptr<CaptureFoundation::SerialQueue> workerQueue;
        std::shared_ptr<CaptureAudioCallbackStateLocking> stateLock;
        // Called on the real-time thread: it must itself be real-time safe.
        DiscontinuityProvider onDiscontinuity;
    };

    // Throws CaptureCapabilityError.invalidAudioFormat("callback handoff
    // requires 32-bit floating-point linear PCM") unless the capacity and
    // the packet size are above 0 and the format is 32-bit float linear PCM
    // with at least one channel. The worker is running when this returns;
    // `onEvent` is called on it.
    static std::shared_ptr<CaptureAudioCallbackHandoff> create(const CapturePlatform::AudioStreamBasicDescription& format,
                                                               Configuration configuration, EventHandler onEvent);

    ~CaptureAudioCallbackHandoff();
    CaptureAudioCallbackHandoff(const CaptureAudioCallbackHandoff&) = delete;
    CaptureAudioCallbackHandoff& operator=(const CaptureAudioCallbackHandoff&) = delete;

    // The real-time side, once per callback; reads the buffer list only
    // during the call.
    CaptureAudioCallbackOfferResult offer(const CapturePlatform::AudioBufferList* bufferList,
                                          const CaptureAudioCallbackTiming& timing);

    // Stops accepting callbacks; idempotent. Not on the real-time thread.
    void fence();

    // The counters now. Not on the real-time thread (it waits for the lock).
    CaptureAudioCallbackHandoffSnapshot snapshot();

    const CapturePlatform::AudioStreamBasicDescription& format() const { return format_; }
    int64_t capacity() const { return static_cast<int64_t>(slots_.size()); }
    // Drop slots and runs: max(capacity, 4) × 16.
    int64_t dropSlotCount() const { return dropSlotCount_; }

private:
    enum class SlotState { empty, queued, processing };

    struct Slot {
        std::unique_ptr<std::byte[]> storage;
        int64_t capacity = 0;
        SlotState state = SlotState::empty;
        uint64_t sequence = 0;
        int64_t bufferCount = 0;
        std::vector<int64_t> bufferOffsets;
        std::vector<int64_t> bufferLengths;
        int64_t frameCount = 0;
        CaptureAudioCallbackTiming timing;
        uint64_t enqueuedAtNanoseconds = 0;
    };

    struct CallbackDropSlot {
        std::atomic<int32_t> state{0};  // 0 free, 1 being written, 2 ready to fold
        std::atomic<int64_t> sequence{0};
        std::atomic<int64_t> frameCount{0};
        std::atomic<int64_t> storedHostTime{0};
        std::atomic<int64_t> storedSampleTime{0};
        std::atomic<int64_t> discontinuitySequence{0};
    };

    // One half of the overflow aggregate.
    struct CallbackDropOverflow {
        std::atomic<int32_t> writerCount{0};
        std::atomic<int64_t> version{0};
        std::atomic<int64_t> packetCount{0};
        std::atomic<int64_t> frameCount{0};
        std::atomic<int64_t> firstSequence{0};
        std::atomic<int64_t> lastSequence{0};
        std::atomic<int64_t> firstHostTime{0};
        std::atomic<int64_t> lastHostTime{0};
        std::atomic<int64_t> firstSampleTime{0};
        std::atomic<int64_t> lastSampleTime{0};
        std::atomic<int64_t> missingHostCount{0};
        std::atomic<int64_t> discontinuitySequence{0};
    };

    struct CallbackDropOverflowSnapshot {
        int64_t packetCount = 0;
        int64_t frameCount = 0;
        int64_t firstSequence = 0;
        int64_t lastSequence = 0;
        int64_t firstHostTime = 0;
        int64_t lastHostTime = 0;
        int64_t firstSampleTime = 0;
        int64_t lastSampleTime = 0;
        int64_t missingHostCount = 0;
        int64_t discontinuitySequence = 0;
    };

    struct PendingGap {
        std::optional<CaptureAudioCallbackGapReason> reason;
        uint64_t firstSequence = 0;
        uint64_t lastSequence = 0;
        int64_t packetCount = 0;
        int64_t frameCount = 0;
        std::optional<uint64_t> startedAtHostTimeNanoseconds;
        std::optional<uint64_t> endedAtHostTimeNanoseconds;
        std::optional<double> startedAtSampleTime;
        std::optional<double> endedAtSampleTime;
        std::optional<uint64_t> discontinuitySequence;

        bool isEmpty() const { return packetCount <= 0; }
        std::optional<CaptureAudioCallbackGap> take(double sampleRate);
    };

    struct CallbackDropRecord {
        uint64_t firstSequence = 0;
        uint64_t lastSequence = 0;
        int64_t packetCount = 0;
        int64_t frameCount = 0;
        std::optional<uint64_t> startedAtHostTimeNanoseconds;
        std::optional<uint64_t> endedAtHostTimeNanoseconds;
        std::optional<double> startedAtSampleTime;
        std::optional<double> endedAtSampleTime;
        std::optional<uint64_t> discontinuitySequence;
    };

    struct Work {
        enum class Kind { none, slot, gap, fence } kind = Kind::none;
        size_t slot = 0;
        std::optional<CaptureAudioCallbackGap> gap;
    };

    CaptureAudioCallbackHandoff(const CapturePlatform::AudioStreamBasicDescription& format,
                                Configuration configuration, EventHandler onEvent);

    bool isNonInterleaved() const;
    void finishOffer();
    void recordDropWithoutLock(int64_t sequence, int64_t frameCount, const CaptureAudioCallbackTiming& timing,
                               int64_t discontinuity);
    void addToOverflow(CallbackDropOverflow& overflow, int64_t storedSequence, int64_t frameCount, int64_t storedHostTime,
                       int64_t storedSampleTime, int64_t storedDiscontinuity);
    // The state lock is held by the callers of the members below.
    void recordDropUnderLock(CaptureAudioCallbackGapReason reason, uint64_t sequence, int64_t frameCount,
                             const CaptureAudioCallbackTiming& timing, std::optional<uint64_t> discontinuity);
    void extend(PendingGap& run, uint64_t sequence, int64_t frameCount, const CaptureAudioCallbackTiming& timing,
                std::optional<uint64_t> discontinuity);
    void foldCallbackStateLockDrops();
    bool readOverflow(CallbackDropOverflow& overflow, CallbackDropOverflowSnapshot& out) const;
    bool overflowHoldsDrops() const;
    CaptureAudioCallbackHandoffSnapshot snapshotLocked(uint64_t maximumAge) const;
    Work selectWork();
    // Decodes into `samples` (emptied first; its storage reused).
    void decode(const Slot& slot, std::vector<float>& samples);
    void runWorker();

    const CapturePlatform::AudioStreamBasicDescription format_;
    std::vector<Slot> slots_;
    const std::shared_ptr<CaptureAudioCallbackStateLocking> stateLock_;
    std::shared_ptr<CaptureFoundation::SerialQueue> workerQueue_;
    const EventHandler onEvent_;
    const DiscontinuityProvider onDiscontinuity_;
    const bool preserveChannels_;
    const int64_t dropSlotCount_;
    const int64_t bufferTableLength_;
    const int64_t slotCapacity_;
    // The worker's decode storage, handed out with each packet and taken
    // back once the handler has returned.
    std::vector<float> decodedSamples_;
    PhaseSafeMonoScratch monoScratch_;

    // What every offer touches, on one cache line of its own.
    alignas(64) CaptureWakeSemaphore workerWake_;
    std::atomic<int64_t> issuedSequence_{0};
    std::atomic<int32_t> activeCallbackCount_{0};
    std::atomic<int32_t> fencedFlag_{0};
    // Wakes the worker spent on finding an offer in progress, owed back by
    // the offer that brings the active count to 0 (or by the worker itself
    // when that offer ended while it was checking). A count, not a flag: the
    // worker may find the same offer in progress on several wakes, and each
    // of them must come back, or work would be left without a wake.
    std::atomic<int32_t> workerNeedsCallbackCompletionWake_{0};
    alignas(64) std::unique_ptr<CallbackDropSlot[]> callbackDropSlots_;
    std::atomic<int64_t> callbackStateLockDropCount_{0};
    std::atomic<int64_t> callbackStateLockDropFrameCount_{0};
    CallbackDropOverflow overflow_[2];
    std::atomic<int32_t> activeOverflow_{0};

    // Guarded by the state lock.
    int64_t acceptedPacketCount_ = 0;
    int64_t droppedPacketCount_ = 0;
    int64_t droppedFrameCount_ = 0;
    uint64_t maximumPreWorkerAgeNanoseconds_ = 0;
    std::vector<PendingGap> pendingGapRuns_;
    std::vector<CallbackDropRecord> foldRecords_;
    bool fenced_ = false;
    bool emittedFence_ = false;
};

}  // namespace CaptureCapability
