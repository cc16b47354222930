/*
 * Maps the kind of a timing observation to its string and back by exact, case-sensitive
 * comparison.
 */
#include "CaptureClientCore/model/CaptureSourceTimingObservation.h"

namespace CaptureClientCore {

std::string_view toString(CaptureSourceTimingObservation::Kind kind) {
    switch (kind) {
        case CaptureSourceTimingObservation::Kind::workerAdmission: return "worker_admission";
        case CaptureSourceTimingObservation::Kind::gap: return "gap";
    }
    // A value outside the enum reads as "worker_admission"; the way back has no such fallback and
    // gives nothing for unknown text.
    return "worker_admission";
}

std::optional<CaptureSourceTimingObservation::Kind> fromString(std::string_view text,
                                                               CaptureSourceTimingObservation::Kind*) {
    if (text == "worker_admission") return CaptureSourceTimingObservation::Kind::workerAdmission;
    if (text == "gap") return CaptureSourceTimingObservation::Kind::gap;
    return std::nullopt;
}

}  // namespace CaptureClientCore
