#pragma once

// Everything the engine needs to resume capture, finish a stop or resume
// finalization after a relaunch: one record, saved through the injected
// persistence whenever something that must survive changes.

#include <cstdint>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureFinalizationJob.h"
#include "CaptureClientCore/model/CaptureSession.h"
#include "CaptureClientCore/model/CaptureSessionRestorePolicy.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The finalization job to pick up again after a relaunch.
struct CaptureFinalizationJobRecovery {
    int64_t finalizationJobVersion = 0;
    // Sent with the job's creation, so that a repeated creation names the
    // same job.
    std::string requestKey;
    // The job's last known status; absent before the first reply.
    std::optional<CaptureFinalizationJobStatus> status;

    bool operator==(const CaptureFinalizationJobRecovery&) const = default;

    // "finalizationJobVersion" and "requestKey" required, "status" optional.
    static CaptureFinalizationJobRecovery fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureSessionPersistenceRecord {
    CaptureSession session;
    CaptureSessionRestorePolicy restorePolicy = CaptureSessionRestorePolicy::none;
    std::optional<CaptureStopIntent> stopIntent;  // present while being stopped and finalized
    std::optional<CaptureTerminationReason> termination;
    std::optional<CaptureFinalizationJobRecovery> finalizationJob;
    // The first failed finalization attempt; the retry budget counts from it.
    std::optional<int64_t> finalizationFirstFailureAtMs;

    bool operator==(const CaptureSessionPersistenceRecord&) const = default;

    // "session" and "restorePolicy" required; the others optional (missing
    // or null is absent, a malformed value fails). Unknown keys ignored.
    static CaptureSessionPersistenceRecord fromJson(const CaptureFoundation::JsonValue& json);
    // Absent optionals are left out.
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
