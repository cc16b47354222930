/*
 * Holds the refusal reasons to a fixed numbering from 1 to 10, with a text token for each and the
 * bare integer as JSON. One loop walks the list in order, checks number, index and token against
 * the position, and goes back from number to reason. Numbers outside the range give nullopt from
 * the lookup and a JsonDecodingError from the decoder.
 */
#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"

#include "foundation/Json.h"

#include <gtest/gtest.h>

namespace CaptureCapability {
namespace {

namespace json = CaptureFoundation::json;

TEST(EchoCancellationEvidenceRefusalTests, RawValuesTokensAndOrder) {
    const char* tokens[] = {"delay_changed",    "refused_state", "gate",          "not_cancelled",
                            "delay_unmeasured", "delay_range",   "engine_delay",  "provenance_shadow",
                            "bypass",           "other"};
    // ASSERT ends the test on a size mismatch, since the loop is bounded by the list and would
    // otherwise read past the ten tokens.
    ASSERT_EQ(allEchoCancellationEvidenceRefusals.size(), 10u);
    for (std::size_t i = 0; i < allEchoCancellationEvidenceRefusals.size(); ++i) {
        auto refusal = allEchoCancellationEvidenceRefusals[i];
        // The gate reason sits at position 2, so its raw value is 3 and its index 2. A reason
        // inserted before it would shift these numbers and fail here.
        EXPECT_EQ(rawValue(refusal), static_cast<int64_t>(i + 1));
        EXPECT_EQ(index(refusal), i);
        EXPECT_EQ(token(refusal), tokens[i]);
        EXPECT_EQ(echoCancellationEvidenceRefusal(static_cast<int64_t>(i + 1)), refusal);
    }
    EXPECT_EQ(allEchoCancellationEvidenceRefusals[8], EchoCancellationEvidenceRefusal::bypass);
    for (int64_t raw : {0, 11, -1, 100}) {
        EXPECT_EQ(echoCancellationEvidenceRefusal(raw), std::nullopt) << raw;
    }
}

TEST(EchoCancellationEvidenceRefusalTests, JsonIsTheRawInteger) {
    EXPECT_EQ(json::encodeValue(EchoCancellationEvidenceRefusal::gate), json::parse("3"));
    EXPECT_EQ(json::decode<EchoCancellationEvidenceRefusal>(json::parse("10")), EchoCancellationEvidenceRefusal::other);
    for (const char* text : {"0", "11", "\"gate\"", "3.5", "true"}) {
        EXPECT_THROW(json::decode<EchoCancellationEvidenceRefusal>(json::parse(text)), CaptureFoundation::JsonDecodingError)
            << text;
    }
}

}  // namespace
}  // namespace CaptureCapability
