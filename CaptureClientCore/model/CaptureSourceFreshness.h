#pragma once

// Per-source freshness reports: inside each ingest frame as "freshness" and
// gathered for a session in the "source_freshness" message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureFreshnessProjection.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The freshness state of one source on the wire; one for one with
// CaptureFreshnessCode, only `degradedLive` ("degraded_live") is spelled
// differently.
enum class CaptureSourceFreshnessWireCode { live, degradedLive, repairing, nativeStalled, transportStalled, terminal };

std::string_view toString(CaptureSourceFreshnessWireCode code);
std::optional<CaptureSourceFreshnessWireCode> fromString(std::string_view text, CaptureSourceFreshnessWireCode*);

// The wire code of a projection code, case by case.
CaptureSourceFreshnessWireCode wireCode(CaptureFreshnessCode code);

// One source's freshness report. The constructor raises negative ages and
// watermarks to 0; decoding keeps what was written.
struct CaptureSourceFreshnessWire {
    int64_t version = 1;
    std::string sourceId;
    CaptureSourceKind sourceKind = CaptureSourceKind::microphone;
    int64_t sourceEpoch = 0;
    CaptureSourceFreshnessWireCode code = CaptureSourceFreshnessWireCode::live;
    int64_t ageMs = 0;
    int64_t acceptedThrough = 0;
    int64_t durableThrough = 0;

    CaptureSourceFreshnessWire() = default;
    CaptureSourceFreshnessWire(int64_t version, std::string sourceId, CaptureSourceKind sourceKind, int64_t sourceEpoch,
                               CaptureSourceFreshnessWireCode code, int64_t ageMs, int64_t acceptedThrough,
                               int64_t durableThrough);

    bool operator==(const CaptureSourceFreshnessWire&) const = default;

    static CaptureSourceFreshnessWire fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The "source_freshness" message. Built unchecked; the transport refuses to
// send one whose type or versions are wrong or whose sources are empty
// (see isSendable).
struct CaptureSourceFreshnessUpdate {
    std::string type = "source_freshness";
    int64_t protocolVersion = 1;
    int64_t sourceFreshnessVersion = 1;
    std::string sessionId;
    int64_t writerGeneration = 0;
    std::vector<CaptureSourceFreshnessWire> sources;

    bool operator==(const CaptureSourceFreshnessUpdate&) const = default;

    // "source_freshness", versions 1 and at least one report.
    bool isSendable() const;

    static CaptureSourceFreshnessUpdate fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureSourceFreshnessWireCode);
