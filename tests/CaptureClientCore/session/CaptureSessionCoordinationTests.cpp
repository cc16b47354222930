/*
 * Checks the coordination objects of a capture session one rule at a time, from stamping and
 * muting chunks to passing send turns and replacing tasks. Coroutine tests spawn work on a test
 * runtime and let it run until idle before they look at results, so the order of steps is fixed by
 * the test. Table tests put the row's name in each failure message, and where the object under
 * test has state, each row gets a fresh one. Times are plain numbers or come from clocks the test
 * moves by hand, so the expected milliseconds are exact.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "CaptureClientCore/session/CaptureSessionCoordination.h"
#include "CaptureClientCore/session/CaptureTaskSlot.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/ManualCaptureClock.h"

namespace {

using namespace CaptureClientCore;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTestRuntime;

// The payload is filled with 7 so that zero-filling is visible, and the echo flag is set so that
// tests can see it carried through.
CaptureAudioChunk chunkWith(std::optional<int64_t> timestamp, std::optional<uint64_t> hostTime) {
    CaptureAudioChunk chunk;
    chunk.data = std::vector<uint8_t>(3200, 7);
    chunk.sourceTimestampMs = timestamp;
    chunk.sourceHostTimeNanoseconds = hostTime;
    chunk.echoCancellationVerified = true;
    return chunk;
}

TEST(CaptureChunkAtCallbackBoundaryTests, StampsFromHostTimeElseWallTimeElseLeavesAlone) {
    struct Row {
        const char* name;
        std::optional<int64_t> timestamp;
        std::optional<uint64_t> hostTime;
        std::optional<int64_t> callbackAtMs;
        std::optional<int64_t> sessionStartedAtMs;
        std::optional<uint64_t> sessionHostStart;
        // Empty means the chunk must come back without a timestamp.
        std::optional<int64_t> expected;
        // True when the stamp was worked out from the wall clock pair, callback time minus session
        // start.
        bool fallback;
    };
    // Host time gives 1'001'500'000 - 1'000'000'000 = 1.5 ms, cut to 1. A host time before the
    // start is not used: the wall pair takes over, so 1500 - 1200 gives 300, while 1000 - 1200 is
    // negative and becomes 0. The last row's difference does not fit in 64 bits and must stop at
    // INT64_MAX, not wrap.
    const Row rows[] = {
        {"own timestamp wins", 42, 9'000'000'000, 5000, 1000, 1'000'000'000, 42, false},
        {"host time 1.5 ms after start", std::nullopt, 1'001'500'000, 5000, 1000, 1'000'000'000, 1, false},
        {"host time before start, callback before start", std::nullopt, 999'000'000, 1000, 1200, 1'000'000'000, 0, true},
        {"host time before start, callback after start", std::nullopt, 999'000'000, 1500, 1200, 1'000'000'000, 300, true},
        {"no host start, wall pair", std::nullopt, 5'000'000'000, 1500, 1200, std::nullopt, 300, true},
        {"no host start, no callback time", std::nullopt, 5'000'000'000, std::nullopt, 1200, std::nullopt, std::nullopt, false},
        {"no host time, no session start", std::nullopt, std::nullopt, 1500, std::nullopt, 1'000'000'000, std::nullopt, false},
        {"wall difference beyond range", std::nullopt, std::nullopt, INT64_MAX, INT64_MIN, std::nullopt, INT64_MAX, true},
    };
    for (const Row& row : rows) {
        const CaptureAudioChunk input = chunkWith(row.timestamp, row.hostTime);
        const CaptureAudioChunk stamped =
            captureChunkAtCallbackBoundary(input, row.callbackAtMs, row.sessionStartedAtMs, row.sessionHostStart);
        EXPECT_EQ(stamped.sourceTimestampMs, row.expected) << row.name;
        EXPECT_EQ(stamped.sourceTimestampIsFallback, row.fallback) << row.name;
        // Stamping may touch only the timestamp and its fallback flag; payload, host time and echo
        // flag pass through.
        EXPECT_EQ(stamped.data, input.data) << row.name;
        EXPECT_EQ(stamped.sourceHostTimeNanoseconds, input.sourceHostTimeNanoseconds) << row.name;
        EXPECT_TRUE(stamped.echoCancellationVerified) << row.name;
    }
}

TEST(CaptureMicrophonePacketGateTests, ZeroFillsWhileMutedAndPassesWhenLive) {
    CaptureMicrophonePacketGate gate;
    const CaptureAudioChunk chunk = chunkWith(100, 5);
    EXPECT_EQ(gate.replacePayloadIfMuted(chunk), chunk);
    gate.setMuted(true);
    // Muting replaces the sound but not the chunk: the length stays 3200 bytes and the times stay
    // 100 and 5, so the timeline has no hole.
    const CaptureAudioChunk muted = gate.replacePayloadIfMuted(chunk);
    EXPECT_EQ(muted.data, std::vector<uint8_t>(3200, 0));
    EXPECT_TRUE(muted.microphoneSilenced);
    EXPECT_EQ(muted.sourceTimestampMs, chunk.sourceTimestampMs);
    EXPECT_EQ(muted.sourceHostTimeNanoseconds, chunk.sourceHostTimeNanoseconds);
    EXPECT_EQ(muted.echoCancellationVerified, chunk.echoCancellationVerified);
    gate.setMuted(false);
    // Unmuting takes effect on the next chunk, with no silenced flag left over.
    EXPECT_EQ(gate.replacePayloadIfMuted(chunk), chunk);
}

TEST(CaptureSourceEpochBoxTests, EpochOnlyRises) {
    CaptureSourceEpochBox box(3);
    CaptureSourceRestartEvent event;
    event.sourceEpoch = 2;
    // raise returns the epoch held afterwards, not the one offered: 2 against 3 gives 3, then 5
    // gives 5.
    EXPECT_EQ(box.raise(event), 3);
    event.sourceEpoch = 5;
    EXPECT_EQ(box.raise(event), 5);
    EXPECT_EQ(box.read(), 5);
}

// Scripts of a lane's reports ("a<n>@<epoch>": the n-th admission, "g@<epoch>":
// a gap, "chunk": the lane's next chunk, or the strand, takes the held
// admission, "stall": the strand takes it as it judges the lane stalled),
// each 10 ms after the one before ("quiet": a second passes), and
// what reaches the strand, one post per group in brackets; a held admission
// shows when it was reported ("+<ms>").
TEST(CaptureWorkerAdmissionCoalescerTests, MergesOnlyConsecutiveAdmissionsAndKeepsGapsInOrder) {
    struct Row {
        const char* name;
        std::vector<std::string> script;
        std::string posted;
        // Admissions replaced by a later one while held. In a1, a2, a3 the first is posted at once
        // and a3 replaces a2, so this is 1.
        int64_t merged;
    };
    const int64_t cap = CaptureWorkerAdmissionCoalescer::kMaximumHeldAdmissions;
    std::vector<std::string> capped = {"a1@1"};
    // With a cap of 3, say, a1 goes at once and a2 to a4 are held as one, which is posted as a4
    // with its time of 40 ms and two merges. a5 is then held and, with no chunk to take it, does
    // not show.
    for (int64_t i = 2; i <= cap + 2; ++i) capped.push_back("a" + std::to_string(i) + "@1");
    const std::string cappedPosted =
        "[a1@1][a" + std::to_string(cap + 1) + "@1+" + std::to_string(10 * (cap + 1)) + "]";
    // Ten callbacks to a chunk, three chunks in a row, one callback late.
    std::vector<std::string> cadence = {"a1@1"};
    for (int chunk = 0; chunk < 3; ++chunk) {
        // The first two chunks get a2 to a11, ten admissions each, and the third gets a2 to a12,
        // as 2 / 2 adds one. Each chunk carries only the last of its run, so the merges are 9 + 9
        // + 10 = 28.
        for (int i = 2; i <= 11 + chunk / 2; ++i) cadence.push_back("a" + std::to_string(i) + "@1");
        cadence.push_back("chunk");
    }
    // Taking the held admission for a chunk leaves the lane in its holding state, so the next
    // admission is held again. A stall take resets that, even with nothing held, so the next
    // admission is posted at once. In the stalled row a4 comes at 1050 ms and is posted directly,
    // and a5 at 1060 ms is held, hence "+1060".
    const std::vector<Row> rows = {
        {"the first goes at once, the later ones ride on the chunk", {"a1@1", "a2@1", "a3@1", "chunk", "chunk"},
         "[a1@1][a3@1+30][]", 1},
        {"a gap goes after the held admission, the next admission at once",
         {"a1@1", "a2@1", "g@1", "a3@1", "a4@1", "chunk"}, "[a1@1][a2@1+20 g@1][a3@1][a4@1+50]", 0},
        {"gaps in a row, none held", {"g@1", "g@1", "a1@1", "g@1"}, "[g@1][g@1][a1@1][g@1]", 0},
        {"an admission of another epoch releases the held one and goes at once",
         {"a1@1", "a2@1", "a3@2", "a4@2", "chunk"}, "[a1@1][a2@1+20 a3@2][a4@2+40]", 0},
        {"at most the cap is held", capped, cappedPosted, cap - 1},
        {"a lane at its usual cadence costs no turn beyond its chunks", cadence,
         "[a1@1][a11@1+110][a11@1+220][a12@1+340]", 28},
        {"a lane gone quiet: the held admission, taken late, keeps when it was reported",
         {"a1@1", "a2@1", "a3@1", "quiet", "chunk"}, "[a1@1][a3@1+30]", 1},
        {"a lane judged stalled: its first admission back goes at once",
         {"a1@1", "a2@1", "a3@1", "quiet", "stall", "a4@1", "a5@1", "chunk"}, "[a1@1][a3@1+30][a4@1][a5@1+1060]", 1},
        {"judged stalled with nothing held: the next admission still goes at once",
         {"a1@1", "a2@1", "chunk", "stall", "a3@1", "a4@1", "chunk"}, "[a1@1][a2@1+20][][a3@1][a4@1+60]", 0},
    };
    for (const Row& row : rows) {
        auto clock = std::make_shared<CaptureTestSupport::ManualCaptureMonotonicClock>();
        // A new clock and coalescer for each row keep the "+<ms>" values counted from 0 and the
        // merge count from earlier rows out.
        CaptureWorkerAdmissionCoalescer coalescer(clock);
        std::string posted;
        // The admission's number travels in its age field purely as a tag, so the text shows which
        // admission survived a merge. A gap sets no age, so the field is read only for admissions.
        const auto describe = [](const CaptureLaneTimingReport& report) {
            const bool gap = report.observation.kind == CaptureSourceTimingObservation::Kind::gap;
            return (gap ? std::string("g") : "a" + std::to_string(*report.observation.preWorkerAgeNanoseconds)) + "@" +
                   std::to_string(report.epoch) + (report.heldAtMs ? "+" + std::to_string(*report.heldAtMs) : "");
        };
        for (const std::string& step : row.script) {
            if (step == "quiet") {
                // Skips the usual 10 ms step as well, so the step after "quiet" falls 1010 ms
                // after the one before it.
                clock->advance(1'000'000'000);
                continue;
            }
            // Time moves before the step acts, so the first report is at 10 ms and the third at 30
            // ms.
            clock->advance(10'000'000);
            // Called even when nothing is held, which shows as "[]": the chunk still makes its
            // post, just without an admission.
            const auto post = [&](std::optional<CaptureLaneTimingReport> held) {
                posted += "[" + (held ? describe(*held) : std::string()) + "]";
            };
            if (step == "chunk") {
                coalescer.takeHeld(post);
                continue;
            }
            if (step == "stall") {
                coalescer.takeHeldBeforeStall(post);
                continue;
            }
            CaptureSourceTimingObservation observation;
            const auto at = step.find('@');
            if (step[0] == 'g') {
                observation.kind = CaptureSourceTimingObservation::Kind::gap;
                observation.gapDurationNanoseconds = 10'000'000;
            } else {
                // For "a12@1" the '@' is at index 3, so two characters from index 1 give 12.
                observation.preWorkerAgeNanoseconds = std::stoull(step.substr(1, at - 1));
            }
            // One call of this callback is one post, so its reports share a bracket. "[a2@1+20
            // g@1]" means that the gap and the admission held before it travel together, in that
            // order.
            coalescer.report(observation, std::stoll(step.substr(at + 1)), [&](CaptureLaneTimingRelease release) {
                std::string group;
                for (const CaptureLaneTimingReport& report : release) group += (group.empty() ? "" : " ") + describe(report);
                posted += "[" + group + "]";
            });
        }
        EXPECT_EQ(posted, row.posted) << row.name;
        // The posts alone cannot show how many admissions were folded into one, so the count is
        // checked as well.
        EXPECT_EQ(coalescer.mergedCount(), row.merged) << row.name;
    }
}

// enqueue returns true only when the caller must schedule a drain. The first event asks for it,
// and those that follow ride on the same drain until a take.
TEST(CaptureOrderedMailboxTests, BoundOverflowSchedulingAndClosing) {
    CaptureOrderedMailbox<int> mailbox(128);
    EXPECT_TRUE(mailbox.enqueue(0));
    for (int i = 1; i < 128; ++i) EXPECT_FALSE(mailbox.enqueue(i));
    // False here looks the same as an accepted event with a drain pending; the drop shows only in
    // the next take's overflowed flag. The newest event is the one lost, so 0 to 127 remain.
    EXPECT_FALSE(mailbox.enqueue(128));  // the 129th is dropped
    auto taken = mailbox.take(false);
    ASSERT_EQ(taken.events.size(), 128u);
    EXPECT_EQ(taken.events.front(), 0);
    EXPECT_EQ(taken.events.back(), 127);
    EXPECT_TRUE(taken.overflowed);
    EXPECT_TRUE(mailbox.enqueue(1)) << "the first enqueue after a take asks for a drain";
    EXPECT_FALSE(mailbox.enqueue(2));
    // A closing take still hands over what was queued, and overflowed covers only the time since
    // the take before it.
    taken = mailbox.take(true);
    EXPECT_EQ(taken.events, (std::vector<int>{1, 2}));
    EXPECT_FALSE(taken.overflowed);
    EXPECT_FALSE(mailbox.enqueue(3)) << "a closed mailbox accepts nothing";
    EXPECT_TRUE(mailbox.take(false).events.empty());
}

// Turns belong to a source: waiters of "a" queue behind each other, while "b" enters at once.
TEST(CaptureGatewaySendSerializerTests, TurnsPassInArrivalOrderPerSource) {
    CaptureTestRuntime runtime;
    CaptureGatewaySendSerializer serializer;
    std::vector<std::string> order;
    // A sender takes its turn and ends without releasing it. The test releases by hand, so each
    // hand-over can be seen on its own.
    auto sender = [&](std::string sourceId, std::string name) {
        return runtime.spawn([&serializer, &order, sourceId, name]() -> awaitable<void> {
            co_await serializer.acquire(sourceId);
            order.push_back(name + ":in");
        });
    };
    auto first = sender("a", "first");
    // Lets first take the turn before second and third are spawned, so that they have to queue.
    runtime.runUntilIdle();
    auto second = sender("a", "second");
    auto third = sender("a", "third");
    auto other = sender("b", "other");
    runtime.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"first:in", "other:in"}));
    EXPECT_EQ(serializer.waiterCount("a"), 2u);
    serializer.release("a");
    runtime.runUntilIdle();
    EXPECT_EQ(order.back(), "second:in");
    // second's task has already ended, but the turn outlives it; without this release third would
    // wait for good.
    serializer.release("a");
    runtime.runUntilIdle();
    EXPECT_EQ(order.back(), "third:in");
    EXPECT_TRUE(serializer.isLocked("a"));
    serializer.release("a");
    serializer.release("b");
    EXPECT_FALSE(serializer.isLocked("a"));
    EXPECT_FALSE(serializer.isLocked("b"));
    for (auto* task : {&first, &second, &third, &other}) EXPECT_TRUE(task->isFinished());
}

// A cancelled sender keeps its place and waits for its turn, since entering early would put two
// senders of one source inside together.
TEST(CaptureGatewaySendSerializerTests, WaiterIsNotWokenByCancellation) {
    CaptureTestRuntime runtime;
    CaptureGatewaySendSerializer serializer;
    bool entered = false;
    // The turn stays held after this coroutine returns, which makes the next acquire wait.
    runtime.blockOn([&]() -> awaitable<void> { co_await serializer.acquire("a"); });
    auto waiting = runtime.spawn([&]() -> awaitable<void> {
        co_await serializer.acquire("a");
        entered = true;
    });
    runtime.runUntilIdle();
    waiting.cancel();
    runtime.runUntilIdle();
    EXPECT_FALSE(entered);
    EXPECT_FALSE(waiting.isFinished());
    // The release hands the turn to the cancelled waiter as to any other, so that waiter owes a
    // release of its own.
    serializer.release("a");
    runtime.runUntilIdle();
    EXPECT_TRUE(entered);
    serializer.release("a");
}

TEST(CaptureSourceStartOutcomeBoxTests, FirstFinishWinsAndClaimRefusesLaterOnes) {
    CaptureSourceStartOutcomeBox box;
    // The result says whether the outcome was accepted. The second finish is refused and leaves 7
    // in place.
    EXPECT_TRUE(box.finish(uint64_t{7}));
    EXPECT_FALSE(box.finish(uint64_t{8}));
    auto outcome = box.claim();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<uint64_t>(*outcome), 7u);

    CaptureSourceStartOutcomeBox claimedFirst;
    // Claiming an empty box gives nothing and also closes it. A start that ends later gets false
    // for a value and for an error alike, and so knows that nobody will use its outcome.
    EXPECT_FALSE(claimedFirst.claim().has_value());
    EXPECT_FALSE(claimedFirst.finish(uint64_t{1}));
    EXPECT_FALSE(claimedFirst.finish(std::make_exception_ptr(CaptureClientError::invalidState())));
}

TEST(TerminalFinalizationWaiterTests, ResumesExactlyOnceWhateverTheOrder) {
    CaptureTestRuntime runtime;
    const auto failed = TerminalFinalizationOutcome::failed(CaptureClientError::finalizationFailed());
    struct Row {
        const char* name;
        std::function<void(TerminalFinalizationWaiter&)> before;  // ahead of install
        std::function<void(TerminalFinalizationWaiter&)> after;   // once waiting
        TerminalFinalizationWaitResult expected;
    };
    // Whichever of complete and cancel comes first decides the result, before the wait is
    // installed or during it. A completion that arrives early is kept for the wait, and later
    // calls change nothing.
    const Row rows[] = {
        {"cancelled before install", [](auto& w) { w.cancel(); }, {}, TerminalFinalizationWaitResult::cancelled()},
        {"completed before install, also cancelled",
         [&](auto& w) {
             w.complete(failed);
             w.cancel();
         },
         {}, TerminalFinalizationWaitResult{failed}},
        {"completed while waiting, completed again", {},
         [&](auto& w) {
             w.complete(TerminalFinalizationOutcome::succeeded());
             w.complete(failed);
         },
         TerminalFinalizationWaitResult{TerminalFinalizationOutcome::succeeded()}},
        {"cancelled while waiting, then completed", {},
         [&](auto& w) {
             w.cancel();
             w.complete(failed);
         },
         TerminalFinalizationWaitResult::cancelled()},
    };
    for (const Row& row : rows) {
        auto waiter = std::make_shared<TerminalFinalizationWaiter>();
        // Rows leave out the step they do not need, and calling an empty std::function would
        // throw.
        if (row.before) row.before(*waiter);
        std::optional<TerminalFinalizationWaitResult> result;
        auto task = runtime.spawn([&]() -> awaitable<void> { result = co_await waiter->wait(waiter); });
        runtime.runUntilIdle();
        if (row.after) {
            // Proves that the task is really suspended in wait, so the row's second step acts on
            // an installed waiter.
            EXPECT_FALSE(result.has_value()) << row.name;
            row.after(*waiter);
            runtime.runUntilIdle();
        }
        ASSERT_TRUE(result.has_value()) << row.name;
        EXPECT_EQ(*result, row.expected) << row.name;
    }
}

TEST(TerminalFinalizationWaiterTests, TaskCancellationCancelsTheWait) {
    CaptureTestRuntime runtime;
    auto waiter = std::make_shared<TerminalFinalizationWaiter>();
    std::optional<TerminalFinalizationWaitResult> result;
    auto task = runtime.spawn([&]() -> awaitable<void> { result = co_await waiter->wait(waiter); });
    runtime.runUntilIdle();
    // Cancelling the task makes wait return a cancelled result rather than throw, as result could
    // not be set otherwise.
    task.cancel();
    runtime.runUntilIdle();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->isCancelled());
}

TEST(CaptureStartLatencyRecorderTests, FirstStampWinsAndUnstampedReadsMinusOne) {
    CaptureStartLatencyRecorder recorder(1'000'000'000, false);
    // Stamps are whole milliseconds since the recorder's start: 240.5 ms reads 240, and the second
    // handshake stamp, at 900 ms, is ignored. The permissions stamp lies 1 ms before the start and
    // reads 0, because -1 is kept for stages without a stamp.
    recorder.mark(CaptureStartLatencyRecorder::Stage::startEntered, 1'000'000'000);
    recorder.mark(CaptureStartLatencyRecorder::Stage::handshakeAccepted, 1'240'500'000);
    recorder.mark(CaptureStartLatencyRecorder::Stage::handshakeAccepted, 1'900'000'000);
    recorder.mark(CaptureStartLatencyRecorder::Stage::permissions, 999'000'000);
    EXPECT_EQ(recorder.detailFields(),
              "start_ms=0 permissions_ms=0 handshake_sent_ms=-1 handshake_accepted_ms=240 microphone_started_ms=-1 "
              "meeting_audio_started_ms=-1 first_frame_ms=-1 first_row_ms=-1");
}

TEST(CaptureSessionGapKeyTests, IdentityIgnoresTimes) {
    CaptureSessionGap gap{"s", "mic", CaptureSourceKind::microphone, 2, 5, 9, 100, 200, CaptureGapReason::spoolFull};
    CaptureSessionGap later = gap;
    later.startedAtMs = 300;
    later.endedAtMs = 400;
    CaptureSessionGap otherReason = gap;
    otherReason.reason = CaptureGapReason::sourceInterrupted;
    // Lookup needs equal hashes as well as equal keys, so finding the later gap shows that neither
    // one uses the times. A different reason makes a different gap.
    std::unordered_set<CaptureSessionGapKey, CaptureSessionGapKeyHash> keys{CaptureSessionGapKey::of(gap)};
    EXPECT_EQ(keys.count(CaptureSessionGapKey::of(later)), 1u);
    EXPECT_EQ(keys.count(CaptureSessionGapKey::of(otherReason)), 0u);
    EXPECT_EQ(CaptureStrandedSourceInstance({2, 7}), CaptureStrandedSourceInstance({2, 7}));
    EXPECT_NE(CaptureStrandedSourceInstance({2, 7}), CaptureStrandedSourceInstance({2, 8}));
}

TEST(BlockedSourceItemsTests, ListsKindAndReasonOrUnknown) {
    const std::vector<CaptureSourceReadiness> sources{{CaptureSourceKind::microphone, true, std::nullopt},
                                                      {CaptureSourceKind::meetingAudio, false, "no_app"},
                                                      {CaptureSourceKind::microphone, false, std::nullopt}};
    // Ready sources are left out, the rest keep their order, and a source without a reason is
    // listed as unknown.
    EXPECT_EQ(blockedSourceItems(sources), (std::vector<std::string>{"meeting_audio=no_app", "microphone=unknown"}));
}

TEST(CaptureTaskSlotTests, ReplaceCancelsAndStaleGenerationsDoNotClear) {
    CaptureTestRuntime runtime;
    CaptureTaskSlot<void> slot;
    std::vector<bool> cancelledSeen;
    // The generation handed in is not used here; the returned coroutine records, after its sleep,
    // whether its task was cancelled.
    auto body = [&](int64_t) {
        return [&runtime, &cancelledSeen]() -> awaitable<void> {
            co_await runtime.timers().sleepFor(1000);
            cancelledSeen.push_back(CaptureFoundation::isCurrentTaskCancelled());
        };
    };
    const int64_t first = slot.spawn(runtime.executor(), body);
    // Keeps a handle of its own, since the next spawn puts another task in the slot and this one
    // must still be joined at the end.
    auto firstTask = *slot.task();
    const int64_t second = slot.spawn(runtime.executor(), body);
    EXPECT_TRUE(firstTask.isCancelled());
    EXPECT_FALSE(slot.isCurrent(first));
    EXPECT_TRUE(slot.isCurrent(second));
    // A replaced task that ends late tries to clear the slot with its old generation; accepting
    // that would drop its successor.
    EXPECT_FALSE(slot.clearIfCurrent(first));
    EXPECT_TRUE(slot.isPresent());
    auto taken = slot.cancel();
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(slot.isPresent());
    // After cancel even the latest generation clears nothing, because the slot is already empty.
    EXPECT_FALSE(slot.clearIfCurrent(second));
    // Emptied without cancelling: the task runs on, and neither it nor one
    // before it clears the next task's slot.
    const int64_t third = slot.spawn(runtime.executor(), body);
    auto vacated = slot.vacate();
    ASSERT_TRUE(vacated.has_value());
    EXPECT_FALSE(vacated->isCancelled());
    EXPECT_FALSE(slot.isPresent());
    const int64_t fourth = slot.spawn(runtime.executor(), body);
    EXPECT_GT(fourth, third) << "generations go on across cancel and vacate";
    for (int64_t stale : {first, second, third}) EXPECT_FALSE(slot.clearIfCurrent(stale)) << stale;
    EXPECT_TRUE(slot.isCurrent(fourth));
    auto fourthTask = *slot.task();
    // Matches the bodies' 1000 ms sleep, so the two tasks that were not cancelled can finish.
    runtime.advance(1000);
    std::vector<CaptureFoundation::CaptureTask<void>> tasks{firstTask, *taken, *vacated, fourthTask};
    runtime.blockOn([&tasks]() -> awaitable<void> { co_await joinAll(tasks); });
    // The first task was cancelled by its replacement and the second by cancel; the vacated third
    // and the fourth ran to their end untouched.
    EXPECT_EQ(cancelledSeen, (std::vector<bool>{true, true, false, false}));
    // The end of a task does not empty the slot by itself; it takes a clear with the current
    // generation.
    EXPECT_TRUE(slot.clearIfCurrent(fourth));
}

}  // namespace
