/*
 * Covers the finalization job messages from their wire texts to the decision whether a status may
 * be used. Decoding rejects a document with wrong types or unknown enumeration texts. isAcceptable
 * then judges a decoded status by its versions, fence flag, attempt count, job id and the session
 * or job the caller expects. The tests keep the two stages apart by altering JSON for the first
 * and the decoded struct for the second.
 */
#include "CaptureClientCore/model/CaptureFinalizationJob.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/CaptureClientCore/model/GatewayTestSupport.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureClientCoreTests::keysOf;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

// A complete status with no errorCode. Its job id mixes letters, a digit, an underscore and a
// hyphen, which the acceptance test relies on as a permitted combination.
const char* kStatus = R"({"protocolVersion":1,"finalizationJobVersion":1,"jobId":"job_1-A","sessionId":"s1",)"
                      R"("sourceFenced":true,"state":"running","stage":"uploading_audio","attemptCount":0,)"
                      R"("updatedAt":1700})";

TEST(CaptureFinalizationJobTests, EnumerationTexts) {
    // The texts are the wire form and use underscores, as in retryable_failure, so they cannot be
    // derived from the enumerator names.
    const std::pair<CaptureFinalizationJobState, std::string_view> states[] = {
        {CaptureFinalizationJobState::queued, "queued"},
        {CaptureFinalizationJobState::running, "running"},
        {CaptureFinalizationJobState::complete, "complete"},
        {CaptureFinalizationJobState::retryableFailure, "retryable_failure"},
        {CaptureFinalizationJobState::terminalFailure, "terminal_failure"},
    };
    for (const auto& [state, text] : states) {
        EXPECT_EQ(toString(state), text);
        EXPECT_EQ(fromString(text, static_cast<CaptureFinalizationJobState*>(nullptr)), state);
    }
    EXPECT_TRUE(isFinal(CaptureFinalizationJobState::complete));
    EXPECT_TRUE(isFinal(CaptureFinalizationJobState::terminalFailure));
    // A retryable failure is not final, so code that waits for a final state has to keep going
    // after it.
    EXPECT_FALSE(isFinal(CaptureFinalizationJobState::retryableFailure));
    const std::pair<CaptureFinalizationStage, std::string_view> stages[] = {
        {CaptureFinalizationStage::queued, "queued"},
        {CaptureFinalizationStage::drainingProvider, "draining_provider"},
        {CaptureFinalizationStage::persistingTranscript, "persisting_transcript"},
        {CaptureFinalizationStage::uploadingAudio, "uploading_audio"},
        {CaptureFinalizationStage::generatingSummary, "generating_summary"},
        {CaptureFinalizationStage::cleaning, "cleaning"},
        {CaptureFinalizationStage::complete, "complete"},
    };
    for (const auto& [stage, text] : stages) {
        EXPECT_EQ(toString(stage), text);
        EXPECT_EQ(fromString(text, static_cast<CaptureFinalizationStage*>(nullptr)), stage);
    }
}

TEST(CaptureFinalizationJobTests, CreateRequestJson) {
    // The fields are protocol version, job version, request key and writer generation. An empty
    // generation leaves its key out of the JSON instead of writing null.
    CaptureFinalizationJobCreateRequest request{1, 1, "key-1", std::nullopt};
    EXPECT_EQ(keysOf(request.toJson()),
              (std::set<std::string>{"protocolVersion", "finalizationJobVersion", "requestKey"}));
    request.writerGeneration = 4;
    EXPECT_EQ(request.toJson()["writerGeneration"], 4);
    EXPECT_EQ(CaptureFinalizationJobCreateRequest::fromJson(request.toJson()), request);
    // On reading, an explicit null is taken as absent, although the encoder never writes one for
    // an empty value.
    EXPECT_FALSE(CaptureFinalizationJobCreateRequest::fromJson(
                     json::parse(R"({"protocolVersion":1,"finalizationJobVersion":1,"requestKey":"k","writerGeneration":null})"))
                     .writerGeneration);
    // The job version is missing, and no default is filled in for it.
    EXPECT_THROW(CaptureFinalizationJobCreateRequest::fromJson(json::parse(R"({"protocolVersion":1,"requestKey":"k"})")),
                 JsonDecodingError);
}

