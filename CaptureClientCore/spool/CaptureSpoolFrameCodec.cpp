/*
 * Builds and reads the encrypted frames of the spool. On the way out an operation becomes JSON
 * text, the text is sealed, the box goes as base64 into a small JSON envelope, and a header is put
 * in front; reading undoes these steps in reverse. A Writer carries buffers and an optional keyed
 * sealer from frame to frame, while the codec only refers to the cipher and the key. Decoding a
 * frame throws on bad data, whereas openFrame() answers false. Both try the fixed envelope layout
 * first and fall back to the JSON reader.
 */
#include "CaptureClientCore/spool/CaptureSpoolFrameCodec.h"

#include <cstring>
#include <string_view>

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureSpoolJsonReader.h"
#include "CaptureClientCore/spool/CaptureSpoolOperationWriter.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
namespace base64 = CaptureFoundation::base64;

namespace {

// The writer and the direct reader share these pieces, so a changed byte alters both what is
// written and what is recognized. With a one-digit version they add up to 11 + 1 + 15 + 2 = 29
// bytes.
constexpr std::string_view kEnvelopeHead = "{\"version\":";
constexpr std::string_view kEnvelopeMiddle = ",\"ciphertext\":\"";
constexpr std::string_view kEnvelopeTail = "\"}";
// {"version":1,"ciphertext":""}: the envelope without its base64 text.
constexpr size_t kEnvelopeOverhead = kEnvelopeHead.size() + 1 + kEnvelopeMiddle.size() + kEnvelopeTail.size();

std::string_view asText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each byte is widened before its shift, because a first byte of 0x80 or more would otherwise
// reach the sign bit of an int. The bytes 00 00 01 02 give 258. Callers must have checked that
// four bytes are there.
uint32_t readBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeBigEndian32(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

// The canonical envelope: exactly {"version":<integer>,"ciphertext":"<text>"}
// with an integer in plain JSON form and a text without quotes or escapes.
// Such a text needs no unescaping, so its JSON value is its bytes.
enum class Canonical { no, envelope, invalid };

// The version and the base64 text of a canonical envelope's shape; no
// when the text has another shape.
Canonical readCanonicalShape(std::string_view text, int64_t& versionOut, std::string_view& bodyOut) {
    if (!text.starts_with(kEnvelopeHead) || !text.ends_with(kEnvelopeTail)) return Canonical::no;
    size_t at = kEnvelopeHead.size();
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    const size_t digitsStart = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    const size_t digits = at - digitsStart;
    // At most 18 digits keep the value below 10^18, so the loop below cannot overflow an int64_t;
    // longer numbers are left to the JSON reader. So is a leading zero, as in 01, which is not
    // valid JSON.
    if (digits == 0 || digits > 18 || (digits > 1 && text[digitsStart] == '0')) return Canonical::no;
    int64_t version = 0;
    for (size_t i = digitsStart; i < at; ++i) version = version * 10 + (text[i] - '0');
    if (negative) version = -version;
    if (text.substr(at, kEnvelopeMiddle.size()) != kEnvelopeMiddle) return Canonical::no;
    at += kEnvelopeMiddle.size();
    const size_t end = text.size() - kEnvelopeTail.size();
    // Head, middle and tail can each match while sharing a quote. In {"version":1,"ciphertext":"}
    // the middle ends at 27 but the tail begins at 26, so there is no closed string and the length
    // below would wrap.
    if (at > end) return Canonical::no;
    // The outputs are set only after every check has passed. The body is a view into the caller's
    // text and lives no longer than it.
    versionOut = version;
    bodyOut = text.substr(at, end - at);
    return Canonical::envelope;
}

// Text that decodes as base64 holds no quote or escape, so the JSON string
// is its bytes. Text that does not is refused by the general path too,
// unless a quote or an escape makes it other JSON.
Canonical undecodedBody(std::string_view body) {
    // A further key after the ciphertext still fits the head and tail:
    // {"version":1,"ciphertext":"AA==","note":"x"} yields a body with quotes in it. An escaped
    // slash would leave a backslash. Both may be valid envelopes, so the JSON reader must decide.
    const bool otherJson = std::memchr(body.data(), '"', body.size()) != nullptr ||
                           std::memchr(body.data(), '\\', body.size()) != nullptr;
    return otherJson ? Canonical::no : Canonical::invalid;
}

// The answer no means that the JSON reader should try; invalid is final. The output is changed
// only when the answer is envelope.
Canonical readCanonicalEnvelope(std::string_view text, CaptureSpoolEnvelope& out) {
    int64_t version = 0;
    std::string_view body;
    if (readCanonicalShape(text, version, body) == Canonical::no) return Canonical::no;
    auto ciphertext = base64::decode(body);
    if (!ciphertext) return undecodedBody(body);
    out = CaptureSpoolEnvelope{version, std::move(*ciphertext)};
    return Canonical::envelope;
}

// The envelope of a JSON value, by the rules of CaptureSpoolEnvelope::fromJson
// (an integer "version", a base64 "ciphertext", other keys ignored), without
// exceptions.
std::optional<CaptureSpoolEnvelope> envelopeOfValue(const JsonValue& value) {
    if (!value.is_object()) return std::nullopt;
    const auto version = value.find("version");
    const auto ciphertext = value.find("ciphertext");
    if (version == value.end() || ciphertext == value.end() || !ciphertext->is_string()) return std::nullopt;
    CaptureSpoolEnvelope envelope;
    // Unsigned numbers also count as integers in this JSON type, so they are taken first: a value
    // above INT64_MAX is refused here, where the signed branch would turn it negative. A version
    // of 1.0 is a float and ends in the last branch.
    if (version->is_number_unsigned()) {
        const auto number = version->get_ref<const JsonValue::number_unsigned_t&>();
        if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        envelope.version = static_cast<int64_t>(number);
    } else if (version->is_number_integer()) {
        envelope.version = version->get_ref<const JsonValue::number_integer_t&>();
    } else {
        return std::nullopt;
    }
    auto box = base64::decode(ciphertext->get_ref<const std::string&>());
    if (!box) return std::nullopt;
    envelope.ciphertext = std::move(*box);
    return envelope;
}

// The largest decoded box a thread keeps its buffer for.
constexpr size_t kKeptBoxBytes = size_t{1} << 20;

// The shortest text that can hold both keys of an envelope:
// {"version":0,"ciphertext":""}.
constexpr size_t kShortestEnvelope = kEnvelopeOverhead;

}  // namespace

// The casts look up the cipher's optional abilities once. A null pointer later selects plain
// seal() or open().
CaptureSpoolFrameCodec::CaptureSpoolFrameCodec(const CaptureSpoolCrypto& crypto, std::span<const uint8_t> key)
    : crypto_(crypto),
      quietOpening_(dynamic_cast<const CaptureSpoolQuietOpening*>(&crypto)),
      keyedSealing_(dynamic_cast<const CaptureSpoolKeyedSealing*>(&crypto)),
      key_(key) {}

bool CaptureSpoolFrameCodec::hasFrameMagic(std::span<const uint8_t> bytes, int64_t offset) {
    // The order matters: the sign is tested before the cast to unsigned, and the offset is known
    // to be within the data before it is subtracted from the size, which could wrap otherwise.
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size() || bytes.size() - offset < frameMagic.size()) {
        return false;
    }
    uint32_t found;
    uint32_t magic;
    static_assert(frameMagic.size() == sizeof found);
    // Copying into integers compares the four bytes at once without needing alignment. Byte order
    // plays no part, since both sides are loaded alike.
    std::memcpy(&found, bytes.data() + offset, sizeof found);
    std::memcpy(&magic, frameMagic.data(), sizeof magic);
    return found == magic;
}

