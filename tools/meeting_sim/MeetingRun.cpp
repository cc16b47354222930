#include "tools/meeting_sim/MeetingRun.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include "CaptureClientCore/session/CaptureReconnectBackoff.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"
#include "tools/meeting_sim/CaptureTimelineSvg.h"
#include "tools/meeting_sim/EchoReturnLossEnhancementMeter.h"
#include "tools/meeting_sim/MeetingAudioScene.h"
#include "tools/meeting_sim/MeetingDiagnosticsLog.h"
#include "tools/meeting_sim/MeetingEngine.h"
#include "tools/meeting_sim/ObservedCaptureAudioSpool.h"

namespace CaptureTools {

namespace {

using namespace CaptureClientCore;

constexpr int64_t kCycleMilliseconds = meetingCycleMilliseconds;
constexpr int64_t kSamplesPerFrame = 1600;  // 100 ms at 16 kHz
constexpr const char* kSessionId = "meeting-run-1";
constexpr const char* kMicrophoneId = meetingMicrophoneSourceId;
constexpr const char* kMeetingAudioId = meetingAudioSourceId;

// ---- the checks -----------------------------------------------------------------------

std::vector<int16_t> pcmOf(const CaptureAudioChunk& chunk) {
    std::vector<int16_t> samples(chunk.data.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(chunk.data[2 * i]) |
                                          static_cast<uint16_t>(chunk.data[2 * i + 1]) << 8);
    }
    return samples;
}

// Seconds into the meeting of a chunk's first sample, from its host time.
std::optional<double> meetingSecondsOf(const CaptureAudioChunk& chunk, uint64_t hostAtZero) {
    if (!chunk.sourceHostTimeNanoseconds || *chunk.sourceHostTimeNanoseconds < hostAtZero) return std::nullopt;
    return static_cast<double>(*chunk.sourceHostTimeNanoseconds - hostAtZero) / 1e9;
}

// What the engine spooled under each sequence of each source, across launches.
// (In a meeting-mix run only the mixed stream is spooled: its frames
// captured so far are the sequences spooled or declared as gaps.)
class SpooledAudio final : public CaptureSpoolObserver {
public:
    void spooled(const CaptureSpoolRecord& record) override {
        std::lock_guard lock(mutex_);
        audio_[record.sourceId][record.sequence] = record.audio;
        int64_t& through = through_[record.sourceId];
        through = std::max(through, record.sequence);
    }
    void gap(const CaptureSessionGap& gap) override {
        std::lock_guard lock(mutex_);
        int64_t& through = through_[gap.sourceId];
        through = std::max(through, gap.endSequence);
    }
    // Per source, the highest sequence spooled or declared as a gap.
    std::map<std::string, int64_t> through() const {
        std::lock_guard lock(mutex_);
        return through_;
    }
    void released(const CaptureSpoolAcknowledgement&) override {}
    std::optional<CaptureSpoolAudio> at(const std::string& sourceId, int64_t sequence) const {
        std::lock_guard lock(mutex_);
        const auto source = audio_.find(sourceId);
        if (source == audio_.end()) return std::nullopt;
        const auto found = source->second.find(sequence);
        if (found == source->second.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<int64_t, CaptureSpoolAudio>> audio_;
    std::map<std::string, int64_t> through_;
};

struct Sample {
    double seconds;
    std::map<std::string, int64_t> captured;      // chunks each source handed over
    std::map<std::string, int64_t> mixedFrames;   // in a meeting-mix run: the mixed stream's frames
    std::map<std::string, std::pair<int64_t, int64_t>> acceptedDurable;
};

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Where in the run an interruption came ("in the outage", "in the stop").
std::string meetingRunInterruptedStep(const MeetingRunReport& report) {
    switch (report.interruptedIn) {
        case MeetingRunStep::start: return "in the session's start";
        case MeetingRunStep::outage: return "in the outage";
        case MeetingRunStep::relaunch: return "in the relaunch";
        case MeetingRunStep::stop: return "in the stop";
        case MeetingRunStep::checks: return "after the stop";
        case MeetingRunStep::exit: return "after the report was written";
        case MeetingRunStep::meeting: break;
    }
    if (report.relaunchedAtSeconds) return "after the relaunch";
    if (report.outageEndedAtSeconds) return "after the outage";
    return "before the outage";
}

// The scene's times the run went through; none beyond an interruption
// but the restore and the stop it let finish.
std::string meetingRunReachedTimes(const MeetingRunReport& report) {
    std::vector<std::string> times;
    if (report.outageBegun) {
        const double end = report.outageEndedAtSeconds.value_or(report.outageEndSeconds);
        std::string outage = "gateway down " + secondsText(report.outageStartSeconds) + " to " + secondsText(end);
        if (end < report.outageEndSeconds) outage += " (ended by the interruption)";
        times.push_back(std::move(outage));
        const bool boundReached =
            !report.interruptedAtSeconds || *report.interruptedAtSeconds >= report.reconnectBoundSeconds;
        if (end >= report.outageEndSeconds && boundReached) {
            times.push_back("reconnect due by " + secondsText(report.reconnectBoundSeconds));
        }
    }
    if (report.restarted) times.push_back("app down from " + secondsText(report.restartAtSeconds));
    if (report.relaunchedAtSeconds) times.push_back("launched again by " + secondsText(*report.relaunchedAtSeconds));
    if (times.empty()) return "interrupted before the gateway's outage and the app's restart";
    std::string text;
    for (const auto& time : times) text += (text.empty() ? "" : ", ") + time;
    return text;
}

}  // namespace

double meetingReconnectBoundSeconds(double outageStartSeconds, double outageEndSeconds) {
    const auto endMs = static_cast<int64_t>(std::llround(outageEndSeconds * 1000));
    int64_t atMs = static_cast<int64_t>(std::llround(outageStartSeconds * 1000));
    // The flights at their earliest: each right after the last one failed
    // (another source's drain asks at once), after its shortest back-off.
    // One at the outage's last moment still meets the gateway down.
    int64_t attempt = 0;
    for (; atMs + reconnectBackoffBaseMilliseconds(attempt) <= endMs; ++attempt) {
        atMs += reconnectBackoffBaseMilliseconds(attempt);
    }
    const int64_t base = reconnectBackoffBaseMilliseconds(attempt);
    const int64_t latest = endMs + meetingRetryPolicy().maxDelayMs() + base + reconnectBackoffJitterCeiling(base);
    return static_cast<double>(latest) / 1000.0;
}

std::string MeetingRunReport::text() const {
    std::ostringstream out;
    char line[512];
    out << "Meeting run, session " << sessionId << (meetingMix ? " (meeting mix)" : " (per source)") << "\n";
    out << "  scene from " << meetingSceneLine(seed, echoDelayMilliseconds, echoGainDecibels) << "\n";
    if (interruptedAtSeconds) {
        const char* then = "the session was stopped there and what was captured so far delivered";
        if (interruptedIn == MeetingRunStep::relaunch) {
            then = "the relaunch went on to restore the session, which was then stopped and what was captured so far "
                   "delivered";
        } else if (interruptedIn == MeetingRunStep::stop) {
            then = "the stop went on to its end";
        } else if (interruptedIn == MeetingRunStep::checks) {
            then = "the meeting and its stop had ended";
        } else if (interruptedIn == MeetingRunStep::exit) {
            then = "the run had ended and written its files; this report was written again to say so";
        }
        std::snprintf(line, sizeof line, "  INTERRUPTED at %.3f s of the meeting, %s: %s\n", *interruptedAtSeconds,
                      meetingRunInterruptedStep(*this).c_str(), then);
        out << line;
    }
    out << "  times in seconds of the meeting: " << meetingRunReachedTimes(*this) << "\n";
    const auto seconds = [](const std::optional<double>& value) {
        return value ? secondsText(*value) : std::string("never");
    };
    for (const auto& lane : lanes) {
        if (!lane.sent) {
            std::snprintf(line, sizeof line,
                          "  %-14s %-13s chunks from the source %lld; frames, gaps, recovery and matching: n/a: mixed "
                          "into %s\n",
                          lane.sourceId.c_str(), lane.kind.c_str(), static_cast<long long>(lane.chunksFromSource),
                          lane.mixedInto.empty() ? "the mix" : lane.mixedInto.c_str());
            out << line;
            continue;
        }
        const bool mix = lane.kind == "mix";
        // (What the restart split is told only for a run that restarted.)
        std::string beforeRestart, lostBeforeRestart;
        if (restarted) {
            beforeRestart = " (before restart " + std::to_string(lane.capturedBeforeRestart) + ")";
            lostBeforeRestart = " (" + std::to_string(lane.lostBeforeRestart) + " from before the restart)";
        }
        std::snprintf(line, sizeof line,
                      "  %-14s %-13s %scaptured %lld%s, accepted %lld, durable %lld, gaps %lld, "
                      "unaccounted %zu run(s)%s, resent %lld, repeated audio %lld, ",
                      lane.sourceId.c_str(), lane.kind.c_str(), mix ? "mixed frames " : "",
                      static_cast<long long>(lane.capturedThrough), beforeRestart.c_str(),
                      static_cast<long long>(lane.framesAccepted), static_cast<long long>(lane.framesDurable),
                      static_cast<long long>(lane.gapFrames), lane.unaccounted.size(), lostBeforeRestart.c_str(),
                      static_cast<long long>(lane.framesRepeated), static_cast<long long>(lane.repeatedAudioFrames));
        out << line;
        if (mix) {
            out << "each mixed frame as the engine spooled it " << lane.framesMatchingSpooled
                << ", matching the source n/a: a mix of the sources";
        } else {
            out << "matching the source " << lane.framesMatchingSource;
        }
        if (outageEndedAtSeconds && *outageEndedAtSeconds >= outageEndSeconds) {
            out << "; after the outage accepted again at " << seconds(lane.acceptedAgainAtSeconds)
                << ", durable again at " << seconds(lane.durableAgainAtSeconds) << "\n";
        } else {
            out << "; after the outage accepted and durable again: n/a: the run did not reach the outage's end\n";
        }
    }
    if (erleDecibels) {
        std::snprintf(line, sizeof line, "  microphone ERLE %.1f dB over %lld far-end-only windows after warm-up\n",
                      *erleDecibels, static_cast<long long>(erleWindows));
        out << line;
    } else {
        out << "  microphone ERLE: no window to judge\n";
    }
    if (nearEndKeptDecibels) {
        std::snprintf(line, sizeof line, "  the user's speech at the peer: %.1f dB against what the user said\n",
                      *nearEndKeptDecibels);
        out << line;
    }
    out << "  handshakes " << handshakes << ", calls refused during the outage " << outageRefusals
        << ", IO cycles not waited out " << unconsumedCycles << ", protocol violations " << protocolViolations << ", finalized " << (finalized ? "yes" : "no")
        << ", lifecycle " << lifecycle << "\n";
    for (const auto& violation : violations) out << "  violation: " << violation << "\n";
    for (const auto& problem : problems) out << "  problem: " << problem << "\n";
    const std::vector<std::string> failed = meetingRunFailures(*this);
    for (const auto& check : failed) out << "FAILED: " << check << "\n";
    if (failed.empty()) out << "All checks passed.\n";
    return out.str();
}

void writeMeetingRunReport(const MeetingRunReport& report) {
    const std::string text = report.text();
    writeFileAtomically(report.report, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool interruptAfterTheReport(MeetingRunReport& report) {
    if (report.interruptedAtSeconds) return false;
    report.interruptedAtSeconds = report.endedAtSeconds;
    report.interruptedIn = MeetingRunStep::exit;
    return true;
}

bool replaceFileWithSystemCallsOnly(const char* folder, const char* temporary, const char* path, const char* bytes,
                                    size_t size) {
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool whole = written == size && ::fsync(fd) == 0;
    ::close(fd);
    if (!whole || ::rename(temporary, path) != 0) {
        ::unlink(temporary);
        return false;
    }
    const int directory = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

int meetingRunExitStatus(const MeetingRunReport& report) {
    if (report.interruptedAtSeconds) return 130;
    return meetingRunFailures(report).empty() ? 0 : 1;
}

std::vector<std::string> meetingRunFailures(const MeetingRunReport& report, bool judgingEchoQuality) {
    std::vector<std::string> failed;
    const auto fail = [&](std::string text) { failed.push_back(std::move(text)); };
    // An interrupted run never reached the rest of its scene: only what it
    // captured is judged.
    const bool wholeScene = !report.interruptedAtSeconds || report.interruptedIn >= MeetingRunStep::stop;
    if (report.interruptedAtSeconds) {
        char text[128];
        std::snprintf(text, sizeof text, "the run was interrupted at %.3f s of the meeting, %s",
                      *report.interruptedAtSeconds, meetingRunInterruptedStep(report).c_str());
        fail(text);
    }
    for (const auto& problem : report.problems) fail(problem);
    if (report.lifecycle != "ended") fail("the session did not end (lifecycle " + report.lifecycle + ")");
    if (report.protocolViolations > 0) fail("protocol violations at the peer: " + std::to_string(report.protocolViolations));
    if (wholeScene && report.outageRefusals <= 0) fail("the gateway refused no call during the outage");
    if (wholeScene && report.handshakes < 2) fail("the relaunch did not meet the gateway again");
    bool anySent = false;
    for (const auto& lane : report.lanes) {
        if (!lane.sent) continue;
        anySent = true;
        const std::string& id = lane.sourceId;
        if (wholeScene && lane.capturedBeforeRestart <= meetingFramesNeededAfterRelaunch) {
            fail(id + ": hardly anything captured before the restart");
        }
        if (wholeScene && lane.capturedThrough <= lane.capturedBeforeRestart + meetingFramesNeededAfterRelaunch) {
            fail(id + ": capture did not go on after the relaunch");
        }
        if (!lane.unaccounted.empty()) fail(id + ": frames neither durable nor declared as gaps");
        if (lane.lostBeforeRestart > 0) fail(id + ": frames from before the restart lost");
        if (lane.framesDurable + lane.gapFrames != lane.capturedThrough) {
            fail(id + ": durable and gap frames do not add up to the frames captured");
        }
        if (lane.repeatedAudioFrames > 0) fail(id + ": audio repeated in the recording");
        if (lane.kind == "mix") {
            if (lane.framesMatchingSpooled != lane.framesDurable) {
                fail(id + ": mixed frames at the peer differ from what the engine spooled under their numbers");
            }
        } else {
            if (lane.chunksFromSource != lane.capturedThrough) fail(id + ": the source's chunks and the sequences given out differ");
            if (lane.framesMatchingSource != lane.capturedThrough) fail(id + ": frames at the peer differ from what the source gave");
        }
        if (wholeScene && (!lane.acceptedAgainAtSeconds || !lane.durableAgainAtSeconds)) {
            fail(id + ": accepted and durable did not move again between the outage's end and the relaunch");
        }
    }
    if (!anySent) fail("no lane reached the peer");
    if (judgingEchoQuality && wholeScene) {
        if (!report.erleDecibels || report.erleWindows < 3) {
            fail("microphone ERLE: fewer than 3 far-end-only windows to judge");
        } else if (*report.erleDecibels < 15) {
            fail("microphone ERLE below 15 dB");
        }
        if (!report.nearEndKeptDecibels || *report.nearEndKeptDecibels <= -6) {
            fail("the user's speech at the peer is 6 dB or more below what the user said");
        }
    }
    return failed;
}

double shortestMeetingSeconds(const MeetingRunOptions& options) {
    const double framesAfterRelaunch =
        static_cast<double>((meetingFramesNeededAfterRelaunch + 1) * kSamplesPerFrame) / 16000.0;
    return std::max({10.0, options.outageStartSeconds + options.outageSeconds + 1,
                     options.restartAtSeconds + options.restartDownSeconds + meetingRelaunchAllowanceSeconds +
                         framesAfterRelaunch});
}

std::string meetingSceneLine(uint64_t seed, double echoDelayMilliseconds, double echoGainDecibels) {
    char line[128];
    std::snprintf(line, sizeof line, "seed %llu: echo delay %.1f ms, echo gain %.1f dB",
                  static_cast<unsigned long long>(seed), echoDelayMilliseconds, echoGainDecibels);
    return line;
}

std::string meetingProgressLine(double seconds, const std::vector<MeetingLaneProgress>& lanes) {
    char line[160];
    std::snprintf(line, sizeof line, "%6.1f s:", seconds);
    std::string text = line;
    for (size_t i = 0; i < lanes.size(); ++i) {
        std::snprintf(line, sizeof line, "%s %s %scaptured %lld", i ? ";" : "", lanes[i].sourceId.c_str(),
                      lanes[i].mixedFrames ? "mixed frames " : "", static_cast<long long>(lanes[i].captured));
        text += line;
        if (lanes[i].durable) text += ", durable " + std::to_string(*lanes[i].durable);
        if (!lanes[i].mixedInto.empty()) text += ", mixed into " + lanes[i].mixedInto;
    }
    return text;
}

namespace {

// The frame under `sequence` (1, 2, ...) in a lane's recorded samples; empty when the recording is shorter.
std::span<const int16_t> frameAt(const std::vector<int16_t>& samples, int64_t sequence) {
    const auto from = static_cast<size_t>((sequence - 1) * kSamplesPerFrame);
    if (from + kSamplesPerFrame > samples.size()) return std::span<const int16_t>{};
    return std::span<const int16_t>(samples).subspan(from, kSamplesPerFrame);
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double userCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// One run of the meeting (runMeeting), in the steps the README names, in
// their order:
// - the scene (makeScene): the meeting's sound and machine, the driver and
//   the meeting's clock, the engine's diagnostics;
// - the peer (startPeer): the loopback gateway, and what each launch of the
//   app is given;
// - the launches (launch, startSession): a launch of the app, and the first
//   one's start();
// - the meeting (playMeeting), cycle by cycle, with at their times
//   - the outage (beginOutage, endOutage),
//   - the relaunch (relaunch): the app torn down, down a while, launched
//     again and restoring the session;
// - the stop (stopSession): stop(), then delivery and finalization;
// - the checks (checkLanes, checkEchoCancellation, checkUserSpeech);
// - the report: the recording and the diagnostics, the peer let go
//   (writeRecording), the last look for an interruption (takeLastLook),
//   then the timeline and report.txt (writeTimeline, writeReport).
// The options are checked before anything is written (the constructor);
// an interruption is taken at the cycle that first sees it
// (noticeInterrupt).
class MeetingRun {
public:
    explicit MeetingRun(const MeetingRunOptions& options);
    MeetingRunReport run();

private:
    void log(const std::string& text) const {
        if (options_.log) options_.log(text);
    }
    // Where in the meeting the run is: the scene's time, and from the stop
    // on (the scene has ended or was left) the engine's clock, which goes
    // on through delivery and finalization.
    double now() const;
    int64_t stepOf(double seconds) const { return static_cast<int64_t>(std::llround(seconds * stepsPerSecond_)); }
    // Whether [from, to] of the meeting lies in the relaunch's shadow: the
    // app down, and the canceller's warm-up after it.
    bool inRestartShadow(double from, double to) const {
        return to > options_.restartAtSeconds && from < restartEnd_ + options_.echoWarmUpSeconds;
    }

    void prepareOutput();
    void makeScene();
    void startPeer();
    std::unique_ptr<MeetingEngine> launch();
    void startSession();
    void playMeeting();
    void beginOutage();
    void endOutage();
    bool relaunch();
    void stopSession();
    void checkLanes();
    MeetingLaneReport checkLane(const std::string& sourceId,
                                const std::vector<CaptureGatewayPeerRecorder::SourceSummary>& received);
    std::shared_ptr<MeetingLaneChunks> chunksOf(const std::string& sourceId) const;
    void checkLaneAudio(MeetingLaneReport& lane);
    void checkRecoveryAfterTheOutage(MeetingLaneReport& lane) const;
    void checkEchoCancellation();
    void checkUserSpeech();
    void writeRecording();
    void takeLastLook();
    void writeTimeline();
    void writeReport();

    void noticeInterrupt();
    // One step of the meeting (see MeetingSceneDriver::step), with the
    // process's CPU time it took while the engine ran.
    void step(MeetingEngine* engine);
    void sample();
    void progress();

    const MeetingRunOptions& options_;
    const double outageEnd_;
    const double restartEnd_;
    const double reconnectBound_;
    MeetingRunReport report_;
    std::filesystem::path out_;
    std::filesystem::path state_;
    MeetingEngineFiles files_;
    MeetingAudioSceneConfiguration sceneConfiguration_;
    std::unique_ptr<MeetingAudioScene> scene_;
    double rate_ = 0;
    int64_t stepsPerSecond_ = 0;
    std::unique_ptr<MeetingSceneDriver> driver_;
    std::shared_ptr<MeetingSceneClock> sceneClock_;
    MeetingRunStep where_ = MeetingRunStep::start;
    std::shared_ptr<MeetingDiagnosticsLog> diagnostics_;
    std::optional<MeetingDiagnosticsLog::Installation> diagnosticsInstalled_;
    std::unique_ptr<CaptureGatewayPeer> peer_;
    std::shared_ptr<MeetingLaneChunks> microphoneChunks_;
    std::shared_ptr<MeetingLaneChunks> meetingChunks_;
    MeetingEngineOptions engineOptions_;
    std::shared_ptr<SpooledAudio> spooledAudio_;
    std::optional<CaptureHandoff> handoff_;
    std::vector<Sample> samples_;
    std::map<std::string, int64_t> capturedBeforeRestart_;
    std::unique_ptr<MeetingEngine> engine_;
    int64_t sampleEvery_ = 0;
    int64_t progressEvery_ = 0;
    int64_t nextProgress_ = 0;
    std::map<std::string, int64_t> capturedThrough_;
    // The microphone's chunks on the meeting's time (-1: no host time).
    std::vector<std::pair<double, const CaptureAudioChunk*>> microphoneTimes_;
    CaptureTimelineSeries erle_;
};

MeetingRun::MeetingRun(const MeetingRunOptions& options)
    : options_(options),
      outageEnd_(options.outageStartSeconds + options.outageSeconds),
      restartEnd_(options.restartAtSeconds + options.restartDownSeconds),
      reconnectBound_(meetingReconnectBoundSeconds(options.outageStartSeconds, outageEnd_)) {
    const double seconds = options.meetingSeconds;
    if (!(options.outageStartSeconds > 0 && options.outageSeconds > 0)) {
        throw std::invalid_argument("the outage must lie within the meeting");
    }
    if (!(options.restartAtSeconds > 0 && options.restartDownSeconds >= 0)) {
        throw std::invalid_argument("the restart must lie within the meeting");
    }
    if (!(seconds >= shortestMeetingSeconds(options) && seconds <= longestMeetingSeconds)) {
        char why[128];
        std::snprintf(why, sizeof why, "a meeting with this outage and restart lasts %g to %g seconds",
                      shortestMeetingSeconds(options), longestMeetingSeconds);
        throw std::invalid_argument(why);
    }
    if (options.restartAtSeconds < outageEnd_ + 0.5 && restartEnd_ > options.outageStartSeconds - 0.5) {
        throw std::invalid_argument("the outage and the restart must not overlap");
    }
    if (options.restartAtSeconds > options.outageStartSeconds && options.restartAtSeconds < reconnectBound_) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the restart must wait for the reconnect after the outage: at %.1f s of the meeting or later",
                      reconnectBound_);
        throw std::invalid_argument(text);
    }
}

MeetingRunReport MeetingRun::run() {
    prepareOutput();
    makeScene();
    startPeer();
    startSession();
    playMeeting();
    stopSession();
    checkLanes();
    checkEchoCancellation();
    checkUserSpeech();
    writeRecording();
    takeLastLook();
    writeTimeline();
    writeReport();
    return std::move(report_);
}

double MeetingRun::now() const {
    const double scenes = scene_->seconds();
    if (where_ < MeetingRunStep::stop) return scenes;
    return std::max(scenes, static_cast<double>(sceneClock_->meetingNanoseconds.load(std::memory_order_acquire)) / 1e9);
}

// The report's frame, and the output folder: what an earlier run left goes
// (a meeting mix's WAV beside a per-source run's would read as this
// run's); nothing else in the folder is touched.
void MeetingRun::prepareOutput() {
    report_.sessionId = kSessionId;
    report_.meetingMix = options_.meetingMix;
    report_.outageStartSeconds = options_.outageStartSeconds;
    report_.outageEndSeconds = outageEnd_;
    report_.restartAtSeconds = options_.restartAtSeconds;
    report_.reconnectBoundSeconds = reconnectBound_;
    out_ = options_.outputDirectory;
    makePrivateDirectories(out_);
    state_ = out_ / "app-state";
    for (const char* earlier : {"app-state", "recording", "timeline.svg", "report.txt", "diagnostics.txt"}) {
        std::error_code error;
        std::filesystem::remove_all(out_ / earlier, error);
        if (error) throw std::system_error(error, "cannot clear " + (out_ / earlier).string() + " of an earlier run");
    }
    makePrivateDirectories(state_ / "spool");
    files_ = MeetingEngineFiles{state_ / "keychain", state_ / "spool" / "capture.spool", state_ / "spool" / "session.json"};
}

// The scene: the meeting the seed makes, played by the driver on the
// meeting's clock; the engine's diagnostics on that clock.
void MeetingRun::makeScene() {
    sceneConfiguration_.sound.seed = options_.seed;
    sceneConfiguration_.sound.seconds = options_.meetingSeconds;
    scene_ = std::make_unique<MeetingAudioScene>(sceneConfiguration_);
    const MeetingSound& sound = scene_->sound();
    report_.seed = options_.seed;
    report_.echoDelayMilliseconds = sound.echoDelayMilliseconds;
    report_.echoGainDecibels = sound.echoGainDecibels;
    log("scene from " + meetingSceneLine(report_.seed, report_.echoDelayMilliseconds, report_.echoGainDecibels));
    rate_ = sceneConfiguration_.sound.sampleRate;
    stepsPerSecond_ = static_cast<int64_t>(rate_) / sceneConfiguration_.cycleFrames;

    driver_ = std::make_unique<MeetingSceneDriver>(*scene_);
    sceneClock_ = driver_->clock();
    diagnostics_ = std::make_shared<MeetingDiagnosticsLog>(
        [sceneClock = sceneClock_] { return sceneClock->meetingNanoseconds.load(std::memory_order_acquire); });
    diagnosticsInstalled_.emplace(diagnostics_);
}

// The peer: the gateway, its recording on the meeting's time too; and what
// each launch of the app is given to reach it.
void MeetingRun::startPeer() {
    CaptureGatewayPeerOptions peerOptions;
    peerOptions.grantDualWatermarks = true;
    peerOptions.grantMeetingMix = options_.meetingMix;
    peerOptions.recordingDirectory = out_ / "recording";
    peerOptions.recordingClockMilliseconds = [sceneClock = sceneClock_] {
        return sceneClock->meetingNanoseconds.load(std::memory_order_acquire) / 1'000'000;
    };
    peerOptions.clientWallAtRecordingZeroMs = meetingWallAtZeroMilliseconds + meetingHostStartNanoseconds / 1'000'000;
    peer_ = std::make_unique<CaptureGatewayPeer>(peerOptions);
    microphoneChunks_ = std::make_shared<MeetingLaneChunks>();
    meetingChunks_ = std::make_shared<MeetingLaneChunks>();
    engineOptions_.gatewayURL = peer_->baseURL() + "/gw/";
    engineOptions_.meetingMix = options_.meetingMix;
    engineOptions_.microphoneChunks = microphoneChunks_;
    engineOptions_.meetingChunks = meetingChunks_;
    // The reconnect back-off's jitter from the run's seed, so that a seed
    // replays the reconnects too.
    engineOptions_.reconnectJitter = meetingReconnectJitter(options_.seed);
    spooledAudio_ = std::make_shared<SpooledAudio>();
    engineOptions_.wrapSpool = [spooledAudio = spooledAudio_](
                                   std::shared_ptr<CaptureAudioSpool> inner) -> std::shared_ptr<CaptureAudioSpool> {
        return std::make_shared<ObservedCaptureAudioSpool>(std::move(inner), spooledAudio);
    };
    handoff_.emplace(meetingHandoff(kSessionId));
}

// A launch of the app over the files the last one left.
std::unique_ptr<MeetingEngine> MeetingRun::launch() {
    return std::make_unique<MeetingEngine>(*driver_, files_, engineOptions_);
}

// The first launch starts the session; the meeting goes on meanwhile (its
// probes hear it).
void MeetingRun::startSession() {
    engine_ = launch();
    log("starting the session");
    if (auto error = engine_->run([&, controller = engine_->controller()]() -> boost::asio::awaitable<void> {
            co_await controller->start(*handoff_, CaptureSessionRestorePolicy::crashRecovery);
        }, 60'000, [this] { step(engine_.get()); })) {
        report_.problems.push_back("the session did not start: " + describeFailure(error));
    }
}

// The meeting, cycle by cycle, with the outage and the relaunch at their
// times, a sample every tenth of a second and a progress line every
// progressEverySeconds; it ends at the meeting's end or an interruption.
void MeetingRun::playMeeting() {
    const int64_t outageFrom = stepOf(options_.outageStartSeconds);
    const int64_t outageTo = stepOf(outageEnd_);
    const int64_t restartFrom = stepOf(options_.restartAtSeconds);
    const int64_t meetingSteps = scene_->meetingSteps();
    sampleEvery_ = stepsPerSecond_ / 10;
    progressEvery_ = std::max<int64_t>(
        sampleEvery_, static_cast<int64_t>(std::llround(options_.progressEverySeconds * 10)) * sampleEvery_);
    nextProgress_ = progressEvery_;
    where_ = MeetingRunStep::meeting;
    if (report_.problems.empty()) {
        bool outageEnded = false;
        while (scene_->steps() < meetingSteps) {
            const int64_t at = scene_->steps();
            noticeInterrupt();
            if (report_.interruptedAtSeconds) break;
            if (at >= outageFrom && !report_.outageBegun) beginOutage();
            if (at >= outageTo && !outageEnded) {
                outageEnded = true;
                endOutage();
            }
            if (at >= restartFrom && !report_.restarted) {
                if (!relaunch()) break;
                continue;
            }
            // (An interruption the events above met ends the meeting before its next cycle.)
            noticeInterrupt();
            if (report_.interruptedAtSeconds) break;
            step(engine_.get());
            if (scene_->steps() % sampleEvery_ == 0) sample();
            // (A relaunch moves the meeting on too: a line due meanwhile comes now.)
            if (scene_->steps() >= nextProgress_) {
                if (scene_->steps() % sampleEvery_ != 0) sample();
                progress();
                nextProgress_ = (scene_->steps() / progressEvery_ + 1) * progressEvery_;
            }
        }
    }
    if (peer_->isDown()) {
        // (Cut short: the gateway comes back where the meeting ended.)
        peer_->setOutage(false);
        report_.outageEndedAtSeconds = scene_->seconds();
    }
}

void MeetingRun::beginOutage() {
    report_.outageBegun = true;
    where_ = MeetingRunStep::outage;
    log("the gateway goes down");
    peer_->setOutage(true);
}

void MeetingRun::endOutage() {
    report_.outageEndedAtSeconds = outageEnd_;
    where_ = MeetingRunStep::meeting;
    log("the gateway comes back");
    peer_->setOutage(false);
}

// The relaunch: the app is torn down entirely, stays down while the meeting
// goes on, and is launched again over what it left on disk, restoring the
// session (asked again while it is refused for now). False: the restore
// failed.
bool MeetingRun::relaunch() {
    report_.restarted = true;
    where_ = MeetingRunStep::relaunch;
    log("the app ends mid-meeting");
    for (const auto& [sourceId, last] : engine_->issuedSequences()) capturedBeforeRestart_[sourceId] = last;
    engine_->tearDown();
    engine_.reset();
    const int64_t restartTo = stepOf(restartEnd_);
    while (scene_->steps() < restartTo) step(nullptr);
    driver_->resynchronize();
    log("the app is launched again and restores the session");
    engine_ = launch();
    if (auto error = engine_->restoreOnAppLaunch(*handoff_, [this] { step(engine_.get()); },
                                                 [&](const std::exception_ptr& refused) {
                                                     log("the restore was refused for now (" +
                                                         describeFailure(refused) + "); it is asked again");
                                                 })) {
        report_.problems.push_back("the relaunch did not restore: " + describeFailure(error));
        return false;
    }
    report_.relaunchedAtSeconds = scene_->seconds();
    where_ = MeetingRunStep::meeting;
    return true;
}

// The stop: stop(), then delivery and finalization on the engine's clock;
// what the controller gave out, and its lifecycle, before the app goes.
void MeetingRun::stopSession() {
    where_ = MeetingRunStep::stop;
    if (engine_) {
        log("stopping the session");
        if (auto error = engine_->run([controller = engine_->controller()]() -> boost::asio::awaitable<void> {
                co_await controller->stop();
            }, 60'000, [this] {
                noticeInterrupt();
                engine_->advance(kCycleMilliseconds);
            })) {
            report_.problems.push_back("the stop failed: " + describeFailure(error));
        }
        for (int round = 0; round < 3000 && peer_->finalizations().empty(); ++round) {
            noticeInterrupt();
            engine_->runtime().runUntil([] { return false; }, std::chrono::milliseconds(2));
            engine_->advance(kCycleMilliseconds);
            if (round % 25 == 0) sample();
        }
        noticeInterrupt();
        sample();
        // The last sequence the controller gave out per source (its record keeps
        // the last one, not the next), the stop's last chunks included.
        for (const auto& [sourceId, last] : engine_->issuedSequences()) capturedThrough_[sourceId] = last;
        report_.lifecycle = meetingLifecycleName(engine_->snapshot().lifecycle);
        engine_->tearDown();
        engine_.reset();
    }
    report_.unconsumedCycles = driver_->stalls();
    report_.finalized = !peer_->finalizations().empty();
    if (!report_.finalized) report_.problems.push_back("the session was not finalized");
}

// The lanes at the peer: what each holds against what was captured, spooled
// and given by its source.
void MeetingRun::checkLanes() {
    CaptureGatewayPeer& peer = *peer_;
    report_.handshakes = static_cast<int64_t>(peer.handshakes().size());
    report_.outageRefusals = peer.outageRefusals();
    report_.protocolViolations = peer.protocolViolations();
    std::vector<CaptureGatewayPeerRecorder::SourceSummary> received;
    for (const auto& session : peer.recordingSummaries()) {
        for (const auto& violation : session.violations) report_.violations.push_back(session.sessionId + ": " + violation);
        if (session.sessionId == kSessionId) received = session.sources;
    }
    std::set<std::string> laneIds;
    for (const auto& [sourceId, through] : capturedThrough_) laneIds.insert(sourceId);
    for (const auto& source : received) laneIds.insert(source.sourceId);
    for (const std::string& sourceId : laneIds) report_.lanes.push_back(checkLane(sourceId, received));
    for (auto& lane : report_.lanes) {
        if (lane.sent) continue;
        for (const auto& other : report_.lanes) {
            if (other.sent) lane.mixedInto = other.sourceId;
        }
    }
}

// One lane: its counts at the peer, what of it is unaccounted for, its audio
// and its recovery after the outage.
MeetingLaneReport MeetingRun::checkLane(const std::string& sourceId,
                                        const std::vector<CaptureGatewayPeerRecorder::SourceSummary>& received) {
    MeetingLaneReport lane;
    lane.sourceId = sourceId;
    lane.kind = sourceId == kMicrophoneId ? "microphone" : sourceId == kMeetingAudioId ? "meeting_audio" : "mix";
    bool atPeer = false;
    lane.capturedThrough = capturedThrough_.count(sourceId) ? capturedThrough_[sourceId] : 0;
    lane.capturedBeforeRestart = capturedBeforeRestart_.count(sourceId) ? capturedBeforeRestart_[sourceId] : 0;
    for (const auto& source : received) {
        if (source.sourceId != sourceId) continue;
        atPeer = true;
        if (source.sourceKind && !options_.meetingMix) lane.kind = std::string(toString(*source.sourceKind));
        lane.framesAccepted = source.framesAccepted;
        lane.framesDurable = source.framesDurable;
        lane.gapFrames = source.gapFrames;
        lane.framesRepeated = source.framesRepeated;
    }
    // In a meeting-mix session a source's own lane feeds the mix and is
    // not sent; only what is sent is accounted for at the peer.
    // (The gateway may list such a source from the handshake, with nothing received.)
    const bool mixInput = options_.meetingMix && chunksOf(sourceId) &&
                          (!atPeer || (lane.capturedThrough == 0 && lane.framesAccepted == 0));
    if (options_.meetingMix && !mixInput) lane.kind = "mix";
    lane.sent = !mixInput;
    if (!mixInput) lane.unaccounted = peer_->unaccounted(kSessionId, sourceId, lane.capturedThrough);
    for (const auto& range : lane.unaccounted) {
        const int64_t last = std::min(range.last, lane.capturedBeforeRestart);
        if (last >= range.first) lane.lostBeforeRestart += last - range.first + 1;
    }
    checkLaneAudio(lane);
    if (atPeer) checkRecoveryAfterTheOutage(lane);
    return lane;
}

// Each source's chunks as the run kept them; none for the mix's own lane id.
std::shared_ptr<MeetingLaneChunks> MeetingRun::chunksOf(const std::string& sourceId) const {
    if (sourceId == kMicrophoneId) return microphoneChunks_;
    if (sourceId == kMeetingAudioId) return meetingChunks_;
    return nullptr;
}

// The audio at the peer: no frame's audio twice, each sequence what the
// engine spooled under it, and (for a source's own lane) the audio the
// source gave under it.
void MeetingRun::checkLaneAudio(MeetingLaneReport& lane) {
    const std::vector<int16_t> audio = peer_->recordedSamples(kSessionId, lane.sourceId);
    std::set<std::string> seen;
    for (int64_t sequence = 1; sequence <= static_cast<int64_t>(audio.size()) / kSamplesPerFrame; ++sequence) {
        const auto frame = frameAt(audio, sequence);
        if (std::all_of(frame.begin(), frame.end(), [](int16_t v) { return v == 0; })) continue;
        std::string bytes(reinterpret_cast<const char*>(frame.data()), frame.size_bytes());
        if (!seen.insert(std::move(bytes)).second) lane.repeatedAudioFrames += 1;
    }
    for (int64_t sequence = 1; sequence <= lane.capturedThrough; ++sequence) {
        const auto frame = frameAt(audio, sequence);
        const auto spooled = spooledAudio_->at(lane.sourceId, sequence);
        if (!frame.empty() && spooled && spooled->size() == frame.size_bytes() &&
            std::memcmp(spooled->data(), frame.data(), frame.size_bytes()) == 0) {
            lane.framesMatchingSpooled += 1;
        }
    }
    if (const auto chunks = chunksOf(lane.sourceId)) {
        std::lock_guard lock(chunks->mutex);
        lane.chunksFromSource = static_cast<int64_t>(chunks->chunks.size());
        for (size_t i = 0; i < chunks->chunks.size(); ++i) {
            const auto frame = frameAt(audio, static_cast<int64_t>(i) + 1);
            const auto given = pcmOf(chunks->chunks[i]);
            if (!frame.empty() && std::equal(frame.begin(), frame.end(), given.begin(), given.end())) {
                lane.framesMatchingSource += 1;
            }
        }
    }
}

// After the outage: the first samples, before the relaunch, at which
// accepted and durable had moved past where the outage left them.
void MeetingRun::checkRecoveryAfterTheOutage(MeetingLaneReport& lane) const {
    std::optional<std::pair<int64_t, int64_t>> atOutageEnd;
    for (const auto& point : samples_) {
        if (point.seconds >= options_.restartAtSeconds) break;
        const auto found = point.acceptedDurable.find(lane.sourceId);
        if (found == point.acceptedDurable.end()) continue;
        const auto [accepted, durable] = found->second;
        if (point.seconds <= outageEnd_ || !atOutageEnd) {
            if (point.seconds <= outageEnd_) atOutageEnd = found->second;
            continue;
        }
        if (!lane.acceptedAgainAtSeconds && accepted > atOutageEnd->first) lane.acceptedAgainAtSeconds = point.seconds;
        if (!lane.durableAgainAtSeconds && durable > atOutageEnd->second) lane.durableAgainAtSeconds = point.seconds;
    }
}

// The canceller's work, at the microphone source's output: its chunks
// placed on the meeting's time against what the microphone heard.
void MeetingRun::checkEchoCancellation() {
    const MeetingSound& sound = scene_->sound();
    const double warmUp = options_.echoWarmUpSeconds;
    const auto length16 = static_cast<size_t>(sound.microphone.size() / 3);
    std::vector<float> input(length16), output(length16, 0.0f);
    std::vector<uint8_t> covered(length16, 0);
    for (size_t i = 0; i < length16; ++i) input[i] = sound.microphone[3 * i];
    {
        std::lock_guard lock(microphoneChunks_->mutex);
        for (const auto& chunk : microphoneChunks_->chunks) {
            const auto at = meetingSecondsOf(chunk, sceneClock_->hostAtZero);
            microphoneTimes_.push_back({at.value_or(-1), &chunk});
            if (!at) continue;
            const auto first = static_cast<size_t>(std::llround(*at * 16000));
            const auto pcm = pcmOf(chunk);
            for (size_t i = 0; i < pcm.size() && first + i < length16; ++i) {
                output[first + i] = static_cast<float>(pcm[i] / 32768.0);
                covered[first + i] = 1;
            }
        }
    }
    EchoReturnLossEnhancementMeter meter(16000, 0.5, warmUp, -50);
    meter.setWindowFilter([&](double from, double to) {
        const auto a = std::min(length16, static_cast<size_t>(std::max(0.0, from) * 16000));
        const auto b = std::min(length16, static_cast<size_t>(std::max(0.0, to) * 16000));
        const bool whole = b > a && std::all_of(covered.begin() + static_cast<std::ptrdiff_t>(a),
                                                covered.begin() + static_cast<std::ptrdiff_t>(b), [](uint8_t c) { return c != 0; });
        return whole && sound.farEndOnly(from - 0.15, to + 0.15) && !inRestartShadow(from, to);
    });
    meter.append(std::span<const float>(input), std::span<const float>(output));
    report_.erleDecibels = meter.overallDecibels();
    report_.erleWindows = meter.judgedWindows();
    erle_ = erleSeries(meter);
}

// The user's speech as the peer has it: the microphone's lane, or the
// mix, over the user's own turns.
void MeetingRun::checkUserSpeech() {
    const MeetingSound& sound = scene_->sound();
    const double warmUp = options_.echoWarmUpSeconds;
    std::string laneId = kMicrophoneId;
    if (options_.meetingMix) {
        // The mix goes out under the meeting audio's source, unless the
        // gateway names another.
        laneId = kMeetingAudioId;
        for (const auto& lane : report_.lanes) {
            if (lane.sourceId != kMicrophoneId && lane.sourceId != kMeetingAudioId) laneId = lane.sourceId;
        }
    }
    const std::vector<int16_t> audio = peer_->recordedSamples(kSessionId, laneId);
    double said = 0, heard = 0;
    for (size_t i = 0; i < microphoneTimes_.size(); ++i) {
        const double at = microphoneTimes_[i].first;
        if (at < warmUp || inRestartShadow(at, at + 0.1)) continue;
        bool userAlone = false;
        for (const auto& turn : sound.turns) {
            userAlone = userAlone || (turn.speaker == MeetingTurn::Speaker::user && at >= turn.startSeconds + 0.2 &&
                                      at + 0.1 <= turn.endSeconds);
        }
        const auto frame = frameAt(audio, static_cast<int64_t>(i) + 1);
        if (!userAlone || frame.empty()) continue;
        const auto first = static_cast<size_t>(std::llround(at * 48000));
        for (size_t k = 0; k < frame.size(); ++k) {
            const double user = first + 3 * k < sound.user.size() ? sound.user[first + 3 * k] : 0.0;
            said += user * user;
            heard += (frame[k] / 32768.0) * (frame[k] / 32768.0);
        }
    }
    if (said > 0 && heard > 0) report_.nearEndKeptDecibels = 10 * std::log10(heard / said);
}

// The timeline, to where the run ended: the meeting's end or the
// interruption, and the stop after it.
void MeetingRun::writeTimeline() {
    CaptureTimeline timeline;
    timeline.title = std::string("Simulated meeting, ") + (options_.meetingMix ? "meeting mix" : "per source") +
                     ": frames captured, accepted and durable";
    const double ended = report_.interruptedAtSeconds.value_or(options_.meetingSeconds);
    timeline.durationSeconds = std::max(ended, samples_.empty() ? ended : samples_.back().seconds) + 0.5;
    for (const auto& lane : report_.lanes) {
        std::vector<CaptureTimelinePoint> captured, accepted, durable;
        double last = -1;
        int64_t tick = 0;
        for (const auto& point : samples_) {
            // After the meeting's end the samples share its time; space them out a little.
            const double at = point.seconds > last ? point.seconds : last + 0.002 * static_cast<double>(++tick);
            last = at;
            // (The mix's lane: the mixed frames, not its source's chunks.)
            const auto& counts = options_.meetingMix && lane.sent ? point.mixedFrames : point.captured;
            if (auto found = counts.find(lane.sourceId); found != counts.end()) {
                captured.push_back({at, static_cast<double>(found->second)});
            }
            if (auto found = point.acceptedDurable.find(lane.sourceId); found != point.acceptedDurable.end()) {
                accepted.push_back({at, static_cast<double>(found->second.first)});
                durable.push_back({at, static_cast<double>(found->second.second)});
            }
        }
        if (!lane.sent) {
            // Mixed, not sent: only what the source captured applies.
            timeline.lanes.push_back({lane.sourceId + " (" + lane.kind + ", mixed into " + lane.mixedInto + ")",
                                      {makeFrameLane("", std::move(captured), {}, {}).series.front()}});
            continue;
        }
        timeline.lanes.push_back(makeFrameLane(lane.sourceId + " (" + lane.kind + ")", std::move(captured),
                                               std::move(accepted), std::move(durable)));
    }
    // An interrupted run shows only what of the scene it reached, and where it was interrupted.
    if (report_.outageBegun) {
        timeline.marks.push_back({"gateway outage", options_.outageStartSeconds,
                                  report_.outageEndedAtSeconds.value_or(outageEnd_), "#d62728"});
    }
    if (report_.restarted) timeline.marks.push_back({"app restart", options_.restartAtSeconds, restartEnd_, "#9467bd"});
    if (report_.interruptedAtSeconds) {
        timeline.marks.push_back({"interrupted", *report_.interruptedAtSeconds, *report_.interruptedAtSeconds, "#333333"});
    }
    timeline.erle.push_back(erle_);
    timeline.erleTargetDecibels = 15;
    report_.timeline = out_ / "timeline.svg";
    timeline.write(report_.timeline);
}

// The recording and the engine's diagnostics; then the peer, the
// diagnostics' installation and the app's state go, so that nothing that
// takes time is left after the run's last look for an interruption.
void MeetingRun::writeRecording() {
    report_.files = peer_->writeRecording(out_ / "recording");
    report_.protocolViolations = peer_->protocolViolations();
    diagnosticsInstalled_->flush();
    report_.diagnostics = out_ / "diagnostics.txt";
    diagnostics_->write(report_.diagnostics);
    peer_.reset();
    diagnosticsInstalled_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
}

// The last moment the run takes an interruption: from here on the
// timeline and the report tell one story. One that comes later is the
// program's to take (interruptAfterTheReport).
void MeetingRun::takeLastLook() {
    where_ = MeetingRunStep::checks;
    if (options_.beforeLastLook) options_.beforeLastLook();
    noticeInterrupt();
    report_.endedAtSeconds = now();
}

// The run's report, its verdict last.
void MeetingRun::writeReport() {
    report_.report = out_ / "report.txt";
    writeMeetingRunReport(report_);
}

// An interruption is taken at the first cycle that sees it, in the step
// the run is in.
void MeetingRun::noticeInterrupt() {
    if (report_.interruptedAtSeconds || !options_.interrupt || !options_.interrupt->load()) return;
    report_.interruptedAtSeconds = now();
    report_.interruptedIn = where_;
    switch (where_) {
        case MeetingRunStep::relaunch:
            log("interrupted: the relaunch goes on to restore the session, then the meeting ends");
            break;
        case MeetingRunStep::stop: log("interrupted: the stop goes on to its end"); break;
        case MeetingRunStep::checks: log("interrupted: the meeting and its stop had ended"); break;
        default: log("interrupted: the meeting ends here"); break;
    }
}

void MeetingRun::step(MeetingEngine* engine) {
    noticeInterrupt();
    const double cpuBefore = processCpuSeconds();
    const double userBefore = userCpuSeconds();
    driver_->step(engine);
    if (engine) {
        report_.pipelineCpuSeconds += processCpuSeconds() - cpuBefore;
        report_.pipelineUserCpuSeconds += userCpuSeconds() - userBefore;
        report_.pipelineAudioSeconds += static_cast<double>(sceneConfiguration_.cycleFrames) / rate_;
    }
}

// Where the lanes are now: each source's chunks, the mix's frames, and what
// the peer accepted and holds durably.
void MeetingRun::sample() {
    Sample value;
    value.seconds = now();
    {
        std::lock_guard lock(microphoneChunks_->mutex);
        value.captured[kMicrophoneId] = static_cast<int64_t>(microphoneChunks_->chunks.size());
    }
    {
        std::lock_guard lock(meetingChunks_->mutex);
        value.captured[kMeetingAudioId] = static_cast<int64_t>(meetingChunks_->chunks.size());
    }
    if (options_.meetingMix) value.mixedFrames = spooledAudio_->through();
    for (const auto& session : peer_->recordingSummaries()) {
        if (session.sessionId != kSessionId) continue;
        for (const auto& source : session.sources) {
            value.acceptedDurable[source.sourceId] = {source.framesAccepted, source.framesDurable};
        }
    }
    samples_.push_back(std::move(value));
}

// A progress line from the last sample.
// (In a meeting-mix run: the mixed stream's frames, under the meeting
// audio's source unless the engine spooled them under another, and each
// source's chunks as mixed into it.)
void MeetingRun::progress() {
    if (samples_.empty()) return;
    const Sample& last = samples_.back();
    const auto durableOf = [&](const std::string& sourceId) -> std::optional<int64_t> {
        const auto found = last.acceptedDurable.find(sourceId);
        if (found == last.acceptedDurable.end()) return std::nullopt;
        return found->second.second;
    };
    std::vector<MeetingLaneProgress> lanes;
    if (options_.meetingMix) {
        std::map<std::string, int64_t> mixes = last.mixedFrames;
        if (mixes.empty()) mixes[kMeetingAudioId] = 0;
        for (const auto& [sourceId, frames] : mixes) {
            MeetingLaneProgress lane{sourceId, frames, durableOf(sourceId)};
            lane.mixedFrames = true;
            lanes.push_back(std::move(lane));
        }
        for (const auto& [sourceId, captured] : last.captured) {
            if (mixes.count(sourceId)) continue;
            MeetingLaneProgress lane{sourceId, captured, std::nullopt};
            lane.mixedInto = mixes.begin()->first;
            lanes.push_back(std::move(lane));
        }
    } else {
        for (const auto& [sourceId, captured] : last.captured) {
            lanes.push_back(MeetingLaneProgress{sourceId, captured, durableOf(sourceId)});
        }
    }
    log(meetingProgressLine(last.seconds, lanes));
}

}  // namespace

MeetingRunReport runMeeting(const MeetingRunOptions& options) {
    MeetingRun run(options);
    return run.run();
}

}  // namespace CaptureTools
