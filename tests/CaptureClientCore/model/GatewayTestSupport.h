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

inline CaptureFoundation::JsonValue parsed(std::string_view text) { return CaptureFoundation::json::parse(text); }

}  // namespace CaptureClientCoreTests
