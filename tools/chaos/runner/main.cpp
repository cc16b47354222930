// capture-chaos --seed N --kills K [--meeting-mix] [--faults] [--output DIR]
//               [--meeting-seconds S] [--fault-rate P] [--launch-timeout-ms T]
//               [--stop-kills N] [--engine PATH] [--faults-library PATH] [--quiet]
//
// Runs the meeting engine as a child process, kills and relaunches it K
// times, and prints what survived. Exit 0 only when nothing was lost or
// duplicated, nothing was released before it was durable, and the session
// was finalized; 1 otherwise; 2 for bad arguments.

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/chaos/runner/CaptureChaosRun.h"

namespace {

using namespace CaptureTools;

int usage(const std::string& problem) {
    std::cerr << "capture-chaos: " << problem << "\n"
              << "usage: capture-chaos --seed N --kills K [--meeting-mix] [--faults] [--output DIR]\n"
              << "       [--meeting-seconds S] [--fault-rate P] [--launch-timeout-ms T]\n"
              << "       [--stop-kills N] [--engine PATH] [--faults-library PATH] [--quiet]\n";
    return 2;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

std::filesystem::path programFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    CaptureChaosRunOptions options;
    bool seedGiven = false, killsGiven = false, quiet = false;
    std::optional<std::filesystem::path> output;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "--meeting-mix") {
            options.meetingMix = true;
        } else if (arg == "--faults") {
            options.faults = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--seed" || arg == "--kills" || arg == "--launch-timeout-ms" || arg == "--stop-kills") {
            auto text = value();
            int64_t number = 0;
            if (!text || !parseNumber(*text, number) || number < 0) return usage(arg + " needs a number of at least 0");
            if (arg == "--seed") {
                options.seed = static_cast<uint64_t>(number);
                seedGiven = true;
            } else if (arg == "--kills") {
                options.kills = number;
                killsGiven = true;
            } else if (arg == "--stop-kills") {
                options.stopKills = number;
            } else {
                options.launchTimeoutMilliseconds = number;
            }
        } else if (arg == "--meeting-seconds" || arg == "--fault-rate") {
            auto text = value();
            double number = 0;
            if (!text || !parseNumber(*text, number) || !(number >= 0)) return usage(arg + " needs a number");
            if (arg == "--meeting-seconds") {
                options.meetingSeconds = number;
            } else if (number > 1) {
                return usage("--fault-rate is a share, 0...1");
            } else {
                options.faultRate = number;
            }
        } else if (arg == "--output" || arg == "--engine" || arg == "--faults-library") {
            auto text = value();
            if (!text || text->empty()) return usage(arg + " needs a path");
            if (arg == "--output") output = *text;
            if (arg == "--engine") options.engine = *text;
            if (arg == "--faults-library") options.faultsLibrary = std::filesystem::path(*text);
        } else {
            return usage("unknown argument " + arg);
        }
    }
    if (!seedGiven || !killsGiven) return usage("--seed and --kills are required");
    const auto folder = programFolder();
    if (options.engine.empty()) options.engine = folder / "capture-chaos-engine";
    if (options.faults && !options.faultsLibrary) options.faultsLibrary = folder / "libcapture-chaos-faults.so";
    options.output = output ? *output
                            : std::filesystem::path("chaos-run-" + std::to_string(options.seed) + "-" +
                                                    std::to_string(::getpid()));
    if (!quiet) options.progress = &std::cerr;
    try {
        const CaptureChaosRunResult result = runCaptureChaos(options);
        std::cout << "chaos run: seed " << options.seed << ", " << options.kills << " kills asked, faults "
                  << (options.faults ? "on" : "off") << ", meeting mix " << (options.meetingMix ? "on" : "off")
                  << ", folder " << options.output.string() << "\n";
        std::cout << formatCaptureChaosTable(result);
        for (const auto& finding : result.findings) std::cout << "finding: " << finding << "\n";
        return result.passed() ? 0 : 1;
    } catch (const std::invalid_argument& error) {
        return usage(error.what());
    } catch (const std::exception& error) {
        std::cerr << "capture-chaos: " << error.what() << "\n";
        return 1;
    }
}
