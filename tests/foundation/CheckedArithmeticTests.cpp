/*
 * Exercises integer arithmetic, division, clamping, casts and double-to-integer conversion at the
 * edges of their types. The checked functions give std::nullopt when the exact answer does not
 * fit, while the saturating ones settle on the nearest limit. Arithmetic and the conversions to
 * int64_t are driven by tables: a row holds the input and both expected answers, and one test body
 * runs it through both forms.
 */
#include "foundation/CheckedArithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace CaptureFoundation {
namespace {

// The signed range is lopsided: kMin is -kMax - 1, so negating kMin overflows, which 0 - kMin,
// kMin * -1 and kMin / -1 rely on below.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

enum class Op { add, sub, mul };

// `checked` is std::nullopt when the true result lies outside int64_t, and `saturated` is then the
// limit on that side; otherwise both hold the same number.
struct SignedCase {
    Op op;
    int64_t a;
    int64_t b;
    std::optional<int64_t> checked;
    int64_t saturated;
};

class SignedArithmeticTest : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedArithmeticTest, AtTheLimits) {
    const auto& c = GetParam();
    switch (c.op) {
        case Op::add:
            EXPECT_EQ(checkedAdd(c.a, c.b), c.checked);
            EXPECT_EQ(saturatingAdd(c.a, c.b), c.saturated);
            break;
        case Op::sub:
            EXPECT_EQ(checkedSub(c.a, c.b), c.checked);
            EXPECT_EQ(saturatingSub(c.a, c.b), c.saturated);
            break;
        case Op::mul:
            EXPECT_EQ(checkedMul(c.a, c.b), c.checked);
            EXPECT_EQ(saturatingMul(c.a, c.b), c.saturated);
            break;
    }
}

// 3037000499 squared is 9223372030926249001 and fits; 3037000500 squared is 9223372037000250000,
// past kMax. Likewise -1 - kMin is exactly kMax, while 0 - kMin is one too many. In products the
// signs choose the limit: kMax * -2 saturates to kMin, kMin * -1 to kMax.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedArithmeticTest,
    ::testing::Values(SignedCase{Op::add, 2, 3, 5, 5}, SignedCase{Op::add, kMax, 0, kMax, kMax},
                      SignedCase{Op::add, kMax, 1, std::nullopt, kMax}, SignedCase{Op::add, kMax - 1, 1, kMax, kMax},
                      SignedCase{Op::add, kMin, -1, std::nullopt, kMin}, SignedCase{Op::add, kMin, kMax, -1, -1},
                      SignedCase{Op::add, kMax, kMax, std::nullopt, kMax},
                      SignedCase{Op::add, kMin, kMin, std::nullopt, kMin},
                      SignedCase{Op::sub, 0, kMin, std::nullopt, kMax}, SignedCase{Op::sub, -1, kMin, kMax, kMax},
                      SignedCase{Op::sub, kMin, 1, std::nullopt, kMin}, SignedCase{Op::sub, kMax, -1, std::nullopt, kMax},
                      SignedCase{Op::sub, 5, 7, -2, -2}, SignedCase{Op::mul, kMax, 1, kMax, kMax},
                      SignedCase{Op::mul, kMax, 2, std::nullopt, kMax}, SignedCase{Op::mul, kMin, -1, std::nullopt, kMax},
                      SignedCase{Op::mul, kMin, 1, kMin, kMin}, SignedCase{Op::mul, kMax, -2, std::nullopt, kMin},
                      SignedCase{Op::mul, -kMax, 2, std::nullopt, kMin}, SignedCase{Op::mul, 3037000499, 3037000499,
                                                                                     9223372030926249001, 9223372030926249001},
                      SignedCase{Op::mul, 3037000500, 3037000500, std::nullopt, kMax},
                      SignedCase{Op::mul, 0, kMin, 0, 0}));

struct UnsignedCase {
    Op op;
    uint64_t a;
    uint64_t b;
    std::optional<uint64_t> checked;
    uint64_t saturated;
};

class UnsignedArithmeticTest : public ::testing::TestWithParam<UnsignedCase> {};

TEST_P(UnsignedArithmeticTest, AtTheLimits) {
    const auto& c = GetParam();
    switch (c.op) {
        case Op::add:
            EXPECT_EQ(checkedAdd(c.a, c.b), c.checked);
            EXPECT_EQ(saturatingAdd(c.a, c.b), c.saturated);
            break;
        case Op::sub:
            EXPECT_EQ(checkedSub(c.a, c.b), c.checked);
            EXPECT_EQ(saturatingSub(c.a, c.b), c.saturated);
            break;
        case Op::mul:
            EXPECT_EQ(checkedMul(c.a, c.b), c.checked);
            EXPECT_EQ(saturatingMul(c.a, c.b), c.saturated);
            break;
    }
}

// 2^32 * 2^32 is 2^64, which wraps to 0 in plain uint64_t arithmetic. Next to the 0 * kUMax row it
// shows that an overflow and a true zero are told apart.
INSTANTIATE_TEST_SUITE_P(Cases, UnsignedArithmeticTest,
                         ::testing::Values(UnsignedCase{Op::add, kUMax, 0, kUMax, kUMax},
                                           UnsignedCase{Op::add, kUMax, 1, std::nullopt, kUMax},
                                           UnsignedCase{Op::sub, 0, 1, std::nullopt, 0}, UnsignedCase{Op::sub, 5, 5, 0, 0},
                                           UnsignedCase{Op::mul, kUMax, 1, kUMax, kUMax},
                                           UnsignedCase{Op::mul, uint64_t{1} << 32, uint64_t{1} << 32, std::nullopt, kUMax},
                                           UnsignedCase{Op::mul, 0, kUMax, 0, 0}));

