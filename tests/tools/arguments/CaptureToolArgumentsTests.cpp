// The developer programs' command-line reader: what it reads, what it
// refuses and why, and the usage line it makes from the declarations.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "tests/support/TemporaryDirectory.h"
#include "tools/arguments/CaptureToolArguments.h"

namespace {

using namespace CaptureTools;

// One program's options, every kind of them.
struct Options {
    bool loud = false;
    // The default 5 lies inside the accepted -3...40. Since --count is required, it survives only
    // when the reading stops early, at --help or a refusal.
    int64_t count = 5;
    uint16_t port = 0;
    uint64_t seed = 0;
    double share = 0.5;
    // Unset means the option was not given, which no number in 1...1000 could say.
    std::optional<int64_t> limit;
    std::optional<int64_t> spare;
    std::string name = "unnamed";
    std::optional<std::string> token;
    std::filesystem::path folder;
    std::optional<std::filesystem::path> library;
    // Not handed to the reader as a field. The setter declared for --colour fills it, with a
    // prefix added.
    std::string colour;
};

// The reader keeps references into `o` and writes through them when read() runs later, so `o` must
// outlive the reader returned here.
CaptureToolArguments commandLine(Options& o) {
    CaptureToolArguments arguments("capture-example");
    // Declaration order is the order of the usage line, and required() applies to the option just
    // before it, --count. Both bounds are accepted values. A label such as K is shown with the
    // range after it, as "K (-3...40)". Without a label the range stands alone, as for --port. The
    // label of --spare is itself a range, so it is shown in place of 0...1000.
    arguments.number("--count", o.count, int64_t{-3}, int64_t{40}, "K")
        .required()
        .flag("--loud", o.loud)
        .number("--port", o.port, uint16_t{0}, uint16_t{65535})
        .number("--seed", o.seed, uint64_t{0}, std::numeric_limits<uint64_t>::max(), "N")
        .number("--share", o.share, 0.0, 1.0)
        .number("--limit", o.limit, int64_t{1}, int64_t{1000}, "B")
        .number("--spare", o.spare, int64_t{0}, int64_t{1000}, "0...--limit")
        .text("--name", o.name, "NAME", [](const std::string& v) { return v.find('/') == std::string::npos; },
              "a name without a slash")
        .text("--token", o.token, "TOKEN")
        .path("--folder", o.folder, "DIR")
        .path("--library", o.library, "PATH")
        .value("--colour", "red|green", "red or green",
               [](const std::string& v) { return v == "red" || v == "green"; },
               [&o](const std::string& v) { o.colour = "colour " + v; });
    return arguments;
}

TEST(CaptureToolArgumentsTest, AWholeCommandLineGivesEveryValue) {
    Options o;
    CaptureToolArguments arguments = commandLine(o);
    // Several values sit on the edge of their range: -3 is the lowest count, 65535 the highest
    // port, 18446744073709551615 the highest seed and 1000 the highest limit. The -3 also shows
    // that a leading dash does not stop a word from being a value, while an option's name in that
    // place is refused.
    ASSERT_TRUE(arguments.read({"--count", "-3", "--loud", "--port", "65535", "--seed", "18446744073709551615",
                                "--share", "0.25", "--limit", "1000", "--name", "a.b", "--token", "t0k",
                                "--folder", "out/run", "--library", "/lib/x.so", "--colour", "green"}));
    EXPECT_EQ(o.count, -3);
    EXPECT_TRUE(o.loud);
    EXPECT_EQ(o.port, 65535);
    EXPECT_EQ(o.seed, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(o.share, 0.25);
    EXPECT_EQ(o.limit, 1000);
    EXPECT_EQ(o.name, "a.b");
    EXPECT_EQ(o.token, "t0k");
    EXPECT_EQ(o.folder, "out/run");
    EXPECT_EQ(o.library, std::filesystem::path("/lib/x.so"));
    // The prefix comes from the setter, so this shows that the word went through it and was not
    // stored directly.
    EXPECT_EQ(o.colour, "colour green");
    // given() separates an option that was typed from one left at its default, which the field
    // alone cannot do if someone types --share 0.5.
    EXPECT_TRUE(arguments.given("--share"));

    // What is not given keeps its default.
    Options d;
    // A second reader on fresh options, because the first one still writes into `o`, whose fields
    // no longer hold their defaults.
    CaptureToolArguments fewer = commandLine(d);
    ASSERT_TRUE(fewer.read({"--count", "40"}));
    EXPECT_EQ(d.count, 40);
    EXPECT_FALSE(d.loud);
    EXPECT_EQ(d.share, 0.5);
    EXPECT_EQ(d.limit, std::nullopt);
    EXPECT_EQ(d.name, "unnamed");
    EXPECT_FALSE(fewer.given("--share"));
}

TEST(CaptureToolArgumentsTest, HelpStopsTheReadingWhereverItComes) {
    Options o;
    CaptureToolArguments arguments = commandLine(o);
    // read() has three outcomes: true for a line taken, false for --help, and a thrown
    // CaptureToolArgumentError for a refusal. Here --count is missing, yet nothing is thrown.
    EXPECT_FALSE(arguments.read({"--help"}));
    // Neither the required option nor what follows is asked for then.
    EXPECT_FALSE(arguments.read({"--loud", "--help", "--count", "many", "--nonsense"}));
}

TEST(CaptureToolArgumentsTest, ACommandLineItDoesNotTakeIsRefusedWithTheArgumentAndWhatItTakes) {
    // The highest 64-bit unsigned number, 2^64 - 1. One case below asks for the number just after
    // it.
    const std::string u64 = "18446744073709551615";
    // Each case holds a name, the line and the start of the expected message. Where another option
    // is at fault the line also carries a good --count, so that the missing required option cannot
    // be the reason for the refusal. Some reasons stop before the end of the message, as for port
    // 65536, where the refused value is not compared.
    const std::vector<std::tuple<const char*, std::vector<std::string>, std::string>> cases = {
        {"an unknown argument", {"--count", "1", "--colours", "red"}, "unknown argument \"--colours\""},
        {"a stray word", {"--count", "1", "red"}, "unknown argument \"red\""},
        {"an option twice", {"--count", "1", "--loud", "--loud"}, "--loud is given twice"},
        {"a value at the end missing", {"--count"}, "--count needs a value: K (-3...40)"},
        {"an option where the value belongs", {"--folder", "--loud", "--count", "1"}, "--folder needs a value: DIR"},
        {"the required option missing", {"--loud"}, "--count K (-3...40) is required"},
        {"trailing characters", {"--count", "5x"}, "--count takes a whole number -3...40, not \"5x\""},
        {"a word for a number", {"--count", "abc"}, "--count takes a whole number -3...40, not \"abc\""},
        {"a leading space", {"--count", " 5"}, "--count takes a whole number -3...40, not \" 5\""},
        {"a plus sign", {"--count", "+5"}, "--count takes a whole number -3...40, not \"+5\""},
        {"a fraction for a whole number", {"--count", "2.5"}, "--count takes a whole number -3...40, not \"2.5\""},
        {"an empty number", {"--count", ""}, "--count takes a whole number -3...40, not \"\""},
        {"below the range", {"--count", "-4"}, "--count takes a whole number -3...40, not \"-4\""},
        {"above the range", {"--count", "41"}, "--count takes a whole number -3...40, not \"41\""},
        {"past the port's type", {"--count", "1", "--port", "65536"}, "--port takes a whole number 0...65535"},
        {"hexadecimal", {"--count", "1", "--port", "0x50"}, "--port takes a whole number 0...65535, not \"0x50\""},
        {"negative for an unsigned", {"--count", "1", "--seed", "-1"}, "--seed takes a whole number 0..." + u64},
        {"past 64 bits", {"--count", "1", "--seed", "18446744073709551616"}, "--seed takes a whole number 0..." + u64},
        {"not a number", {"--count", "1", "--share", "nan"}, "--share takes a number 0...1, not \"nan\""},
        {"infinite", {"--count", "1", "--share", "inf"}, "--share takes a number 0...1, not \"inf\""},
        {"past a double", {"--count", "1", "--share", "1e400"}, "--share takes a number 0...1, not \"1e400\""},
        {"a share above one", {"--count", "1", "--share", "1.5"}, "--share takes a number 0...1, not \"1.5\""},
        {"an optional number out of range", {"--count", "1", "--limit", "0"}, "--limit takes a whole number 1...1000"},
        {"a text it does not take", {"--count", "1", "--name", "a/b"},
         "--name takes a name without a slash, not \"a/b\""},
        {"an empty text", {"--count", "1", "--token", ""}, "--token takes TOKEN, not \"\""},
        {"an empty path", {"--count", "1", "--folder", ""}, "--folder takes DIR, not \"\""},
        {"an empty optional path", {"--count", "1", "--library", ""}, "--library takes PATH, not \"\""},
        {"a value not among the choices", {"--count", "1", "--colour", "blue"},
         "--colour takes red or green, not \"blue\""},
    };
    for (const auto& [name, line, reason] : cases) {
        SCOPED_TRACE(name);
        // Fresh options and a fresh reader for each case, so that nothing one line set or marked
        // as given reaches the next.
        Options o;
        CaptureToolArguments arguments = commandLine(o);
        try {
            // The result is ignored because returning at all is the failure: a refused line must
            // throw, which skips the next statement.
            arguments.read(line);
            ADD_FAILURE() << "accepted";
        } catch (const CaptureToolArgumentError& error) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. A reason found further along gives npos and fails.
            EXPECT_EQ(std::string(error.what()).rfind(reason, 0), 0u) << error.what();
        }
    }
}

TEST(CaptureToolArgumentsTest, AFolderIsOneItCanWriteInOrMake) {
    CaptureTestSupport::TemporaryDirectory directory("capture-tool-arguments");
    const auto root = directory.path();
    // The stream is a temporary, closed at the end of this statement, so the file is on disk
    // before the cases run.
    std::ofstream(root / "file") << "in the way\n";
    std::filesystem::create_directories(root / "locked");
    // These permissions replace the old ones: the owner may list and enter the folder but not
    // create anything in it.
    std::filesystem::permissions(root / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const bool privileged = ::access((root / "locked").c_str(), W_OK) == 0;  // root writes anywhere
    // No problem text means that the folder is accepted. Otherwise the text is the end of the
    // message. For a folder that does not exist yet, the nearest existing ancestor decides:
    // `new/run` is judged by the root, and `locked/run` by `locked`.
    const std::vector<std::tuple<const char*, std::filesystem::path, std::optional<std::string>>> cases = {
        {"a folder that is there", root, std::nullopt},
        {"a folder to make", root / "new" / "run", std::nullopt},
        {"a file", root / "file", "is not a folder"},
        {"under a file", root / "file" / "run",
         "cannot be made under " + (root / "file").string() + ", which is not a folder"},
        {"a folder it cannot write in", root / "locked", "is not writable"},
        {"under a folder it cannot write in", root / "locked" / "run",
         "cannot be made in " + (root / "locked").string() + ", which is not writable"},
    };
    for (const auto& [name, folder, problem] : cases) {
        SCOPED_TRACE(name);
        // With such rights the locked folder counts as writable, so the two cases that expect a
        // refusal for it cannot hold. The cases about the plain file still run.
        if (privileged && problem && problem->find("writable") != std::string::npos) continue;
        std::optional<std::filesystem::path> chosen;
        CaptureToolArguments arguments("capture-example");
        arguments.folder("--output", chosen, "DIR");
        if (!problem) {
            EXPECT_TRUE(arguments.read({"--output", folder.string()}));
            EXPECT_EQ(chosen, folder);
            continue;
        }
        try {
            arguments.read({"--output", folder.string()});
            ADD_FAILURE() << "accepted";
        } catch (const CaptureToolArgumentError& error) {
            // The whole message is compared here, not only its start: the fixed opening, the
            // folder as typed, then the problem.
            EXPECT_EQ(std::string(error.what()),
                      "--output takes a folder it can write: " + folder.string() + " " + *problem);
        }
    }
    // The case for `new/run` was accepted above, so a folder made during the reading would show up
    // here.
    EXPECT_FALSE(std::filesystem::exists(root / "new")) << "nothing is made";
    std::filesystem::permissions(root / "locked", std::filesystem::perms::owner_all);
}

TEST(CaptureToolArgumentsTest, TheUsageLineShowsEveryOptionAsItIsTaken) {
    Options o;
    // The usage line comes from the declarations alone, with no read() before it.
    const std::string usage = commandLine(o).usage();
    // Required options stand without brackets, and the reader adds --help last by itself.
    // Following lines are indented by 23 columns, the width of "usage: capture-example ". The
    // first line is 70 characters long, and a space and the 37 characters of --seed would bring it
    // to 108, over the 100 checked below, so --seed starts a new line.
    EXPECT_EQ(usage,
              "usage: capture-example --count K (-3...40) [--loud] [--port 0...65535]\n"
              "                       [--seed N (0...18446744073709551615)] [--share 0...1] [--limit B (1...1000)]\n"
              "                       [--spare 0...--limit] [--name NAME] [--token TOKEN] [--folder DIR]\n"
              "                       [--library PATH] [--colour red|green] [--help]");
    std::istringstream lines(usage);
    // getline drops the line break, so the size counts only what is shown. The longest line here,
    // the one with --seed, has 99 characters.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
}

}  // namespace
