// The coordination objects under real threads (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureClientCore/session/CaptureSessionCoordination.h"
#include "foundation/async/CaptureRuntime.h"

namespace {

using namespace CaptureClientCore;
using boost::asio::awaitable;

// Four threads push 8000 pairs through a mailbox bounded at 128, so values may be dropped when the
// drainer falls behind. A true result from enqueue asks for one drain, and the drainer does one
// take for each.
TEST(CaptureSessionCoordinationConcurrencyTests, MailboxKeepsEachProducersOrderAndAsksForOneDrainAtATime) {
    CaptureOrderedMailbox<std::pair<int, int>> mailbox(128);
    constexpr int producers = 4;
    constexpr int perProducer = 2000;
    std::atomic<int> drainRequests{0};
    std::atomic<bool> done{false};
    std::vector<std::vector<int>> seen(producers);
    size_t dropped = 0;
    std::thread drainer([&]() {
        // Requests already counted are still served after done is set. No new ones can appear by
        // then, because done is set only once the producers are joined.
        while (!done.load() || drainRequests.load() > 0) {
            if (drainRequests.load() == 0) {
                std::this_thread::yield();
                continue;
            }
            // Only this thread subtracts, and it has just seen a count above zero, so the count
            // cannot go negative.
            drainRequests.fetch_sub(1);
            auto taken = mailbox.take(false);
            for (auto [producer, value] : taken.events) seen[producer].push_back(value);
            if (taken.overflowed) ++dropped;
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p]() {
            for (int i = 0; i < perProducer; ++i) {
                if (mailbox.enqueue({p, i})) drainRequests.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    drainer.join();
    // Closes the mailbox and collects what is left. The drainer is joined first because seen has
    // no lock.
    auto rest = mailbox.take(true);
    for (auto [producer, value] : rest.events) seen[producer].push_back(value);
    for (int p = 0; p < producers; ++p) {
        // Drops may leave holes, so order is checked and not completeness: 5, 6, 9 passes, 5, 9, 6
        // does not.
        EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "producer " << p;
        EXPECT_LE(seen[p].size(), static_cast<size_t>(perProducer));
    }
    EXPECT_LE(drainRequests.load(), 0);
}

// Spreads 64 senders over four threads, 32 for each source. Only "a" is counted in inside, since a
// holder of "b" may rightly run alongside a holder of "a".
TEST(CaptureSessionCoordinationConcurrencyTests, SerializerNeverLetsTwoSendersOfOneSourceOverlap) {
    CaptureFoundation::CaptureRuntime runtime(4);
    CaptureGatewaySendSerializer serializer;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> completed{0};
    std::vector<CaptureFoundation::CaptureTask<void>> tasks;
    for (int i = 0; i < 64; ++i) {
        const std::string sourceId = i % 2 == 0 ? "a" : "b";
        tasks.push_back(runtime.spawn([&, sourceId]() -> awaitable<void> {
            co_await serializer.acquire(sourceId);
            // fetch_add returns the count before this sender, so anything but 0 means another "a"
            // sender is between acquire and release.
            if (sourceId == "a" && inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            std::this_thread::yield();
            // Must come before release: the next "a" sender could otherwise enter while the count
            // is still 1 and be reported as an overlap.
            if (sourceId == "a") inside.fetch_sub(1);
            completed.fetch_add(1);
            serializer.release(sourceId);
        }));
    }
    for (auto& task : tasks) task.waitBlocking();
    EXPECT_EQ(completed.load(), 64);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(serializer.isLocked("a"));
    EXPECT_FALSE(serializer.isLocked("b"));
}

// Complete and cancel come from two plain threads while the task may not have reached its wait
// yet, so over 200 rounds either call can land before or during the wait.
TEST(CaptureSessionCoordinationConcurrencyTests, WaiterCompleteAndCancelRaceResumesOnce) {
    CaptureFoundation::CaptureRuntime runtime(4);
    for (int round = 0; round < 200; ++round) {
        auto waiter = std::make_shared<TerminalFinalizationWaiter>();
        std::atomic<int> resumed{0};
        auto task = runtime.spawn([waiter, &resumed]() -> awaitable<void> {
            co_await waiter->wait(waiter);
            resumed.fetch_add(1);
        });
        std::thread completer([waiter]() { waiter->complete(TerminalFinalizationOutcome::succeeded()); });
        std::thread canceller([&task]() { task.cancel(); });
        completer.join();
        canceller.join();
        // The coroutine holds a reference to resumed, so it has to end before the round's locals
        // go away.
        task.waitBlocking();
        EXPECT_EQ(resumed.load(), 1);
    }
}

TEST(CaptureSessionCoordinationConcurrencyTests, OutcomeBoxHasOneWinnerBetweenFinishAndClaim) {
    for (int round = 0; round < 500; ++round) {
        CaptureSourceStartOutcomeBox box;
        std::atomic<bool> finished{false};
        std::optional<CaptureSourceStartOutcomeBox::Outcome> claimed;
        std::thread starter([&]() { finished = box.finish(uint64_t{9}); });
        // claimed is a plain optional; it is read only after the join, which makes this thread's
        // write visible.
        std::thread waiter([&]() { claimed = box.claim(); });
        starter.join();
        waiter.join();
        // Either the claim saw the result or the start learned nobody uses it.
        EXPECT_EQ(finished.load(), claimed.has_value());
    }
}

TEST(CaptureSessionCoordinationConcurrencyTests, GateAndEpochBoxAreSafeFromCallbackThreads) {
    CaptureMicrophonePacketGate gate;
    CaptureSourceEpochBox box(1);
    std::atomic<bool> stop{false};
    std::thread callback([&]() {
        CaptureAudioChunk chunk;
        chunk.data = std::vector<uint8_t>(320, 1);
        int64_t lastEpoch = 0;
        while (!stop.load()) {
            CaptureAudioChunk out = gate.replacePayloadIfMuted(chunk);
            // The flag and the zeroed payload must agree in the same returned chunk, even if
            // setMuted flips during the call.
            if (out.microphoneSilenced) {
                EXPECT_EQ(out.data, std::vector<uint8_t>(320, 0));
            }
            const int64_t epoch = box.read();
            EXPECT_GE(epoch, lastEpoch);
            lastEpoch = epoch;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        gate.setMuted(i % 2 == 0);
        CaptureSourceRestartEvent event;
        // The first event carries epoch 0, below the box's starting 1, and must not lower it. The
        // last carries 1999, which is the final reading.
        event.sourceEpoch = i;
        box.raise(event);
    }
    stop = true;
    callback.join();
    EXPECT_EQ(box.read(), 1999);
}

}  // namespace
