/*
 * Drives a browser audio source through priming, start, frame delivery, sleep, restart and its
 * ways of ending. Two hand-moved clocks stand in for host and continuous time, so silence and
 * sleep are simulated without waiting. Frames go in through receive; what comes out is recorded by
 * callbacks as restart events, timing observations and chunks, with a shared log that keeps the
 * order of the last two. A frame must be received before start can succeed, and a source that has
 * ended does not start again.
 */
#include "CaptureClientCore/sources/BrowserMeetingAudioSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async/CaptureTestRuntime.h"
#include "foundation/async/SerialQueue.h"
#include "tests/CaptureClientCore/sources/SourcesTestSupport.h"

namespace {

using namespace CaptureClientCore;
using CaptureFoundation::Uuid;
using Result = BrowserAudioSourceReceiveResult;
using StartCase = BrowserAudioSourceStartError::Case;

constexpr uint64_t kMs = 1'000'000;

// The time is atomic so that code on another thread, such as a watchdog queue, can read it while
// the test moves it.
struct ManualClock final : CaptureMonotonicClock {
    explicit ManualClock(uint64_t start) : now(start) {}
    uint64_t nowNanoseconds() const override { return now.load(); }
    std::atomic<uint64_t> now;
};

class FakeSleepWakeMonitor final : public CaptureSleepWakeMonitoring {
public:
    void start(Handler handler) override {
        std::lock_guard lock(mutex);
        this->handler = std::move(handler);
        ++starts;
    }
    void stop() override {
        std::lock_guard lock(mutex);
        handler = nullptr;
        ++stops;
    }
    // The handler is copied under the lock and called after it is released. Calling it with the
    // mutex held would deadlock if the handler led back to start or stop, as std::mutex is not
    // recursive.
    void fire(CaptureSleepWakeInterval interval) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (h) h(interval);
    }
    std::mutex mutex;
    Handler handler;
    int starts = 0, stops = 0;
};

