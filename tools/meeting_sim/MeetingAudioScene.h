#pragma once

// The meeting's machine on the audio stand-ins: an in-process Core Audio
// HAL on its manual clock with loudspeakers (the default output), a
// microphone (the default input) that hears MeetingSound::microphone, and
// the meeting application's process playing MeetingSound::farEnd, which
// every tap of it (the meeting-audio source's process tap, the
// microphone's whole-system output reference) hears. The audio toolbox's
// HAL output unit reads the microphone from the same HAL.
//
// The scene is the clock: each step() runs one IO cycle of every running
// device, the taps' aggregate devices first and then the others, all of
// them reading the same stretch of the meeting, so what the taps hear and
// what the microphone hears stay aligned however late each device was
// started. After the meeting's end every signal is silence.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "tools/meeting_sim/MeetingSound.h"

namespace CaptureTools {

struct MeetingAudioSceneConfiguration {
    MeetingSoundConfiguration sound;
    CapturePlatform::UInt32 cycleFrames = 480;  // 10 ms at 48 kHz
    int32_t meetingProcessID = 4242;
    std::string meetingBundleIdentifier = "us.zoom.xos";
};

class MeetingAudioScene {
public:
    explicit MeetingAudioScene(MeetingAudioSceneConfiguration configuration);
    MeetingAudioScene(const MeetingAudioScene&) = delete;
    MeetingAudioScene& operator=(const MeetingAudioScene&) = delete;

    const std::shared_ptr<CapturePlatform::InProcessCoreAudioHAL>& hal() const { return hal_; }
    const std::shared_ptr<CapturePlatform::InProcessAudioToolbox>& toolbox() const { return toolbox_; }
    const MeetingSound& sound() const { return *sound_; }
    const MeetingAudioSceneConfiguration& configuration() const { return configuration_; }

    CapturePlatform::AudioObjectID loudspeakers() const { return loudspeakers_; }
    CapturePlatform::AudioObjectID microphone() const { return microphone_; }
    CapturePlatform::AudioObjectID meetingProcess() const { return meetingProcess_; }

    // Runs one cycle of every running device; `afterDevice`, when given, is
    // called after each device's cycle (to let its consumer catch up).
    // Returns the number of device cycles run.
    int64_t step(const std::function<void(CapturePlatform::AudioObjectID device)>& afterDevice = {});
    // `steps` steps.
    int64_t advance(int64_t steps, const std::function<void(CapturePlatform::AudioObjectID device)>& afterDevice = {});

    // Steps taken, and the meeting's time they reached.
    int64_t steps() const { return steps_; }
    int64_t framePosition() const;
    double seconds() const;
    // Steps in the whole meeting.
    int64_t meetingSteps() const;

private:
    CapturePlatform::CoreAudioSignal player(std::shared_ptr<const std::vector<float>> samples) const;

    MeetingAudioSceneConfiguration configuration_;
    std::shared_ptr<const MeetingSound> sound_;
    std::shared_ptr<CapturePlatform::InProcessCoreAudioHAL> hal_;
    std::shared_ptr<CapturePlatform::InProcessAudioToolbox> toolbox_;
    CapturePlatform::AudioObjectID loudspeakers_ = 0;
    CapturePlatform::AudioObjectID microphone_ = 0;
    CapturePlatform::AudioObjectID meetingProcess_ = 0;
    // The first frame of the step under way, read by the signals.
    std::shared_ptr<std::atomic<int64_t>> position_;
    int64_t steps_ = 0;
};

}  // namespace CaptureTools
