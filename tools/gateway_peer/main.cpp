// capture-gateway-peer: runs the loopback gateway peer until interrupted.
//
//   capture-gateway-peer [--port N] [--bind ADDRESS] [--bearer TOKEN]
//                        [--dual-watermarks] [--no-durable-acks]
//                        [--tls-cert CHAIN.pem --tls-key KEY.pem]
//                        [--grant-meeting-mix] [--grant-microphone-only]
//                        [--record-dir FOLDER]
//
// Prints the base address on the first line of its output. Only loopback
// addresses are accepted for --bind. With --record-dir, what it received
// (a WAV file per source or the mix, summary.json, summary.txt) is written
// there after each finalization and when it is stopped.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/Url.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int usage() {
    std::cerr << "usage: capture-gateway-peer [--port N] [--bind ADDRESS] [--bearer TOKEN] [--dual-watermarks]\n"
                 "                            [--no-durable-acks] [--tls-cert CHAIN.pem --tls-key KEY.pem]\n"
                 "                            [--grant-meeting-mix] [--grant-microphone-only] [--record-dir FOLDER]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CaptureTools::CaptureGatewayPeerOptions options;
    std::string certificatePath;
    std::string keyPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(std::string(argument) + " needs a value");
            return argv[++i];
        };
        try {
            if (argument == "--port") {
                const int port = std::stoi(value());
                if (port < 0 || port > 65535) return usage();
                options.server.port = static_cast<uint16_t>(port);
            } else if (argument == "--bind") {
                options.server.bindAddress = value();
            } else if (argument == "--bearer") {
                options.bearerToken = value();
            } else if (argument == "--dual-watermarks") {
                options.grantDualWatermarks = true;
            } else if (argument == "--no-durable-acks") {
                options.sendDurableAcknowledgements = false;
            } else if (argument == "--tls-cert") {
                certificatePath = value();
            } else if (argument == "--tls-key") {
                keyPath = value();
            } else if (argument == "--grant-meeting-mix") {
                options.grantMeetingMix = true;
            } else if (argument == "--grant-microphone-only") {
                options.grantMicrophoneOnly = true;
            } else if (argument == "--record-dir") {
                const std::string folder = value();
                if (folder.empty()) return usage();
                options.recordingDirectory = folder;
            } else {
                return usage();
            }
        } catch (const std::exception& error) {
            std::cerr << error.what() << "\n";
            return usage();
        }
    }
    if (!CaptureFoundation::url::isLoopbackHost(options.server.bindAddress)) {
        std::cerr << "capture-gateway-peer: --bind must be a loopback address\n";
        return 2;
    }
    if (certificatePath.empty() != keyPath.empty()) return usage();

    // Wait for the stop signals on this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        if (!certificatePath.empty()) {
            options.server.tls = CaptureTools::CaptureLoopbackTLSIdentity{readFile(certificatePath), readFile(keyPath)};
        }
        CaptureTools::CaptureGatewayPeer peer(options);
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
