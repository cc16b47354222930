/*
 * Writes and reads the 4-byte length in front of each frame's payload. Both directions apply the
 * same limit and walk the bytes from least to most significant, so a header reads back correctly
 * only in the byte order it was written in.
 */
#include "CaptureClientCore/bridge/MeetingObserverFrameCodec.h"

#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"

namespace CaptureClientCore {

using Case = MeetingObserverBridgeError::Case;

MeetingObserverFrameCodec::Header MeetingObserverFrameCodec::header(int64_t length,
                                                                    MeetingObserverFrameByteOrder byteOrder) {
    // Read as unsigned, a negative length is enormous and fails the limit.
    const auto unsignedLength = static_cast<uint64_t>(length);
    if (unsignedLength > static_cast<uint64_t>(maximumPayloadBytes)) {
        throw MeetingObserverBridgeError(Case::invalidFrame);
    }
    // The limit has been checked, so narrowing to 32 bits loses nothing.
    const auto value = static_cast<uint32_t>(unsignedLength);
    Header bytes{};
    for (int i = 0; i < 4; ++i) {
        // Byte i holds bits 8*i to 8*i+7. A length of 300 (0x012C) becomes 2C 01 00 00 in
        // little-endian order and 00 00 01 2C in big-endian order.
        const auto byte = static_cast<uint8_t>((value >> (8 * i)) & 0xFFu);
        if (byteOrder == MeetingObserverFrameByteOrder::littleEndian) {
            bytes[static_cast<size_t>(i)] = byte;
        } else {
            bytes[static_cast<size_t>(3 - i)] = byte;
        }
    }
    return bytes;
}

int64_t MeetingObserverFrameCodec::payloadLength(std::span<const uint8_t> header,
                                                 MeetingObserverFrameByteOrder byteOrder) {
    if (header.size() != 4) throw MeetingObserverBridgeError(Case::invalidFrame);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = byteOrder == MeetingObserverFrameByteOrder::littleEndian
                                  ? header[static_cast<size_t>(i)]
                                  : header[static_cast<size_t>(3 - i)];
        // byte is a uint32_t, so the shift by 24 cannot run into a sign bit. A length of 0 is
        // accepted.
        value |= byte << (8 * i);
    }
    if (value > static_cast<uint64_t>(maximumPayloadBytes)) throw MeetingObserverBridgeError(Case::invalidFrame);
    return static_cast<int64_t>(value);
}

}  // namespace CaptureClientCore
