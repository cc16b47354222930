// capture-chaos --seed N --kills K [--meeting-mix] [--faults] [--output DIR]
//               [--meeting-seconds S] [--fault-rate P] [--launch-timeout-ms T]
//               [--stop-kills N] [--engine PATH] [--faults-library PATH] [--quiet]
//               [--help]
//
// Runs the meeting engine as a child process, kills and relaunches it K
// times, and prints what survived. Exit 0 only when the run did what it was
// asked: nothing was lost or duplicated, nothing was released before it was
// durable, the session was finalized, every lane captured the meeting to
// its end outside the kills' down time (the table says per lane until which
// meeting second capture ran, and for what it missed, the storage fault and
// the session's state that ended it), and the K kills were made (fewer only
// where the meeting ended first, captured through, which the table says);
// 1 otherwise ("result FAIL" with the reasons); 2 for bad arguments, among
// them what the engine would refuse in what the run passes it, an engine
// that is not a program, an --engine or --faults-library path that cannot
// be looked at (a link loop, a name past the system's length), a
// --faults-library that is not the storage-fault library (a folder, a text
// file, a shared object without its entry points: read from the file, not
// loaded), --fault-rate or --faults-library without --faults, and an
// --output that holds a run or a log a launch appends to (before anything
// is written). A launch with faults in which the library did not take (the
// loader refused it) fails the run, and so does a run asked for faults (a
// --fault-rate above 0, default 0.003, the share of the spool folder's
// writes, fsyncs and renames that fail) that injected none. A bare
// --faults-library name is the file in the current folder: the launches
// preload its absolute path. --help gives the accepted ranges.

#include <unistd.h>

#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "tools/arguments/CaptureToolArguments.h"
#include "tools/chaos/engine/CaptureChaosEngine.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

namespace {

using namespace CaptureTools;

std::filesystem::path programFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    CaptureChaosRunOptions options;
    bool quiet = false;
    std::optional<std::filesystem::path> output;
    std::optional<std::filesystem::path> engine;
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    CaptureToolArguments commandLine("capture-chaos");
    // The usage line gives each number's range; the meeting's length is 0
    // (long enough for the kills) or what the engine plays, and the stop
    // kills are at most the kills.
    const std::string meetingRange = "0|" + formatToolNumber(captureChaosEngineShortestMeetingSeconds) + "..." +
                                     formatToolNumber(captureChaosEngineLongestMeetingSeconds);
    commandLine.number("--seed", options.seed, uint64_t{0}, std::numeric_limits<uint64_t>::max())
        .required()
        .number("--kills", options.kills, int64_t{0}, most)
        .required()
        .flag("--meeting-mix", options.meetingMix)
        .flag("--faults", options.faults)
        .folder("--output", output, "DIR")
        .number("--meeting-seconds", options.meetingSeconds, 0.0, captureChaosEngineLongestMeetingSeconds,
                meetingRange)
        .number("--fault-rate", options.faultRate, 0.0, 1.0)
        .number("--launch-timeout-ms", options.launchTimeoutMilliseconds, int64_t{0},
                captureChaosLongestLaunchTimeoutMilliseconds)
        .number("--stop-kills", options.stopKills, int64_t{0}, most, "0...--kills")
        .path("--engine", engine, "PATH")
        .path("--faults-library", options.faultsLibrary, "PATH")
        .flag("--quiet", quiet);
    if (const auto exit = readToolCommandLine(commandLine, argc, argv)) return *exit;
    // A rate without faults would be ignored: the run would not be the one asked for.
    if (commandLine.given("--fault-rate") && !options.faults) {
        return refuseToolCommandLine(commandLine, "--fault-rate needs --faults (storage faults are off without it)");
    }
    if (commandLine.given("--faults-library") && !options.faults) {
        return refuseToolCommandLine(commandLine,
                                     "--faults-library needs --faults (the library is not preloaded without it)");
    }
    const auto folder = programFolder();
    options.engine = engine ? *engine : folder / "capture-chaos-engine";
    if (options.faults && !options.faultsLibrary) options.faultsLibrary = folder / "libcapture-chaos-faults.so";
    options.output = output ? *output
                            : std::filesystem::path("chaos-run-" + std::to_string(options.seed) + "-" +
                                                    std::to_string(::getpid()));
    if (!quiet) options.progress = &std::cerr;
    // Everything the launches will be given is checked before the first.
    try {
        checkCaptureChaosRunOptions(options);
    } catch (const std::invalid_argument& error) {
        return refuseToolCommandLine(commandLine, error.what());
    }
    try {
        const CaptureChaosRunResult result = runCaptureChaos(options);
        std::cout << "chaos run: seed " << options.seed << ", " << options.kills << " kills asked, faults "
                  << (options.faults ? "on" : "off") << ", meeting mix " << (options.meetingMix ? "on" : "off")
                  << ", folder " << options.output.string() << "\n";
        std::cout << formatCaptureChaosTable(result);
        for (const auto& finding : result.findings) std::cout << "finding: " << finding << "\n";
        return result.passed() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "capture-chaos: " << error.what() << "\n";
        return 1;
    }
}
