#pragma once

// The last gate before a process tap: it refuses whole-system capture,
// unsupported applications and empty process lists, and puts the process
// object ids into one canonical form (unique, ascending).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_capability/AudioProcess.h"

namespace CaptureCapability {

class CaptureBoundary {
public:
    CaptureBoundary() = delete;

    // Throws wholeSystemCaptureForbidden (no or an empty bundle identifier),
    // unsupportedApplication (not a supported application) or
    // emptyProcessGroup (no ids), in that order.
    static ProcessTapTarget admitSelectedApplication(const std::optional<std::string>& selectedBundleIdentifier,
                                                     const std::optional<std::vector<uint32_t>>& processObjectIDs);

    // The same for browsers only: a meeting application is unsupported here.
    static ProcessTapTarget admit(const std::optional<std::string>& selectedBundleIdentifier,
                                  const std::optional<std::vector<uint32_t>>& processObjectIDs);
};

}  // namespace CaptureCapability
