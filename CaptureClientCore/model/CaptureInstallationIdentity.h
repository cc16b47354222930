#pragma once

// The identity under which this installation registered with the service
// and signs its requests, and the interface of its store.

#include <cstdint>
#include <string>
#include <vector>

namespace CaptureClientCore {

struct CaptureInstallationIdentity {
    std::string installationId;

    bool operator==(const CaptureInstallationIdentity&) const = default;
};

// Implemented by objects; the session engine holds it by reference.
class CaptureInstallationIdentityStore {
public:
    virtual ~CaptureInstallationIdentityStore() = default;

    // The installation's identity, created and stored on first use. Throws
    // the store's own error when it cannot be read or created.
    virtual CaptureInstallationIdentity loadOrCreate() = 0;

    // Signs the payload with the installation's private key. Throws the
    // store's own error on failure.
    virtual std::vector<uint8_t> sign(const std::vector<uint8_t>& payload) = 0;
};

}  // namespace CaptureClientCore
