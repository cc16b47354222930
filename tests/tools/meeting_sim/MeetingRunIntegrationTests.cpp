// A meeting through the whole engine against the loopback gateway peer:
// the real sources on the audio stand-ins, the echo canceller, the
// encrypted file spool with its key in the file-backed Keychain, the real
// transport over sockets; a gateway outage and a relaunch mid-meeting
// restored from disk; then stop and finalization. Nothing captured may be
// lost or doubled, the echo must be cancelled and the user heard.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "tests/support/TemporaryDirectory.h"
#include "tools/meeting_sim/MeetingRun.h"

namespace {

using namespace CaptureTools;

MeetingRunOptions shortMeeting(const std::filesystem::path& directory) {
    MeetingRunOptions options;
    options.outputDirectory = directory;
    options.seed = 7;
    options.outageStartSeconds = 6;
    options.outageSeconds = 3;
    // The reconnect after the outage comes by 15.4 s at the latest.
    options.restartAtSeconds = 16;
    options.restartDownSeconds = 0.5;
    // The shortest meeting this scene takes: one that can pass must.
    options.meetingSeconds = shortestMeetingSeconds(options);
    return options;
}

void expectWholeRun(const MeetingRunReport& report, std::size_t lanes) {
    EXPECT_TRUE(report.problems.empty()) << report.text();
    EXPECT_TRUE(report.finalized);
    EXPECT_EQ(report.lifecycle, "ended");
    EXPECT_EQ(report.protocolViolations, 0) << report.text();
    EXPECT_GT(report.outageRefusals, 0) << "the gateway was down for a while";
    EXPECT_GE(report.handshakes, 2) << "the relaunch met the gateway again";
    ASSERT_EQ(report.lanes.size(), lanes) << report.text();
    for (const auto& lane : report.lanes) {
        SCOPED_TRACE(lane.sourceId);
        EXPECT_GT(lane.capturedBeforeRestart, 50);
        EXPECT_GT(lane.capturedThrough, lane.capturedBeforeRestart + 50) << "capture went on after the relaunch";
        EXPECT_TRUE(lane.unaccounted.empty()) << report.text();
        EXPECT_EQ(lane.lostBeforeRestart, 0);
        EXPECT_EQ(lane.framesDurable + lane.gapFrames, lane.capturedThrough);
        EXPECT_EQ(lane.repeatedAudioFrames, 0) << "no audio is written twice";
    }
}

bool judgingEchoQuality() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

// Accepted and durable moved again after the gateway came back, before the relaunch.
void expectRecoveryBeforeTheRelaunch(const MeetingRunReport& report) {
    for (const auto& lane : report.lanes) {
        if (!lane.sent) continue;
        SCOPED_TRACE(lane.sourceId);
        ASSERT_TRUE(lane.acceptedAgainAtSeconds && lane.durableAgainAtSeconds) << report.text();
        EXPECT_GT(*lane.acceptedAgainAtSeconds, report.outageEndSeconds);
        EXPECT_LT(*lane.durableAgainAtSeconds, report.restartAtSeconds);
    }
}

TEST(MeetingRunTest, APerSourceMeetingArrivesWholeThroughAnOutageAndARelaunch) {
    CaptureTestSupport::TemporaryDirectory directory("meeting-run");
    // A link planted where the diagnostics go is replaced, not followed.
    std::filesystem::create_directories(directory.path());
    const auto planted = directory.path() / "planted-target";
    { std::ofstream(planted) << "keep"; }
    std::filesystem::create_symlink(planted, directory.path() / "diagnostics.txt");
    // An earlier meeting-mix run's recording is not left beside this run's;
    // what is not a run's own stays.
    std::filesystem::create_directories(directory.path() / "recording" / "meeting-run-1");
    { std::ofstream(directory.path() / "recording" / "meeting-run-1" / "mix.wav") << "earlier"; }
    { std::ofstream(directory.path() / "notes.txt") << "mine"; }
    MeetingRunOptions options = shortMeeting(directory.path());
    std::vector<std::string> logged;
    options.log = [&](const std::string& line) { logged.push_back(line); };
    const MeetingRunReport report = runMeeting(options);
    // The program's verdict and the test's are one.
    EXPECT_EQ(meetingRunFailures(report, judgingEchoQuality()), std::vector<std::string>{}) << report.text();
    expectWholeRun(report, 2);
    expectRecoveryBeforeTheRelaunch(report);
    for (const auto& lane : report.lanes) {
        SCOPED_TRACE(lane.sourceId);
        // Each sequence at the peer holds exactly the audio its source handed
        // over under it, across the relaunch: none lost, shifted or doubled.
        EXPECT_EQ(lane.chunksFromSource, lane.capturedThrough);
        EXPECT_EQ(lane.framesMatchingSource, lane.capturedThrough);
    }
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "echo quality is measured outside ThreadSanitizer";
#endif
    ASSERT_TRUE(report.erleDecibels.has_value()) << report.text();
    EXPECT_GE(report.erleWindows, 3);
    EXPECT_GE(*report.erleDecibels, 15.0) << report.text();
    ASSERT_TRUE(report.nearEndKeptDecibels.has_value());
    EXPECT_GT(*report.nearEndKeptDecibels, -6.0) << "the user's speech reaches the peer";

    // What the run leaves to look at and listen to.
    const auto session = directory.path() / "recording" / "meeting-run-1";
    EXPECT_TRUE(std::filesystem::is_regular_file(session / "microphone.wav"));
    EXPECT_TRUE(std::filesystem::is_regular_file(session / "meeting-audio.wav"));
    EXPECT_TRUE(std::filesystem::is_regular_file(directory.path() / "recording" / "summary.json"));
    EXPECT_FALSE(std::filesystem::exists(session / "mix.wav")) << "a run leaves only its own files";
    EXPECT_EQ(CaptureTestSupport::fileContents(directory.path() / "notes.txt"), "mine");

    // The scene the seed chose is told at the start and in the report.
    EXPECT_GE(report.echoDelayMilliseconds, 40);
    EXPECT_LE(report.echoDelayMilliseconds, 120);
    const std::string scene = meetingSceneLine(7, report.echoDelayMilliseconds, report.echoGainDecibels);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "scene from " + scene);
    EXPECT_NE(report.text().find(scene), std::string::npos) << report.text();
    // A line every five seconds of the meeting, with each lane's frames.
    std::vector<std::string> progress;
    for (const auto& line : logged) {
        if (line.find(" s: ") != std::string::npos) progress.push_back(line);
    }
    ASSERT_EQ(progress.size(), static_cast<size_t>(options.meetingSeconds / 5)) << ::testing::PrintToString(logged);
    EXPECT_EQ(progress.front().rfind("   5.0 s: meeting-audio captured ", 0), 0u) << progress.front();
    EXPECT_NE(progress.front().find("; microphone captured "), std::string::npos) << progress.front();
    EXPECT_NE(progress.front().find(", durable "), std::string::npos) << progress.front();
    const std::string svg = CaptureTestSupport::fileContents(report.timeline);
    EXPECT_NE(svg.find("gateway outage"), std::string::npos);
    EXPECT_NE(svg.find("app restart"), std::string::npos);
    EXPECT_NE(svg.find("microphone ERLE"), std::string::npos);
    EXPECT_EQ(CaptureTestSupport::fileContents(report.report), report.text());
    EXPECT_NE(report.text().find("All checks passed."), std::string::npos) << "the report ends with the verdict";
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "app-state")) << "the app's state is cleared afterwards";

    // Every time is meeting time: the peer's outage as the scene had it.
    EXPECT_NE(CaptureTestSupport::fileContents(directory.path() / "recording" / "summary.txt").find("outage from 6000 ms to 9000 ms"),
              std::string::npos);
    // The diagnostics: a private file, each line led by its meeting time; the
    // app polled the session's control.
    EXPECT_EQ(CaptureTestSupport::fileContents(planted), "keep");
    ASSERT_FALSE(std::filesystem::is_symlink(report.diagnostics));
    EXPECT_EQ(std::filesystem::status(report.diagnostics).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string diagnostics = CaptureTestSupport::fileContents(report.diagnostics);
    std::istringstream lines(diagnostics);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        double at = -1;
        char unit = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %c", &at, &unit), 2) << line;
        EXPECT_EQ(unit, 's') << line;
        EXPECT_GE(at, 0) << line;
    }
    EXPECT_GT(count, 10u);
    EXPECT_NE(diagnostics.find("event control_poll"), std::string::npos);
}

