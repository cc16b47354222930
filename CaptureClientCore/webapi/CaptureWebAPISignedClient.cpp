/*
 * Sets up the shared part of a signed client and sends its JSON requests. The constructor turns
 * paths into full endpoints once, so a bad path or base shows when the client is built and not at
 * the first request; postJson() then only builds a request and hands it to the sender.
 */
#include "CaptureClientCore/webapi/CaptureWebAPISignedClient.h"

#include <stdexcept>
#include <string>

#include "CaptureClientCore/webapi/CaptureWebAPISignedRequest.h"

namespace CaptureClientCore {

namespace {

// Keeps the order of the paths, because clients later pick an endpoint by its index.
std::vector<CaptureFoundation::Url> endpointsOn(const CaptureFoundation::Url& baseURL,
                                                std::initializer_list<std::string_view> paths) {
    std::vector<CaptureFoundation::Url> endpoints;
    endpoints.reserve(paths.size());
    for (std::string_view path : paths) endpoints.push_back(CaptureHandoffHTTPContract::endpoint(baseURL, path));
    return endpoints;
}

}  // namespace

CaptureWebAPISignedClient::CaptureWebAPISignedClient(CaptureFoundation::CaptureRuntime& runtime,
                                                     std::string_view clientName,
                                                     const CaptureFoundation::Url& baseURL,
                                                     std::initializer_list<std::string_view> paths,
                                                     CaptureHandoffSigner signer,
                                                     std::shared_ptr<CaptureHandoffRequestSending> sender,
                                                     std::function<int64_t()> nowMilliseconds)
    : CaptureActor(runtime),
      endpoints_(endpointsOn(baseURL, paths)),
      signer_(std::move(signer)),
      sender_(std::move(sender)),
      nowMilliseconds_(std::move(nowMilliseconds)) {
    // Tests the members, since the parameters have been moved from by now. The endpoints were
    // formed in the initializer list, so their errors come before this one.
    if (!sender_ || !nowMilliseconds_) {
        throw std::invalid_argument(std::string(clientName) + " needs a sender and a clock");
    }
}

boost::asio::awaitable<CaptureHandoffHTTPResponse> CaptureWebAPISignedClient::postJson(
    const CaptureFoundation::Url& endpoint, const CaptureFoundation::JsonValue& body) const {
    // A plain function that returns the sender's awaitable, not a coroutine. With co_await in
    // here, the body would be encoded only when awaited, through references that might no longer
    // be valid.
    return sender_->send(CaptureWebAPISignedRequest::post(endpoint, body));
}

}  // namespace CaptureClientCore
