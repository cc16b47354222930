/*
 * Checks the schedule parser, the bundle switches, and the player that reads a schedule file,
 * prepares its clips and hands due utterances to an audio output. The fixture replaces the output,
 * the clock and the file reader, so a test moves time by setting a number and then calls poll()
 * itself. A player is started first, then polled, then stopped. What it did is seen in the
 * output's lists, in the diagnostics lines and, through the shared hub, in a lane recording. The
 * last test alone uses the real polling timer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "CaptureClientCore/pilot/LaneRecorderFactory.h"
#include "CaptureClientCore/pilot/SyntheticVoicePlayer.h"
#include "PilotTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CaptureClientCore;
using namespace PilotTesting;
using CapturePlatform::PropertyListValue;

// ---- Schedule and switches ---------------------------------------------------

TEST(SyntheticVoiceScheduleTests, ParsesOnlyWhatDecodes) {
    // Unknown keys are ignored, and a relative path or a negative time still parses. The player
    // judges the path later, when it loads the schedule.
    auto parsed = SyntheticVoiceSchedule::parse(bytesOf(
        R"({"utterances":[{"id":"a","wav":"/v/a.wav","startWallMs":10,"x":1},{"id":"b","wav":"b.wav","startWallMs":-5}],"v":2})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->utterances, (std::vector<SyntheticVoiceSchedule::Utterance>{{"a", "/v/a.wav", 10}, {"b", "b.wav", -5}}));
    // An empty list is a valid schedule, unlike the missing list in the first bad text below.
    EXPECT_EQ(SyntheticVoiceSchedule::parse(bytesOf(R"({"utterances":[]})"))->utterances.size(), 0u);
    // In turn: no list, no start time, a start time as text, a fractional one, text that is not
    // JSON, and an array at the top. One bad entry fails the whole schedule instead of being
    // dropped.
    for (const char* bad : {R"({})", R"({"utterances":[{"id":"a","wav":"/a"}]})",
                            R"({"utterances":[{"id":"a","wav":"/a","startWallMs":"10"}]})",
                            R"({"utterances":[{"id":"a","wav":"/a","startWallMs":1.5}]})", "not json", R"([])"}) {
        EXPECT_FALSE(SyntheticVoiceSchedule::parse(bytesOf(bad))) << bad;
    }
    SyntheticVoiceSchedule::Utterance u{"a", "/a", 1};
    EXPECT_EQ(u, (SyntheticVoiceSchedule::Utterance{"a", "/a", 1}));
    // Each of these three differs from u in one field, so a field left out of the comparison would
    // be noticed.
    EXPECT_NE(u, (SyntheticVoiceSchedule::Utterance{"a", "/a", 2}));
    EXPECT_NE(u, (SyntheticVoiceSchedule::Utterance{"a", "/b", 1}));
    EXPECT_NE(u, (SyntheticVoiceSchedule::Utterance{"b", "/a", 1}));
}

TEST(SyntheticVoiceScheduleTests, BundleSwitches) {
    using C = SyntheticVoicePlayerConfiguration;
    EXPECT_FALSE(C::isEnabled(bundle({})));
    // Only a real boolean switches the player on; text or a number that looks true leaves it off,
    // as a missing key does.
    EXPECT_FALSE(C::isEnabled(bundle({{C::enabledKey, PropertyListValue::makeString("true")}})));
    EXPECT_FALSE(C::isEnabled(bundle({{C::enabledKey, PropertyListValue::makeInteger(1)}})));
    EXPECT_TRUE(C::isEnabled(bundle({{C::enabledKey, PropertyListValue::makeBoolean(true)}})));
    // An empty uid counts as no uid, and so does a value of another type.
    EXPECT_FALSE(C::outputDeviceUID(bundle({{C::outputDeviceUIDKey, PropertyListValue::makeString("")}})));
    EXPECT_FALSE(C::outputDeviceUID(bundle({{C::outputDeviceUIDKey, PropertyListValue::makeInteger(3)}})));
    EXPECT_EQ(C::outputDeviceUID(bundle({{C::outputDeviceUIDKey, PropertyListValue::makeString("dev-1")}})), "dev-1");
    // The enabled key on its own is not enough for this configuration.
    EXPECT_FALSE(TwoLaneConfiguration::isEnabled(
        bundle({{TwoLaneConfiguration::enabledKey, PropertyListValue::makeBoolean(true)}})));
}

// ---- Player ------------------------------------------------------------------

// An output that records what it is given; plays start at the later of
// the asked time and now, as the engine's do.
class RecordingOutput final : public SyntheticVoiceAudioOutput {
public:
    struct Play {
        std::string wav;
        int64_t atWallMs;
        bool operator==(const Play&) const = default;
    };

    explicit RecordingOutput(std::function<int64_t()> clock) : clock_(std::move(clock)) {}

    void startSilence() override {
        std::lock_guard lock(mutex_);
        // Thrown before rendering_ is set, so a failed start leaves the output not rendering.
        if (failStart) throw SyntheticVoiceOutputError(SyntheticVoiceOutputError::Case::device);
        rendering_ = true;
    }
    std::shared_ptr<const SyntheticVoiceClip> prepare(const std::filesystem::path& wav) override {
        std::lock_guard lock(mutex_);
        // Noted before the failure check, so tests also see attempts that failed. A path
        // containing "broken" stands for a clip that cannot be loaded.
        prepared.push_back(wav.string());
        if (wav.string().find("broken") != std::string::npos) throw SyntheticVoiceOutputError(SyntheticVoiceOutputError::Case::format);
        return std::make_shared<const SyntheticVoiceClip>(wav.string());
    }
    int64_t play(const std::shared_ptr<const SyntheticVoiceClip>& clip, int64_t atWallMs, Completion completion) override {
        std::lock_guard lock(mutex_);
        // Refused before anything is noted, so the plays list holds accepted calls only.
        if (!rendering_) throw SyntheticVoiceOutputError(SyntheticVoiceOutputError::Case::notRendering);
        // Keeps the time asked for, while the return value is the real start. Asked for 9800 when
        // the clock says 10000, it notes 9800 and returns 10000.
        plays.push_back({std::any_cast<std::string>(clip->payload()), atWallMs});
        // Kept, not run: a test calls the stored completion to say that the clip has ended.
        completions.push_back(std::move(completion));
        return std::max(atWallMs, clock_());
    }
    bool isRendering() const override {
        std::lock_guard lock(mutex_);
        return rendering_;
    }
    void setStoppedHandler(std::function<void()> handler) override {
        std::lock_guard lock(mutex_);
        stopped_ = std::move(handler);
    }
    // Does not call the stopped handler, which is for stops the player did not ask for.
    void stop() override {
        std::lock_guard lock(mutex_);
        rendering_ = false;
        ++stops;
    }
    // Acts as an output that stops without being asked. The handler is copied under the lock and
    // called outside it, because a handler that called back into this object would otherwise
    // deadlock on the mutex.
    void stopBySelf() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            rendering_ = false;
            handler = stopped_;
        }
        if (handler) handler();
    }

    // Tests touch these fields without the lock, so they should do so only while no timer is
    // polling.
    bool failStart = false;
    std::vector<std::string> prepared;
    std::vector<Play> plays;
    std::vector<Completion> completions;
    int stops = 0;

private:
    mutable std::mutex mutex_;
    std::function<int64_t()> clock_;
    bool rendering_ = false;
    std::function<void()> stopped_;
};

class SyntheticVoicePlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the player exists, so its first lines are caught too; TearDown removes
        // it again for the next test.
        diagnostics = DiagnosticsRecorder::install();
        output = std::make_shared<RecordingOutput>([this] { return now.load(); });
        player = SyntheticVoicePlayer::create(
            "/schedule.json", output, hub, [this] { return now.load(); },
            [this](const std::filesystem::path&) -> std::optional<std::vector<uint8_t>> {
                ++reads;
                if (!file) return std::nullopt;
                return bytesOf(*file);
            });
    }
    void TearDown() override { DiagnosticsRecorder::uninstall(); }

    // Builds the JSON by joining text without escaping, so ids and paths must not contain quotes
    // or backslashes.
    void setSchedule(const std::vector<SyntheticVoiceSchedule::Utterance>& utterances) {
        std::string text = R"({"utterances":[)";
        for (size_t i = 0; i < utterances.size(); ++i) {
            if (i) text += ",";
            text += R"({"id":")" + utterances[i].id + R"(","wav":")" + utterances[i].wav +
                    R"(","startWallMs":)" + std::to_string(utterances[i].startWallMs) + "}";
        }
        file = text + "]}";
    }
    std::vector<std::string> log() { return diagnostics->details("synthetic_voice"); }

    // Atomic because the timer test has the clock read from another thread.
    std::atomic<int64_t> now{10000};
    std::optional<std::string> file;
    int reads = 0;
    std::shared_ptr<DiagnosticsRecorder> diagnostics;
    // Shares the player's clock, so times in a recording can be compared with times in the
    // schedule.
    std::shared_ptr<LaneRecorderHub> hub = std::make_shared<LaneRecorderHub>([this] { return now.load(); });
    std::shared_ptr<RecordingOutput> output;
    std::shared_ptr<SyntheticVoicePlayer> player;
};

TEST_F(SyntheticVoicePlayerTest, UtterancesAreTakenUpTo250MsEarlyAndAtMost200MsLate) {
    // With the clock at 10000, starts from 9800 to 10250 are taken. 10251 is 1 ms too far ahead
    // and stays pending, while 9799 is 201 ms late and is dropped.
    setSchedule({{"early", "/v/early.wav", 10250}, {"notyet", "/v/notyet.wav", 10251},
                 {"late200", "/v/a.wav", 9800}, {"late201", "/v/b.wav", 9799}});
    // False means no timer, so the player does its work only when the test calls poll().
    player->start(false);
    player->poll();
    EXPECT_EQ(output->plays, (std::vector<RecordingOutput::Play>{{"/v/early.wav", 10250}, {"/v/a.wav", 9800}}));
    // Now 10251 is exactly 250 ms ahead. The file is not due for another read, so the entry comes
    // from the schedule already loaded.
    now = 10001;
    player->poll();
    EXPECT_EQ(output->plays.size(), 3u);
    EXPECT_EQ(output->plays.back(), (RecordingOutput::Play{"/v/notyet.wav", 10251}));
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "skipped reason=late late_ms=201"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "schedule=loaded utterances=4"), lines.end());
    // Handled once: nothing plays again.
    now = 20000;
    // Far past all four start times: an entry that has been played or skipped must not be taken
    // again.
    player->poll();
    EXPECT_EQ(output->plays.size(), 3u);
}

TEST_F(SyntheticVoicePlayerTest, TheFileIsReadAtMostEvery500MsAndParsedOnlyWhenChanged) {
    // Too far ahead to become due in this test, yet its clip is prepared as soon as the schedule
    // loads.
    setSchedule({{"a", "/v/a.wav", 99999}});
    player->start(false);
    player->poll();
    // 499 ms after the read at 10000, so this poll does not read; at 10500 the next one does.
    now = 10499;
    player->poll();
    EXPECT_EQ(reads, 1);
    now = 10500;
    player->poll();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(output->prepared, (std::vector<std::string>{"/v/a.wav"}));
    auto loaded = log();
    // Two reads but one load: the same bytes are not parsed again, and the clip is not prepared
    // again.
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "schedule=loaded utterances=1"), 1);

    file = "{broken";
    now = 11000;
    player->poll();
    // Another 500 ms, so the file really is read again and the single "invalid" line below is not
    // just a skipped read.
    now = 11500;
    player->poll();  // unchanged invalid bytes: not parsed again
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "schedule=invalid"), 1);
}

TEST_F(SyntheticVoicePlayerTest, PathsClipsAndChangedEntries) {
    // The first two entries fail at load time, a full second before they are due: the relative
    // path without reaching prepare(), the broken clip by failing in it.
    setSchedule({{"rel", "relative.wav", 11000}, {"bad", "/v/broken.wav", 11000}, {"a", "/v/a.wav", 20000},
                 {"b", "/v/b.wav", 20000}});
    player->start(false);
    player->poll();
    // a: new time only keeps its clip; b: a new file prepares a new clip;
    // rel: an absolute path later does not bring it back.
    setSchedule({{"rel", "/v/rel.wav", 11000}, {"a", "/v/a.wav", 12000}, {"b", "/v/b2.wav", 12000}});
    // More than 500 ms since the last read, so the new schedule is loaded, and 12000 is 200 ms
    // ahead, so both remaining entries are due in the same poll.
    now = 11800;
    player->poll();
    // a.wav appears once because its clip was kept, b2.wav is added for the changed file, and
    // rel.wav is absent because that id was settled by its skip.
    EXPECT_EQ(output->prepared, (std::vector<std::string>{"/v/broken.wav", "/v/a.wav", "/v/b.wav", "/v/b2.wav"}));
    EXPECT_EQ(output->plays, (std::vector<RecordingOutput::Play>{{"/v/a.wav", 12000}, {"/v/b2.wav", 12000}}));
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "skipped reason=path"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "skipped reason=load_failed"), 1);
}

TEST_F(SyntheticVoicePlayerTest, PlaybackIsMarkedInTheRunningRecording) {
    CaptureTestSupport::TemporaryDirectory temp("pilot-player");
    auto key = P256PrivateKey::generate();
    // Uses the same hub as the player; this is how playback marks reach the recording.
    LaneRecorderFactory factory(LaneRecorderConfiguration(key.publicKey(), "", ""), temp.path(), hub,
                                LaneRecorder::defaultCapacity, [this] { return now.load(); });
    setSchedule({{"u1", "/v/a.wav", 10100}});
    player->start(false);
    EXPECT_TRUE(hub->isPlayerRendering());
    player->poll();  // no recording yet: nothing recorded, nothing fails
    ASSERT_EQ(output->completions.size(), 1u);
    auto recorder = factory.begin("S", "M");
    // u1 is listed again but has already played, so only u2 is new. At 10500 it is 200 ms ahead
    // and is taken at once.
    setSchedule({{"u1", "/v/a.wav", 10100}, {"u2", "/v/b.wav", 10700}});
    now = 10500;
    player->poll();
    ASSERT_EQ(output->completions.size(), 2u);
    now = 11900;
    // Ends u2 by hand; the clock at this moment becomes the time of its "end" event.
    output->completions[1]();
    now = 12000;
    // The output stops without a request, which the recording must show as an error at 12000.
    output->stopBySelf();
    player->poll();
    player->stop();
    EXPECT_FALSE(hub->isPlayerRendering());
    factory.end(recorder);
    // The files are written by queued jobs, so they must finish before the files are read.
    recorder->waitForPendingJobs();
    auto read = ReadRecording::fromManifest(readFile(temp.path() / "S" / "manifest.json"), key);
    auto all = read.events(readFile(temp.path() / "S" / "events.rec"));
    // u1 is missing because it started before the recording began; both player events belong to
    // u2.
    ASSERT_EQ(kinds(all), (std::vector<std::string>{"begin", "player", "player", "recorderError", "end"}));
    // The mark carries the start time returned by play(), 10700, not the time of the poll, 10500.
    EXPECT_EQ(all[1], LaneRecorderEvent::player(10700, "u2", "start"));
    EXPECT_EQ(all[2], LaneRecorderEvent::player(11900, "u2", "end"));
    EXPECT_EQ(all[3], LaneRecorderEvent::recorderError(12000, "player_output_stopped"));
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "output=stopped"), lines.end());
}

TEST_F(SyntheticVoicePlayerTest, StoppedOutputSkipsAsPlayFailedAndStopRecordsNothing) {
    setSchedule({{"a", "/v/a.wav", 10000}});
    output->failStart = true;
    player->start(false);
    EXPECT_EQ(log(), (std::vector<std::string>{"output=failed"}));
    EXPECT_FALSE(hub->isPlayerRendering());
    output->failStart = false;
    // A failed start does not use the player up: the same one can be started again.
    player->start(false);
    player->stop();
    EXPECT_FALSE(hub->isPlayerRendering());
    output->stopBySelf();  // handler removed by stop(): no "output=stopped"
    // Polling still works after stop(): the due entry is taken, the output refuses it as not
    // rendering, and the player logs a skip instead of throwing.
    player->poll();
    auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "output=stopped"), 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "skipped reason=play_failed"), lines.end());
    EXPECT_TRUE(output->plays.empty());
}

// Schedule times are outside input: extreme values neither overflow nor play.
TEST_F(SyntheticVoicePlayerTest, ExtremeStartTimesAreHandledWithoutOverflow) {
    setSchedule({{"min", "/v/a.wav", INT64_MIN}, {"max", "/v/b.wav", INT64_MAX}});
    // Chosen so that plain arithmetic would overflow: now plus 250 passes the largest value, and
    // so does now minus INT64_MIN.
    now = INT64_MAX - 100;
    player->start(false);
    player->poll();
    // INT64_MAX is only 100 ms ahead of this clock, inside the 250 ms window, so it counts as due.
    EXPECT_EQ(output->plays, (std::vector<RecordingOutput::Play>{{"/v/b.wav", INT64_MAX}}));
    auto lines = log();
    // The true lateness does not fit in 64 bits, so the reported one is held at the largest value.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "skipped reason=late late_ms=" + std::to_string(INT64_MAX)), lines.end());
}

TEST_F(SyntheticVoicePlayerTest, PollingTimerPollsOnItsQueueUntilStopped) {
    // Declared before the player, so that they outlive it; its reader uses them from the timer's
    // thread.
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> timerReads{0};
    auto timed = SyntheticVoicePlayer::create("/s.json", output, hub, [this] { return now.load(); },
                                              [&](const std::filesystem::path&) -> std::optional<std::vector<uint8_t>> {
                                                  timerReads++;
                                                  cv.notify_all();
                                                  // No schedule is needed: the read itself proves that
                                                  // a poll took place.
                                                  return std::nullopt;
                                              });
    timed->start(true);
    {
        std::unique_lock lock(m);
        // Ten seconds is only an upper limit; the wait can end as soon as a read has been counted.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return timerReads.load() >= 1; }));
    }
    timed->stop();
    // The fixture's own player shares this output but was not started or stopped here, so the
    // single stop comes from the timed one.
    EXPECT_EQ(output->stops, 1);
    EXPECT_FALSE(hub->isPlayerRendering());
}

}  // namespace
