#pragma once

// Frames of the meeting-observer bridge: a 4-byte unsigned payload length
// followed by that many bytes of UTF-8 JSON. The browser's native-messaging
// channel uses the little-endian length, the desktop app's socket the
// big-endian one.

#include <array>
#include <cstdint>
#include <span>

namespace CaptureClientCore {

enum class MeetingObserverFrameByteOrder {
    littleEndian,
    bigEndian,
};

struct MeetingObserverFrameCodec {
    MeetingObserverFrameCodec() = delete;

    // The largest payload length a header may carry (65536 itself is allowed).
    static constexpr int64_t maximumPayloadBytes = 65536;

    using Header = std::array<uint8_t, 4>;

    // The length as an unsigned 32-bit number in the byte order. Throws
    // MeetingObserverBridgeError(invalidFrame) when the length, read as an
    // unsigned number, exceeds 65536 (a negative length fails too).
    static Header header(int64_t length, MeetingObserverFrameByteOrder byteOrder);

    // The length a header announces. Throws invalidFrame when the header is
    // not exactly 4 bytes or the value exceeds 65536.
    static int64_t payloadLength(std::span<const uint8_t> header, MeetingObserverFrameByteOrder byteOrder);
};

}  // namespace CaptureClientCore
