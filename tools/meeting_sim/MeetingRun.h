#pragma once

// A whole meeting through the engine, against the loopback gateway peer:
// the meeting's machine (MeetingAudioScene) plays the far end through the
// meeting application and the user into the microphone; the session
// controller captures it with the real sources (the microphone with its
// output reference and echo canceller, the meeting application's process
// tap), keeps it in the encrypted file spool (its key in the file-backed
// Keychain stand-in, its record in FileCaptureSessionPersistence) and
// delivers it over the real gateway transport. On the way the gateway goes
// down for a while and the whole engine is torn down and launched again,
// restoring the session from what it left on disk; then the session stops
// and is finalized.
//
// Everything runs on a virtual clock kept in step with the meeting (each
// 10 ms IO cycle moves it 10 ms), so a meeting runs faster than real time;
// only the sockets to the peer are real.
//
// The run leaves, under the output folder: the peer's recording (one WAV
// per source, or the mix, and summary.json/summary.txt), the timeline
// picture (timeline.svg), the run's own report (report.txt) and the
// engine's diagnostics (diagnostics.txt). What an earlier run left under
// those names goes first; nothing else in the folder is touched.
//
// The seed fixes the meeting: its speech, who speaks when, the echo's
// delay and gain, and the draws of the controller's reconnect jitter. What
// still varies from run to run is how the real sockets and the engine's
// threads interleave, so frame counts near an outage or a relaunch and the
// canceller's ERLE differ a little between runs of one seed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"

