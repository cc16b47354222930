#pragma once

#include <vector>

#include "CaptureClientCore/model/CaptureAudioRepairRecord.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Audio set aside for repair, as the spool keeps it: the repair record and
// the records of that run in sequence order. JSON: "repair" (object) and
// "records" (array), both required.
struct CaptureDeferredAudioRange {
    CaptureAudioRepairRecord repair;
    std::vector<CaptureSpoolRecord> records;

    bool operator==(const CaptureDeferredAudioRange&) const = default;

    static CaptureDeferredAudioRange fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
