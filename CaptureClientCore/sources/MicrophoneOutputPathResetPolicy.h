#pragma once

// How a reset of the echo path after an output-route change retries: a
// route that cannot be read is read again 500 ms later, at most four times
// (attempts 0 to 3), before the reference is rebuilt; a device-change
// monitor still registering its listeners is waited for 500 ms at a time,
// at most eight times; a meeting process that is gone is looked for again
// once a second, ten times. Pure.

#include <cstdint>

namespace CaptureClientCore {

struct MicrophoneOutputPathResetStep {
    enum class Kind {
        retry,             // run the reset again after `delayMilliseconds`
        rebuildReference,  // give up on the route: rebuild the reference
        fail,              // give up waiting for the monitor: a failed read
        end,               // stop looking
    };
    Kind kind = Kind::end;
    int64_t delayMilliseconds = 0;
    int64_t attempt = 0;             // of the retry
    int64_t installingRetry = 0;     // of the retry
    int64_t processGoneRetry = 0;    // of the retry

    bool operator==(const MicrophoneOutputPathResetStep&) const = default;
};

class MicrophoneOutputPathResetPolicy {
public:
    MicrophoneOutputPathResetPolicy() = delete;

    // The first reset runs this long after the route change.
    static constexpr int64_t firstResetDelayMilliseconds = 120;
    static constexpr int64_t retryDelayMilliseconds = 500;
    static constexpr int64_t processGoneDelayMilliseconds = 1000;

    // After reading attempt `attempt` failed.
    static MicrophoneOutputPathResetStep afterFailedRead(int64_t attempt);
    // The monitor is still installing at retry `installingRetry`.
    static MicrophoneOutputPathResetStep whileMonitorInstalling(int64_t attempt, int64_t installingRetry,
                                                                int64_t processGoneRetry);
    // The meeting process was gone at retry `processGoneRetry`.
    static MicrophoneOutputPathResetStep afterProcessGone(int64_t attempt, int64_t processGoneRetry);
};

}  // namespace CaptureClientCore
