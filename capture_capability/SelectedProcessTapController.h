#pragma once

// Owns the process tap of the application the user selected for capture.
// It admits the selection through the capture boundary, starts a
// ProcessTapBackend on the admitted process objects, keeps the selection,
// the event handler, the capture format and a source epoch, and re-starts
// the tap when the application's processes change (`refresh`) or when its
// owner asks (`restart`), reporting each re-start.
//
// No lock: the owner calls it from one thread at a time. Handlers passed to
// the backend run on the hand-off's worker; `onRestart` on the thread that
// called refresh or restart, after the state is updated.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_capability/AudioFormat.h"
#include "capture_capability/CoreAudioProcessTapBackend.h"

namespace CaptureCapability {

enum class ProcessTapRestartReason {
    processGroupChanged,  // "process_group_changed"
    explicitRestart,      // "explicit_restart"
};

std::string_view toString(ProcessTapRestartReason reason);
std::optional<ProcessTapRestartReason> fromString(std::string_view text, ProcessTapRestartReason*);

struct ProcessTapRestartEvent {
    int64_t epoch = 0;  // the new epoch
    ProcessTapRestartReason reason = ProcessTapRestartReason::processGroupChanged;
    std::vector<uint32_t> processObjectIDs;  // tapped after the re-start

    bool operator==(const ProcessTapRestartEvent&) const = default;
};

enum class CaptureFirstCallbackState { waiting, ready, timedOut };

struct CaptureFirstCallbackGate {
    CaptureFirstCallbackGate() = delete;

    static constexpr double defaultTimeoutSeconds = 0.8;

    // Ready once a sample arrived; otherwise timed out when the elapsed time
    // reached the timeout; otherwise waiting.
    static CaptureFirstCallbackState evaluate(int64_t sampleCount, double elapsedSeconds, double timeoutSeconds);
};

class SelectedProcessTapController {
public:
    explicit SelectedProcessTapController(std::shared_ptr<ProcessTapBackend> backend);

    // Throws captureAlreadyRunning, the admission errors, or the backend's
    // start error (after stopping the backend).
    void start(const std::string& selectedBundleIdentifier, const std::vector<uint32_t>& processObjectIDs,
               ProcessTapSampleHandler onSamples, int64_t epoch);
    void startTimed(const std::string& selectedBundleIdentifier, const std::vector<uint32_t>& processObjectIDs,
                    ProcessTapEventHandler onEvent, int64_t epoch);

    // Re-starts the tap when the admitted processes differ from those in
    // use; returns the source epoch after the call. Throws captureNotRunning,
    // the admission error, processTapRuntimeFailed("event handler
    // disappeared") or the backend's error; any failure after the check
    // leaves the controller stopped.
    int64_t refresh(const std::vector<uint32_t>& processObjectIDs);
    // Stops and starts the backend again; returns the new epoch.
    int64_t restart();
    void stop();

    bool isRunning() const { return isRunning_; }
    int64_t sourceEpoch() const { return sourceEpoch_; }
    std::optional<AudioFormat> captureFormat() const { return captureFormat_; }
    const std::optional<std::string>& selectedBundleIdentifier() const { return selectedBundleIdentifier_; }
    const std::vector<uint32_t>& processObjectIDs() const { return processObjectIDs_; }

    std::function<void(const ProcessTapRestartEvent&)> onRestart;

private:
    void startBackend(const std::vector<uint32_t>& processObjectIDs, const ProcessTapEventHandler& handler);
    void readFormat();
    // Stops the backend and marks the controller stopped, keeping the
    // selection, the handler and the epoch.
    void stopKeepingSelection();

    const std::shared_ptr<ProcessTapBackend> backend_;
    std::optional<std::string> selectedBundleIdentifier_;
    std::vector<uint32_t> processObjectIDs_;
    ProcessTapEventHandler eventHandler_;
    bool isRunning_ = false;
    int64_t sourceEpoch_ = 1;
    std::optional<AudioFormat> captureFormat_;
};

}  // namespace CaptureCapability
