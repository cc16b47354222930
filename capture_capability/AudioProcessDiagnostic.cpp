/*
 * Joins a list of process object ids with the metadata read for them, and carries the result to
 * and from JSON. A value that could not be read stays an empty optional throughout: map leaves it
 * unset, toJson omits its key, and fromJson turns the missing key back into an empty optional.
 */
#include "capture_capability/AudioProcessDiagnostic.h"

#include "foundation/Json.h"

namespace CaptureCapability {

namespace json = CaptureFoundation::json;

AudioProcessDiagnostic AudioProcessDiagnostic::fromJson(const CaptureFoundation::JsonValue& value) {
    const auto& object = json::requireObject(value);
    AudioProcessDiagnostic diagnostic;
    diagnostic.objectID = json::required<uint32_t>(object, "objectID");
    diagnostic.pid = json::optional<int32_t>(object, "pid");
    diagnostic.bundleIdentifier = json::optional<std::string>(object, "bundleIdentifier");
    diagnostic.isRunningOutput = json::optional<bool>(object, "isRunningOutput");
    return diagnostic;
}

CaptureFoundation::JsonValue AudioProcessDiagnostic::toJson() const {
    CaptureFoundation::JsonValue object = CaptureFoundation::JsonValue::object();
    // The keys must match those in fromJson. A mismatch in an optional key would go unnoticed,
    // because the value would just read as absent.
    json::put(object, "objectID", objectID);
    json::putIfPresent(object, "pid", pid);
    json::putIfPresent(object, "bundleIdentifier", bundleIdentifier);
    json::putIfPresent(object, "isRunningOutput", isRunningOutput);
    return object;
}

std::vector<AudioProcessDiagnostic> CoreAudioProcessDiagnosticMapper::map(
    const std::vector<uint32_t>& objectIDs, const std::map<uint32_t, AudioProcessMetadata>& metadataByObjectID) {
    std::vector<AudioProcessDiagnostic> diagnostics;
    diagnostics.reserve(objectIDs.size());
    // The id list drives the result, not the map. Ids 5 and 9 with metadata for 9 and 12 give a
    // bare entry for 5 and a filled one for 9, while 12 is left out.
    for (uint32_t id : objectIDs) {
        AudioProcessDiagnostic diagnostic;
        diagnostic.objectID = id;
        if (auto it = metadataByObjectID.find(id); it != metadataByObjectID.end()) {
            diagnostic.pid = it->second.pid;
            diagnostic.bundleIdentifier = it->second.bundleIdentifier;
            diagnostic.isRunningOutput = it->second.isRunningOutput;
        }
        diagnostics.push_back(std::move(diagnostic));
    }
    return diagnostics;
}

}  // namespace CaptureCapability
