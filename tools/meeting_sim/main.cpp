// capture-meeting-sim: plays a simulated meeting through the whole capture
// engine against the loopback gateway peer and leaves what the gateway
// received (WAV files and a summary), the timeline picture and a report.
//
//     capture-meeting-sim [--output DIR] [--meeting-mix] [--seconds S] [--seed N]
//
// S runs from the shortest meeting that holds the gateway's outage and the
// app's restart to 600. Exits 0 when the run passed its checks
// (meetingRunFailures, the same verdict as the integration test's), 1 when
// it did not, 2 on bad arguments (before anything is written).

#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>

#include "tools/arguments/CaptureToolArguments.h"
#include "tools/meeting_sim/MeetingRun.h"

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
        return CaptureTools::meetingRunFailures(report).empty() ? 0 : 1;
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 1;
    }
}
