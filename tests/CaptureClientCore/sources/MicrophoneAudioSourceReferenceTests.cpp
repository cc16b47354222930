// The microphone source's echo reference on the scenario harness: the tap's
// first start and its failures, where the reference's audio goes, the echo
// gate's withholding and bypass, and the rebuild ladder on virtual time.

#include <algorithm>

#include "MicrophoneAudioSourceScenario.h"

using namespace MicrophoneScenario;

namespace {

class MicrophoneReferenceTest : public Harness {
public:
    uint64_t now() const { return clocks.monotonicClock()->nowNanoseconds(); }

    // 100 ms of the machine's output, two channels, stamped now.
    CaptureAudioCallbackPacket referencePacket(float level) const {
        CaptureAudioCallbackPacket p;
        p.samples.assign(9600, level);
        p.channelCount = 2;
        p.sampleRate = 48000;
        p.frameCount = 4800;
        p.timing.hostTimeNanoseconds = now();
        return p;
    }
    CaptureAudioCallbackPacket microphonePacket(float level) const {
        auto p = packet(level);
        p.timing.hostTimeNanoseconds = now();
        return p;
    }
    // Moves time by one health tick and waits until the tick has armed the
    // next one (it re-arms from the source's refresh queue).
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            runtime.advance(100);
            ASSERT_TRUE(runtime.runUntil([&] { return runtime.pendingTimerCount() >= 1; }));
        }
    }
    // One 100 ms step: the reference (when given) and the microphone, then time moves on.
    void step(const std::shared_ptr<FakeReferenceTap>& reference, float microphoneLevel = 0) {
        if (reference) reference->deliver(CaptureAudioCallbackEvent::packet(referencePacket(0.9f)));
        runningBackend()->deliver(CaptureAudioCallbackEvent::packet(microphonePacket(microphoneLevel)));
        tick();
    }
    std::vector<std::string> referenceLines() { return recorder->details("reference_path"); }
    size_t countLines(const std::string& line) {
        const auto lines = referenceLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<CaptureAudioChunk> chunksNow() {
        std::lock_guard guard(eventsLock);
        return chunks;
    }
};

