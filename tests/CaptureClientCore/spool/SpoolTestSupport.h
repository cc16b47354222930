#pragma once

// Builders and a harness shared by the spool tests: records, gaps and stop
// intents, a key provider with a fixed key, a spool over the
// fault-injecting storage on a manual clock, and a diagnostics recorder.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "platform/unified_log/UnifiedLog.h"
#include "tests/CaptureClientCore/spool/FaultInjectingCaptureSpoolStorage.h"

// The crash and replay tables run one thread and rerun a whole scenario per
// cut: ThreadSanitizer has nothing to check in them and would take minutes,
// so they run in the release and AddressSanitizer builds only.
#if defined(__SANITIZE_THREAD__)
#define CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER() \
    GTEST_SKIP() << "a single-threaded table: run in the release and AddressSanitizer builds"
#else
#define CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER() static_cast<void>(0)
#endif

namespace CaptureSpoolTesting {

using namespace CaptureClientCore;

inline std::vector<uint8_t> testKey(uint8_t seed = 7) {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 13);
    return key;
}

class FixedKeyProvider final : public CaptureSpoolKeyProvider {
public:
    explicit FixedKeyProvider(std::vector<uint8_t> key = testKey()) : key_(std::move(key)) {}
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        ++calls;
        if (failure) throw *failure;
        return CaptureFoundation::SecureBytes(key_);
    }
    void setKey(std::vector<uint8_t> key) { key_ = std::move(key); }
    std::atomic<int> calls{0};
    std::optional<CaptureSpoolError> failure;

private:
    std::vector<uint8_t> key_;
};

// Audio whose bytes tell the record apart.
inline std::vector<uint8_t> audioFor(int64_t sequence, size_t bytes) {
    std::vector<uint8_t> audio(bytes);
    for (size_t i = 0; i < bytes; ++i) audio[i] = static_cast<uint8_t>(sequence * 31 + i);
    return audio;
}

struct RecordSpec {
    std::string session = "s1";
    std::string source = "mic";
    int64_t sequence = 1;
    int64_t epoch = 1;
    CaptureSourceKind kind = CaptureSourceKind::microphone;
    int64_t createdAtMs = -1;  // -1: 1000 + 100 * sequence
    size_t audioBytes = 64;
};

inline CaptureSpoolRecord makeRecord(const RecordSpec& spec) {
    CaptureSpoolRecord record;
    record.sessionId = spec.session;
    record.meetingId = "m-" + spec.session;
    record.sourceId = spec.source;
    record.sourceKind = spec.kind;
    record.sourceEpoch = spec.epoch;
    record.sequence = spec.sequence;
    record.eventId = CaptureEventIdentity::make(spec.session, spec.source, spec.epoch, spec.sequence);
    record.sourceTimestampMs = spec.sequence * 100;
    record.audio = CaptureSpoolAudio(audioFor(spec.sequence, spec.audioBytes));
    record.createdAtMs = spec.createdAtMs >= 0 ? spec.createdAtMs : 1000 + 100 * spec.sequence;
    return record;
}

inline CaptureSpoolRecord record(int64_t sequence, const std::string& source = "mic", const std::string& session = "s1",
                                 int64_t epoch = 1) {
    return makeRecord({.session = session, .source = source, .sequence = sequence, .epoch = epoch});
}

inline CaptureSpoolAcknowledgement ackOf(const CaptureSpoolRecord& record) {
    return {record.sessionId, record.sourceId, record.sourceEpoch, record.sequence, record.eventId};
}

inline CaptureSessionGap makeGap(int64_t start, int64_t end, CaptureGapReason reason, const std::string& source = "mic",
                                 const std::string& session = "s1", int64_t epoch = 1,
                                 CaptureSourceKind kind = CaptureSourceKind::microphone) {
    // Times of 100 ms per sequence (for huge sequences, the sequence itself).
    auto at = [](int64_t sequence) { return sequence > INT64_MAX / 200 ? sequence : sequence * 100; };
    return {session, source, kind, epoch, start, end, at(start), at(end) + (end > INT64_MAX / 200 ? 0 : 100), reason};
}

