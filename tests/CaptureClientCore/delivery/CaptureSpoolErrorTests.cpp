/*
 * Fixes how spool errors appear to other code: numeric code, name, domain, diagnostic text,
 * equality, hashing and catching through the common error base. The table in the first test and
 * CaptureSpoolError::allCases must agree position by position, so adding or moving a case means
 * updating both. The last test covers a separate enum, CaptureUnsavedAudioState, whose strings
 * equal its enumerator names in both directions.
 */
#include "CaptureClientCore/model/CaptureSpoolError.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/delivery/CaptureUnsavedAudioState.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using Case = CaptureSpoolError::Case;

TEST(CaptureSpoolErrorTests, CasesInDeclarationOrderWithTheirNames) {
    struct Row {
        CaptureSpoolError error;
        int64_t code;
        const char* name;
    };
    const std::vector<Row> rows = {
        {CaptureSpoolError::keyUnavailable(), 0, "keyUnavailable"},
        {CaptureSpoolError::corrupt(), 1, "corrupt"},
        {CaptureSpoolError::capacityExceeded(), 2, "capacityExceeded"},
        {CaptureSpoolError::diskFull(), 3, "diskFull"},
        {CaptureSpoolError::storageUnavailable(), 4, "storageUnavailable"},
        {CaptureSpoolError::invalidRecord(), 5, "invalidRecord"},
        {CaptureSpoolError::sequenceGap(), 6, "sequenceGap"},
        {CaptureSpoolError::eventConflict(), 7, "eventConflict"},
    };
    // Fatal, because the loop uses the row number to index allCases and would read past the end of
    // a shorter one. It also catches a new case that has no row yet.
    ASSERT_EQ(rows.size(), CaptureSpoolError::allCases.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row.error.code(), row.code) << row.name;
        EXPECT_EQ(row.error.errorCase(), CaptureSpoolError::allCases[i]) << row.name;
        EXPECT_STREQ(row.error.what(), row.name);
        EXPECT_EQ(CaptureSpoolError::caseName(row.error.errorCase()), row.name);
        EXPECT_EQ(row.error.qualifiedTypeName(), "CaptureClientCore.CaptureSpoolError");
        EXPECT_EQ(row.error.domain(), "CaptureClientCore.CaptureSpoolError");
        // The text holds the domain and the number but not the case name, so renumbering a case
        // changes it: diskFull reads as code=3.
        EXPECT_EQ(CaptureDiagnostics::code(row.error),
                  "domain=CaptureClientCore.CaptureSpoolError code=" + std::to_string(row.code));
    }
}

TEST(CaptureSpoolErrorTests, EqualityAndHashingByCase) {
    std::unordered_set<CaptureSpoolError> seen;
    for (Case errorCase : CaptureSpoolError::allCases) {
        EXPECT_EQ(CaptureSpoolError(errorCase), CaptureSpoolError(errorCase));
        // The first insert succeeds only if no earlier case compares equal. The second uses a
        // separately built object and must find the first, which needs equal errors to have equal
        // hashes.
        EXPECT_TRUE(seen.insert(CaptureSpoolError(errorCase)).second);
        EXPECT_FALSE(seen.insert(CaptureSpoolError(errorCase)).second);
    }
    EXPECT_NE(CaptureSpoolError::corrupt(), CaptureSpoolError::diskFull());
    EXPECT_EQ(seen.size(), 8u);
}

TEST(CaptureSpoolErrorTests, CaughtAsTheCommonErrorBase) {
    try {
        throw CaptureSpoolError::sequenceGap();
    } catch (const CaptureFoundation::CaptureError& error) {
        EXPECT_EQ(error.code(), 6);
        // The catch by reference keeps the thrown object whole, so the cast can recover its
        // concrete type; a catch by value would slice it down to the base. The assertion after it
        // is fatal because the pointer is then dereferenced.
        const auto* spoolError = dynamic_cast<const CaptureSpoolError*>(&error);
        ASSERT_NE(spoolError, nullptr);
        EXPECT_TRUE(spoolError->is(Case::sequenceGap));
    }
}

TEST(CaptureSpoolErrorTests, UnsavedAudioStateStringsAreCaseNamesExactly) {
    using State = CaptureUnsavedAudioState;
    const std::pair<State, const char*> table[] = {
        {State::none, "none"}, {State::present, "present"}, {State::unknown, "unknown"}};
    for (const auto& [state, text] : table) {
        EXPECT_EQ(toString(state), text);
        // The null pointer carries no value; its type, State*, tells fromString which enum is
        // wanted.
        EXPECT_EQ(fromString(text, static_cast<State*>(nullptr)), state);
        EXPECT_EQ(CaptureFoundation::json::encodeValue(state), text);
    }
    // Letter case matters, and an unfamiliar string does not fall back to State::unknown.
    // fromString reports this with an empty result, whereas JSON decoding throws.
    for (const char* bad : {"None", "PRESENT", "", "absent"}) {
        EXPECT_FALSE(fromString(bad, static_cast<State*>(nullptr))) << bad;
        EXPECT_THROW(CaptureFoundation::json::decode<State>(CaptureFoundation::JsonValue(bad)),
                     CaptureFoundation::JsonDecodingError);
    }
}

}  // namespace
}  // namespace CaptureClientCore
