/*
 * Checks the live transport policy as a value: which limits its factory accepts, when two policies
 * are equal, and how its two disposition enums are spelled in JSON. A refused limit gives an empty
 * optional from make and no exception, while a bad disposition string does throw, as
 * JsonDecodingError. The tests share no state and can run in any order.
 */
#include "CaptureClientCore/delivery/CaptureLiveTransportPolicy.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using Old = CaptureOldAudioDisposition;
using Ambiguous = CaptureAmbiguousConsumptionDisposition;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

TEST(CaptureLiveTransportPolicyTests, MakeRefusesEveryLimitThatIsNotPositive) {
    struct Case {
        const char* name;
        int64_t deadline;
        int64_t liveAge;
        int64_t acceptedAge;
        bool made;
    };
    // The bound applies to each of the three limits by itself: 1 passes, 0 and below do not.
    // INT64_MAX passes for all three, so no upper bound gets in the way. In each refused row just
    // one limit is out of range, which shows that none of them goes unchecked.
    const std::vector<Case> cases = {
        {"all positive", 1000, 5000, 30000, true},
        {"all one", 1, 1, 1, true},
        {"largest values", INT64_MAX, INT64_MAX, INT64_MAX, true},
        {"zero deadline", 0, 5000, 30000, false},
        {"zero live age", 1000, 0, 30000, false},
        {"zero accepted age", 1000, 5000, 0, false},
        {"negative accepted age", 1000, 5000, -1, false},
        {"negative deadline", -1000, 5000, 30000, false},
        {"negative live age", 1000, INT64_MIN, 30000, false},
    };
    for (const auto& c : cases) {
        auto policy = CaptureLiveTransportPolicy::make(c.deadline, c.liveAge, c.acceptedAge, Old::discardWithGap,
                                                       Ambiguous::deferForRepair);
        // Fatal, because the accessors below dereference the optional. A row that is refused as
        // expected has nothing to read and moves on to the next case.
        ASSERT_EQ(policy.has_value(), c.made) << c.name;
        if (!policy) continue;
        EXPECT_EQ(policy->acknowledgementDeadlineMilliseconds(), c.deadline) << c.name;
        EXPECT_EQ(policy->maximumLiveAgeMilliseconds(), c.liveAge) << c.name;
        EXPECT_EQ(policy->maximumAcceptedNotDurableAgeMilliseconds(), c.acceptedAge) << c.name;
        EXPECT_EQ(policy->oldAudioDisposition(), Old::discardWithGap) << c.name;
        EXPECT_EQ(policy->ambiguousConsumptionDisposition(), Ambiguous::deferForRepair) << c.name;
    }
}

TEST(CaptureLiveTransportPolicyTests, ComparesFieldByField) {
    auto base = CaptureLiveTransportPolicy::make(1000, 5000, 30000, Old::deferForRepair, Ambiguous::deferForRepair);
    // Two empty optionals would compare equal as well, so this line alone does not show that make
    // succeeded; the first test shows that these limits are accepted.
    EXPECT_EQ(base, CaptureLiveTransportPolicy::make(1000, 5000, 30000, Old::deferForRepair, Ambiguous::deferForRepair));
    // Each line from here on changes one of the five arguments and keeps the rest as in base, so
    // an equality that skips a field fails on that field's line.
    EXPECT_NE(base, CaptureLiveTransportPolicy::make(1001, 5000, 30000, Old::deferForRepair, Ambiguous::deferForRepair));
    EXPECT_NE(base, CaptureLiveTransportPolicy::make(1000, 5001, 30000, Old::deferForRepair, Ambiguous::deferForRepair));
    EXPECT_NE(base, CaptureLiveTransportPolicy::make(1000, 5000, 30001, Old::deferForRepair, Ambiguous::deferForRepair));
    EXPECT_NE(base, CaptureLiveTransportPolicy::make(1000, 5000, 30000, Old::discardWithGap, Ambiguous::deferForRepair));
    EXPECT_NE(base, CaptureLiveTransportPolicy::make(1000, 5000, 30000, Old::deferForRepair, Ambiguous::discardWithGap));
}

TEST(CaptureLiveTransportPolicyTests, DispositionWireStrings) {
    const std::pair<Old, const char*> oldTable[] = {{Old::deferForRepair, "defer_for_repair"},
                                                    {Old::discardWithGap, "discard_with_gap"}};
    for (const auto& [value, text] : oldTable) {
        EXPECT_EQ(json::encodeValue(value), text);
        EXPECT_EQ(json::decode<Old>(JsonValue(text)), value);
    }
    const std::pair<Ambiguous, const char*> ambiguousTable[] = {{Ambiguous::deferForRepair, "defer_for_repair"},
                                                                {Ambiguous::discardWithGap, "discard_with_gap"}};
    for (const auto& [value, text] : ambiguousTable) {
        EXPECT_EQ(json::encodeValue(value), text);
        EXPECT_EQ(json::decode<Ambiguous>(JsonValue(text)), value);
    }
    // Matching is exact: the C++ enumerator names, another letter case, a mere prefix and the
    // empty string are all refused, with no fallback to a default.
    for (const char* bad : {"deferForRepair", "discardWithGap", "DEFER_FOR_REPAIR", "discard", ""}) {
        EXPECT_THROW(json::decode<Old>(JsonValue(bad)), JsonDecodingError) << bad;
        EXPECT_THROW(json::decode<Ambiguous>(JsonValue(bad)), JsonDecodingError) << bad;
    }
    // A JSON number is refused too, even where it could pass for an enumerator's underlying value.
    EXPECT_THROW(json::decode<Old>(JsonValue(1)), JsonDecodingError);
}

}  // namespace
}  // namespace CaptureClientCore
