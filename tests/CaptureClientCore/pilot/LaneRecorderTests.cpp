/*
 * Exercises LaneRecorder from start() through recording to end(), checking what its queued jobs
 * write and what it refuses. Most tests use a ScriptedSink, which can block or fail at a chosen
 * step; others write real files. Callers need a place for each record, jobs pass sealed records to
 * the sink, and finished jobs give their places back. Tests therefore steer the sink to fix the
 * number of occupied places, then call waitForPendingJobs() or wait for the close before reading.
 * Recordings are opened through their manifest with the shared private key, and the event order
 * and per-file counts are compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CaptureClientCore/pilot/LaneRecorder.h"
#include "PilotTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CaptureClientCore;
using namespace PilotTesting;
using LaneRecordingFormat::File;

// One key pair for the whole process. The exit test relies on this too: a forked child seals for
// the key that its parent later opens with.
const P256PrivateKey& recipient() {
    static const P256PrivateKey key = P256PrivateKey::generate();
    return key;
}

// Returns the callback through which start() obtains its manifest once the record key has been
// wrapped. The id is captured by value because the parameter is gone as soon as this function
// returns.
LaneRecorder::ManifestBuilder manifestFor(std::string sessionId) {
    return [sessionId](const LaneRecordingFormat::WrappedKey& key) {
        LaneRecordingManifest manifest;
        manifest.sessionId = sessionId;
        manifest.meetingId = "meeting";
        manifest.key = key;
        return manifest;
    };
}

// Times derive from t, so a header can be rebuilt for comparison: t = 900 gives rawT 900 and
// wallMs 1900.
LaneFrameHeader frameHeader(int64_t t, const std::string& sourceId) {
    LaneFrameHeader h;
    h.t = t;
    h.rawT = t;
    h.wallMs = 1000 + t;
    h.sourceId = sourceId;
    h.epoch = 1;
    return h;
}

// 3200 bytes are 1600 two-byte samples, which is 100 ms of one channel at 16000 Hz. The fill value
// tells the lanes apart when payloads are read back.
std::vector<uint8_t> pcm(uint8_t fill) { return std::vector<uint8_t>(3200, fill); }

class LaneRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { diagnostics = DiagnosticsRecorder::install(); }
    void TearDown() override { DiagnosticsRecorder::uninstall(); }

    std::vector<LaneRecorderEvent> events(ScriptedSink& sink) {
        auto read = ReadRecording::fromManifest(sink.file("manifest.json"), recipient());
        return read.events(sink.file("events.rec"));
    }

    std::shared_ptr<DiagnosticsRecorder> diagnostics;
    // Atomic because recorder calls on several threads may read it while a test changes it.
    std::atomic<int64_t> clock{5000};
    LaneRecorder::WallClock wallClock = [this] { return clock.load(); };
};

TEST_F(LaneRecorderTest, WholeRecordingOnDiskReadsBackWithCounts) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-recorder");
    auto sink = std::make_shared<FileLaneRecordingSink>(temp.path(), "session-1");
    LaneRecorder recorder(sink, LaneRecorder::defaultCapacity, wallClock);
    recorder.start(manifestFor("session-1"), recipient().publicKey());
    // With start() and the two events below, this makes 33 jobs. The counts of 10 hold only if
    // none is refused, even when the queue has not begun to drain.
    for (int i = 0; i < 10; ++i) {
        recorder.recordLaneFrame(CaptureSourceKind::microphone, frameHeader(i * 100, "mic"), pcm(1));
        recorder.recordLaneFrame(CaptureSourceKind::meetingAudio, frameHeader(i * 100, "app"), pcm(2));
        MixedFrameHeader mixed;
        mixed.sequence = i;
        mixed.t = i * 100;
        recorder.recordMixedFrame(mixed, pcm(3));
    }
    recorder.recordEvent(LaneRecorderEvent::mute(5100, true, std::nullopt));
    recorder.recordEvent(LaneRecorderEvent::drop(5200, LaneRecorderEvent::Lane::mic, "duplicate", 300));
    // The "begin" event must still show 5000, so start() has to take its time when called; a job
    // reading the clock later could see 9000.
    clock = 9000;
    recorder.end();
    // The second call must change nothing: a single "end" event is expected below.
    recorder.end();
    recorder.waitForPendingJobs();

    const auto folder = temp.path() / "session-1";
    EXPECT_EQ(recorder.directory(), folder);
    EXPECT_FALSE(recorder.isDisabled());
    auto read = ReadRecording::fromManifest(readFile(folder / "manifest.json"), recipient());
    EXPECT_EQ(read.manifest.sessionId, "session-1");
    auto mic = read.open(readFile(folder / "mic.rec"), File::mic);
    ASSERT_EQ(mic.size(), 10u);
    // Headers are compared as decoded values, so this also covers the JSON round trip of the last
    // frame.
    EXPECT_EQ(LaneFrameHeader::fromJson(CaptureFoundation::json::parse(textOf(mic[9].header))), frameHeader(900, "mic"));
    EXPECT_EQ(mic[9].payload, pcm(1));
    EXPECT_EQ(read.open(readFile(folder / "meeting.rec"), File::meeting).size(), 10u);
    auto mixed = read.open(readFile(folder / "mixed.rec"), File::mixed);
    ASSERT_EQ(mixed.size(), 10u);
    EXPECT_EQ(MixedFrameHeader::fromJson(CaptureFoundation::json::parse(textOf(mixed[4].header))).sequence, 4);

    auto all = read.events(readFile(folder / "events.rec"));
    EXPECT_EQ(kinds(all), (std::vector<std::string>{"begin", "mute", "drop", "end"}));
    EXPECT_EQ(all.front().wallMs, 5000);
    EXPECT_EQ(all.back().wallMs, 9000);
    // The three events are begin, mute and drop. The "end" event carries the counts and does not
    // include itself.
    EXPECT_EQ(all.back().counts,
              (std::map<std::string, int64_t>{{"events.rec", 3}, {"meeting.rec", 10}, {"mic.rec", 10}, {"mixed.rec", 10}}));
}

TEST_F(LaneRecorderTest, NothingRecordedCountsOnlyTheBegin) {
    auto sink = std::make_shared<ScriptedSink>();
    LaneRecorder recorder(sink, 10, wallClock);
    recorder.start(manifestFor("s"), recipient().publicKey());
    recorder.end();
    recorder.waitForPendingJobs();
    auto all = events(*sink);
    ASSERT_EQ(kinds(all), (std::vector<std::string>{"begin", "end"}));
    // A lane without records is still listed, with a zero, although its file was never created.
    EXPECT_EQ(all[1].counts,
              (std::map<std::string, int64_t>{{"events.rec", 1}, {"meeting.rec", 0}, {"mic.rec", 0}, {"mixed.rec", 0}}));
    EXPECT_FALSE(sink->has("mic.rec"));
    // end() after end() submits nothing more.
    recorder.recordEvent(LaneRecorderEvent::begin(1));
    recorder.waitForPendingJobs();
    EXPECT_EQ(events(*sink).size(), 2u);
}

// Capacity 4, a sink that blocks: the start job and r1-r3 fill the places,
// r4 and r5 are refused; after two jobs finish, r6 is admitted with the
// report of the two ahead of it, and the recorder is full again.
TEST_F(LaneRecorderTest, BlockingSinkBoundsJobsAndReportsOverflowAheadOfTheNextRecord) {
    auto sink = std::make_shared<ScriptedSink>();
    // Appends block from here on, so jobs keep their places until the test lets them finish.
    sink->hold();
    LaneRecorder recorder(sink, 4, wallClock);
    recorder.start(manifestFor("s"), recipient().publicKey());
    auto mark = [](const std::string& id) { return LaneRecorderEvent::player(1, id, "start"); };
    for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) recorder.recordEvent(mark(id));
    sink->waitForAppendsStarted(1);  // the start job is writing "begin"
    sink->allow(2);                  // "begin" and r1 finish
    // Jobs run one at a time, so a third append having started proves that r1's job has returned
    // its place. Without this wait r6 could arrive while a single place is free and be refused.
    sink->waitForAppendsStarted(3);  // r2 is writing: r1's job is done
    // r2 and r3 still hold two of the four places. The overflow report and r6 take the other two,
    // so r7 finds none.
    recorder.recordEvent(mark("r6"));
    recorder.recordEvent(mark("r7"));  // full again: refused
    sink->release();
    recorder.end();
    recorder.waitForPendingJobs();

    auto all = events(*sink);
    std::vector<std::string> order;
    // Player events are listed by their id and the rest by kind, which puts both in one sequence.
    for (const auto& e : all) order.push_back(e.utteranceId.value_or(e.kind));
    EXPECT_EQ(order, (std::vector<std::string>{"begin", "r1", "r2", "r3", "overflow", "r6", "overflow", "end"}));
    // The first report covers r4 and r5. The second covers r7, and end() writes it because no
    // later record was admitted to carry it.
    EXPECT_EQ(all[4].droppedRecords, 2);
    EXPECT_EQ(all[6].droppedRecords, 1);
    // Everything ahead of "end": begin, r1, r2, r3, overflow, r6, overflow.
    EXPECT_EQ(all.back().counts->at("events.rec"), 7);
}

// With one place there is never room for a report and a record together:
// refused records are reported only by end().
TEST_F(LaneRecorderTest, CapacityOneReportsRefusalsAtTheEnd) {
    auto sink = std::make_shared<ScriptedSink>();
    sink->hold();
    // A capacity of 0 behaves as 1: the start job is still accepted and takes the one place.
    LaneRecorder recorder(sink, 0, wallClock);
    recorder.start(manifestFor("s"), recipient().publicKey());
    // The start job holds the only place while the sink blocks, so both this event and the next
    // are refused.
    recorder.recordEvent(LaneRecorderEvent::player(1, "a", "start"));
    recorder.recordEvent(LaneRecorderEvent::player(1, "b", "start"));
    sink->release();
    recorder.waitForPendingJobs();
    // The queue is empty now, so "c" gets the place. The pending report of two would need another,
    // so it stays pending until end().
    recorder.recordEvent(LaneRecorderEvent::player(1, "c", "start"));
    recorder.end();
    recorder.waitForPendingJobs();
    auto all = events(*sink);
    ASSERT_EQ(kinds(all), (std::vector<std::string>{"begin", "player", "overflow", "end"}));
    EXPECT_EQ(all[1].utteranceId, "c");
    EXPECT_EQ(all[2].droppedRecords, 2);
}

// A record admitted just before end() whose job its caller queues only
// after end() returned: still written ahead of the "end" event and counted
// in it, with no failure. A record arriving after end() is refused.
TEST_F(LaneRecorderTest, RecordAdmittedBeforeTheEndIsWrittenAndCounted) {
    // The caller reads the clock between admission and queueing when it has
    // an overflow to report: that caller is held there while end() runs.
    std::mutex mutex;
    std::condition_variable changed;
    // A default id equals that of no running thread, so the clock lets everyone through until the
    // caller thread stores its own.
    std::thread::id heldThread;
    bool held = false;
    bool go = false;
    // The wait gives up the mutex while the caller is held, so other threads, including the one
    // running end(), can still read the clock.
    LaneRecorder::WallClock gatedClock = [&] {
        std::unique_lock lock(mutex);
        if (std::this_thread::get_id() == heldThread) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
        }
        return clock.load();
    };
    auto sink = std::make_shared<ScriptedSink>();
    sink->hold();
    // Two places are the smallest capacity that can admit a record together with an overflow
    // report. The start job and "a" fill them, which leaves "b" to be reported.
    LaneRecorder recorder(sink, 2, gatedClock);
    recorder.start(manifestFor("s"), recipient().publicKey());
    recorder.recordEvent(LaneRecorderEvent::player(1, "a", "start"));
    recorder.recordEvent(LaneRecorderEvent::player(1, "b", "start"));  // full: refused, reported later
    sink->release();
    // Both places must be free before the caller starts, or its frame would be refused instead of
    // held.
    recorder.waitForPendingJobs();

    std::thread caller([&] {
        {
            std::lock_guard lock(mutex);
            // Stored under the mutex before recording, so the gate recognises this thread at its
            // first clock read.
            heldThread = std::this_thread::get_id();
        }
        recorder.recordLaneFrame(CaptureSourceKind::microphone, frameHeader(0, "mic"), pcm(1));
    });
    {
        std::unique_lock lock(mutex);
        // Once this returns, the frame has been admitted but its job is not queued yet.
        changed.wait(lock, [&] { return held; });
    }
    // Has to return while the caller is still held; if it waited for the admitted record here, the
    // test would deadlock, since go is set further down.
    recorder.end();
    recorder.recordLaneFrame(CaptureSourceKind::microphone, frameHeader(1, "mic"), pcm(2));  // after the end
    {
        std::lock_guard lock(mutex);
        go = true;
        changed.notify_all();
    }
    caller.join();
    recorder.waitForPendingJobs();

    EXPECT_FALSE(recorder.isDisabled());
    EXPECT_TRUE(diagnostics->events("lane_recorder").empty());
    auto read = ReadRecording::fromManifest(sink->file("manifest.json"), recipient());
    auto mic = read.open(sink->file("mic.rec"), File::mic);
    ASSERT_EQ(mic.size(), 1u);
    EXPECT_EQ(mic[0].payload, pcm(1));
    auto all = read.events(sink->file("events.rec"));
    ASSERT_EQ(kinds(all), (std::vector<std::string>{"begin", "player", "overflow", "end"}));
    // Just "b" is counted. The frame sent after the end is refused without being added to an
    // overflow report.
    EXPECT_EQ(all[2].droppedRecords, 1);
    // Three events precede "end": begin, player and overflow. The held frame is the one in
    // mic.rec.
    EXPECT_EQ(all[3].counts,
              (std::map<std::string, int64_t>{{"events.rec", 3}, {"meeting.rec", 0}, {"mic.rec", 1}, {"mixed.rec", 0}}));
    EXPECT_EQ(sink->closeCount(), 1);
}

TEST_F(LaneRecorderTest, FailingSinkAtEachStepDisablesOnceWithItsReason) {
    // One failing step and its expected traces. An empty eventKinds means that no event could be
    // written, and hasManifest then tells whether the failure came before or after the manifest
    // was created.
    struct Case {
        const char* name;
        std::function<void(ScriptedSink&)> arrange;
        std::string reason;
        bool hasManifest;
        std::vector<std::string> eventKinds;
    };
    // Ordered as the recorder reaches the steps: make the folder, create the manifest, append
    // "begin", append a frame. In the last case events.rec itself still works, so the failure can
    // be noted there as "recorderError"; when "begin" fails, that route is closed as well.
    const std::vector<Case> cases = {
        {"prepare", [](ScriptedSink& s) { s.failPrepare = true; }, "directory", false, {}},
        {"manifest", [](ScriptedSink& s) { s.failCreate = true; }, "manifest", false, {}},
        {"begin", [](ScriptedSink& s) { s.failAppendTo = "events.rec"; }, "write", true, {}},
        {"mixed", [](ScriptedSink& s) { s.failAppendTo = "mixed.rec"; }, "write", true, {"begin", "recorderError"}},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<ScriptedSink>();
        c.arrange(*sink);
        // Replaces the fixture's recorder of diagnostics, so the lines counted below belong to
        // this case alone.
        auto local = DiagnosticsRecorder::install();
        LaneRecorder recorder(sink, 10, wallClock);
        recorder.start(manifestFor("s"), recipient().publicKey());
        recorder.recordMixedFrame(MixedFrameHeader{}, pcm(0));
        // The failure happens in a queued job, so isDisabled() can be relied on only after this
        // wait.
        recorder.waitForPendingJobs();
        EXPECT_TRUE(recorder.isDisabled()) << c.name;
        // Sent to a recorder that is already disabled, so it must leave no mic.rec.
        recorder.recordLaneFrame(CaptureSourceKind::microphone, frameHeader(0, "mic"), pcm(0));
        // Measuring the difference leaves open whether the failure itself closed the sink; end()
        // must add exactly one close.
        const int closesBeforeEnd = sink->closeCount();
        recorder.end();
        recorder.waitForPendingJobs();
        EXPECT_EQ(sink->closeCount(), closesBeforeEnd + 1) << c.name;
        EXPECT_FALSE(sink->has("mic.rec")) << c.name;
        EXPECT_EQ(sink->has("manifest.json"), c.hasManifest) << c.name;
        if (!c.eventKinds.empty()) {
            auto all = events(*sink);
            EXPECT_EQ(kinds(all), c.eventKinds) << c.name;
            EXPECT_EQ(all.back().detail, c.reason) << c.name;
        } else if (c.hasManifest) {
            EXPECT_TRUE(sink->file("events.rec").empty()) << c.name;
        } else {
            EXPECT_FALSE(sink->has("events.rec")) << c.name;  // no key: not even the error is written
        }
        auto lines = local->events("lane_recorder");
        // One line per recorder, even though more calls follow the failure.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].detail, "disabled reason=" + c.reason) << c.name;
        EXPECT_TRUE(lines[0].isError) << c.name;
    }
}

// The caller may let the recorder go at once: queued jobs keep it alive
// until they have run, and the last of them lets it go on its own queue.
TEST_F(LaneRecorderTest, QueuedJobsOutliveTheCallersReference) {
    auto sink = std::make_shared<ScriptedSink>();
    // Blocks the first append, so the recorder is released while its recording is still
    // unfinished.
    sink->hold();
    auto recorder = std::make_unique<LaneRecorder>(sink, 10, wallClock);
    recorder->start(manifestFor("s"), recipient().publicKey());
    recorder->recordMixedFrame(MixedFrameHeader{}, pcm(9));
    recorder->end();
    recorder.reset();
    sink->release();
    // There is no recorder left to ask for pending jobs, so the sink's close is the signal that
    // the files are complete.
    sink->waitForCloses(1);
    auto read = ReadRecording::fromManifest(sink->file("manifest.json"), recipient());
    EXPECT_EQ(read.open(sink->file("mixed.rec"), File::mixed).size(), 1u);
    EXPECT_EQ(kinds(read.events(sink->file("events.rec"))), (std::vector<std::string>{"begin", "end"}));
}

// Callers on many threads, one queue: every admitted record lands once, in
// each caller's order, and the counts match the files.
TEST_F(LaneRecorderTest, ConcurrentCallersKeepTheirOrder) {
    auto sink = std::make_shared<ScriptedSink>();
    // Well above the 600 records sent, so none is refused and the counts do not depend on timing.
    LaneRecorder recorder(sink, 100000, wallClock);
    recorder.start(manifestFor("s"), recipient().publicKey());
    std::vector<std::thread> threads;
    // One thread per lane, because order is promised within a caller and not between callers.
    for (int lane = 0; lane < 3; ++lane) {
        threads.emplace_back([&, lane] {
            for (int i = 0; i < 200; ++i) {
                if (lane == 0) recorder.recordLaneFrame(CaptureSourceKind::microphone, frameHeader(i, "mic"), pcm(0));
                if (lane == 1) recorder.recordLaneFrame(CaptureSourceKind::meetingAudio, frameHeader(i, "app"), pcm(0));
                if (lane == 2) recorder.recordEvent(LaneRecorderEvent::player(i, std::to_string(i), "start"));
            }
        });
    }
    // Calls the status accessors while the other threads record, so that these reads overlap with
    // running jobs.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            (void)recorder.isDisabled();
            (void)recorder.directory();
        }
    });
    for (auto& t : threads) t.join();
    reader.join();
    recorder.end();
    recorder.waitForPendingJobs();
    auto read = ReadRecording::fromManifest(sink->file("manifest.json"), recipient());
    auto mic = read.open(sink->file("mic.rec"), File::mic);
    ASSERT_EQ(mic.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(LaneFrameHeader::fromJson(CaptureFoundation::json::parse(textOf(mic[i].header))).t, i);
    }
    auto all = read.events(sink->file("events.rec"));
    // begin, 200 player events and end. The index below is shifted by one to skip "begin".
    ASSERT_EQ(all.size(), 202u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(all[i + 1].utteranceId, std::to_string(i));
    EXPECT_EQ(all.back().counts->at("meeting.rec"), 200);
}

}  // namespace

namespace {

// A file sink that takes its time to make the folder.
class SlowFileSink final : public LaneRecordingSink {
public:
    // The files go to a "slow" folder under the root, where the parent process looks for them.
    explicit SlowFileSink(std::filesystem::path root) : file_(std::move(root), "slow") {}
    std::filesystem::path prepare() override {
        // Holds up the start job for 300 ms, so the child reaches exit() with its frame and its
        // end still to be written.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return file_.prepare();
    }
    void create(const std::string& name, std::span<const uint8_t> data) override { file_.create(name, data); }
    void append(std::span<const uint8_t> data, const std::string& name) override { file_.append(data, name); }
    void close() override { file_.close(); }

private:
    FileLaneRecordingSink file_;
};

}  // namespace

// A process that lets its recorder go and exits at once still finishes the
// recording first: the queued jobs (which seal with OpenSSL) do not run on
// while the exit handlers tear the process down.
TEST_F(LaneRecorderTest, ExitWaitsForJobsTheOwnerLetGo) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses new threads in a child forked from a threaded process";
#endif
    // Forked without exec, so the child writes where this test reads, sealed
    // for this process's recipient.
    GTEST_FLAG_SET(death_test_style, "fast");
    CaptureTestSupport::TemporaryDirectory temp("pilot-exit");
    // Taken before the fork, so that parent and child have the same key pair; a pair generated
    // inside the child would be lost with it.
    const P256PublicKey key = recipient().publicKey();
    // The block runs in the child and must exit with code 0. A missing or incomplete recording
    // shows up in the parent's checks afterwards.
    EXPECT_EXIT(
        {
            auto recorder = std::make_unique<LaneRecorder>(std::make_shared<SlowFileSink>(temp.path()), 10,
                                                           [] { return int64_t{1}; });
            recorder->start(manifestFor("s"), key);
            recorder->recordMixedFrame(MixedFrameHeader{}, pcm(3));
            recorder->end();
            recorder.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto folder = temp.path() / "slow";
    ASSERT_TRUE(std::filesystem::exists(folder / "events.rec"));
    auto read = ReadRecording::fromManifest(readFile(folder / "manifest.json"), recipient());
    EXPECT_EQ(read.open(readFile(folder / "mixed.rec"), File::mixed).size(), 1u);
    EXPECT_EQ(kinds(read.events(readFile(folder / "events.rec"))), (std::vector<std::string>{"begin", "end"}));
}
