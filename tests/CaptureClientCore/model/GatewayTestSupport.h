#pragma once

// Small helpers shared by the gateway message tests.

#include <set>
#include <string>
#include <string_view>

#include "foundation/Json.h"

namespace CaptureClientCoreTests {

inline std::set<std::string> keysOf(const CaptureFoundation::JsonValue& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// The value with object keys in byte order: JSON equality where key order
// carries no meaning.
inline nlohmann::json unordered(const CaptureFoundation::JsonValue& value) { return nlohmann::json::parse(value.dump()); }

inline CaptureFoundation::JsonValue parsed(std::string_view text) { return CaptureFoundation::json::parse(text); }

}  // namespace CaptureClientCoreTests

// Compares two JSON values ignoring the order of object keys.
#define EXPECT_JSON_EQ(a, b) EXPECT_EQ(::CaptureClientCoreTests::unordered(a), ::CaptureClientCoreTests::unordered(b))