TEST(MeetingRunTest, AMeetingMixMeetingArrivesWholeThroughAnOutageAndARelaunch) {
    CaptureTestSupport::TemporaryDirectory directory("meeting-run-mix");
    MeetingRunOptions options = shortMeeting(directory.path());
    options.meetingMix = true;
    std::vector<std::string> logged;
    options.log = [&](const std::string& line) { logged.push_back(line); };
    const MeetingRunReport report = runMeeting(options);
    EXPECT_EQ(meetingRunFailures(report, judgingEchoQuality()), std::vector<std::string>{}) << report.text();
    expectRecoveryBeforeTheRelaunch(report);
    // The microphone is mixed, not sent: its checks are the mix's.
    EXPECT_NE(report.text().find("n/a: mixed into meeting-audio"), std::string::npos) << report.text();
    // The progress lines count as the report does: the mixed stream's frames
    // captured and durable (never more durable than captured), the
    // microphone's chunks as mixed into it, with no durable of its own.
    size_t progressLines = 0;
    for (const auto& line : logged) {
        if (line.find(" s: ") == std::string::npos) continue;
        SCOPED_TRACE(line);
        ++progressLines;
        double at = 0;
        long long mixed = -1, durable = -1, microphone = -1;
        int end = 0;
        ASSERT_EQ(std::sscanf(line.c_str(),
                              " %lf s: meeting-audio mixed frames captured %lld, durable %lld; microphone captured %lld, "
                              "mixed into meeting-audio%n",
                              &at, &mixed, &durable, &microphone, &end),
                  4);
        EXPECT_EQ(static_cast<size_t>(end), line.size());
        EXPECT_LE(durable, mixed);
        EXPECT_GT(microphone, 0);
    }
    EXPECT_EQ(progressLines, static_cast<size_t>(options.meetingSeconds / 5)) << ::testing::PrintToString(logged);
    ASSERT_FALSE(report.lanes.empty()) << report.text();
    for (const auto& lane : report.lanes) {
        SCOPED_TRACE(lane.sourceId);
        EXPECT_TRUE(lane.unaccounted.empty()) << report.text();
        EXPECT_EQ(lane.repeatedAudioFrames, 0);
    }
    EXPECT_TRUE(report.problems.empty()) << report.text();
    EXPECT_TRUE(report.finalized);
    EXPECT_EQ(report.protocolViolations, 0);
#if !defined(__SANITIZE_THREAD__)
    ASSERT_TRUE(report.erleDecibels.has_value());
    EXPECT_GE(*report.erleDecibels, 15.0);
    ASSERT_TRUE(report.nearEndKeptDecibels.has_value());
    EXPECT_GT(*report.nearEndKeptDecibels, -10.0) << "the user's speech is in the mix";
#endif
}

