/*
 * Turns declared options into a parser and a usage line for command-line programs. Each
 * declaration adds one option holding its usage text and, unless it is a switch, a function that
 * checks a value and stores it. Reading walks the arguments once, finds each option by name and
 * hands it the next argument, so values land in the caller's variables as they are read. Those
 * variables must therefore outlive the reading. A refusal is thrown as an exception, which the
 * helper for main() turns into an exit status.
 */
#include "tools/arguments/CaptureToolArguments.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace CaptureTools {

namespace {

constexpr const char* kHelp = "--help";
constexpr size_t kUsageWidth = 100;

// Uses std::to_chars, which ignores the locale and gives the shortest text that reads back as the
// same value, so 0.5 shows as "0.5".
template <class T>
std::string formatNumber(T value) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

std::string quoted(const std::string& value) { return "\"" + value + "\""; }

// Stores a folder the program can write in; refuses another.
std::function<void(const std::string&)> intoFolder(const std::string& name,
                                                   std::function<void(const std::string&)> store) {
    // The check runs when the argument is read, not when the option is declared, and comes before
    // the store, so a refused folder leaves the target as it was.
    return [name, store = std::move(store)](const std::string& value) {
        if (const auto problem = writableFolderProblem(value)) {
            throw CaptureToolArgumentError(name + " takes a folder it can write: " + value + " " + *problem);
        }
        store(value);
    };
}

}  // namespace

std::string formatToolNumber(double value) { return formatNumber(value); }

// Climbs from the folder to the nearest ancestor that exists and judges that one. With only /tmp
// present, /tmp/a/b climbs to /tmp/a and then to /tmp, and `itself` turns false so that the reason
// names /tmp instead of the folder asked for.
std::optional<std::string> writableFolderProblem(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::path existing = std::filesystem::absolute(folder, error);
    if (error) return "cannot be resolved";
    bool itself = true;
    while (!std::filesystem::exists(existing, error)) {
        // Plain absence leaves `error` clear, so an error here means the path could not be
        // examined. The root has no relative part and is its own parent; without that test the
        // climb would not end.
        if (error || !existing.has_relative_path()) return "cannot be made";
        existing = existing.parent_path();
        itself = false;
    }
    if (!std::filesystem::is_directory(existing, error)) {
        return itself ? "is not a folder" : "cannot be made under " + existing.string() + ", which is not a folder";
    }
    // Making an entry in a folder needs both write and search permission on it.
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        return itself ? "is not writable" : "cannot be made in " + existing.string() + ", which is not writable";
    }
    return std::nullopt;
}

CaptureToolArguments::CaptureToolArguments(std::string program) : program_(std::move(program)) {}

// Appends, because the order of declaration is the order of the usage line and required() acts on
// the last element.
CaptureToolArguments& CaptureToolArguments::add(Option option) {
    options_.push_back(std::move(option));
    return *this;
}

// The empty shown text and the missing take function mark a switch. Its presence can only set the
// target to true, so a target that starts true stays true.
CaptureToolArguments& CaptureToolArguments::flag(const std::string& name, bool& target) {
    return add({name, "", false, {}, &target});
}

template <class T>
CaptureToolArguments& CaptureToolArguments::numberInto(const std::string& name, T minimum, T maximum, std::string shown,
                                                       std::function<void(T)> store) {
    // Refusals quote these bounds even where `shown` replaces them in the usage line.
    const std::string range = formatNumber(minimum) + "..." + formatNumber(maximum);
    const std::string takes = std::string(std::is_floating_point_v<T> ? "a number " : "a whole number ") + range;
    auto take = [name, takes, minimum, maximum, store = std::move(store)](const std::string& value) {
        T parsed{};
        const char* end = value.data() + value.size();
        const auto [at, error] = std::from_chars(value.data(), end, parsed);
        // from_chars stops at the first character it cannot use: "80x" parses as 80 but leaves
        // `at` before the end, and is refused. Leading spaces and a plus sign fail too, and 65536
        // for a uint16_t is reported as out of range.
        bool good = !value.empty() && error == std::errc() && at == end;
        // from_chars reads "nan" and "inf" as doubles, and a NaN would pass both comparisons
        // below, since each is false for it.
        if constexpr (std::is_floating_point_v<T>) good = good && std::isfinite(parsed);
        if (!good || parsed < minimum || parsed > maximum) {
            throw CaptureToolArgumentError(name + " takes " + takes + ", not " + quoted(value));
        }
        store(parsed);
    };
    // A placeholder names the value and the range follows it; a shown text
    // that is itself a range ("0...--kills") says more than the bounds read
    // here and stands alone.
    std::string usage = shown.empty() ? range
                        : shown.find("...") != std::string::npos ? std::move(shown)
                                                                  : shown + " (" + range + ")";
    // With bounds 0 and 65535, an empty `shown` gives "0...65535" and "N" gives "N (0...65535)".
    return add({name, std::move(usage), false, std::move(take), nullptr});
}

