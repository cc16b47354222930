#include "capture_capability/AudioProcess.h"

#include <algorithm>

namespace CaptureCapability {

std::vector<uint32_t> ProcessGroup::objectIDs() const {
    std::vector<uint32_t> ids;
    ids.reserve(processes.size());
    for (const auto& process : processes) ids.push_back(process.objectID);
    return ids;
}

int64_t ProcessGroup::runningOutputCount() const {
    return std::count_if(processes.begin(), processes.end(), [](const AudioProcess& p) { return p.isRunningOutput; });
}

}  // namespace CaptureCapability
