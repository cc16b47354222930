/*
 * Covers the JSON form of the capture evidence records: a provenance inside a process list, inside
 * a report header, inside the handshake binding, plus the desktop's handshake request. Tests start
 * from a valid document, remove or alter one field, and decode again. Optional fields may be
 * absent or null, while a missing required field at any depth must fail the decoding of the
 * outermost record.
 */
#include "CaptureClientCore/model/CaptureEvidenceHandshake.h"

#include <gtest/gtest.h>

#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// Holds the required provenance keys only, so whatever else appears after a round trip was added
// by the encoder.
const char* kProvenance = R"({"kind":"desktop","gitRevision":"abc","compatibleSchemaVersion":1})";

// Parses anew on each call because the tests erase and overwrite keys in the result.
JsonValue binding() {
    return json::parse(R"({"header":{"recordType":"capture_evidence_header","schemaVersion":1,"sessionAlias":"a",)"
                       R"("processes":[{"provenance":{"kind":"desktop","platform":"macos","appVersion":"1.0",)"
                       R"("buildNumber":"7","gitRevision":"abc","compatibleSchemaVersion":1},)"
                       R"("clockSync":{"domain":"macos_continuous","utcMs":5,"monotonicMs":7}}]},)"
                       R"("desktopProcessIndex":0,"uploadToken":"token_token_token_token_token_token",)"
                       R"("uploadPath":"/v1/capture/evidence"})");
}

TEST(CaptureEvidenceHandshakeTests, ProvenanceOptionalsStayOut) {
    CaptureEvidenceProvenance provenance = CaptureEvidenceProvenance::fromJson(json::parse(kProvenance));
    EXPECT_FALSE(provenance.platform);
    EXPECT_FALSE(provenance.region);
    EXPECT_JSON_EQ(provenance.toJson(), json::parse(kProvenance));
    JsonValue nulls = json::parse(kProvenance);
    // Null reads the same as a missing key, so the decoded value equals the one without these
    // keys.
    nulls["platform"] = nullptr;
    nulls["releaseId"] = nullptr;
    EXPECT_EQ(CaptureEvidenceProvenance::fromJson(nulls), provenance);
    JsonValue full = json::parse(kProvenance);
    for (const char* key : {"platform", "appVersion", "buildNumber", "artifactSha256", "releaseId", "deploymentId",
                            "region"}) {
        // Each key gets its own text, such as "v-region", so a decoder that swaps two fields fails
        // the comparison.
        full[key] = std::string("v-") + key;
    }
    EXPECT_JSON_EQ(CaptureEvidenceProvenance::fromJson(full).toJson(), full);
}

TEST(CaptureEvidenceHandshakeTests, RequiredFieldsFailTheEnclosingRecords) {
    JsonValue noSchema = json::parse(kProvenance);
    noSchema.erase("compatibleSchemaVersion");
    EXPECT_THROW(CaptureEvidenceProvenance::fromJson(noSchema), JsonDecodingError);
    JsonValue header = binding()["header"];
    // The key is removed two levels down, so the header must fail as a whole instead of dropping
    // the damaged process.
    header["processes"][0]["provenance"].erase("compatibleSchemaVersion");
    EXPECT_THROW(CaptureEvidenceReportHeader::fromJson(header), JsonDecodingError);

    for (const char* key : {"header", "desktopProcessIndex", "uploadToken", "uploadPath"}) {
        JsonValue missing = binding();
        missing.erase(key);
        EXPECT_THROW(CaptureEvidenceHandshakeBinding::fromJson(missing), JsonDecodingError) << key;
    }
    JsonValue stringTime = binding();
    // A number written as text is refused, not converted.
    stringTime["header"]["processes"][0]["clockSync"]["monotonicMs"] = "7";
    EXPECT_THROW(CaptureEvidenceHandshakeBinding::fromJson(stringTime), JsonDecodingError);
}

TEST(CaptureEvidenceHandshakeTests, BindingRoundTripAndEquality) {
    CaptureEvidenceHandshakeBinding decoded = CaptureEvidenceHandshakeBinding::fromJson(binding());
    EXPECT_EQ(decoded.header.processes.size(), 1u);
    EXPECT_DOUBLE_EQ(decoded.header.processes[0].clockSync.monotonicMs, 7.0);
    EXPECT_JSON_EQ(decoded.toJson(), binding());
    CaptureEvidenceHandshakeBinding other = decoded;
    other.uploadToken += "x";
    EXPECT_NE(decoded, other);
    // The encoder writes each slash as \/, and the raw string literal keeps those backslashes as
    // they are.
    EXPECT_NE(json::encode(decoded.toJson()).find(R"(\/v1\/capture\/evidence)"), std::string::npos);
}

TEST(CaptureEvidenceHandshakeTests, DesktopHandshakeKeys) {
    // The nested braces fill the desktop record and then its clock sync. The fraction in 12.25
    // shows that the monotonic time is not rounded to whole milliseconds on the way through JSON.
    CaptureEvidenceHandshakeRequest request{{"1.0", "7", "abc", {"macos_continuous", 10, 12.25}}};
    JsonValue value = request.toJson();
    EXPECT_EQ(keysOf(value), (std::set<std::string>{"desktop"}));
    EXPECT_EQ(keysOf(value["desktop"]), (std::set<std::string>{"appVersion", "buildNumber", "gitRevision", "clockSync"}));
    EXPECT_EQ(CaptureEvidenceHandshakeRequest::fromJson(value), request);
}

}  // namespace
}  // namespace CaptureClientCore