template <class T>
CaptureToolArguments& CaptureToolArguments::number(const std::string& name, T& target, T minimum, T maximum,
                                                   std::string shown) {
    return numberInto<T>(name, minimum, maximum, std::move(shown), [&target](T value) { target = value; });
}

// The optional stays as the caller left it when the option is absent, which tells "not given"
// apart from any number.
template <class T>
CaptureToolArguments& CaptureToolArguments::number(const std::string& name, std::optional<T>& target, T minimum,
                                                   T maximum, std::string shown) {
    return numberInto<T>(name, minimum, maximum, std::move(shown), [&target](T value) { target = value; });
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new number type needs its own line below.
#define CAPTURE_TOOL_NUMBER(T)                                                                                  \
    template CaptureToolArguments& CaptureToolArguments::number<T>(const std::string&, T&, T, T, std::string);  \
    template CaptureToolArguments& CaptureToolArguments::number<T>(const std::string&, std::optional<T>&, T, T, \
                                                                   std::string);
CAPTURE_TOOL_NUMBER(int64_t)
CAPTURE_TOOL_NUMBER(uint16_t)
CAPTURE_TOOL_NUMBER(uint64_t)
CAPTURE_TOOL_NUMBER(double)
#undef CAPTURE_TOOL_NUMBER

CaptureToolArguments& CaptureToolArguments::value(const std::string& name, std::string shown, std::string takes,
                                                  std::function<bool(const std::string&)> accepts,
                                                  std::function<void(const std::string&)> store) {
    auto take = [name, takes = std::move(takes), accepts = std::move(accepts),
                 store = std::move(store)](const std::string& value) {
        // The empty test comes first, so `accepts` is not called with an empty string.
        if (value.empty() || (accepts && !accepts(value))) {
            throw CaptureToolArgumentError(name + " takes " + takes + ", not " + quoted(value));
        }
        store(value);
    };
    return add({name, std::move(shown), false, std::move(take), nullptr});
}

CaptureToolArguments& CaptureToolArguments::text(const std::string& name, std::string& target, std::string shown,
                                                 std::function<bool(const std::string&)> accepts, std::string takes) {
    // Must come before the next statement, which moves `shown` away.
    if (takes.empty()) takes = shown;
    return value(name, std::move(shown), std::move(takes), std::move(accepts),
                 [&target](const std::string& value) { target = value; });
}

CaptureToolArguments& CaptureToolArguments::text(const std::string& name, std::optional<std::string>& target,
                                                 std::string shown) {
    return value(name, shown, shown, {}, [&target](const std::string& value) { target = value; });
}

CaptureToolArguments& CaptureToolArguments::path(const std::string& name, std::filesystem::path& target,
                                                 std::string shown) {
    return value(name, shown, shown, {}, [&target](const std::string& value) { target = value; });
}

CaptureToolArguments& CaptureToolArguments::path(const std::string& name, std::optional<std::filesystem::path>& target,
                                                 std::string shown) {
    return value(name, shown, shown, {}, [&target](const std::string& value) { target = value; });
}

CaptureToolArguments& CaptureToolArguments::folder(const std::string& name, std::filesystem::path& target,
                                                   std::string shown) {
    // The store runs after value() has refused an empty text, so the folder check gets a non-empty
    // path.
    return value(name, shown, shown, {}, intoFolder(name, [&target](const std::string& value) { target = value; }));
}

CaptureToolArguments& CaptureToolArguments::folder(const std::string& name,
                                                   std::optional<std::filesystem::path>& target, std::string shown) {
    return value(name, shown, shown, {}, intoFolder(name, [&target](const std::string& value) { target = value; }));
}

CaptureToolArguments& CaptureToolArguments::required() {
    // Marks only the latest declaration, so it must directly follow the option it is meant for;
    // with no options declared it does nothing.
    if (!options_.empty()) options_.back().required = true;
    return *this;
}

bool CaptureToolArguments::read(const std::vector<std::string>& arguments) {
    // A second read starts with no options given, but targets set by an earlier read keep their
    // values.
    given_.clear();
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Returns before the check for required options, so help works on an incomplete line.
        // Options to its left have already been stored.
        if (argument == kHelp) return false;
        const Option* option = nullptr;
        for (const Option& candidate : options_) {
            // The search does not stop at a match, so of two options declared with one name the
            // later one is used.
            if (candidate.name == argument) option = &candidate;
        }
        if (!option) throw CaptureToolArgumentError("unknown argument " + quoted(argument));
        if (!given_.insert(argument).second) throw CaptureToolArgumentError(argument + " is given twice");
        if (option->flag) {
            *option->flag = true;
            continue;
        }
        // A value that looks like an option is one the user left out.
        if (i + 1 >= arguments.size() || arguments[i + 1].rfind("--", 0) == 0) {
            // Only a double dash counts as an option, so "-5" can be a value while "--help" in a
            // value's place is refused here.
            throw CaptureToolArgumentError(argument + " needs a value: " + option->shown);
        }
        // Advancing `i` consumes the value, so the next pass starts at the argument after it.
        option->take(arguments[++i]);
    }
    // Runs after the whole line is read, so an unknown argument or a bad value is reported ahead
    // of a missing option.
    for (const Option& option : options_) {
        if (option.required && !given_.contains(option.name)) {
            throw CaptureToolArgumentError(option.name + " " + option.shown + " is required");
        }
    }
    return true;
}

