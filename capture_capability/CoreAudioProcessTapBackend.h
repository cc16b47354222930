#pragma once

// The one component that talks to Core Audio's process-tap interface. It
// creates a process tap, wraps it in a private aggregate device that holds
// nothing but that tap, installs an IO procedure on the aggregate, and
// hands every real-time callback to a callback hand-off, whose worker
// delivers decoded packets, gaps and the final fence.
//
// Two scopes: `selectedProcesses` (a stereo mixdown of the chosen processes
// of a meeting application or browser, folded to one channel) and
// `globalOutputReference` (everything the computer plays except the given
// processes, channels kept; the microphone's echo reference).
//
// The backend has no lock: its owner calls start, stop and captureFormat
// from one thread at a time. The IO procedure runs on Core Audio's
// real-time thread and touches only the context and the hand-off's offer.
// Discarding the backend does not stop it: the owner calls stop().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture_capability/AudioFormat.h"
#include "capture_capability/CaptureAudioCallbackEvent.h"
#include "capture_capability/SystemAudioAuthorizationState.h"
#include "platform/coreaudio/CoreAudioHAL.h"

namespace CaptureCapability {

class CaptureAudioCallbackHandoff;

// Handlers may be called from any thread, concurrently with their owner.
using ProcessTapSampleHandler = std::function<void(std::vector<float>)>;
using ProcessTapEventHandler = std::function<void(const CaptureAudioCallbackEvent&)>;
using ProcessTapDiscontinuityProvider = std::function<uint64_t()>;

class ProcessTapBackend {
public:
    virtual ~ProcessTapBackend() = default;
    virtual void start(const std::vector<uint32_t>& processObjectIDs, ProcessTapSampleHandler onSamples) = 0;
    virtual void stop() = 0;
};

class TimedProcessTapBackend : public virtual ProcessTapBackend {
public:
    virtual void startTimed(const std::vector<uint32_t>& processObjectIDs, ProcessTapEventHandler onEvent) = 0;
};

class CallbackDiscontinuityAwareTimedProcessTapBackend : public virtual TimedProcessTapBackend {
public:
    using TimedProcessTapBackend::startTimed;
    // `onDiscontinuity` is asked on the real-time thread once per dropped
    // callback; it must itself be real-time safe.
    virtual void startTimed(const std::vector<uint32_t>& processObjectIDs, ProcessTapDiscontinuityProvider onDiscontinuity,
                            ProcessTapEventHandler onEvent) = 0;
};

class ProcessTapFormatProviding {
public:
    virtual ~ProcessTapFormatProviding() = default;
    virtual std::optional<AudioFormat> captureFormat() const = 0;
};

// '!hog': Core Audio refuses a tap or a device start because the user has
// not granted audio capture.
struct CoreAudioAuthorizationResultClassifier {
    CoreAudioAuthorizationResultClassifier() = delete;
    static constexpr int32_t permissionsError = static_cast<int32_t>(CapturePlatform::fourCharCode("!hog"));
};

// 'tfmt': a process tap's format.
struct CoreAudioTapProperty {
    CoreAudioTapProperty() = delete;
    static constexpr uint32_t format = CapturePlatform::fourCharCode("tfmt");
};

// The UID prefix of the private aggregate devices of running taps.
inline constexpr std::string_view kCaptureInternalTapUIDPrefix = "com.kelbrin.capture.internal-tap.";
inline constexpr std::string_view kSelectedProcessesTapDeviceName = "Kelbrin Selected Browser Tap";
inline constexpr std::string_view kGlobalOutputReferenceTapDeviceName = "Kelbrin Ephemeral AEC Reference";

class CoreAudioProcessTapBackend final : public CallbackDiscontinuityAwareTimedProcessTapBackend,
                                         public ProcessTapFormatProviding {
public:
    enum class Scope { selectedProcesses, globalOutputReference };

    // Stores both; touches nothing. Without a HAL the process's HAL is used.
    CoreAudioProcessTapBackend(std::shared_ptr<SystemAudioAuthorizationState> authorizationState, Scope scope,
                               std::shared_ptr<CapturePlatform::CoreAudioHAL> hal = nullptr);
    ~CoreAudioProcessTapBackend() override;
    CoreAudioProcessTapBackend(const CoreAudioProcessTapBackend&) = delete;
    CoreAudioProcessTapBackend& operator=(const CoreAudioProcessTapBackend&) = delete;

    // Both tap entry points resolve by name in the running process.
    static bool processTapSymbolsAvailable();
    static bool processTapSymbolsAvailable(CapturePlatform::CoreAudioHAL& hal);

    // Calls onSamples(packet.samples) for each packet; gaps and the fence are ignored.
    void start(const std::vector<uint32_t>& processObjectIDs, ProcessTapSampleHandler onSamples) override;
    void startTimed(const std::vector<uint32_t>& processObjectIDs, ProcessTapEventHandler onEvent) override;
    void startTimed(const std::vector<uint32_t>& processObjectIDs, ProcessTapDiscontinuityProvider onDiscontinuity,
                    ProcessTapEventHandler onEvent) override;
    // Tears everything down; safe at any time and more than once.
    void stop() override;

    std::optional<AudioFormat> captureFormat() const override { return captureFormat_; }

    const std::shared_ptr<SystemAudioAuthorizationState>& authorizationState() const { return authorizationState_; }
    Scope scope() const { return scope_; }
    bool isStarted() const { return isStarted_; }

    // One Core Audio buffer list of 32-bit float linear PCM folded to mono
    // with the phase-safe fold; none for other formats and for lists
    // without usable data.
    static std::optional<std::vector<float>> decodeSamples(const CapturePlatform::AudioBufferList* inputData,
                                                           const CapturePlatform::AudioStreamBasicDescription& format);

private:
    struct TapCallbackContext;

    void startTimedInternal(const std::vector<uint32_t>& processObjectIDs, ProcessTapDiscontinuityProvider onDiscontinuity,
                            ProcessTapEventHandler onEvent);
    void buildTap(const std::vector<uint32_t>& processObjectIDs, ProcessTapDiscontinuityProvider onDiscontinuity,
                  ProcessTapEventHandler onEvent);
    CapturePlatform::AudioStreamBasicDescription readFormat(CapturePlatform::AudioObjectID object, uint32_t selector,
                                                            uint32_t scope);
    uint32_t readUInt32Property(CapturePlatform::AudioObjectID object, uint32_t selector, uint32_t scope);
    CapturePlatform::AudioObjectID createTapOnlyAggregate(const std::string& name, const std::string& aggregateUID,
                                                          const std::string& tapUID);
    static CapturePlatform::OSStatus processTapIOProc(CapturePlatform::AudioObjectID device,
                                                      const CapturePlatform::AudioTimeStamp* now,
                                                      const CapturePlatform::AudioBufferList* inputData,
                                                      const CapturePlatform::AudioTimeStamp* inputTime,
                                                      CapturePlatform::AudioBufferList* outputData,
                                                      const CapturePlatform::AudioTimeStamp* outputTime, void* clientData);

    const std::shared_ptr<SystemAudioAuthorizationState> authorizationState_;
    const Scope scope_;
    const std::shared_ptr<CapturePlatform::CoreAudioHAL> hal_;
    CapturePlatform::AudioObjectID tapID_ = 0;
    CapturePlatform::AudioObjectID aggregateDeviceID_ = 0;
    CapturePlatform::AudioDeviceIOProcID ioProcID_ = nullptr;
    TapCallbackContext* context_ = nullptr;  // retained once when made, released once by stop()
    std::shared_ptr<CaptureAudioCallbackHandoff> callbackHandoff_;
    bool isStarted_ = false;
    std::optional<AudioFormat> captureFormat_;
};

// A format read from Core Audio as the capture capability describes it
// (the rate rounded halves away from zero), validated; throws
// invalidAudioFormat for a rate that is not a finite number and for what
// AudioFormatValidator refuses.
AudioFormat validatedAudioFormat(const CapturePlatform::AudioStreamBasicDescription& description);

}  // namespace CaptureCapability