TEST_F(MicrophoneReferenceTest, EveryRouteStartsItsTapAndCancellerAndTheSessionEndStopsThem) {
    make(std::nullopt, true);
    ASSERT_TRUE(source->hasReferencePath());
    ASSERT_EQ(start(), "ok");
    ASSERT_TRUE(tap(0)->isRunning());
    EXPECT_EQ(tap(0)->excluded, (std::vector<uint32_t>{77, 78}));
    ASSERT_EQ(pipelines.size(), 1u);
    EXPECT_EQ(pipeline(0)->state().coarseDelayMilliseconds, 35);
    EXPECT_EQ(referenceLines(), (std::vector<std::string>{"state=healthy reason=start attempt=0 bypass=0"}));

    // A restart stops the tap with the microphone and starts both afresh.
    source->restart();
    EXPECT_FALSE(tap(0)->isRunning());
    ASSERT_EQ(tapCount(), 2u);
    EXPECT_TRUE(tap(1)->isRunning());
    EXPECT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(referenceLines().back(), "state=healthy reason=restart attempt=0 bypass=0");

    stop();
    stop();
    EXPECT_FALSE(tap(1)->isRunning());
    EXPECT_EQ(tap(1)->stops.load(), 1);
    EXPECT_EQ(countLines("state=stopped reason=stop attempt=0 bypass=0"), 1u);
    // Nothing runs on for the ended session: no tick rebuilds anything.
    runtime.advance(10'000);
    runtime.runUntilIdle();
    EXPECT_EQ(tapCount(), 2u);
}

TEST_F(MicrophoneReferenceTest, TheReadinessProbeStartsAndStopsItsOwnTap) {
    make(std::nullopt, true);
    const auto answer = readiness();
    EXPECT_TRUE(answer.isReady);
    ASSERT_GE(tapCount(), 1u);
    EXPECT_EQ(tap(0)->starts.load(), 1);
    EXPECT_FALSE(tap(0)->isRunning());
    EXPECT_EQ(runningCount(), 0);
    // The session that follows takes a fresh tap (the probe left the path
    // healthy, so its line says "restart").
    ASSERT_EQ(start(), "ok");
    ASSERT_EQ(tapCount(), 2u);
    EXPECT_TRUE(tap(1)->isRunning());
    EXPECT_EQ(referenceLines().back(), "state=healthy reason=restart attempt=0 bypass=0");
}

TEST_F(MicrophoneReferenceTest, ASourceWithoutAReferenceOpensNone) {
    make(std::nullopt, false);
    EXPECT_FALSE(source->hasReferencePath());
    ASSERT_EQ(start(), "ok");
    runningBackend()->deliver(CaptureAudioCallbackEvent::packet(packet()));
    EXPECT_EQ(chunkCount(), 1u);
    EXPECT_TRUE(referenceLines().empty());
    EXPECT_TRUE(recorder->details("aec_health").empty());
}

TEST_F(MicrophoneReferenceTest, AReferenceThatCannotStartFailsTheRouteWithItsError) {
    struct Case {
        const char* name;
        bool tapFails;
        bool formatless;
        bool pipelines;
        std::string expected;
    };
    const Case cases[] = {
        {"tap refused", true, false, true, "tap refused (OSStatus 560947818)"},
        {"no format", false, true, true, "AEC reference format was not exposed"},
        {"no canceller", false, false, false, "the acoustic echo canceller could not be created"},
    };
    catalog->set({inputDevice(1, "usb-a", true)}, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        referenceScript->fails = c.tapFails;
        referenceScript->formatless = c.formatless;
        pipelinesAvailable = c.pipelines;
        make(std::nullopt, true);
        EXPECT_EQ(start(), c.expected);
        EXPECT_EQ(runningCount(), 0);
        // A tap that was started is disposed of; none is left running.
        for (size_t i = 0; i < tapCount(); ++i) EXPECT_FALSE(tap(i)->isRunning());
        if (c.tapFails || c.formatless) {
            EXPECT_TRUE(runtime.runUntil([&] { return tap(0)->stops.load() >= 1; }));
        }
        stop();
        backends.clear();
        taps.clear();
    }
}

TEST_F(MicrophoneReferenceTest, AReferenceStartThatHangsFailsAtItsDeadlineAndIsDisposedWhenItAnswers) {
    catalog->set({inputDevice(1, "usb-a", true)}, 1);
    make(std::nullopt, true);
    Gate gate;
    referenceScript->hangStartAt = &gate;
    std::string outcome;
    ASSERT_NO_FATAL_FAILURE(startPastHungDeadline(gate, 3000, outcome));
    EXPECT_EQ(outcome, "the echo-cancellation reference did not start within 3000 ms");
    EXPECT_EQ(runningCount(), 0);
    referenceScript->hangStartAt = nullptr;
    gate.open();
    // The late answer stops the tap it started.
    EXPECT_TRUE(runtime.runUntil([&] { return tap(0)->stops.load() >= 1; }));
    EXPECT_FALSE(tap(0)->isRunning());
}

// A route reading that misses its 1000 ms deadline leaves the start to go
// on with the fallback delay; its late answer changes nothing.
TEST_F(MicrophoneReferenceTest, ARouteReadingThatHangsStartsTheCancellerOnTheFallbackDelay) {
    catalog->set({inputDevice(1, "usb-a", true)}, 1);
    make(std::nullopt, true);
    Gate gate;
    latency->hangAt = &gate;
    std::string outcome;
    ASSERT_NO_FATAL_FAILURE(startPastHungDeadline(gate, 1000, outcome));
    EXPECT_EQ(outcome, "ok");
    ASSERT_EQ(pipelines.size(), 1u);
    EXPECT_EQ(pipeline(0)->state().coarseDelayMilliseconds, 40);
    latency->hangAt = nullptr;
    gate.open();
    ASSERT_TRUE(runtime.runUntil([&] {
        const auto calls = recorder->details("hardware_call");
        return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("op=read_route outcome=late", 0) == 0; });
    }));
    // The next route reads its delay afresh.
    latency->milliseconds = 70;
    source->restart();
    ASSERT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(pipeline(1)->state().coarseDelayMilliseconds, 70);
}

