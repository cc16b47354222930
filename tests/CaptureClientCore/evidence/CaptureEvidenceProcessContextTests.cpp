/*
 * Checks which process contexts, session aliases and upload tokens the validation rules accept,
 * and how host clock ticks become milliseconds. The context tests start from a valid fixture and
 * pass all four fields through the factory, whose result is empty when a rule fails. Alias and
 * token checks call the validators directly. The clock conversion is tested with fixed tick
 * counts, and just the last two readings come from the host's real clock.
 */
#include "CaptureClientCore/evidence/CaptureEvidenceProcessContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "CaptureClientCore/evidence/CaptureEvidenceMonotonicClock.h"
#include "tests/CaptureClientCore/evidence/CaptureEvidenceTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace CaptureEvidenceTestSupport;

// The fields of a context can be written directly, so a test can hold an invalid one. Passing them
// through the factory is what applies the rules, and a refused context comes back as nullopt.
std::optional<CaptureEvidenceProcessContext> make(const CaptureEvidenceProcessContext& c) {
    return CaptureEvidenceProcessContext::make(c.sessionAlias, c.processIndex, c.provenance, c.clockSyncMonotonicMs);
}

TEST(CaptureEvidenceProcessContextTests, ValidContextIsMadeAsGiven) {
    const CaptureEvidenceProcessContext expected = processContext();
    // An empty optional never equals a value, so this one comparison shows both that the context
    // was accepted and that it came back equal.
    EXPECT_EQ(make(expected), expected);
}

// One change to a single field of a valid context, and whether the factory must still accept the
// result.
struct ContextRow {
    const char* name;
    std::function<void(CaptureEvidenceProcessContext&)> change;
    bool accepted;
};

TEST(CaptureEvidenceProcessContextTests, EveryRuleDecides) {
    // A valid alias has 26 bytes: the prefix ve1_ and 22 characters. The row with 11 dashes and 11
    // underscores keeps that length, so it tests the alphabet alone. Negative zero passes because
    // -0.0 compares equal to 0. NaN is neither below nor above a limit, so a rule that only
    // rejects values outside a range would let it through. Beyond 2^53 a double can no longer hold
    // each whole number.
    const ContextRow rows[] = {
        {"alias 25 bytes", [](auto& c) { c.sessionAlias.pop_back(); }, false},
        {"alias 27 bytes", [](auto& c) { c.sessionAlias += "a"; }, false},
        {"alias prefix case", [](auto& c) { c.sessionAlias[0] = 'V'; }, false},
        {"alias prefix digit", [](auto& c) { c.sessionAlias[2] = '2'; }, false},
        {"alias prefix separator", [](auto& c) { c.sessionAlias[3] = '-'; }, false},
        {"alias with dot", [](auto& c) { c.sessionAlias[10] = '.'; }, false},
        {"alias with plus", [](auto& c) { c.sessionAlias[25] = '+'; }, false},
        {"alias with non-ASCII byte", [](auto& c) { c.sessionAlias[12] = '\xC3'; }, false},
        {"alias of dashes and underscores", [](auto& c) { c.sessionAlias = "ve1_" + std::string(11, '-') + std::string(11, '_'); }, true},
        {"process index 15", [](auto& c) { c.processIndex = 15; }, true},
        {"process index 16", [](auto& c) { c.processIndex = 16; }, false},
        {"process index -1", [](auto& c) { c.processIndex = -1; }, false},
        {"app version with pre-release and build", [](auto& c) { c.provenance.appVersion = "1.2.3-beta+7"; }, true},
        {"app version starting with dash", [](auto& c) { c.provenance.appVersion = "-1.0"; }, false},
        {"app version starting with dot", [](auto& c) { c.provenance.appVersion = ".1"; }, false},
        {"app version empty", [](auto& c) { c.provenance.appVersion = ""; }, false},
        {"app version 33 bytes", [](auto& c) { c.provenance.appVersion = std::string(33, 'a'); }, false},
        {"app version 32 letters", [](auto& c) { c.provenance.appVersion = std::string(32, 'a'); }, true},
        {"app version with space", [](auto& c) { c.provenance.appVersion = "1.0 beta"; }, false},
        {"build number with zeros", [](auto& c) { c.provenance.buildNumber = "000123"; }, true},
        {"build number with letter", [](auto& c) { c.provenance.buildNumber = "12a"; }, false},
        {"build number 13 digits", [](auto& c) { c.provenance.buildNumber = std::string(13, '1'); }, false},
        {"build number 12 digits", [](auto& c) { c.provenance.buildNumber = std::string(12, '9'); }, true},
        {"build number empty", [](auto& c) { c.provenance.buildNumber = ""; }, false},
        {"git revision upper-case", [](auto& c) { c.provenance.gitRevision[5] = 'A'; }, false},
        {"git revision 39 bytes", [](auto& c) { c.provenance.gitRevision.pop_back(); }, false},
        {"git revision with g", [](auto& c) { c.provenance.gitRevision[0] = 'g'; }, false},
        {"artifact upper-case", [](auto& c) { c.provenance.artifactSha256[63] = 'F'; }, false},
        {"artifact 65 bytes", [](auto& c) { c.provenance.artifactSha256 += "0"; }, false},
        {"clock sync negative zero", [](auto& c) { c.clockSyncMonotonicMs = -0.0; }, true},
        {"clock sync negative", [](auto& c) { c.clockSyncMonotonicMs = -0.001; }, false},
        {"clock sync NaN", [](auto& c) { c.clockSyncMonotonicMs = std::nan(""); }, false},
        {"clock sync infinity", [](auto& c) { c.clockSyncMonotonicMs = std::numeric_limits<double>::infinity(); }, false},
        {"clock sync 2^53 - 1", [](auto& c) { c.clockSyncMonotonicMs = 9007199254740991.0; }, true},
        {"clock sync 2^53", [](auto& c) { c.clockSyncMonotonicMs = 9007199254740992.0; }, false},
    };
    for (const ContextRow& row : rows) {
        // Each row changes its own copy. With a shared one, an earlier bad field would make later
        // rows fail for the wrong reason.
        CaptureEvidenceProcessContext context = processContext();
        row.change(context);
        EXPECT_EQ(make(context).has_value(), row.accepted) << row.name;
    }
}

