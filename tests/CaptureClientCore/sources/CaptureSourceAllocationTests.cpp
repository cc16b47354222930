// Steady-state heap allocations on the hand-off workers of the microphone
// source with its echo canceller: the microphone's worker (the canceller's
// capture side, the echo gate, the chunks) and the output reference tap's
// worker (the canceller's render side), driven one device cycle at a time
// by the in-process HAL over the echo path room. A worker cycle that emits
// no chunk allocates nothing; one that emits a chunk at most 4 times (the
// chunk's own bytes and what it carries to the consumer). A cycle that
// writes a log line (the canceller's health, every few seconds) is left
// out: formatting it allocates.
//
// This binary replaces the global allocator; the counts are read on each
// worker's thread as its events arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "capture_capability/SelectedProcessTapController.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/unified_log/UnifiedLog.h"
#include "tests/CaptureClientCore/sources/EchoPathRoomSupport.h"
#include "tests/support/clocks/CaptureTestClocks.h"

#include "tests/support/AllocationCounting.h"

using namespace EchoPathTestSupport;

namespace {

constexpr int64_t kQuietCycleAllocationBound = 0;
constexpr int64_t kChunkCycleAllocationBound = 4;

thread_local bool loggedOnThisThread = false;

// Notes on the writing thread that it wrote a log line.
class LogLineNoticing final : public CapturePlatform::UnifiedLogBackend {
public:
    bool isEnabled(const std::string&, const std::string&, CapturePlatform::OSLogType) const override { return true; }
    void write(const CapturePlatform::UnifiedLogEntry&) override { loggedOnThisThread = true; }
};

// The allocations of one worker between the arrival of two events, less
// the test forwarder's own copy of each packet, and whether a chunk left the
// source in between. Written and read on the worker's thread only, until
// the test reads it after the worker has gone quiet.
struct WorkerCycles {
    struct Cycle {
        int64_t allocations = 0;
        bool emittedChunk = false;
        bool logged = false;
    };
    std::vector<Cycle> cycles;
    int64_t mark = 0;
    bool started = false;
    bool emittedChunk = false;

    WorkerCycles() { cycles.reserve(4096); }
    void observe(Progress::Mark at) {
        const int64_t now = CaptureTestAllocations::allocationsOnThisThread();
        if (at == Progress::Mark::arrived) {
            if (started && cycles.size() < cycles.capacity()) cycles.push_back({now - mark, emittedChunk, loggedOnThisThread});
            emittedChunk = false;
            loggedOnThisThread = false;
        } else {
            started = true;
        }
        mark = now;
    }
};

// Checks one worker's counted cycles against the bounds (and prints them).
void expectWithinBounds(const char* name, const WorkerCycles& counted) {
    int64_t quiet = 0, quietMost = 0, chunked = 0, chunkMost = 0, logged = 0, total = 0;
    for (const auto& cycle : counted.cycles) {
        total += cycle.allocations;
        if (cycle.logged) {
            ++logged;
        } else if (cycle.emittedChunk) {
            ++chunked;
            chunkMost = std::max(chunkMost, cycle.allocations);
        } else {
            ++quiet;
            quietMost = std::max(quietMost, cycle.allocations);
        }
    }
    const int64_t all = quiet + chunked + logged;
    std::printf("%s worker: %lld cycles (%lld with a log line), %.2f allocations per cycle, most %lld without a chunk, "
                "%lld with one\n",
                name, static_cast<long long>(all), static_cast<long long>(logged),
                static_cast<double>(total) / static_cast<double>(std::max<int64_t>(all, 1)),
                static_cast<long long>(quietMost), static_cast<long long>(chunkMost));
    EXPECT_LE(logged, all / 100);
    EXPECT_LE(quietMost, kQuietCycleAllocationBound);
    EXPECT_LE(chunkMost, kChunkCycleAllocationBound);
}

}  // namespace

