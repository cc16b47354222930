#pragma once

// The one error type of the Core Audio capture capability.

#include <cstdint>
#include <string>

#include "foundation/CaptureError.h"

namespace CaptureCapability {

class CaptureCapabilityError final : public CaptureFoundation::CaptureError {
public:
    // Declaration order: the first ten carry a detail text, the last four
    // carry nothing. code() is the position in this list.
    enum class Case {
        unsupportedApplication,
        noCapturableProcessGroup,
        emptyProcessGroup,
        invalidAudioFormat,
        processTapUnavailable,
        processTapStartFailed,
        processTapRuntimeFailed,
        microphoneUnavailable,
        audioDeviceUnavailable,
        unsupportedOperatingSystem,
        wholeSystemCaptureForbidden,
        captureAlreadyRunning,
        captureNotRunning,
        processTapStartTimedOut,
    };

    static CaptureCapabilityError unsupportedApplication(std::string detail);
    static CaptureCapabilityError noCapturableProcessGroup(std::string detail);
    static CaptureCapabilityError emptyProcessGroup(std::string detail);
    static CaptureCapabilityError invalidAudioFormat(std::string detail);
    static CaptureCapabilityError processTapUnavailable(std::string detail);
    static CaptureCapabilityError processTapStartFailed(std::string detail);
    static CaptureCapabilityError processTapRuntimeFailed(std::string detail);
    static CaptureCapabilityError microphoneUnavailable(std::string detail);
    static CaptureCapabilityError audioDeviceUnavailable(std::string detail);
    static CaptureCapabilityError unsupportedOperatingSystem(std::string detail);
    static CaptureCapabilityError wholeSystemCaptureForbidden();
    static CaptureCapabilityError captureAlreadyRunning();
    static CaptureCapabilityError captureNotRunning();
    static CaptureCapabilityError processTapStartTimedOut();

    Case errorCase() const { return case_; }
    // The detail of a case that carries one; empty for the others.
    const std::string& detail() const { return detail_; }
    // True for the ten cases with a detail text.
    static bool carriesDetail(Case errorCase);

    // The case's English prefix joined to the detail, e.g.
    // "Core Audio process tap unavailable: " + detail. Also what() gives.
    const std::string& description() const { return message_; }

    std::string qualifiedTypeName() const override { return "CaptureCapability.CaptureCapabilityError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }

    // Same case and same detail.
    bool operator==(const CaptureCapabilityError& other) const {
        return case_ == other.case_ && detail_ == other.detail_;
    }

private:
    CaptureCapabilityError(Case errorCase, std::string detail);

    Case case_;
    std::string detail_;
};

}  // namespace CaptureCapability