// A bare literal is an int, so these calls mix types and the first operand's range decides: 10 -
// 11 fails because uint64_t has no -1. The static_assert also requires checkedAdd to stay
// constexpr.
TEST(CheckedArithmetic, MixedLiteralOperandsTakeTheFirstType) {
    const int64_t sequence = kMax;
    EXPECT_EQ(checkedAdd(sequence, 1), std::nullopt);
    const uint64_t nanos = 10;
    EXPECT_EQ(checkedSub(nanos, 11), std::nullopt);
    static_assert(checkedAdd(int64_t{40}, 2) == 42);
}

// Quotients round toward zero, so -7 / 2 is -3, not -4. Division by zero and kMin / -1 (2^63, one
// past kMax) are undefined for the built-in operator and must be caught before dividing.
TEST(CheckedArithmetic, Division) {
    EXPECT_EQ(checkedDiv(int64_t{7}, 2), 3);
    EXPECT_EQ(checkedDiv(int64_t{-7}, 2), -3);
    EXPECT_EQ(checkedDiv(int64_t{7}, 0), std::nullopt);
    EXPECT_EQ(checkedDiv(kMin, -1), std::nullopt);
    EXPECT_EQ(checkedDiv(kMin, 1), kMin);
    EXPECT_EQ(checkedDiv(kUMax, uint64_t{0}), std::nullopt);
}

// With the inverted bounds 5 is both below the low bound 10 and above the high bound 0, so the
// result depends on which bound takes precedence; std::clamp leaves that case undefined.
TEST(CheckedArithmetic, Clamp) {
    EXPECT_EQ(clamp(int64_t{5}, 0, 10), 5);
    EXPECT_EQ(clamp(int64_t{-5}, 0, 10), 0);
    EXPECT_EQ(clamp(int64_t{50}, 0, 10), 10);
    EXPECT_EQ(clamp(kMin, kMin, kMax), kMin);
    EXPECT_EQ(clamp(int64_t{5}, 10, 0), 10);  // inverted bounds: the low one
    EXPECT_EQ(clamp(0.5, 0.0, 1.0), 0.5);
    EXPECT_EQ(clamp(1.5, 0.0, 1.0), 1.0);
}

// Casts go by value, not by bit pattern: kUMax must not turn into -1 as int64_t. For int32_t, 2^31
// is one past the maximum, while -2^31 is exactly the minimum and passes.
TEST(CheckedArithmetic, IntegerConversions) {
    EXPECT_EQ(checkedCast<int64_t>(kUMax), std::nullopt);
    EXPECT_EQ(checkedCast<int64_t>(static_cast<uint64_t>(kMax)), kMax);
    EXPECT_EQ(checkedCast<uint64_t>(int64_t{-1}), std::nullopt);
    EXPECT_EQ(checkedCast<int32_t>(int64_t{1} << 31), std::nullopt);
    EXPECT_EQ(checkedCast<int32_t>(-(int64_t{1} << 31)), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturatingCast<int64_t>(kUMax), kMax);
    EXPECT_EQ(saturatingCast<uint64_t>(kMin), 0u);
    EXPECT_EQ(saturatingCast<uint8_t>(int64_t{300}), 255);
    EXPECT_EQ(saturatingCast<int8_t>(int64_t{-300}), -128);
}

// `exact` holds a number when the double is whole and in range. `saturated` drops the fraction
// toward zero, so -1.9 gives -1, and is 0 for NaN.
struct FloatCase {
    double value;
    std::optional<int64_t> exact;
    int64_t saturated;
};

class FloatConversionTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatConversionTest, ToInt64) {
    const auto& c = GetParam();
    EXPECT_EQ(checkedIntegral<int64_t>(c.value), c.exact) << c.value;
    EXPECT_EQ(saturatingIntegral<int64_t>(c.value), c.saturated) << c.value;
}

// 9223372036854775808.0 is 2^63. A double cannot hold kMax, and converting kMax to double rounds
// up to 2^63, so a bound check written as value <= kMax would let this row through. The lower
// limit, -2^63, is exact in a double and converts.
INSTANTIATE_TEST_SUITE_P(Cases, FloatConversionTest,
                         ::testing::Values(FloatCase{1.0, 1, 1}, FloatCase{-2.0, -2, -2}, FloatCase{1.9, std::nullopt, 1},
                                           FloatCase{-1.9, std::nullopt, -1},
                                           FloatCase{9223372036854775808.0, std::nullopt, kMax},
                                           FloatCase{-9223372036854775808.0, kMin, kMin},
                                           FloatCase{-1e300, std::nullopt, kMin},
                                           FloatCase{std::numeric_limits<double>::infinity(), std::nullopt, kMax},
                                           FloatCase{-std::numeric_limits<double>::infinity(), std::nullopt, kMin},
                                           FloatCase{std::nan(""), std::nullopt, 0}));

TEST(CheckedArithmetic, FloatToUnsigned) {
    EXPECT_EQ(checkedIntegral<uint64_t>(-1.0), std::nullopt);
    EXPECT_EQ(checkedIntegral<uint64_t>(18446744073709551616.0), std::nullopt);
    EXPECT_EQ(saturatingIntegral<uint64_t>(-5.0), 0u);
    EXPECT_EQ(saturatingIntegral<uint64_t>(1e30), kUMax);
    EXPECT_EQ(checkedIntegral<int32_t>(2147483648.0), std::nullopt);
    EXPECT_EQ(checkedIntegral<int32_t>(-2147483648.0), std::numeric_limits<int32_t>::min());
}

}  // namespace
}  // namespace CaptureFoundation
