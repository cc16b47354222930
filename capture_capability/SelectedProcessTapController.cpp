/*
 * Runs one process tap through a backend and numbers each successful run of it with an epoch. Both
 * start functions meet in startTimed, which admits the ids, starts the backend and only then
 * records the selection, handler, epoch and format. refresh and restart reuse that stored state,
 * so they need a running controller; each stops the backend, starts it again with the same
 * handler, rereads the format, raises the epoch and calls onRestart. When such a new start fails,
 * the controller ends up stopped but keeps its selection, handler and epoch.
 */
#include "capture_capability/SelectedProcessTapController.h"

#include <array>
#include <utility>

#include "capture_capability/CaptureBoundary.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureCapability {

namespace {
constexpr std::array<std::pair<ProcessTapRestartReason, std::string_view>, 2> reasonNames{{
    {ProcessTapRestartReason::processGroupChanged, "process_group_changed"},
    {ProcessTapRestartReason::explicitRestart, "explicit_restart"},
}};
}  // namespace

std::string_view toString(ProcessTapRestartReason reason) {
    for (const auto& [value, name] : reasonNames) {
        if (value == reason) return name;
    }
    return "";
}

// The unnamed pointer is never read. Its type tells this overload from fromString for other enums,
// which a return type alone could not do.
std::optional<ProcessTapRestartReason> fromString(std::string_view text, ProcessTapRestartReason*) {
    for (const auto& [value, name] : reasonNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// Samples are tested before time, so a late arrival still counts: 1 sample at 0.9 s with a 0.8 s
// timeout is ready, while 0 samples at exactly 0.8 s is timedOut.
CaptureFirstCallbackState CaptureFirstCallbackGate::evaluate(int64_t sampleCount, double elapsedSeconds,
                                                             double timeoutSeconds) {
    if (sampleCount > 0) return CaptureFirstCallbackState::ready;
    if (elapsedSeconds >= timeoutSeconds) return CaptureFirstCallbackState::timedOut;
    return CaptureFirstCallbackState::waiting;
}

SelectedProcessTapController::SelectedProcessTapController(std::shared_ptr<ProcessTapBackend> backend)
    : backend_(std::move(backend)) {}

void SelectedProcessTapController::startBackend(const std::vector<uint32_t>& processObjectIDs,
                                                const ProcessTapEventHandler& handler) {
    if (auto* timed = dynamic_cast<TimedProcessTapBackend*>(backend_.get())) {
        timed->startTimed(processObjectIDs, handler);
        return;
    }
    // A plain backend: each sample array becomes a packet without timing.
    backend_->start(processObjectIDs, [handler](std::vector<float> samples) {
        CaptureAudioCallbackPacket packet;
        // The size must be read before the move on the next line takes the samples away. With one
        // channel, frames equal samples: 480 values make 480 frames.
        packet.frameCount = static_cast<int64_t>(samples.size());
        packet.samples = std::move(samples);
        packet.channelCount = 1;
        packet.sampleRate = 0;
        if (handler) handler(CaptureAudioCallbackEvent::packet(std::move(packet)));
    });
}

void SelectedProcessTapController::readFormat() {
    if (auto* provider = dynamic_cast<ProcessTapFormatProviding*>(backend_.get())) {
        captureFormat_ = provider->captureFormat();
    } else {
        // Clears the format of an earlier run, which would otherwise be reported for a backend
        // that provides none.
        captureFormat_.reset();
    }
}

void SelectedProcessTapController::start(const std::string& selectedBundleIdentifier,
                                         const std::vector<uint32_t>& processObjectIDs, ProcessTapSampleHandler onSamples,
                                         int64_t epoch) {
    // Events without a packet are dropped here. The wrapper itself is non-empty even when
    // onSamples is empty, so the eventHandler_ checks in refresh and restart still pass.
    auto handler = [onSamples = std::move(onSamples)](const CaptureAudioCallbackEvent& event) {
        if (const CaptureAudioCallbackPacket* packet = event.packetValue()) {
            if (onSamples) onSamples(packet->samples);
        }
    };
    startTimed(selectedBundleIdentifier, processObjectIDs, std::move(handler), epoch);
}

void SelectedProcessTapController::startTimed(const std::string& selectedBundleIdentifier,
                                              const std::vector<uint32_t>& processObjectIDs, ProcessTapEventHandler onEvent,
                                              int64_t epoch) {
    if (isRunning_) throw CaptureCapabilityError::captureAlreadyRunning();
    ProcessTapTarget target = CaptureBoundary::admitSelectedApplication(selectedBundleIdentifier, processObjectIDs);
    try {
        startBackend(target.processObjectIDs, onEvent);
    } catch (...) {
        backend_->stop();
        throw;
    }
    // State is written only once the backend has started, so a refused or failed start leaves the
    // previous field values as they were.
    selectedBundleIdentifier_ = target.selectedBundleIdentifier;
    processObjectIDs_ = std::move(target.processObjectIDs);
    eventHandler_ = std::move(onEvent);
    // Epochs start at 1 or higher: a caller's 0 or -3 becomes 1, and 5 stays 5.
    sourceEpoch_ = std::max<int64_t>(epoch, 1);
    readFormat();
    isRunning_ = true;
}

void SelectedProcessTapController::stopKeepingSelection() {
    backend_->stop();
    isRunning_ = false;
    processObjectIDs_.clear();
    captureFormat_.reset();
}

int64_t SelectedProcessTapController::refresh(const std::vector<uint32_t>& processObjectIDs) {
    if (!isRunning_ || !selectedBundleIdentifier_) throw CaptureCapabilityError::captureNotRunning();
    ProcessTapTarget target;
    try {
        target = CaptureBoundary::admitSelectedApplication(selectedBundleIdentifier_, processObjectIDs);
    } catch (...) {
        stopKeepingSelection();
        throw;
    }
    // Compares the admitted ids, which come out unique and ascending, not the raw argument. If 3
    // and 7 are in use, an input of 7, 3, 3 changes nothing: the tap keeps running and the epoch
    // stays.
    if (target.processObjectIDs == processObjectIDs_) return sourceEpoch_;
    backend_->stop();
    if (!eventHandler_) {
        stopKeepingSelection();
        throw CaptureCapabilityError::processTapRuntimeFailed("event handler disappeared");
    }
    try {
        startBackend(target.processObjectIDs, eventHandler_);
    } catch (...) {
        stopKeepingSelection();
        throw;
    }
    processObjectIDs_ = std::move(target.processObjectIDs);
    readFormat();
    // Raised only after a successful start, so a failed one uses up no epoch. The addition
    // saturates, so the largest int64_t value stays put instead of overflowing.
    sourceEpoch_ = CaptureFoundation::saturatingAdd(sourceEpoch_, 1);
    if (onRestart) onRestart(ProcessTapRestartEvent{sourceEpoch_, ProcessTapRestartReason::processGroupChanged, processObjectIDs_});
    return sourceEpoch_;
}

int64_t SelectedProcessTapController::restart() {
    if (!isRunning_ || !selectedBundleIdentifier_ || !eventHandler_) throw CaptureCapabilityError::captureNotRunning();
    backend_->stop();
    try {
        // Uses the ids already admitted, without asking the boundary again. On failure
        // stopKeepingSelection clears them, so a further restart throws captureNotRunning until a
        // new start succeeds.
        startBackend(processObjectIDs_, eventHandler_);
    } catch (...) {
        stopKeepingSelection();
        throw;
    }
    readFormat();
    sourceEpoch_ = CaptureFoundation::saturatingAdd(sourceEpoch_, 1);
    if (onRestart) onRestart(ProcessTapRestartEvent{sourceEpoch_, ProcessTapRestartReason::explicitRestart, processObjectIDs_});
    return sourceEpoch_;
}

void SelectedProcessTapController::stop() {
    // Makes repeated calls harmless to the backend. After a failed refresh or restart the
    // controller is already stopped, so this returns early and the kept selection and handler
    // remain.
    if (!isRunning_) return;
    backend_->stop();
    isRunning_ = false;
    processObjectIDs_.clear();
    eventHandler_ = nullptr;
    selectedBundleIdentifier_.reset();
    captureFormat_.reset();
}

}  // namespace CaptureCapability