// The reference is the machine's own output: it feeds the canceller and
// never reaches the chunk consumer, the gap or timing observers, or the
// microphone's recovery.
TEST_F(MicrophoneReferenceTest, TheReferenceReachesTheCancellerAndNothingElse) {
    make(std::nullopt, true);
    ASSERT_EQ(start(), "ok");
    auto reference = tap(0);
    for (int i = 0; i < 5; ++i) step(reference);
    CaptureCapability::CaptureAudioCallbackGap gap;
    gap.droppedPacketCount = 3;
    gap.droppedFrameCount = 1440;
    gap.startedAtHostTimeNanoseconds = now() - 30'000'000;
    gap.endedAtHostTimeNanoseconds = now();
    reference->deliver(CaptureAudioCallbackEvent::gap(gap));
    for (int i = 0; i < 10; ++i) step(reference);

    EXPECT_GT(engines.at(0)->renderBlocks.load(), 0);
    const auto delivered = chunksNow();
    ASSERT_GE(delivered.size(), 5u);
    for (const auto& chunk : delivered) {
        EXPECT_TRUE(std::all_of(chunk.data.begin(), chunk.data.end(), [](uint8_t b) { return b == 0; }));
    }
    {
        std::lock_guard guard(eventsLock);
        EXPECT_TRUE(gaps.empty());
        for (const auto& timing : timings) EXPECT_EQ(timing.kind, CaptureSourceTimingObservation::Kind::workerAdmission);
    }
    EXPECT_TRUE(recorder->details("microphone_timeline_gap").empty());

    // The tap's fence marks the reference unhealthy; the microphone runs on.
    const int microphoneStarts = backend(0)->starts.load();
    reference->deliver(CaptureAudioCallbackEvent::fenced());
    runtime.runUntilIdle();
    EXPECT_EQ(referenceLines().back(), "state=rewarming reason=fence attempt=1 bypass=0");
    EXPECT_EQ(runningCount(), 1);
    EXPECT_EQ(backend(0)->starts.load(), microphoneStarts);
    std::lock_guard guard(eventsLock);
    EXPECT_TRUE(restarts.empty());
    EXPECT_TRUE(sourceRestarts.empty());
    EXPECT_TRUE(gaps.empty());
}

TEST_F(MicrophoneReferenceTest, AnUnusableReferenceWithholdsTheFirstHalfSecondThenBypassesUntilCancellationResumes) {
    make(std::nullopt, true);
    ASSERT_EQ(start(), "ok");
    auto reference = tap(0);
    const uint64_t discontinuity = reference->raiseDiscontinuity();
    ASSERT_GT(discontinuity, 0u);

    for (int i = 0; i < 5; ++i) step(reference, 0.25f);
    EXPECT_EQ(chunkCount(), 0u);
    {
        std::lock_guard guard(eventsLock);
        ASSERT_EQ(echoMetrics.size(), 5u);
        for (const auto& m : echoMetrics) EXPECT_EQ(m.gateState, EchoCancellationMetrics::GateState::referenceUnavailable);
    }
    for (int i = 0; i < 3; ++i) step(reference, 0.25f);
    auto passed = chunksNow();
    ASSERT_GE(passed.size(), 2u);
    for (const auto& chunk : passed) {
        EXPECT_FALSE(chunk.echoCancellationVerified);
        EXPECT_EQ(chunk.echoCancellationRefusal, CaptureCapability::EchoCancellationEvidenceRefusal::bypass);
    }
    EXPECT_TRUE(source->isEchoCancellationBypassed());
    EXPECT_EQ(countLines("state=rewarming reason=fence attempt=1 bypass=1"), 1u);
    const auto health = recorder->details("aec_health");
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(health.front().rfind("gate=reference_unavailable ", 0), 0u) << health.front();

    // The tap reports the discontinuity absorbed: cancellation resumes.
    CaptureCapability::CaptureAudioCallbackGap gap;
    gap.discontinuitySequence = discontinuity;
    reference->deliver(CaptureAudioCallbackEvent::gap(gap));
    for (int i = 0; i < 10; ++i) step(reference, 0.25f);
    EXPECT_FALSE(source->isEchoCancellationBypassed());
    EXPECT_EQ(source->echoCancellationBypassResetCount(), 1);
    EXPECT_EQ(countLines("state=healthy reason=fence attempt=1 bypass=0"), 1u) << ::testing::PrintToString(referenceLines());
    // Clearing the bypass re-warms the canceller once; then it is healthy.
    EXPECT_EQ(referenceLines().back().rfind("state=healthy ", 0), 0u) << referenceLines().back();
    EXPECT_GT(engines.at(0)->captureBlocks.load(), 0);
    const auto after = chunksNow();
    ASSERT_GT(after.size(), passed.size());
    EXPECT_NE(after.back().echoCancellationRefusal, CaptureCapability::EchoCancellationEvidenceRefusal::bypass);
}

