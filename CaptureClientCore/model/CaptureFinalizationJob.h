#pragma once

// Finalization as a gateway job: the body that creates it and the status
// the gateway returns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class CaptureFinalizationJobState { queued, running, complete, retryableFailure, terminalFailure };

std::string_view toString(CaptureFinalizationJobState state);
std::optional<CaptureFinalizationJobState> fromString(std::string_view text, CaptureFinalizationJobState*);

// Final for the client: complete or terminalFailure.
bool isFinal(CaptureFinalizationJobState state);

enum class CaptureFinalizationStage {
    queued,
    drainingProvider,
    persistingTranscript,
    uploadingAudio,
    generatingSummary,
    cleaning,
    complete,
};

std::string_view toString(CaptureFinalizationStage stage);
std::optional<CaptureFinalizationStage> fromString(std::string_view text, CaptureFinalizationStage*);

// The POST body that creates (or, with the same key, finds again) a job.
struct CaptureFinalizationJobCreateRequest {
    int64_t protocolVersion = 1;
    int64_t finalizationJobVersion = 1;
    std::string requestKey;
    std::optional<int64_t> writerGeneration;

    bool operator==(const CaptureFinalizationJobCreateRequest&) const = default;

    static CaptureFinalizationJobCreateRequest fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct CaptureFinalizationJobStatus {
    int64_t protocolVersion = 1;
    int64_t finalizationJobVersion = 1;
    std::string jobId;
    std::string sessionId;
    bool sourceFenced = false;
    CaptureFinalizationJobState state = CaptureFinalizationJobState::queued;
    CaptureFinalizationStage stage = CaptureFinalizationStage::queued;
    int64_t attemptCount = 0;
    int64_t updatedAt = 0;                 // carried, never compared
    std::optional<std::string> errorCode;  // carried, never interpreted

    bool operator==(const CaptureFinalizationJobStatus&) const = default;

    // 1 to 256 bytes, each an ASCII letter, digit, "_" or "-".
    static bool isValidJobId(std::string_view jobId);

    // The rules a status is accepted by: versions 1, sources fenced, no
    // negative attempt count, a valid job id, and the expected session and
    // job ids when given.
    bool isAcceptable(std::optional<std::string_view> expectedSessionId,
                      std::optional<std::string_view> expectedJobId) const;

    static CaptureFinalizationJobStatus fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureFinalizationJobState);
CAPTURE_JSON_ENUM(CaptureClientCore::CaptureFinalizationStage);
