/*
 * Builds the source freshness report for the gateway and converts it to and from JSON. wireCode
 * translates the engine's own code into the wire enum, the CaptureSourceFreshnessWire constructor
 * makes one source's entry, and CaptureSourceFreshnessUpdate carries the entries together with the
 * session and its writer generation. isSendable is a separate test that toJson does not make, so a
 * sender has to ask it first.
 */
#include "CaptureClientCore/model/CaptureSourceFreshness.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {
// These texts are not the case names: degradedLive is "degraded_live". Renaming a case leaves the
// wire format alone, while changing a string here changes it for writing and reading at once.
constexpr std::array<wire::EnumText<CaptureSourceFreshnessWireCode>, 6> kCodes{{
    {CaptureSourceFreshnessWireCode::live, "live"},
    {CaptureSourceFreshnessWireCode::degradedLive, "degraded_live"},
    {CaptureSourceFreshnessWireCode::repairing, "repairing"},
    {CaptureSourceFreshnessWireCode::nativeStalled, "native_stalled"},
    {CaptureSourceFreshnessWireCode::transportStalled, "transport_stalled"},
    {CaptureSourceFreshnessWireCode::terminal, "terminal"},
}};

// Raises a negative number to zero and leaves others alone: -250 gives 0, 250 stays 250.
int64_t notNegative(int64_t value) { return value < 0 ? 0 : value; }
}  // namespace

std::string_view toString(CaptureSourceFreshnessWireCode code) { return wire::textOf(kCodes, code); }

std::optional<CaptureSourceFreshnessWireCode> fromString(std::string_view text, CaptureSourceFreshnessWireCode*) {
    return wire::valueOf(kCodes, text);
}

// Keeps the engine's enum apart from the wire enum, so that either can change its names without
// the other. The names differ in one case only: degraded becomes degradedLive.
CaptureSourceFreshnessWireCode wireCode(CaptureFreshnessCode code) {
    switch (code) {
        case CaptureFreshnessCode::live: return CaptureSourceFreshnessWireCode::live;
        case CaptureFreshnessCode::degraded: return CaptureSourceFreshnessWireCode::degradedLive;
        case CaptureFreshnessCode::repairing: return CaptureSourceFreshnessWireCode::repairing;
        case CaptureFreshnessCode::nativeStalled: return CaptureSourceFreshnessWireCode::nativeStalled;
        case CaptureFreshnessCode::transportStalled: return CaptureSourceFreshnessWireCode::transportStalled;
        case CaptureFreshnessCode::terminal: return CaptureSourceFreshnessWireCode::terminal;
    }
    // Reached only by a value outside the enumerators; it is reported as terminal, so an unknown
    // condition never appears as live.
    return CaptureSourceFreshnessWireCode::terminal;
}

// In each initializer the name before the parentheses is the member and the one inside is the
// parameter. The age and the two sequence positions are raised to at least zero; version and
// sourceEpoch are stored as given.
CaptureSourceFreshnessWire::CaptureSourceFreshnessWire(int64_t version, std::string sourceId,
                                                       CaptureSourceKind sourceKind, int64_t sourceEpoch,
                                                       CaptureSourceFreshnessWireCode code, int64_t ageMs,
                                                       int64_t acceptedThrough, int64_t durableThrough)
    : version(version),
      sourceId(std::move(sourceId)),
      sourceKind(sourceKind),
      sourceEpoch(sourceEpoch),
      code(code),
      ageMs(notNegative(ageMs)),
      acceptedThrough(notNegative(acceptedThrough)),
      durableThrough(notNegative(durableThrough)) {}

CaptureSourceFreshnessWire CaptureSourceFreshnessWire::fromJson(const JsonValue& json) {
    // Starts from a default-made report and assigns the members directly, so the constructor's
    // raising to zero does not apply: an "ageMs" of -5 is read as -5.
    CaptureSourceFreshnessWire report;
    report.version = json::required<int64_t>(json, "version");
    report.sourceId = json::required<std::string>(json, "sourceId");
    report.sourceKind = json::required<CaptureSourceKind>(json, "sourceKind");
    report.sourceEpoch = json::required<int64_t>(json, "sourceEpoch");
    report.code = json::required<CaptureSourceFreshnessWireCode>(json, "code");
    report.ageMs = json::required<int64_t>(json, "ageMs");
    report.acceptedThrough = json::required<int64_t>(json, "acceptedThrough");
    report.durableThrough = json::required<int64_t>(json, "durableThrough");
    return report;
}

JsonValue CaptureSourceFreshnessWire::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "version", version);
    json::put(json, "sourceId", sourceId);
    json::put(json, "sourceKind", sourceKind);
    json::put(json, "sourceEpoch", sourceEpoch);
    json::put(json, "code", code);
    // Writes the members as they stand; for a report made by the full constructor the age and both
    // positions are already zero or more.
    json::put(json, "ageMs", ageMs);
    json::put(json, "acceptedThrough", acceptedThrough);
    json::put(json, "durableThrough", durableThrough);
    return json;
}

bool CaptureSourceFreshnessUpdate::isSendable() const {
    // Both versions are compared for equality, so 2 is refused just like 0. An update without
    // sources is refused too, as it would report on nothing.
    return type == "source_freshness" && protocolVersion == 1 && sourceFreshnessVersion == 1 && !sources.empty();
}

// Accepts any type text, any version and an empty list as long as the keys are there; isSendable
// can be asked afterwards about the result.
CaptureSourceFreshnessUpdate CaptureSourceFreshnessUpdate::fromJson(const JsonValue& json) {
    CaptureSourceFreshnessUpdate update;
    update.type = json::required<std::string>(json, "type");
    update.protocolVersion = json::required<int64_t>(json, "protocolVersion");
    update.sourceFreshnessVersion = json::required<int64_t>(json, "sourceFreshnessVersion");
    update.sessionId = json::required<std::string>(json, "sessionId");
    update.writerGeneration = json::required<int64_t>(json, "writerGeneration");
    update.sources = json::required<std::vector<CaptureSourceFreshnessWire>>(json, "sources");
    return update;
}

// Also writes an update that isSendable refuses. The entries keep the order they have in sources.
JsonValue CaptureSourceFreshnessUpdate::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "type", type);
    json::put(json, "protocolVersion", protocolVersion);
    json::put(json, "sourceFreshnessVersion", sourceFreshnessVersion);
    json::put(json, "sessionId", sessionId);
    json::put(json, "writerGeneration", writerGeneration);
    json::put(json, "sources", sources);
    return json;
}

}  // namespace CaptureClientCore