bool CaptureToolArguments::given(const std::string& name) const { return given_.contains(name); }

std::string CaptureToolArguments::usage() const {
    std::string text = "usage: " + program_;
    // Continuation lines are padded to this length and every word adds its own leading space, so
    // words start in the same column on each line.
    const size_t indent = text.size();
    size_t lineStart = 0;
    std::vector<std::string> words;
    for (const Option& option : options_) {
        const std::string word = option.shown.empty() ? option.name : option.name + " " + option.shown;
        words.push_back(option.required ? word : "[" + word + "]");
    }
    // read() handles help itself, so it is not among the declared options and is added by hand.
    words.push_back("[--help]");
    for (const std::string& word : words) {
        // The 1 is the joining space: after 90 columns a word of 9 still fits in 100, and one of
        // 10 wraps. Words are not split, so a very long one can overrun its line.
        if (text.size() - lineStart + 1 + word.size() > kUsageWidth) {
            text += "\n";
            lineStart = text.size();
            text += std::string(indent, ' ');
        }
        text += " " + word;
    }
    return text;
}

int refuseToolCommandLine(const CaptureToolArguments& arguments, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s\n", arguments.program().c_str(), why.c_str(), arguments.usage().c_str());
    return 2;
}

std::optional<int> readToolCommandLine(CaptureToolArguments& arguments, int argc, char** argv) {
    try {
        // Skips the program's name, so argc must be at least 1.
        if (arguments.read(std::vector<std::string>(argv + 1, argv + argc))) return std::nullopt;
    } catch (const CaptureToolArgumentError& error) {
        return refuseToolCommandLine(arguments, error.what());
    }
    // Reached only when read() returned false for help; a refusal has already returned above.
    std::printf("%s\n", arguments.usage().c_str());
    return 0;
}

}  // namespace CaptureTools