TEST(MeetingRunTest, AnInterruptedRunStopsTheSessionAndWritesWhatWasCapturedSoFar) {
    CaptureTestSupport::TemporaryDirectory directory("meeting-run-interrupted");
    MeetingRunOptions options = shortMeeting(directory.path());
    auto interrupt = std::make_shared<std::atomic<bool>>(false);
    options.interrupt = interrupt;
    // Interrupted as the gateway comes back, 9 s into the meeting.
    options.log = [interrupt](const std::string& line) {
        if (line == "the gateway comes back") interrupt->store(true);
    };
    const MeetingRunReport report = runMeeting(options);
    ASSERT_TRUE(report.interruptedAtSeconds.has_value()) << report.text();
    EXPECT_NEAR(*report.interruptedAtSeconds, 9.0, 0.05);
    // The verdict says so, and nothing else fails: what was captured is all there.
    const std::vector<std::string> failed = meetingRunFailures(report, judgingEchoQuality());
    ASSERT_EQ(failed.size(), 1u) << report.text();
    EXPECT_EQ(failed.front().rfind("the run was interrupted at 9.0", 0), 0u) << failed.front();
    EXPECT_NE(report.text().find("INTERRUPTED at 9.0"), std::string::npos) << report.text();
    // Stopped as the app would stop it, and finalized.
    EXPECT_EQ(report.lifecycle, "ended");
    EXPECT_TRUE(report.finalized);
    ASSERT_EQ(report.lanes.size(), 2u) << report.text();
    for (const auto& lane : report.lanes) {
        SCOPED_TRACE(lane.sourceId);
        EXPECT_GT(lane.capturedThrough, 50);
        EXPECT_LT(lane.capturedThrough, 100) << "nothing past the interruption";
        EXPECT_EQ(lane.framesDurable + lane.gapFrames, lane.capturedThrough);
        EXPECT_TRUE(lane.unaccounted.empty());
    }
    const auto session = directory.path() / "recording" / "meeting-run-1";
    EXPECT_TRUE(std::filesystem::is_regular_file(session / "microphone.wav"));
    EXPECT_TRUE(std::filesystem::is_regular_file(session / "meeting-audio.wav"));
    // The timeline shows what of the scene the run reached: the outage, not the restart.
    const std::string svg = CaptureTestSupport::fileContents(report.timeline);
    EXPECT_NE(svg.find("gateway outage"), std::string::npos);
    EXPECT_EQ(svg.find("app restart"), std::string::npos);
    EXPECT_EQ(CaptureTestSupport::fileContents(report.report), report.text());
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "app-state"));
}

