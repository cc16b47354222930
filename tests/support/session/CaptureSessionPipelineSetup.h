#pragma once

// What a controller of the shipping pipeline is set up with in benchmarks
// and allocation tests: the real encrypted file spool under a fixed key in a
// fresh folder, and the fake gateway's handshake and frame-batch answers.

#include <filesystem>
#include <memory>
#include <optional>

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "tests/support/session/CaptureSessionTestRecords.h"
#include "tests/support/transport/FakeCaptureGatewayTransport.h"

namespace CaptureTestSupport {

class FixedSpoolKey final : public CaptureClientCore::CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        CaptureFoundation::SecureBytes key(32);
        for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 5 + 3);
        return key;
    }
};

inline std::filesystem::path freshDirectory(const std::string& name) {
    std::filesystem::path directory = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

inline std::shared_ptr<CaptureClientCore::CaptureEncryptedSpool> fileSpool(const std::filesystem::path& directory) {
    static FixedSpoolKey keys;
    return std::make_shared<CaptureClientCore::CaptureEncryptedSpool>(
        std::make_shared<CaptureClientCore::FileCaptureSpoolStorage>(directory / "capture.spool"), keys,
        std::make_shared<CaptureClientCore::AESGCMCaptureSpoolCrypto>(),
        CaptureClientCore::CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
}

// The gateway's handshake granting frame batches of `frameBatchVersion`
// (none: single frames) and, with `dual`, both watermarks with durable
// ingress; with `dual` each batch answer makes its frames accepted and
// durable at once. The controller's configuration must enable the dual
// watermarks for them to be negotiated.
inline void scriptGateway(FakeCaptureGatewayTransport& transport,
                          std::optional<int64_t> frameBatchVersion, bool dual) {
    using namespace CaptureClientCore;
    if (dual) {
        transport.batches.setDefault([](const CaptureIngestFrameBatch& batch, const std::string&) {
            const CaptureIngestFrame& last = batch.frames.back();
            return CaptureGatewayMessage::acknowledgement(CaptureIngestAck(
                "ack", 1, last.sessionId, last.sourceId, last.sequence, last.sequence, last.eventId,
                CaptureIngestAcknowledgementPhase::durable, last.sequence, last.sequence));
        });
    }
    transport.handshakes.enqueue([frameBatchVersion, dual](const CaptureHandshakeRequest& request, const std::string&,
                                                           const int64_t&) {
        CaptureGatewayCapabilities capabilities;
        capabilities.frameBatchVersion = frameBatchVersion;
        if (dual) {
            capabilities.dualWatermarkVersion = 1;
            capabilities.durableIngress = true;
        }
        return activeHandshake(request, capabilities);
    });
}

}  // namespace CaptureTestSupport
