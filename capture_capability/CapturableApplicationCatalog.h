#pragma once

// The entries the process catalog lists, and the interfaces through which
// capture reaches the catalog and its change monitor.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/AudioApplicationIdentity.h"
#include "capture_capability/AudioProcess.h"

namespace CaptureCapability {

struct CapturableAudioApplication {
    AudioApplicationIdentity identity;
    ProcessGroup processGroup;

    bool operator==(const CapturableAudioApplication&) const = default;

    std::vector<uint32_t> processObjectIDs() const { return processGroup.objectIDs(); }
};

struct CapturableBrowserApplication {
    std::string bundleIdentifier;
    std::string name;
    ProcessGroup processGroup;

    bool operator==(const CapturableBrowserApplication&) const = default;
};

class CapturableApplicationCatalog {
public:
    virtual ~CapturableApplicationCatalog() = default;

    virtual ProcessGroup applicationProcessGroup(const std::string& bundleIdentifier) = 0;
    // The shared answer: an identity without an owned browser instance and
    // of a scope other than ownedBrowserProcessGroup is grouped by its
    // bundle identifier; every other identity is refused with
    // noCapturableProcessGroup carrying its bundle identifier.
    virtual ProcessGroup applicationProcessGroup(const AudioApplicationIdentity& identity);
};

class AudioProcessChangeMonitoring {
public:
    using OnChange = std::function<void()>;

    virtual ~AudioProcessChangeMonitoring() = default;
    virtual void start(OnChange onChange) = 0;
    virtual void stop() = 0;
};

}  // namespace CaptureCapability
