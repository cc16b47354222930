/*
 * Builds an in-process audio machine for a synthetic meeting and drives it by hand. The
 * constructor makes the sound once, registers loudspeakers, microphone and meeting process with
 * the HAL, and gives the last two signals that read the shared samples at one atomic frame
 * position. step() publishes that position, runs the tap aggregates and then the other devices
 * over the same stretch, and counts the step. Time is the step count times the cycle length, so it
 * stands still between steps.
 */
#include "tools/meeting_sim/MeetingAudioScene.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace CaptureTools {

using namespace CapturePlatform;

// configuration_ is declared before sound_, so the sound is made from the stored configuration and
// not from the argument that was moved from.
MeetingAudioScene::MeetingAudioScene(MeetingAudioSceneConfiguration configuration)
    : configuration_(std::move(configuration)),
      sound_(std::make_shared<const MeetingSound>(MeetingSound::make(configuration_.sound))),
      hal_(std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual)),
      position_(std::make_shared<std::atomic<int64_t>>(0)) {
    // cycleFrames is also the divisor in meetingSteps(), so zero has to be refused here.
    if (configuration_.cycleFrames == 0 || configuration_.cycleFrames > 8192) {
        throw std::invalid_argument("meeting scene: cycle of 1 to 8192 frames");
    }
    const auto rate = static_cast<Float64>(configuration_.sound.sampleRate);
    CoreAudioDeviceConfiguration speakers;
    speakers.uid = "meeting-sim-speakers";
    speakers.name = "Built-in Output";
    speakers.outputChannels = 2;
    speakers.nominalSampleRate = rate;
    speakers.bufferFrameSize = configuration_.cycleFrames;
    loudspeakers_ = hal_->addDevice(speakers);
    hal_->setDefaultOutputDevice(loudspeakers_);
    hal_->setDefaultSystemOutputDevice(loudspeakers_);

    CoreAudioDeviceConfiguration microphone;
    microphone.uid = "meeting-sim-microphone";
    microphone.name = "Built-in Microphone";
    microphone.inputChannels = 1;
    microphone.outputChannels = 0;
    microphone.nominalSampleRate = rate;
    microphone.bufferFrameSize = configuration_.cycleFrames;
    // The aliasing shared_ptr points at one vector but shares ownership of the whole sound, so a
    // signal held by the HAL keeps its samples alive without copying them.
    microphone.inputSignal = player(std::shared_ptr<const std::vector<float>>(sound_, &sound_->microphone));
    microphone_ = hal_->addDevice(microphone);
    hal_->setDefaultInputDevice(microphone_);

    CoreAudioProcessConfiguration meeting;
    meeting.pid = configuration_.meetingProcessID;
    meeting.bundleIdentifier = configuration_.meetingBundleIdentifier;
    meeting.isRunningOutput = true;
    meeting.outputSignal = player(std::shared_ptr<const std::vector<float>>(sound_, &sound_->farEnd));
    meetingProcess_ = hal_->addProcess(meeting);
    hal_->setProcessOutputDevices(meetingProcess_, {loudspeakers_});
    hal_->setAggregateBufferFrameSize(configuration_.cycleFrames);

    toolbox_ = std::make_shared<InProcessAudioToolbox>(hal_);
}

// Runs on the device's IO cycle: reads the shared samples, allocates nothing.
CoreAudioSignal MeetingAudioScene::player(std::shared_ptr<const std::vector<float>> samples) const {
    return [samples, position = position_](int64_t, UInt32 frameCount, UInt32 channelCount, Float64, float* interleaved) {
        // Read once per callback, so the whole buffer comes from one stretch. With first at 960,
        // frame 5 plays sample 965 on each channel; an index past the end plays 0.
        const int64_t first = position->load(std::memory_order_acquire);
        const auto size = static_cast<int64_t>(samples->size());
        for (UInt32 f = 0; f < frameCount; ++f) {
            const int64_t index = first + f;
            const float value = index >= 0 && index < size ? (*samples)[static_cast<size_t>(index)] : 0.0f;
            for (UInt32 c = 0; c < channelCount; ++c) interleaved[static_cast<size_t>(f) * channelCount + c] = value;
        }
    };
}

int64_t MeetingAudioScene::step(const std::function<void(AudioObjectID)>& afterDevice) {
    position_->store(framePosition(), std::memory_order_release);
    int64_t ran = 0;
    auto run = [&](AudioObjectID device) {
        const int64_t cycles = hal_->runIOCycles(device, 1);
        // A device that ran no cycle gives 0 here and gets no callback, so a caller counting
        // callbacks expects no packet from it.
        ran += cycles;
        if (cycles > 0 && afterDevice) afterDevice(device);
    };
    // The references first: what the loudspeakers play reaches the taps
    // before its echo reaches the microphone.
    std::vector<AudioObjectID> aggregates;
    for (const auto& aggregate : hal_->aggregateDevices()) {
        aggregates.push_back(aggregate.deviceID);
        run(aggregate.deviceID);
    }
    for (AudioObjectID device : hal_->devices()) {
        if (std::find(aggregates.begin(), aggregates.end(), device) == aggregates.end()) run(device);
    }
    // Counted after the last device, so framePosition() still names the stretch being played while
    // afterDevice runs.
    ++steps_;
    return ran;
}

int64_t MeetingAudioScene::advance(int64_t count, const std::function<void(AudioObjectID)>& afterDevice) {
    int64_t ran = 0;
    for (int64_t i = 0; i < count; ++i) ran += step(afterDevice);
    return ran;
}

int64_t MeetingAudioScene::framePosition() const { return steps_ * configuration_.cycleFrames; }

double MeetingAudioScene::seconds() const {
    return static_cast<double>(framePosition()) / configuration_.sound.sampleRate;
}

int64_t MeetingAudioScene::meetingSteps() const {
    // Rounds up so a partial last cycle counts: 1,000 samples in cycles of 480 give 1,479 / 480 =
    // 3 steps.
    return (static_cast<int64_t>(sound_->microphone.size()) + configuration_.cycleFrames - 1) / configuration_.cycleFrames;
}

}  // namespace CaptureTools
