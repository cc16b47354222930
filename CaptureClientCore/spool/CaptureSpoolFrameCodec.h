#pragma once

// The bytes of the spool file. A file is a plain concatenation of frames
// from byte 0, with no header, trailer, index or padding; an empty file is
// an empty spool. Every file this system writes holds version-2 frames:
//
//   "KLS2" | envelope length (unsigned 32-bit big-endian, >= 1) | envelope
//
// Older files hold legacy frames (the length and the envelope, without the
// magic) and are only read. The envelope is compact JSON
// {"version":1,"ciphertext":"<base64 of the sealed box>"}; the sealed box
// holds the operation's compact JSON text.
//
// Frame lengths follow from the operation text alone (the nonce is random,
// but its size is not, and nothing in an envelope needs escaping), which
// lets the spool size a rewrite before it seals anything.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureSpoolOperation.h"

namespace CaptureClientCore {

class CaptureSpoolKeyedSealer;
class CaptureSpoolKeyedSealing;
class CaptureSpoolQuietOpening;

class CaptureSpoolFrameCodec {
public:
    static constexpr std::array<uint8_t, 4> frameMagic{'K', 'L', 'S', '2'};
    static constexpr size_t headerBytes = 8;
    static constexpr int64_t maximumEnvelopeBytes = 4294967295;

    // A decoded frame: its operation and the offset just past it.
    struct Decoded {
        CaptureSpoolOperation operation;
        int64_t next = 0;
    };

    // What the header at an offset of a version-2 file says, before any of
    // the envelope is looked at.
    enum class HeaderKind {
        complete,       // the magic and a length of 1 up to what remains after the header
        truncated,      // fewer than eight bytes remain (none, or the offset lies outside the data)
        noMagic,        // eight bytes or more, not starting with the magic
        emptyEnvelope,  // the magic and a length of 0
        pastEnd,        // the magic and a length longer than what remains
    };
    struct Header {
        HeaderKind kind = HeaderKind::truncated;
        int64_t next = 0;  // just past the frame, when complete
    };

    // Encodes frames for one user at a time, keeping what a frame needs
    // from one to the next: the operation text, the sealed box and the
    // envelope text, and with a cipher that is a CaptureSpoolKeyedSealing a
    // sealer keyed once (its expanded key goes with the writer). Threads
    // that encode at once each take their own; a writer must not outlive
    // its codec. Failures are those of the codec's members below.
    class Writer {
    public:
        // The largest buffer a writer keeps for the next frame (a larger
        // frame's buffers are let go once it is written).
        static constexpr size_t keptBufferBytes = size_t{1} << 20;

        explicit Writer(const CaptureSpoolFrameCodec& codec);
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        void appendFrame(std::vector<uint8_t>& out, const CaptureSpoolOperation& operation);
        void appendFrameOfText(std::vector<uint8_t>& out, std::string_view text);
        // The frames of the operations a record's append writes, and of an
        // acknowledgement, without building the operations.
        void appendCheckpointFrame(std::vector<uint8_t>& out, const CaptureSpoolRecord& record, bool mixed);
        void appendAppendFrame(std::vector<uint8_t>& out, const CaptureSpoolRecord& record);
        void appendAcknowledgementFrame(std::vector<uint8_t>& out, const CaptureSpoolAcknowledgement& acknowledgement);

    private:
        template <class Write>
        void appendFrameWritten(std::vector<uint8_t>& out, Write&& write);
        void seal(std::string_view text);
        void releaseLargeBuffers();

        const CaptureSpoolFrameCodec& codec_;
        std::string text_;
        std::vector<uint8_t> sealed_;
        std::string envelope_;
        std::unique_ptr<CaptureSpoolKeyedSealer> sealer_;
    };

    // The crypto and the key must outlive the codec. A cipher that is also a
    // CaptureSpoolQuietOpening opens frames without exceptions.
    CaptureSpoolFrameCodec(const CaptureSpoolCrypto& crypto, std::span<const uint8_t> key);

