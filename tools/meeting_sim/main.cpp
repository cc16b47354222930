// capture-meeting-sim: plays a simulated meeting through the whole capture
// engine against the loopback gateway peer and leaves what the gateway
// received (WAV files and a summary), the timeline picture and a report.
//
//     capture-meeting-sim [--output DIR] [--meeting-mix] [--seconds S] [--seed N]
//
// S runs from the shortest meeting that holds the gateway's outage and the
// app's restart to 600. Exits 0 when the run passed its checks, 1 when it
// did not, 2 on bad arguments (before anything is written).

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "tools/arguments/CaptureToolArguments.h"
#include "tools/meeting_sim/MeetingRun.h"

namespace {

// The engine's diagnostics events and failures, one line each, in the
// run's folder (diagnostics.txt).
class DiagnosticsFile final : public CaptureClientCore::CaptureDiagnosticsReporting {
public:
    explicit DiagnosticsFile(const std::filesystem::path& path) : out_(path, std::ios::trunc) {}
    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr) override {
        std::lock_guard lock(mutex_);
        out_ << "failure " << stage << " " << code << std::endl;
    }
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        std::lock_guard lock(mutex_);
        out_ << (isError ? "error " : "event ") << stage << " " << detail << std::endl;
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

// What a run must show; the same checks as the integration test's.
std::vector<std::string> failedChecks(const CaptureTools::MeetingRunReport& report) {
    std::vector<std::string> failed = report.problems;
    for (const auto& lane : report.lanes) {
        if (!lane.unaccounted.empty()) failed.push_back(lane.sourceId + ": frames neither durable nor declared as gaps");
        if (lane.repeatedAudioFrames > 0) failed.push_back(lane.sourceId + ": audio repeated in the recording");
    }
    if (!report.erleDecibels || *report.erleDecibels < 15) failed.push_back("microphone ERLE below 15 dB");
    if (!report.nearEndKeptDecibels || *report.nearEndKeptDecibels < -10) failed.push_back("the user's speech is missing");
    if (report.protocolViolations > 0) failed.push_back("protocol violations at the peer");
    return failed;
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
    try {
        std::printf("Playing a %g s meeting (%s session) through the capture engine...\n", options.meetingSeconds,
                    options.meetingMix ? "meeting-mix" : "per-source");
        std::error_code ignored;
        std::filesystem::create_directories(options.outputDirectory, ignored);
        CaptureClientCore::CaptureDiagnostics::install(std::static_pointer_cast<CaptureClientCore::CaptureDiagnosticsReporting>(
            std::make_shared<DiagnosticsFile>(options.outputDirectory / "diagnostics.txt")));
        const CaptureTools::MeetingRunReport report = runMeeting(options);
        CaptureClientCore::CaptureDiagnostics::flush();
        std::printf("%s", report.text().c_str());
        std::printf("Files:\n");
        for (const auto& file : report.files) std::printf("  %s\n", file.string().c_str());
        std::printf("  %s\n  %s\n  %s (the engine's diagnostics)\n", report.timeline.string().c_str(),
                    report.report.string().c_str(), (options.outputDirectory / "diagnostics.txt").string().c_str());
        const auto failed = failedChecks(report);
        for (const auto& check : failed) std::printf("FAILED: %s\n", check.c_str());
        if (failed.empty()) std::printf("All checks passed.\n");
        return failed.empty() ? 0 : 1;
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture-meeting-sim: %s\n", error.what());
        return 1;
    }
}
