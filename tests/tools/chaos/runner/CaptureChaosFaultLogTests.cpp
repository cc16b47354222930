// The fault library's log as the runner reads it: a line is taken only
// whole and as the library writes it, "<ns> <op> <errno> <path>"; any other
// line is refused, naming its number, rather than read as something else.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <string>

#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

namespace {

using namespace CaptureTools;

struct MalformedLine {
    const char* name;
    std::string line;  // without its newline
};

void PrintTo(const MalformedLine& c, std::ostream* out) { *out << c.name; }

class ChaosFaultLogLineTests : public ::testing::TestWithParam<MalformedLine> {};

// Each line follows a good one and is refused as line 2.
TEST_P(ChaosFaultLogLineTests, AMalformedLineIsRefusedByItsNumber) {
    CaptureTestSupport::TemporaryDirectory folder("chaos-fault-log");
    const auto log = folder.path() / "faults.log";
    std::ofstream(log, std::ios::binary) << "100 write 28 /run/spool/capture.spool\n" << GetParam().line << "\n";
    try {
        const auto faults = readCaptureChaosFaultLog(log);
        ADD_FAILURE() << "taken as " << faults.size() << " faults, the last " << faults.back().monotonicNs << " "
                      << faults.back().operation << " " << faults.back().errorNumber << " \"" << faults.back().path
                      << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("line 2 "), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChaosFaultLogLineTests,
    ::testing::Values(
        // Was taken as INT64_MAX.
        MalformedLine{"ATimePastInt64", "9223372036854775808 write 28 /p"},
        MalformedLine{"ATimePastUint64", "18446744073709551616 write 28 /p"},
        MalformedLine{"ANegativeTime", "-1 write 28 /p"},
        MalformedLine{"ASignedTime", "+100 write 28 /p"},
        MalformedLine{"AHexadecimalTime", "0x64 write 28 /p"},
        MalformedLine{"ATimeWithTrailingJunk", "100ns write 28 /p"},
        MalformedLine{"NoTime", "write 28 /p"},
        // Was taken as ENOSPC (4294967324 wraps to 28 in an int).
        MalformedLine{"AnErrnoWrappedPastInt", "100 write 4294967324 /p"},
        MalformedLine{"AnErrnoPastTheKernels", "100 write 4096 /p"},
        MalformedLine{"ErrnoZero", "100 write 0 /p"},
        MalformedLine{"AnErrnoThatIsNoNumber", "100 write x /p"},
        // Was taken with the path "x /p".
        MalformedLine{"AnErrnoWithTrailingJunk", "100 write 28x /p"},
        // Were taken with an empty path.
        MalformedLine{"NoPath", "100 write 28"},
        MalformedLine{"AnEmptyPath", "100 write 28 "},
        MalformedLine{"ARelativePath", "100 write 28 spool/capture.spool"},
        MalformedLine{"AnOperationTheLibraryDoesNotFail", "100 unlink 28 /p"},
        MalformedLine{"AnOperationTooLongForItsField", "100 " + std::string(40, 'w') + " 28 /p"},
        MalformedLine{"TwoSpacesBetweenFields", "100  write 28 /p"},
        MalformedLine{"ATabBetweenFields", "100\twrite 28 /p"},
        MalformedLine{"ALeadingSpace", " 100 write 28 /p"},
        MalformedLine{"ANulInThePath", std::string("100 write 28 /p\0q", 17)},
        MalformedLine{"ALineLongerThanTheLibraryWrites", "100 write 28 /" + std::string(4200, 'p')},
        MalformedLine{"AnEmptyLine", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What the library writes is taken to its bounds: the largest time, the
// largest errno, the longest path it writes, spaces in a path; a torn last
// line is skipped, and a torn last line longer than any it writes is not
// read without end.
TEST(ChaosFaultLogLineTests, EveryLineTheLibraryWritesIsTakenToItsBounds) {
    CaptureTestSupport::TemporaryDirectory folder("chaos-fault-log");
    const auto log = folder.path() / "faults.log";
    const std::string longest = "/" + std::string(4094, 'p');
    std::ofstream(log, std::ios::binary) << "9223372036854775807 renameat2 4095 /a b/c\n"
                                         << "0 fdatasync 5 " << longest << "\n"
                                         << "300 fsy";
    EXPECT_EQ(readCaptureChaosFaultLog(log),
              (std::vector<CaptureChaosStorageFault>{
                  {std::numeric_limits<int64_t>::max(), "renameat2", 4095, "/a b/c"}, {0, "fdatasync", EIO, longest}}));
    std::ofstream(log, std::ios::binary) << "100 write 28 /p\n" << std::string(1 << 20, '7');
    EXPECT_THROW(readCaptureChaosFaultLog(log), std::runtime_error);
}

}  // namespace