    // True when the offset is not negative, four bytes remain from it and
    // they are the magic.
    static bool hasFrameMagic(std::span<const uint8_t> bytes, int64_t offset);
    // The first offset at or after `after` where the magic stands.
    static std::optional<int64_t> nextFrameMagic(std::span<const uint8_t> bytes, int64_t after);

    // The compact JSON text of an operation, as it is sealed.
    static std::string operationText(const CaptureSpoolOperation& operation);
    // Whether an envelope of this many bytes fits the 32-bit length field.
    static bool envelopeFitsInFrame(uint64_t envelopeBytes);
    // The length of the frame that holds a plaintext of this many bytes.
    static int64_t frameLength(size_t plaintextBytes);
    // The length of the frame of an operation (from its text; nothing sealed).
    static int64_t frameLength(const CaptureSpoolOperation& operation);

    // One complete version-2 frame. An envelope above 4294967295 bytes is
    // capacityExceeded; a failing seal passes its CaptureSpoolError on, any
    // other failure is storageUnavailable. (Each call sets up its own
    // writer: many frames go through one Writer.)
    std::vector<uint8_t> encodeFrame(const CaptureSpoolOperation& operation) const;
    // Appends the frame to `out`.
    void appendFrame(std::vector<uint8_t>& out, const CaptureSpoolOperation& operation) const;
    // Seals an operation text that is already encoded.
    void appendFrameOfText(std::vector<uint8_t>& out, std::string_view text) const;
    // The frames of the operations in order; an empty list gives no bytes.
    std::vector<uint8_t> encodeFrames(std::span<const CaptureSpoolOperation> operations) const;

    // The header at an offset (any offset; nothing is thrown).
    static Header readHeader(std::span<const uint8_t> bytes, int64_t offset);

    // Reads the version-2 frame at the offset. Missing magic, fewer than
    // eight bytes, a length of 0 or longer than the rest of the data, and a
    // box that does not open are CaptureSpoolError::corrupt; JSON that does
    // not decode fails with its decoding error. A length is capped by what
    // the data holds, never by a size limit: what is stored stays readable.
    Decoded decodeVersion2Frame(std::span<const uint8_t> bytes, int64_t offset) const;
    // Reads the legacy frame at the offset, with the same rules.
    Decoded decodeLegacyFrame(std::span<const uint8_t> bytes, int64_t offset) const;
    // The operation inside one envelope.
    CaptureSpoolOperation decodeEnvelope(std::span<const uint8_t> envelope) const;

    // Opens the envelope of a complete frame (see readHeader): true with the
    // plaintext in `plaintext`, or false when the envelope does not read or
    // the box does not open under the key. Throws nothing for any bytes, so
    // that a reader may try every position that looks like a frame.
    bool openFrame(std::span<const uint8_t> bytes, int64_t offset, std::vector<uint8_t>& plaintext) const;
    // The operation of an opened frame's plaintext: JSON that does not
    // decode fails with its decoding error, the operation's own checks with
    // theirs.
    static CaptureSpoolOperation decodeOperation(std::span<const uint8_t> plaintext);

    // The sealed box of an envelope: the canonical shape this system writes
    // is read directly, anything else through the strict JSON reader; both
    // give the same result for every input. Nothing when it is not an
    // envelope (the throwing form fails with a decoding error).
    static std::optional<CaptureSpoolEnvelope> tryReadEnvelope(std::span<const uint8_t> envelope);
    static CaptureSpoolEnvelope readEnvelope(std::span<const uint8_t> envelope);

private:
    bool openBox(std::span<const uint8_t> sealed, std::vector<uint8_t>& plaintext) const;

    const CaptureSpoolCrypto& crypto_;
    const CaptureSpoolQuietOpening* quietOpening_;
    const CaptureSpoolKeyedSealing* keyedSealing_;
    std::span<const uint8_t> key_;
};

}  // namespace CaptureClientCore