namespace CaptureTools {

struct MeetingRunOptions {
    std::filesystem::path outputDirectory;
    // A meeting-mix session (the controller mixes the lanes into one
    // stream) instead of one stream per source.
    bool meetingMix = false;
    uint64_t seed = 7;
    double meetingSeconds = 30;
    // The gateway is down over [outageStart, outageStart + outage).
    double outageStartSeconds = 6;
    double outageSeconds = 5;
    // The engine is torn down here and launched again after `restartDown`
    // seconds of the meeting, which the engine does not hear. A relaunch
    // after the outage comes no earlier than the reconnect the controller's
    // back-off allows (meetingReconnectBoundSeconds).
    double restartAtSeconds = 18;
    double restartDownSeconds = 0.5;
    // ERLE is judged from this long after each start of the microphone.
    double echoWarmUpSeconds = 4;
    // Progress lines; none: quiet. Besides the scene's events, a line every
    // `progressEverySeconds` of the meeting (meetingProgressLine).
    std::function<void(const std::string&)> log;
    double progressEverySeconds = 5;
    // When given and set (a signal handler may set it), the run ends the
    // meeting there as the app would: it stops the session, lets delivery
    // finish and writes what was captured so far, its report saying the
    // run was interrupted, when and in which step. Read at every cycle of
    // the meeting and of the stop, and once more before the files are
    // written: a relaunch under way restores first, a stop under way goes
    // on to its end.
    std::shared_ptr<const std::atomic<bool>> interrupt;
    // Called at the run's last look for an interruption, once all it
    // waits for is over: the meeting and its stop, the checks, the
    // recording and the diagnostics written, the peer let go. Only the
    // timeline and report.txt are written after it. (A test raises an
    // interruption here.)
    std::function<void()> beforeLastLook;
};

struct MeetingLaneReport {
    std::string sourceId;
    std::string kind;
    int64_t capturedThrough = 0;            // the last sequence the controller gave out
    int64_t capturedBeforeRestart = 0;      // ... before the engine was torn down
    int64_t chunksFromSource = 0;           // chunks the source handed to the controller
    std::vector<CaptureSequenceRange> unaccounted;  // neither durable at the peer nor declared as gaps
    int64_t lostBeforeRestart = 0;          // of those, captured before the restart
    int64_t framesAccepted = 0;
    int64_t framesDurable = 0;
    int64_t gapFrames = 0;
    int64_t framesRepeated = 0;             // receptions of an already received sequence
    int64_t repeatedAudioFrames = 0;        // sequences whose audio repeats another's
    int64_t framesMatchingSource = 0;       // peer audio identical to what the source gave, by sequence
    int64_t framesMatchingSpooled = 0;      // peer audio identical to what the engine spooled, by sequence
    // Whether the lane is sent as it is (false: a source mixed into the
    // meeting mix, whose frames are accounted for in the mix's lane).
    bool sent = true;
    std::string mixedInto;  // the mix's lane, for a source that is not sent
    // When accepted and durable (at the peer) first moved again after the
    // outage's end, before the relaunch; none: they did not.
    std::optional<double> acceptedAgainAtSeconds;
    std::optional<double> durableAgainAtSeconds;
};

// The steps of a run, in the order a whole run goes through them (the
// outage and the relaunch come in the meeting, in the scene's order).
enum class MeetingRunStep {
    start,     // the session's start
    meeting,   // the meeting, outside the outage and the relaunch
    outage,    // the gateway is down
    relaunch,  // the app torn down, down, launched again and restoring
    stop,      // stop(), delivery and finalization
    checks,    // the meeting and its stop are over; the run judges and writes
    exit,      // the run has written its report; the program had not ended (interruptAfterTheReport)
};

struct MeetingRunReport {
    std::string sessionId;
    bool meetingMix = false;
    // The scene the seed chose.
    uint64_t seed = 0;
    double echoDelayMilliseconds = 0;
    double echoGainDecibels = 0;
    // Where the run was interrupted (seconds of the meeting) and in which
    // step; none: it played the whole meeting. An interruption in the
    // relaunch lets the restore finish, one in the stop lets the stop
    // finish; in any other step the session is stopped at once.
    std::optional<double> interruptedAtSeconds;
    MeetingRunStep interruptedIn = MeetingRunStep::meeting;
    // The engine's clock (seconds of the meeting) at the run's last look for an interruption.
    double endedAtSeconds = 0;
    // The scene's times, in seconds of the meeting (the one time base of a
    // run: the engine's clocks, the peer's recording and the diagnostics).
    double outageStartSeconds = 0;
    double outageEndSeconds = 0;
    double restartAtSeconds = 0;
    double reconnectBoundSeconds = 0;  // see meetingReconnectBoundSeconds
    // What of the scene the run went through; an interrupted run may not
    // reach each of them.
    bool outageBegun = false;                     // the gateway went down at outageStartSeconds
    std::optional<double> outageEndedAtSeconds;   // it came back: at outageEndSeconds, or at the interruption
    bool restarted = false;                       // the app was torn down at restartAtSeconds
    std::optional<double> relaunchedAtSeconds;    // the app's new launch restored the session
    std::vector<MeetingLaneReport> lanes;  // per source (the mix lane too in a meeting-mix session)
    std::optional<double> erleDecibels;    // at the microphone source's output
    int64_t erleWindows = 0;
    std::optional<double> nearEndKeptDecibels;  // the user's level in the peer's audio against the user's speech
    // IO cycles whose events the run waited for in vain (a device stopped
    // under its cycle, as a readiness probe's tap does, or a worker slower
    // than the wait); what they carried is checked with the frames.
    int64_t unconsumedCycles = 0;
    int64_t protocolViolations = 0;
    std::vector<std::string> violations;
    int64_t handshakes = 0;
    int64_t outageRefusals = 0;
    bool finalized = false;
    std::string lifecycle;  // the controller's at the end
    std::vector<std::filesystem::path> files;
    // Process CPU time spent while the meeting's cycles ran through the
    // engine (the HAL stand-in's cycles, the sources' workers, the
    // canceller, the controller, the spool, the transport and, in the same
    // process, the peer), and the meeting audio those cycles carried.
    double pipelineCpuSeconds = 0;
    double pipelineUserCpuSeconds = 0;  // of it, outside the kernel (no wake-ups, no disk)
    double pipelineAudioSeconds = 0;
    std::filesystem::path timeline;
    std::filesystem::path report;
    std::filesystem::path diagnostics;  // the engine's diagnostics events, on the meeting's time
    // What kept the run from going as planned; empty on a clean run.
    std::vector<std::string> problems;

