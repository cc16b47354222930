#pragma once

// The evidence part of the gateway handshake: what the desktop says about
// itself in the request and the upload grant the gateway answers with.
// Every field is required on reading unless it is optional; optional fields
// are left out when absent and read as absent when missing or null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// One reading of two clocks taken at the same moment. `domain` names the
// monotonic clock: "macos_continuous", "server_monotonic", "server_epoch",
// "browser_performance".
struct CaptureEvidenceClockSync {
    std::string domain;
    int64_t utcMs = 0;
    double monotonicMs = 0;  // a non-finite value fails encoding

    bool operator==(const CaptureEvidenceClockSync&) const = default;
    static CaptureEvidenceClockSync fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureEvidenceDesktopHandshake {
    std::string appVersion;
    std::string buildNumber;
    std::string gitRevision;
    CaptureEvidenceClockSync clockSync;

    bool operator==(const CaptureEvidenceDesktopHandshake&) const = default;
    static CaptureEvidenceDesktopHandshake fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureEvidenceHandshakeRequest {
    CaptureEvidenceDesktopHandshake desktop;

    bool operator==(const CaptureEvidenceHandshakeRequest&) const = default;
    static CaptureEvidenceHandshakeRequest fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// Where one reporting process comes from; kinds "desktop" (platform
// "macos"), "gateway", "convex", "web".
struct CaptureEvidenceProvenance {
    std::string kind;
    std::optional<std::string> platform;
    std::optional<std::string> appVersion;
    std::optional<std::string> buildNumber;
    std::string gitRevision;
    std::optional<std::string> artifactSha256;
    std::optional<std::string> releaseId;
    std::optional<std::string> deploymentId;
    std::optional<std::string> region;
    int64_t compatibleSchemaVersion = 0;

    bool operator==(const CaptureEvidenceProvenance&) const = default;
    static CaptureEvidenceProvenance fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureEvidenceProcessHeader {
    CaptureEvidenceProvenance provenance;
    CaptureEvidenceClockSync clockSync;

    bool operator==(const CaptureEvidenceProcessHeader&) const = default;
    static CaptureEvidenceProcessHeader fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The header of every evidence upload of a session; a usable one has
// recordType "capture_evidence_header" and schemaVersion 1.
struct CaptureEvidenceReportHeader {
    std::string recordType;
    int64_t schemaVersion = 0;
    std::string sessionAlias;
    std::vector<CaptureEvidenceProcessHeader> processes;

    bool operator==(const CaptureEvidenceReportHeader&) const = default;
    static CaptureEvidenceReportHeader fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The gateway's evidence upload grant. Whether it is usable is the
// evidence coordinator's decision.
struct CaptureEvidenceHandshakeBinding {
    CaptureEvidenceReportHeader header;
    int64_t desktopProcessIndex = 0;
    std::string uploadToken;  // a credential: never logged
    std::string uploadPath;

    bool operator==(const CaptureEvidenceHandshakeBinding&) const = default;
    static CaptureEvidenceHandshakeBinding fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
