#pragma once

// What the microphone tells the lane recorder: that an echo-reference tap
// was created, with the processes it leaves out and those current then.
// The recorder's hub lives above the sources; the application hands the
// microphone an adapter over it, or the null notes that record nothing.

#include <cstdint>
#include <vector>

namespace CaptureClientCore {

class MicrophoneLaneRecorderNotes {
public:
    virtual ~MicrophoneLaneRecorderNotes() = default;
    // Whether a recorder is active now (checked under the hub's lock).
    virtual bool isRecording() const = 0;
    virtual void noteReferenceTapCreated(const std::vector<uint32_t>& excludedProcessObjectIDs,
                                         const std::vector<uint32_t>& currentProcessObjectIDs) = 0;
};

class NullMicrophoneLaneRecorderNotes final : public MicrophoneLaneRecorderNotes {
public:
    bool isRecording() const override { return false; }
    void noteReferenceTapCreated(const std::vector<uint32_t>&, const std::vector<uint32_t>&) override {}
};

}  // namespace CaptureClientCore
