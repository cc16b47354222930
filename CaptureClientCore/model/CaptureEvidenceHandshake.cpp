/*
 * Converts the handshake's evidence records to and from JSON, one fromJson and toJson pair for
 * each type. The types nest: the request wraps the desktop's description, and the binding wraps a
 * report header that holds a list of process headers, each with a provenance and a clock reading.
 * An outer type passes its inner ones to the JSON helpers as whole values, so each level names
 * just its own keys. The two functions of a pair must agree on key names and on which fields are
 * optional, or a value written here could not be read back.
 */
#include "CaptureClientCore/model/CaptureEvidenceHandshake.h"

#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

// The two times differ in type: utcMs is read as a whole number and monotonicMs as a double, which
// can hold a fraction such as 1234.5. The domain text is kept as it comes and not compared with
// the known clock names.
CaptureEvidenceClockSync CaptureEvidenceClockSync::fromJson(const JsonValue& json) {
    CaptureEvidenceClockSync sync;
    sync.domain = json::required<std::string>(json, "domain");
    sync.utcMs = json::required<int64_t>(json, "utcMs");
    sync.monotonicMs = json::required<double>(json, "monotonicMs");
    return sync;
}

JsonValue CaptureEvidenceClockSync::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "domain", domain);
    json::put(json, "utcMs", utcMs);
    json::put(json, "monotonicMs", monotonicMs);
    return json;
}

// All three version fields are text, the build number included, so a JSON string is expected there
// and any leading zeros survive.
CaptureEvidenceDesktopHandshake CaptureEvidenceDesktopHandshake::fromJson(const JsonValue& json) {
    CaptureEvidenceDesktopHandshake desktop;
    desktop.appVersion = json::required<std::string>(json, "appVersion");
    desktop.buildNumber = json::required<std::string>(json, "buildNumber");
    desktop.gitRevision = json::required<std::string>(json, "gitRevision");
    // The clock reading is a nested object under its own key, not three keys beside appVersion.
    desktop.clockSync = json::required<CaptureEvidenceClockSync>(json, "clockSync");
    return desktop;
}

JsonValue CaptureEvidenceDesktopHandshake::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "appVersion", appVersion);
    json::put(json, "buildNumber", buildNumber);
    json::put(json, "gitRevision", gitRevision);
    json::put(json, "clockSync", clockSync);
    return json;
}

CaptureEvidenceHandshakeRequest CaptureEvidenceHandshakeRequest::fromJson(const JsonValue& json) {
    // Aggregate initialization fills the struct's one member. A member added later would keep its
    // default here without an error, so it needs its own read.
    return CaptureEvidenceHandshakeRequest{json::required<CaptureEvidenceDesktopHandshake>(json, "desktop")};
}

JsonValue CaptureEvidenceHandshakeRequest::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "desktop", desktop);
    return json;
}

// Just kind, gitRevision and compatibleSchemaVersion must be there. The kind is not used to decide
// which optional fields are expected, so a "desktop" record without a platform still decodes.
CaptureEvidenceProvenance CaptureEvidenceProvenance::fromJson(const JsonValue& json) {
    CaptureEvidenceProvenance provenance;
    provenance.kind = json::required<std::string>(json, "kind");
    provenance.platform = json::optional<std::string>(json, "platform");
    provenance.appVersion = json::optional<std::string>(json, "appVersion");
    provenance.buildNumber = json::optional<std::string>(json, "buildNumber");
    provenance.gitRevision = json::required<std::string>(json, "gitRevision");
    provenance.artifactSha256 = json::optional<std::string>(json, "artifactSha256");
    provenance.releaseId = json::optional<std::string>(json, "releaseId");
    provenance.deploymentId = json::optional<std::string>(json, "deploymentId");
    provenance.region = json::optional<std::string>(json, "region");
    provenance.compatibleSchemaVersion = json::required<int64_t>(json, "compatibleSchemaVersion");
    return provenance;
}

// Absent optionals give no key at all rather than a null. A record with none of them set is
// written with three keys: kind, gitRevision and compatibleSchemaVersion.
JsonValue CaptureEvidenceProvenance::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "kind", kind);
    json::putIfPresent(json, "platform", platform);
    json::putIfPresent(json, "appVersion", appVersion);
    json::putIfPresent(json, "buildNumber", buildNumber);
    json::put(json, "gitRevision", gitRevision);
    json::putIfPresent(json, "artifactSha256", artifactSha256);
    json::putIfPresent(json, "releaseId", releaseId);
    json::putIfPresent(json, "deploymentId", deploymentId);
    json::putIfPresent(json, "region", region);
    json::put(json, "compatibleSchemaVersion", compatibleSchemaVersion);
    return json;
}

CaptureEvidenceProcessHeader CaptureEvidenceProcessHeader::fromJson(const JsonValue& json) {
    CaptureEvidenceProcessHeader header;
    header.provenance = json::required<CaptureEvidenceProvenance>(json, "provenance");
    header.clockSync = json::required<CaptureEvidenceClockSync>(json, "clockSync");
    return header;
}

JsonValue CaptureEvidenceProcessHeader::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "provenance", provenance);
    json::put(json, "clockSync", clockSync);
    return json;
}

// Decoding does not compare recordType or schemaVersion with the usable values, so a header with
// schemaVersion 2 still decodes and the caller has to look at both.
CaptureEvidenceReportHeader CaptureEvidenceReportHeader::fromJson(const JsonValue& json) {
    CaptureEvidenceReportHeader header;
    header.recordType = json::required<std::string>(json, "recordType");
    header.schemaVersion = json::required<int64_t>(json, "schemaVersion");
    header.sessionAlias = json::required<std::string>(json, "sessionAlias");
    // The key must be present, but no minimum length is asked for here. The order of the list
    // matters to a reader that picks a process by position.
    header.processes = json::required<std::vector<CaptureEvidenceProcessHeader>>(json, "processes");
    return header;
}

JsonValue CaptureEvidenceReportHeader::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "recordType", recordType);
    json::put(json, "schemaVersion", schemaVersion);
    json::put(json, "sessionAlias", sessionAlias);
    json::put(json, "processes", processes);
    return json;
}

// Reads the grant without judging it. The index is not compared with the length of
// header.processes, so code that uses it as a subscript must first check that it is neither
// negative nor past the end.
CaptureEvidenceHandshakeBinding CaptureEvidenceHandshakeBinding::fromJson(const JsonValue& json) {
    CaptureEvidenceHandshakeBinding binding;
    binding.header = json::required<CaptureEvidenceReportHeader>(json, "header");
    binding.desktopProcessIndex = json::required<int64_t>(json, "desktopProcessIndex");
    binding.uploadToken = json::required<std::string>(json, "uploadToken");
    binding.uploadPath = json::required<std::string>(json, "uploadPath");
    return binding;
}

JsonValue CaptureEvidenceHandshakeBinding::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "header", header);
    json::put(json, "desktopProcessIndex", desktopProcessIndex);
    // The token is written in plain text, so the JSON made here must be kept out of logs just like
    // the field itself.
    json::put(json, "uploadToken", uploadToken);
    json::put(json, "uploadPath", uploadPath);
    return json;
}

}  // namespace CaptureClientCore
