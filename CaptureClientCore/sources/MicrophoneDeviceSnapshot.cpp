/*
 * Reads the input devices and the default input in one bounded hardware call, and ranks selection
 * candidates from the values read. The blocking read produces a plain snapshot, so choosing
 * candidates later needs no further call to the catalog.
 */
#include "CaptureClientCore/sources/MicrophoneDeviceSnapshot.h"

#include <string>

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureClientCore {

using CaptureCapability::CaptureCapabilityError;

std::vector<CaptureCapability::MicrophoneSelectionResolution> MicrophoneDeviceSnapshot::candidates(
    const std::optional<std::string>& preferredStableIdentifier) const {
    return CaptureCapability::MicrophoneSelectionResolver{preferredStableIdentifier}.candidates(devices,
                                                                                                defaultInputDeviceID);
}

MicrophoneDeviceSnapshot readMicrophoneDeviceSnapshot(BoundedHardwareCall& hardwareCall,
                                                      std::weak_ptr<CaptureCapability::AudioDeviceCatalog> catalog,
                                                      int64_t generation,
                                                      std::shared_ptr<CaptureFoundation::SerialQueue> lateOn) {
    // The undo is empty because a late answer is only a value, with nothing started that would
    // need stopping.
    auto reserved = hardwareCall.reserve<MicrophoneDeviceSnapshot>(
        BoundedHardwareCall::Operation::readDevices, generation,
        [catalog = std::move(catalog)]() -> MicrophoneDeviceSnapshot {
            // The catalog is locked only when the work runs, so a queued read does not keep it
            // alive; if it is gone by then, the read fails with captureNotRunning.
            auto held = catalog.lock();
            if (!held) throw CaptureCapabilityError::captureNotRunning();
            MicrophoneDeviceSnapshot snapshot;
            snapshot.devices = held->devices();
            snapshot.defaultInputDeviceID = held->defaultInputDeviceID();
            return snapshot;
        },
        [](BoundedHardwareCall::Result<MicrophoneDeviceSnapshot>) {});
    auto answer = hardwareCall.runBlocking(reserved, kMicrophoneDeviceListDeadlineMilliseconds, std::move(lateOn));
    // No answer means the deadline passed, which is reported differently from an error thrown by
    // the read itself.
    if (!answer) {
        throw CaptureCapabilityError::audioDeviceUnavailable("the device list did not answer within " +
                                                             std::to_string(kMicrophoneDeviceListDeadlineMilliseconds) +
                                                             " ms");
    }
    // Index 1 holds the exception thrown inside the work, including the one for a vanished
    // catalog, and it is rethrown here on the caller's thread.
    if (answer->index() == 1) std::rethrow_exception(std::get<1>(*answer));
    return std::get<0>(std::move(*answer));
}

}  // namespace CaptureClientCore
