#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace CaptureClientCore {

// The event identity of a spooled frame.
struct CaptureEventIdentity {
    // sessionId ":" sourceId ":e" epoch ":s" sequence, decimal, with no
    // padding and no escaping (s1, mic, 2, 17 give "s1:mic:e2:s17").
    static std::string make(std::string_view sessionId, std::string_view sourceId, int64_t sourceEpoch,
                            int64_t sequence);
};

}  // namespace CaptureClientCore
