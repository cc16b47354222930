#pragma once

// An audio engine in memory: it knows the devices it is told of, keeps
// every buffer scheduled on its player with the host time asked for, and
// lets a test play buffers back, change the configuration and make the
// engine fail to start or refuse a device.

#include <mutex>
#include <vector>

#include "platform/avfaudio/AVAudioEngine.h"

namespace CapturePlatform {

class InProcessAVAudioEngine final : public AVAudioEngine {
public:
    using HostClock = std::function<uint64_t()>;

    struct Scheduled {
        std::shared_ptr<AVAudioPCMBuffer> buffer;
        std::optional<uint64_t> hostTimeNs;
        Completion playedBack;
    };

    // The host clock defaults to CLOCK_MONOTONIC.
    explicit InProcessAVAudioEngine(double outputSampleRate = 48000, HostClock hostClock = {});

    std::optional<AVAudioDeviceID> deviceForUID(const std::string& uid) override;
    std::optional<AVAudioOSStatus> setOutputDevice(AVAudioDeviceID device) override;
    double outputSampleRate() const override;
    void attachAndConnectPlayer(const AVAudioFormat& format) override;
    void prepare() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;
    void playerPlay() override;
    void playerStop() override;
    bool playerIsPlaying() const override;
    void scheduleBuffer(std::shared_ptr<AVAudioPCMBuffer> buffer, std::optional<uint64_t> hostTimeNs,
                        Completion playedBack) override;
    uint64_t hostTimeNowNs() const override;
    uint64_t addConfigurationChangeObserver(Observer observer) override;
    void removeConfigurationChangeObserver(uint64_t token) override;

    // ---- Driving it ----
    void addDevice(const std::string& uid, AVAudioDeviceID device);
    void setOutputSampleRate(double rate);
    void failNextStart(AVAudioOSStatus status);
    void refuseDeviceSelection(AVAudioOSStatus status);
    // Stops the engine as a device change would, then notifies the observers.
    void changeConfiguration();
    // Calls the completion of the scheduled buffer at `index` (once).
    void playBack(size_t index);

    std::vector<Scheduled> scheduled() const;
    std::optional<AVAudioDeviceID> currentDevice() const;
    std::optional<AVAudioFormat> connectedFormat() const;
    size_t observerCount() const;

private:
    mutable std::mutex mutex_;
    HostClock hostClock_;
    double outputSampleRate_;
    std::vector<std::pair<std::string, AVAudioDeviceID>> devices_;
    std::optional<AVAudioDeviceID> currentDevice_;
    std::optional<AVAudioFormat> connectedFormat_;
    std::optional<AVAudioOSStatus> nextStartFailure_;
    std::optional<AVAudioOSStatus> deviceRefusal_;
    bool running_ = false;
    bool playing_ = false;
    std::vector<Scheduled> scheduled_;
    std::vector<std::pair<uint64_t, Observer>> observers_;
    uint64_t nextToken_ = 1;
};

}  // namespace CapturePlatform