// The numbers of the report's line of the scene's times, but a relaunch's.
std::vector<double> timesStated(const std::string& text, bool withTheRelaunch) {
    const std::string lead = "  times in seconds of the meeting: ";
    const size_t from = text.find(lead);
    if (from == std::string::npos) return {};
    std::string line = text.substr(from + lead.size(), text.find('\n', from) - from - lead.size());
    if (!withTheRelaunch) line = line.substr(0, line.find("launched again by"));
    std::vector<double> times;
    for (size_t at = line.find_first_of("0123456789"); at != std::string::npos; at = line.find_first_of("0123456789", at)) {
        size_t used = 0;
        times.push_back(std::stod(line.substr(at), &used));
        at += used;
    }
    return times;
}

// Where the timeline's interruption line stands, as a share of its time axis.
std::optional<double> interruptionOnTheAxis(const std::string& svg) {
    const auto number = [&](size_t from, const std::string& attribute) -> std::optional<double> {
        const size_t at = svg.find(attribute + "=\"", from);
        if (at == std::string::npos) return std::nullopt;
        return std::stod(svg.substr(at + attribute.size() + 2));
    };
    const size_t label = svg.find(">interrupted</text>");
    const size_t mark = label == std::string::npos ? label : svg.rfind("<g class=\"mark\">", label);
    const size_t panel = svg.find("<rect x=\"");
    if (mark == std::string::npos || panel == std::string::npos) return std::nullopt;
    const auto line = number(mark, "x1"), left = number(panel, "x"), width = number(panel, "width");
    if (!line || !left || !width || *width <= 0) return std::nullopt;
    return (*line - *left) / *width;
}

