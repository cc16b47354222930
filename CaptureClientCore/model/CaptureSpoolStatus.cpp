/*
 * Gives the spool capacity states their strings through one table used in both directions, so a
 * spelling is changed in one place.
 */
#include "CaptureClientCore/model/CaptureSpoolStatus.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"

namespace CaptureClientCore {

namespace {
// A new state needs its own row and a count above 3.
constexpr std::array<wire::EnumText<CaptureSpoolCapacityState>, 3> kCapacityStates{{
    {CaptureSpoolCapacityState::normal, "normal"},
    {CaptureSpoolCapacityState::warning, "warning"},
    {CaptureSpoolCapacityState::full, "full"},
}};
}  // namespace

std::string_view toString(CaptureSpoolCapacityState state) { return wire::textOf(kCapacityStates, state); }

std::optional<CaptureSpoolCapacityState> fromString(std::string_view text, CaptureSpoolCapacityState*) {
    return wire::valueOf(kCapacityStates, text);
}

}  // namespace CaptureClientCore
