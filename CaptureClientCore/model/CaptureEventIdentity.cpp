/*
 * Builds one text key from a session, a source, an epoch and a sequence number.
 */
#include "CaptureClientCore/model/CaptureEventIdentity.h"

namespace CaptureClientCore {

std::string CaptureEventIdentity::make(std::string_view sessionId, std::string_view sourceId, int64_t sourceEpoch,
                                       int64_t sequence) {
    std::string epoch = std::to_string(sourceEpoch);
    std::string seq = std::to_string(sequence);
    std::string identity;
    // The 5 covers the fixed characters ":", ":e" and ":s", so the appends need no second
    // allocation.
    identity.reserve(sessionId.size() + sourceId.size() + epoch.size() + seq.size() + 5);
    identity.append(sessionId).append(":").append(sourceId).append(":e").append(epoch).append(":s").append(seq);
    return identity;
}

}  // namespace CaptureClientCore
