#pragma once

// The meeting page's "observation" message: which document it is, the
// call and microphone state, foreground and occlusion, the page adapter's
// health and the answer to the last microphone command. The app reads it
// only through `decodeStrict`, which refuses anything outside the exact
// shape and rules. `MeetingObserverOcclusionDiagnostics` turns each change of
// a document's occlusion, foreground and call state into one log line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/bridge/MeetingObserverCommandResult.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class MeetingObserverCallState {
    prejoin,  // "prejoin"
    joined,   // "joined"
    ended,    // "ended"
    unknown,  // "unknown"
};

std::string_view toString(MeetingObserverCallState state);
std::optional<MeetingObserverCallState> fromString(std::string_view text, MeetingObserverCallState*);

enum class MeetingObserverAdapterHealth {
    healthy,      // "healthy"
    ambiguous,    // "ambiguous"
    unsupported,  // "unsupported"
};

std::string_view toString(MeetingObserverAdapterHealth health);
std::optional<MeetingObserverAdapterHealth> fromString(std::string_view text, MeetingObserverAdapterHealth*);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::MeetingObserverCallState);
CAPTURE_JSON_ENUM(CaptureClientCore::MeetingObserverAdapterHealth);

namespace CaptureClientCore {

struct MeetingObserverPageObservation {
    static constexpr std::string_view messageType = "observation";

    std::string type;
    int64_t protocolVersion = 1;
    std::string profileId;
    MeetingObserverProvider provider = MeetingObserverProvider::googleMeet;
    std::string adapterVersion;
    int64_t tabId = 0;
    int64_t frameId = 0;
    std::string documentId;
    std::string documentEpoch;
    int64_t revision = 0;
    std::string locator;
    std::optional<std::string> legacyLocator;
    MeetingObserverCallState callState = MeetingObserverCallState::unknown;
    MeetingObserverMicrophoneState microphoneState = MeetingObserverMicrophoneState::unknown;
    bool foreground = false;
    MeetingObserverAdapterHealth adapterHealth = MeetingObserverAdapterHealth::healthy;
    std::optional<MeetingObserverCommandResult> commandResult;
    std::optional<bool> occluded;

    bool operator==(const MeetingObserverPageObservation&) const = default;

    // The rules of every field, in field order (lengths in grapheme clusters).
    bool isValid() const;

    MeetingObserverDocumentBinding documentBinding() const;

    // The eighteen field names, and the keys of a nested command result.
    static bool isAllowedKey(std::string_view key);
    static bool isCommandResultKey(std::string_view key);

    // An observation of exactly this shape that is valid, or nothing (never
    // an error).
    static std::optional<MeetingObserverPageObservation> decodeStrict(std::string_view payload);

    // The typed reading used by the strict decoder.
    static MeetingObserverPageObservation fromJson(const CaptureFoundation::JsonValue& json);
    // The fifteen required keys always, the three optional ones when present.
    CaptureFoundation::JsonValue toJson() const;
};

// Logs each change of a document's (occluded, foreground, call state).
// Tracks at most 64 documents: a new document arriving while 64 are tracked
// empties the log first. One owner serializes its calls.
struct MeetingObserverOcclusionDiagnostics {
    static constexpr size_t maximumTrackedDocuments = 64;

    struct State {
        bool occluded = false;
        bool foreground = false;
        MeetingObserverCallState callState = MeetingObserverCallState::unknown;
        bool operator==(const State&) const = default;
    };

    std::unordered_map<MeetingObserverDocumentBinding, State> lastState;

    size_t trackedDocumentCount() const { return lastState.size(); }

    // The line to log for an accepted observation, or nothing when its
    // state did not change (or it carries no occlusion value, which forgets
    // the document).
    std::optional<std::string> note(const MeetingObserverPageObservation& observation);
};

}  // namespace CaptureClientCore
