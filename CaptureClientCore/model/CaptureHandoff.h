#pragma once

// What authorizes one capture session: built by the app from the
// meeting-scoped credential and passed to every runtime operation that
// starts, restores, finishes or reconciles a session.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"

namespace CaptureClientCore {

struct CaptureHandoff {
    std::string sessionId;
    std::string meetingId;
    std::string bearerToken;  // meeting-scoped access token for the gateway
    std::optional<std::string> meetingTitle;
    std::optional<int64_t> credentialExpiresAtMs;
    // What the credential grants: "handshake" and "stream" for capture, the
    // exact pair "session_read" and "stop" for stop-only recovery.
    std::set<std::string> allowedOperations;
    std::optional<std::string> companionPanelURL;
    std::optional<CaptureMeetingObserverBinding> observerBinding;
    std::optional<MeetingObserverDocumentBinding> observerDocumentBinding;

    // Stores every argument unchanged except the bindings: an observer
    // binding that is not valid is dropped together with any document
    // binding; a document binding is kept only beside a kept observer
    // binding of the same provider and locator.
    CaptureHandoff(std::string sessionId, std::string meetingId, std::string bearerToken,
                   std::optional<std::string> meetingTitle = std::nullopt,
                   std::optional<int64_t> credentialExpiresAtMs = std::nullopt,
                   std::set<std::string> allowedOperations = {},
                   std::optional<std::string> companionPanelURL = std::nullopt,
                   std::optional<CaptureMeetingObserverBinding> observerBinding = std::nullopt,
                   std::optional<MeetingObserverDocumentBinding> observerDocumentBinding = std::nullopt);

    bool operator==(const CaptureHandoff&) const = default;

    // Session id, meeting id and bearer token are all non-empty (whitespace
    // counts as content).
    bool isValid() const;
    // The operations hold both "handshake" and "stream".
    bool permitsCapture() const;
    // The operations are exactly {"session_read", "stop"}.
    bool permitsStopOnlyRecovery() const;
};

}  // namespace CaptureClientCore
