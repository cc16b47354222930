#pragma once

// The meeting-scoped credential the web API issues for one meeting, one
// session and one installation: the reply of the handoff exchange, of
// rotation and of recovery, and the stored form of the credential store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// What a credential received for a handoff challenge must agree with: the
// challenge's identity fields, its companion panel address and its
// observer binding.
struct CaptureScopedCredentialChallenge {
    std::string hostId;
    std::string meetingId;
    std::string sessionId;
    std::string installId;
    int64_t protocolVersion = 0;
    std::optional<std::string> companionPanelUrl;
    std::optional<CaptureMeetingObserverBinding> observerBinding;

    bool operator==(const CaptureScopedCredentialChallenge&) const = default;
};

struct CaptureScopedCredential {
    std::string accessToken;  // bearer token for the gateway, rotation and revocation
    std::string hostId;
    std::string meetingId;
    std::string sessionId;
    std::string installId;
    int64_t protocolVersion = 0;
    std::vector<std::string> allowedOperations;  // compared as an ordered list
    int64_t expiresAt = 0;                       // Unix-epoch milliseconds
    std::optional<std::string> meetingTitle;
    std::optional<std::string> companionPanelUrl;
    std::optional<CaptureMeetingObserverBinding> observerBinding;

    bool operator==(const CaptureScopedCredential&) const = default;

    // True when the credential belongs to the challenge it was issued for:
    // the same host, meeting, session, installation (also equal to
    // `installationId`) and protocol version; not yet expired at
    // `nowMilliseconds`; a non-empty token; "handshake" and "stream" among
    // the operations; observer bindings both absent, or equal and valid; a
    // companion panel address of the credential that is a valid panel
    // address of its meeting; and, when the challenge names a panel address,
    // a valid one that the credential repeats exactly. No side effects. The
    // handoff client treats false as a binding mismatch and discards the
    // credential.
    bool fits(const CaptureScopedCredentialChallenge& challenge, std::string_view installationId,
              int64_t nowMilliseconds) const;

    // Every non-optional key required with a value of its type; the three
    // optional keys may be missing or null; unknown keys ignored; nothing
    // else is checked.
    static CaptureScopedCredential fromJson(const CaptureFoundation::JsonValue& json);
    // Every present field; absent optionals left out.
    CaptureFoundation::JsonValue toJson() const;
};

// True when `text`, trimmed of white space and line breaks at both ends,
// is an "https" address with a host, without user, password, query (even
// an empty one) or fragment, whose percent-encoded path is exactly "/m/"
// followed by the meeting id escaped as a path component (upper-case
// hexadecimal; "/" escaped). False for an empty meeting id.
bool isCompanionPanelAddress(std::string_view text, std::string_view meetingId);

// The companion panel's path for a meeting: "/m/" and the meeting id with
// every byte but the unreserved characters, the sub-delimiters, ":" and "@"
// as %XX (upper-case hexadecimal), so "/" stays inside the segment.
std::string companionPanelPath(std::string_view meetingId);

}  // namespace CaptureClientCore