// A hit is only a candidate: K, L, S and 2 are also base64 characters, so the magic can turn up
// inside an envelope. The search includes its starting offset, so going on after a hit takes a
// larger one.
std::optional<int64_t> CaptureSpoolFrameCodec::nextFrameMagic(std::span<const uint8_t> bytes, int64_t after) {
    if (after < 0) after = 0;
    if (static_cast<uint64_t>(after) >= bytes.size() || bytes.size() - after < frameMagic.size()) return std::nullopt;
    const void* found = ::memmem(bytes.data() + after, bytes.size() - after, frameMagic.data(), frameMagic.size());
    if (found == nullptr) return std::nullopt;
    return static_cast<const uint8_t*>(found) - bytes.data();
}

std::string CaptureSpoolFrameCodec::operationText(const CaptureSpoolOperation& operation) {
    std::string text;
    CaptureSpoolOperationWriter::append(text, operation);
    return text;
}

bool CaptureSpoolFrameCodec::envelopeFitsInFrame(uint64_t envelopeBytes) {
    return envelopeBytes <= static_cast<uint64_t>(maximumEnvelopeBytes);
}

// Must agree with what Writer::appendFrameOfText() produces, and counts the box overhead of
// AESGCMCaptureSpoolCrypto whichever cipher the codec holds. A sealed box of 30 bytes becomes 40
// base64 characters, so its frame takes 8 + 29 + 40 = 77 bytes.
int64_t CaptureSpoolFrameCodec::frameLength(size_t plaintextBytes) {
    return static_cast<int64_t>(headerBytes + kEnvelopeOverhead +
                                base64::encodedLength(plaintextBytes + AESGCMCaptureSpoolCrypto::overheadBytes));
}

