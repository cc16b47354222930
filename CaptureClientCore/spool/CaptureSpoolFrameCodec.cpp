#include "CaptureClientCore/spool/CaptureSpoolFrameCodec.h"

#include <cstring>
#include <string_view>

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "foundation/Base64.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
namespace base64 = CaptureFoundation::base64;

namespace {

constexpr std::string_view kEnvelopeHead = "{\"version\":";
constexpr std::string_view kEnvelopeMiddle = ",\"ciphertext\":\"";
constexpr std::string_view kEnvelopeTail = "\"}";
// {"version":1,"ciphertext":""}: the envelope without its base64 text.
constexpr size_t kEnvelopeOverhead = kEnvelopeHead.size() + 1 + kEnvelopeMiddle.size() + kEnvelopeTail.size();

const json::EncodeOptions kCompact{.escapeSlash = false, .sortedKeys = false};

std::string_view asText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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
// with an integer in plain JSON form and a text of base64 characters only.
// Such a text needs no unescaping, so its JSON value is its bytes.
std::optional<CaptureSpoolEnvelope> readCanonicalEnvelope(std::string_view text) {
    if (!text.starts_with(kEnvelopeHead) || !text.ends_with(kEnvelopeTail)) return std::nullopt;
    size_t at = kEnvelopeHead.size();
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    const size_t digitsStart = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    const size_t digits = at - digitsStart;
    if (digits == 0 || digits > 18 || (digits > 1 && text[digitsStart] == '0')) return std::nullopt;
    int64_t version = 0;
    for (size_t i = digitsStart; i < at; ++i) version = version * 10 + (text[i] - '0');
    if (negative) version = -version;
    if (text.substr(at, kEnvelopeMiddle.size()) != kEnvelopeMiddle) return std::nullopt;
    at += kEnvelopeMiddle.size();
    const size_t end = text.size() - kEnvelopeTail.size();
    if (at > end) return std::nullopt;
    const std::string_view body = text.substr(at, end - at);
    // Without a quote or an escape the JSON string is its bytes; anything
    // else a JSON string may hold (spaces, controls, other text) is refused
    // by the strict base64 decoding just as by the general path.
    if (std::memchr(body.data(), '"', body.size()) != nullptr || std::memchr(body.data(), '\\', body.size()) != nullptr) {
        return std::nullopt;
    }
    auto ciphertext = base64::decode(body);
    if (!ciphertext) json::throwDataCorrupted("ciphertext: not valid base64");
    return CaptureSpoolEnvelope{version, std::move(*ciphertext)};
}

}  // namespace

CaptureSpoolFrameCodec::CaptureSpoolFrameCodec(const CaptureSpoolCrypto& crypto, std::span<const uint8_t> key,
                                               int64_t maxBytes)
    : crypto_(crypto), key_(key), maxBytes_(maxBytes) {}

bool CaptureSpoolFrameCodec::hasFrameMagic(std::span<const uint8_t> bytes, int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size() || bytes.size() - offset < frameMagic.size()) {
        return false;
    }
    return std::memcmp(bytes.data() + offset, frameMagic.data(), frameMagic.size()) == 0;
}

std::optional<int64_t> CaptureSpoolFrameCodec::nextFrameMagic(std::span<const uint8_t> bytes, int64_t after) {
    if (after < 0) after = 0;
    if (static_cast<uint64_t>(after) >= bytes.size() || bytes.size() - after < frameMagic.size()) return std::nullopt;
    const void* found = ::memmem(bytes.data() + after, bytes.size() - after, frameMagic.data(), frameMagic.size());
    if (found == nullptr) return std::nullopt;
    return static_cast<const uint8_t*>(found) - bytes.data();
}

std::string CaptureSpoolFrameCodec::operationText(const CaptureSpoolOperation& operation) {
    return json::encode(operation.toJson(), kCompact);
}

bool CaptureSpoolFrameCodec::envelopeFitsInFrame(uint64_t envelopeBytes) {
    return envelopeBytes <= static_cast<uint64_t>(maximumEnvelopeBytes);
}

int64_t CaptureSpoolFrameCodec::frameLength(size_t plaintextBytes) {
    return static_cast<int64_t>(headerBytes + kEnvelopeOverhead +
                                base64::encodedLength(plaintextBytes + AESGCMCaptureSpoolCrypto::overheadBytes));
}

