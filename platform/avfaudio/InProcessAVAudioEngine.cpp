/*
 * Stands in for an audio engine by recording requests and flags; no sound is rendered and no
 * buffer completes by itself. The engine calls fill the state, and the driving calls alter it or
 * fire the stored callbacks. One non-recursive mutex guards the mutable state, so completions and
 * observers are called only after it is released and may call back into the engine.
 */
#include "platform/avfaudio/InProcessAVAudioEngine.h"

#include <time.h>

#include <utility>

namespace CapturePlatform {

namespace {

uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

std::shared_ptr<AVAudioEngine> AVAudioEngine::make() { return std::make_shared<InProcessAVAudioEngine>(); }

InProcessAVAudioEngine::InProcessAVAudioEngine(double outputSampleRate, HostClock hostClock)
    : hostClock_(hostClock ? std::move(hostClock) : HostClock(monotonicNs)), outputSampleRate_(outputSampleRate) {}

std::optional<AVAudioDeviceID> InProcessAVAudioEngine::deviceForUID(const std::string& uid) {
    std::lock_guard lock(mutex_);
    // Devices are searched in the order added, so for a repeated uid the first entry wins.
    for (const auto& [known, device] : devices_) {
        if (known == uid) return device;
    }
    return std::nullopt;
}

std::optional<AVAudioOSStatus> InProcessAVAudioEngine::setOutputDevice(AVAudioDeviceID device) {
    std::lock_guard lock(mutex_);
    // A refusal stays in force for later calls, unlike the one-shot start failure, and leaves
    // currentDevice_ as it was. The device is not looked up in devices_.
    if (deviceRefusal_) return *deviceRefusal_;
    currentDevice_ = device;
    return AVAudioOSStatus{0};
}

double InProcessAVAudioEngine::outputSampleRate() const {
    std::lock_guard lock(mutex_);
    return outputSampleRate_;
}

void InProcessAVAudioEngine::attachAndConnectPlayer(const AVAudioFormat& format) {
    std::lock_guard lock(mutex_);
    connectedFormat_ = format;
}

void InProcessAVAudioEngine::prepare() {}

void InProcessAVAudioEngine::start() {
    std::lock_guard lock(mutex_);
    if (nextStartFailure_) {
        auto status = *nextStartFailure_;
        // Cleared before the throw, so the next start succeeds unless another failure is set.
        nextStartFailure_.reset();
        throw AVAudioEngineError(status);
    }
    running_ = true;
}

void InProcessAVAudioEngine::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    playing_ = false;
}

bool InProcessAVAudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void InProcessAVAudioEngine::playerPlay() {
    std::lock_guard lock(mutex_);
    // Playing needs a running engine: a call before start leaves this false, and start does not
    // make up for it.
    playing_ = running_;
}

void InProcessAVAudioEngine::playerStop() {
    std::lock_guard lock(mutex_);
    playing_ = false;
}

bool InProcessAVAudioEngine::playerIsPlaying() const {
    std::lock_guard lock(mutex_);
    return playing_;
}

void InProcessAVAudioEngine::scheduleBuffer(std::shared_ptr<AVAudioPCMBuffer> buffer, std::optional<uint64_t> hostTimeNs,
                                            Completion playedBack) {
    std::lock_guard lock(mutex_);
    // Entries stay in the list after stop and after playback, so an index given to playBack keeps
    // its meaning.
    scheduled_.push_back({std::move(buffer), hostTimeNs, std::move(playedBack)});
}

uint64_t InProcessAVAudioEngine::hostTimeNowNs() const { return hostClock_(); }

uint64_t InProcessAVAudioEngine::addConfigurationChangeObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void InProcessAVAudioEngine::removeConfigurationChangeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    // An unknown token removes nothing. An observer already copied by changeConfiguration is still
    // called.
    std::erase_if(observers_, [&](const auto& entry) { return entry.first == token; });
}

void InProcessAVAudioEngine::addDevice(const std::string& uid, AVAudioDeviceID device) {
    std::lock_guard lock(mutex_);
    devices_.emplace_back(uid, device);
}

void InProcessAVAudioEngine::setOutputSampleRate(double rate) {
    std::lock_guard lock(mutex_);
    outputSampleRate_ = rate;
}

void InProcessAVAudioEngine::failNextStart(AVAudioOSStatus status) {
    std::lock_guard lock(mutex_);
    nextStartFailure_ = status;
}

void InProcessAVAudioEngine::refuseDeviceSelection(AVAudioOSStatus status) {
    std::lock_guard lock(mutex_);
    deviceRefusal_ = status;
}

void InProcessAVAudioEngine::changeConfiguration() {
    std::vector<Observer> observers;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        playing_ = false;
        // Copied under the lock so that observers can add or remove observers, or restart the
        // engine, while the calls below are under way.
        for (const auto& entry : observers_) observers.push_back(entry.second);
    }
    for (auto& observer : observers) observer();
}

void InProcessAVAudioEngine::playBack(size_t index) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (index >= scheduled_.size()) return;
        // Taking the completion out under the lock makes a second or concurrent call for this
        // index find it empty.
        completion = std::exchange(scheduled_[index].playedBack, nullptr);
    }
    if (completion) completion();
}

std::vector<InProcessAVAudioEngine::Scheduled> InProcessAVAudioEngine::scheduled() const {
    std::lock_guard lock(mutex_);
    // The copies share their buffers with the engine, and calling a copied completion does not
    // clear the stored one.
    return scheduled_;
}

std::optional<AVAudioDeviceID> InProcessAVAudioEngine::currentDevice() const {
    std::lock_guard lock(mutex_);
    return currentDevice_;
}

std::optional<AVAudioFormat> InProcessAVAudioEngine::connectedFormat() const {
    std::lock_guard lock(mutex_);
    return connectedFormat_;
}

size_t InProcessAVAudioEngine::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

}  // namespace CapturePlatform