// No reference packets: exactly 1.5 s after the tap started the health tick
// rebuilds it; each rebuilt tap that stays silent through its 1 s probation
// waits 1, 2, 4, 8, 16, 30, 30 s before the next rung.
TEST_F(MicrophoneReferenceTest, AStarvedReferenceIsRebuiltOnTheBackOffLadder) {
    make(std::nullopt, true);
    ASSERT_EQ(start(), "ok");
    const int64_t started = runtime.elapsedMilliseconds();
    auto first = tap(0);
    auto staleEvents = first->lastHandler();
    tick(14);
    EXPECT_EQ(tapCount(), 1u);
    runtime.advance(100);
    ASSERT_TRUE(runtime.runUntil([&] { return source->echoReferenceStatus().rebuiltTapInstalled; }));
    EXPECT_EQ(tapMadeAtMilliseconds.at(0) - started, 1500);
    EXPECT_TRUE(tap(1)->isRunning());
    EXPECT_EQ(first->stops.load(), 1);
    EXPECT_EQ(countLines("state=rebuilding reason=starved attempt=0 bypass=0"), 1u);
    // The retired tap is fenced off: its events and discontinuities go nowhere.
    EXPECT_EQ(first->raiseDiscontinuity(), 0u);
    const auto before = pipeline(1)->state().referenceFrameCountSinceReset;
    staleEvents(CaptureAudioCallbackEvent::packet(referencePacket(0.9f)));
    EXPECT_EQ(pipeline(1)->state().referenceFrameCountSinceReset, before);

    const int64_t backoffs[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (size_t rung = 0; rung < std::size(backoffs); ++rung) {
        SCOPED_TRACE(rung);
        const size_t expectedTaps = rung + 3;
        for (int64_t waited = 0; tapCount() < expectedTaps && waited < 60'000; waited += 100) {
            runtime.advance(100);
            // Every rung begun so far has its tap started and answered.
            ASSERT_TRUE(runtime.runUntil([&] {
                const auto calls = recorder->details("hardware_call");
                const auto answered = std::count(calls.begin(), calls.end(), "op=create_reference outcome=ok ms=0 generation=1");
                const auto lines = referenceLines();
                const auto begun = std::count_if(lines.begin(), lines.end(),
                                                 [](const std::string& l) { return l.rfind("state=rebuilding", 0) == 0; });
                const auto status = source->echoReferenceStatus();
                return static_cast<size_t>(answered) == tapCount() && static_cast<size_t>(begun) + 1 == tapCount() &&
                       (!status.rebuildInFlight || status.rebuiltTapInstalled);
            }));
        }
        ASSERT_EQ(tapCount(), expectedTaps) << ::testing::PrintToString(referenceLines());
        const int64_t interval = tapMadeAtMilliseconds.at(rung + 1) - tapMadeAtMilliseconds.at(rung);
        // Never before the probation and the back-off. (Virtual time moves
        // on while a rung's answers travel between the source's threads, so
        // a rung may come a few steps later, never earlier.)
        EXPECT_GE(interval, 1000 + backoffs[rung]);
        EXPECT_EQ(countLines("state=rebuilding reason=starved attempt=" + std::to_string(rung + 1) + " bypass=0"), 1u);
    }
    // The session's end ends the ladder.
    stop();
    const size_t made = tapCount();
    runtime.advance(60'000);
    EXPECT_EQ(tapCount(), made);
    for (size_t i = 0; i < made; ++i) EXPECT_FALSE(tap(i)->isRunning());
}

// A rebuilt tap that delivers, with cancellation working again, ends the
// ladder: the path is healthy and no further rung comes.
TEST_F(MicrophoneReferenceTest, CancellationResumingAfterARebuildEndsTheLadder) {
    make(std::nullopt, true);
    ASSERT_EQ(start(), "ok");
    tick(14);
    runtime.advance(100);
    ASSERT_TRUE(runtime.runUntil([&] { return source->echoReferenceStatus().rebuiltTapInstalled; }));
    auto rebuilt = tap(1);
    for (int i = 0; i < 10; ++i) step(rebuilt, 0.25f);
    EXPECT_EQ(countLines("state=healthy reason=starved attempt=0 bypass=0"), 1u) << ::testing::PrintToString(referenceLines());
    for (int i = 0; i < 400; ++i) step(rebuilt, 0.25f);
    EXPECT_EQ(tapCount(), 2u);
    EXPECT_TRUE(rebuilt->isRunning());
    EXPECT_EQ(referenceLines().back().rfind("state=healthy ", 0), 0u) << referenceLines().back();
    EXPECT_FALSE(source->isEchoCancellationBypassed());
}

}  // namespace
