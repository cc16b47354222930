#pragma once

// The lane recording's bytes: the folder's files, the record framing, the
// JSON form of every header, event and the manifest, the failure words,
// and the cryptography around them (P-256 keys, record sealing bound to
// file and index, the record key wrapped to the recipient, and the reader
// that turns a record file back into headers and payloads).
//
// Every JSON text here is compact, with keys sorted at every level, "/"
// unescaped and absent optional fields left out.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/CapturePlatformEvidence.h"
#include "CaptureClientCore/model/CapturePlatformRoster.h"
#include "CaptureClientCore/model/CaptureVoiceEvidence.h"
#include "foundation/CaptureError.h"
#include "foundation/Crypto.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Why a recording was disabled; also the error of the reader and of the
// key unwrap. The raw value is the word written into "recorderError"
// events and the recorder's log line.
class LaneRecorderFailure final : public CaptureFoundation::CaptureError {
public:
    enum class Case { directory, manifest, keyWrap, seal, encode, write, sessionId };

    explicit LaneRecorderFailure(Case failureCase);

    Case failureCase() const { return case_; }
    std::string_view rawValue() const { return rawValue(case_); }

    static std::string_view rawValue(Case failureCase);
    static std::optional<Case> fromRawValue(std::string_view raw);

    std::string qualifiedTypeName() const override { return "CaptureClientCore.LaneRecorderFailure"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }

    bool operator==(const LaneRecorderFailure& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// A P-256 key-agreement public key, held as its 65-byte uncompressed X9.63
// form (0x04, X, Y) of a point known to lie on the curve.
class P256PublicKey {
public:
    using X963 = std::array<uint8_t, 65>;

    // None unless the bytes are 65, start with 0x04 and name a curve point.
    static std::optional<P256PublicKey> fromX963(std::span<const uint8_t> bytes);

    const X963& x963() const { return x963_; }
    bool operator==(const P256PublicKey&) const = default;

private:
    explicit P256PublicKey(const X963& bytes) : x963_(bytes) {}
    X963 x963_;
};

// A P-256 key-agreement private key (the recipient's, held by whoever reads
// recordings; the recorder itself never has one except the ephemeral key
// of a wrap). The 32-byte scalar is kept in wiped memory.
class P256PrivateKey {
public:
    static P256PrivateKey generate();
    // None unless the 32 bytes are a valid scalar of the curve.
    static std::optional<P256PrivateKey> fromRawScalar(std::span<const uint8_t> scalar);

    const P256PublicKey& publicKey() const { return publicKey_; }
    std::span<const uint8_t> rawScalar() const { return scalar_.span(); }

    // The shared secret (the X coordinate of the shared point, 32 bytes).
    CaptureFoundation::SecureBytes sharedSecret(const P256PublicKey& peer) const;

private:
    P256PrivateKey(CaptureFoundation::SecureBytes scalar, P256PublicKey publicKey)
        : scalar_(std::move(scalar)), publicKey_(std::move(publicKey)) {}

    CaptureFoundation::SecureBytes scalar_;
    P256PublicKey publicKey_;
};

// The records of "mic.rec" and "meeting.rec".
struct LaneFrameHeader {
    int64_t t = 0;
    int64_t rawT = 0;
    bool rawFallback = false;
    std::optional<uint64_t> hostNs;
    int64_t wallMs = 0;
    std::string sourceId;
    int64_t epoch = 0;
    int64_t reanchoredByMs = 0;
    bool echoVerified = false;
    std::optional<std::string> echoRefusal;
    std::optional<int64_t> sequence;
    std::optional<CapturePlatformEvidence> platformEvidence;
    std::optional<CapturePlatformRoster> platformRoster;

    bool operator==(const LaneFrameHeader&) const = default;
    static LaneFrameHeader fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The records of "mixed.rec".
struct MixedFrameHeader {
    int64_t sequence = 0;
    int64_t t = 0;
    int64_t wallMs = 0;
    std::optional<CapturePlatformEvidence> platformEvidence;
    std::optional<CapturePlatformRoster> platformRoster;
    std::optional<CaptureVoiceEvidence> voiceEvidence;

    bool operator==(const MixedFrameHeader&) const = default;
    static MixedFrameHeader fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// One record of "events.rec": a kind word, a time and the optional fields
// that kind sets.
struct LaneRecorderEvent {
    enum class Lane { mic, meeting };

    std::string kind;
    int64_t wallMs = 0;
    std::optional<bool> muted;
    std::optional<int64_t> zeroedFromMs;
    std::optional<int64_t> zeroedToMs;
    std::optional<Lane> lane;
    std::optional<std::string> reason;
    std::optional<int64_t> rawT;
    std::optional<int64_t> byMs;
    std::optional<int64_t> fromT;
    std::optional<std::string> sourceId;
    std::optional<int64_t> epoch;
    std::optional<std::vector<uint32_t>> excludedProcessObjectIds;
    std::optional<std::vector<uint32_t>> currentProcessObjectIds;
    std::optional<bool> playerIncluded;
    std::optional<std::string> utteranceId;
    std::optional<std::string> phase;
    std::optional<std::string> detail;
    std::optional<int64_t> droppedRecords;
    std::optional<std::map<std::string, int64_t>> counts;

    LaneRecorderEvent() = default;
    LaneRecorderEvent(std::string kind, int64_t wallMs) : kind(std::move(kind)), wallMs(wallMs) {}

    static LaneRecorderEvent begin(int64_t wallMs);
    static LaneRecorderEvent end(int64_t wallMs, std::map<std::string, int64_t> counts);
    static LaneRecorderEvent overflow(int64_t wallMs, int64_t droppedRecords);
    static LaneRecorderEvent recorderError(int64_t wallMs, std::string detail);
    // `zeroed` is the (from, to) pair of zeroed microphone windows, both or neither.
    static LaneRecorderEvent mute(int64_t wallMs, bool muted, std::optional<std::pair<int64_t, int64_t>> zeroed);
    static LaneRecorderEvent epochChange(int64_t wallMs, Lane lane, std::string sourceId, int64_t epoch);
    static LaneRecorderEvent reanchor(int64_t wallMs, Lane lane, int64_t byMs, int64_t fromT);
    static LaneRecorderEvent drop(int64_t wallMs, Lane lane, std::string reason, int64_t rawT);
    static LaneRecorderEvent aecExclusion(int64_t wallMs, std::vector<uint32_t> excluded,
                                          std::vector<uint32_t> current, bool playerIncluded);
    static LaneRecorderEvent player(int64_t wallMs, std::string utteranceId, std::string phase);

    bool operator==(const LaneRecorderEvent&) const = default;
    static LaneRecorderEvent fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

std::string_view toString(LaneRecorderEvent::Lane lane);
std::optional<LaneRecorderEvent::Lane> fromString(std::string_view text, LaneRecorderEvent::Lane*);

namespace LaneRecordingFormat {

inline constexpr std::string_view formatName = "kelbrin-lane-recording";
inline constexpr int64_t version = 1;
inline constexpr int64_t sampleRateHz = 16000;
inline constexpr int64_t frameDurationMs = 100;
inline constexpr std::string_view keyAlgorithm = "ECDH-P256+HKDF-SHA256+A256GCM";
inline constexpr std::string_view manifestFileName = "manifest.json";
// Nonce and tag around every sealed box.
inline constexpr size_t sealOverheadBytes = 28;

// The record files; the raw value is the file name.
enum class File { mic, meeting, mixed, events };
inline constexpr std::array<File, 4> allFiles{File::mic, File::meeting, File::mixed, File::events};
std::string_view rawValue(File file);
std::optional<File> fileFromRawValue(std::string_view name);

// The manifest's `key`: the record key wrapped to the recipient.
struct WrappedKey {
    std::string alg;
    std::string ephemeralPublicKey;
    std::string salt;
    std::string wrapped;
    std::string recipientFingerprint;

    bool operator==(const WrappedKey&) const = default;
    static WrappedKey fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct OpenedRecord {
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
    bool operator==(const OpenedRecord&) const = default;
};

// Compact JSON with sorted keys and "/" unescaped.
std::string encodeJson(const CaptureFoundation::JsonValue& value);

// The bundle's key rule alone: standard base64 of a 65-byte X9.63 point.
std::optional<P256PublicKey> recipientKey(std::string_view base64);

// "<file name>:<index>" in ASCII.
std::vector<uint8_t> associatedData(File file, uint64_t index);

// AES-256-GCM under `key` with a fresh nonce, authenticating `aad`; the
// combined form (nonce, ciphertext, tag). Failures are `seal`.
std::vector<uint8_t> seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                          std::span<const uint8_t> aad);
// Opens a combined box; a box that does not authenticate throws CryptoError.
std::vector<uint8_t> open(std::span<const uint8_t> box, std::span<const uint8_t> key, std::span<const uint8_t> aad);

// The plaintext of one record: header length (4 bytes LE), header, payload.
std::vector<uint8_t> framePlaintext(std::span<const uint8_t> header, std::span<const uint8_t> payload);
// The sealed record as stored: box length (4 bytes LE), then the box.
std::vector<uint8_t> sealRecord(File file, uint64_t index, std::span<const uint8_t> header,
                                std::span<const uint8_t> payload, std::span<const uint8_t> recordKey);

WrappedKey wrap(std::span<const uint8_t> recordKey, const P256PublicKey& recipient);
CaptureFoundation::SecureBytes unwrap(const WrappedKey& wrapped, const P256PrivateKey& recipient);

// SHA-256 of the key's X9.63 form, lower-case hex.
std::string fingerprint(const P256PublicKey& key);

// Every record of one ".rec" file in order. A damaged or reordered record
// throws (`seal` for broken framing, CryptoError for a box that does not
// authenticate). A torn tail, a last record cut short as an interrupted
// append leaves it, does not cost the records before it: they are returned
// and `tornTailBytes` (when given) receives the bytes left over.
std::vector<OpenedRecord> openRecords(std::span<const uint8_t> contents, File file,
                                      std::span<const uint8_t> recordKey, size_t* tornTailBytes = nullptr);

}  // namespace LaneRecordingFormat

// "manifest.json".
struct LaneRecordingManifest {
    struct Client {
        std::string platform = "macos";
        std::string appVersion;
        std::string build;
        bool operator==(const Client&) const = default;
        static Client fromJson(const CaptureFoundation::JsonValue& json);
        CaptureFoundation::JsonValue toJson() const;
    };

    std::string format{LaneRecordingFormat::formatName};
    int64_t version = LaneRecordingFormat::version;
    std::string sessionId;
    std::string meetingId;
    int64_t createdAtWallMs = 0;
    int64_t sampleRateHz = LaneRecordingFormat::sampleRateHz;
    int64_t frameDurationMs = LaneRecordingFormat::frameDurationMs;
    Client client;
    LaneRecordingFormat::WrappedKey key;

    bool operator==(const LaneRecordingManifest&) const = default;
    static LaneRecordingManifest fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::LaneRecorderEvent::Lane);
