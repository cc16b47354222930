#pragma once

// The status the Security services answer with (OSStatus): 0 is success,
// each service adds its own negative codes.

#include <cstdint>

namespace CapturePlatform {

using SecStatus = int32_t;

inline constexpr SecStatus errSecSuccess = 0;

}  // namespace CapturePlatform
