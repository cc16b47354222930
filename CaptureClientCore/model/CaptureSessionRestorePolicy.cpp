/*
 * Maps the restore policy to its stored text and back. Both lists must hold the same cases in the
 * same spelling, or a saved policy could not be read after a relaunch.
 */
#include "CaptureClientCore/model/CaptureSessionRestorePolicy.h"

namespace CaptureClientCore {

std::string_view toString(CaptureSessionRestorePolicy policy) {
    switch (policy) {
        case CaptureSessionRestorePolicy::none: return "none";
        case CaptureSessionRestorePolicy::explicitActiveTestSession: return "explicitActiveTestSession";
        case CaptureSessionRestorePolicy::crashRecovery: return "crashRecovery";
    }
    // A value outside the enumerators is written as the policy that does not resume.
    return "none";
}

std::optional<CaptureSessionRestorePolicy> fromString(std::string_view text, CaptureSessionRestorePolicy*) {
    if (text == "none") return CaptureSessionRestorePolicy::none;
    if (text == "explicitActiveTestSession") return CaptureSessionRestorePolicy::explicitActiveTestSession;
    if (text == "crashRecovery") return CaptureSessionRestorePolicy::crashRecovery;
    // Unknown text does not become none, so the caller can tell the two apart.
    return std::nullopt;
}

}  // namespace CaptureClientCore
