/*
 * Runs a TLS server whose certificate is issued by an authority created with it, and builds the
 * client configuration that accepts that certificate. The service's constructor issues the
 * identity, hands it to the server together with the test's answer function, and starts from
 * there. A client gets its matching trust from clientConfiguration() on the same service object,
 * since another service has its own authority.
 */
#pragma once

// A loopback HTTPS service for "localhost" under a fresh test certificate
// authority, and the network-client configuration that trusts only that
// authority.

#include <functional>
#include <memory>

#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "tests/support/transport/CaptureTestCertificateAuthority.h"
#include "tools/gateway_peer/CaptureLoopbackServer.h"

namespace CaptureWebAPITestSupport {

// Kept apart from the service so that a test can also trust a root of its own choosing.
inline CaptureClientCore::CaptureHTTPClientConfiguration trusting(const std::string& rootPEM) {
    CaptureClientCore::CaptureHTTPClientConfiguration configuration;
    // With the system roots off, the list below is the whole trust set.
    configuration.tls.trustSystemRoots = false;
    configuration.tls.additionalTrustedRootsPEM = {rootPEM};
    return configuration;
}

struct HTTPSLoopbackService {
    using Answer = std::function<CaptureTools::CaptureLoopbackHTTPReply(const CaptureTools::CaptureLoopbackHTTPRequest&)>;

    explicit HTTPSLoopbackService(Answer answer) {
        // The certificate names "localhost", so requests have to address the server by that name
        // for host name checks to pass.
        const auto identity = authority.issueServerIdentity({"localhost"}, {});
        CaptureTools::CaptureLoopbackServerOptions options;
        options.tls = CaptureTools::CaptureLoopbackTLSIdentity{identity.certificateChainPEM, identity.privateKeyPEM};
        CaptureTools::CaptureLoopbackServerHandlers handlers;
        handlers.onRequest = std::move(answer);
        server = std::make_unique<CaptureTools::CaptureLoopbackServer>(options, handlers);
    }

    // Trusts the authority's root only, not the system's.
    CaptureClientCore::CaptureHTTPClientConfiguration clientConfiguration() const {
        return trusting(authority.rootCertificatePEM());
    }

    // Declared before the server, so it exists when the constructor body issues the identity, and
    // it is destroyed after the server.
    CaptureTestSupport::CaptureTestCertificateAuthority authority;
    std::unique_ptr<CaptureTools::CaptureLoopbackServer> server;
};

}  // namespace CaptureWebAPITestSupport
