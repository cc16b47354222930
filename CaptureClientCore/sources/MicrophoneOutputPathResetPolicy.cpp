/*
 * Maps the retry counters of a reset to its next step and keeps none of them, so the caller must
 * pass the returned counters back for the limits to take hold.
 */
#include "CaptureClientCore/sources/MicrophoneOutputPathResetPolicy.h"

namespace CaptureClientCore {

using Kind = MicrophoneOutputPathResetStep::Kind;

MicrophoneOutputPathResetStep MicrophoneOutputPathResetPolicy::afterFailedRead(int64_t attempt) {
    // Failures of attempts 0, 1 and 2 lead to attempts 1, 2 and 3; a failure of 3 rebuilds.
    if (attempt > 2) return {Kind::rebuildReference, 0, attempt, 0, 0};
    return {Kind::retry, retryDelayMilliseconds, attempt + 1, 0, 0};
}

MicrophoneOutputPathResetStep MicrophoneOutputPathResetPolicy::whileMonitorInstalling(int64_t attempt,
                                                                                      int64_t installingRetry,
                                                                                      int64_t processGoneRetry) {
    // Retries 0 to 7 wait again and 8 fails; the other counters pass through unchanged.
    if (installingRetry > 7) return {Kind::fail, 0, attempt, installingRetry, processGoneRetry};
    return {Kind::retry, retryDelayMilliseconds, attempt, installingRetry + 1, processGoneRetry};
}

MicrophoneOutputPathResetStep MicrophoneOutputPathResetPolicy::afterProcessGone(int64_t attempt, int64_t processGoneRetry) {
    // Ends at retry 10.
    if (processGoneRetry > 9) return {Kind::end, 0, attempt, 0, processGoneRetry};
    return {Kind::retry, processGoneDelayMilliseconds, attempt, 0, processGoneRetry + 1};
}

}  // namespace CaptureClientCore
