#pragma once

// The engine's local state of the session it runs, and the gateway's state
// of a session. The session is part of the persisted session record, so
// its serialized form is fixed key by key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/model/CaptureSourceDescriptor.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// String values are the case names.
enum class CaptureSessionState { active, degraded, reconnecting, stopping, ended, error };

std::string_view toString(CaptureSessionState state);
std::optional<CaptureSessionState> fromString(std::string_view text, CaptureSessionState*);

struct CaptureSession {
    // Identity (fixed for the session's life).
    std::optional<int64_t> meetingMixVersion;
    std::optional<int64_t> twoLaneVersion;
    std::optional<CaptureSourcePlan> sourcePlan;
    std::string sessionId;
    std::string meetingId;
    std::string installationId;
    int64_t startedAtMs = 0;
    // Updated in place by the controller.
    int64_t writerGeneration = 0;
    CaptureSessionState state = CaptureSessionState::active;
    std::map<std::string, int64_t> acknowledgements;  // source id -> last sequence the gateway holds
    std::vector<CaptureSourceDescriptor> sources;
    std::vector<CaptureSessionGap> gaps;
    std::vector<CaptureAudioRepairRecord> repairRecords;
    bool microphoneIsMuted = false;
    std::optional<MeetingObserverDocumentBinding> observerDocumentBinding;
    bool observerLinkedRecoveryPause = false;

    bool operator==(const CaptureSession&) const = default;

    // Writes the required keys always ("gaps" and "repairRecords" also when
    // empty), the optional ones only when present, and
    // "observerLinkedRecoveryPause" only when true.
    CaptureFoundation::JsonValue toJson() const;
    // Identity keys, "writerGeneration", "state", "acknowledgements" and
    // "sources" are required; the rest may be missing or null and then read
    // as empty, false or absent. Unknown keys are ignored.
    static CaptureSession fromJson(const CaptureFoundation::JsonValue& json);
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureSessionState);
