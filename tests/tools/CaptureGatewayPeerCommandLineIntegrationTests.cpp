// capture-gateway-peer's command line: what it refuses, before it listens
// or writes a recording.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/CommandLineRefusals.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/transport/CaptureTestCertificateAuthority.h"

#ifndef CAPTURE_GATEWAY_PEER_PROGRAM
#error "CAPTURE_GATEWAY_PEER_PROGRAM names the program under test"
#endif

namespace {

// A port something already listens on, for as long as it lives.
class TakenPort {
public:
    TakenPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(socket_, 1), 0);
        EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
    }
    ~TakenPort() { ::close(socket_); }
    std::string port() const { return std::to_string(port_); }

private:
    int socket_;
    uint16_t port_ = 0;
};

TEST(CaptureGatewayPeerCommandLineTest, ACommandLineItDoesNotTakeIsRefusedBeforeItListens) {
    const TakenPort taken;
    // A certificate chain and key the server takes, beside a readable file
    // that is neither ("taken").
    const CaptureTestSupport::CaptureTestCertificateAuthority authority;
    const auto identity = authority.issueServerIdentity({"localhost"}, {"127.0.0.1"});
    const auto other = authority.issueServerIdentity({"localhost"}, {"127.0.0.1"});
    const std::string ports = "0...65535";
    CaptureTestSupport::expectCommandLineRefusals(
        CAPTURE_GATEWAY_PEER_PROGRAM,
        {
            {"a port with trailing characters", {"--port", "5x"}, {"--port", "\"5x\"", ports}},
            {"a port that is no number", {"--port", "abc"}, {"--port", "\"abc\"", ports}},
            {"a port past the range", {"--port", "65536"}, {"--port", ports}},
            {"a negative port", {"--port", "-1"}, {"--port", ports}},
            {"a port in use", {"--port", taken.port()}, {"--port " + taken.port(), "in use"}},
            {"a host name to bind", {"--bind", "localhost"}, {"--bind", "loopback address"}},
            {"an address that is not loopback", {"--bind", "10.0.0.1"}, {"--bind", "loopback address"}},
            {"an empty bearer token", {"--bearer", ""}, {"--bearer"}},
            {"a certificate without its key", {"--tls-cert", "chain.pem"}, {"--tls-cert", "--tls-key"}},
            {"certificate files that are not there",
             {"--tls-cert", "chain.pem", "--tls-key", "key.pem"},
             {"--tls-cert", "chain.pem"}},
            {"a certificate file that is not PEM",
             {"--tls-cert", "taken", "--tls-key", "leaf-key.pem"},
             {"--tls-cert", "taken", "PEM certificate chain"}},
            {"a key file that is not PEM",
             {"--tls-cert", "leaf.pem", "--tls-key", "taken"},
             {"--tls-key", "taken", "PEM private key"}},
            {"a key that is not the certificate's",
             {"--tls-cert", "leaf.pem", "--tls-key", "other-key.pem"},
             {"--tls-key", "other-key.pem", "PEM private key"}},
            {"a recording folder that is a file", {"--record-dir", "taken"}, {"--record-dir", "taken", "not a folder"}},
            {"a recording folder under a file", {"--record-dir", "taken/run"}, {"--record-dir", "not a folder"}},
            {"an empty recording folder", {"--record-dir", ""}, {"--record-dir"}},
            {"a value missing", {"--port"}, {"--port"}},
            {"an option twice", {"--dual-watermarks", "--dual-watermarks"}, {"--dual-watermarks"}},
            {"an unknown argument", {"--grant-everything"}, {"--grant-everything"}},
        },
        [&](const std::filesystem::path& folder) {
            std::ofstream(folder / "taken") << "in the way\n";
            std::ofstream(folder / "leaf.pem") << identity.certificateChainPEM;
            std::ofstream(folder / "leaf-key.pem") << identity.privateKeyPEM;
            std::ofstream(folder / "other-key.pem") << other.privateKeyPEM;
        });
}

TEST(CaptureGatewayPeerCommandLineTest, TheUsageLineGivesWhatEachValueTakes) {
    CaptureTestSupport::TemporaryDirectory folder("capture-gateway-peer-help");
    const auto help = CaptureTestSupport::runProgram(CAPTURE_GATEWAY_PEER_PROGRAM, {"--help"}, folder.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("[--port N (0...65535)]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("[--bind 127.0.0.1...127.255.255.255|::1]"), std::string::npos) << help.out;
}

}  // namespace