    std::string text() const;
};

// The latest meeting time (seconds) by which the engine connects again
// after a gateway outage over [outageStart, outageEnd]: a drain whose send
// or reconnect failed asks again after its retry policy's wait (at most
// its longest), and each reconnect flight first waits its back-off (none,
// then 1000-1100, 2000-2200, 4000-4400 ms ...). With two sources' drains
// asking, a flight may follow the last failed one at once: taking every
// wait at its shortest finds the last flight that can still meet the
// gateway down; the flight after it is the one due when the gateway comes
// back, and comes at the latest a drain's longest wait and that flight's
// longest back-off after the outage's end.
double meetingReconnectBoundSeconds(double outageStartSeconds, double outageEndSeconds);

// What a run's checks ask of each lane after the relaunch: more frames
// (100 ms each) captured than this after the ones captured before the
// restart.
inline constexpr int64_t meetingFramesNeededAfterRelaunch = 50;
// How much of the meeting the relaunch may take before the sources give
// frames again: the restore's handshake over the real socket, with the
// meeting going on meanwhile, and the sources' start (the microphone's
// output reference and canceller first). Runs of the scene lose 0.1 to
// 0.6 s there; 2 s leave room for a busy machine and a restore asked again.
inline constexpr double meetingRelaunchAllowanceSeconds = 2;

// The meeting lengths a run takes: from the shortest one that can pass its
// checks to ten minutes. The shortest holds the options' outage with a
// second after it, and the restart, the relaunch's allowance and the
// frames the checks need after it (never under 10 s).
double shortestMeetingSeconds(const MeetingRunOptions& options);
inline constexpr double longestMeetingSeconds = 600;

// The scene the seed chose, in one line ("seed 7: echo delay 85.3 ms, echo gain -14.2 dB").
std::string meetingSceneLine(uint64_t seed, double echoDelayMilliseconds, double echoGainDecibels);
// The progress line at `seconds` of the meeting: per lane the frames
// captured and those durable at the peer; in a meeting-mix run the mixed
// stream's frames, and each source's chunks as mixed into it.
struct MeetingLaneProgress {
    std::string sourceId;
    int64_t captured = 0;             // the source's chunks, or the mixed stream's frames
    std::optional<int64_t> durable;   // none: nothing of the lane's own is sent
    bool mixedFrames = false;         // the lane is the meeting mix: `captured` counts its frames
    std::string mixedInto;            // a source mixed into that lane, not sent itself
};
std::string meetingProgressLine(double seconds, const std::vector<MeetingLaneProgress>& lanes);

// Throws std::invalid_argument for options that do not make a meeting
// (times outside the meeting, an outage overlapping the restart, a restart
// after the outage but before meetingReconnectBoundSeconds) and
// std::system_error when the output folder cannot be written. Installs its
// own diagnostics reporter (see MeetingDiagnosticsLog) while it runs. Its
// steps (the scene, the peer, the launches, the outage, the relaunch, the
// stop, the checks, the report) are one function each, in MeetingRun.cpp.
MeetingRunReport runMeeting(const MeetingRunOptions& options);

// What a run must show, as one verdict for the program and the integration
// test: each check that failed, with what it found; empty: the run passed.
// Without `judgingEchoQuality` the canceller's ERLE and the user's level are
// not judged (a run under ThreadSanitizer is too slow for the canceller).
// An interrupted run fails with where it was interrupted; of the rest only
// what it captured is judged (nothing lost, doubled or altered), not the
// parts of the scene it did not reach (all of them, for a run interrupted
// once its meeting had played: in the stop or after it).
std::vector<std::string> meetingRunFailures(const MeetingRunReport& report, bool judgingEchoQuality = true);

// A Ctrl-C that came after the run's last look for one, while report.txt
// was written, the report printed or the program ended: the run counts as
// interrupted there, "after the report was written", at the time it ended
// (the program writes report.txt again to say so; timeline.svg stays as
// the run drew it). False, changing nothing, for a run already interrupted.
bool interruptAfterTheReport(MeetingRunReport& report);

// Writes report.txt (`report.report`) from the report's text, a new file
// renamed into place. Throws std::system_error.
void writeMeetingRunReport(const MeetingRunReport& report);

// Writes `size` bytes at `bytes` to `temporary` (made or emptied), forces
// them to disk and renames the file over `path`, then forces `folder`: a
// new file renamed into place, with system calls only (a signal handler
// calls it). True when `path` now holds the bytes; when any step fails the
// temporary goes and `path` is left as it was.
bool replaceFileWithSystemCallsOnly(const char* folder, const char* temporary, const char* path, const char* bytes,
                                    size_t size);

// The program's exit status for a run: 130 when it was interrupted, 0 when
// it passed its checks (meetingRunFailures), 1 otherwise.
int meetingRunExitStatus(const MeetingRunReport& report);

}  // namespace CaptureTools
