#pragma once

// 128-bit universally unique identifiers (RFC 4122 / 9562).
//
// Text form: 36 characters, lower-case hex in groups 8-4-4-4-12 separated
// by "-" ("0f8c1c6e-3b5a-4d6e-9b1f-2a3c4d5e6f70"). Parsing is strict: the
// exact length, the hyphens at offsets 8, 13, 18 and 23, hex digits
// elsewhere, no braces, no "urn:uuid:"; upper-case digits only when the
// caller asks for them.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CaptureFoundation {

struct Uuid {
    std::array<uint8_t, 16> bytes{};

    // A random (version 4, RFC variant) identifier from the secure generator.
    static Uuid random();

    // The identifier written in `text`, or nothing. With acceptUpperCase,
    // A-F are accepted as well as a-f (and mixed).
    static std::optional<Uuid> parse(std::string_view text, bool acceptUpperCase = false);

    std::string toString() const;

    // The version nibble (4 for random identifiers).
    int version() const { return bytes[6] >> 4; }
    bool isNil() const;

    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;
};

}  // namespace CaptureFoundation
