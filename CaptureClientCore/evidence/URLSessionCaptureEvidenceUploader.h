#pragma once

// Uploads evidence batches over the system's one network client: an
// exchange with nothing cached and no cookies or credentials kept, bounded
// by a 15-second session limit on the whole exchange.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "CaptureClientCore/evidence/CaptureEvidenceBatchUploading.h"
#include "CaptureClientCore/transport/CaptureHTTPClient.h"

namespace CaptureFoundation {
class CaptureRuntime;
}

namespace CaptureClientCore {

class URLSessionCaptureEvidenceUploader final : public CaptureEvidenceBatchUploading {
public:
    static constexpr int64_t kSessionRequestTimeoutMs = 15'000;
    static constexpr int64_t kSessionResourceTimeoutMs = 15'000;
    static constexpr int64_t kRequestTimeoutMs = 60'000;

    // `tls` names further trusted roots (a deployment's private CA); the
    // system roots are trusted by default.
    explicit URLSessionCaptureEvidenceUploader(CaptureFoundation::CaptureRuntime& runtime,
                                               CaptureTLSConfiguration tls = {});

    // POST of the body with "Authorization" and "Content-Type:
    // application/json"; waits for the whole response, ignores its body and
    // gives its status. No response: the client's error is thrown. Neither
    // retries nor interprets the status.
    boost::asio::awaitable<int64_t> upload(CaptureEvidenceUploadRequest request) override;

private:
    CaptureHTTPClient session_;
};

}  // namespace CaptureClientCore
