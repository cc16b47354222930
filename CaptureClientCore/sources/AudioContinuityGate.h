#pragma once

// A lock-free sequence gate: its users raise it when the reference or the
// output path may have changed, and acknowledge it once they re-baselined
// up to a raised number. Open when the two counters are equal.

#include <atomic>
#include <cstdint>

namespace CaptureClientCore {

class AudioContinuityGate {
public:
    // The new raised number.
    uint64_t raise() { return static_cast<uint64_t>(raisedSequence_.fetch_add(1) + 1); }
    // Raises the acknowledged number to min(sequence, 2^63 − 1); never lowers it.
    void acknowledge(uint64_t sequence);

    int64_t raisedSequence() const { return raisedSequence_.load(); }
    int64_t acknowledgedSequence() const { return acknowledgedSequence_.load(); }
    bool isOpen() const { return raisedSequence_.load() == acknowledgedSequence_.load(); }

private:
    std::atomic<int64_t> raisedSequence_{0};
    std::atomic<int64_t> acknowledgedSequence_{0};
};

}  // namespace CaptureClientCore
