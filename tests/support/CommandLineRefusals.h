#pragma once

// Runs a built program over command lines it must refuse: each one in an
// empty folder of its own, with the program's standard output and error
// kept, a guard that kills a program still running after a while (a
// refusal that did not come: the program went to work).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace CaptureTestSupport {

struct ProgramRun {
    int exitCode = -1;  // -1 when it ended by a signal or was killed by the guard
    bool killedByGuard = false;
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` in `folder` (its standard input empty).
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& folder);

struct CommandLineRefusal {
    const char* name;
    std::vector<std::string> arguments;
    // Texts the reason must hold: the argument's name, what it takes.
    std::vector<std::string> mentions;
};

// Expects `program --help` to print its usage line on standard output and
// exit 0, and each refusal to exit 2 with "<program name>: <reason>" and
// the same usage line on standard error, nothing on standard output, and
// nothing written in its folder. `prepare` (when given) puts what a case
// needs into each folder first (files that stand in the way).
void expectCommandLineRefusals(const std::filesystem::path& program, const std::vector<CommandLineRefusal>& refusals,
                               const std::function<void(const std::filesystem::path& folder)>& prepare = {});

}  // namespace CaptureTestSupport
