/*
 * Exercises the path that turns browser capture timestamps into host time and decides whether a
 * PCM frame may join the stream. A clock sample pairs host and continuous readings, a correlation
 * ties browser microseconds to those readings, and the admission object maps each frame through
 * the correlation and tracks where the next frame should begin. That chain state carries over
 * between calls, so the order of sends within a test matters. The fixture pins browser time 0 to
 * host 1000 ms, which lets every expected time be worked out by hand.
 */
#include "CaptureClientCore/sources/BrowserAudioFrameAdmission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace CaptureClientCore;
using CaptureFoundation::Uuid;
using R = BrowserAudioFrameRejection;

constexpr uint64_t kMs = 1'000'000;

TEST(BrowserAudioNativeClockSample, BracketRules) {
    // The continuous time is the midpoint of its two readings and the uncertainty is half their
    // distance, rounded up. Here 1000 + 999 / 2 = 1499, and half of 999 becomes 500, so the
    // interval still covers both ends.
    EXPECT_EQ(BrowserAudioNativeClockSample::make(5000, 1000, 1999), (BrowserAudioNativeClockSample{5000, 1499, 500}));
    // The bracket may be at most 1 ms wide: 1,001,001 - 1000 is one nanosecond over, while the
    // next line sits exactly on the limit. A bracket that ends before it begins is refused too.
    EXPECT_FALSE(BrowserAudioNativeClockSample::make(5000, 1000, 1'001'001));
    EXPECT_TRUE(BrowserAudioNativeClockSample::make(5000, 1000, 1'001'000));
    EXPECT_FALSE(BrowserAudioNativeClockSample::make(5000, 2000, 1999));
}

TEST(BrowserAudioClockCorrelation, FullAndHostOnlyConstruction) {
    // Two bare host readings give a midpoint of 11 ms and an uncertainty of 1 ms, but no
    // continuous anchor. Without that anchor sleep cannot be ruled out, which is why the last
    // check of this test fails even for a plausible sample.
    auto hostOnly = BrowserAudioClockCorrelation::make(1'000'000, 10 * kMs, 12 * kMs);
    ASSERT_TRUE(hostOnly);
    EXPECT_EQ(hostOnly->nativeTimeNanoseconds, 11 * kMs);
    EXPECT_EQ(hostOnly->uncertaintyNanoseconds, kMs);
    EXPECT_FALSE(hostOnly->nativeContinuousTimeNanoseconds);
    EXPECT_FALSE(BrowserAudioClockCorrelation::make(0, 10 * kMs, 9 * kMs));
    // The host bracket is capped at 100 ms, and this one is a single nanosecond wider.
    EXPECT_FALSE(BrowserAudioClockCorrelation::make(0, 0, 100 * kMs + 1));

    BrowserAudioNativeClockSample sent{100 * kMs, 500 * kMs, 100};
    BrowserAudioNativeClockSample received{102 * kMs, 502 * kMs, 100};
    // Both clocks are anchored at their midpoints, 101 ms and 501 ms. The host uncertainty adds
    // the two sample uncertainties to half the bracket, 200 + 1,000,000 ns, while the continuity
    // uncertainty is just the two samples' 100 + 100.
    auto full = BrowserAudioClockCorrelation::make(7'000'000, sent, received);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->nativeTimeNanoseconds, 101 * kMs);
    EXPECT_EQ(full->nativeContinuousTimeNanoseconds, 501 * kMs);
    EXPECT_EQ(full->uncertaintyNanoseconds, 200 + (2 * kMs + 1) / 2);
    EXPECT_EQ(full->nativeContinuityUncertaintyNanoseconds, 200u);
    // A sleep inside the bracket: continuous span exceeds host span beyond the uncertainties.
    BrowserAudioNativeClockSample slept{102 * kMs, 502 * kMs + 201, 100};
    EXPECT_FALSE(BrowserAudioClockCorrelation::make(7'000'000, sent, slept));

    // Same epoch means both clocks have moved equally far from the anchor: 5000 - 101 and 5400 -
    // 501 are both 4899 ms. The difference may be up to the 200 ns of continuity uncertainty, so
    // 201 ns counts as sleep.
    EXPECT_TRUE(full->hasSameSleepEpoch({5000 * kMs, 5400 * kMs, 0}));
    EXPECT_FALSE(full->hasSameSleepEpoch({5000 * kMs, 5400 * kMs + 201, 0})) << "the continuous clock ran ahead: sleep";
    EXPECT_FALSE(full->hasSameSleepEpoch({100 * kMs, 5400 * kMs, 0})) << "before the anchor";
    EXPECT_FALSE(hostOnly->hasSameSleepEpoch({5000 * kMs, 5400 * kMs, 0}));
}

