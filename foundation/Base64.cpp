#include "foundation/Base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace CaptureFoundation::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char* alphabet) {
    DecodeTable table{};
    for (auto& entry : table) entry = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr DecodeTable kStandardDecode = makeDecodeTable(kStandard);
constexpr DecodeTable kUrlSafeDecode = makeDecodeTable(kUrlSafe);

// Two output characters for each 12-bit value: halves the table lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable makePairTable(const char* alphabet) {
    PairTable table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
    return table;
}

constexpr PairTable kStandardPairs = makePairTable(kStandard);
constexpr PairTable kUrlSafePairs = makePairTable(kUrlSafe);

#if defined(__x86_64__)
// Twelve input bytes to sixteen characters per step with SSSE3 byte
// shuffles (W. Mula's method): spread each 3-byte group over a 32-bit
// lane, move the four 6-bit indices into the four bytes with multiplies,
// then turn indices into characters by adding a per-range offset.
// Returns the number of input bytes consumed (a multiple of 12, always
// leaving at least 4 bytes unread past the last 16-byte load).
__attribute__((target("ssse3"))) size_t encodeBlocksSsse3(char* out, const uint8_t* in, size_t size, bool urlSafe) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // Offset per range: index 0-25 -> 'A', 26-51 -> 'a', 52-61 -> '0', 62, 63.
    const __m128i offsets = urlSafe ? _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                    '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62,
                                                    '_' - 63, 'A', 0, 0)
                                    : _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                    '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                                    '/' - 63, 'A', 0, 0);
    size_t i = 0;
    for (; i + 16 <= size; i += 12) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        v = _mm_shuffle_epi8(v, spread);
        const __m128i t0 = _mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00));
        const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
        const __m128i t2 = _mm_and_si128(v, _mm_set1_epi32(0x003F03F0));
        const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
        const __m128i indices = _mm_or_si128(t1, t3);
        // Range number: 0 for 26-51, 1-10 for 52-61, 11 for 62, 12 for 63, 13 for 0-25.
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
        out += 16;
    }
    return i;
}

bool hasSsse3() {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}
#endif

// Writes the encoding of `size` bytes at `out`, which has room for it.
// (__restrict: the output never overlaps the input or the tables, so the
// compiler need not reload them after every store.)
void encodeInto(char* __restrict out, const uint8_t* __restrict in, size_t size, const char* __restrict alphabet,
                const PairTable& pairs, bool pad) {
    size_t i = 0;
#if defined(__x86_64__)
    if (size >= 16 && hasSsse3()) {
        i = encodeBlocksSsse3(out, in, size, alphabet == kUrlSafe);
        out += i / 3 * 4;
    }
#endif
    // Six bytes at a time through one 8-byte load (the two extra bytes are
    // read, not used; the loop stops 8 bytes before the end).
    for (; i + 8 <= size; i += 6) {
        uint64_t word;
        std::memcpy(&word, in + i, sizeof word);
        word = __builtin_bswap64(word);  // first byte most significant
        const auto& a = pairs[(word >> 52) & 0xFFF];
        const auto& b = pairs[(word >> 40) & 0xFFF];
        const auto& c = pairs[(word >> 28) & 0xFFF];
        const auto& d = pairs[(word >> 16) & 0xFFF];
        char chunk[8] = {a[0], a[1], b[0], b[1], c[0], c[1], d[0], d[1]};
        std::memcpy(out, chunk, sizeof chunk);
        out += 8;
    }
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | uint32_t{in[i + 2]};
        const auto& high = pairs[group >> 12];
        const auto& low = pairs[group & 0xFFF];
        out[0] = high[0];
        out[1] = high[1];
        out[2] = low[0];
        out[3] = low[1];
        out += 4;
    }
    const size_t rest = size - i;
    if (rest == 1) {
        const uint32_t group = uint32_t{in[i]} << 16;
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        if (pad) {
            *out++ = '=';
            *out++ = '=';
        }
    } else if (rest == 2) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        *out++ = alphabet[(group >> 18) & 0x3F];
        *out++ = alphabet[(group >> 12) & 0x3F];
        *out++ = alphabet[(group >> 6) & 0x3F];
        if (pad) *out++ = '=';
    }
}

#if defined(__x86_64__)
// Sixteen characters of the standard alphabet to twelve bytes per step
// (the nibble-table method of W. Mula and D. Lemire): each character's
// high and low nibbles select two bit sets that share a bit only for
// characters outside the alphabet; a third table, chosen by the high
// nibble (and "/" apart), holds the offset that turns a character into its
// 6-bit value; two multiply-adds pack four values into three bytes.
// Returns the characters consumed (a multiple of 16), or `size` + 1 when
// a character outside the alphabet was met.
__attribute__((target("ssse3"))) size_t decodeBlocksSsse3(uint8_t* out, const unsigned char* in, size_t size) {
    const __m128i lowSets = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highSets = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10);
    const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i slash = _mm_set1_epi8(0x2F);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
        const __m128i low = _mm_and_si128(text, nibble);
        const __m128i invalid = _mm_and_si128(_mm_shuffle_epi8(lowSets, low), _mm_shuffle_epi8(highSets, high));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(invalid, _mm_setzero_si128())) != 0xFFFF) return size + 1;
        const __m128i roll = _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(text, slash), high));
        const __m128i values = _mm_add_epi8(text, roll);
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        const __m128i bytes = _mm_shuffle_epi8(groups, pack);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
        const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
        std::memcpy(out + 8, &last, sizeof last);
        out += 12;
    }
    return i;
}
#endif

