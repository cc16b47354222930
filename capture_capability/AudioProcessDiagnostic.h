#pragma once

// The raw reading of one Core Audio process object, as the process catalog
// hands it out for diagnostics.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureCapability {

struct AudioProcessDiagnostic {
    uint32_t objectID = 0;
    std::optional<int32_t> pid;                     // none when Core Audio would not give it
    std::optional<std::string> bundleIdentifier;    // none when Core Audio would not give it
    std::optional<bool> isRunningOutput;            // none when unreadable

    bool operator==(const AudioProcessDiagnostic&) const = default;

    // "objectID" always; the others only when present (missing or null
    // reads as absent).
    static AudioProcessDiagnostic fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// What was read for one process object.
struct AudioProcessMetadata {
    std::optional<int32_t> pid;
    std::optional<std::string> bundleIdentifier;
    std::optional<bool> isRunningOutput;
    bool operator==(const AudioProcessMetadata&) const = default;
};

class CoreAudioProcessDiagnosticMapper {
public:
    CoreAudioProcessDiagnosticMapper() = delete;
    // One diagnostic per object id, in list order; an id without metadata
    // has every field absent.
    static std::vector<AudioProcessDiagnostic> map(const std::vector<uint32_t>& objectIDs,
                                                   const std::map<uint32_t, AudioProcessMetadata>& metadataByObjectID);
};

}  // namespace CaptureCapability
