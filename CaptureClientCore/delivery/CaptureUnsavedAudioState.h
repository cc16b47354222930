#pragma once

#include <optional>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Whether audio that has not reached the gateway is still held, as the
// embedding app may show it. Wire strings are the case names. The engine
// itself neither produces nor reads it.
enum class CaptureUnsavedAudioState { none, present, unknown };

std::string_view toString(CaptureUnsavedAudioState state);
// Exactly "none", "present" and "unknown", letter case included.
std::optional<CaptureUnsavedAudioState> fromString(std::string_view text, CaptureUnsavedAudioState*);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureUnsavedAudioState);
