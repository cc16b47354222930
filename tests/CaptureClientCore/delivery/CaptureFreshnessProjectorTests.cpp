/*
 * Checks how a set of flags and two optional ages is reduced to one freshness code and one age.
 * Inputs clamp negative ages when constructed; the projector then applies its rules in a fixed
 * order, and the first match gives the code. The reported age is the larger of the two ages
 * whichever rule matched, or 0 when neither is present. The projector is given no clock, so its
 * results carry no transition or recovery times.
 */
#include "CaptureClientCore/delivery/CaptureFreshnessProjector.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace CaptureClientCore {
namespace {

using Code = CaptureFreshnessCode;

// Both limits are inclusive: an age of 5000 is still live and 5001 is degraded. The accepted limit
// works alike, with 30001 giving repairing.
constexpr int64_t kLiveLimit = 5'000;
constexpr int64_t kAcceptedLimit = 30'000;

CaptureFreshnessProjector projector() {
    // The result of make is dereferenced at once, so these values must stay a combination that
    // make accepts.
    return CaptureFreshnessProjector(*CaptureLiveTransportPolicy::make(
        1'000, kLiveLimit, kAcceptedLimit, CaptureOldAudioDisposition::deferForRepair,
        CaptureAmbiguousConsumptionDisposition::discardWithGap));
}

// Cases fill this by position, so the member order must stay in step with the brace lists below,
// for example {false, false, true, true, false} for repairing plus degraded.
struct Flags {
    bool nativeStalled = false;
    bool transportStalled = false;
    bool repairing = false;
    bool degraded = false;
    bool terminal = false;
};

CaptureFreshnessInput input(std::optional<int64_t> liveHead, std::optional<int64_t> acceptedNotDurable,
                            Flags flags = {}) {
    return CaptureFreshnessInput(liveHead, acceptedNotDurable, flags.nativeStalled, flags.transportStalled,
                                 flags.repairing, flags.degraded, flags.terminal);
}

TEST(CaptureFreshnessProjectorTests, InputStoresNegativeAgesAsZeroAndKeepsAbsentOnes) {
    struct Case {
        std::optional<int64_t> given;
        std::optional<int64_t> stored;
    };
    // INT64_MIN is included because negating it would overflow; the clamp has to compare instead.
    // An absent age stays absent rather than turning into 0.
    const std::vector<Case> cases = {{std::nullopt, std::nullopt}, {-50, 0}, {INT64_MIN, 0}, {0, 0}, {1, 1},
                                     {INT64_MAX, INT64_MAX}};
    for (const auto& c : cases) {
        EXPECT_EQ(input(c.given, std::nullopt).liveHeadAgeMilliseconds, c.stored);
        EXPECT_EQ(input(std::nullopt, c.given).acceptedNotDurableAgeMilliseconds, c.stored);
    }
    // Alternating values mean that swapping two neighbouring constructor arguments would fail a
    // check below.
    const CaptureFreshnessInput flagged(1, 2, true, false, true, false, true);
    EXPECT_TRUE(flagged.nativeStalled);
    EXPECT_FALSE(flagged.transportStalled);
    EXPECT_TRUE(flagged.repairing);
    EXPECT_FALSE(flagged.degraded);
    EXPECT_TRUE(flagged.terminal);
}

TEST(CaptureFreshnessProjectorTests, RulesInOrder) {
    struct Case {
        const char* name;
        CaptureFreshnessInput input;
        Code code;
        int64_t age;
    };
    const Flags all{true, true, true, true, true};
    // The order proved here is terminal, native stall, transport stall, repairing, degraded, live.
    // Each flag case also sets the weaker flags, so a changed order shows up. An age over its
    // limit acts like the matching flag: with a live head of 5001 and an accepted age of 30001,
    // repairing wins and the age is 30001.
    const std::vector<Case> cases = {
        {"terminal beats every other flag and any age", input(900'000, 900'000, all), Code::terminal, 900'000},
        {"native stall beats transport stall", input(1, 2, {true, true, true, true, false}), Code::nativeStalled, 2},
        {"transport stall beats repairing", input(std::nullopt, std::nullopt, {false, true, true, true, false}),
         Code::transportStalled, 0},
        {"repairing flag beats degraded", input(std::nullopt, std::nullopt, {false, false, true, true, false}),
         Code::repairing, 0},
        {"accepted-not-durable over its limit beats degraded",
         input(std::nullopt, kAcceptedLimit + 1, {false, false, false, true, false}), Code::repairing,
         kAcceptedLimit + 1},
        {"accepted-not-durable at its limit", input(std::nullopt, kAcceptedLimit), Code::live, kAcceptedLimit},
        {"degraded flag", input(std::nullopt, std::nullopt, {false, false, false, true, false}), Code::degraded, 0},
        {"live head at its limit", input(kLiveLimit, std::nullopt), Code::live, kLiveLimit},
        {"live head one millisecond over", input(kLiveLimit + 1, std::nullopt), Code::degraded, kLiveLimit + 1},
        {"live head over and accepted over: repairing first", input(kLiveLimit + 1, kAcceptedLimit + 1),
         Code::repairing, kAcceptedLimit + 1},
        {"no flags, no ages", input(std::nullopt, std::nullopt), Code::live, 0},
        {"age is the larger of both", input(300, 1'200), Code::live, 1'200},
        {"age is the larger of both, live head larger", input(4'000, 1'200), Code::live, 4'000},
        {"negative live head becomes 0", input(-50, std::nullopt), Code::live, 0},
        {"degraded keeps the larger age", input(300, 1'200, {false, false, false, true, false}), Code::degraded,
         1'200},
    };
    for (const auto& c : cases) {
        const CaptureFreshnessProjection projection = projector().project(c.input);
        EXPECT_EQ(projection, CaptureFreshnessProjection(c.code, c.age)) << c.name;
        // Equality above already covers these stamps; checking them separately makes the message
        // point at the stamp.
        EXPECT_FALSE(projection.transitionedAtMs) << c.name;
        EXPECT_FALSE(projection.recoveredAtMs) << c.name;
    }
}

TEST(CaptureFreshnessProjectorTests, NegativeAgesSetDirectlyStillProjectSafely) {
    // Fields written after construction bypass the clamp; the projector
    // still never answers a negative age.
    CaptureFreshnessInput raw;
    // Two negative ages have a larger value of -10, so the projector needs its own floor of 0 and
    // cannot rely on the constructor.
    raw.liveHeadAgeMilliseconds = -10;
    raw.acceptedNotDurableAgeMilliseconds = -20;
    EXPECT_EQ(projector().project(raw), CaptureFreshnessProjection(Code::live, 0));
}

TEST(CaptureFreshnessProjectorTests, OnlyTheTwoAgeLimitsOfThePolicyMatter) {
    // One millisecond over the live limit gives degraded, a result that depends on a limit and
    // would change if another policy value were used in its place.
    const CaptureFreshnessInput probe = input(kLiveLimit + 1, std::nullopt);
    // The deadlines lie on both sides of the 1000 used by projector(), and the ambiguous
    // disposition below differs from it too.
    for (int64_t deadline : {int64_t{1}, int64_t{1'000'000}}) {
        for (auto old : {CaptureOldAudioDisposition::deferForRepair, CaptureOldAudioDisposition::discardWithGap}) {
            CaptureFreshnessProjector other(*CaptureLiveTransportPolicy::make(
                deadline, kLiveLimit, kAcceptedLimit, old, CaptureAmbiguousConsumptionDisposition::deferForRepair));
            EXPECT_EQ(other.project(probe), projector().project(probe));
        }
    }
}

}  // namespace
}  // namespace CaptureClientCore
