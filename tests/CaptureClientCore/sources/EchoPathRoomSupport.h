#pragma once

// The echo path room on the stand-ins, shared by the tests that run the
// microphone source over it: a meeting process plays a far end through
// the machine's speakers; the microphone device hears its echo (50 ms,
// -10 dB) and, later, the near end; the HAL runs 10 ms cycles on its manual
// clock, one device cycle at a time as a test asks.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture_capability/CoreAudioDeviceCatalog.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "CaptureClientCore/sources/MacOSMicrophoneCaptureBackend.h"
#include "CaptureClientCore/sources/MicrophoneAudioSource.h"
#include "platform/audiounit/InProcessAudioToolbox.h"
#include "platform/coreaudio/InProcessCoreAudioHAL.h"
#include "tests/aec_bridge/SpeechLikeSignal.h"
#include "tests/CaptureClientCore/sources/EchoPathFixedRoute.h"
#include "tests/support/clocks/CaptureTestClocks.h"

namespace EchoPathTestSupport {

using namespace CaptureClientCore;
using namespace CapturePlatform;
using CaptureCapability::CaptureAudioCallbackEvent;
using CaptureCapability::CaptureAudioCallbackPacket;

constexpr double kRate = 48000;
constexpr UInt32 kCycle = 480;  // 10 ms

// Counts a worker's events so that the test can run one device cycle at a time.
// `observe`, when set, is called on the worker as an event arrives and once
// the forwarder has put its packet on the shared clock (the forwarder's own
// copy lies between the two).
struct Progress {
    enum class Mark { arrived, forwarding };
    std::function<void(Mark)> observe;
    std::mutex mutex;
    std::condition_variable changed;
    size_t events = 0;
    void note() {
        std::lock_guard lock(mutex);
        ++events;
        changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events >= n; });
    }
};

// The stand-in's manual clock runs each device's cycles as fast as the test
// asks, from host times based on when each device started, so two devices'
// host times say nothing about each other. Both start at sample time 0 and
// run one cycle each per step: their packets are put on one shared host
// clock by their sample times, as two devices on one machine clock are.
inline CaptureAudioCallbackPacket onSharedClock(CaptureAudioCallbackPacket packet) {
    if (packet.timing.sampleTime) {
        packet.timing.hostTimeNanoseconds =
            1'000'000'000ull + static_cast<uint64_t>(std::llround(*packet.timing.sampleTime * 1e9 / kRate));
    }
    return packet;
}

// A backend's events passed on with their packets put on the shared clock;
// every event but a fence counts as one step of progress.
template <typename Handler>
Handler sharedClockForwarder(Handler onEvent, std::shared_ptr<Progress> progress) {
    return [onEvent, progress](const CaptureAudioCallbackEvent& event) {
        if (progress->observe) progress->observe(Progress::Mark::arrived);
        const bool fenced = event.isFenced();
        if (const auto* packet = event.packetValue()) {
            auto placed = CaptureAudioCallbackEvent::packet(onSharedClock(*packet));
            if (progress->observe) progress->observe(Progress::Mark::forwarding);
            onEvent(std::move(placed));
        } else {
            if (progress->observe) progress->observe(Progress::Mark::forwarding);
            onEvent(event);
        }
        if (!fenced) progress->note();
    };
}

inline CoreAudioSignal playback(std::shared_ptr<const std::vector<float>> samples) {
    return [samples](int64_t firstFrame, UInt32 frameCount, UInt32 channelCount, Float64, float* interleaved) {
        for (UInt32 f = 0; f < frameCount; ++f) {
            const auto index = static_cast<size_t>(firstFrame) + f;
            const float value = index < samples->size() ? (*samples)[index] : 0.0f;
            for (UInt32 c = 0; c < channelCount; ++c) interleaved[f * channelCount + c] = value;
        }
    };
}

// The room both tests run in: a meeting process plays 12 s of far end
// through the default speakers; the microphone device hears its echo and,
// from 10 s on, the near end; the HAL runs 10 ms cycles on its manual clock.
struct EchoPathRoom {
    double seconds = 12;
    std::shared_ptr<const std::vector<float>> farEnd;
    std::shared_ptr<std::vector<float>> microphoneInput;
    size_t nearFrom = 0;
    std::shared_ptr<InProcessCoreAudioHAL> hal;
    AudioObjectID speaker = 0;
    AudioObjectID mic = 0;
};

inline EchoPathRoom echoPathRoom(bool microphoneIsDefaultInput) {
    EchoPathRoom room;
    const double nearStart = 10;
    room.farEnd = std::make_shared<const std::vector<float>>(CaptureTestAudio::speechLike(room.seconds, kRate, {120, 5, 0.6}));
    const auto nearEnd = CaptureTestAudio::speechLike(room.seconds, kRate, {210, 9, 0.4});
    room.microphoneInput = std::make_shared<std::vector<float>>(CaptureTestAudio::echoPath(*room.farEnd, kRate, 50, 0.3));
    room.nearFrom = static_cast<size_t>(nearStart * kRate);
    for (size_t i = room.nearFrom; i < room.microphoneInput->size(); ++i) (*room.microphoneInput)[i] += nearEnd[i];

    room.hal = std::make_shared<InProcessCoreAudioHAL>(CoreAudioIOClock::manual);
    CoreAudioDeviceConfiguration speakers;
    speakers.uid = "speakers";
    speakers.name = "Speakers";
    speakers.outputChannels = 2;
    speakers.bufferFrameSize = kCycle;
    room.speaker = room.hal->addDevice(speakers);
    room.hal->setDefaultOutputDevice(room.speaker);
    room.hal->setDefaultSystemOutputDevice(room.speaker);
    CoreAudioDeviceConfiguration microphone;
    microphone.uid = "mic";
    microphone.name = "Microphone";
    microphone.inputChannels = 1;
    microphone.outputChannels = 0;
    microphone.bufferFrameSize = kCycle;
    microphone.inputSignal = playback(room.microphoneInput);
    room.mic = room.hal->addDevice(microphone);
    if (microphoneIsDefaultInput) room.hal->setDefaultInputDevice(room.mic);
    room.hal->addProcess({4242, "us.zoom.xos", true, false, playback(room.farEnd)});
    room.hal->setAggregateBufferFrameSize(kCycle);
    return room;
}

