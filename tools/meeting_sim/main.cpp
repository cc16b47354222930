// capture-meeting-sim: plays a simulated meeting through the whole capture
// engine against the loopback gateway peer and leaves what the gateway
// received (WAV files and a summary), the timeline picture and a report.
//
//     capture-meeting-sim [--output DIR] [--meeting-mix] [--seconds S] [--seed N]
//
// S runs from the shortest meeting that can pass the checks (it holds the
// gateway's outage, the app's restart and enough capture after the
// relaunch) to 600. A line every few seconds of the meeting tells how far
// it is. What an earlier run left in DIR under this run's names goes first.
//
// Exits 0 when the run passed its checks (meetingRunFailures, the same
// verdict as the integration test's), 1 when it did not, 2 on bad
// arguments (before anything is written), 130 when interrupted (Ctrl-C, at
// any moment of the run): the session is stopped there as the app would
// stop it (a relaunch under way restores first, a stop under way goes on
// to its end), and what was captured so far is delivered and written, the
// report saying when and in which step the run was interrupted. A second
// Ctrl-C ends the program at once.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>

#include "tools/arguments/CaptureToolArguments.h"
#include "tools/meeting_sim/MeetingRun.h"

namespace {

// Set by SIGINT; the run reads it between the meeting's cycles.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler only stores a lock-free flag");

extern "C" void requestInterrupt(int) { interruptRequested.store(true); }

// The first SIGINT asks the run to end the meeting; the handler then goes
// back to the default, so a second one ends the program.
void catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = requestInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    CaptureTools::MeetingRunOptions options;
    options.outputDirectory = "meeting-run";
    CaptureTools::CaptureToolArguments arguments("capture-meeting-sim");
    arguments.folder("--output", options.outputDirectory, "DIR")
        .flag("--meeting-mix", options.meetingMix)
        .number("--seconds", options.meetingSeconds, CaptureTools::shortestMeetingSeconds(options),
                CaptureTools::longestMeetingSeconds)
        .number("--seed", options.seed, uint64_t{0}, std::numeric_limits<uint64_t>::max(), "N");
    if (const auto exit = CaptureTools::readToolCommandLine(arguments, argc, argv)) return *exit;
    options.log = [](const std::string& line) { std::printf("  %s\n", line.c_str()); std::fflush(stdout); };
    options.interrupt = std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &interruptRequested);
    catchInterrupt();
    try {
        std::printf("Playing a %g s meeting (%s session) through the capture engine...\n", options.meetingSeconds,
                    options.meetingMix ? "meeting-mix" : "per-source");
        const CaptureTools::MeetingRunReport report = runMeeting(options);
        std::printf("Files:\n");
        for (const auto& file : report.files) std::printf("  %s\n", file.string().c_str());
        std::printf("  %s\n  %s\n  %s (the engine's diagnostics)\n", report.timeline.string().c_str(),
                    report.report.string().c_str(), report.diagnostics.string().c_str());
        // The report ends with the verdict: each failed check, or that all passed.
        std::printf("%s", report.text().c_str());
        if (report.interruptedAtSeconds) return 130;
        return CaptureTools::meetingRunFailures(report).empty() ? 0 : 1;
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 1;
    }
}
