#pragma once

// Whether one source, and a whole session, could start now.

#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureSourceKind.h"

namespace CaptureClientCore {

struct CaptureSourceReadiness {
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    bool isReady = false;
    // Absent when ready; otherwise as a rule a CaptureAudioIssue string
    // value, or a free text that audioIssueForReason(reason, kind) maps.
    std::optional<std::string> reason;

    bool operator==(const CaptureSourceReadiness&) const = default;
};

struct CaptureReadiness {
    bool handoffIsValid = false;
    std::vector<CaptureSourceReadiness> sources;  // one per kind of the plan, in order
    CaptureSourcePlan sourcePlan = CaptureSourcePlan::microphoneAndApplication;

    bool operator==(const CaptureReadiness&) const = default;

    // The handoff is valid, the sources are exactly the plan's kinds (count
    // and set; order does not matter) and every one is ready.
    bool isReady() const;
};

}  // namespace CaptureClientCore
