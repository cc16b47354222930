/*
 * Holds the strings of the termination reasons, what each reason means after the stop, and the
 * JSON form of a stop intent. The reason is the link between them: it is stored with the intent,
 * and meaningOf derives the three flags from it afresh, so the flags themselves are not written to
 * the JSON.
 */
#include "CaptureClientCore/model/CaptureStopIntent.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {
using namespace CaptureFoundation;

// The count is fixed at 5: a sixth row does not compile until it is raised.
constexpr std::array<wire::EnumText<CaptureTerminationReason>, 5> kReasons{{
    {CaptureTerminationReason::crash, "crash"},
    {CaptureTerminationReason::intentionalQuit, "intentionalQuit"},
    {CaptureTerminationReason::explicitStop, "explicitStop"},
    {CaptureTerminationReason::remoteStop, "remoteStop"},
    {CaptureTerminationReason::authorityLoss, "authorityLoss"},
}};
}  // namespace

std::string_view toString(CaptureTerminationReason reason) { return wire::textOf(kReasons, reason); }

std::optional<CaptureTerminationReason> fromString(std::string_view text, CaptureTerminationReason*) {
    return wire::valueOf(kReasons, text);
}

// Three distinct answers cover the five reasons. Explicit stop and authority loss set all three
// flags; crash and remote stop differ from them in finalInJournal alone, so a journaled remoteStop
// can still give way to a later reason.
CaptureTerminationMeaning meaningOf(CaptureTerminationReason reason) {
    switch (reason) {
        case CaptureTerminationReason::crash:
            return {.finalInJournal = false, .finalizationRetried = true, .resumedOnRelaunch = true};
        case CaptureTerminationReason::intentionalQuit:
            // The one case that turns off both retry and resumption.
            return {.finalInJournal = true, .finalizationRetried = false, .resumedOnRelaunch = false};
        case CaptureTerminationReason::explicitStop:
            return {.finalInJournal = true, .finalizationRetried = true, .resumedOnRelaunch = true};
        case CaptureTerminationReason::remoteStop:
            return {.finalInJournal = false, .finalizationRetried = true, .resumedOnRelaunch = true};
        case CaptureTerminationReason::authorityLoss:
            return {.finalInJournal = true, .finalizationRetried = true, .resumedOnRelaunch = true};
    }
    // A value outside the enum is treated like a crash: not final, retried and resumed.
    return {.finalInJournal = false, .finalizationRetried = true, .resumedOnRelaunch = true};
}

CaptureStopIntent CaptureStopIntent::fromJson(const JsonValue& json) {
    CaptureStopIntent intent;
    intent.sessionId = json::required<std::string>(json, "sessionId");
    intent.requestedAtMs = json::required<int64_t>(json, "requestedAtMs");
    intent.reason = json::required<CaptureTerminationReason>(json, "reason");
    return intent;
}

JsonValue CaptureStopIntent::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "sessionId", sessionId);
    json::put(json, "requestedAtMs", requestedAtMs);
    json::put(json, "reason", reason);
    return json;
}

}  // namespace CaptureClientCore