inline CaptureStopIntent stopOf(const std::string& session, int64_t at, CaptureTerminationReason reason) {
    return {session, at, reason};
}

template <class F>
std::optional<CaptureSpoolError::Case> spoolErrorOf(F&& f) {
    try {
        f();
    } catch (const CaptureSpoolError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Platform evidence and a roster that keep their rules (two active slots,
// one transition; two participants), for tests to bend one value of.
inline CapturePlatformEvidence platformEvidenceWithLag(int64_t lagFrames) {
    CapturePlatformEvidence evidence;
    evidence.lagFrames = lagFrames;
    evidence.active = {1, 4};
    evidence.transitions = {{4, true, 30}};
    return evidence;
}

inline CapturePlatformRoster rosterOfTwo(bool complete, std::optional<int64_t> count) {
    CapturePlatformRoster roster;
    roster.epoch = 2;
    roster.complete = complete;
    roster.count = count;
    roster.entries = {{0, "ref-a", 0, "Ann", true, false}, {3, "ref-b", 1, "Bo", false, false}};
    return roster;
}

// A lane chunk of 100 ms whose samples tell it apart.
inline CaptureAudioChunk laneChunk(int64_t timestampMs, int16_t value) {
    CaptureAudioChunk chunk;
    chunk.data.resize(3200);
    for (size_t i = 0; i < 1600; ++i) {
        const auto sample = static_cast<uint16_t>(static_cast<int16_t>(value + static_cast<int16_t>(i % 50)));
        chunk.data[2 * i] = static_cast<uint8_t>(sample & 0xff);
        chunk.data[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    chunk.sourceTimestampMs = timestampMs;
    return chunk;
}

// A state whose mixer holds the windows at 0, 100 and 200 on both lanes.
inline CaptureMeetingMixState stateWithWindows() {
    CaptureMeetingMixState state;
    state.sessionId = "s1";
    state.meetingId = "m-s1";
    state.sourceId = "mix";
    state.sourceEpoch = 1;
    for (int64_t start : {0, 100, 200}) {
        state.mixer.append(laneChunk(start, 100), CaptureSourceKind::microphone, start, MixLaneProvenance{});
        state.mixer.append(laneChunk(start, -300), CaptureSourceKind::meetingAudio, start, MixLaneProvenance{});
    }
    return state;
}

// The next mixed frame of a state and the state after its commit.
inline std::pair<CaptureSpoolRecord, CaptureMeetingMixState> nextMixed(const CaptureMeetingMixState& stored) {
    CaptureMeetingMixState post = stored;
    auto render = post.mixer.renderNext(1000, true);
    EXPECT_TRUE(render.has_value());
    post.mixer.commit(*render->chunk.sourceTimestampMs);
    post.committedSequence = stored.committedSequence + 1;
    post.journalRevision.reset();
    CaptureSpoolRecord record;
    record.sessionId = "s1";
    record.meetingId = "m-s1";
    record.sourceId = "mix";
    record.sourceKind = CaptureSourceKind::meetingAudio;
    record.sourceEpoch = 1;
    record.sequence = post.committedSequence;
    record.eventId = CaptureEventIdentity::make("s1", "mix", 1, record.sequence);
    record.sourceTimestampMs = *render->chunk.sourceTimestampMs;
    record.audio = CaptureSpoolAudio(render->chunk.data);
    record.createdAtMs = 5000 + record.sequence;
    record.voiceEvidence = render->voiceEvidence;
    return {record, post};
}

// Optional evidence a record can be given by hand that breaks the rule its
// reader holds it to, and the record field that carries it.
struct UnreadableEvidence {
    const char* name;
    const char* field;
    std::function<void(CaptureSpoolRecord&)> change;
};

inline std::vector<UnreadableEvidence> unreadableEvidenceCases() {
    return {
        {"voice masks that overlap", "voiceEvidence",
         [](CaptureSpoolRecord& r) { r.voiceEvidence = CaptureVoiceEvidence{1023, 5, 4}; }},
        {"a voice mask out of range", "voiceEvidence",
         [](CaptureSpoolRecord& r) { r.voiceEvidence = CaptureVoiceEvidence{2047, 0, 0}; }},
        {"a voice bit outside the evaluated blocks", "voiceEvidence",
         [](CaptureSpoolRecord& r) { r.voiceEvidence = CaptureVoiceEvidence{1, 2, 0}; }},
        {"platform evidence 11 frames back", "platformEvidence",
         [](CaptureSpoolRecord& r) { r.platformEvidence = platformEvidenceWithLag(11); }},
        {"platform evidence of another version", "platformEvidence",
         [](CaptureSpoolRecord& r) {
             r.platformEvidence = platformEvidenceWithLag(0);
             r.platformEvidence->v = 2;
         }},
        {"a complete roster without a count", "platformRoster",
         [](CaptureSpoolRecord& r) { r.platformRoster = rosterOfTwo(true, std::nullopt); }},
        {"a complete roster whose count is not its size", "platformRoster",
         [](CaptureSpoolRecord& r) { r.platformRoster = rosterOfTwo(true, 3); }},
        {"a roster of another version", "platformRoster",
         [](CaptureSpoolRecord& r) {
             r.platformRoster = rosterOfTwo(false, std::nullopt);
             r.platformRoster->v = 0;
         }},
    };
}

// One spool file with everything a spool needs; `open()` builds a spool
// object over it (a relaunch is a second `open()`).
struct SpoolHarness {
    std::shared_ptr<FaultInjectingCaptureSpoolStorage> storage = std::make_shared<FaultInjectingCaptureSpoolStorage>();
    FixedKeyProvider keys;
    std::shared_ptr<const AESGCMCaptureSpoolCrypto> crypto = std::make_shared<AESGCMCaptureSpoolCrypto>();
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(10'000);
    int64_t maxBytes = CaptureEncryptedSpool::defaultMaxBytes;

    std::shared_ptr<CaptureEncryptedSpool> open() {
        auto clock = now;
        return std::make_shared<CaptureEncryptedSpool>(storage, keys, crypto, maxBytes, [clock] { return clock->load(); });
    }
    // A codec with the harness's key, for writing or reading frames by hand.
    CaptureSpoolFrameCodec codec() {
        keyBytes_ = testKey();
        return CaptureSpoolFrameCodec(*crypto, keyBytes_);
    }

private:
    std::vector<uint8_t> keyBytes_;
};

// Loads a file under `key` and answers its state, or the error the load
// failed with, and what the load left in the file.
struct LoadResult {
    std::optional<CaptureEncryptedSpool::Snapshot> snapshot;
    std::optional<CaptureSpoolError::Case> error;
    std::vector<uint8_t> fileAfter;
    int64_t replacements = 0;
};

inline LoadResult loadFile(const std::vector<uint8_t>& bytes,
                           int64_t maxBytes = CaptureEncryptedSpool::defaultMaxBytes,
                           std::vector<uint8_t> key = testKey()) {
    SpoolHarness harness;
    harness.maxBytes = maxBytes;
    harness.keys.setKey(std::move(key));
    harness.storage->setBytes(bytes);
    LoadResult result;
    try {
        result.snapshot = harness.open()->snapshot();
    } catch (const CaptureSpoolError& error) {
        result.error = error.errorCase();
    }
    result.fileAfter = harness.storage->bytes();
    result.replacements = harness.storage->replacementCount();
    return result;
}

// Frames of operations, sealed with the test key.
inline std::vector<uint8_t> framesOf(const std::vector<CaptureSpoolOperation>& operations) {
    static const AESGCMCaptureSpoolCrypto crypto;
    static const std::vector<uint8_t> key = testKey();
    CaptureSpoolFrameCodec codec(crypto, key);
    return codec.encodeFrames(operations);
}

// A frame around any plaintext, sealed with the test key.
inline std::vector<uint8_t> sealedFrame(std::string_view plaintext) {
    static const AESGCMCaptureSpoolCrypto crypto;
    static const std::vector<uint8_t> key = testKey();
    std::vector<uint8_t> out;
    CaptureSpoolFrameCodec(crypto, key).appendFrameOfText(out, plaintext);
    return out;
}

// The offsets at which each frame of a well-formed version-2 file starts,
// and the end.
inline std::vector<size_t> frameOffsets(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> offsets;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        offsets.push_back(at);
        const size_t length = (size_t(bytes[at + 4]) << 24) | (size_t(bytes[at + 5]) << 16) |
                              (size_t(bytes[at + 6]) << 8) | size_t(bytes[at + 7]);
        at += 8 + length;
    }
    offsets.push_back(bytes.size());
    return offsets;
}

// The operation types of a version-2 file, in order.
inline std::vector<CaptureSpoolOperation::OperationType> typesOf(const std::vector<uint8_t>& bytes) {
    static const AESGCMCaptureSpoolCrypto crypto;
    static const std::vector<uint8_t> key = testKey();
    CaptureSpoolFrameCodec codec(crypto, key);
    std::vector<CaptureSpoolOperation::OperationType> types;
    int64_t at = 0;
    while (static_cast<size_t>(at) < bytes.size()) {
        auto decoded = codec.decodeVersion2Frame(bytes, at);
        types.push_back(decoded.operation.type);
        at = decoded.next;
    }
    return types;
}

// A readable account of a spool's state, for failure messages.
inline std::string describe(const CaptureEncryptedSpool::Snapshot& s) {
    std::string out = "records:";
    for (const auto& [key, r] : s.records) {
        out += " " + key.sessionId + "/" + key.sourceId + "/e" + std::to_string(key.sourceEpoch) + "/" +
               std::to_string(key.sequence);
    }
    out += "\nacknowledgements:";
    for (const auto& [c, v] : s.acknowledgements) out += " " + c.sessionId + "/" + c.sourceId + "=" + std::to_string(v);
    out += "\nepochs:";
    for (const auto& [c, v] : s.acknowledgementEpochs) out += " " + c.sessionId + "/" + c.sourceId + "=" + std::to_string(v);
    out += "\neventIds:";
    for (const auto& [c, ids] : s.eventIds) {
        out += " " + c.sessionId + "/" + c.sourceId + "{";
        for (const auto& [seq, id] : ids) out += std::to_string(seq) + ":" + id + ",";
        out += "}";
    }
    out += "\ngaps:";
    for (const auto& [session, list] : s.gapRecords) {
        for (const auto& g : list) out += " " + CaptureFoundation::json::encode(g.toJson());
    }
    out += "\nstops:";
    for (const auto& [session, intent] : s.stopIntents) out += " " + CaptureFoundation::json::encode(intent.toJson());
    out += "\nranges: " + std::to_string(s.deferredAudioRanges.size());
    out += "\nmixer states: " + std::to_string(s.mixerStates.size());
    out += s.mixerJournalActive ? " active" : "";
    out += s.mixerJournalWriteFailed ? " failed" : "";
    return out + "\n";
}

struct RecordedEvent {
    std::string stage;
    std::string detail;
    bool isError = false;
};

// Collects diagnostics for its lifetime (and keeps the unified log quiet).
class DiagnosticsCapture final : public CaptureDiagnosticsReporting {
public:
    static std::shared_ptr<DiagnosticsCapture> install() {
        auto capture = std::make_shared<DiagnosticsCapture>();
        CapturePlatform::installUnifiedLogBackend(std::make_shared<CapturePlatform::UnifiedLogRecorder>());
        CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(capture));
        return capture;
    }
    static void uninstall() {
        CaptureDiagnostics::flush();
        CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>());
        CapturePlatform::installUnifiedLogBackend(nullptr);
    }
    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr) override {
        std::lock_guard lock(mutex_);
        events_.push_back({stage, code, true});
    }
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        std::lock_guard lock(mutex_);
        events_.push_back({stage, detail, isError});
    }
    std::vector<RecordedEvent> events(const std::string& stage) {
        CaptureDiagnostics::flush();
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> matching;
        for (const auto& e : events_) {
            if (e.stage == stage) matching.push_back(e);
        }
        return matching;
    }

private:
    std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace CaptureSpoolTesting

namespace CaptureClientCore {
inline void PrintTo(const CaptureEncryptedSpool::Snapshot& snapshot, std::ostream* os) {
    *os << CaptureSpoolTesting::describe(snapshot);
}
}  // namespace CaptureClientCore
