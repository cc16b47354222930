/*
 * Maps freshness codes to their wire texts and converts a source's freshness projection to and
 * from JSON. A projection is either built in code through the constructor, which limits the age,
 * or decoded, which does not, so readers of the age cannot assume it is zero or more.
 */
#include "CaptureClientCore/model/CaptureFreshnessProjection.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {
using namespace CaptureFoundation;

// One table serves both directions, so each text that can be written can also be read back.
constexpr std::array<wire::EnumText<CaptureFreshnessCode>, 6> kCodes{{
    {CaptureFreshnessCode::live, "live"},
    {CaptureFreshnessCode::degraded, "degraded"},
    {CaptureFreshnessCode::repairing, "repairing"},
    {CaptureFreshnessCode::nativeStalled, "native_stalled"},
    {CaptureFreshnessCode::transportStalled, "transport_stalled"},
    {CaptureFreshnessCode::terminal, "terminal"},
}};
}  // namespace

std::string_view toString(CaptureFreshnessCode code) { return wire::textOf(kCodes, code); }

std::optional<CaptureFreshnessCode> fromString(std::string_view text, CaptureFreshnessCode*) {
    return wire::valueOf(kCodes, text);
}

// An age of -250 is stored as 0, while 250 is kept. Inside the parentheses the names mean the
// parameters, not the members of the same name. The two times are stored without a check on their
// order.
CaptureFreshnessProjection::CaptureFreshnessProjection(CaptureFreshnessCode code, int64_t freshnessAgeMilliseconds,
                                                       std::optional<int64_t> transitionedAtMs,
                                                       std::optional<int64_t> recoveredAtMs)
    : code(code),
      freshnessAgeMilliseconds(freshnessAgeMilliseconds < 0 ? 0 : freshnessAgeMilliseconds),
      transitionedAtMs(transitionedAtMs),
      recoveredAtMs(recoveredAtMs) {}

CaptureFreshnessProjection CaptureFreshnessProjection::fromJson(const JsonValue& json) {
    // Decoding keeps the age as written (no clamping).
    CaptureFreshnessProjection projection;
    projection.code = json::required<CaptureFreshnessCode>(json, "code");
    projection.freshnessAgeMilliseconds = json::required<int64_t>(json, "freshnessAgeMilliseconds");
    projection.transitionedAtMs = json::optional<int64_t>(json, "transitionedAtMs");
    projection.recoveredAtMs = json::optional<int64_t>(json, "recoveredAtMs");
    return projection;
}

JsonValue CaptureFreshnessProjection::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "code", code);
    json::put(json, "freshnessAgeMilliseconds", freshnessAgeMilliseconds);
    json::putIfPresent(json, "transitionedAtMs", transitionedAtMs);
    json::putIfPresent(json, "recoveredAtMs", recoveredAtMs);
    return json;
}

}  // namespace CaptureClientCore