TEST(BrowserAudioClockCorrelation, NativeTimeIsCheckedArithmetic) {
    // The anchor puts browser 1000 us at host 999 ns. One microsecond earlier would be -1 ns and
    // one later is 1999 ns. Each unrepresentable step must yield no value, since a wrapped
    // unsigned result would look like a valid time.
    BrowserAudioClockCorrelation c;
    c.browserTimeMicroseconds = 1000;
    c.nativeTimeNanoseconds = 999;
    EXPECT_FALSE(c.nativeTime(999)) << "below 0";
    EXPECT_EQ(c.nativeTime(1001), 1999u);
    EXPECT_FALSE(c.nativeTime(UINT64_MAX)) << "microseconds overflow nanoseconds";
    c.nativeTimeNanoseconds = UINT64_MAX - 10;
    EXPECT_FALSE(c.nativeTime(1001)) << "sum overflows";
}

class AdmissionTest : public ::testing::Test {
public:
    void SetUp() override {
        // Also called by hand to get a fresh admission for each table case; the binding is set
        // once per fixture and stays the same.
        clock.browserTimeMicroseconds = 0;
        clock.nativeTimeNanoseconds = 1000 * kMs;  // browser 0 us = host 1000 ms
        clock.uncertaintyNanoseconds = 0;
        clock.nativeContinuousTimeNanoseconds = 1000 * kMs;
        admission = *BrowserAudioFrameAdmission::make(binding, 0, clock);
    }
    // Frame `index` captured at browser time index*100 ms + offset, received at its end + late.
    BrowserAudioAdmissionResult send(uint64_t index, int64_t offsetNs = 0, uint64_t lateNs = 0, size_t bytes = 3200,
                                     std::optional<Uuid> other = std::nullopt, std::optional<uint64_t> sampleIndex = std::nullopt) {
        // The offset is signed so that a frame can be early, but index * 100 ms + offset must not
        // go below zero, because the result is cast to unsigned. Capture time is cut to whole
        // microseconds, so smaller offsets vanish.
        const int64_t startNs = static_cast<int64_t>(index * 100 * kMs) + offsetNs;
        const auto capturedUs = static_cast<uint64_t>(startNs / 1000);
        const uint64_t hostStart = 1000 * kMs + capturedUs * 1000;
        // Admission grants its clock uncertainty as slack, so this is the earliest receive time
        // that passes, giving an age of zero. lateNs is then the age itself. Passing -1 as
        // unsigned wraps the sum to one nanosecond earlier.
        const uint64_t received = hostStart + 100 * kMs - admission.clockUncertaintyNanoseconds + lateNs;
        std::vector<uint8_t> pcm(bytes, 7);
        return admission.admit(other.value_or(binding), sampleIndex.value_or(index * 1600), capturedUs, pcm, received);
    }
    static std::optional<R> rejection(const BrowserAudioAdmissionResult& r) {
        if (auto* x = std::get_if<R>(&r)) return *x;
        return std::nullopt;
    }
    Uuid binding = Uuid::random();
    BrowserAudioClockCorrelation clock;
    BrowserAudioFrameAdmission admission;
};

