#pragma once

// A certificate authority made at test time with OpenSSL (nothing is
// checked in): a self-signed P-256 root, and server identities it issues for
// given DNS names and IP addresses.

#include <string>
#include <vector>

namespace CaptureTestSupport {

struct CaptureTestServerIdentity {
    std::string certificateChainPEM;  // the leaf, then the root
    std::string privateKeyPEM;
};

class CaptureTestCertificateAuthority {
public:
    // Throws std::runtime_error when OpenSSL fails.
    explicit CaptureTestCertificateAuthority(std::string commonName = "Capture Test Root");
    ~CaptureTestCertificateAuthority();
    CaptureTestCertificateAuthority(const CaptureTestCertificateAuthority&) = delete;
    CaptureTestCertificateAuthority& operator=(const CaptureTestCertificateAuthority&) = delete;

    const std::string& rootCertificatePEM() const { return rootPEM_; }

    // A leaf valid now for the given names ("localhost") and addresses
    // ("127.0.0.1", "::1").
    CaptureTestServerIdentity issueServerIdentity(const std::vector<std::string>& dnsNames,
                                                  const std::vector<std::string>& ipAddresses) const;

private:
    struct Keys;
    Keys* keys_;
    std::string rootPEM_;
};

}  // namespace CaptureTestSupport