TEST(MeetingRunTest, AnInterruptionInAnyStepIsReportedWithOnlyWhatTheRunReached) {
    struct Row {
        const char* step;
        const char* heard;  // the run's line (its start) on which the interruption comes
        double atLeast, atMost;  // where it is taken, in seconds of the meeting
        bool outage, restart;    // the marks the timeline shows
        std::vector<std::string> stated, unstated;  // in the report
    };
    // The short meeting: the gateway down over 6 to 9 s, the app down over
    // 16 to 16.5 s; its end at shortestMeetingSeconds.
    const double end = shortestMeetingSeconds(shortMeeting({}));
    const std::vector<Row> rows = {
        {"before the outage", "   5.0 s: ", 5.0, 5.05, false, false,
         {"interrupted before the gateway's outage and the app's restart", "n/a: the run did not reach the outage's end"},
         {"gateway down", "reconnect due", "app down", "launched again", "before restart", "again at never"}},
        {"in the outage", "the gateway goes down", 6.0, 6.05, true, false,
         {"gateway down 6.000 to 6.0", "(ended by the interruption)", "n/a: the run did not reach the outage's end"},
         {"reconnect due", "app down", "launched again", "before restart"}},
        {"in the relaunch", "the app ends mid-meeting", 16.0, 16.05, true, true,
         {"gateway down 6.000 to 9.000, reconnect due by 15.400, app down from 16.000, launched again by 1",
          "the relaunch went on to restore the session"},
         {"ended by the interruption"}},
        {"in the stop", "stopping the session", end, end + 2, true, true,
         {"gateway down 6.000 to 9.000, reconnect due by 15.400, app down from 16.000, launched again by 1",
          "the stop went on to its end"},
         {"ended by the interruption"}},
    };
    CaptureTestSupport::TemporaryDirectory directory("meeting-run-interrupted-steps");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        MeetingRunOptions options = shortMeeting(directory.path() / row.step);
        auto interrupt = std::make_shared<std::atomic<bool>>(false);
        options.interrupt = interrupt;
        const std::string heard = row.heard;
        options.log = [interrupt, heard](const std::string& line) {
            if (line.rfind(heard, 0) == 0) interrupt->store(true);
        };
        const MeetingRunReport report = runMeeting(options);
        const std::string text = report.text();
        ASSERT_TRUE(report.interruptedAtSeconds.has_value()) << text;
        EXPECT_GE(*report.interruptedAtSeconds, row.atLeast - 1e-9) << text;
        EXPECT_LE(*report.interruptedAtSeconds, row.atMost) << text;
        EXPECT_NE(text.find("  INTERRUPTED at "), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(" s of the meeting, ") + row.step + ": "), std::string::npos) << text;
        // One failed check, the interruption, with its step: what the run
        // captured is all there (a run interrupted in the stop is judged whole).
        const std::vector<std::string> failed = meetingRunFailures(report, judgingEchoQuality());
        ASSERT_EQ(failed.size(), 1u) << text;
        EXPECT_EQ(failed.front().rfind("the run was interrupted at ", 0), 0u) << failed.front();
        EXPECT_NE(failed.front().find(row.step), std::string::npos) << failed.front();
        EXPECT_NE(text.find("FAILED: the run was interrupted at "), std::string::npos) << text;
        EXPECT_EQ(text.find("All checks passed."), std::string::npos) << text;
        // No time the run did not reach; a relaunch under way restores first.
        for (const double time : timesStated(text, false)) EXPECT_LE(time, *report.interruptedAtSeconds) << text;
        for (const auto& stated : row.stated) EXPECT_NE(text.find(stated), std::string::npos) << stated << "\n" << text;
        for (const auto& unstated : row.unstated) EXPECT_EQ(text.find(unstated), std::string::npos) << unstated << "\n" << text;
        EXPECT_EQ(report.relaunchedAtSeconds.has_value(), row.restart) << text;
        EXPECT_EQ(report.lifecycle, "ended");
        EXPECT_TRUE(report.finalized);
        // The timeline ends at the interruption and marks it, with what of the scene the run reached.
        const std::string svg = CaptureTestSupport::fileContents(report.timeline);
        EXPECT_EQ(svg.find("gateway outage") != std::string::npos, row.outage);
        EXPECT_EQ(svg.find("app restart") != std::string::npos, row.restart);
        const auto onTheAxis = interruptionOnTheAxis(svg);
        ASSERT_TRUE(onTheAxis.has_value()) << "no interruption mark";
        ASSERT_GT(*onTheAxis, 0.0);
        EXPECT_LE(*onTheAxis, 1.0);
        // (It goes on only for what the run let finish: the restore, the
        // stop's delivery; not to the end of a meeting it did not play.)
        const double axisSeconds = *report.interruptedAtSeconds / *onTheAxis;
        if (row.atMost < end) {
            EXPECT_LT(axisSeconds, end) << "a full-length axis";
        }
        EXPECT_EQ(CaptureTestSupport::fileContents(report.report), text);
    }
}

