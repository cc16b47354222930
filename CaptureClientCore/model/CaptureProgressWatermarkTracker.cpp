/*
 * Moves one source's accepted and durable watermarks forward from gateway acknowledgements. Each
 * call to apply first derives a candidate pair according to the mode and the phase, then compares
 * it with the stored pair, and stores it only if neither value falls. Stored values are the
 * baseline for the next call, so acknowledgements must be applied one after another to the same
 * tracker.
 */
#include "CaptureClientCore/model/CaptureProgressWatermarkTracker.h"

#include <algorithm>
#include <optional>
#include <string>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientError.h"

namespace CaptureClientCore {

namespace {

constexpr std::string_view kStage = "acknowledgement_mismatch";
constexpr std::string_view kFunction = "apply(_:offeredThrough:)";

std::string optionalText(std::optional<int64_t> value) { return value ? std::to_string(*value) : "nil"; }

std::string_view phaseText(std::optional<CaptureIngestAcknowledgementPhase> phase) {
    return phase ? toString(*phase) : std::string_view("none");
}

// Takes the tracker as it stood at the refusal. The line number is passed in because __LINE__
// would otherwise name this helper instead of the guard that refused.
void logRefusal(std::string_view guard, const CaptureIngestAck& ack, int64_t offeredThrough,
                const CaptureProgressWatermarkTracker& before, uint64_t line) {
    std::string detail = "guard=";
    detail.append(guard);
    detail.append(" phase=").append(phaseText(ack.phase));
    detail.append(" sequence=").append(std::to_string(ack.sequence));
    detail.append(" acknowledged=").append(std::to_string(ack.acknowledgedSequence));
    detail.append(" declared_accepted=").append(optionalText(ack.acceptedThrough));
    detail.append(" declared_durable=").append(optionalText(ack.durableThrough));
    detail.append(" offered=").append(std::to_string(offeredThrough));
    detail.append(" tracker_accepted=").append(std::to_string(before.acceptedThrough));
    detail.append(" tracker_durable=").append(std::to_string(before.durableThrough));
    CaptureDiagnostics::event(kStage, detail, CaptureDiagnostics::Level::info, kFunction, line);
}

}  // namespace

CaptureProgressWatermarkAdvance CaptureProgressWatermarkTracker::apply(const CaptureIngestAck& ack,
                                                                       int64_t offeredThrough) {
    int64_t accepted = 0;
    int64_t durable = 0;
    if (mode == CaptureProgressWatermarkMode::legacy) {
        if (ack.acknowledgedSequence < ack.sequence) throw CaptureClientError::acknowledgementMismatch();
        accepted = ack.acknowledgedSequence;
        durable = ack.acknowledgedSequence;
    } else {
        // The two presence tests must stay first: && stops at the first false, so the dereferences
        // after them never touch an empty optional.
        bool wellShaped = ack.acceptedThrough && ack.durableThrough &&
                          *ack.durableThrough == ack.acknowledgedSequence &&
                          *ack.durableThrough <= *ack.acceptedThrough && ack.sequence <= *ack.acceptedThrough &&
                          *ack.acceptedThrough <= offeredThrough;
        if (!wellShaped) {
            logRefusal("dual_shape", ack, offeredThrough, *this, __LINE__);
            throw CaptureClientError::acknowledgementMismatch();
        }
        int64_t declaredAccepted = *ack.acceptedThrough;
        int64_t declaredDurable = *ack.durableThrough;
        // Without a phase the declared pair is taken as it is, so a lower value in either place is
        // refused below.
        if (!ack.phase) {
            accepted = declaredAccepted;
            durable = declaredDurable;
        } else if (*ack.phase == CaptureIngestAcknowledgementPhase::durable) {
            // A durable acknowledgement may trail on either value without being refused. With the
            // tracker at accepted 12 and durable 8, a declared 10 and 10 gives 12 and 10.
            accepted = std::max(declaredAccepted, acceptedThrough);
            durable = std::max(declaredDurable, durableThrough);
        } else {
            // In the remaining case only durable may trail. From 12 and 8, a declared 13 and 6
            // gives 13 and 8, but a declared accepted of 10 is refused.
            accepted = declaredAccepted;
            durable = std::max(declaredDurable, durableThrough);
        }
    }
    // Runs before either field is assigned, so a throw leaves the tracker unchanged.
    if (accepted < acceptedThrough || durable < durableThrough) {
        logRefusal("watermark_regression", ack, offeredThrough, *this, __LINE__);
        throw CaptureClientError::acknowledgementMismatch();
    }
    acceptedThrough = accepted;
    durableThrough = durable;
    return CaptureProgressWatermarkAdvance{accepted, durable};
}

}  // namespace CaptureClientCore
