/*
 * Maps the self-restart reason to its string and back; unknown text gives nothing, while a value
 * outside the enum still reads as "watchdog_stall".
 */
#include "CaptureClientCore/model/CaptureSourceRestartEvent.h"

namespace CaptureClientCore {

std::string_view toString(CaptureSourceSelfRestartReason reason) {
    switch (reason) {
        case CaptureSourceSelfRestartReason::watchdogStall: return "watchdog_stall";
    }
    return "watchdog_stall";
}

std::optional<CaptureSourceSelfRestartReason> fromString(std::string_view text, CaptureSourceSelfRestartReason*) {
    if (text == "watchdog_stall") return CaptureSourceSelfRestartReason::watchdogStall;
    return std::nullopt;
}

}  // namespace CaptureClientCore
