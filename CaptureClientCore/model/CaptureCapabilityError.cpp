/*
 * Builds capture errors whose text is a fixed English prefix chosen by the case, followed by the
 * caller's detail. Each factory pairs one case with a detail, or with an empty string where the
 * case has none, and goes through the one constructor, which hands the joined text to the base
 * class and keeps the two parts for comparison. Position in the enum carries meaning: both the
 * numeric code and the test for a detail are read from it.
 */
#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureCapability {

namespace {

const char* descriptionPrefix(CaptureCapabilityError::Case errorCase) {
    using Case = CaptureCapabilityError::Case;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new case that lacks a prefix; the empty string after the switch serves only values
    // without a label.
    switch (errorCase) {
        case Case::unsupportedApplication: return "Unsupported selected application: ";
        case Case::noCapturableProcessGroup: return "No capturable Core Audio process group for ";
        case Case::emptyProcessGroup: return "Empty Core Audio process group for ";
        case Case::invalidAudioFormat: return "Invalid Core Audio PCM format: ";
        case Case::processTapUnavailable: return "Core Audio process tap unavailable: ";
        case Case::processTapStartFailed: return "Core Audio process tap failed to start: ";
        case Case::processTapRuntimeFailed: return "Core Audio process tap failed during capture: ";
        case Case::microphoneUnavailable: return "Microphone capture unavailable: ";
        case Case::audioDeviceUnavailable: return "Audio device unavailable: ";
        case Case::unsupportedOperatingSystem: return "Unsupported macOS version: ";
        case Case::wholeSystemCaptureForbidden: return "Whole-system audio capture is forbidden";
        case Case::captureAlreadyRunning: return "Selected process capture is already running";
        case Case::captureNotRunning: return "Selected process capture is not running";
        case Case::processTapStartTimedOut: return "Core Audio process tap did not start within the bounded deadline";
    }
    return "";
}

}  // namespace

// The base class is initialised first, so the prefix is joined to detail while it is still intact;
// only then is detail moved into detail_. For processTapStartFailed with "busy" the text is "Core
// Audio process tap failed to start: busy".
CaptureCapabilityError::CaptureCapabilityError(Case errorCase, std::string detail)
    : CaptureError(descriptionPrefix(errorCase) + detail), case_(errorCase), detail_(std::move(detail)) {}

// Compares positions: unsupportedOperatingSystem is 9 and gives true, wholeSystemCaptureForbidden
// is 10 and gives false. A case added past the boundary counts as having no detail, and inserting
// one shifts the code() of those after it.
bool CaptureCapabilityError::carriesDetail(Case errorCase) {
    return static_cast<int>(errorCase) <= static_cast<int>(Case::unsupportedOperatingSystem);
}

// The braced return needs a non-explicit constructor; marking it explicit would stop these
// factories from compiling.
CaptureCapabilityError CaptureCapabilityError::unsupportedApplication(std::string detail) {
    return {Case::unsupportedApplication, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::noCapturableProcessGroup(std::string detail) {
    return {Case::noCapturableProcessGroup, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::emptyProcessGroup(std::string detail) {
    return {Case::emptyProcessGroup, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::invalidAudioFormat(std::string detail) {
    return {Case::invalidAudioFormat, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::processTapUnavailable(std::string detail) {
    return {Case::processTapUnavailable, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::processTapStartFailed(std::string detail) {
    return {Case::processTapStartFailed, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::processTapRuntimeFailed(std::string detail) {
    return {Case::processTapRuntimeFailed, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::microphoneUnavailable(std::string detail) {
    return {Case::microphoneUnavailable, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::audioDeviceUnavailable(std::string detail) {
    return {Case::audioDeviceUnavailable, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::unsupportedOperatingSystem(std::string detail) {
    return {Case::unsupportedOperatingSystem, std::move(detail)};
}
CaptureCapabilityError CaptureCapabilityError::wholeSystemCaptureForbidden() {
    return {Case::wholeSystemCaptureForbidden, {}};
}
CaptureCapabilityError CaptureCapabilityError::captureAlreadyRunning() { return {Case::captureAlreadyRunning, {}}; }
CaptureCapabilityError CaptureCapabilityError::captureNotRunning() { return {Case::captureNotRunning, {}}; }
CaptureCapabilityError CaptureCapabilityError::processTapStartTimedOut() {
    return {Case::processTapStartTimedOut, {}};
}

}  // namespace CaptureCapability