// A Ctrl-C after the meeting, its stop and the timeline, up to the
// program's end: the run counts as interrupted wherever it came. (Seen: one
// that came after timeline.svg was written, while the run wrote its
// recording and let the peer go, was never read: exit 0 and "All checks
// passed.", in 21 of 50 tries.) Handed over at the two points the window
// holds: the run's last look, and after the run returned (the program's
// end, while the report was written or printed).
TEST(MeetingRunTest, ACtrlCAfterTheStopCountsUntilTheProgramEnds) {
    struct Row {
        const char* when;
        bool atTheLastLook;  // else after the run returned
        const char* step;    // the step the report names
        const char* then;    // what it says happened then
    };
    const Row rows[] = {
        {"as the run writes its files and lets the peer go", true, "after the stop",
         "the meeting and its stop had ended"},
        {"after the report was written", false, "after the report was written",
         "the run had ended and written its files; this report was written again to say so"},
    };
    CaptureTestSupport::TemporaryDirectory directory("meeting-run-late-interruption");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        MeetingRunOptions options = shortMeeting(directory.path() / row.step);
        auto interrupt = std::make_shared<std::atomic<bool>>(false);
        options.interrupt = interrupt;
        bool handedOver = false;
        if (row.atTheLastLook) {
            options.beforeLastLook = [interrupt, &handedOver] {
                interrupt->store(true);
                handedOver = true;
            };
        }
        MeetingRunReport report = runMeeting(options);
        if (!row.atTheLastLook) {
            ASSERT_FALSE(report.interruptedAtSeconds.has_value()) << report.text();
            EXPECT_EQ(meetingRunExitStatus(report), meetingRunFailures(report).empty() ? 0 : 1);
            EXPECT_TRUE(interruptAfterTheReport(report));
            writeMeetingRunReport(report);
            handedOver = true;
        }
        ASSERT_TRUE(handedOver);
        const std::string text = report.text();
        EXPECT_EQ(meetingRunExitStatus(report), 130) << text;
        ASSERT_TRUE(report.interruptedAtSeconds.has_value()) << text;
        EXPECT_EQ(*report.interruptedAtSeconds, report.endedAtSeconds);
        EXPECT_GE(report.endedAtSeconds, options.meetingSeconds) << "the meeting and its stop were over";
        EXPECT_NE(text.find(std::string(" s of the meeting, ") + row.step + ": " + row.then + "\n"),
                  std::string::npos) << text;
        // The verdict is the interruption's, and only what was captured is
        // judged besides (all of it: the run was whole).
        const std::vector<std::string> failed = meetingRunFailures(report, judgingEchoQuality());
        ASSERT_EQ(failed.size(), 1u) << text;
        EXPECT_NE(failed.front().find(row.step), std::string::npos) << failed.front();
        EXPECT_EQ(text.find("All checks passed."), std::string::npos) << text;
        EXPECT_EQ(CaptureTestSupport::fileContents(report.report), text) << "report.txt says so";
        EXPECT_TRUE(report.finalized);
        EXPECT_TRUE(std::filesystem::is_regular_file(directory.path() / row.step / "recording" / "meeting-run-1" /
                                                     "microphone.wav"));
        EXPECT_TRUE(std::filesystem::is_regular_file(report.diagnostics));
        EXPECT_FALSE(std::filesystem::exists(directory.path() / row.step / "app-state"));
        if (row.atTheLastLook) {
            const std::string svg = CaptureTestSupport::fileContents(report.timeline);
            EXPECT_NE(svg.find(">interrupted</text>"), std::string::npos) << "the timeline marks it";
        }
        // One interruption: a later Ctrl-C changes nothing.
        EXPECT_FALSE(interruptAfterTheReport(report));
        EXPECT_EQ(report.text(), text);
    }
}

