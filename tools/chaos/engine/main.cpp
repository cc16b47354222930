// capture-chaos-engine: one launch of the app over the simulated meeting,
// with its state in a folder that outlives the process and a ledger of
// what it spooled, released and finalized (see CaptureChaosEngine.h).
//
// Exits 0 when the session was finalized, 3 when the engine failed (the
// ledger's `error` line says why), 2 on bad arguments (before anything is
// read or written: a gateway other than an http:// URL of a loopback host
// among them); --help prints the usage line with the accepted ranges.

#include <cstdio>
#include <exception>
#include <string>

#include "tools/chaos/engine/CaptureChaosEngine.h"

int main(int argc, char** argv) {
    CaptureTools::CaptureChaosEngineOptions options;
    CaptureTools::CaptureToolArguments commandLine = CaptureTools::captureChaosEngineCommandLine(options);
    if (const auto exit = CaptureTools::readToolCommandLine(commandLine, argc, argv)) return *exit;
    try {
        CaptureTools::checkCaptureChaosEngineOptions(options);
    } catch (const CaptureTools::CaptureChaosEngineUsageError& error) {
        return CaptureTools::refuseToolCommandLine(commandLine, error.what());
    }
    options.log = [](const std::string& line) { std::fprintf(stderr, "capture-chaos-engine: %s\n", line.c_str()); };
    try {
        return CaptureTools::runCaptureChaosEngineLaunch(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture-chaos-engine: %s\n", error.what());
        return 3;
    }
}
