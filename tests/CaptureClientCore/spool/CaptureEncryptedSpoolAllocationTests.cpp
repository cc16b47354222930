// The spool's per-frame work on a file in a temporary folder, as the session
// controller drives it: one append of a 100 ms frame and one acknowledgement
// of an earlier one, counted on the calling thread after a warm-up (the compactions that
// every 64th acknowledgement starts included, spread over the frames).
// OpenSSL's own allocations are counted too: its allocator is pointed at
// counting functions before anything in the process uses it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <unistd.h>

#include "CaptureClientCore/model/CaptureEventIdentity.h"
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/CaptureSpoolFrameCodec.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"

#include "tests/support/AllocationCounting.h"

namespace {

void* countedMalloc(size_t size, const char*, int) {
    CaptureTestAllocations::noteAllocation();
    return std::malloc(size);
}
void* countedRealloc(void* p, size_t size, const char*, int) {
    CaptureTestAllocations::noteAllocation();
    return std::realloc(p, size);
}
void countedFree(void* p, const char*, int) { std::free(p); }

// Before main: OpenSSL takes new allocation functions only while it has
// allocated nothing.
const bool kCountingOpenSSL = CAPTURE_COUNTING_ALLOCATOR &&
                              CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

using namespace CaptureClientCore;
namespace fs = std::filesystem;

// Before the direct operation writer, the reused frame buffers and the keyed
// sealer: 139 per append and 45.5 per acknowledgement. What is left is the
// in-memory bookkeeping: the pending record (its copy and three strings),
// its table node and key, the timestamp count, the remembered event id.
constexpr double kAllocationsPerAppendCeiling = 12;
constexpr double kAllocationsPerAcknowledgementCeiling = 6;

class FixedKey final : public CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        return CaptureFoundation::SecureBytes(std::vector<uint8_t>(32, 0x5a));
    }
};

const std::string kSession = "6f1d3c2a-8b4e-4f7a-9c1d-2e3f4a5b6c7d";
const std::string kSource = "microphone-1";

CaptureSpoolRecord frameAt(int64_t sequence) {
    CaptureSpoolRecord record;
    record.sessionId = kSession;
    record.meetingId = "meeting-8c2f7e1b";
    record.sourceId = kSource;
    record.sourceKind = CaptureSourceKind::microphone;
    record.sourceEpoch = 1;
    record.sequence = sequence;
    record.eventId = CaptureEventIdentity::make(kSession, kSource, 1, sequence);
    record.sourceTimestampMs = 1000 + sequence * 100;
    record.audio = CaptureSpoolAudio(std::vector<uint8_t>(3200, static_cast<uint8_t>(sequence)));
    record.createdAtMs = 1'700'000'000'000 + sequence * 100;
    record.echoVerified = true;
    record.hostTimeMs = 5000 + sequence * 100;
    return record;
}

CaptureSpoolAcknowledgement acknowledgementOf(const CaptureSpoolRecord& record) {
    return {record.sessionId, record.sourceId, record.sourceEpoch, record.sequence, record.eventId};
}

}  // namespace

TEST(CaptureEncryptedSpoolAllocationTest, AppendAndAcknowledgeStayUnderTheirCeilings) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    ASSERT_TRUE(kCountingOpenSSL) << "OpenSSL allocated before its allocator could be replaced";
    const fs::path directory =
        fs::temp_directory_path() / ("spool-allocations-" + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    {
        FixedKey keys;
        auto storage = std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool");
        CaptureEncryptedSpool spool(storage, keys, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                    CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
        // The gateway acknowledges a frame a few frames after it was
        // appended: the lane always holds the frames in flight.
        constexpr int64_t kInFlight = 5;
        int64_t sequence = 0;
        for (; sequence < 200; ++sequence) {
            spool.append(frameAt(sequence + 1));
            if (sequence + 1 > kInFlight) spool.acknowledge(acknowledgementOf(frameAt(sequence + 1 - kInFlight)));
        }
        const int frames = 256;  // four compactions' worth of acknowledgements
        int64_t appends = 0;
        int64_t acknowledgements = 0;
        for (int i = 0; i < frames; ++i) {
            ++sequence;
            const CaptureSpoolRecord record = frameAt(sequence);
            const CaptureSpoolAcknowledgement acknowledgement = acknowledgementOf(frameAt(sequence - kInFlight));
            appends += CaptureTestAllocations::allocationsDuring([&] { spool.append(record); });
            acknowledgements += CaptureTestAllocations::allocationsDuring([&] { spool.acknowledge(acknowledgement); });
        }
        const double perAppend = static_cast<double>(appends) / frames;
        const double perAcknowledgement = static_cast<double>(acknowledgements) / frames;
        std::printf("spool: %.2f allocations per append, %.2f per acknowledgement\n", perAppend, perAcknowledgement);
        EXPECT_LE(perAppend, kAllocationsPerAppendCeiling);
        EXPECT_LE(perAcknowledgement, kAllocationsPerAcknowledgementCeiling);
        EXPECT_EQ(spool.pending(kSession, kSource).size(), static_cast<size_t>(kInFlight));
    }
    fs::remove_all(directory);
}

// Once its buffers have grown, a frame writer seals and frames the per-frame
// operations with no allocation at all, OpenSSL's included.
TEST(CaptureEncryptedSpoolAllocationTest, AWarmFrameWriterAllocatesNothing) {
    if (!CAPTURE_COUNTING_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocator";
    ASSERT_TRUE(kCountingOpenSSL) << "OpenSSL allocated before its allocator could be replaced";
    const AESGCMCaptureSpoolCrypto crypto;
    const std::vector<uint8_t> key(32, 0x21);
    const CaptureSpoolFrameCodec codec(crypto, key);
    CaptureSpoolFrameCodec::Writer writer(codec);
    const CaptureSpoolRecord record = frameAt(9);
    const CaptureSpoolAcknowledgement acknowledgement = acknowledgementOf(frameAt(4));
    std::vector<uint8_t> frames;
    auto writeAll = [&] {
        frames.clear();
        writer.appendCheckpointFrame(frames, record, false);
        writer.appendAppendFrame(frames, record);
        writer.appendAcknowledgementFrame(frames, acknowledgement);
    };
    writeAll();
    EXPECT_EQ(CaptureTestAllocations::allocationsDuring([&] {
                  for (int i = 0; i < 16; ++i) writeAll();
              }),
              0);
    std::vector<uint8_t> box;
    auto sealer = crypto.keyedSealer(key);
    sealer->sealInto(record.audio.span(), box);
    EXPECT_EQ(CaptureTestAllocations::allocationsDuring([&] { sealer->sealInto(record.audio.span(), box); }), 0);
}
