/*
 * Checks the path of audio buffers from a callback to a handler on a worker. An offer is answered
 * at once as accepted, dropped for a reason, or fenced; the worker then delivers accepted buffers
 * as packets, dropped ones as gaps, and one fence event at the end. A typical test offers buffers,
 * calls fence(), waits for that last event in an EventCollector and only then compares the events
 * and the snapshot counters. Further tests cover the mono fold, the lifetime of the worker queue
 * and how long the worker sleeps between callbacks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "capture_capability/CaptureAudioCallbackHandoff.h"
#include "tests/capture_capability/HandoffTestSupport.h"
#include "tests/support/OpenOnceGate.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "foundation/async/SerialQueue.h"

using namespace CaptureCapability;
using namespace CapturePlatform;

namespace {

// Collects what the worker delivers; can hold the worker inside the handler.
class EventCollector {
public:
    // Runs on the worker. The event is stored before the handler blocks, so a test can already see
    // the packet that is being held. The wait gives up the mutex, which lets the test thread use
    // the other methods meanwhile.
    void operator()(CaptureAudioCallbackEvent event) {
        std::unique_lock lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
        if (holdNextPacket_ && events_.back().packetValue()) {
            // Disarmed at once, so one call to holdNextPacket() holds one packet and the ones
            // after it pass through.
            holdNextPacket_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
    }
    // Has to be called before the offer whose packet is to be held. Gaps and the fence do not
    // trigger the hold.
    void holdNextPacket() {
        std::lock_guard lock(mutex_);
        holdNextPacket_ = true;
    }
    // Returns false after 20 seconds, so a hand-off that delivers nothing fails the test instead
    // of hanging it.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
    }
    // Until this is called the worker stays inside the handler and nothing further is delivered.
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Looks only at the newest event and so relies on the fence being the last one. If something
    // were delivered after it, the wait could run out.
    bool waitForFence() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return !events_.empty() && events_.back().isFenced(); });
    }
    // Counts events of every kind, gaps and the fence as well as packets.
    bool waitForCount(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    }
    // Returns a copy, so the caller can go through it without the mutex while the worker may still
    // add events.
    std::vector<CaptureAudioCallbackEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CaptureAudioCallbackEvent> events_;
    bool holdNextPacket_ = false;
    bool held_ = false;
};

using CaptureCapabilityTestSupport::TestStateLock;

// Interleaved stereo floats take 8 bytes a frame, so the 4096 bytes used in many tests are 512
// frames.
const AudioStreamBasicDescription kStereo = makeLinearPCMDescription(48000, 2, 32, true, true);
// With one buffer per channel a frame takes 4 bytes in each buffer, so two buffers of 2048 bytes
// are also 512 frames.
const AudioStreamBasicDescription kStereoPlanar = makeLinearPCMDescription(48000, 2, 32, true, false);

// One callback's buffers: interleaved frames of `channels`, or one buffer
// per channel.
struct Callback {
    // Fills the whole floats only. For a size such as 4097 bytes that is 1024 samples, and the odd
    // byte at the end is not written.
    Callback(UInt32 buffers, UInt32 bytesPerBuffer, float value = 0.25f) : storage(buffers, bytesPerBuffer) {
        for (UInt32 b = 0; b < buffers; ++b) {
            auto* samples = static_cast<float*>(storage.buffer(b).mData);
            for (UInt32 i = 0; i < bytesPerBuffer / 4; ++i) samples[i] = value;
        }
    }
    const AudioBufferList* list() const { return storage.list(); }
    // Owns the memory behind list(), so that pointer is good only while the Callback exists.
    AudioBufferListStorage storage;
};

CaptureAudioCallbackTiming timingAt(uint64_t host, double sample) { return CaptureAudioCallbackTiming{host, sample}; }

// Copies the gaps in delivery order, so index i is the i-th gap the handler was given.
std::vector<CaptureAudioCallbackGap> gapsOf(const std::vector<CaptureAudioCallbackEvent>& events) {
    std::vector<CaptureAudioCallbackGap> gaps;
    for (const auto& e : events) {
        if (e.gapValue()) gaps.push_back(*e.gapValue());
    }
    return gaps;
}

std::vector<CaptureAudioCallbackPacket> packetsOf(const std::vector<CaptureAudioCallbackEvent>& events) {
    std::vector<CaptureAudioCallbackPacket> packets;
    for (const auto& e : events) {
        if (e.packetValue()) packets.push_back(*e.packetValue());
    }
    return packets;
}

}  // namespace

// Each row breaks a requirement of create(), and all of them are expected to give the same error
// text, including the two whose format is fine but whose capacity or packet size is 0.
TEST(CaptureAudioCallbackHandoffTest, RefusesFormatsItCannotCarry) {
    auto int16 = makeLinearPCMDescription(48000, 2, 16, false, true);
    auto noFloatFlag = kStereo;
    // Only the flag is removed and the samples stay 32 bits wide, so this row fails if create()
    // looks at the width alone.
    noFloatFlag.mFormatFlags &= ~kAudioFormatFlagIsFloat;
    auto notPCM = kStereo;
    notPCM.mFormatID = fourCharCode("aac ");
    auto noChannels = kStereo;
    noChannels.mChannelsPerFrame = 0;
    struct Case {
        const char* what;
        AudioStreamBasicDescription format;
        int64_t capacity;
        int64_t bytes;
    };
    const Case cases[] = {
        {"16-bit integer", int16, 8, 4096},    {"no float flag", noFloatFlag, 8, 4096},
        {"not linear PCM", notPCM, 8, 4096},   {"no channels", noChannels, 8, 4096},
        {"no slots", kStereo, 0, 4096},        {"no packet bytes", kStereo, 8, 0},
    };
    for (const auto& c : cases) {
        try {
            CaptureAudioCallbackHandoff::create(c.format, {.capacity = c.capacity, .maximumPacketBytes = c.bytes},
                                                [](CaptureAudioCallbackEvent) {});
            // Reached only when create() returned without throwing.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const CaptureCapabilityError& error) {
            EXPECT_EQ(error, CaptureCapabilityError::invalidAudioFormat(
                                 "callback handoff requires 32-bit floating-point linear PCM"))
                << c.what;
            EXPECT_EQ(error.description(),
                      "Invalid Core Audio PCM format: callback handoff requires 32-bit floating-point linear PCM");
        }
    }
}

TEST(CaptureAudioCallbackHandoffTest, DeliversMonoPacketsWithTimingAndSnapshot) {
    EventCollector collector;
    // The collector holds a mutex and cannot be copied, so the hand-off is given a reference to
    // it. It is declared first and therefore outlives the local handle to the hand-off.
    auto handoff = CaptureAudioCallbackHandoff::create(
        kStereo, {.capacity = 8, .maximumPacketBytes = 4096, .stateLock = std::make_shared<TestStateLock>()},
        std::ref(collector));
    EXPECT_EQ(handoff->dropSlotCount(), 128);
    // 512 frames of 8 bytes are 4096 bytes, exactly the configured maximum.
    Callback callback(1, 512 * 8, 0.5f);
    EXPECT_EQ(handoff->offer(callback.list(), timingAt(1000, 0)), CaptureAudioCallbackOfferResult::accepted);
    handoff->fence();
    // The fence comes after all accepted work, so once it is seen the list of events is complete.
    ASSERT_TRUE(collector.waitForFence());
    auto events = collector.events();
    ASSERT_EQ(events.size(), 2u);
    const auto& packet = *events[0].packetValue();
    EXPECT_EQ(packet.frameCount, 512);
    // No channel mode was given, and the default folds to mono. Two channels of 0.5 average to
    // 0.5, so the samples keep their value.
    EXPECT_EQ(packet.channelCount, 1);
    EXPECT_EQ(packet.samples, std::vector<float>(512, 0.5f));
    EXPECT_EQ(packet.timing, timingAt(1000, 0));
    EXPECT_EQ(packet.sampleRate, 48000);
    EXPECT_FALSE(packet.echoCancellationVerified);
    EXPECT_FALSE(packet.echoCancellationRefusal);
    ASSERT_TRUE(packet.handoffSnapshot);
    EXPECT_EQ(packet.handoffSnapshot->capacity, 8);
    EXPECT_EQ(packet.handoffSnapshot->queuedPacketCount, 1);  // the packet being delivered
    EXPECT_EQ(packet.handoffSnapshot->acceptedPacketCount, 1);
    // The snapshot inside a packet already includes the age of that packet. As it is the only one,
    // the final maximum checked below equals its age.
    EXPECT_GE(packet.handoffSnapshot->maximumPreWorkerAgeNanoseconds, packet.preWorkerAgeNanoseconds);
    EXPECT_TRUE(events[1].isFenced());
    auto after = handoff->snapshot();
    EXPECT_TRUE(after.isFenced);
    // A packet counts as queued while its handler runs; by the time the fence has been delivered
    // it no longer does.
    EXPECT_EQ(after.queuedPacketCount, 0);
    EXPECT_EQ(after.maximumPreWorkerAgeNanoseconds, packet.preWorkerAgeNanoseconds);
    EXPECT_EQ(handoff->offer(callback.list(), timingAt(2000, 512)), CaptureAudioCallbackOfferResult::fenced);
}

TEST(CaptureAudioCallbackHandoffTest, PreservedChannelsAreDeliveredInterleaved) {
    struct Case {
        const char* what;
        AudioStreamBasicDescription format;
        bool planar;
    };
    const Case cases[] = {{"interleaved", kStereo, false}, {"one buffer per channel", kStereoPlanar, true}};
    for (const auto& c : cases) {
        EventCollector collector;
        auto handoff = CaptureAudioCallbackHandoff::create(c.format,
                                                           {.capacity = 8,
                                                            .maximumPacketBytes = 4096,
                                                            .channels = CaptureAudioCallbackChannels::preserve,
                                                            .stateLock = std::make_shared<TestStateLock>()},
                                                           std::ref(collector));
        // Four frames either way: two buffers of 4 floats, or one buffer of 8.
        AudioBufferListStorage storage(c.planar ? 2 : 1, c.planar ? 16 : 32);
        // Frames of (left, right) = (f, -f - 10).
        for (int f = 0; f < 4; ++f) {
            if (c.planar) {
                static_cast<float*>(storage.buffer(0).mData)[f] = static_cast<float>(f);
                static_cast<float*>(storage.buffer(1).mData)[f] = static_cast<float>(-f - 10);
            } else {
                static_cast<float*>(storage.buffer(0).mData)[2 * f] = static_cast<float>(f);
                static_cast<float*>(storage.buffer(0).mData)[2 * f + 1] = static_cast<float>(-f - 10);
            }
        }
        // A sample that is not a number must come out as 0 in the preserved channels too. A NaN
        // passed on would fail the comparison below, since it does not equal anything.
        static_cast<float*>(storage.buffer(0).mData)[0] = NAN;
        handoff->offer(storage.list(), {});
        handoff->fence();
        ASSERT_TRUE(collector.waitForFence());
        auto packets = packetsOf(collector.events());
        ASSERT_EQ(packets.size(), 1u) << c.what;
        EXPECT_EQ(packets[0].channelCount, 2);
        EXPECT_EQ(packets[0].frameCount, 4);
        // Both layouts must give the same left, right order. Frame 1 holds 1 and -1 - 10 = -11, so
        // swapped or unmixed channels would show.
        EXPECT_EQ(packets[0].samples, (std::vector<float>{0, -10, 1, -11, 2, -12, 3, -13})) << c.what;
    }
}

// The limit applies to the bytes of all buffers together, and the number of buffers has to fit the
// format as well. A refused offer must still report its frames, so that the length of the lost
// audio is known.
TEST(CaptureAudioCallbackHandoffTest, PacketSizeLimits) {
    struct Case {
        const char* what;
        AudioStreamBasicDescription format;
        UInt32 buffers;
        UInt32 bytesPerBuffer;
        CaptureAudioCallbackOfferResult result;
        int64_t frames;
    };
    // Two planar buffers of 2048 bytes just reach 4096. Three of 1024 bytes total only 3072 but
    // are one buffer too many for two channels. Frames come from a single buffer with the
    // remainder cut off: 4097 / 8 gives 512, 1024 / 4 gives 256 and 64 / 8 gives 8.
    const Case cases[] = {
        {"exactly the maximum", kStereo, 1, 4096, CaptureAudioCallbackOfferResult::accepted, 512},
        {"one byte more", kStereo, 1, 4097, CaptureAudioCallbackOfferResult::packetTooLarge, 512},
        {"two planar buffers", kStereoPlanar, 2, 2048, CaptureAudioCallbackOfferResult::accepted, 512},
        {"three planar buffers", kStereoPlanar, 3, 1024, CaptureAudioCallbackOfferResult::packetTooLarge, 256},
        {"two interleaved buffers", kStereo, 2, 64, CaptureAudioCallbackOfferResult::packetTooLarge, 8},
    };
    for (const auto& c : cases) {
        EventCollector collector;
        auto handoff = CaptureAudioCallbackHandoff::create(
            c.format, {.capacity = 8, .maximumPacketBytes = 4096, .stateLock = std::make_shared<TestStateLock>()},
            std::ref(collector));
        Callback callback(c.buffers, c.bytesPerBuffer);
        EXPECT_EQ(handoff->offer(callback.list(), timingAt(5, 100)), c.result) << c.what;
        handoff->fence();
        ASSERT_TRUE(collector.waitForFence());
        auto events = collector.events();
        ASSERT_EQ(events.size(), 2u) << c.what;
        if (c.result == CaptureAudioCallbackOfferResult::accepted) {
            EXPECT_EQ(events[0].packetValue()->frameCount, c.frames) << c.what;
        } else {
            // With a single drop the gap starts and ends at the same host time. The fields not set
            // here keep their defaults, and the equality check covers those too.
            CaptureAudioCallbackGap expected;
            expected.reason = CaptureAudioCallbackGapReason::packetTooLarge;
            expected.droppedPacketCount = 1;
            expected.droppedFrameCount = c.frames;
            expected.startedAtHostTimeNanoseconds = 5;
            expected.endedAtHostTimeNanoseconds = 5;
            ASSERT_TRUE(events[0].gapValue()) << c.what;
            EXPECT_EQ(*events[0].gapValue(), expected) << c.what;
            EXPECT_EQ(handoff->snapshot().droppedPacketCount, 1);
            EXPECT_EQ(handoff->snapshot().droppedFrameCount, c.frames);
        }
    }
}

// A ring of 8 is filled behind a blocked handler. The lost callbacks have to arrive as a single
// gap, placed after the packets that were accepted before them and ahead of the one accepted
// later.
TEST(CaptureAudioCallbackHandoffTest, StalledHandlerGivesQueuedPacketsThenOneOverflowGap) {
    EventCollector collector;
    // fetch_add returns the old value, so the five drops receive 40, 41, 42, 43 and 44. Accepted
    // offers do not ask for a number.
    std::atomic<uint64_t> discontinuity{40};
    auto handoff = CaptureAudioCallbackHandoff::create(kStereo,
                                                       {.capacity = 8,
                                                        .maximumPacketBytes = 4096,
                                                        .stateLock = std::make_shared<TestStateLock>(),
                                                        .onDiscontinuity = [&] { return discontinuity.fetch_add(1); }},
                                                       std::ref(collector));
    Callback callback(1, 4096);
    collector.holdNextPacket();
    ASSERT_EQ(handoff->offer(callback.list(), timingAt(1000, 0)), CaptureAudioCallbackOfferResult::accepted);
    // From here on the first packet is known to be in the handler, where it still occupies one of
    // the 8 slots.
    ASSERT_TRUE(collector.waitUntilHeld());
    std::vector<CaptureAudioCallbackOfferResult> results;
    for (int i = 1; i <= 12; ++i) {
        results.push_back(handoff->offer(callback.list(), timingAt(1000 + i, 512.0 * i)));
    }
    // One slot is in use, so offers 1 to 7 fill the ring and offers 8 to 12 find it full.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], CaptureAudioCallbackOfferResult::accepted) << i;
    for (int i = 7; i < 12; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], CaptureAudioCallbackOfferResult::overflow) << i;
    // Taken while the handler is blocked, which shows that a snapshot does not have to wait for
    // the handler.
    auto stalled = handoff->snapshot();
    EXPECT_EQ(stalled.queuedPacketCount, 8);  // one processing, seven queued
    EXPECT_EQ(stalled.acceptedPacketCount, 8);
    EXPECT_EQ(stalled.droppedPacketCount, 5);
    EXPECT_EQ(stalled.droppedFrameCount, 5 * 512);
    collector.release();
    // Eight packets and the gap. Waiting for all nine means the ring is empty and the gap already
    // delivered before the next offer is made.
    ASSERT_TRUE(collector.waitForCount(9));
    // A later callback is delivered after the gap.
    ASSERT_EQ(handoff->offer(callback.list(), timingAt(2000, 512.0 * 13)), CaptureAudioCallbackOfferResult::accepted);
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    auto events = collector.events();
    // Eight packets, the gap, the later packet and the fence.
    ASSERT_EQ(events.size(), 11u);
    for (size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(events[i].packetValue()) << i;
        EXPECT_EQ(events[i].packetValue()->timing.sampleTime, 512.0 * static_cast<double>(i));
    }
    CaptureAudioCallbackGap expected;
    expected.reason = CaptureAudioCallbackGapReason::ringOverflow;
    expected.droppedPacketCount = 5;
    expected.droppedFrameCount = 5 * 512;
    // The run covers offers 8 to 12, whose host times are 1000 + 8 and 1000 + 12.
    expected.startedAtHostTimeNanoseconds = 1008;
    expected.endedAtHostTimeNanoseconds = 1012;
    // The gap carries the number given to the last of its five drops, not the first.
    expected.discontinuitySequence = 44;
    ASSERT_TRUE(events[8].gapValue());
    EXPECT_EQ(*events[8].gapValue(), expected);
    ASSERT_TRUE(events[9].packetValue());
    EXPECT_EQ(events[9].packetValue()->timing.hostTimeNanoseconds, 2000u);
    EXPECT_TRUE(events[10].isFenced());
}

// A callback must not wait for the state lock. The test thread holds it here, so each offer has to
// return with its drop recorded elsewhere, and the worker reports the drop afterwards.
TEST(CaptureAudioCallbackHandoffTest, BusyLockDropsAreCallbackOverruns) {
    auto lock = std::make_shared<TestStateLock>();
    EventCollector collector;
    auto handoff = CaptureAudioCallbackHandoff::create(
        kStereo, {.capacity = 8, .maximumPacketBytes = 4096, .stateLock = lock}, std::ref(collector));
    Callback callback(1, 4096);
    lock->setPatient(false);
    lock->lockState();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(handoff->offer(callback.list(), timingAt(100 + i, 512.0 * i)), CaptureAudioCallbackOfferResult::callbackOverrun);
    }
    lock->unlockState();
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    auto gaps = gapsOf(collector.events());
    // Unlike overflow drops in a row, these three are not merged: each is delivered as a gap of
    // its own with its own host time.
    ASSERT_EQ(gaps.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        CaptureAudioCallbackGap expected;
        expected.reason = CaptureAudioCallbackGapReason::callbackOverrun;
        expected.droppedPacketCount = 1;
        expected.droppedFrameCount = 512;
        expected.startedAtHostTimeNanoseconds = 100 + i;
        expected.endedAtHostTimeNanoseconds = 100 + i;
        EXPECT_EQ(gaps[i], expected) << i;
    }
    auto snapshot = handoff->snapshot();
    EXPECT_EQ(snapshot.droppedPacketCount, 3);
    EXPECT_EQ(snapshot.droppedFrameCount, 3 * 512);
    EXPECT_EQ(snapshot.acceptedPacketCount, 0);
}

// Sample times are a fallback for placing a gap when a host time is missing. Two oversized offers
// in a row form one gap that starts with the timing of the first and ends with that of the second.
TEST(CaptureAudioCallbackHandoffTest, GapsWithoutHostTimesCarrySampleTimes) {
    struct Case {
        const char* what;
        CaptureAudioCallbackTiming first;
        CaptureAudioCallbackTiming second;
        std::optional<double> start;
        std::optional<double> end;
        std::optional<double> rate;
    };
    // The end is the sample time just past the last dropped frame: 1536 + 512 = 2048. With both
    // host times present, none of the three sample fields is filled. The rate is expected only
    // when both a start and an end are known, so the last row has an end but no rate.
    const Case cases[] = {
        {"both host times", {10, 0}, {11, 512}, std::nullopt, std::nullopt, std::nullopt},
        {"first without host time", {std::nullopt, 1024}, {12, 1536}, 1024.0, 2048.0, 48000.0},
        {"no sample time at the start", {std::nullopt, std::nullopt}, {12, 1536}, std::nullopt, 2048.0, std::nullopt},
    };
    for (const auto& c : cases) {
        EventCollector collector;
        auto handoff = CaptureAudioCallbackHandoff::create(
            kStereo, {.capacity = 8, .maximumPacketBytes = 4096, .stateLock = std::make_shared<TestStateLock>()},
            std::ref(collector));
        // 4100 bytes exceed the limit of 4096 and hold 512 whole frames, so the two offers lose
        // 1024.
        Callback tooLarge(1, 4100);
        handoff->offer(tooLarge.list(), c.first);
        handoff->offer(tooLarge.list(), c.second);
        handoff->fence();
        ASSERT_TRUE(collector.waitForFence());
        auto gaps = gapsOf(collector.events());
        ASSERT_EQ(gaps.size(), 1u) << c.what;
        EXPECT_EQ(gaps[0].droppedPacketCount, 2) << c.what;
        EXPECT_EQ(gaps[0].droppedFrameCount, 1024) << c.what;
        EXPECT_EQ(gaps[0].startedAtSampleTime, c.start) << c.what;
        EXPECT_EQ(gaps[0].endedAtSampleTime, c.end) << c.what;
        EXPECT_EQ(gaps[0].sampleRate, c.rate) << c.what;
        EXPECT_EQ(gaps[0].startedAtHostTimeNanoseconds, c.first.hostTimeNanoseconds) << c.what;
        EXPECT_EQ(gaps[0].endedAtHostTimeNanoseconds, c.second.hostTimeNanoseconds) << c.what;
    }
}

// Drops merge only while the reason stays the same. The last overflow must not join the earlier
// overflow run, because a packet dropped for its size lies between them.
TEST(CaptureAudioCallbackHandoffTest, DifferentReasonsOpenSeparateRunsDeliveredInSequenceOrder) {
    EventCollector collector;
    auto handoff = CaptureAudioCallbackHandoff::create(
        kStereo, {.capacity = 1, .maximumPacketBytes = 4096, .stateLock = std::make_shared<TestStateLock>()},
        std::ref(collector));
    Callback fits(1, 4096);
    Callback tooLarge(1, 8192);
    collector.holdNextPacket();
    // The only slot is taken by the packet being held, so each later offer of a fitting buffer
    // overflows.
    ASSERT_EQ(handoff->offer(fits.list(), timingAt(1, 0)), CaptureAudioCallbackOfferResult::accepted);  // 1
    ASSERT_TRUE(collector.waitUntilHeld());
    EXPECT_EQ(handoff->offer(fits.list(), timingAt(2, 0)), CaptureAudioCallbackOfferResult::overflow);            // 2
    EXPECT_EQ(handoff->offer(fits.list(), timingAt(3, 0)), CaptureAudioCallbackOfferResult::overflow);            // 3
    // The ring is full as well, but the size decides the reason.
    EXPECT_EQ(handoff->offer(tooLarge.list(), timingAt(4, 0)), CaptureAudioCallbackOfferResult::packetTooLarge);  // 4
    EXPECT_EQ(handoff->offer(fits.list(), timingAt(5, 0)), CaptureAudioCallbackOfferResult::overflow);            // 5
    collector.release();
    // One packet and three gaps; all are delivered before the fence is requested.
    ASSERT_TRUE(collector.waitForCount(4));
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    auto events = collector.events();
    ASSERT_EQ(events.size(), 5u);
    ASSERT_TRUE(events[0].packetValue());
    struct Expected {
        CaptureAudioCallbackGapReason reason;
        int64_t count;
        uint64_t start;
    };
    // Offers 2 and 3 share a run that starts at 2, offer 4 stands alone, and offer 5 opens a third
    // run.
    const Expected expected[] = {{CaptureAudioCallbackGapReason::ringOverflow, 2, 2},
                                 {CaptureAudioCallbackGapReason::packetTooLarge, 1, 4},
                                 {CaptureAudioCallbackGapReason::ringOverflow, 1, 5}};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(events[i + 1].gapValue()) << i;
        EXPECT_EQ(events[i + 1].gapValue()->reason, expected[i].reason) << i;
        EXPECT_EQ(events[i + 1].gapValue()->droppedPacketCount, expected[i].count) << i;
        EXPECT_EQ(events[i + 1].gapValue()->startedAtHostTimeNanoseconds, expected[i].start) << i;
    }
    EXPECT_TRUE(events[4].isFenced());
}

TEST(CaptureAudioCallbackHandoffTest, OccupiedDropSlotSendsTheDropToTheOverflowAggregate) {
    auto lock = std::make_shared<TestStateLock>();
    EventCollector collector;
    auto handoff = CaptureAudioCallbackHandoff::create(
        kStereo, {.capacity = 8, .maximumPacketBytes = 4096, .stateLock = lock}, std::ref(collector));
    // The loop below needs exactly one drop more than there are slots, so a different slot count
    // means changing its bound and the expected gaps.
    ASSERT_EQ(handoff->dropSlotCount(), 128);
    Callback callback(1, 4096);
    lock->setPatient(false);
    lock->lockState();
    for (int i = 1; i <= 129; ++i) {
        ASSERT_EQ(handoff->offer(callback.list(), timingAt(static_cast<uint64_t>(i) * 10, 0)),
                  CaptureAudioCallbackOfferResult::callbackOverrun);
    }
    lock->unlockState();
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    auto gaps = gapsOf(collector.events());
    // Drops 1-128 fill the 128 drop slots, 129 goes to the aggregate; the
    // folded records fill the 128 runs and the last one absorbs drop 129.
    ASSERT_EQ(gaps.size(), 128u);
    int64_t total = 0;
    // Drop i + 1 was offered at host time (i + 1) * 10, so the first 127 gaps each hold one drop
    // and run from 10 to 1270.
    for (size_t i = 0; i < 127; ++i) {
        EXPECT_EQ(gaps[i].droppedPacketCount, 1);
        EXPECT_EQ(gaps[i].startedAtHostTimeNanoseconds, (i + 1) * 10);
        total += gaps[i].droppedPacketCount;
    }
    // Drops 128 and 129 share the last gap, from 128 * 10 = 1280 to 129 * 10 = 1290. No drop is
    // lost when the slots run out; only its separate place is.
    EXPECT_EQ(gaps[127].droppedPacketCount, 2);
    EXPECT_EQ(gaps[127].reason, CaptureAudioCallbackGapReason::callbackOverrun);
    EXPECT_EQ(gaps[127].startedAtHostTimeNanoseconds, 1280u);
    EXPECT_EQ(gaps[127].endedAtHostTimeNanoseconds, 1290u);
    total += gaps[127].droppedPacketCount;
    EXPECT_EQ(total, 129);
    EXPECT_EQ(handoff->snapshot().droppedPacketCount, 129);
}

TEST(CaptureAudioCallbackHandoffTest, FenceTwiceDeliversOneFenceLast) {
    EventCollector collector;
    auto handoff = CaptureAudioCallbackHandoff::create(
        kStereo, {.capacity = 8, .maximumPacketBytes = 4096, .stateLock = std::make_shared<TestStateLock>()},
        std::ref(collector));
    Callback callback(1, 4096);
    // Empty timing is allowed: neither a host time nor a sample time is needed for a packet to be
    // accepted.
    for (int i = 0; i < 3; ++i) handoff->offer(callback.list(), {});
    handoff->fence();
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    // Leaves a moment for a second fence event to turn up, if the second call had produced one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto events = collector.events();
    // Three packets and a single fence.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.isFenced(); }), 1);
    EXPECT_TRUE(events.back().isFenced());
}

// Both calls are made on the worker in the middle of a delivery. They have to return without
// waiting for that same delivery to finish, or the worker would block itself.
TEST(CaptureAudioCallbackHandoffTest, HandlerMayFenceAndSnapshotFromInside) {
    // Declared ahead of the handler because the handler refers to it. It is assigned before the
    // first offer, and so before the handler can use it.
    std::shared_ptr<CaptureAudioCallbackHandoff> handoff;
    EventCollector collector;
    std::vector<CaptureAudioCallbackHandoffSnapshot> inside;
    std::mutex mutex;
    handoff = CaptureAudioCallbackHandoff::create(kStereo, {.capacity = 8, .maximumPacketBytes = 4096},
                                                  [&](CaptureAudioCallbackEvent event) {
                                                      if (event.packetValue()) {
                                                          // The vector is written on the worker and read by
                                                          // the test thread, so both sides take this mutex.
                                                          std::lock_guard lock(mutex);
                                                          inside.push_back(handoff->snapshot());
                                                          // Called after the snapshot was stored, which is why
                                                          // the stored one is not yet fenced. The packet
                                                          // itself still counts as queued.
                                                          handoff->fence();
                                                      }
                                                      // Passed on only after the snapshot is stored, so
                                                      // when the collector shows the fence the vector is
                                                      // complete.
                                                      collector(std::move(event));
                                                  });
    Callback callback(1, 4096);
    handoff->offer(callback.list(), {});
    ASSERT_TRUE(collector.waitForFence());
    std::lock_guard lock(mutex);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].queuedPacketCount, 1);
    EXPECT_FALSE(inside[0].isFenced);
    // Declared before the collector, the vector and the mutex, the pointer would be destroyed
    // after them. Resetting it here gives it up while they still exist.
    handoff.reset();
}

TEST(CaptureAudioCallbackHandoffTest, UsesTheGivenWorkerQueue) {
    auto queue = std::make_shared<CaptureFoundation::SerialQueue>("com.test.worker");
    std::atomic<bool> onGivenQueue{false};
    EventCollector collector;
    auto handoff =
        CaptureAudioCallbackHandoff::create(kStereo, {.capacity = 8, .maximumPacketBytes = 4096, .workerQueue = queue},
                                            [&](CaptureAudioCallbackEvent event) {
                                                if (queue->isCurrent()) onGivenQueue = true;
                                                collector(std::move(event));
                                            });
    // No packet is needed: the fence alone makes the worker call the handler.
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    EXPECT_TRUE(onGivenQueue.load());
}

// The hand-off is let go by its own worker block, on the given queue's
// thread, while the owner of that queue still holds it; the owner lets go
// of the queue only while the hand-off's members are being destroyed, after
// the hand-off has looked at its own reference. Whichever reference goes
// last, the queue is never torn down on its own thread (which cannot join
// itself and ends the process).
TEST(CaptureAudioCallbackHandoffTest, AGivenQueueLetGoWhileTheHandoffEndsOnItsThreadIsNotTornDownThere) {
    using Latch = CaptureTestSupport::OpenOnceGate;
    // Held by the handler alone: it goes with the hand-off's members, and
    // then lets the owner go first, waiting until at most one reference to
    // the queue is left.
    struct LetsTheOwnerGoFirst {
        LetsTheOwnerGoFirst(std::weak_ptr<CaptureFoundation::SerialQueue> q, Latch& g) : queue(std::move(q)), going(g) {}
        // Copying is ruled out, so the destructor runs once, when the last shared pointer to this
        // object goes.
        LetsTheOwnerGoFirst(const LetsTheOwnerGoFirst&) = delete;
        LetsTheOwnerGoFirst& operator=(const LetsTheOwnerGoFirst&) = delete;
        std::weak_ptr<CaptureFoundation::SerialQueue> queue;
        Latch& going;
        ~LetsTheOwnerGoFirst() {
            // Tells the test that the hand-off's members are being destroyed. The loop that
            // follows keeps this thread inside the destructor until the test has dropped its own
            // reference to the queue.
            going.open();
            while (queue.use_count() > 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    // Tells when the queue's thread has ended (after its queue's teardown).
    struct AtThreadExit {
        // Null until the handler has run on the thread; the destructor then opens nothing.
        Latch* ended = nullptr;
        ~AtThreadExit() {
            if (ended) ended->open();
        }
    };
    auto queue = std::make_shared<CaptureFoundation::SerialQueue>("com.test.worker");
    // Watches the queue without keeping it alive, so the final check can tell whether both owners
    // have let go.
    std::weak_ptr<CaptureFoundation::SerialQueue> watched = queue;
    // The three gates open in this order. The test opens the first after dropping its hand-off,
    // the destructor above opens the second, and the end of the worker's thread opens the third.
    Latch handoffLetGo;
    Latch membersGoing;
    Latch workerThreadEnded;
    auto last = std::make_shared<LetsTheOwnerGoFirst>(watched, membersGoing);
    auto handoff = CaptureAudioCallbackHandoff::create(
        kStereo, {.capacity = 8, .maximumPacketBytes = 4096, .workerQueue = queue},
        [last, &handoffLetGo, &workerThreadEnded](const CaptureAudioCallbackEvent& event) {
            // Created when the handler first runs on the worker's thread and destroyed when that
            // thread ends, which is what opens the last gate.
            static thread_local AtThreadExit atExit;
            atExit.ended = &workerThreadEnded;
            // Keeps the worker block, and with it the hand-off, alive until the test has given up
            // its own reference.
            if (event.isFenced()) handoffLetGo.wait();
        });
    // The copy captured by the handler is now the only one, so the object goes exactly when the
    // handler does.
    last.reset();
    handoff->fence();
    handoff.reset();  // the worker block, held in the handler, now holds the last reference
    handoffLetGo.open();
    // Past this point the hand-off is being destroyed on the worker's thread, so the reset below
    // falls in the middle of that destruction.
    membersGoing.wait();
    queue.reset();  // when this is the last reference, the worker's thread is joined here
    // The thread has to end whichever side drops the last reference, so this wait does not assume
    // an order.
    workerThreadEnded.wait();
    EXPECT_TRUE(watched.expired());
}

// Channels may arrive with less data than the first buffer promises. What is missing must be
// delivered as silence, without reading past the length of the buffer.
TEST(CaptureAudioCallbackHandoffTest, ShortAndEmptyBuffersReadOnlyWithinTheirLength) {
    EventCollector collector;
    auto handoff = CaptureAudioCallbackHandoff::create(kStereoPlanar,
                                                       {.capacity = 8,
                                                        .maximumPacketBytes = 4096,
                                                        .channels = CaptureAudioCallbackChannels::preserve,
                                                        .stateLock = std::make_shared<TestStateLock>()},
                                                       std::ref(collector));
    AudioBufferListStorage storage(2, 16);
    for (int f = 0; f < 4; ++f) static_cast<float*>(storage.buffer(0).mData)[f] = 1.0f;
    // The first buffer still sets the length at 16 / 4 = 4 frames. The second channel supplies 2
    // for frame 0 and counts as 0 for the other three, which gives 1, 2, 1, 0, 1, 0, 1, 0.
    storage.buffer(1).mDataByteSize = 4;  // one sample where four are due
    static_cast<float*>(storage.buffer(1).mData)[0] = 2.0f;
    handoff->offer(storage.list(), {});
    AudioBufferListStorage empty(2, 16);
    // The byte size still says 16 while the data pointer is null, so the size alone is not enough
    // to decide whether to read.
    empty.buffer(1).mData = nullptr;
    handoff->offer(empty.list(), {});
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    auto packets = packetsOf(collector.events());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].samples, (std::vector<float>{1, 2, 1, 0, 1, 0, 1, 0}));
    // Four frames of two channels, all zero: the offer still yields a packet of full length and
    // not a gap.
    EXPECT_EQ(packets[1].samples, std::vector<float>(8, 0.0f));
}

// A plain average of a channel and its inverse is silence. The fold turns such channels to agree
// with the loudest one before averaging, so the signal keeps its level and the sign of the loudest
// channel.
TEST(PhaseSafeMonoTest, FoldsWithoutCancellingInvertedChannels) {
    struct Case {
        const char* what;
        std::vector<std::vector<float>> channels;
        std::vector<float> expected;
    };
    // In the last row the third channel is the loudest, so the other two are turned: (-0.3 - 0.3 -
    // 0.6) / 3 = -0.4, then (-0.6 - 0.6 - 1.2) / 3 = -0.8. A silent channel still counts in the
    // divisor, hence (1 + 0) / 2 = 0.5. A NaN is replaced by 0 before averaging, which gives (0 +
    // 0.5) / 2 = 0.25.
    const Case cases[] = {
        {"inverted second channel", {{0.5f, -0.25f, 1.0f}, {-0.5f, 0.25f, -1.0f}}, {0.5f, -0.25f, 1.0f}},
        {"identical channels", {{0.5f, -0.25f, 1.0f}, {0.5f, -0.25f, 1.0f}}, {0.5f, -0.25f, 1.0f}},
        {"one silent channel", {{1, 1, 1}, {0, 0, 0}}, {0.5f, 0.5f, 0.5f}},
        {"not a number counts as 0", {{NAN, 1.0f}, {0.5f, 1.0f}}, {0.25f, 1.0f}},
        {"infinity counts as 0", {{INFINITY, 0.5f}}, {0.0f, 0.5f}},
        {"all silent", {{0, 0}, {0, 0}}, {0, 0}},
        {"the loudest channel keeps its sign", {{0.3f, 0.6f}, {0.3f, 0.6f}, {-0.6f, -1.2f}}, {-0.4f, -0.8f}},
    };
    for (const auto& c : cases) {
        const auto channelCount = static_cast<int64_t>(c.channels.size());
        const auto frameCount = static_cast<int64_t>(c.channels[0].size());
        auto result = phaseSafeMono(channelCount, frameCount, [&](int64_t ch, int64_t f) {
            return c.channels[static_cast<size_t>(ch)][static_cast<size_t>(f)];
        });
        ASSERT_EQ(result.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < result.size(); ++i) EXPECT_NEAR(result[i], c.expected[i], 1e-6) << c.what << " " << i;
    }
    auto sample = [](int64_t, int64_t) { return 1.0f; };
    // Without channels or without frames the result is empty, even though the sample function
    // could supply values.
    EXPECT_TRUE(phaseSafeMono(0, 4, sample).empty());
    EXPECT_TRUE(phaseSafeMono(2, 0, sample).empty());
}

// Offers from a real-time thread against a slow handler, snapshots and a
// fence from other threads: every offer is either delivered as a packet or
// counted in exactly one gap, the fence comes last and once, and the
// counters agree with what was delivered.
TEST(CaptureAudioCallbackHandoffStressTest, EveryOfferIsAccountedForOnce) {
    for (int round = 0; round < 4; ++round) {
        std::mutex mutex;
        std::vector<CaptureAudioCallbackEvent> events;
        std::atomic<bool> fenceSeen{false};
        std::mt19937 random(static_cast<uint32_t>(round));
        auto handoff = CaptureAudioCallbackHandoff::create(
            kStereo, {.capacity = 4, .maximumPacketBytes = 4096, .onDiscontinuity = [] { return uint64_t{7}; }},
            [&](CaptureAudioCallbackEvent event) {
                // Giving up the processor on every third host time makes the handler uneven, so
                // that the small ring can fill at varying moments.
                if (event.packetValue() && event.packetValue()->timing.hostTimeNanoseconds.value_or(0) % 3 == 0) {
                    std::this_thread::yield();
                }
                std::lock_guard lock(mutex);
                // Set while the mutex is held and before the event is stored. The test takes the
                // same mutex before reading the events, so it cannot find the list without the
                // fence.
                if (event.isFenced()) fenceSeen = true;
                events.push_back(std::move(event));
            });
        std::atomic<bool> stop{false};
        std::atomic<int64_t> offered{0};
        std::atomic<int64_t> refused{0};
        std::thread realTime([&] {
            Callback callback(1, 4096);
            // The bound ends the thread even if it is never told to stop.
            for (uint64_t i = 1; !stop.load() && i < 200000; ++i) {
                auto result = handoff->offer(callback.list(), timingAt(i, static_cast<double>(i)));
                // Offers refused after the fence become neither a packet nor a gap, so they are
                // kept out of the total compared below.
                if (result == CaptureAudioCallbackOfferResult::fenced) {
                    refused.fetch_add(1);
                } else {
                    offered.fetch_add(1);
                }
            }
        });
        std::thread observer([&] {
            while (!stop.load()) {
                auto snapshot = handoff->snapshot();
                // Must hold at every moment and not only at the end: the packets waiting and the
                // one being handled together never exceed the capacity of 4.
                EXPECT_LE(snapshot.queuedPacketCount, 4);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Called while the other thread is still offering, so the fence may fall before, between
        // or during offers.
        handoff->fence();
        stop = true;
        realTime.join();
        observer.join();
        // A deadline of 30 seconds turns a lost fence into a failure instead of an endless wait.
        auto start = std::chrono::steady_clock::now();
        while (!fenceSeen.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(fenceSeen.load());
        std::lock_guard lock(mutex);
        int64_t packets = 0;
        int64_t dropped = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].packetValue()) ++packets;
            if (events[i].gapValue()) {
                dropped += events[i].gapValue()->droppedPacketCount;
                EXPECT_EQ(events[i].gapValue()->discontinuitySequence, 7u);
            }
            if (events[i].isFenced()) {
                // Checked for every fence found. As only one event can be the last, this also
                // shows that there is just one.
                EXPECT_EQ(i, events.size() - 1);
            }
        }
        auto snapshot = handoff->snapshot();
        EXPECT_EQ(packets, snapshot.acceptedPacketCount) << round;
        EXPECT_EQ(dropped, snapshot.droppedPacketCount) << round;
        // Each offer made before the fence has to appear once, as a packet or inside a gap. A lost
        // offer makes the sum too small, and one reported twice makes it too large.
        EXPECT_EQ(packets + dropped, offered.load()) << round;
        EXPECT_EQ(snapshot.queuedPacketCount, 0);
    }
}

// The worker may find the same offer in progress on several wakes in a
// row; each of those wakes must come back when the offer ends, or the work
// queued behind them (and the fence) would never be delivered.
TEST(CaptureAudioCallbackHandoffTest, WakesSpentOnAnOfferInProgressAllComeBack) {
    auto lock = std::make_shared<TestStateLock>();
    EventCollector collector;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool insideDiscontinuity = false;
    bool releaseDiscontinuity = false;
    auto handoff =
        CaptureAudioCallbackHandoff::create(kStereo,
                                            {.capacity = 8,
                                             .maximumPacketBytes = 4096,
                                             .stateLock = lock,
                                             .onDiscontinuity = [&]() -> uint64_t {
                                                 // Runs inside the offer, on the thread that makes
                                                 // it, and blocks there so that the offer stays
                                                 // unfinished as long as the test needs. Only a
                                                 // dropped offer gets here; the accepted ones above
                                                 // it return without asking for a number.
                                                 std::unique_lock gate(gateMutex);
                                                 insideDiscontinuity = true;
                                                 gateChanged.notify_all();
                                                 gateChanged.wait(gate, [&] { return releaseDiscontinuity; });
                                                 return 9;
                                             }},
                                            std::ref(collector));
    Callback callback(1, 4096);
    // The first packet blocks the worker, so the next two offers are queued behind it and their
    // wakes stay pending.
    collector.holdNextPacket();
    ASSERT_EQ(handoff->offer(callback.list(), timingAt(1, 0)), CaptureAudioCallbackOfferResult::accepted);
    ASSERT_TRUE(collector.waitUntilHeld());
    ASSERT_EQ(handoff->offer(callback.list(), timingAt(2, 0)), CaptureAudioCallbackOfferResult::accepted);
    ASSERT_EQ(handoff->offer(callback.list(), timingAt(3, 0)), CaptureAudioCallbackOfferResult::accepted);
    // An offer that finds the lock busy and then stays in progress.
    lock->setPatient(false);
    lock->lockState();
    std::thread realTime([&] { handoff->offer(callback.list(), timingAt(4, 0)); });
    {
        std::unique_lock gate(gateMutex);
        // Only now is the offer known to have found the lock busy and to be stuck halfway, so the
        // lock can be released without letting that offer take it.
        ASSERT_TRUE(gateChanged.wait_for(gate, std::chrono::seconds(20), [&] { return insideDiscontinuity; }));
    }
    // The lock and the handler are both free after this, so the only thing that can still hold the
    // worker back is the unfinished offer.
    lock->unlockState();
    collector.release();
    // Let the worker spend its two pending wakes on the offer in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard gate(gateMutex);
        // Lets the offer end. From then on the worker has to come back for the queued packets
        // without any further offer to wake it.
        releaseDiscontinuity = true;
        gateChanged.notify_all();
    }
    realTime.join();
    handoff->fence();
    ASSERT_TRUE(collector.waitForFence());
    auto events = collector.events();
    // Three packets, the gap of the fourth offer and the fence.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(packetsOf(events).size(), 3u);
    auto gaps = gapsOf(events);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].reason, CaptureAudioCallbackGapReason::callbackOverrun);
    EXPECT_EQ(gaps[0].discontinuitySequence, 9u);
}

// After a packet of callbacks coming a period apart, the worker sleeps
// through the quiet part of the period, waking just after the next callback
// is due; callbacks coming faster than their period are polled for.
TEST(CaptureWakeSemaphoreTest, QuietSleepEndsJustAfterTheNextCallbackIsDue) {
    constexpr long poll = CaptureWakeSemaphore::kPollIntervalNanoseconds;
    constexpr long margin = CaptureWakeSemaphore::kQuietSleepMarginNanoseconds;
    constexpr uint64_t t = 1'000'000'000;  // the last offer
    struct Case {
        const char* name;
        // When the offer before the last one was made, in nanoseconds; 0 stands for no earlier
        // offer.
        uint64_t previousEnqueuedAt;
        int64_t frames;
        double sampleRate;
        uint64_t now;
        long expected;
    };
    // 480 frames at 48 kHz last 10 ms, so the next callback is due at t + 10 ms; handled at t + 1
    // ms, the worker sleeps 9 ms plus the margin. At t + 9.5 ms too little is left and it polls.
    // The late row still uses the 10 ms period and not the 30 ms spacing. In the last row 480000
    // frames last 10 s while the offers are 50 ms apart; it still expects a capped sleep, so the
    // cap applies before the spacing is judged.
    const Case cases[] = {
        {"480 frames at 48 kHz, 10 ms apart, handled 1 ms after the offer", t - 10'000'000, 480, 48000, t + 1'000'000,
         9'000'000 + margin},
        {"a little early (9.5 ms apart): still a period", t - 9'500'000, 480, 48000, t + 1'000'000, 9'000'000 + margin},
        {"late (30 ms apart)", t - 30'000'000, 480, 48000, t, 10'000'000 + margin},
        {"faster than the period (back to back): poll", t - 200'000, 480, 48000, t + 100'000, poll},
        {"the first packet: poll", 0, 480, 48000, t + 1'000'000, poll},
        {"handled with the next due within a poll: poll", t - 10'000'000, 480, 48000, t + 9'500'000, poll},
        {"handled after the next was due: poll", t - 10'000'000, 480, 48000, t + 12'000'000, poll},
        {"no frames: poll", t - 10'000'000, 0, 48000, t, poll},
        {"no rate: poll", t - 10'000'000, 480, 0, t, poll},
        {"a long period is capped", t - 50'000'000, 480'000, 48000, t,
         CaptureWakeSemaphore::kMaximumQuietSleepNanoseconds + margin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureWakeSemaphore::quietSleepNanoseconds(c.previousEnqueuedAt, t, c.frames, c.sampleRate, c.now),
                  c.expected)
            << c.name;
    }
}

// A packet offered early, while the worker sleeps through the quiet part
// of the period after two callbacks a period (5 ms) apart, and the fence
// after it are all delivered, in order.
TEST(CaptureAudioCallbackHandoffTest, EarlyPacketAndFenceDuringTheQuietSleepAreDelivered) {
    EventCollector collector;
    auto handoff = CaptureAudioCallbackHandoff::create(
        kStereo, {.capacity = 4, .maximumPacketBytes = 4096, .stateLock = std::make_shared<TestStateLock>()},
        std::ref(collector));
    constexpr UInt32 frames = 240;  // 5 ms at 48 kHz
    Callback first(1, frames * 8, 0.25f);
    Callback second(1, frames * 8, 0.5f);
    Callback early(1, frames * 8, 0.75f);
    // Read before the first offer, so the loop below measures from no later than that offer.
    const auto firstOffer = std::chrono::steady_clock::now();
    ASSERT_EQ(handoff->offer(first.list(), timingAt(1000, 0)), CaptureAudioCallbackOfferResult::accepted);
    // The first packet has to be handled by itself, so that the second starts a new wait with a
    // known spacing.
    ASSERT_TRUE(collector.waitForCount(1));
    // The next callback a period after the first, as a device gives them.
    while (std::chrono::steady_clock::now() - firstOffer < std::chrono::microseconds(5200)) std::this_thread::yield();
    // The loop above ran for 5.2 ms, slightly more than the 5 ms period, so the two offers count
    // as a period apart and not as a burst.
    ASSERT_EQ(handoff->offer(second.list(), timingAt(2000, frames)), CaptureAudioCallbackOfferResult::accepted);
    // Once the second packet is handled the worker may begin its quiet sleep, and the early offer
    // follows straight away, well ahead of the next due time.
    ASSERT_TRUE(collector.waitForCount(2));
    ASSERT_EQ(handoff->offer(early.list(), timingAt(2100, 2 * frames)), CaptureAudioCallbackOfferResult::accepted);
    handoff->fence();
    // Waits up to 20 seconds, so the test is about delivery and order and does not measure how
    // early the worker woke.
    ASSERT_TRUE(collector.waitForFence());
    const auto events = collector.events();
    ASSERT_EQ(events.size(), 4u);
    const auto packets = packetsOf(events);
    ASSERT_EQ(packets.size(), 3u);
    // Each packet was filled with its own value, so these three checks also prove the order. Both
    // stereo channels are equal and the fold leaves the value unchanged.
    EXPECT_EQ(packets[0].samples, std::vector<float>(frames, 0.25f));
    EXPECT_EQ(packets[1].samples, std::vector<float>(frames, 0.5f));
    EXPECT_EQ(packets[2].samples, std::vector<float>(frames, 0.75f));
    EXPECT_TRUE(events[3].isFenced());
}

// A callback posted before the quiet sleep's bound wakes the sleeping
// worker at once (a driver running cycles faster than their period); one
// on time, or one posted to a worker that only polls, makes no wake.
// The quiet sleeps here are long (20 s), so that the post comes while the
// worker still sleeps however slow the machine is; the decision to wake is
// the post's own, and a signal after it ends the sleep in every case.
TEST(CaptureWakeSemaphoreTest, OnlyAnEarlyCallbackWakesAWorkerInAQuietSleep) {
    constexpr long poll = CaptureWakeSemaphore::kPollIntervalNanoseconds;
    constexpr long quiet = 20'000'000'000;
    struct Case {
        const char* name;
        // How long the worker asks to sleep. A sleep of just the poll interval does not count as
        // quiet and needs no early wake.
        long firstSleep;
        // Compared with the bound of 1000 passed to wait() below: 999 is early, while exactly 1000
        // is already on time.
        uint64_t postedAt;
        int64_t wakes;
    };
    // The last row posts at 0, far ahead of the bound, and still expects no wake, because the
    // length of the sleep decides before the time of the post does.
    const Case cases[] = {
        {"early, in a quiet sleep", quiet, 999, 1},
        {"on time, in a quiet sleep", quiet, 1'000, 0},
        {"early, to a worker that only polls", poll, 0, 0},
    };
    for (const auto& c : cases) {
        CaptureWakeSemaphore semaphore(quiet);
        // wait() blocks, so it needs its own thread. The loop that follows holds the post back
        // until a waiter is registered.
        std::thread worker([&] { semaphore.wait(c.firstSleep, 1'000); });
        while (!semaphore.hasWaiter()) std::this_thread::yield();
        semaphore.postCallback(c.postedAt);
        // Read before the signal, so it shows the decision made by the post alone.
        EXPECT_EQ(semaphore.earlyCallbackWakes(), c.wakes) << c.name;
        // In the rows without a wake the worker may still be asleep, and the signal ends that
        // sleep so the join need not last 20 seconds.
        semaphore.signal();
        worker.join();  // a count is taken, woken by the post or the signal
        EXPECT_FALSE(semaphore.hasWaiter()) << c.name;
    }
}
