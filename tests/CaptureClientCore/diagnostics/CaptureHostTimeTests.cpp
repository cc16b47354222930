/*
 * Checks the conversion of host clock ticks to nanoseconds, and the live clock readings beside it.
 * A table of ticks and ratios runs through CaptureHostTime::nanoseconds, and each result is
 * compared with an expected value and with a 128-bit reference computation. The remaining tests
 * cover an absent or zero-denominator ratio, the system ratio, and two clocks whose readings are
 * bracketed between direct clock_gettime calls.
 */
#include "CaptureClientCore/diagnostics/CaptureHostTime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace {

using CaptureCapability::CaptureHostTime;
using CaptureCapability::CaptureHostTimebase;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ticks × numerator ÷ denominator, exactly, saturated at the 64-bit range.
uint64_t exactConversion(uint64_t ticks, CaptureHostTimebase timebase) {
    // A 64-bit count times a numerator of at most 64 bits stays below 2^128, so the product is
    // exact. The division has to come second: 2 ticks at 125/3 give 250 / 3 = 83, while dividing
    // first would give 0.
    const unsigned __int128 product = static_cast<unsigned __int128>(ticks) * timebase.numerator;
    const unsigned __int128 result = product / timebase.denominator;
    return result > kMax ? kMax : static_cast<uint64_t>(result);
}

uint64_t readNanoseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

struct ConversionCase {
    uint64_t ticks;
    CaptureHostTimebase timebase;
    uint64_t expected;
};

class CaptureHostTimeConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(CaptureHostTimeConversionTest, ConvertsWithoutOverflow) {
    const ConversionCase& c = GetParam();
    EXPECT_EQ(CaptureHostTime::nanoseconds(c.ticks, c.timebase), c.expected);
    // The literals catch a mistake that the reference might share. Rows whose expected value is
    // itself exactConversion() get the same check twice.
    EXPECT_EQ(CaptureHostTime::nanoseconds(c.ticks, c.timebase), exactConversion(c.ticks, c.timebase));
}

INSTANTIATE_TEST_SUITE_P(
    Timebases, CaptureHostTimeConversionTest,
    testing::Values(
        // Apple silicon's 125/3: 24 MHz ticks.
        ConversionCase{0, {125, 3}, 0},
        ConversionCase{1, {125, 3}, 41},
        ConversionCase{2, {125, 3}, 83},
        ConversionCase{3, {125, 3}, 125},
        ConversionCase{24'000'000, {125, 3}, 1'000'000'000},
        // ticks × 125 would overflow 64 bits here, the result does not.
        ConversionCase{kMax / 125 + 1000, {125, 3}, exactConversion(kMax / 125 + 1000, {125, 3})},
        ConversionCase{kMax / 2, {125, 3}, exactConversion(kMax / 2, {125, 3})},
        // A slower-than-nanosecond counter whose result fits only just.
        ConversionCase{kMax, {1, 3}, kMax / 3},
        ConversionCase{kMax - 1, {2, 3}, exactConversion(kMax - 1, {2, 3})},
        // Largest uint32 ratio parts: the remainder product still fits.
        ConversionCase{kMax, {0xFFFFFFFFu, 0xFFFFFFFFu}, kMax},
        ConversionCase{kMax - 7, {0xFFFFFFFEu, 0xFFFFFFFFu}, exactConversion(kMax - 7, {0xFFFFFFFEu, 0xFFFFFFFFu})},
        // Identity and zero numerator.
        ConversionCase{123'456'789'012ULL, {1, 1}, 123'456'789'012ULL},
        ConversionCase{kMax, {1, 1}, kMax},
        ConversionCase{987'654'321ULL, {0, 7}, 0},
        // Results past 64 bits saturate instead of wrapping.
        ConversionCase{kMax, {125, 3}, kMax},
        ConversionCase{kMax / 3, {4, 1}, kMax}));

// An absent ratio and 125/0 both hand the count back as it is. The zero denominator cannot join
// the table above, because exactConversion() would divide by it.
TEST(CaptureHostTimeTest, ReturnsTicksUnchangedWithoutUsableTimebase) {
    for (uint64_t ticks : {uint64_t{0}, uint64_t{17}, kMax}) {
        EXPECT_EQ(CaptureHostTime::nanoseconds(ticks, std::nullopt), ticks);
        EXPECT_EQ(CaptureHostTime::nanoseconds(ticks, CaptureHostTimebase{125, 0}), ticks);
    }
}

TEST(CaptureHostTimeTest, SystemTimebaseCountsNanoseconds) {
    // ASSERT ends the test on another ratio, since the unchanged count expected next rests on 1/1.
    ASSERT_EQ(CaptureHostTime::systemTimebase(), (CaptureHostTimebase{1, 1}));
    EXPECT_EQ(CaptureHostTime::nanoseconds(uint64_t{5'000'000'123}), 5'000'000'123ULL);
}

TEST(CaptureHostTimeTest, NowIsTheMonotonicClock) {
    const uint64_t before = readNanoseconds(CLOCK_MONOTONIC);
    const uint64_t now = CaptureHostTime::nowNanoseconds();
    const uint64_t after = readNanoseconds(CLOCK_MONOTONIC);
    // Successive readings may be equal, so both bounds are inclusive.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(CaptureHostTimeTest, ContinuousTicksAreTheBootClock) {
    // On Linux CLOCK_BOOTTIME also counts time spent suspended and CLOCK_MONOTONIC does not, so
    // the two drift apart after a suspend.
    const uint64_t before = readNanoseconds(CLOCK_BOOTTIME);
    const uint64_t ticks = CaptureHostTime::machContinuousTime();
    const uint64_t after = readNanoseconds(CLOCK_BOOTTIME);
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, after);
}

}  // namespace