int64_t CaptureSpoolFrameCodec::frameLength(const CaptureSpoolOperation& operation) {
    return frameLength(operationText(operation).size());
}

void CaptureSpoolFrameCodec::appendFrameOfText(std::vector<uint8_t>& out, std::string_view text) const {
    std::vector<uint8_t> sealed;
    try {
        sealed = crypto_.seal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              key_);
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
    // Refuse an envelope the length field cannot express before building it.
    if (!envelopeFitsInFrame(kEnvelopeOverhead + base64::encodedLength(sealed.size()))) {
        throw CaptureSpoolError::capacityExceeded();
    }
    CaptureSpoolEnvelope envelope{1, std::move(sealed)};
    std::string envelopeText;
    try {
        envelopeText = json::encode(envelope.toJson(), kCompact);
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
    if (!envelopeFitsInFrame(envelopeText.size())) throw CaptureSpoolError::capacityExceeded();
    const size_t start = out.size();
    out.resize(start + headerBytes + envelopeText.size());
    uint8_t* p = out.data() + start;
    std::memcpy(p, frameMagic.data(), frameMagic.size());
    writeBigEndian32(p + 4, static_cast<uint32_t>(envelopeText.size()));
    std::memcpy(p + headerBytes, envelopeText.data(), envelopeText.size());
}

void CaptureSpoolFrameCodec::appendFrame(std::vector<uint8_t>& out, const CaptureSpoolOperation& operation) const {
    std::string text;
    try {
        text = operationText(operation);
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
    appendFrameOfText(out, text);
}

std::vector<uint8_t> CaptureSpoolFrameCodec::encodeFrame(const CaptureSpoolOperation& operation) const {
    std::vector<uint8_t> out;
    appendFrame(out, operation);
    return out;
}

std::vector<uint8_t> CaptureSpoolFrameCodec::encodeFrames(std::span<const CaptureSpoolOperation> operations) const {
    std::vector<uint8_t> out;
    for (const auto& operation : operations) appendFrame(out, operation);
    return out;
}

CaptureSpoolEnvelope CaptureSpoolFrameCodec::readEnvelope(std::span<const uint8_t> envelope) {
    const std::string_view text = asText(envelope);
    if (auto canonical = readCanonicalEnvelope(text)) return std::move(*canonical);
    return CaptureSpoolEnvelope::fromJson(json::parse(text));
}

CaptureSpoolOperation CaptureSpoolFrameCodec::decodeEnvelope(std::span<const uint8_t> envelope) const {
    const CaptureSpoolEnvelope parsed = readEnvelope(envelope);
    const std::vector<uint8_t> plaintext = crypto_.open(parsed.ciphertext, key_);
    return CaptureSpoolOperation::fromJson(json::parse(asText(plaintext)));
}

CaptureSpoolFrameCodec::Decoded CaptureSpoolFrameCodec::decodeBody(std::span<const uint8_t> bytes,
                                                                   int64_t bodyOffset, uint32_t length) const {
    // The length is checked against what remains and against the size
    // limit before a byte of the envelope is parsed.
    if (length == 0 || static_cast<uint64_t>(length) > bytes.size() - bodyOffset ||
        static_cast<int64_t>(length) > maxBytes_) {
        throw CaptureSpoolError::corrupt();
    }
    Decoded decoded{decodeEnvelope(bytes.subspan(bodyOffset, length)), bodyOffset + length};
    return decoded;
}

CaptureSpoolFrameCodec::Decoded CaptureSpoolFrameCodec::decodeVersion2Frame(std::span<const uint8_t> bytes,
                                                                            int64_t offset) const {
    if (!hasFrameMagic(bytes, offset)) throw CaptureSpoolError::corrupt();
    if (bytes.size() - offset < headerBytes) throw CaptureSpoolError::corrupt();
    return decodeBody(bytes, offset + headerBytes, readBigEndian32(bytes.data() + offset + 4));
}

CaptureSpoolFrameCodec::Decoded CaptureSpoolFrameCodec::decodeLegacyFrame(std::span<const uint8_t> bytes,
                                                                          int64_t offset) const {
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size() || bytes.size() - offset < 4) {
        throw CaptureSpoolError::corrupt();
    }
    return decodeBody(bytes, offset + 4, readBigEndian32(bytes.data() + offset));
}

}  // namespace CaptureClientCore
