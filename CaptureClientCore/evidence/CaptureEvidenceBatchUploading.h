#pragma once

// How the evidence reporter sends one encoded batch.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "foundation/Url.h"

namespace CaptureClientCore {

struct CaptureEvidenceUploadRequest {
    CaptureFoundation::Url url;
    // The "Authorization" header: "Bearer " + the binding's upload token.
    // A credential: never logged.
    std::string authorization;
    std::string body;  // one encoded batch

    bool operator==(const CaptureEvidenceUploadRequest&) const = default;
};

class CaptureEvidenceBatchUploading {
public:
    virtual ~CaptureEvidenceBatchUploading() = default;

    // The HTTP status code of the response (0 for a response that is not an
    // HTTP response). Throws the transport's error when no response arrives
    // (no connection, time-out, cancellation). Never retries.
    virtual boost::asio::awaitable<int64_t> upload(CaptureEvidenceUploadRequest request) = 0;
};

}  // namespace CaptureClientCore
