/*
 * Tracks a waiting update through its phases and tells the caller when to act. An attemptInstall
 * from evaluate leaves the phase at ready; the caller's startsClosed then moves it to installing,
 * while startsStayedOpen restarts the quiet period. A refusal, an abandoned update or the deadline
 * ends installing with reopenStarts.
 */
#include "CaptureClientCore/presentation/CaptureUpdateInstallGate.h"

#include <algorithm>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using PhaseCase = CaptureUpdateInstallGate::Phase::Case;

void CaptureUpdateInstallGate::updateReady(std::string version) {
    version_ = std::move(version);
    // Falling back to ready here would lose the install's start time, and with it the deadline
    // that reopens starts.
    if (phase_.phaseCase() != PhaseCase::installing) phase_ = Phase::ready();
}

CaptureUpdateInstallGate::Action CaptureUpdateInstallGate::evaluate(const std::optional<std::string>& busyReason,
                                                                   int64_t nowMs, bool personRequested) {
    switch (phase_.phaseCase()) {
        case PhaseCase::installing:
            if (CaptureFoundation::saturatingSub(nowMs, phase_.sinceMs()) < terminationDeadlineMilliseconds_) {
                return Action::none;
            }
            phase_ = Phase::ready();
            idleSinceMs_.reset();
            return Action::reopenStarts;
        case PhaseCase::noUpdate:
            idleSinceMs_.reset();
            return Action::none;
        case PhaseCase::ready:
            break;
    }
    // Tested before personRequested, so a request cannot override a busy host.
    if (busyReason) {
        idleSinceMs_.reset();
        return Action::none;
    }
    if (!idleSinceMs_) idleSinceMs_ = nowMs;
    if (personRequested) return Action::attemptInstall;
    // Quiet counts from the later of the two times: idle since 10000 with activity at 30000 and a
    // 60000 quiet period allows an attempt from 90000.
    const int64_t reference = lastActivityMs_ ? std::max(*idleSinceMs_, *lastActivityMs_) : *idleSinceMs_;
    return CaptureFoundation::saturatingSub(nowMs, reference) >= quietMilliseconds_ ? Action::attemptInstall
                                                                                    : Action::none;
}

void CaptureUpdateInstallGate::noteActivity(int64_t nowMs) {
    // Keeps the latest time, so an older report arriving late cannot shorten the quiet period.
    lastActivityMs_ = lastActivityMs_ ? std::max(*lastActivityMs_, nowMs) : nowMs;
}

void CaptureUpdateInstallGate::startsClosed(int64_t nowMs) {
    if (phase_.phaseCase() != PhaseCase::ready) return;
    phase_ = Phase::installing(nowMs);
    idleSinceMs_.reset();
}

void CaptureUpdateInstallGate::startsStayedOpen() { idleSinceMs_.reset(); }

CaptureUpdateInstallGate::Action CaptureUpdateInstallGate::terminationRefused() {
    if (phase_.phaseCase() != PhaseCase::installing) return Action::none;
    phase_ = Phase::ready();
    idleSinceMs_.reset();
    return Action::reopenStarts;
}

CaptureUpdateInstallGate::Action CaptureUpdateInstallGate::updateAbandoned() {
    // Must be read before the phase is overwritten, or closed starts would not be reopened.
    const bool wasInstalling = phase_.phaseCase() == PhaseCase::installing;
    phase_ = Phase::noUpdate();
    version_.reset();
    idleSinceMs_.reset();
    return wasInstalling ? Action::reopenStarts : Action::none;
}

}  // namespace CaptureClientCore
