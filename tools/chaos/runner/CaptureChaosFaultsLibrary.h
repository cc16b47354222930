#pragma once

// The storage-fault library as the runner takes it: checked from its file
// before the first launch, never loaded into the runner, and seen to have
// taken in each launch it was preloaded into.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace CaptureTools {

// Why `library` cannot be the fault library the launches preload; none
// when it is a shared object the loader can take for this program (an ELF
// shared object of the runner's own class, byte order and machine, with
// program headers to load and a dynamic section) that defines the fault
// library's entry points. Read from the file alone (bounded), nothing of
// it run.
std::optional<std::string> captureChaosFaultsLibraryProblem(const std::filesystem::path& library);

// The path the launches preload for `library`: the checked file's absolute
// path. The loader takes a bare name ("libcapture-chaos-faults.so") as a
// name to search its own library path for, never as the file in the
// current folder that was checked.
std::filesystem::path captureChaosPreloadPath(const std::filesystem::path& library);

// The line the fault library writes on a launch's standard error when it
// has taken, its faults on ("capture-chaos-faults: on, ...").
inline constexpr std::string_view captureChaosFaultsOnLine = "capture-chaos-faults: on";

// Why the fault library did not take in a launch, from the start of its
// log (what it wrote on its standard output and error): the loader's
// refusal, or the library's own; none when the library said it was on, or
// when nothing says either way and the engine did not start
// (`engineStarted`: its launch line is in the ledger).
std::optional<std::string> captureChaosPreloadProblem(std::string_view launchLogStart, bool engineStarted);

}  // namespace CaptureTools