TEST_F(AdmissionTest, RefusalsInRuleOrder) {
    struct Case {
        std::string name;
        std::function<BrowserAudioAdmissionResult(AdmissionTest&)> send;
        std::optional<R> expected;
    };
    // Each case breaks one rule on a fresh admission, apart from the one that breaks two to show
    // that the binding is checked before the size. The huge index is the largest multiple of 1600
    // that fits, and it is accepted because a first frame may start at any aligned index.
    const std::vector<Case> cases = {
        {"3199 bytes", [](AdmissionTest& t) { return t.send(0, 0, 0, 3199); }, R::invalidFrame},
        {"3201 bytes", [](AdmissionTest& t) { return t.send(0, 0, 0, 3201); }, R::invalidFrame},
        {"empty", [](AdmissionTest& t) { return t.send(0, 0, 0, 0); }, R::invalidFrame},
        {"index 1599", [](AdmissionTest& t) { return t.send(0, 0, 0, 3200, std::nullopt, 1599); }, R::invalidFrame},
        {"other binding", [](AdmissionTest& t) { return t.send(0, 0, 0, 3200, Uuid::random()); }, R::wrongBinding},
        {"other binding and bad size", [](AdmissionTest& t) { return t.send(0, 0, 0, 1, Uuid::random()); }, R::wrongBinding},
        {"received 1 ns early", [](AdmissionTest& t) { return t.send(0, 0, static_cast<uint64_t>(-1)); }, R::future},
        {"age exactly 500 ms", [](AdmissionTest& t) { return t.send(0, 0, 500 * kMs); }, std::nullopt},
        {"age 500 ms + 1", [](AdmissionTest& t) { return t.send(0, 0, 500 * kMs + 1); }, R::stale},
        {"huge sample index", [](AdmissionTest& t) { return t.send(0, 0, 0, 3200, std::nullopt, UINT64_MAX / 1600 * 1600); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(rejection(c.send(*this)), c.expected) << c.name;
    }
}

TEST_F(AdmissionTest, FutureWhenReceivedBeforeItCouldHaveEnded) {
    // The received time underflows past the uncertainty: far future.
    std::vector<uint8_t> pcm(3200);
    // Browser 5 s maps to host 6 s, so receiving at 0 is impossible. The second call fails
    // earlier, when the microseconds no longer fit in nanoseconds.
    EXPECT_EQ(rejection(admission.admit(binding, 0, 5'000'000, pcm, 0)), R::future);
    EXPECT_EQ(rejection(admission.admit(binding, 0, UINT64_MAX, pcm, UINT64_MAX)), R::invalidTimestamp);
}

TEST_F(AdmissionTest, ChainContiguityGapsAndOrder) {
    // Frame 10 starts at host 2000 ms, so the gap is counted from the stream start at 1000 ms. The
    // chain then expects frame 11 at 2100 ms.
    auto first = send(10);
    ASSERT_FALSE(rejection(first));
    EXPECT_EQ(std::get<BrowserAudioAcceptedFrame>(first).skippedFrameCount, 10u) << "first frame at index 10";
    EXPECT_EQ(std::get<BrowserAudioAcceptedFrame>(first).gapDurationNanoseconds, 1000 * kMs);
    EXPECT_EQ(rejection(send(10)), R::outOfOrder) << "the same frame twice";
    EXPECT_EQ(rejection(send(9)), R::outOfOrder);

    // Within 100 us of the expected start, the chain advances by exactly 100 ms from its own end,
    // 2100 to 2200 ms, so jitter does not pile up. The frame still reports its measured time.
    auto late = send(11, 100'000);  // 0.1 ms late: snapped onto the chain
    ASSERT_FALSE(rejection(late));
    EXPECT_EQ(std::get<BrowserAudioAcceptedFrame>(late).gapDurationNanoseconds, 0u);
    EXPECT_EQ(std::get<BrowserAudioAcceptedFrame>(late).sourceHostTimeNanoseconds, 2100 * kMs + 100'000) << "not snapped";
    EXPECT_EQ(admission.lastAdmittedExpectedEndNanoseconds, 2200 * kMs);

    // The tolerance also holds for early frames: this one starts at 2199.9 ms and the chain moves
    // to 2300 ms. At 101 us early the next frame overlaps, and its refusal leaves index 13 free to
    // be sent again below.
    auto early = send(12, -100'000);
    ASSERT_FALSE(rejection(early));
    EXPECT_EQ(rejection(send(13, -101'000)), R::overlappingTimestamp);

    // One microsecond past the tolerance counts as a real gap, so the chain restarts at the
    // measured time, 2300 ms + 101 us, and ends 100 ms after that.
    auto gap = send(13, 101'000);
    ASSERT_FALSE(rejection(gap));
    EXPECT_EQ(std::get<BrowserAudioAcceptedFrame>(gap).gapDurationNanoseconds, 101'000u);
    EXPECT_EQ(admission.lastAdmittedExpectedEndNanoseconds, 2400 * kMs + 101'000);

    // The same 101 us offset keeps this frame in line with the shifted chain. Frames 14 and 15 are
    // the two missing ones.
    auto skipped = send(16, 101'000);
    EXPECT_EQ(std::get<BrowserAudioAcceptedFrame>(skipped).skippedFrameCount, 2u);
    EXPECT_EQ(std::get<BrowserAudioAcceptedFrame>(skipped).pcm16.size(), 3200u);

    const auto before = admission.lastAdmittedFrameIndex;
    EXPECT_EQ(rejection(send(17, 0, 0, 12)), R::invalidFrame);
    EXPECT_EQ(admission.lastAdmittedFrameIndex, before) << "a refusal changes nothing";
}

TEST_F(AdmissionTest, FenceAndRevoke) {
    ASSERT_FALSE(rejection(send(0)));
    // Frame 2 starts at 1200 ms and falls before the fence; frame 3 starts at 1300 ms and passes.
    admission.fence(1250 * kMs);
    EXPECT_EQ(rejection(send(2)), R::invalidTimestamp) << "captured before the fence";
    admission.fence(1100 * kMs);
    EXPECT_EQ(admission.streamStartHostTimeNanoseconds, 1250 * kMs) << "the fence only moves forward";
    ASSERT_FALSE(rejection(send(3)));
    admission.revoke();
    // This frame also has a wrong binding and a bad size, so the result shows that revocation is
    // tested ahead of both.
    EXPECT_EQ(rejection(send(4, 0, 0, 1, Uuid::random())), R::revoked) << "before any other check";
}

}  // namespace