// Encodes the whole text just to count it; a caller that already has the text should pass its size
// instead.
int64_t CaptureSpoolFrameCodec::frameLength(const CaptureSpoolOperation& operation) {
    return frameLength(operationText(operation).size());
}

// ---- writer ---------------------------------------------------------------------

CaptureSpoolFrameCodec::Writer::Writer(const CaptureSpoolFrameCodec& codec) : codec_(codec) {}

// Defined here because the header only forward-declares CaptureSpoolKeyedSealer, and the
// unique_ptr needs the full type to delete it.
CaptureSpoolFrameCodec::Writer::~Writer() = default;

// Leaves the box in sealed_, where appendFrameOfText() picks it up before the next seal replaces
// it.
void CaptureSpoolFrameCodec::Writer::seal(std::string_view text) {
    const std::span<const uint8_t> plaintext(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    try {
        if (codec_.keyedSealing_ != nullptr) {
            // Created on the first frame and inside the try, so a failed setup is reported like a
            // failed seal. The pointer then stays empty and the next frame tries again.
            if (!sealer_) sealer_ = codec_.keyedSealing_->keyedSealer(codec_.key_);
            sealer_->sealInto(plaintext, sealed_);
        } else {
            sealed_ = codec_.crypto_.seal(plaintext, codec_.key_);
        }
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
}

void CaptureSpoolFrameCodec::Writer::appendFrameOfText(std::vector<uint8_t>& out, std::string_view text) {
    seal(text);
    const size_t envelopeBytes = kEnvelopeOverhead + base64::encodedLength(sealed_.size());
    // Refuse an envelope the length field cannot express before building it.
    if (!envelopeFitsInFrame(envelopeBytes)) throw CaptureSpoolError::capacityExceeded();
    // The canonical envelope, written directly: the bytes the JSON writer
    // gives for {"version":1,"ciphertext":<base64>}, since base64 text needs
    // no escape, without copying the ciphertext through a JSON value.
    envelope_.clear();
    envelope_.reserve(envelopeBytes);
    envelope_.append(kEnvelopeHead);
    // The version must stay one character long, as kEnvelopeOverhead counts it; a longer one would
    // make frameLength() and the check above too small.
    envelope_.push_back('1');
    envelope_.append(kEnvelopeMiddle);
    base64::appendEncoded(envelope_, sealed_);
    envelope_.append(kEnvelopeTail);
    // Tests the real size this time, because the cast to 32 bits below would silently drop the
    // high bits of a larger one.
    if (!envelopeFitsInFrame(envelope_.size())) throw CaptureSpoolError::capacityExceeded();
    // The output grows only after sealing and both size checks, so a failure in those leaves the
    // frames already in it untouched. The pointer is taken after the resize, which may move the
    // buffer.
    const size_t start = out.size();
    out.resize(start + headerBytes + envelope_.size());
    uint8_t* p = out.data() + start;
    std::memcpy(p, frameMagic.data(), frameMagic.size());
    writeBigEndian32(p + 4, static_cast<uint32_t>(envelope_.size()));
    std::memcpy(p + headerBytes, envelope_.data(), envelope_.size());
    // Has to come last: the text may be a view of text_, which this call can free.
    releaseLargeBuffers();
}

// Clearing would keep the memory, so a large buffer is swapped with an empty temporary that frees
// it. Capacity is tested rather than size, since that is what the writer would go on holding.
void CaptureSpoolFrameCodec::Writer::releaseLargeBuffers() {
    if (text_.capacity() > keptBufferBytes) std::string().swap(text_);
    if (sealed_.capacity() > keptBufferBytes) std::vector<uint8_t>().swap(sealed_);
    if (envelope_.capacity() > keptBufferBytes) std::string().swap(envelope_);
}

template <class Write>
void CaptureSpoolFrameCodec::Writer::appendFrameWritten(std::vector<uint8_t>& out, Write&& write) {
    // The callbacks append, so without this the previous frame's JSON, or the part left by a
    // callback that threw, would be sealed in front of the new text.
    text_.clear();
    try {
        write(text_);
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
    // Stays outside the try because seal() already maps its own failures.
    appendFrameOfText(out, text_);
}

void CaptureSpoolFrameCodec::Writer::appendFrame(std::vector<uint8_t>& out, const CaptureSpoolOperation& operation) {
    appendFrameWritten(out, [&](std::string& text) { CaptureSpoolOperationWriter::append(text, operation); });
}

void CaptureSpoolFrameCodec::Writer::appendCheckpointFrame(std::vector<uint8_t>& out, const CaptureSpoolRecord& record,
                                                           bool mixed) {
    appendFrameWritten(out,
                       [&](std::string& text) { CaptureSpoolOperationWriter::appendCheckpoint(text, record, mixed); });
}

void CaptureSpoolFrameCodec::Writer::appendAppendFrame(std::vector<uint8_t>& out, const CaptureSpoolRecord& record) {
    appendFrameWritten(out, [&](std::string& text) { CaptureSpoolOperationWriter::appendAppend(text, record); });
}

void CaptureSpoolFrameCodec::Writer::appendAcknowledgementFrame(std::vector<uint8_t>& out,
                                                                const CaptureSpoolAcknowledgement& acknowledgement) {
    appendFrameWritten(
        out, [&](std::string& text) { CaptureSpoolOperationWriter::appendAcknowledgement(text, acknowledgement); });
}

// ---- one-off frames --------------------------------------------------------------

void CaptureSpoolFrameCodec::appendFrameOfText(std::vector<uint8_t>& out, std::string_view text) const {
    Writer(*this).appendFrameOfText(out, text);
}

void CaptureSpoolFrameCodec::appendFrame(std::vector<uint8_t>& out, const CaptureSpoolOperation& operation) const {
    Writer(*this).appendFrame(out, operation);
}

std::vector<uint8_t> CaptureSpoolFrameCodec::encodeFrame(const CaptureSpoolOperation& operation) const {
    std::vector<uint8_t> out;
    appendFrame(out, operation);
    return out;
}

std::vector<uint8_t> CaptureSpoolFrameCodec::encodeFrames(std::span<const CaptureSpoolOperation> operations) const {
    std::vector<uint8_t> out;
    // One writer for the whole list lets a keyed sealer and the buffers serve every frame. If an
    // operation fails, the local output is dropped with it, so the caller gets all the frames or
    // none.
    Writer writer(*this);
    for (const auto& operation : operations) writer.appendFrame(out, operation);
    return out;
}

std::optional<CaptureSpoolEnvelope> CaptureSpoolFrameCodec::tryReadEnvelope(std::span<const uint8_t> envelope) {
    const std::string_view text = asText(envelope);
    CaptureSpoolEnvelope canonical;
    switch (readCanonicalEnvelope(text, canonical)) {
        case Canonical::envelope: return canonical;
        case Canonical::invalid: return std::nullopt;
        case Canonical::no: break;
    }
    if (text.size() < kShortestEnvelope) return std::nullopt;
    // Reached by envelopes with other spacing, key order, extra keys or escapes, such as
    // {"ciphertext":"AA==","version":1}.
    const std::optional<JsonValue> value = CaptureSpoolJsonReader::read(text);
    if (!value) return std::nullopt;
    return envelopeOfValue(*value);
}

CaptureSpoolEnvelope CaptureSpoolFrameCodec::readEnvelope(std::span<const uint8_t> envelope) {
    auto read = tryReadEnvelope(envelope);
    if (!read) json::throwDataCorrupted("envelope: not an object with an integer version and a base64 ciphertext");
    return std::move(*read);
}

CaptureSpoolOperation CaptureSpoolFrameCodec::decodeOperation(std::span<const uint8_t> plaintext) {
    const std::optional<JsonValue> value = CaptureSpoolJsonReader::read(asText(plaintext));
    if (!value) json::throwDataCorrupted("operation: invalid JSON");
    return CaptureSpoolOperation::fromJson(*value);
}

// The throwing route behind both decode methods: a failure to parse, open or decode passes through
// unchanged.
CaptureSpoolOperation CaptureSpoolFrameCodec::decodeEnvelope(std::span<const uint8_t> envelope) const {
    const CaptureSpoolEnvelope parsed = readEnvelope(envelope);
    const std::vector<uint8_t> plaintext = crypto_.open(parsed.ciphertext, key_);
    return decodeOperation(plaintext);
}

bool CaptureSpoolFrameCodec::openBox(std::span<const uint8_t> sealed, std::vector<uint8_t>& plaintext) const {
    if (quietOpening_ != nullptr) return quietOpening_->tryOpenInto(sealed, key_, plaintext);
    try {
        plaintext = crypto_.open(sealed, key_);
        return true;
    } catch (...) {
        // Keeps the bytes of an earlier frame from being taken for the result of this one.
        plaintext.clear();
        return false;
    }
}

bool CaptureSpoolFrameCodec::openFrame(std::span<const uint8_t> bytes, int64_t offset,
                                       std::vector<uint8_t>& plaintext) const {
    const Header header = readHeader(bytes, offset);
    if (header.kind != HeaderKind::complete) return false;
    const auto begin = static_cast<size_t>(offset) + headerBytes;
    const std::span<const uint8_t> envelopeBytes = bytes.subspan(begin, static_cast<size_t>(header.next) - begin);
    // The canonical envelope (what the spool writes) is decoded into a
    // buffer each thread keeps, rather than a new one per frame.
    int64_t version = 0;
    // A view into the frame's own bytes, so the base64 text is not copied before it is decoded.
    std::string_view body;
    if (readCanonicalShape(asText(envelopeBytes), version, body) == Canonical::envelope) {
        // (A buffer grown past a usual frame by a large one is let go.)
        thread_local std::vector<uint8_t> box;
        if (const auto length = base64::decodeInto(body, box)) {
            // The box is cut to the decoded length, not to the buffer's size, which may be larger
            // after an earlier frame.
            const bool opened = openBox(std::span(box.data(), *length), plaintext);
            // The result is stored first because the span given to openBox() points into this
            // buffer, which may be freed here.
            if (box.size() > kKeptBoxBytes) std::vector<uint8_t>().swap(box);
            return opened;
        }
        // A failed base64 decoding is final only for a body without quotes or backslashes;
        // otherwise the same bytes go through the JSON reader below.
        if (undecodedBody(body) == Canonical::invalid) return false;
    }
    const std::optional<CaptureSpoolEnvelope> envelope = tryReadEnvelope(envelopeBytes);
    return envelope && openBox(envelope->ciphertext, plaintext);
}

CaptureSpoolFrameCodec::Header CaptureSpoolFrameCodec::readHeader(std::span<const uint8_t> bytes, int64_t offset) {
    // An offset exactly at the end also counts as truncated, so a caller walking the frames must
    // recognize the normal end of the data before calling.
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size() || bytes.size() - offset < headerBytes) {
        return {HeaderKind::truncated, 0};
    }
    if (!hasFrameMagic(bytes, offset)) return {HeaderKind::noMagic, 0};
    const uint32_t length = readBigEndian32(bytes.data() + offset + 4);
    if (length == 0) return {HeaderKind::emptyEnvelope, 0};
    // Compares with what remains after the header. In 100 bytes with a frame at 20, that is 72: a
    // length of 72 is complete and gives 100 as the next offset, while 73 is past the end.
    if (static_cast<uint64_t>(length) > bytes.size() - offset - headerBytes) return {HeaderKind::pastEnd, 0};
    return {HeaderKind::complete, offset + static_cast<int64_t>(headerBytes) + length};
}

CaptureSpoolFrameCodec::Decoded CaptureSpoolFrameCodec::decodeVersion2Frame(std::span<const uint8_t> bytes,
                                                                            int64_t offset) const {
    const Header header = readHeader(bytes, offset);
    // All four incomplete kinds become the same error here; a caller that must tell them apart
    // uses readHeader().
    if (header.kind != HeaderKind::complete) throw CaptureSpoolError::corrupt();
    const auto begin = static_cast<size_t>(offset) + headerBytes;
    return {decodeEnvelope(bytes.subspan(begin, static_cast<size_t>(header.next) - begin)), header.next};
}

CaptureSpoolFrameCodec::Decoded CaptureSpoolFrameCodec::decodeLegacyFrame(std::span<const uint8_t> bytes,
                                                                          int64_t offset) const {
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size() || bytes.size() - offset < 4) {
        throw CaptureSpoolError::corrupt();
    }
    const uint32_t length = readBigEndian32(bytes.data() + offset);
    // With no magic to check, the length is the only test of the position. A version-2 frame read
    // this way would have KLS2 taken as the length 1263293234, which is corrupt in any smaller
    // file.
    if (length == 0 || static_cast<uint64_t>(length) > bytes.size() - offset - 4) throw CaptureSpoolError::corrupt();
    const auto begin = static_cast<size_t>(offset) + 4;
    // The next offset counts from the envelope's start: a frame at 0 with a length of 50 ends at
    // 54.
    return {decodeEnvelope(bytes.subspan(begin, length)), static_cast<int64_t>(begin + length)};
}

}  // namespace CaptureClientCore
