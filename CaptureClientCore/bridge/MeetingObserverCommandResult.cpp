/*
 * Maps command outcomes to their wire strings and back, and converts the result object that
 * carries one. toString and fromString must keep the same three spellings, or a written outcome
 * could not be read again.
 */
#include "CaptureClientCore/bridge/MeetingObserverCommandResult.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

std::string_view toString(MeetingObserverCommandOutcome outcome) {
    switch (outcome) {
    case MeetingObserverCommandOutcome::alreadySatisfied: return "already_satisfied";
    case MeetingObserverCommandOutcome::dispatched: return "dispatched";
    case MeetingObserverCommandOutcome::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enumerators, which is then reported as a command that
    // was not carried out.
    return "unavailable";
}

// The unnamed pointer is not read. C++ cannot overload on the return type alone, so its type is
// what selects this enum's version. Matching is exact, including case.
std::optional<MeetingObserverCommandOutcome> fromString(std::string_view text, MeetingObserverCommandOutcome*) {
    if (text == "already_satisfied") return MeetingObserverCommandOutcome::alreadySatisfied;
    if (text == "dispatched") return MeetingObserverCommandOutcome::dispatched;
    if (text == "unavailable") return MeetingObserverCommandOutcome::unavailable;
    return std::nullopt;
}

MeetingObserverCommandResult MeetingObserverCommandResult::fromJson(const JsonValue& object) {
    MeetingObserverCommandResult result;
    result.commandId = json::required<std::string>(object, "commandId");
    result.outcome = json::required<MeetingObserverCommandOutcome>(object, "outcome");
    result.observedState = json::required<MeetingObserverMicrophoneState>(object, "observedState");
    return result;
}

JsonValue MeetingObserverCommandResult::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "commandId", commandId);
    json::put(object, "outcome", outcome);
    json::put(object, "observedState", observedState);
    return object;
}

}  // namespace CaptureClientCore
