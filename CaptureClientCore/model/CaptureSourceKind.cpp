/*
 * Turns source kinds and source plans into their strings and back, and a plan into the kinds it
 * captures. Kinds are spelled in snake case and plans in camel case, and each spelling stands in
 * both directions, so a change must be made to the pair.
 */
#include "CaptureClientCore/model/CaptureSourceKind.h"

namespace CaptureClientCore {

std::string_view toString(CaptureSourceKind kind) {
    switch (kind) {
        case CaptureSourceKind::microphone: return "microphone";
        case CaptureSourceKind::meetingAudio: return "meeting_audio";
    }
    return "microphone";
}

// The unnamed pointer is never read; its type picks the overload, which a return type alone cannot
// do.
std::optional<CaptureSourceKind> fromString(std::string_view text, CaptureSourceKind*) {
    if (text == "microphone") return CaptureSourceKind::microphone;
    if (text == "meeting_audio") return CaptureSourceKind::meetingAudio;
    return std::nullopt;
}

std::string_view toString(CaptureSourcePlan plan) {
    switch (plan) {
        case CaptureSourcePlan::microphoneAndApplication: return "microphoneAndApplication";
        case CaptureSourcePlan::microphoneOnly: return "microphoneOnly";
    }
    return "microphoneAndApplication";
}

std::optional<CaptureSourcePlan> fromString(std::string_view text, CaptureSourcePlan*) {
    if (text == "microphoneAndApplication") return CaptureSourcePlan::microphoneAndApplication;
    if (text == "microphoneOnly") return CaptureSourcePlan::microphoneOnly;
    return std::nullopt;
}

std::span<const CaptureSourceKind> plannedSourceKinds(CaptureSourcePlan plan) {
    // Static storage keeps the array alive after the return, so the spans stay valid. Microphone
    // must stay first, because microphoneOnly takes the prefix of length 1.
    static constexpr CaptureSourceKind both[] = {CaptureSourceKind::microphone, CaptureSourceKind::meetingAudio};
    switch (plan) {
        case CaptureSourcePlan::microphoneAndApplication:
            return both;
        case CaptureSourcePlan::microphoneOnly:
            return std::span<const CaptureSourceKind>(both, 1);
    }
    // Reached only by a value outside the enum, which plans no kinds.
    return {};
}

std::vector<CaptureSourceKind> sourceKinds(CaptureSourcePlan plan) {
    const auto kinds = plannedSourceKinds(plan);
    return {kinds.begin(), kinds.end()};
}

}  // namespace CaptureClientCore
