/*
 * Turns a loose list of processes into the ordered, duplicate-free member list a group holds, and
 * reads object ids and the playing count back from it.
 */
#include "capture_capability/AudioProcess.h"

#include <algorithm>

namespace CaptureCapability {

std::vector<uint32_t> ProcessGroup::objectIDs() const {
    std::vector<uint32_t> ids;
    ids.reserve(processes.size());
    for (const auto& process : processes) ids.push_back(process.objectID);
    return ids;
}

std::vector<AudioProcess> ProcessGroup::members(std::vector<AudioProcess> taken) {
    // Sorting puts equal object ids side by side, so comparing with the last kept member is enough
    // to find duplicates. Stability keeps input order among equals: ids 7 (first), 3, 7 (second)
    // become 3, 7 (first).
    std::stable_sort(taken.begin(), taken.end(),
                     [](const AudioProcess& a, const AudioProcess& b) { return a.objectID < b.objectID; });
    std::vector<AudioProcess> members;
    members.reserve(taken.size());
    for (auto& process : taken) {
        if (!members.empty() && members.back().objectID == process.objectID) continue;
        members.push_back(std::move(process));
    }
    return members;
}

int64_t ProcessGroup::runningOutputCount() const {
    return std::count_if(processes.begin(), processes.end(), [](const AudioProcess& p) { return p.isRunningOutput; });
}

}  // namespace CaptureCapability
