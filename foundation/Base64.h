#pragma once

// Base64 (RFC 4648).
//
// Standard: alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks.
// Decoding is strict: no whitespace or other characters, length a multiple
// of 4, exactly the padding the length needs, and the unused low bits of
// the last character zero, so every byte string has exactly one accepted
// text.
//
// URL-safe: alphabet with - and _ instead of + and /; encoding writes no
// padding; decoding accepts unpadded text and correctly padded text, with
// the same strictness otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CaptureFoundation::base64 {

using Bytes = std::vector<uint8_t>;

// Characters of the padded standard encoding of `byteCount` bytes.
constexpr size_t encodedLength(size_t byteCount) { return (byteCount + 2) / 3 * 4; }
// Characters of the unpadded URL-safe encoding of `byteCount` bytes.
constexpr size_t urlEncodedLength(size_t byteCount) { return byteCount / 3 * 4 + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1); }

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
// Appends the encoding to `out` (one allocation at most; for building
// messages without temporaries).
void appendEncoded(std::string& out, std::span<const uint8_t> bytes);

// Whole blocks go through SSSE3 where the processor has it.
std::optional<Bytes> decode(std::string_view text);
// The same decoding one group at a time: what the vector path must match.
std::optional<Bytes> scalarDecode(std::string_view text);
// decode() into the front of `buffer`, which grows when it is too short and
// never shrinks (a buffer reused for many texts is allocated once);
// answers the number of bytes decoded. What a refused text leaves in the
// buffer is unspecified.
std::optional<size_t> decodeInto(std::string_view text, Bytes& buffer);
std::optional<std::string> decodeToString(std::string_view text);

std::string urlEncode(std::span<const uint8_t> bytes);
std::string urlEncode(std::string_view bytes);
std::optional<Bytes> urlDecode(std::string_view text);

}  // namespace CaptureFoundation::base64