// The late Ctrl-C's rewrite of report.txt: the new text lands whole, or
// report.txt keeps what the run wrote and no temporary is left. (Seen: a
// write cut short, here by a file size limit, was forced to disk and
// renamed over the report, leaving a few bytes of it.)
TEST(MeetingRunTest, TheLateRewriteOfTheReportLeavesTheOldOneWhenItCannotWriteTheNew) {
    struct Row {
        const char* name;
        rlim_t sizeLimit;  // RLIM_INFINITY: none
        bool replaced;
    };
    const Row rows[] = {
        {"the write goes through", RLIM_INFINITY, true},
        {"the write is cut short", 16, false},
    };
    const std::string before = "the run's report\n";
    const std::string after(4096, 'x');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureTestSupport::TemporaryDirectory directory("meeting-run-late-rewrite");
        const auto report = directory.path() / "report.txt";
        const auto temporary = directory.path() / "report.txt.interrupted";
        std::ofstream(report) << before;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // A write past the limit fails with EFBIG rather than ending the process.
        const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = std::min(row.sizeLimit, saved.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        const bool replaced = replaceFileWithSystemCallsOnly(directory.path().c_str(), temporary.c_str(),
                                                             report.c_str(), after.data(), after.size());
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);
        EXPECT_EQ(replaced, row.replaced);
        EXPECT_EQ(CaptureTestSupport::fileContents(report), row.replaced ? after : before);
        EXPECT_FALSE(std::filesystem::exists(temporary));
    }
}

TEST(MeetingRunTest, OptionsThatMakeNoMeetingAreRefusedBeforeAnythingRuns) {
    struct Row {
        const char* name;
        void (*change)(MeetingRunOptions&);
    };
    const Row rows[] = {
        {"too short", [](MeetingRunOptions& o) { o.meetingSeconds = 5; }},
        {"too short to capture enough after the relaunch",
         [](MeetingRunOptions& o) { o.meetingSeconds = shortestMeetingSeconds(o) - 0.1; }},
        {"not a number", [](MeetingRunOptions& o) { o.meetingSeconds = std::numeric_limits<double>::quiet_NaN(); }},
        {"outage past the end", [](MeetingRunOptions& o) { o.outageStartSeconds = 22; }},
        {"no outage", [](MeetingRunOptions& o) { o.outageSeconds = 0; }},
        {"restart past the end", [](MeetingRunOptions& o) { o.restartAtSeconds = 23.5; }},
        {"restart during the outage", [](MeetingRunOptions& o) { o.restartAtSeconds = 9; }},
        {"restart before the reconnect after the outage", [](MeetingRunOptions& o) { o.restartAtSeconds = 15; }},
    };
    CaptureTestSupport::TemporaryDirectory directory("meeting-run-refused");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeetingRunOptions options = shortMeeting(directory.path() / "run");
        row.change(options);
        EXPECT_THROW(runMeeting(options), std::invalid_argument);
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "run")) << "nothing is written";
    }
}

TEST(MeetingRunTest, TheReconnectAfterAnOutageIsDueByADrainsWaitAndTheLongestBackOffThen) {
    struct Row {
        double start, end, bound;
    };
    // Flights at their earliest: at the outage's start, then 1, 2, 4, 8, 16 s
    // after the one before; the one due comes at the latest a drain's 2 s
    // and its back-off with a tenth more after the end.
    const Row rows[] = {
        {8, 13, 13 + 2 + 4.4},    // flights at 8, 9, 11 s meet the outage; the one due is the fourth
        {7, 11, 11 + 2 + 4.4},    // at 7, 8, 10 s
        {7, 10, 10 + 2 + 4.4},    // the flight at the outage's last moment meets it too
        {7, 9.5, 9.5 + 2 + 2.2},  // at 7, 8 s; the third is due
        {8, 8.2, 8.2 + 2 + 1.1},  // at 8 s
        {8, 30, 30 + 2 + 17.6},   // at 8, 9, 11, 15, 23 s; the sixth is due
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.end);
        EXPECT_NEAR(meetingReconnectBoundSeconds(row.start, row.end), row.bound, 1e-9);
    }
}

}  // namespace
