#pragma once

// The records of the three signed conversations with the web API (device
// registration, handoff redemption, credential recovery) and of the
// pending-handoff poll: challenges and replies with their JSON forms, the
// signing payloads, the pairing code, the registration setup and the queue
// that parks handoff links until capture can start.
//
// JSON: keys are the field names; every non-optional key is required with
// a value of its type; optional keys may be missing or null; unknown keys
// are ignored; nothing else is checked while decoding. Encoding leaves
// absent optionals out.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/webapi/CaptureHandoffURL.h"
#include "foundation/JsonFwd.h"
#include "foundation/Url.h"

namespace CaptureClientCore {

// What the installation offers for registration.
struct CaptureInstallationRegistration {
    std::string installationId;
    std::vector<uint8_t> publicKey;  // the 65-byte uncompressed P-256 point

    bool operator==(const CaptureInstallationRegistration&) const = default;

    // Standard padded base64 of the key.
    std::string publicKeyBase64() const;
    // The first 8 bytes of SHA-256 of the key bytes in upper-case hex, in
    // four groups of four joined by "-" (XXXX-XXXX-XXXX-XXXX).
    std::string pairingCode() const;
};

struct CaptureInstallationRegistrationChallenge {
    std::string challengeId;
    std::string nonce;
    std::string installId;
    std::string publicKey;  // the base64 text that was sent
    int64_t protocolVersion = 0;
    int64_t expiresAt = 0;
    std::optional<std::string> claimedHostId;

    bool operator==(const CaptureInstallationRegistrationChallenge&) const = default;

    // 8 lines: tag, version, challenge id, nonce, installation id, public
    // key, expiry, claimed host (an empty line when absent).
    std::vector<uint8_t> signingPayload() const;

    static CaptureInstallationRegistrationChallenge fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureInstallationRegistrationResult {
    std::string installId;
    bool registered = false;

    bool operator==(const CaptureInstallationRegistrationResult&) const = default;

    static CaptureInstallationRegistrationResult fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// What the desktop app shows and opens to start pairing.
struct CaptureRegistrationSetup {
    CaptureFoundation::Url url;  // the web registration page
    std::string pairingCode;
    CaptureInstallationRegistrationURL callback;
    int64_t expiresAtMilliseconds = 0;

    bool operator==(const CaptureRegistrationSetup&) const = default;
};

struct CaptureHandoffChallenge {
    std::string handoffId;
    std::string nonce;
    std::string hostId;
    std::string meetingId;
    std::string sessionId;
    std::string installId;
    int64_t protocolVersion = 0;
    int64_t expiresAt = 0;
    std::optional<int64_t> issuedAt;
    std::optional<std::string> companionPanelUrl;
    std::optional<CaptureMeetingObserverBinding> observerBinding;

    bool operator==(const CaptureHandoffChallenge&) const = default;

    // 9 lines (tag, version, handoff, nonce, host, meeting, session,
    // installation, expiry), then with a binding the marker line, binding
    // id, provider wire name, locator and "muted" or "live". The issue time
    // and the companion panel are not signed.
    std::vector<uint8_t> signingPayload() const;

    static CaptureHandoffChallenge fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CapturePendingHandoffRequest {
    std::string installId;
    int64_t protocolVersion = 1;
    int64_t requestedAt = 0;   // client clock, ms
    std::string requestNonce;  // fresh lower-case UUID per poll

    bool operator==(const CapturePendingHandoffRequest&) const = default;

    // 5 lines: tag, version, installation, time, nonce.
    std::vector<uint8_t> signingPayload() const;
};

struct CapturePendingHandoffResponse {
    std::optional<std::string> handoffUrl;

    bool operator==(const CapturePendingHandoffResponse&) const = default;

    static CapturePendingHandoffResponse fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureCredentialRecoveryChallenge {
    std::string challengeId;
    std::string nonce;
    std::string hostId;
    std::string meetingId;
    std::string sessionId;
    std::string installId;
    int64_t protocolVersion = 0;
    bool stopRequested = false;
    int64_t expiresAt = 0;

    bool operator==(const CaptureCredentialRecoveryChallenge&) const = default;

    // 10 lines: tag, version, challenge, nonce, host, meeting, session,
    // installation, "1"/"0" for the stop request, expiry.
    std::vector<uint8_t> signingPayload() const;

    static CaptureCredentialRecoveryChallenge fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureCredentialRecoveryTerminal {
    bool terminal = false;
    std::string hostId;
    std::string meetingId;
    std::string sessionId;
    std::string installId;
    int64_t protocolVersion = 0;

    bool operator==(const CaptureCredentialRecoveryTerminal&) const = default;

    static CaptureCredentialRecoveryTerminal fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// First-in first-out handoff links waiting for a microphone and a meeting
// application to be chosen. A value: its owner serializes mutations.
class CaptureHandoffSelectionParking {
public:
    bool isParked() const { return !pending_.empty(); }
    int64_t count() const { return static_cast<int64_t>(pending_.size()); }
    std::optional<CaptureHandoffURL> first() const;
    const std::deque<CaptureHandoffURL>& pending() const { return pending_; }

    // False (and no change) when an equal link is already queued.
    bool park(const CaptureHandoffURL& link);
    // With both flags true, removes and returns the first link.
    std::optional<CaptureHandoffURL> takeIfReady(bool hasMicrophone, bool hasMeetingApplication);
    // With both flags true, the first link, left in place.
    std::optional<CaptureHandoffURL> nextIfReady(bool hasMicrophone, bool hasMeetingApplication) const;
    // Removes the first link when it equals `link`; never one further back.
    bool discardFirst(const CaptureHandoffURL& ifMatching);

    bool operator==(const CaptureHandoffSelectionParking&) const = default;

private:
    std::deque<CaptureHandoffURL> pending_;
};

}  // namespace CaptureClientCore
