#include "CaptureClientCore/spool/CaptureSpoolFrameReader.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using Outcome = CaptureSpoolFrameOutcome;
using Bytes = std::vector<uint8_t>;

// Small chunks and every core: a few hundred frames make many chunks that
// workers and the loader race for, with a window of one chunk per thread.
constexpr CaptureSpoolFrameReader::Tuning kBusy{.chunkBytes = 1500,
                                                 .chunkFrames = 3,
                                                 .runBytesForWorkers = 0,
                                                 .maximumWorkers = 6,
                                                 .windowChunksPerThread = 1};

class CaptureSpoolFrameReaderTests : public ::testing::Test {
protected:
    AESGCMCaptureSpoolCrypto crypto;
    Bytes key = testKey();
    CaptureSpoolFrameCodec codec{crypto, key};

    // The outcome the codec alone gives for a complete frame.
    struct Expected {
        int64_t offset;
        int64_t next;
        Outcome::Kind kind;
        std::optional<CaptureSpoolOperation::OperationType> type;
    };
    Expected expectedAt(const Bytes& bytes, int64_t offset) {
        Expected expected{offset, CaptureSpoolFrameCodec::readHeader(bytes, offset).next, Outcome::Kind::unopened, {}};
        std::vector<uint8_t> plaintext;
        if (!codec.openFrame(bytes, offset, plaintext)) return expected;
        try {
            expected.type = CaptureSpoolFrameCodec::decodeOperation(plaintext).type;
            expected.kind = Outcome::Kind::decoded;
        } catch (...) {
            expected.kind = Outcome::Kind::undecodable;
        }
        return expected;
    }

    // A journal of `count` frames of several kinds, every seventh sealed
    // around text that is no operation and every eleventh with a flipped
    // ciphertext bit.
    Bytes journal(int count) {
        Bytes bytes;
        for (int i = 1; i <= count; ++i) {
            const size_t start = bytes.size();
            if (i % 7 == 0) {
                codec.appendFrameOfText(bytes, "{\"type\":\"nothing\",\"payload\":{}}");
            } else if (i % 3 == 0) {
                codec.appendFrame(bytes, CaptureSpoolOperation::gap(makeGap(i, i, CaptureGapReason::spoolFull)));
            } else {
                codec.appendFrame(bytes, CaptureSpoolOperation::append(makeRecord({.sequence = i, .audioBytes = size_t(i % 5) * 300 + 1})));
            }
            if (i % 11 == 0) bytes[bytes.size() - 20] ^= 0x10;
            EXPECT_EQ(CaptureSpoolFrameCodec::readHeader(bytes, static_cast<int64_t>(start)).next,
                      static_cast<int64_t>(bytes.size()));
        }
        return bytes;
    }
};

TEST_F(CaptureSpoolFrameReaderTests, ChunksDecodedInParallelComeBackInFileOrder) {
    const Bytes bytes = journal(300);
    std::vector<Expected> expected;
    for (int64_t at = 0; at < static_cast<int64_t>(bytes.size()); at = expected.back().next) {
        expected.push_back(expectedAt(bytes, at));
    }
    for (int round = 0; round < 20; ++round) {
        CaptureSpoolFrameReader reader(codec, bytes, kBusy);
        for (const auto& frame : expected) {
            const Outcome outcome = reader.read(frame.offset, true);
            ASSERT_EQ(outcome.offset, frame.offset);
            ASSERT_EQ(outcome.next, frame.next);
            ASSERT_EQ(outcome.kind, frame.kind) << "frame at " << frame.offset;
            if (frame.type) {
                ASSERT_EQ(outcome.operation->type, *frame.type);
            }
            if (frame.kind == Outcome::Kind::undecodable) {
                EXPECT_TRUE(outcome.failure);
            }
        }
        if (std::thread::hardware_concurrency() > 1) {
            EXPECT_GT(reader.workerCount(), 0u);
        }
    }
}

// The loader may stop anywhere: the workers stop with it.
TEST_F(CaptureSpoolFrameReaderTests, AReaderLeftEarlyStopsItsWorkers) {
    const Bytes bytes = journal(300);
    for (int round = 0; round < 20; ++round) {
        CaptureSpoolFrameReader reader(codec, bytes, kBusy);
        int64_t at = 0;
        for (int i = 0; i < round * 7; ++i) at = reader.read(at, true).next;
    }
}

