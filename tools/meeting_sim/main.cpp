// capture-meeting-sim: plays a simulated meeting through the whole capture
// engine against the loopback gateway peer and leaves what the gateway
// received (WAV files and a summary), the timeline picture and a report.
//
//     capture-meeting-sim [--output DIR] [--meeting-mix] [--seconds N] [--seed N]
//
// Exits 0 when the run passed its checks (meetingRunFailures, the same
// verdict as the integration test's), 1 when it did not, 2 on bad
// arguments.

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/meeting_sim/MeetingRun.h"

namespace {

template <class T>
bool parseNumber(std::string_view text, T& value) {
    const auto* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end;
}

int usage() {
    std::fprintf(stderr, "usage: capture-meeting-sim [--output DIR] [--meeting-mix] [--seconds 10..600] [--seed N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CaptureTools::MeetingRunOptions options;
    options.outputDirectory = "meeting-run";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--output" && hasValue) {
            options.outputDirectory = argv[++i];
        } else if (argument == "--meeting-mix") {
            options.meetingMix = true;
        } else if (argument == "--seconds" && hasValue) {
            if (!parseNumber(argv[++i], options.meetingSeconds)) return usage();
        } else if (argument == "--seed" && hasValue) {
            if (!parseNumber(argv[++i], options.seed)) return usage();
        } else {
            return usage();
        }
    }
    options.log = [](const std::string& line) { std::printf("  %s\n", line.c_str()); std::fflush(stdout); };
    try {
        std::printf("Playing a %.0f s meeting (%s session) through the capture engine...\n", options.meetingSeconds,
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
