#pragma once

// Collaborators the session controller is given whose own subsystems come
// later (credential rotation and recovery, the network path) and the
// deadlines of its stop path, with a null network path monitor. The platform
// cue hub and the lane recorder factory are those of the cues and pilot
// groups.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureScopedCredential.h"
#include "CaptureClientCore/session/CaptureStopPathPolicy.h"

namespace CaptureClientCore {

// Renews the session's scoped credential before it expires.
class CaptureCredentialRotating {
public:
    virtual ~CaptureCredentialRotating() = default;
    virtual boost::asio::awaitable<CaptureScopedCredential> rotate() = 0;
};

// A fresh scoped credential for a session id.
class CaptureCredentialRecovering {
public:
    virtual ~CaptureCredentialRecovering() = default;
    virtual boost::asio::awaitable<CaptureScopedCredential> refresh(std::string sessionId) = 0;
};

// Reachability changes: `onChange(true)` when a usable path exists.
class CaptureNetworkPathMonitoring {
public:
    virtual ~CaptureNetworkPathMonitoring() = default;
    virtual void start(std::function<void(bool)> onChange) = 0;
    virtual void cancel() = 0;
};

// A path that never changes.
class NullCaptureNetworkPathMonitor final : public CaptureNetworkPathMonitoring {
public:
    void start(std::function<void(bool)>) override {}
    void cancel() override {}
};

}  // namespace CaptureClientCore