TEST(CaptureEvidenceProcessContextTests, TheFixtureAliasesAreValid) {
    // The reporter tests use the second alias for a foreign grant. It must be well formed, so that
    // it is turned away for not matching and not for its shape.
    EXPECT_TRUE(CaptureEvidenceValidation::isValidSessionAlias(kSessionAlias));
    EXPECT_TRUE(CaptureEvidenceValidation::isValidSessionAlias(kOtherSessionAlias));
}

TEST(CaptureEvidenceProcessContextTests, UploadTokenBounds) {
    // Lengths 32 to 256 pass. Rows made of 31 characters plus one reach exactly 32, so the last
    // character alone decides: - and _ pass, = and / do not.
    const std::pair<std::string, bool> rows[] = {
        {std::string(31, 'a'), false}, {std::string(32, 'a'), true},          {std::string(256, 'Z'), true},
        {std::string(257, 'a'), false}, {std::string(31, 'a') + "=", false}, {std::string(31, '9') + "_", true},
        {std::string(31, 'a') + "-", true}, {std::string(31, 'a') + "/", false}, {"", false},
    };
    for (const auto& [token, accepted] : rows) {
        EXPECT_EQ(CaptureEvidenceValidation::isValidUploadToken(token), accepted) << token;
    }
}

TEST(CaptureEvidenceProcessContextTests, SystemClockConversionFollowsTheTimebase) {
    using CaptureCapability::CaptureHostTimebase;
    // With a 1/1 timebase a tick is one nanosecond: 2,500,000 ticks ÷ 1,000,000 = 2.5 ms.
    EXPECT_EQ(SystemCaptureEvidenceClock::milliseconds(2'500'000, CaptureHostTimebase{1, 1}), 2.5);
    // 125/3: numerator × ticks first, then ÷ denominator, then ÷ 1e6.
    EXPECT_EQ(SystemCaptureEvidenceClock::milliseconds(3'000'000, CaptureHostTimebase{125, 3}),
              125.0 * 3'000'000.0 / 3.0 / 1'000'000.0);
    // An unknown timebase, or a denominator of 0 that cannot be divided by, gives no reading at
    // all.
    EXPECT_FALSE(SystemCaptureEvidenceClock::milliseconds(1, std::nullopt));
    EXPECT_FALSE(SystemCaptureEvidenceClock::milliseconds(1, CaptureHostTimebase{1, 0}));
    const std::optional<double> first = SystemCaptureEvidenceClock().evidenceMonotonicMilliseconds();
    const std::optional<double> second = SystemCaptureEvidenceClock().evidenceMonotonicMilliseconds();
    // Must stop the test on failure, because the next line dereferences both optionals.
    ASSERT_TRUE(first && second);
    // Two readings taken close together may be equal, so the clock must not go back but need not
    // advance.
    EXPECT_GE(*second, *first);
}

}  // namespace
}  // namespace CaptureClientCore
