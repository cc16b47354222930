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
// report saying when and in which step the run was interrupted. One that
// comes after the run's last look for it (while the report is written or
// printed, or the program ends) still counts: report.txt is written again
// to say so, and the program exits 130. A second Ctrl-C ends the program at once.

#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// What a Ctrl-C after the run's end does, made ready before its handler
// is set so that the handler only makes system calls: report.txt written
// again to say so (a new file renamed into place), the new report printed,
// exit 130.
struct LateInterrupt {
    std::string folder;
    std::string report;
    std::string temporary;
    std::string text;     // the report, interrupted after it was written
    std::string printed;  // what is printed
    std::string notRewritten;  // what is printed when report.txt could not be written again
};
std::atomic<const LateInterrupt*> lateInterrupt{nullptr};
static_assert(std::atomic<const LateInterrupt*>::is_always_lock_free, "the signal handler only loads a lock-free pointer");

void writeAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

extern "C" void takeInterruptAfterTheReport(int) {
    const LateInterrupt* late = lateInterrupt.load();
    if (!late) ::_exit(130);
    const bool rewritten = CaptureTools::replaceFileWithSystemCallsOnly(
        late->folder.c_str(), late->temporary.c_str(), late->report.c_str(), late->text.data(), late->text.size());
    writeAll(STDOUT_FILENO, rewritten ? late->printed : late->notRewritten);
    ::_exit(130);
}

// From the run's end to the program's: a Ctrl-C makes the run interrupted
// "after the report was written" (see LateInterrupt).
void catchLateInterrupt(const CaptureTools::MeetingRunReport& report) {
    CaptureTools::MeetingRunReport interrupted = report;
    if (!CaptureTools::interruptAfterTheReport(interrupted)) return;
    // Kept to the process's end (never freed): the handler may run while
    // static objects are destroyed.
    auto* late = new LateInterrupt;
    late->folder = report.report.parent_path().string();
    late->report = report.report.string();
    late->temporary = late->report + ".interrupted";
    late->text = interrupted.text();
    late->printed = "\n  interrupted: after the report was written; " + late->report + " now reads:\n" + late->text;
    late->notRewritten = "\n  interrupted: after the report was written; " + late->report +
                         " could not be written again and still holds the run's report; the run now reads:\n" +
                         late->text;
    lateInterrupt.store(late);
    struct sigaction action {};
    action.sa_handler = takeInterruptAfterTheReport;
    sigemptyset(&action.sa_mask);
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
        CaptureTools::MeetingRunReport report = runMeeting(options);
        // A Ctrl-C from the run's last look for one to the program's end
        // counts too: one before the late handler is set, here; one after
        // it, in the handler.
        if (!report.interruptedAtSeconds) catchLateInterrupt(report);
        if (interruptRequested.load() && CaptureTools::interruptAfterTheReport(report)) {
            std::printf("  interrupted: after the report was written\n");
            CaptureTools::writeMeetingRunReport(report);
        }
        std::printf("Files:\n");
        for (const auto& file : report.files) std::printf("  %s\n", file.string().c_str());
        std::printf("  %s\n  %s\n  %s (the engine's diagnostics)\n", report.timeline.string().c_str(),
                    report.report.string().c_str(), report.diagnostics.string().c_str());
        // The report ends with the verdict: each failed check, or that all passed.
        std::printf("%s", report.text().c_str());
        return CaptureTools::meetingRunExitStatus(report);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 1;
    }
}