// The stand-ins' backends with their packets put on the shared host clock
// (see onSharedClock), and each worker's events counted.
class SharedClockMicrophone final : public TimedMicrophoneCaptureBackend, public MicrophoneVoiceProcessingConfiguring {
public:
    SharedClockMicrophone(std::shared_ptr<MacOSMicrophoneCaptureBackend> inner, std::shared_ptr<Progress> progress)
        : inner_(std::move(inner)), progress_(std::move(progress)) {}
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return inner_->captureFormat(); }
    void start(std::optional<uint32_t>, MicrophoneSampleHandler) override { ADD_FAILURE() << "untimed start"; }
    void startTimed(std::optional<uint32_t> deviceID, MicrophoneEventHandler onEvent) override {
        inner_->startTimed(deviceID, sharedClockForwarder(onEvent, progress_));
    }
    void stop() override { inner_->stop(); }
    void configureVoiceProcessing(const MicrophoneVoiceProcessingDecision& decision) override {
        inner_->configureVoiceProcessing(decision);
    }

private:
    std::shared_ptr<MacOSMicrophoneCaptureBackend> inner_;
    std::shared_ptr<Progress> progress_;
};

class SharedClockReference final : public CaptureCapability::CallbackDiscontinuityAwareTimedProcessTapBackend,
                                   public CaptureCapability::ProcessTapFormatProviding {
public:
    SharedClockReference(std::shared_ptr<CaptureCapability::CoreAudioProcessTapBackend> inner, std::shared_ptr<Progress> progress)
        : inner_(std::move(inner)), progress_(std::move(progress)) {}
    void start(const std::vector<uint32_t>&, CaptureCapability::ProcessTapSampleHandler) override { ADD_FAILURE(); }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapEventHandler onEvent) override {
        startTimed(ids, [] { return uint64_t{0}; }, std::move(onEvent));
    }
    void startTimed(const std::vector<uint32_t>& ids, CaptureCapability::ProcessTapDiscontinuityProvider onDiscontinuity,
                    CaptureCapability::ProcessTapEventHandler onEvent) override {
        inner_->startTimed(ids, std::move(onDiscontinuity), sharedClockForwarder(onEvent, progress_));
    }
    void stop() override { inner_->stop(); }
    std::optional<CaptureCapability::AudioFormat> captureFormat() const override { return inner_->captureFormat(); }

private:
    std::shared_ptr<CaptureCapability::CoreAudioProcessTapBackend> inner_;
    std::shared_ptr<Progress> progress_;
};

// The microphone source in the room: its HAL output unit backend and its
// whole-system output reference tap on the stand-ins, each worker's events
// counted by its progress; the meeting application plays to the speakers.
inline std::shared_ptr<MicrophoneAudioSource> roomMicrophoneSource(const EchoPathRoom& room,
                                                                   CaptureTestSupport::CaptureTestClocks& clocks,
                                                                   std::shared_ptr<Progress> microphoneProgress,
                                                                   std::shared_ptr<Progress> referenceProgress) {
    auto& runtime = clocks.runtime();
    auto catalog = std::make_shared<CaptureCapability::CoreAudioDeviceCatalog>(room.hal);
    auto microphoneBackend = std::make_shared<SharedClockMicrophone>(
        std::make_shared<MacOSMicrophoneCaptureBackend>(MacOSMicrophoneCaptureBackend::Environment{
            std::make_shared<InProcessAudioToolbox>(room.hal), catalog, nullptr, nullptr}),
        std::move(microphoneProgress));
    auto reference = std::make_shared<SharedClockReference>(
        std::make_shared<CaptureCapability::CoreAudioProcessTapBackend>(
            std::make_shared<CaptureCapability::SystemAudioAuthorizationState>(),
            CaptureCapability::CoreAudioProcessTapBackend::Scope::globalOutputReference, room.hal),
        std::move(referenceProgress));
    MicrophoneAudioSource::Environment environment;
    environment.sourceId = "mic";
    environment.catalog = catalog;
    environment.backend = microphoneBackend;
    environment.monotonicClock = clocks.monotonicClock();
    environment.recoverySleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
    environment.capturesOutputReference = true;
    environment.referenceBackend = reference;
    environment.processCatalog = std::make_shared<NoExclusions>();
    environment.outputPathProvider = std::make_shared<SpeakerPath>(room.speaker);
    environment.routeLatencyEstimator = std::make_shared<FixedRouteLatency>();
    return MicrophoneAudioSource::create(runtime, std::move(environment));
}

}  // namespace EchoPathTestSupport
