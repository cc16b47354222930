#pragma once

// The page's answer to a microphone command: which command, what became of
// it and which microphone state the page saw. Travels inside the page's
// next observation under "commandResult".

#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class MeetingObserverCommandOutcome {
    alreadySatisfied,  // "already_satisfied": nothing was done
    dispatched,        // "dispatched": the page acted on its control
    unavailable,       // "unavailable": the command could not be carried out
};

std::string_view toString(MeetingObserverCommandOutcome outcome);
std::optional<MeetingObserverCommandOutcome> fromString(std::string_view text, MeetingObserverCommandOutcome*);

struct MeetingObserverCommandResult {
    std::string commandId;
    MeetingObserverCommandOutcome outcome = MeetingObserverCommandOutcome::unavailable;
    MeetingObserverMicrophoneState observedState = MeetingObserverMicrophoneState::unknown;

    bool operator==(const MeetingObserverCommandResult&) const = default;

    // All three keys required (strings of the tables), unknown keys ignored.
    static MeetingObserverCommandResult fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::MeetingObserverCommandOutcome);