TEST(CaptureSourceAllocationTest, EchoCancellingWorkersAllocateNothingOutsideChunks) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    CapturePlatform::installUnifiedLogBackend(std::make_shared<LogLineNoticing>());
    auto room = echoPathRoom(true);
    room.seconds = 6;
    CaptureTestSupport::CaptureTestClocks clocks;
    auto& runtime = clocks.runtime();
    auto referenceProgress = std::make_shared<Progress>();
    auto microphoneProgress = std::make_shared<Progress>();
    WorkerCycles referenceCycles;
    WorkerCycles microphoneCycles;
    std::atomic<bool> measuring{false};
    referenceProgress->observe = [&](Progress::Mark at) {
        if (measuring.load()) referenceCycles.observe(at);
    };
    microphoneProgress->observe = [&](Progress::Mark at) {
        if (measuring.load()) microphoneCycles.observe(at);
    };
    auto source = roomMicrophoneSource(room, clocks, microphoneProgress, referenceProgress);

    // The consumer keeps the chunks in room reserved up front: the test's
    // own side allocates nothing per chunk.
    std::mutex chunkMutex;
    std::vector<CaptureAudioChunk> chunks;
    chunks.reserve(1024);
    auto run = [&](auto body) {
        auto task = runtime.spawn(body);
        ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    };
    run([&]() -> boost::asio::awaitable<void> {
        CaptureAudioChunkHandler onChunk = [&](CaptureAudioChunk chunk) {
            microphoneCycles.emittedChunk = true;
            std::lock_guard lock(chunkMutex);
            chunks.push_back(std::move(chunk));
        };
        co_await source->start(1, std::move(onChunk));
    });
    const AudioObjectID aggregate = room.hal->aggregateDevices().back().deviceID;
    auto baseOf = [](Progress& progress) {
        std::lock_guard lock(progress.mutex);
        return progress.events;
    };
    const size_t referenceBase = baseOf(*referenceProgress);
    const size_t microphoneBase = baseOf(*microphoneProgress);
    const auto cycles = static_cast<size_t>(room.seconds * kRate / kCycle);
    // 2 s of warm-up (the gate's shadow, the canceller's first blocks, the
    // buffers' first growth), then the steady state is counted.
    const size_t warmUp = 200;
    CaptureTestAllocations::CountingEverywhere counting;
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        if (cycle == warmUp) measuring = true;
        ASSERT_EQ(room.hal->runIOCycles(aggregate, 1), 1);
        ASSERT_TRUE(referenceProgress->waitFor(referenceBase + cycle + 1));
        ASSERT_EQ(room.hal->runIOCycles(room.mic, 1), 1);
        ASSERT_TRUE(microphoneProgress->waitFor(microphoneBase + cycle + 1));
        runtime.advance(10);
    }
    measuring = false;
    run([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    EXPECT_FALSE(source->isEchoCancellationBypassed());

    for (const auto* worker : {&microphoneCycles, &referenceCycles}) {
        SCOPED_TRACE(worker == &microphoneCycles ? "microphone" : "reference");
        ASSERT_GE(worker->cycles.size(), cycles - warmUp - 2);
        expectWithinBounds(worker == &microphoneCycles ? "microphone" : "reference", *worker);
    }
    CapturePlatform::installUnifiedLogBackend(nullptr);
    std::lock_guard lock(chunkMutex);
    EXPECT_GE(chunks.size(), 40u);
}

namespace {

// The meeting application's one process, always there.
class OneProcessCatalog final : public CaptureCapability::CapturableApplicationCatalog {
public:
    explicit OneProcessCatalog(uint32_t process) : process_(process) {}
    using CapturableApplicationCatalog::applicationProcessGroup;
    CaptureCapability::ProcessGroup applicationProcessGroup(const std::string& bundleIdentifier) override {
        return {bundleIdentifier, {{process_, static_cast<int32_t>(process_), bundleIdentifier, true, {}}}};
    }

private:
    uint32_t process_;
};

// The stand-in's process tap with a look at each event as it arrives.
class ObservedTap final : public CaptureCapability::TimedProcessTapBackend, public CaptureCapability::ProcessTapFormatProviding {
public:
    ObservedTap(std::shared_ptr<CoreAudioHAL> hal, std::shared_ptr<Progress> progress)
        : inner_(std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
                 CaptureCapability::CoreAudioProcessTapBackend::Scope::selectedProcesses, std::move(hal)),
          progress_(std::move(progress)) {}
    void start(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapSampleHandler onSamples) override {
        inner_.start(ids, std::move(onSamples));
    }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapEventHandler onEvent) override {
        inner_.startTimed(ids, [onEvent, progress = progress_](const CaptureAudioCallbackEvent& event) {
            if (progress->observe) progress->observe(Progress::Mark::arrived);
            if (progress->observe) progress->observe(Progress::Mark::forwarding);
            onEvent(event);
            if (!event.isFenced()) progress->note();
        });
    }
    void stop() override { inner_.stop(); }
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return inner_.captureFormat(); }

private:
    CaptureCapability::CoreAudioProcessTapBackend inner_;
    std::shared_ptr<Progress> progress_;
};

}  // namespace

