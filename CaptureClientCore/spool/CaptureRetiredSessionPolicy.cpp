/*
 * Looks at the persisted record first and asks the spool only when every record check has passed,
 * so a failing record is refused without a spool call.
 */
#include "CaptureClientCore/spool/CaptureRetiredSessionPolicy.h"

namespace CaptureClientCore {

bool CaptureRetiredSessionPolicy::canReadStoppedHistory(const std::optional<CaptureSessionPersistenceRecord>& record,
                                                        CaptureAudioSpool* spool) {
    if (!record) return false;
    const CaptureSession& session = record->session;
    if (!session.twoLaneVersion || session.meetingMixVersion) return false;
    if (session.state != CaptureSessionState::ended) return false;
    if (!record->stopIntent || record->stopIntent->sessionId != session.sessionId) return false;
    if (spool == nullptr) return true;
    try {
        // A matching stop intent settles the answer at once: pending records or gaps left in the
        // spool do not count against the session then.
        if (auto intent = spool->stopIntent(session.sessionId); intent && intent->sessionId == session.sessionId) {
            return true;
        }
        if (!spool->pending(session.sessionId, std::nullopt).empty()) return false;
        return spool->gaps(session.sessionId).empty();
    } catch (...) {
        return false;
    }
}

}  // namespace CaptureClientCore
