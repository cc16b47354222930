#pragma once

// The controller's credential rotator and recoverer over the web API's
// handoff client: rotate() and refresh(sessionId) are passed to the client
// unchanged, results and errors alike. A template over the client type so
// that this folder needs no link to the web API library; the app
// instantiates it with CaptureHandoffClient where it builds the controller:
//
//     auto authority = std::make_shared<CaptureHandoffCredentialAuthority<CaptureHandoffClient>>(client);
//     // pass `authority` as both the rotator and the recoverer

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "CaptureClientCore/model/CaptureScopedCredential.h"
#include "CaptureClientCore/session/CaptureSessionCollaborators.h"

namespace CaptureClientCore {

template <class Client>
class CaptureHandoffCredentialAuthority final : public CaptureCredentialRotating, public CaptureCredentialRecovering {
public:
    explicit CaptureHandoffCredentialAuthority(std::shared_ptr<Client> client) : client_(std::move(client)) {
        if (!client_) throw std::invalid_argument("CaptureHandoffCredentialAuthority needs a client");
    }

    boost::asio::awaitable<CaptureScopedCredential> rotate() override { return client_->rotate(); }
    boost::asio::awaitable<CaptureScopedCredential> refresh(std::string sessionId) override {
        return client_->refresh(std::move(sessionId));
    }

    const std::shared_ptr<Client>& client() const { return client_; }

private:
    const std::shared_ptr<Client> client_;
};

}  // namespace CaptureClientCore
