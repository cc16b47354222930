/*
 * Checks the four-byte header that announces the payload length of a frame, in both byte orders,
 * and the errors raised for bad frames. Writing and reading are tested against the same limit of
 * 65536 bytes, so a length refused by one side is refused by the other. The last test pins the
 * names and codes that errors report.
 */
#include "CaptureClientCore/bridge/MeetingObserverFrameCodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"

namespace CaptureClientCore {
namespace {

using Order = MeetingObserverFrameByteOrder;
using Case = MeetingObserverBridgeError::Case;

struct HeaderCase {
    int64_t length;
    Order order;
    MeetingObserverFrameCodec::Header bytes;
};

// Each row is checked in both directions. 0x1234 becomes 34 12 00 00 in little-endian order and 00
// 00 12 34 in big-endian order; 65536 is the largest length allowed.
TEST(MeetingObserverFrameCodecTests, HeadersCarryTheLengthInTheNamedByteOrder) {
    const std::vector<HeaderCase> cases{
        {0, Order::littleEndian, {0, 0, 0, 0}},
        {0, Order::bigEndian, {0, 0, 0, 0}},
        {1, Order::littleEndian, {1, 0, 0, 0}},
        {1, Order::bigEndian, {0, 0, 0, 1}},
        {0x1234, Order::littleEndian, {0x34, 0x12, 0, 0}},
        {0x1234, Order::bigEndian, {0, 0, 0x12, 0x34}},
        {65536, Order::littleEndian, {0, 0, 1, 0}},
        {65536, Order::bigEndian, {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(MeetingObserverFrameCodec::header(c.length, c.order), c.bytes);
        EXPECT_EQ(MeetingObserverFrameCodec::payloadLength(c.bytes, c.order), c.length);
    }
}

TEST(MeetingObserverFrameCodecTests, LengthsAboveTheLimitOrNegativeAreInvalidFrames) {
    // 2^32 and the smallest int64_t have zeros in their low 32 bits, so narrowing before the range
    // check would turn them into a valid length of 0. The check must see the full 64-bit value.
    for (int64_t length : {int64_t{65537}, int64_t{-1}, int64_t{1} << 32, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max()}) {
        for (Order order : {Order::littleEndian, Order::bigEndian}) {
            SCOPED_TRACE(length);
            try {
                MeetingObserverFrameCodec::header(length, order);
                // Reached only when header did not throw; without it a missing error would pass
                // unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const MeetingObserverBridgeError& error) {
                EXPECT_EQ(error.errorCase(), Case::invalidFrame);
            }
        }
    }
}

struct DecodeFailure {
    std::vector<uint8_t> bytes;
    Order order;
};

// A header must have exactly four bytes; shorter and longer ones are refused, not padded or cut.
// The bytes 00 00 00 80 in little-endian order mean 2147483648, which a signed 32-bit reading
// would turn negative and let slip under the upper limit.
TEST(MeetingObserverFrameCodecTests, HeadersOfWrongSizeOrAnnouncingTooMuchAreRefused) {
    const std::vector<DecodeFailure> cases{
        {{}, Order::littleEndian},
        {{1, 0, 0}, Order::littleEndian},
        {{0, 0, 0, 1, 0}, Order::bigEndian},
        {{1, 0, 1, 0}, Order::littleEndian},  // 65537
        {{0, 1, 0, 1}, Order::bigEndian},     // 65537
        {{0xFF, 0xFF, 0xFF, 0xFF}, Order::littleEndian},
        {{0, 0, 0, 0x80}, Order::littleEndian},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        try {
            MeetingObserverFrameCodec::payloadLength(c.bytes, c.order);
            ADD_FAILURE() << "no error";
        } catch (const MeetingObserverBridgeError& error) {
            EXPECT_EQ(error.errorCase(), Case::invalidFrame);
        }
    }
}

// The single 1 stands at index 1, worth 256 counted from the low end and 65536 from the high end.
// Both are within the limit, so choosing the wrong order gives a wrong length and no error.
TEST(MeetingObserverFrameCodecTests, TheSameBytesReadDifferentlyInTheTwoOrders) {
    const std::vector<uint8_t> bytes{0, 1, 0, 0};
    EXPECT_EQ(MeetingObserverFrameCodec::payloadLength(bytes, Order::littleEndian), 256);
    EXPECT_EQ(MeetingObserverFrameCodec::payloadLength(bytes, Order::bigEndian), 65536);
}

TEST(MeetingObserverFrameCodecTests, ErrorsAreNamedByTheirCase) {
    const std::vector<std::pair<Case, std::string_view>> names{
        {Case::invalidDescriptor, "invalidDescriptor"}, {Case::invalidFrame, "invalidFrame"},
        {Case::unauthorizedPeer, "unauthorizedPeer"},   {Case::connectionClosed, "connectionClosed"},
        {Case::transportFailure, "transportFailure"},
    };
    for (const auto& [value, name] : names) {
        MeetingObserverBridgeError error(value);
        // The name is a string_view, so this compares text and not pointers.
        EXPECT_EQ(error.what(), name);
        EXPECT_EQ(MeetingObserverBridgeError::reasonName(std::make_exception_ptr(error)), name);
        EXPECT_EQ(error.domain(), "CaptureClientCore.MeetingObserverBridgeError");
    }
    // An exception of a foreign type gets a fixed name, so its own message does not appear in the
    // reason.
    EXPECT_EQ(MeetingObserverBridgeError::reasonName(std::make_exception_ptr(std::runtime_error("x"))), "unknown");
    EXPECT_EQ(MeetingObserverBridgeError(Case::transportFailure).code(), 4);
}

}  // namespace
}  // namespace CaptureClientCore