// Browser time 0 us = host 1000 s = continuous 2000 s. Frame n is captured
// at browser n x 100 ms and arrives when the host clock reads its end.
class BrowserSourceTest : public ::testing::Test {
protected:
    // One test calls this again to get a new source, so the records are cleared first. The binding
    // belongs to the fixture and carries over to the new source.
    void SetUp() override {
        restarts.clear();
        timings.clear();
        chunks.clear();
        log.clear();
        host = std::make_shared<ManualClock>(1000'000 * kMs);
        continuous = std::make_shared<ManualClock>(2000'000 * kMs);
        monitor = std::make_shared<FakeSleepWakeMonitor>();
        // Using the same sample for both ends gives a bracket of zero width and no clock
        // uncertainty, so expected times and ages come out exact.
        BrowserAudioNativeClockSample sample{host->now, continuous->now, 0};
        auto correlation = BrowserAudioClockCorrelation::make(0, sample, sample);
        source = BrowserMeetingAudioSource::create("browser-1", binding, 0, *correlation, host, continuous, monitor);
        ASSERT_NE(source, nullptr);
        source->setOnSourceRestart([this](CaptureSourceRestartEvent e) {
            std::lock_guard lock(mutex);
            restarts.push_back(e);
        });
        source->setOnTimingObservation([this](CaptureSourceTimingObservation o) {
            std::lock_guard lock(mutex);
            // Timing observations and chunks share this log, which is how tests can check their
            // order across two separate callbacks.
            log.push_back(o.kind == CaptureSourceTimingObservation::Kind::gap ? "gap" : "admission");
            timings.push_back(o);
        });
    }
    void TearDown() override {
        // The callbacks capture the fixture, so the source is stopped while the mutex and vectors
        // they write to still exist. The null check covers a test that has already dropped its
        // source.
        if (source) run([this]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    }

    // Moves both clocks on (no sleep).
    void advance(uint64_t ns) {
        host->now += ns;
        continuous->now += ns;
    }
    // Moves the clocks forward to the frame's end if they have not reached it, and leaves them
    // alone otherwise. Frame 3 sent after frame 0 therefore takes host time from 100 ms to 400 ms
    // past the base. Every sample byte holds the index, so a chunk can be matched to its frame.
    Result frame(uint64_t index, uint64_t capturedOffsetNs = 0) {
        const uint64_t end = 1000'000 * kMs + (index + 1) * 100 * kMs + capturedOffsetNs;
        if (host->now < end) advance(end - host->now);
        std::vector<uint8_t> pcm(3200, static_cast<uint8_t>(index));
        return source->receive(binding, index * 1600, (index * 100 * kMs + capturedOffsetNs) / 1000, pcm);
    }

    // Runs a coroutine to its end on the test runtime. An exception is caught inside the task and
    // thrown again here, so that callers such as start can catch it as if the call were
    // synchronous.
    template <class F>
    void run(F body) {
        std::exception_ptr error;
        auto task = runtime.spawn([body, &error]() -> boost::asio::awaitable<void> {
            try {
                co_await body();
            } catch (...) {
                error = std::current_exception();
            }
        });
        ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
        if (error) std::rethrow_exception(error);
    }
    // Returns the refusal, or nullopt when the source started. Any other exception goes on to the
    // test.
    std::optional<StartCase> start(int64_t epoch) {
        try {
            run([this, epoch]() -> boost::asio::awaitable<void> {
                CaptureAudioChunkHandler onChunk = [this](CaptureAudioChunk chunk) {
                    std::lock_guard lock(mutex);
                    log.push_back("chunk");
                    chunks.push_back(std::move(chunk));
                };
                co_await source->start(epoch, std::move(onChunk));
            });
        } catch (const BrowserAudioSourceStartError& e) {
            return e.value();
        }
        return std::nullopt;
    }
    CaptureSourceReadiness readiness() {
        CaptureSourceReadiness result;
        run([this, &result]() -> boost::asio::awaitable<void> { result = co_await source->readiness(); });
        return result;
    }
    std::vector<CaptureSourceRestartEvent> events() {
        std::lock_guard lock(mutex);
        return restarts;
    }

    CaptureFoundation::CaptureTestRuntime runtime;
    Uuid binding = Uuid::random();
    std::shared_ptr<ManualClock> host, continuous;
    std::shared_ptr<FakeSleepWakeMonitor> monitor;
    std::shared_ptr<BrowserMeetingAudioSource> source;
    std::mutex mutex;
    std::vector<CaptureSourceRestartEvent> restarts;
    std::vector<CaptureSourceTimingObservation> timings;
    std::vector<CaptureAudioChunk> chunks;
    std::vector<std::string> log;
};

TEST_F(BrowserSourceTest, ConstructionNeedsAContinuousAnchor) {
    // A correlation made from host readings alone has no continuous time, so the source could not
    // tell sleep from silence and is not created.
    auto hostOnly = BrowserAudioClockCorrelation::make(0, 10, 20);
    EXPECT_EQ(BrowserMeetingAudioSource::create("b", binding, 0, *hostOnly, host, continuous, nullptr), nullptr);
    BrowserAudioNativeClockSample sample{host->now, continuous->now, 0};
    auto full = BrowserAudioClockCorrelation::make(0, sample, sample);
    EXPECT_EQ(BrowserMeetingAudioSource::create("b", binding, UINT64_MAX, *full, host, continuous, nullptr), nullptr)
        << "stream start that cannot be mapped";
}

TEST_F(BrowserSourceTest, StartNeedsAFreshFrameAndAValidEpoch) {
    EXPECT_EQ(readiness(), (CaptureSourceReadiness{CaptureSourceKind::meetingAudio, false, "browser_audio_not_fresh"}));
    // Before a frame has arrived the refusal is notReady. The frames that follow are checked and
    // marked primed but are not delivered as chunks.
    EXPECT_EQ(start(1), StartCase::notReady);
    EXPECT_EQ(frame(0), Result::of(Result::Case::primed));
    EXPECT_EQ(frame(1), Result::of(Result::Case::primed));
    EXPECT_EQ(readiness(), (CaptureSourceReadiness{CaptureSourceKind::meetingAudio, true, std::nullopt}));
    // The epoch must be positive and leave room for one more, since a restart reports the start
    // epoch plus one; INT64_MAX has no successor. These refusals leave the source startable, as
    // the call with 7 shows.
    EXPECT_EQ(start(0), StartCase::invalidEpoch);
    EXPECT_EQ(start(-4), StartCase::invalidEpoch);
    EXPECT_EQ(start(INT64_MAX), StartCase::invalidEpoch);
    EXPECT_EQ(start(7), std::nullopt);
    EXPECT_EQ(monitor->starts, 1);
    EXPECT_EQ(start(8), StartCase::alreadyStarted);

    // The first frame after start continues the primed ones: no gap.
    EXPECT_EQ(frame(2), Result::of(Result::Case::accepted));
    ASSERT_EQ(chunks.size(), 1u);
    // Only the frame received after start is delivered, recognisable by its byte value 2. Its host
    // time is the 1000 s base plus 200 ms.
    EXPECT_EQ(chunks[0].data, std::vector<uint8_t>(3200, 2));
    EXPECT_EQ(chunks[0].sourceHostTimeNanoseconds, 1000'000 * kMs + 200 * kMs);
    EXPECT_FALSE(chunks[0].sourceTimestampMs);
    EXPECT_FALSE(chunks[0].echoCancellationVerified);
    EXPECT_EQ(log, (std::vector<std::string>{"admission", "chunk"}));
    EXPECT_TRUE(events().empty());
}

TEST_F(BrowserSourceTest, SkippedFramesReportAGapBeforeTheChunk) {
    frame(0);
    ASSERT_EQ(start(1), std::nullopt);
    // After frame 0 the chain expects 100 ms, but frame 3 starts at 300 ms. That makes a gap of
    // 200 ms with frames 1 and 2 dropped, reported ahead of the frame's own admission.
    EXPECT_EQ(frame(3), Result::of(Result::Case::accepted));
    ASSERT_EQ(log, (std::vector<std::string>{"gap", "admission", "chunk"}));
    EXPECT_EQ(timings[0].droppedPacketCount, 2);
    EXPECT_EQ(timings[0].gapDurationNanoseconds, 200 * kMs) << "the chain restarts at the late frame";
    EXPECT_FALSE(timings[0].preWorkerAgeNanoseconds);
    EXPECT_EQ(timings[1].preWorkerAgeNanoseconds, 200'000u) << "received at its end: the future slack";
}

// Frames are outside input: every malformed one is refused before use.
TEST_F(BrowserSourceTest, MalformedFramesAreRefusedAndTheStreamGoesOn) {
    frame(0);
    ASSERT_EQ(start(1), std::nullopt);
    // This is a whole number of frames, so a check for divisibility alone would let it through;
    // the size has to be exactly one frame.
    std::vector<uint8_t> huge(64 * 3200, 1);
    struct Case {
        std::string name;
        Uuid bindingId;
        uint64_t firstSampleIndex;
        uint64_t capturedAtMicroseconds;
        std::span<const uint8_t> pcm;
        BrowserAudioFrameRejection expected;
    };
    std::vector<uint8_t> ok(3200);
    // The host clock stands at the end of frame 0, 100 ms past the base, so a frame captured at
    // 100 ms would itself still lie in the future. The other reasons expected for such frames show
    // that size, index, binding and order are checked before that. Capture time 0 is the stream
    // start itself, so that case fails for overlapping frame 0, which ends at 100 ms.
    const std::vector<Case> cases = {
        {"oversized", binding, 1600, 100'000, huge, BrowserAudioFrameRejection::invalidFrame},
        {"truncated", binding, 1600, 100'000, std::span<const uint8_t>(ok).first(17), BrowserAudioFrameRejection::invalidFrame},
        {"misaligned index", binding, 1601, 100'000, ok, BrowserAudioFrameRejection::invalidFrame},
        {"other binding", Uuid::random(), 1600, 100'000, ok, BrowserAudioFrameRejection::wrongBinding},
        {"replayed index", binding, 0, 100'000, ok, BrowserAudioFrameRejection::outOfOrder},
        {"timestamp overflows", binding, 1600, UINT64_MAX, ok, BrowserAudioFrameRejection::invalidTimestamp},
        {"before the stream", binding, 3200, 0, ok, BrowserAudioFrameRejection::overlappingTimestamp},
        {"far future", binding, 1600, 3'600'000'000, ok, BrowserAudioFrameRejection::future},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source->receive(c.bindingId, c.firstSampleIndex, c.capturedAtMicroseconds, c.pcm), Result::rejected(c.expected))
            << c.name;
    }
    EXPECT_TRUE(chunks.empty());
    // Frame 1 is still the next in line, so none of the refusals moved the chain or used up its
    // index.
    EXPECT_EQ(frame(1), Result::of(Result::Case::accepted));
}

TEST_F(BrowserSourceTest, ASecondOfContinuousSilenceEndsTheSource) {
    frame(0);
    ASSERT_EQ(start(1), std::nullopt);
    // Frame 0 has just arrived, so the silence is counted from this reading.
    const uint64_t last = continuous->now;
    advance(999'999'999);
    source->runWatchdogTick();
    EXPECT_TRUE(events().empty());
    // The limit is inclusive: 999,999,999 ns is still tolerated and exactly 1 s ends the source.
    advance(1);
    source->runWatchdogTick();
    // The single event carries epoch 2, one above the epoch given to start. No second event with
    // true follows, unlike after a sleep, because the source has ended for good.
    EXPECT_EQ(events(), (std::vector<CaptureSourceRestartEvent>{
                            {"browser-1", CaptureSourceKind::meetingAudio, 2, false, "browser_frame_timeout", false}}));
    EXPECT_EQ(continuous->now - last, BrowserMeetingAudioSource::maximumFrameSilenceNanoseconds);
    // An otherwise well-formed frame is turned away by state alone, and a later start reports
    // ended instead of notReady.
    EXPECT_EQ(source->receive(binding, 1600 * 20, 2'000'000, std::vector<uint8_t>(3200)), Result::of(Result::Case::notRunning));
    EXPECT_EQ(readiness().reason, "browser_capture_ended");
    EXPECT_EQ(start(5), StartCase::ended);
}

TEST_F(BrowserSourceTest, SleepRebasesTheClockAndRaisesTheEpochOnce) {
    frame(0);
    frame(1);
    ASSERT_EQ(start(1), std::nullopt);
    // Sleep for 60 s: the host clock stands still, the continuous one runs.
    continuous->now += 60'000 * kMs;
    // The monitor reports the sleep and the tick then sees the same jump between the clocks, yet
    // one pair of events must result. The 60 s is also far over the 1 s silence limit on the
    // continuous clock, so the expected reason shows that the sleep is not mistaken for a frame
    // timeout.
    monitor->fire({host->now, host->now});
    source->runWatchdogTick();
    EXPECT_EQ(events(), (std::vector<CaptureSourceRestartEvent>{
                            {"browser-1", CaptureSourceKind::meetingAudio, 2, false, "sleep_wake", false},
                            {"browser-1", CaptureSourceKind::meetingAudio, 2, true, "sleep_wake", false}}));
    // Frames from before the sleep no longer count as fresh, so readiness is lost until a new one
    // is accepted.
    EXPECT_EQ(readiness().reason, "browser_audio_not_fresh");
    // A frame captured before the wake is refused; later ones flow again.
    std::vector<uint8_t> pcm(3200);
    // The wake is at 200 ms past the base and this frame was captured at 199 ms, so it falls
    // before the new stream start.
    EXPECT_EQ(source->receive(binding, 2 * 1600, 199'000, pcm), Result::rejected(BrowserAudioFrameRejection::invalidTimestamp));
    // Frame 3 starts at 300 ms, after the wake. Its acceptance shows that browser time still maps
    // to the right host time once the clock has been rebased.
    EXPECT_EQ(frame(3), Result::of(Result::Case::accepted));
    EXPECT_EQ(readiness().isReady, true);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(BrowserSourceTest, LossReportsStopAndBackwardClocks) {
    frame(0);
    ASSERT_EQ(start(1), std::nullopt);
    // A report with a different binding is ignored, so a late message about some other capture
    // cannot end this one.
    source->reportLoss(Uuid::random(), BrowserAudioSourceLoss::permissionRevoked);
    EXPECT_TRUE(events().empty());
    source->reportLoss(binding, BrowserAudioSourceLoss::permissionRevoked);
    // The source has already ended, so the first reason stands and no second event is sent.
    source->reportLoss(binding, BrowserAudioSourceLoss::trackEnded);
    EXPECT_EQ(events(), (std::vector<CaptureSourceRestartEvent>{
                            {"browser-1", CaptureSourceKind::meetingAudio, 2, false, "browser_permission_revoked", false}}));

    // A fresh source is needed because an ended one cannot be started again. The same follows
    // after the stop below.
    SetUp();
    frame(0);
    ASSERT_EQ(start(1), std::nullopt);
    run([this]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    EXPECT_TRUE(events().empty()) << "stop reports nothing";
    EXPECT_EQ(frame(1), Result::of(Result::Case::notRunning));

    SetUp();
    frame(0);
    ASSERT_EQ(start(1), std::nullopt);
    // Both clocks go back by the same 5 ms, so their difference shows no sleep. The tick has to
    // notice that time itself ran backwards.
    host->now -= 5 * kMs;
    continuous->now -= 5 * kMs;
    source->runWatchdogTick();
    EXPECT_EQ(events().back().reason, "browser_clock_discontinuity");
}

TEST_F(BrowserSourceTest, NestedReceiveFromAHandlerIsBusy) {
    frame(0);
    std::optional<Result> nested;
    ASSERT_EQ(start(1), std::nullopt);
    // Replaces the recording handler with one that calls receive from inside a receive. The nested
    // frame is of the right size and alignment, so busy can come only from the call already in
    // progress. The guard limits this to one nested call.
    source->setOnTimingObservation([&](CaptureSourceTimingObservation) {
        if (!nested) nested = source->receive(binding, 1600 * 9, 900'000, std::vector<uint8_t>(3200));
    });
    EXPECT_EQ(frame(1), Result::of(Result::Case::accepted));
    EXPECT_EQ(nested, Result::of(Result::Case::busy));
}

TEST_F(BrowserSourceTest, ConcurrentRestartRequestsMakeOneRestart) {
    // A watchdog queue of the test's own, held busy until both requests are in.
    CaptureFoundation::SerialQueue queue("test.browser-watchdog");
    BrowserAudioNativeClockSample sample{host->now, continuous->now, 0};
    // This source has no sleep monitor and takes the test's queue for its watchdog, so the test
    // decides when work on that queue can proceed.
    source = BrowserMeetingAudioSource::create("browser-1", binding, 0, *BrowserAudioClockCorrelation::make(0, sample, sample), host,
                                               continuous, nullptr, &queue);
    source->setOnSourceRestart([this](CaptureSourceRestartEvent e) {
        std::lock_guard lock(mutex);
        restarts.push_back(e);
    });
    frame(0);
    ASSERT_EQ(start(1), std::nullopt);
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;
    // Blocks the queue until the gate opens. Otherwise the first request could finish before the
    // second arrives, and the two would no longer overlap.
    queue.async([&] {
        std::unique_lock lock(gateMutex);
        gate.wait(lock, [&] { return open; });
    });
    auto request = [&] {
        return runtime.spawn([&]() -> boost::asio::awaitable<void> {
            co_await source->requestRestart(CaptureSourceSelfRestartReason::watchdogStall);
        });
    };
    auto a = request();
    auto b = request();
    // The second request finishes while the queue is still blocked, so it does not wait for the
    // restart in progress. The first stays pending until the gate opens.
    ASSERT_TRUE(runtime.runUntil([&] { return b.isFinished(); })) << "the second request returns at once";
    EXPECT_FALSE(a.isFinished());
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(runtime.runUntil([&] { return a.isFinished(); }));
    // One pair with epoch 2 means the epoch rose once for both requests; a second restart would
    // add another pair.
    EXPECT_EQ(events(), (std::vector<CaptureSourceRestartEvent>{
                            {"browser-1", CaptureSourceKind::meetingAudio, 2, false, "watchdog_stall", false},
                            {"browser-1", CaptureSourceKind::meetingAudio, 2, true, "watchdog_stall", false}}));
    // The source holds a pointer to the local queue, so it is stopped and released before the
    // queue goes out of scope. TearDown then finds no source and skips its own stop.
    run([this]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    source.reset();
}

TEST_F(BrowserSourceTest, AgeClampIsLoggedAtMostOncePerMinute) {
    auto recorder = CaptureSourcesTestSupport::DiagnosticsRecorder::install();
    // An age greater than the current time would make the subtraction wrap, so the result is
    // clamped to 0. The first clamp is logged at 10 ns; the one at 59 s falls within the same
    // minute and is left out, and the one at 61 s is logged again. The fixture's clocks do not
    // move here, so the minute is measured by the time passed in.
    EXPECT_EQ(source->completedFrameEndNanoseconds(10, 20), 0u);
    EXPECT_EQ(source->completedFrameEndNanoseconds(59'000 * kMs, 59'000 * kMs + 1), 0u);
    EXPECT_EQ(source->completedFrameEndNanoseconds(61'000 * kMs, 61'000 * kMs + 1), 0u);
    // The ordinary case, 500 - 20, needs no clamp and adds nothing to the log.
    EXPECT_EQ(source->completedFrameEndNanoseconds(500, 20), 480u);
    EXPECT_EQ(recorder->details("browser_pcm_clock"),
              (std::vector<std::string>{"event=age_clamped now_ns=10 age_ns=20",
                                        "event=age_clamped now_ns=61000000000 age_ns=61000000001"}));
    // The checks above use EXPECT, which does not leave the test body, so the recorder is removed
    // even when one of them fails.
    CaptureSourcesTestSupport::DiagnosticsRecorder::uninstall();
}

}  // namespace