TEST(CaptureFinalizationJobTests, StatusJson) {
    CaptureFinalizationJobStatus status = CaptureFinalizationJobStatus::fromJson(json::parse(kStatus));
    EXPECT_FALSE(status.errorCode);
    EXPECT_FALSE(status.toJson().contains("errorCode"));
    EXPECT_JSON_EQ(status.toJson(), json::parse(kStatus));
    JsonValue nullError = json::parse(kStatus);
    nullError["errorCode"] = nullptr;
    // A null errorCode and a missing one decode to equal statuses.
    EXPECT_EQ(CaptureFinalizationJobStatus::fromJson(nullError), status);
    status.errorCode = "boom";
    EXPECT_EQ(CaptureFinalizationJobStatus::fromJson(status.toJson()), status);

    struct Case {
        const char* key;
        JsonValue value;
    };
    // Each row spoils one field of a valid status. Unknown state and stage texts fail instead of
    // mapping to a fallback, 1.5 is not truncated to a whole count, "true" is not read as a
    // boolean, and null does not pass for a required time.
    const Case failures[] = {{"state", "done"},   {"stage", "summarizing"}, {"sourceFenced", "true"},
                             {"attemptCount", 1.5}, {"jobId", 7},            {"updatedAt", nullptr}};
    for (const auto& f : failures) {
        JsonValue value = json::parse(kStatus);
        value[f.key] = f.value;
        EXPECT_THROW(CaptureFinalizationJobStatus::fromJson(value), JsonDecodingError) << f.key;
    }
}

TEST(CaptureFinalizationJobTests, AcceptanceRules) {
    const CaptureFinalizationJobStatus valid = CaptureFinalizationJobStatus::fromJson(json::parse(kStatus));
    // The arguments are the expected session and the expected job; nullopt means that identity is
    // not compared.
    EXPECT_TRUE(valid.isAcceptable("s1", std::nullopt));
    EXPECT_TRUE(valid.isAcceptable(std::nullopt, "job_1-A"));
    EXPECT_FALSE(valid.isAcceptable("s2", std::nullopt));
    EXPECT_FALSE(valid.isAcceptable(std::nullopt, "job_2"));

    struct Case {
        const char* name;
        // Applies one change to a copy of the valid status.
        std::function<void(CaptureFinalizationJobStatus&)> change;
    };
    // The unchanged status passes with the same arguments, so each refusal comes from the named
    // change alone. The empty id and the 257-character id lie just outside the permitted lengths,
    // and the bytes C3 A9 are one accented letter in UTF-8, outside the ASCII set allowed in an
    // id.
    const Case refused[] = {
        {"not fenced", [](auto& s) { s.sourceFenced = false; }},
        {"negative attempts", [](auto& s) { s.attemptCount = -1; }},
        {"long job id", [](auto& s) { s.jobId = std::string(257, 'a'); }},
        {"slash in job id", [](auto& s) { s.jobId = "a/b"; }},
        {"space in job id", [](auto& s) { s.jobId = "a b"; }},
        {"empty job id", [](auto& s) { s.jobId = ""; }},
        {"non-ASCII job id", [](auto& s) { s.jobId = "j\xC3\xA9"; }},
        {"protocol 2", [](auto& s) { s.protocolVersion = 2; }},
        {"job version 0", [](auto& s) { s.finalizationJobVersion = 0; }},
    };
    for (const auto& c : refused) {
        // Copied afresh for each row, so changes do not pile up.
        CaptureFinalizationJobStatus status = valid;
        c.change(status);
        EXPECT_FALSE(status.isAcceptable("s1", std::nullopt)) << c.name;
    }
    // 256 characters is the longest accepted id; together with the refused 257 this fixes the
    // limit exactly.
    CaptureFinalizationJobStatus longest = valid;
    longest.jobId = std::string(256, 'Z');
    EXPECT_TRUE(longest.isAcceptable("s1", std::nullopt));
}

}  // namespace
}  // namespace CaptureClientCore
