#pragma once

// What the signed clients of the account, calendar, home, install-report
// and meeting-start family share: an actor built with its endpoints on the
// API base, the installation's signer, a request sender and a clock, and
// the JSON POST each sends through that sender. What goes into a request
// and what its answer means stay with each client.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"
#include "CaptureClientCore/webapi/CaptureHandoffSigner.h"
#include "foundation/JsonFwd.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureActor.h"

namespace CaptureClientCore {

class CaptureWebAPISignedClient : public CaptureFoundation::CaptureActor {
protected:
    // Forms an endpoint on `baseURL` for each path, in order (the endpoint
    // errors, transportFailure, unchanged); then std::invalid_argument
    // ("<clientName> needs a sender and a clock") when the sender or the
    // clock is missing.
    CaptureWebAPISignedClient(CaptureFoundation::CaptureRuntime& runtime, std::string_view clientName,
                              const CaptureFoundation::Url& baseURL, std::initializer_list<std::string_view> paths,
                              CaptureHandoffSigner signer, std::shared_ptr<CaptureHandoffRequestSending> sender,
                              std::function<int64_t()> nowMilliseconds);
    ~CaptureWebAPISignedClient() = default;

    // The endpoint of the path given at `index`.
    const CaptureFoundation::Url& endpointAt(std::size_t index) const { return endpoints_.at(index); }

    // The body POSTed to the endpoint as JSON (CaptureWebAPISignedRequest::post)
    // through the sender. The request is built at the call, so a body that
    // cannot be written fails there; the sending happens when the result is
    // awaited, with the sender's answer and errors unchanged.
    boost::asio::awaitable<CaptureHandoffHTTPResponse> postJson(const CaptureFoundation::Url& endpoint,
                                                                const CaptureFoundation::JsonValue& body) const;

private:
    const std::vector<CaptureFoundation::Url> endpoints_;

protected:
    const CaptureHandoffSigner signer_;
    const std::shared_ptr<CaptureHandoffRequestSending> sender_;
    const std::function<int64_t()> nowMilliseconds_;
};

}  // namespace CaptureClientCore
