#pragma once

// The command lines of the developer programs. A program declares its
// options (switches, numbers within a range, texts, paths) and reads its
// arguments whole: every value is parsed to its end and checked against
// its range before the program does anything, and a command line it does
// not take is refused with a reason that names the argument and what it
// takes. The usage line is made from the same declarations, so it says
// what the program really accepts. `--help` asks for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace CaptureTools {

// A command line a program does not take; what() names the argument and
// what it takes.
class CaptureToolArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class CaptureToolArguments {
public:
    explicit CaptureToolArguments(std::string program);

    // A switch: its presence sets `target`.
    CaptureToolArguments& flag(const std::string& name, bool& target);
    // A number, read whole and within [minimum, maximum] (a double must be
    // finite). The usage line shows its range, after `shown` when given
    // ("--port N (0...65535)"); a `shown` that is a range of its own (it
    // holds "...", as "0...--kills" for a bound the program checks later)
    // stands in its place.
    // T is int64_t, uint16_t, uint64_t or double.
    template <class T>
    CaptureToolArguments& number(const std::string& name, T& target, T minimum, T maximum, std::string shown = {});
    template <class T>
    CaptureToolArguments& number(const std::string& name, std::optional<T>& target, T minimum, T maximum,
                                 std::string shown = {});
    // A text that is not empty; `accepts`, when given, says whether it is
    // one the program takes, and `takes` what it takes (none: `shown`).
    CaptureToolArguments& text(const std::string& name, std::string& target, std::string shown,
                               std::function<bool(const std::string&)> accepts = {}, std::string takes = {});
    CaptureToolArguments& text(const std::string& name, std::optional<std::string>& target, std::string shown);
    // A path that is not empty.
    CaptureToolArguments& path(const std::string& name, std::filesystem::path& target, std::string shown);
    CaptureToolArguments& path(const std::string& name, std::optional<std::filesystem::path>& target,
                               std::string shown);
    // A folder the program can write in, or make where it is missing
    // (writableFolderProblem).
    CaptureToolArguments& folder(const std::string& name, std::filesystem::path& target, std::string shown);
    CaptureToolArguments& folder(const std::string& name, std::optional<std::filesystem::path>& target,
                                 std::string shown);
    // A value that is not empty and that `accepts` (when given) takes,
    // handed to `store`; `takes` says what it takes.
    CaptureToolArguments& value(const std::string& name, std::string shown, std::string takes,
                                std::function<bool(const std::string&)> accepts,
                                std::function<void(const std::string&)> store);
    // The option declared last must be given.
    CaptureToolArguments& required();

    // Reads the arguments after the program's name, left to right. Returns
    // false when `--help` comes (what follows it is not read). Throws
    // CaptureToolArgumentError for an unknown argument, an option given
    // twice, a value missing (or another option in its place), a value the
    // option does not take and a required option missing.
    bool read(const std::vector<std::string>& arguments);
    // Whether the option was on the command line.
    bool given(const std::string& name) const;

    const std::string& program() const { return program_; }
    // "usage: <program> <options>", wrapped.
    std::string usage() const;

private:
    struct Option {
        std::string name;
        std::string shown;  // empty for a switch
        bool required = false;
        std::function<void(const std::string&)> take;  // none for a switch
        bool* flag = nullptr;
    };
    CaptureToolArguments& add(Option option);
    template <class T>
    CaptureToolArguments& numberInto(const std::string& name, T minimum, T maximum, std::string shown,
                                     std::function<void(T)> store);

    std::string program_;
    std::vector<Option> options_;
    std::set<std::string> given_;
};

// For main(): reads argv. None when the program goes on; otherwise its
// exit status: 0 after --help (the usage line on standard output), 2 after
// a refusal ("<program>: <why>" and the usage line on standard error).
std::optional<int> readToolCommandLine(CaptureToolArguments& arguments, int argc, char** argv);
// Prints a refusal as readToolCommandLine does; returns 2.
int refuseToolCommandLine(const CaptureToolArguments& arguments, const std::string& why);

// Why a program cannot write in `folder`; none when the folder, or the
// nearest folder above it that exists (where it is missing), is one it can
// write in. Nothing is made.
std::optional<std::string> writableFolderProblem(const std::filesystem::path& folder);

// A number as the usage line and the refusals show it (shortest form).
std::string formatToolNumber(double value);

}  // namespace CaptureTools
