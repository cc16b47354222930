// capture-gateway-peer: runs the loopback gateway peer until interrupted.
//
//   capture-gateway-peer [--port N (0...65535)]
//                        [--bind 127.0.0.1...127.255.255.255|::1] [--bearer TOKEN]
//                        [--dual-watermarks] [--no-durable-acks]
//                        [--tls-cert CHAIN.pem --tls-key KEY.pem]
//                        [--grant-meeting-mix] [--grant-microphone-only]
//                        [--record-dir FOLDER] [--help]
//
// Prints the base address on the first line of its output. Only loopback
// addresses are accepted for --bind. With --record-dir, what it received
// (a WAV file per source or the mix, summary.json, summary.txt) is written
// there after each finalization and when it is stopped.
//
// Exits 0 when stopped, 1 when it fails, 2 for a command line it does not
// take: a value out of range, TLS files it cannot read or that are not a PEM
// certificate chain and its PEM private key, a recording folder it cannot
// write, an address and port it cannot listen on (before it listens).

#include <arpa/inet.h>

#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/Url.h"
#include "tools/arguments/CaptureToolArguments.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// An address the server can bind that is a loopback one (no host names).
bool isLoopbackAddress(const std::string& address) {
    unsigned char bytes[16];
    const bool literal =
        ::inet_pton(AF_INET, address.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    return literal && CaptureFoundation::url::isLoopbackHost(address);
}

}  // namespace

int main(int argc, char** argv) {
    CaptureTools::CaptureGatewayPeerOptions options;
    std::optional<std::filesystem::path> certificatePath;
    std::optional<std::filesystem::path> keyPath;
    bool noDurableAcknowledgements = false;
    CaptureTools::CaptureToolArguments arguments("capture-gateway-peer");
    arguments.number("--port", options.server.port, uint16_t{0}, uint16_t{65535}, "N")
        .text("--bind", options.server.bindAddress, "127.0.0.1...127.255.255.255|::1", isLoopbackAddress,
              "a loopback address (127.0.0.1 to 127.255.255.255, or ::1)")
        .text("--bearer", options.bearerToken, "TOKEN")
        .flag("--dual-watermarks", options.grantDualWatermarks)
        .flag("--no-durable-acks", noDurableAcknowledgements)
        .path("--tls-cert", certificatePath, "CHAIN.pem")
        .path("--tls-key", keyPath, "KEY.pem")
        .flag("--grant-meeting-mix", options.grantMeetingMix)
        .flag("--grant-microphone-only", options.grantMicrophoneOnly)
        .folder("--record-dir", options.recordingDirectory, "FOLDER");
    if (const auto exit = CaptureTools::readToolCommandLine(arguments, argc, argv)) return *exit;
    options.sendDurableAcknowledgements = !noDurableAcknowledgements;
    if (certificatePath.has_value() != keyPath.has_value()) {
        return CaptureTools::refuseToolCommandLine(arguments, "--tls-cert and --tls-key go together");
    }
    if (certificatePath) {
        const auto chain = readFile(certificatePath->string());
        if (!chain) {
            return CaptureTools::refuseToolCommandLine(arguments,
                                                       "--tls-cert: cannot read " + certificatePath->string());
        }
        const auto key = readFile(keyPath->string());
        if (!key) return CaptureTools::refuseToolCommandLine(arguments, "--tls-key: cannot read " + keyPath->string());
        options.server.tls = CaptureTools::CaptureLoopbackTLSIdentity{*chain, *key};
        // A file that is readable but no PEM chain or key is refused here,
        // by its argument, rather than by the server's TLS set-up.
        if (const auto refused = CaptureTools::tlsIdentityRefusal(*options.server.tls)) {
            const bool chainRefused =
                refused->file == CaptureTools::CaptureLoopbackTLSIdentityRefusal::File::certificateChain;
            return CaptureTools::refuseToolCommandLine(
                arguments, chainRefused ? "--tls-cert: " + certificatePath->string() +
                                              " is not a PEM certificate chain (" + refused->reason + ")"
                                        : "--tls-key: " + keyPath->string() +
                                              " is not the PEM private key of the --tls-cert chain (" +
                                              refused->reason + ")");
        }
    }

    // Wait for the stop signals on this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        std::optional<CaptureTools::CaptureGatewayPeer> started;
        try {
            started.emplace(options);
        } catch (const boost::system::system_error& error) {
            // The address and port cannot be listened on (in use, or not this machine's).
            return CaptureTools::refuseToolCommandLine(
                arguments, "--bind " + options.server.bindAddress + " --port " + std::to_string(options.server.port) +
                               ": cannot listen there: " + error.code().message());
        }
        CaptureTools::CaptureGatewayPeer& peer = *started;
        std::cout << peer.baseURL() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        std::cerr << "capture-gateway-peer: " << peer.frames().size() << " frames, " << peer.gaps().size()
                  << " gaps, " << peer.streamsOpened() << " streams\n";
        if (options.recordingDirectory) {
            peer.writeRecording();
            std::cerr << peer.recordingSummaryText() << "capture-gateway-peer: recording in "
                      << options.recordingDirectory->string() << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "capture-gateway-peer: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
