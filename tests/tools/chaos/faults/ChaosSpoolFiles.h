#pragma once

// What the storage-fault probe and its tests share: one spool file on disk
// under a fixed key, and records whose bytes follow from their source and
// sequence, so a reader can tell a record that came back whole from one
// that did not.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureSpoolKeyProvider.h"
#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"

namespace CaptureChaosFaultsTesting {

using namespace CaptureClientCore;

inline const std::string kSession = "chaos-session";
inline const std::vector<std::string> kSources{"meeting", "microphone"};

class FixedChaosKeyProvider final : public CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        std::vector<uint8_t> key(32);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x5A ^ (i * 29));
        return CaptureFoundation::SecureBytes(std::span<const uint8_t>(key));
    }
};

inline std::vector<uint8_t> chaosAudio(const std::string& source, int64_t sequence, size_t bytes) {
    std::vector<uint8_t> audio(bytes);
    const uint8_t salt = static_cast<uint8_t>(source.size() * 17);
    for (size_t i = 0; i < bytes; ++i) audio[i] = static_cast<uint8_t>(sequence * 131 + i * 7 + salt);
    return audio;
}

// The audio length of a record varies with its sequence (some hundreds of bytes).
inline size_t chaosAudioBytes(int64_t sequence) { return 160 + static_cast<size_t>(sequence % 7) * 96; }

inline CaptureSpoolRecord chaosRecord(const std::string& source, int64_t sequence) {
    CaptureSpoolRecord record;
    record.sessionId = kSession;
    record.meetingId = "chaos-meeting";
    record.sourceId = source;
    record.sourceKind = source == "meeting" ? CaptureSourceKind::meetingAudio : CaptureSourceKind::microphone;
    record.sourceEpoch = 1;
    record.sequence = sequence;
    record.eventId = CaptureEventIdentity::make(kSession, source, 1, sequence);
    record.sourceTimestampMs = sequence * 100;
    record.audio = CaptureSpoolAudio(chaosAudio(source, sequence, chaosAudioBytes(sequence)));
    record.createdAtMs = 1000 + sequence;
    return record;
}

inline CaptureSessionGap chaosGap(const std::string& source, int64_t first, int64_t last) {
    const CaptureSourceKind kind = source == "meeting" ? CaptureSourceKind::meetingAudio : CaptureSourceKind::microphone;
    return {kSession, source, kind, 1, first, last, first * 100, last * 100 + 100, CaptureGapReason::spoolFull};
}

// A spool over the file at `path`, loaded as a launch loads it. The clock
// stands still: nothing expires by age.
struct ChaosSpool {
    std::shared_ptr<FileCaptureSpoolStorage> storage;
    FixedChaosKeyProvider keys;
    std::shared_ptr<CaptureEncryptedSpool> spool;

    ChaosSpool(const std::filesystem::path& path, int64_t maxBytes)
        : storage(std::make_shared<FileCaptureSpoolStorage>(path)) {
        spool = std::make_shared<CaptureEncryptedSpool>(storage, keys, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                                        maxBytes, [] { return int64_t{5000}; });
    }
};

}  // namespace CaptureChaosFaultsTesting
