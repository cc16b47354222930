/*
 * Converts the unsaved-audio state to its wire string and back through one table, so the two
 * directions cannot drift apart; a new case needs a row here and a larger array size.
 */
#include "CaptureClientCore/delivery/CaptureUnsavedAudioState.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"

namespace CaptureClientCore {

namespace {
constexpr std::array<wire::EnumText<CaptureUnsavedAudioState>, 3> kStates{{
    {CaptureUnsavedAudioState::none, "none"},
    {CaptureUnsavedAudioState::present, "present"},
    {CaptureUnsavedAudioState::unknown, "unknown"},
}};
}  // namespace

std::string_view toString(CaptureUnsavedAudioState state) { return wire::textOf(kStates, state); }

std::optional<CaptureUnsavedAudioState> fromString(std::string_view text, CaptureUnsavedAudioState*) {
    return wire::valueOf(kStates, text);
}

}  // namespace CaptureClientCore
