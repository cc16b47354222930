/*
 * Decodes the schedule file, gives output failures their messages and reads the player's bundle
 * settings. Malformed or absent input becomes none rather than an exception.
 */
#include "CaptureClientCore/pilot/SyntheticVoiceSchedule.h"

#include "CaptureClientCore/pilot/LaneRecorderConfiguration.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;

// All or nothing: one entry with a missing or mistyped field rejects the whole file, while an
// empty list is a valid schedule. Duplicate ids, relative paths and past times pass here and are
// left to the player.
std::optional<SyntheticVoiceSchedule> SyntheticVoiceSchedule::parse(std::span<const uint8_t> bytes) {
    auto parsed = json::tryParse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    try {
        const auto& list = json::required<CaptureFoundation::JsonValue>(*parsed, "utterances");
        if (!list.is_array()) return std::nullopt;
        SyntheticVoiceSchedule schedule;
        for (const auto& entry : list) {
            Utterance u;
            u.id = json::required<std::string>(entry, "id");
            u.wav = json::required<std::string>(entry, "wav");
            u.startWallMs = json::required<int64_t>(entry, "startWallMs");
            schedule.utterances.push_back(std::move(u));
        }
        return schedule;
    } catch (const CaptureFoundation::CaptureError&) {
        return std::nullopt;
    }
}

// The message depends on the case alone, so callers tell failures apart by failureCase or code.
SyntheticVoiceOutputError::SyntheticVoiceOutputError(Case c)
    : CaptureError(c == Case::device ? "output device unavailable"
                   : c == Case::format ? "no usable output format"
                                       : "output not rendering"),
      case_(c) {}

bool SyntheticVoicePlayerConfiguration::isEnabled(const CapturePlatform::PropertyListValue& bundleValues) {
    return PilotMeasurementFlag::isTrue(bundleValues.find(enabledKey));
}

std::optional<std::string> SyntheticVoicePlayerConfiguration::outputDeviceUID(
    const CapturePlatform::PropertyListValue& bundleValues) {
    const auto* value = bundleValues.find(outputDeviceUIDKey);
    // A missing key, a value that is not a string and an empty string all mean none, which selects
    // the default output.
    if (value == nullptr || value->string() == nullptr || value->string()->empty()) return std::nullopt;
    return *value->string();
}

}  // namespace CaptureClientCore
