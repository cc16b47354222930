/*
 * Supplies the engine's audio format from the shared PCM constants and converts a format to and
 * from JSON.
 */
#include "CaptureClientCore/model/CaptureAudioFormat.h"

#include "CaptureClientCore/model/CapturePCMContract.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

CaptureAudioFormat CaptureAudioFormat::engineFormat() {
    using CaptureCapability::CapturePCMContract;
    // Filled by position, so the order must match the field declarations; swapping two of the
    // integers would still compile.
    return CaptureAudioFormat{std::string(CapturePCMContract::encoding), CapturePCMContract::sampleRate,
                              CapturePCMContract::channels, CapturePCMContract::frameDurationMilliseconds};
}

// Nothing is compared with the engine format: an object giving 48000 Hz yields a format with
// 48000, so a caller that needs a match must compare the result with `engineFormat()`.
CaptureAudioFormat CaptureAudioFormat::fromJson(const JsonValue& object) {
    CaptureAudioFormat format;
    format.encoding = json::required<std::string>(object, "encoding");
    format.sampleRateHz = json::required<int64_t>(object, "sampleRateHz");
    format.channels = json::required<int64_t>(object, "channels");
    format.frameDurationMs = json::required<int64_t>(object, "frameDurationMs");
    return format;
}

JsonValue CaptureAudioFormat::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "encoding", encoding);
    json::put(object, "sampleRateHz", sampleRateHz);
    json::put(object, "channels", channels);
    json::put(object, "frameDurationMs", frameDurationMs);
    return object;
}

}  // namespace CaptureClientCore
