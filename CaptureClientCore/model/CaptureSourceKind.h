#pragma once

// The kinds of capture source and the source plans a session can follow.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The kind of a capture source. Hashable (std::hash of an enum), so it
// serves as a set member and map key.
enum class CaptureSourceKind {
    microphone,    // "microphone": the user's microphone
    meetingAudio,  // "meeting_audio": the meeting application's or page's audio
};

// Every kind, in this order.
inline constexpr std::array<CaptureSourceKind, 2> allCaptureSourceKinds{
    CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio};

// The string value ("microphone", "meeting_audio").
std::string_view toString(CaptureSourceKind kind);
// Exactly the two string values, case-sensitive; anything else gives nothing.
std::optional<CaptureSourceKind> fromString(std::string_view text, CaptureSourceKind*);

// Which sources a session captures.
enum class CaptureSourcePlan {
    microphoneAndApplication,  // "microphoneAndApplication"
    microphoneOnly,            // "microphoneOnly"
};

std::string_view toString(CaptureSourcePlan plan);
std::optional<CaptureSourcePlan> fromString(std::string_view text, CaptureSourcePlan*);

// The kinds a plan captures, in the fixed order readiness is asked in:
// [microphone, meetingAudio] or [microphone]. `plannedSourceKinds` gives
// the same kinds without a copy (for paths taken per chunk).
std::span<const CaptureSourceKind> plannedSourceKinds(CaptureSourcePlan plan);
std::vector<CaptureSourceKind> sourceKinds(CaptureSourcePlan plan);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureSourceKind);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureSourcePlan);
