/*
 * Converts the two spool state enums to their wire text and back, each through a single table, so
 * both directions share one spelling.
 */
#include "CaptureClientCore/spool/CaptureSpoolStatus.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"

namespace CaptureClientCore {

namespace {
// The count is part of the type: a further state needs its row and a higher count, since surplus
// rows do not compile.
constexpr std::array<wire::EnumText<CaptureSpoolCapacityState>, 3> kCapacityStates{{
    {CaptureSpoolCapacityState::normal, "normal"},
    {CaptureSpoolCapacityState::warning, "warning"},
    {CaptureSpoolCapacityState::full, "full"},
}};

constexpr std::array<wire::EnumText<CaptureUnsavedAudioState>, 3> kUnsavedStates{{
    {CaptureUnsavedAudioState::none, "none"},
    {CaptureUnsavedAudioState::present, "present"},
    {CaptureUnsavedAudioState::unknown, "unknown"},
}};
}  // namespace

std::string_view toString(CaptureSpoolCapacityState state) { return wire::textOf(kCapacityStates, state); }

// The unnamed pointer is not read; its type picks the overload, as return types alone cannot.
std::optional<CaptureSpoolCapacityState> fromString(std::string_view text, CaptureSpoolCapacityState*) {
    return wire::valueOf(kCapacityStates, text);
}

std::string_view toString(CaptureUnsavedAudioState state) { return wire::textOf(kUnsavedStates, state); }

std::optional<CaptureUnsavedAudioState> fromString(std::string_view text, CaptureUnsavedAudioState*) {
    return wire::valueOf(kUnsavedStates, text);
}

}  // namespace CaptureClientCore
