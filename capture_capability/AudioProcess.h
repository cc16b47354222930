#pragma once

// Processes as the capture capability sees them, an application grouped
// from them, and an admitted tap target.

#include <cstdint>
#include <string>
#include <vector>

#include "capture_capability/AudioProcessOwnership.h"

namespace CaptureCapability {

// A Core Audio process object whose process id and bundle identifier
// could both be read.
struct AudioProcess {
    uint32_t objectID = 0;  // what a process tap takes
    int32_t pid = 0;
    std::string bundleIdentifier;
    bool isRunningOutput = false;  // Core Audio reports it playing audio
    AudioProcessOwnership ownership;

    bool operator==(const AudioProcess&) const = default;
};

// The processes of one application. Made by a grouper or the owned-browser
// catalog: ascending by object id, no object id twice, never empty.
struct ProcessGroup {
    std::string selectedBundleIdentifier;
    std::vector<AudioProcess> processes;

    bool operator==(const ProcessGroup&) const = default;

    // The members' object ids, in member order.
    std::vector<uint32_t> objectIDs() const;
    // Members that play audio now.
    int64_t runningOutputCount() const;

    // The group's member order made from taken processes: ascending by
    // object id, the first of each object id kept.
    static std::vector<AudioProcess> members(std::vector<AudioProcess> taken);
};

// An admitted selection: object ids unique, ascending, never empty.
struct ProcessTapTarget {
    std::string selectedBundleIdentifier;
    std::vector<uint32_t> processObjectIDs;

    bool operator==(const ProcessTapTarget&) const = default;
};

}  // namespace CaptureCapability