// A scan tries the complete frames after a position, in order, skipping
// what only looks like one, and hands the frame it stops at to the next read.
TEST_F(CaptureSpoolFrameReaderTests, ScansStopAtTheFirstFrameThatDecodesOrOpens) {
    const Bytes good = journal(6);  // frames 1..6, the sixth a gap
    const Bytes bogus = {'K', 'L', 'S', '2', 0, 0, 0, 1, '{', 'K', 'L', 'S', '2', 0xff, 0xff, 0, 0};
    Bytes undecodable;
    codec.appendFrameOfText(undecodable, "{\"type\":\"nothing\",\"payload\":{}}");
    Bytes stop;
    codec.appendFrame(stop, CaptureSpoolOperation::stop(stopOf("s1", 3, CaptureTerminationReason::crash)));
    Bytes bytes = good;
    for (const Bytes* part : std::initializer_list<const Bytes*>{&bogus, &undecodable, &stop}) bytes.insert(bytes.end(), part->begin(), part->end());
    const auto bogusAt = static_cast<int64_t>(good.size());
    const auto undecodableAt = bogusAt + static_cast<int64_t>(bogus.size());
    const auto stopAt = undecodableAt + static_cast<int64_t>(undecodable.size());

    for (const auto tuning : {CaptureSpoolFrameReader::Tuning{}, kBusy}) {
        {
            CaptureSpoolFrameReader reader(codec, bytes, tuning);
            const auto scan = reader.scan(bogusAt, false);
            EXPECT_EQ(scan.decodes, stopAt);
            EXPECT_TRUE(scan.opened);
            EXPECT_EQ(scan.completeFrames, 3) << "the tiny frame, the undecodable one and the stop";
            const Outcome held = reader.read(stopAt, true);
            EXPECT_EQ(held.kind, Outcome::Kind::decoded);
            EXPECT_EQ(held.operation->type, CaptureSpoolOperation::OperationType::stop);
        }
        {
            CaptureSpoolFrameReader reader(codec, bytes, tuning);
            const auto scan = reader.scan(bogusAt, true);
            EXPECT_FALSE(scan.decodes);
            EXPECT_TRUE(scan.opened) << "stopped at the undecodable frame";
            EXPECT_EQ(scan.completeFrames, 2);
        }
        {
            CaptureSpoolFrameReader reader(codec, bytes, tuning);
            reader.read(0, true);
            const auto scan = reader.scan(stopAt + 1, false);
            EXPECT_FALSE(scan.decodes);
            EXPECT_FALSE(scan.opened);
            EXPECT_EQ(scan.completeFrames, 0);
        }
    }
}

TEST_F(CaptureSpoolFrameReaderTests, NextCompleteFrame) {
    // Complete frames at 3 and 37 (each a header and a byte or more); a
    // magic with a length past the end at 20; a magic too near the end.
    Bytes bytes(64, 'x');
    auto put = [&](size_t at, uint32_t length) {
        const uint8_t header[] = {'K', 'L', 'S', '2', uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                                  uint8_t(length)};
        std::copy(std::begin(header), std::end(header), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(3, 5);
    put(20, 100);
    put(37, 19);  // exactly to the end
    bytes[58] = 'K';
    bytes[59] = 'L';
    bytes[60] = 'S';
    bytes[61] = '2';
    struct Row {
        int64_t from;
        std::optional<int64_t> expected;
    };
    const Row rows[] = {{-5, 3}, {0, 3}, {3, 3}, {4, 37}, {21, 37}, {37, 37}, {38, std::nullopt}, {64, std::nullopt},
                        {1000, std::nullopt}};
    for (const auto& row : rows) {
        EXPECT_EQ(CaptureSpoolFrameReader::nextCompleteFrame(bytes, row.from), row.expected) << row.from;
    }
    put(37, 20);  // one byte past the end now
    EXPECT_EQ(CaptureSpoolFrameReader::nextCompleteFrame(bytes, 4), std::nullopt);
    EXPECT_EQ(CaptureSpoolFrameReader::nextCompleteFrame(Bytes{'K', 'L', 'S', '2', 0, 0, 0, 1}, 0), std::nullopt);
    EXPECT_EQ(CaptureSpoolFrameReader::nextCompleteFrame(Bytes{'K', 'L', 'S', '2', 0, 0, 0, 1, 'x'}, 0), 0);
}

}  // namespace
