#pragma once

#include <cstdint>
#include <string>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The gateway has made one source's audio durable through `sequence`;
// `eventId` is the event identity of the record at that sequence, which the
// spool checks against the one it holds. JSON: the five field names, all
// required.
struct CaptureSpoolAcknowledgement {
    std::string sessionId;
    std::string sourceId;
    int64_t sourceEpoch = 0;
    int64_t sequence = 0;
    std::string eventId;

    bool operator==(const CaptureSpoolAcknowledgement&) const = default;

    static CaptureSpoolAcknowledgement fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