// The selected application's process tap: its hand-off worker decodes,
// normalizes and cuts the chunks.
TEST(CaptureSourceAllocationTest, SelectedApplicationWorkerAllocatesNothingOutsideChunks) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    CapturePlatform::installUnifiedLogBackend(std::make_shared<LogLineNoticing>());
    CaptureTestSupport::CaptureTestClocks clocks;
    auto hal = InProcessCoreAudioHAL::makeDefaultMachine(CoreAudioIOClock::manual);
    CoreAudioProcessConfiguration meeting;
    meeting.pid = 700;
    meeting.bundleIdentifier = "us.zoom.xos";
    meeting.isRunningOutput = true;
    meeting.outputSignal = makeSineSignal(440, 0.3f);
    const AudioObjectID process = hal->addProcess(meeting);
    auto progress = std::make_shared<Progress>();
    WorkerCycles tapCycles;
    std::atomic<bool> measuring{false};
    progress->observe = [&](Progress::Mark at) {
        if (measuring.load()) tapCycles.observe(at);
    };
    SelectedApplicationAudioSource::Dependencies dependencies;
    dependencies.runtime = &clocks.runtime();
    dependencies.processCatalog = std::make_shared<OneProcessCatalog>(process);
    dependencies.monotonicClock = clocks.monotonicClock();
    dependencies.recoverySleeper = std::make_shared<TaskCaptureRetrySleeper>(clocks.runtime());
    auto controller = std::make_shared<CaptureCapability::SelectedProcessTapController>(std::make_shared<ObservedTap>(hal, progress));
    CaptureCapability::AudioApplicationIdentity identity("us.zoom.xos", "Zoom",
                                                         CaptureCapability::AudioApplicationScope::meetingApplicationProcessGroup);
    auto source = SelectedApplicationAudioSource::createRestoring("meeting", identity, controller, dependencies);

    std::mutex chunkMutex;
    std::vector<CaptureAudioChunk> chunks;
    chunks.reserve(1024);
    auto run = [&](auto body) {
        auto task = clocks.runtime().spawn(body);
        ASSERT_TRUE(clocks.runUntil([&] { return task.isFinished(); }));
    };
    run([&]() -> boost::asio::awaitable<void> {
        CaptureAudioChunkHandler onChunk = [&](CaptureAudioChunk chunk) {
            tapCycles.emittedChunk = true;
            std::lock_guard lock(chunkMutex);
            chunks.push_back(std::move(chunk));
        };
        co_await source->start(1, std::move(onChunk));
    });
    ASSERT_FALSE(hal->aggregateDevices().empty());
    const AudioObjectID aggregate = hal->aggregateDevices().back().deviceID;
    const size_t base = [&] {
        std::lock_guard lock(progress->mutex);
        return progress->events;
    }();
    const size_t cycles = 400;
    const size_t warmUp = 100;
    CaptureTestAllocations::CountingEverywhere counting;
    for (size_t cycle = 0; cycle < cycles; ++cycle) {
        if (cycle == warmUp) measuring = true;
        ASSERT_EQ(hal->runIOCycles(aggregate, 1), 1);
        ASSERT_TRUE(progress->waitFor(base + cycle + 1));
    }
    measuring = false;
    run([&]() -> boost::asio::awaitable<void> { co_await source->stop(); });
    ASSERT_GE(tapCycles.cycles.size(), cycles - warmUp - 2);
    expectWithinBounds("selected application", tapCycles);
    CapturePlatform::installUnifiedLogBackend(nullptr);
    std::lock_guard lock(chunkMutex);
    EXPECT_GE(chunks.size(), 25u);
}
