#pragma once

// Integer arithmetic without undefined behaviour, for values that come from
// outside (the gateway, files, the browser) or that may reach the limits of
// their type.
//
// checked*:    the exact result, or nothing when it does not fit the type
//              (and for division by zero).
// saturating*: the exact result, or the nearest limit of the type.
// clamp / checkedCast / saturatingCast: range conversions between integer
//              types and from floating point.
//
// All take two operands of one integer type (int64_t, uint64_t, ...); the
// second operand converts to the type of the first, so `checkedAdd(x, 1)`
// works for either signedness.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace CaptureFoundation {

template <class T>
concept CheckedInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;

namespace checked_detail {
// 2^digits of the integer type: the first value past its maximum; exact in a double.
template <class T>
constexpr double pastHighest() {
    double value = 1.0;
    for (int i = 0; i < std::numeric_limits<T>::digits; ++i) value *= 2.0;
    return value;
}
}  // namespace checked_detail

template <CheckedInteger T>
constexpr std::optional<T> checkedAdd(T a, std::type_identity_t<T> b) {
    T result{};
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}

template <CheckedInteger T>
constexpr std::optional<T> checkedSub(T a, std::type_identity_t<T> b) {
    T result{};
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}

template <CheckedInteger T>
constexpr std::optional<T> checkedMul(T a, std::type_identity_t<T> b) {
    T result{};
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

// Truncating division (as `/`); nothing for a zero divisor and for
// min / -1.
template <CheckedInteger T>
constexpr std::optional<T> checkedDiv(T a, std::type_identity_t<T> b) {
    if (b == 0) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == -1) return std::nullopt;
    }
    return static_cast<T>(a / b);
}

template <CheckedInteger T>
constexpr T saturatingAdd(T a, std::type_identity_t<T> b) {
    T result{};
    if (!__builtin_add_overflow(a, b, &result)) return result;
    // Overflow of a + b goes the way of b (for unsigned: always up).
    if constexpr (std::is_signed_v<T>) {
        return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return std::numeric_limits<T>::max();
    }
}

template <CheckedInteger T>
constexpr T saturatingSub(T a, std::type_identity_t<T> b) {
    T result{};
    if (!__builtin_sub_overflow(a, b, &result)) return result;
    if constexpr (std::is_signed_v<T>) {
        return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return T{0};
    }
}

template <CheckedInteger T>
constexpr T saturatingMul(T a, std::type_identity_t<T> b) {
    T result{};
    if (!__builtin_mul_overflow(a, b, &result)) return result;
    if constexpr (std::is_signed_v<T>) {
        // The exact product is positive when the signs agree.
        return ((a < 0) == (b < 0)) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return std::numeric_limits<T>::max();
    }
}

// value limited to [low, high]; low > high gives low (never undefined).
template <class T>
    requires std::totally_ordered<T>
constexpr T clamp(T value, std::type_identity_t<T> low, std::type_identity_t<T> high) {
    if (value < low) return low;
    if (high < low) return low;
    if (high < value) return high;
    return value;
}

// The same value in another integer type, or nothing when out of its range.
template <CheckedInteger To, CheckedInteger From>
constexpr std::optional<To> checkedCast(From value) {
    if (!std::in_range<To>(value)) return std::nullopt;
    return static_cast<To>(value);
}

// The value in another integer type, limited to that type's range.
template <CheckedInteger To, CheckedInteger From>
constexpr To saturatingCast(From value) {
    if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

// A floating-point value that is exactly an integer of type To (1.0 -> 1),
// or nothing (fractions, NaN, infinities, out of range).
template <CheckedInteger To>
std::optional<To> checkedIntegral(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    // Compare against 2^digits, which doubles hold exactly, so that the
    // bound itself is never rounded into range.
    constexpr double pastHighest = checked_detail::pastHighest<To>();
    constexpr double lowest = std::is_signed_v<To> ? -pastHighest : 0.0;
    if (value < lowest || value >= pastHighest) return std::nullopt;
    return static_cast<To>(value);
}

// A floating-point value truncated toward zero and limited to To's range;
// NaN gives 0.
template <CheckedInteger To>
To saturatingIntegral(double value) {
    if (std::isnan(value)) return To{0};
    constexpr double pastHighest = checked_detail::pastHighest<To>();
    constexpr double lowest = std::is_signed_v<To> ? -pastHighest : 0.0;
    if (value >= pastHighest) return std::numeric_limits<To>::max();
    if (value <= lowest) return std::numeric_limits<To>::min();
    return static_cast<To>(std::trunc(value));
}

}  // namespace CaptureFoundation
