// capture-gateway-peer: runs the loopback gateway peer until interrupted.
//
//   capture-gateway-peer [--port N (0...65535)]
//                        [--bind 127.0.0.1...127.255.255.255|::1] [--bearer TOKEN]
//                        [--dual-watermarks] [--no-durable-acks]
//                        [--tls-cert CHAIN.pem --tls-key KEY.pem]  (each at most 1 MiB)
//                        [--grant-meeting-mix] [--grant-microphone-only]
//                        [--record-dir FOLDER] [--help]
//
// Prints the base address on the first line of its output. Only loopback
// addresses are accepted for --bind. With --record-dir, what it received
// (a WAV file per source or the mix, summary.json, summary.txt) is written
// there after each finalization and when it is stopped.
//
// Exits 0 when stopped, 1 when it fails, 2 for a command line it does not
// take: a value out of range, TLS files it cannot read, that are not regular
// files of at most 1 MiB (a FIFO or a device is refused, not read), or that
// are not a PEM certificate chain and the unencrypted PEM private key of its
// first certificate (an encrypted key is refused by name: the peer runs
// unattended and asks for no pass phrase), a recording folder it cannot
// write, an address and port it cannot listen on (before it listens).

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Url.h"
#include "tools/arguments/CaptureToolArguments.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

// The most a TLS file may hold: a certificate chain or key is a few kB.
constexpr size_t kLargestTLSFileBytes = 1 << 20;

// A TLS file's text, or why it is not taken: only a regular file (a FIFO
// does not block the open, a device is not read), up to
// kLargestTLSFileBytes.
struct TLSFile {
    std::string text;
    std::string problem;  // empty when read
};

TLSFile readTLSFile(const std::filesystem::path& path) {
    TLSFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        file.problem = "cannot read " + path.string() + " (" + std::strerror(errno) + ")";
        return file;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        file.problem = path.string() + " is not a regular file";
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                file.problem = "cannot read " + path.string() + " (" + std::strerror(errno) + ")";
                break;
            }
            if (n == 0) break;
            if (file.text.size() + static_cast<size_t>(n) > kLargestTLSFileBytes) {
                file.problem = path.string() + " holds more than 1 MiB";
                break;
            }
            file.text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!file.problem.empty()) file.text.clear();
    return file;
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
        .path("--tls-cert", certificatePath, "CHAIN.pem (a file of at most 1 MiB)")
        .path("--tls-key", keyPath, "KEY.pem (unencrypted, at most 1 MiB)")
        .flag("--grant-meeting-mix", options.grantMeetingMix)
        .flag("--grant-microphone-only", options.grantMicrophoneOnly)
        .folder("--record-dir", options.recordingDirectory, "FOLDER");
    if (const auto exit = CaptureTools::readToolCommandLine(arguments, argc, argv)) return *exit;
    options.sendDurableAcknowledgements = !noDurableAcknowledgements;
    if (certificatePath.has_value() != keyPath.has_value()) {
        return CaptureTools::refuseToolCommandLine(arguments, "--tls-cert and --tls-key go together");
    }
    if (certificatePath) {
        const TLSFile chain = readTLSFile(*certificatePath);
        if (!chain.problem.empty()) {
            return CaptureTools::refuseToolCommandLine(arguments, "--tls-cert: " + chain.problem);
        }
        const TLSFile key = readTLSFile(*keyPath);
        if (!key.problem.empty()) return CaptureTools::refuseToolCommandLine(arguments, "--tls-key: " + key.problem);
        options.server.tls = CaptureTools::CaptureLoopbackTLSIdentity{chain.text, key.text};
        // A file that is readable but no PEM chain or key, an encrypted key,
        // or a key that is not the certificate's is refused here, by its
        // argument, rather than by the server's TLS set-up.
        if (const auto refused = CaptureTools::tlsIdentityRefusal(*options.server.tls)) {
            using File = CaptureTools::CaptureLoopbackTLSIdentityRefusal::File;
            std::string why;
            switch (refused->file) {
                case File::certificateChain:
                    why = "--tls-cert: " + certificatePath->string() + " is not a PEM certificate chain (" +
                          refused->reason + ")";
                    break;
                case File::privateKey:
                    why = "--tls-key: " + keyPath->string() + " is not an unencrypted PEM private key (" +
                          refused->reason + ")";
                    break;
                case File::keyAndCertificate:
                    why = "--tls-key " + keyPath->string() + " is not the private key of --tls-cert " +
                          certificatePath->string() + " (" + refused->reason + ")";
                    break;
            }
            return CaptureTools::refuseToolCommandLine(arguments, why);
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
