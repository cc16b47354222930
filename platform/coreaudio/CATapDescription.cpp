/*
 * Builds tap descriptions from a process list and two flags, each construction drawing a new
 * random UUID string. The named factories only choose the flags.
 */
#include "platform/coreaudio/CATapDescription.h"

#include <cctype>

#include "foundation/Uuid.h"

namespace CapturePlatform {

CATapDescription::CATapDescription(std::vector<AudioObjectID> processes, bool exclusive, bool mono)
    : processes_(std::move(processes)), isExclusive_(exclusive), isMono_(mono), uuid_(makeRandomUUIDString()) {}

CATapDescription CATapDescription::stereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    return CATapDescription(std::move(processes), false, false);
}

CATapDescription CATapDescription::monoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    return CATapDescription(std::move(processes), false, true);
}

CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> excluded) {
    // The same list field holds the processes to leave out here; the exclusive flag is what tells
    // the two meanings apart.
    return CATapDescription(std::move(excluded), true, false);
}

std::string makeRandomUUIDString() {
    std::string text = CaptureFoundation::Uuid::random().toString();
    // toupper requires an unsigned char value, hence the cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace CapturePlatform
