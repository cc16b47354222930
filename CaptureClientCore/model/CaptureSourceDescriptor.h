#pragma once

// How one source instance is named to the gateway.

#include <cstdint>
#include <string>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct CaptureSourceDescriptor {
    std::string sourceId;         // the source's stable identifier
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;      // grows by one per restart, rebind or replacement

    bool operator==(const CaptureSourceDescriptor&) const = default;

    // Object with "sourceId", "sourceKind", "sourceEpoch", all required on
    // reading; unknown keys are ignored.
    static CaptureSourceDescriptor fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