// Decodes unpadded text (padding already removed by the caller). Refuses a
// length that no byte string encodes to (a remainder of 1 character), any
// character outside the alphabet and set bits below the last full byte.
// `vector`: whole blocks of the standard alphabet go through SSSE3 when the
// processor has it (the same answer, faster).
// The bytes that unpadded text of `characters` decodes to (a remainder of
// 1 character decodes to nothing).
constexpr size_t unpaddedDecodedLength(size_t characters) {
    const size_t rest = characters % 4;
    return characters / 4 * 3 + (rest <= 1 ? 0 : rest - 1);
}

// The decoding at `out`, which has room for unpaddedDecodedLength bytes.
bool decodeUnpaddedInto(std::string_view text, const DecodeTable& table, bool vector, uint8_t* __restrict out) {
    const size_t rest = text.size() % 4;
    if (rest == 1) return false;
    const unsigned char* __restrict in = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    const size_t full = text.size() - rest;
#if defined(__x86_64__)
    if (vector && full >= 16 && &table == &kStandardDecode && hasSsse3()) {
        i = decodeBlocksSsse3(out, in, full);
        if (i > full) return false;
        out += i / 4 * 3;
    }
#else
    static_cast<void>(vector);
#endif
    for (; i < full; i += 4) {
        const uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
        // kInvalid has the top bits set; alphabet values never do.
        if (((a | b | c | d) & 0xC0) != 0) return false;
        const uint32_t group = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | uint32_t{d};
        out[0] = static_cast<uint8_t>(group >> 16);
        out[1] = static_cast<uint8_t>(group >> 8);
        out[2] = static_cast<uint8_t>(group);
        out += 3;
    }
    if (rest >= 2) {
        const uint8_t a = table[in[i]], b = table[in[i + 1]];
        const uint8_t c = rest == 3 ? table[in[i + 2]] : 0;
        if (((a | b | c) & 0xC0) != 0) return false;
        const uint32_t group = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6);
        // The bits past the last whole byte must be zero (one text per value).
        const uint32_t unused = rest == 2 ? (group & 0xFFFF) : (group & 0xFF);
        if (unused != 0) return false;
        out[0] = static_cast<uint8_t>(group >> 16);
        if (rest == 3) out[1] = static_cast<uint8_t>(group >> 8);
    }
    return true;
}

std::optional<Bytes> decodeUnpadded(std::string_view text, const DecodeTable& table, bool vector) {
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes bytes(unpaddedDecodedLength(text.size()));
    if (!decodeUnpaddedInto(text, table, vector, bytes.data())) return std::nullopt;
    return bytes;
}

std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

void appendEncoded(std::string& out, std::span<const uint8_t> bytes) {
    const size_t start = out.size();
    out.resize(start + encodedLength(bytes.size()));
    encodeInto(out.data() + start, bytes.data(), bytes.size(), kStandard, kStandardPairs, true);
}

std::string encode(std::span<const uint8_t> bytes) {
    std::string out;
    appendEncoded(out, bytes);
    return out;
}

std::string encode(std::string_view bytes) { return encode(asBytes(bytes)); }

namespace {

// Padded standard text without its padding.
std::optional<std::string_view> standardBody(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=", only at the end.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') {
        if (padding == 0) return std::nullopt;
        ++padding;
    }
    return text.substr(0, text.size() - padding);
}

std::optional<Bytes> decodeStandard(std::string_view text, bool vector) {
    const auto body = standardBody(text);
    if (!body) return std::nullopt;
    return decodeUnpadded(*body, kStandardDecode, vector);
}

}  // namespace

std::optional<Bytes> decode(std::string_view text) { return decodeStandard(text, true); }

std::optional<Bytes> scalarDecode(std::string_view text) { return decodeStandard(text, false); }

std::optional<size_t> decodeInto(std::string_view text, Bytes& buffer) {
    const auto body = standardBody(text);
    if (!body || body->size() % 4 == 1) return std::nullopt;
    const size_t length = unpaddedDecodedLength(body->size());
    if (buffer.size() < length) buffer.resize(length);
    if (!decodeUnpaddedInto(*body, kStandardDecode, true, buffer.data())) return std::nullopt;
    return length;
}

std::optional<std::string> decodeToString(std::string_view text) {
    auto bytes = decode(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string urlEncode(std::span<const uint8_t> bytes) {
    std::string out(urlEncodedLength(bytes.size()), '\0');
    encodeInto(out.data(), bytes.data(), bytes.size(), kUrlSafe, kUrlSafePairs, false);
    return out;
}

std::string urlEncode(std::string_view bytes) { return urlEncode(asBytes(bytes)); }

std::optional<Bytes> urlDecode(std::string_view text) {
    if (!text.empty() && text.back() == '=') {
        // Padded: then it must be exactly the padding of a complete text.
        if (text.size() % 4 != 0) return std::nullopt;
        size_t padding = 1;
        if (text[text.size() - 2] == '=') padding = 2;
        const std::string_view body = text.substr(0, text.size() - padding);
        if (body.size() % 4 != 4 - padding) return std::nullopt;
        return decodeUnpadded(body, kUrlSafeDecode, false);
    }
    return decodeUnpadded(text, kUrlSafeDecode, false);
}

}  // namespace CaptureFoundation::base64
