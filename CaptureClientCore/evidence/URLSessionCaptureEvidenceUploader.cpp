/*
 * Sends each evidence batch as one authorized JSON POST through a single client owned by the
 * uploader, and gives back the response's status code. The constructor fixes the trust settings
 * and time limits of that client once; each upload then only fills in a request and waits for it.
 */
#include "CaptureClientCore/evidence/URLSessionCaptureEvidenceUploader.h"

#include <utility>

namespace CaptureClientCore {

namespace {

CaptureHTTPClientConfiguration sessionConfiguration(CaptureTLSConfiguration tls) {
    CaptureHTTPClientConfiguration configuration;
    configuration.tls = std::move(tls);
    configuration.defaultTimeoutIntervalMilliseconds = URLSessionCaptureEvidenceUploader::kSessionRequestTimeoutMs;
    configuration.resourceTimeoutMilliseconds = URLSessionCaptureEvidenceUploader::kSessionResourceTimeoutMs;
    return configuration;
}

}  // namespace

URLSessionCaptureEvidenceUploader::URLSessionCaptureEvidenceUploader(CaptureFoundation::CaptureRuntime& runtime,
                                                                     CaptureTLSConfiguration tls)
    : session_(runtime, sessionConfiguration(std::move(tls))) {}

boost::asio::awaitable<int64_t> URLSessionCaptureEvidenceUploader::upload(CaptureEvidenceUploadRequest request) {
    CaptureHTTPRequest http;
    http.method = "POST";
    // The request arrives by value, so its strings can be moved out.
    http.url = std::move(request.url);
    http.setHeader("Authorization", std::move(request.authorization));
    http.setHeader("Content-Type", "application/json");
    http.body = std::move(request.body);
    // This is longer than the 15-second session limit on the whole exchange, so that limit ends a
    // slow upload first.
    http.timeoutIntervalMilliseconds = kRequestTimeoutMs;
    CaptureHTTPResponse response = co_await session_.load(std::move(http));
    co_return response.statusCode;
}

}  // namespace CaptureClientCore
