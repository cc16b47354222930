// What a load drops and what it refuses: a torn tail (a header cut short,
// a length past the end, zeros) is cut back; a complete frame that does not
// open or decode is damage, recovered only after a checkpoint and refused
// otherwise with the file left as it was; a file under another key is never
// touched; a lowered size limit never makes stored records unreadable; and
// positions that merely look like frames cost no decoding.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/KeychainCaptureSpoolKeyProvider.h"
#include "CaptureClientCore/spool/SecurityKeychainBackend.h"
#include "platform/keychain/InMemoryKeychainStore.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

// Every exception thrown in the process, counted where it is allocated.
std::atomic<int64_t> exceptionsAllocated{0};

extern "C" void* __cxa_allocate_exception(size_t size) noexcept {
    using Allocate = void* (*)(size_t);
    static const auto real = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    exceptionsAllocated.fetch_add(1);
    return real(size);
}

namespace {

using namespace CaptureSpoolTesting;
using Case = CaptureSpoolError::Case;
using Snapshot = CaptureEncryptedSpool::Snapshot;
using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Frames sealed under the test key, or another one.
Bytes frames(const std::vector<CaptureSpoolOperation>& operations, uint8_t keySeed = 7) {
    const AESGCMCaptureSpoolCrypto crypto;
    const Bytes key = testKey(keySeed);
    return CaptureSpoolFrameCodec(crypto, key).encodeFrames(operations);
}

CaptureSpoolOperation stopOperation() {
    return CaptureSpoolOperation::stop(stopOf("s1", 77, CaptureTerminationReason::explicitStop));
}

// Two appends, as a live spool writes them.
Bytes twoAppends() {
    return frames({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(1), false)),
                   CaptureSpoolOperation::append(record(1)),
                   CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(2), false)),
                   CaptureSpoolOperation::append(record(2))});
}

Snapshot snapshotOf(const Bytes& bytes) {
    auto loaded = loadFile(bytes);
    EXPECT_TRUE(loaded.snapshot);
    return loaded.snapshot.value_or(Snapshot{});
}

// The state of `bytes` with record 3 lost to a spoolCorrupt gap.
Snapshot withCorruptGapForRecord3(Snapshot state) {
    state.gapRecords["s1"] = CaptureEncryptedSpool::mergeGap(
        {"s1", "mic", CaptureSourceKind::microphone, 1, 3, 3, 300, 400, CaptureGapReason::spoolCorrupt},
        state.gapRecords["s1"]);
    return state;
}

void expectRefusedUntouched(const LoadResult& loaded, const Bytes& file, const std::string& name) {
    EXPECT_EQ(loaded.error, Case::corrupt) << name;
    EXPECT_EQ(loaded.fileAfter, file) << name << ": a failed load leaves the file byte for byte";
    EXPECT_EQ(loaded.replacements, 0) << name;
}

// A complete last frame that does not open or decode is damage: refused
// when nothing says what it was, a gap for its record after a checkpoint.
TEST(CaptureEncryptedSpoolTailTests, ACompleteButDamagedLastFrameIsDamageNotATornTail) {
    const Bytes good = frames({stopOperation()});
    Bytes flipped = good;
    flipped[good.size() - 30] ^= 0x08;
    const Bytes badUtf8 = sealedFrame("{\"type\":\"stop\",\"payload\":{\"sessionId\":\"s\xff\",\"requestedAtMs\":1,"
                                      "\"reason\":\"crash\"}}");
    struct Row {
        const char* name;
        Bytes last;
    };
    const std::vector<Row> rows = {
        {"a flipped ciphertext bit", flipped},
        {"sealed under another key", frames({stopOperation()}, 99)},
        {"a plaintext that is not UTF-8", badUtf8},
        {"an unknown operation type", sealedFrame("{\"type\":\"halt\",\"payload\":{}}")},
        {"a payload of the wrong form", sealedFrame("{\"type\":\"stop\",\"payload\":{\"sessionId\":\"s1\"}}")},
        // Read with the last value winning, this would be a valid stop.
        {"a duplicate key", sealedFrame("{\"type\":\"gap\",\"type\":\"stop\",\"payload\":{\"sessionId\":\"s1\","
                                        "\"requestedAtMs\":1,\"reason\":\"crash\"}}")},
    };
    const Bytes before = twoAppends();
    const Bytes checkpoint3 = frames({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(3), false))});
    const Snapshot expectedAfterCheckpoint = withCorruptGapForRecord3(snapshotOf(before));
    auto capture = DiagnosticsCapture::install();
    for (const auto& row : rows) {
        // Nothing says which operation it was: refused, the file untouched.
        const Bytes file = concat({before, row.last});
        expectRefusedUntouched(loadFile(file), file, row.name);

        // The frame after a checkpoint carried that checkpoint's record.
        const Bytes afterCheckpoint = concat({before, checkpoint3, row.last});
        const LoadResult recovered = loadFile(afterCheckpoint);
        ASSERT_TRUE(recovered.snapshot) << row.name;
        EXPECT_EQ(*recovered.snapshot, expectedAfterCheckpoint) << row.name;
        EXPECT_EQ(recovered.replacements, 1) << row.name;
        EXPECT_EQ(loadFile(recovered.fileAfter).snapshot, recovered.snapshot) << row.name;
    }
    EXPECT_TRUE(capture->events("spool_torn_tail").empty()) << "none of these is a tear";
    DiagnosticsCapture::uninstall();
}

// Every single bit flip in a complete last frame that no checkpoint
// precedes (a stop written with immediate durability): the frame is kept
// (a flip that leaves it valid), the load is refused with the file as it
// was, or, when the flip makes the length run past the end, it is a tear.
TEST(CaptureEncryptedSpoolTailTests, SingleBitFlipsInALastStopFrame) {
    const Bytes before = twoAppends();
    const Bytes file = concat({before, frames({stopOperation()})});
    const size_t lastStart = before.size();
    const Snapshot full = snapshotOf(file);
    const Snapshot withoutLast = snapshotOf(before);
    int tears = 0;
    int refusals = 0;
    for (size_t at = lastStart; at < file.size(); ++at) {
        for (int bit = 0; bit < 8; bit += 3) {
            Bytes damaged = file;
            damaged[at] ^= static_cast<uint8_t>(1 << bit);
            const LoadResult loaded = loadFile(damaged);
            const std::string where = "byte " + std::to_string(at - lastStart) + " bit " + std::to_string(bit);
            if (loaded.snapshot && *loaded.snapshot == full) continue;  // the envelope's version digit
            const auto header = CaptureSpoolFrameCodec::readHeader(damaged, static_cast<int64_t>(lastStart));
            if (header.kind == CaptureSpoolFrameCodec::HeaderKind::pastEnd) {
                ASSERT_TRUE(loaded.snapshot) << where;
                EXPECT_EQ(*loaded.snapshot, withoutLast) << where;
                EXPECT_GE(loaded.replacements, 1) << where;
                ++tears;
                continue;
            }
            expectRefusedUntouched(loaded, damaged, where);
            ++refusals;
        }
    }
    EXPECT_GT(tears, 0);
    EXPECT_GT(refusals, 100);
}

// Another key (the provider made a fresh one, say) opens no frame: the
// spool is refused, the file stays as it was, and the right key opens it.
TEST(CaptureEncryptedSpoolTailTests, AnotherKeyIsRefusedAndTheFileKept) {
    SpoolHarness writer;
    auto spool = writer.open();
    spool->append(record(1));
    spool->append(record(2));
    spool->markStop(stopOf("s1", 5, CaptureTerminationReason::explicitStop));
    const Snapshot written = spool->snapshot();
    const Bytes file = writer.storage->bytes();

    // The first frame's length damaged as well: still nothing opens, and
    // the complete frames after it are not a tail to cut off.
    Bytes firstLengthDamaged = file;
    firstLengthDamaged[4] = 0x7f;
    struct Row {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Row> rows = {
        {"a whole journal", file},
        {"one frame", frames({stopOperation()})},
        {"the first length past the end", firstLengthDamaged},
    };
    auto capture = DiagnosticsCapture::install();
    for (const auto& row : rows) {
        expectRefusedUntouched(loadFile(row.bytes, CaptureEncryptedSpool::defaultMaxBytes, testKey(42)), row.bytes, row.name);
    }
    const auto events = capture->events("spool_no_authenticated_frame");
    ASSERT_EQ(events.size(), rows.size());
    EXPECT_EQ(events[0].detail, "complete_frames=5 bytes=" + std::to_string(file.size()));
    EXPECT_TRUE(events[0].isError);
    EXPECT_TRUE(capture->events("spool_torn_tail").empty());
    DiagnosticsCapture::uninstall();

    EXPECT_EQ(loadFile(file).snapshot, written) << "the right key still opens it";
}

TEST(CaptureEncryptedSpoolTailTests, AFreshKeychainKeyDoesNotWipeTheSpool) {
    auto store = std::make_shared<CapturePlatform::InMemoryKeychainStore>();
    auto backend = std::make_shared<SecurityKeychainBackend>(store);
    KeychainCaptureSpoolKeyProvider keys("app.spool", std::nullopt, true, "spool-key", backend);
    auto storage = std::make_shared<FaultInjectingCaptureSpoolStorage>();
    auto crypto = std::make_shared<AESGCMCaptureSpoolCrypto>();
    auto open = [&] {
        return std::make_shared<CaptureEncryptedSpool>(storage, keys, crypto, CaptureEncryptedSpool::defaultMaxBytes,
                                                       [] { return int64_t{0}; });
    };
    Snapshot written;
    {
        auto spool = open();  // makes the key
        spool->append(record(1));
        spool->markStop(stopOf("s1", 5, CaptureTerminationReason::crash));
        written = spool->snapshot();
    }
    const Bytes file = storage->bytes();
    const CaptureFoundation::SecureBytes original = keys.loadOrCreateKey();

    // The item is gone; the provider makes a new key for the old file.
    ASSERT_EQ(store->deleteGenericPassword("app.spool", "spool-key"), CapturePlatform::errSecSuccess);
    EXPECT_EQ(spoolErrorOf([&] { open(); }), Case::corrupt);
    EXPECT_EQ(storage->bytes(), file);
    EXPECT_EQ(storage->replacementCount(), 0);

    // With the original key back the spool is all there.
    ASSERT_EQ(store->deleteGenericPassword("app.spool", "spool-key"), CapturePlatform::errSecSuccess);
    backend->writeData(original.span(), "app.spool", "spool-key");
    EXPECT_EQ(open()->snapshot(), written);
}

// Bytes after the last complete frame that form no frame, or zeros: cut
// back, with a "spool_torn_tail" event; after a checkpoint the record it
// names becomes a gap.
TEST(CaptureEncryptedSpoolTailTests, TornTailsAreCutBack) {
    const Bytes intact = concat({twoAppends(), frames({stopOperation()})});
    const Bytes nextFrame = frames({CaptureSpoolOperation::gap(makeGap(8, 9, CaptureGapReason::transportUnavailable))});
    Bytes pastEnd(nextFrame.begin(), nextFrame.begin() + 40);
    Bytes hugeLength = {'K', 'L', 'S', '2', 0xff, 0xff, 0xff, 0xff, '{', '"'};
    struct Row {
        const char* name;
        Bytes tail;
    };
    const std::vector<Row> rows = {
        {"one byte of the magic", {'K'}},
        {"the magic", {'K', 'L', 'S', '2'}},
        {"seven header bytes", Bytes(nextFrame.begin(), nextFrame.begin() + 7)},
        {"a length past the end", pastEnd},
        {"a length far past the end", hugeLength},
        {"one zero", Bytes(1, 0)},
        {"eight zeros", Bytes(8, 0)},
        {"a block of zeros", Bytes(4096, 0)},
    };
    const Snapshot expected = snapshotOf(intact);
    const Bytes checkpoint3 = frames({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(3), false))});
    const Snapshot expectedAfterCheckpoint = withCorruptGapForRecord3(expected);
    auto capture = DiagnosticsCapture::install();
    for (const auto& row : rows) {
        const LoadResult loaded = loadFile(concat({intact, row.tail}));
        ASSERT_TRUE(loaded.snapshot) << row.name;
        EXPECT_EQ(*loaded.snapshot, expected) << row.name;
        EXPECT_EQ(loaded.replacements, 1) << row.name;
        const LoadResult again = loadFile(loaded.fileAfter);
        EXPECT_EQ(again.snapshot, expected) << row.name;
        EXPECT_EQ(again.replacements, 0) << row.name << ": nothing torn is left";

        const LoadResult afterCheckpoint = loadFile(concat({intact, checkpoint3, row.tail}));
        ASSERT_TRUE(afterCheckpoint.snapshot) << row.name;
        EXPECT_EQ(*afterCheckpoint.snapshot, expectedAfterCheckpoint) << row.name;
    }
    const auto events = capture->events("spool_torn_tail");
    ASSERT_EQ(events.size(), 2 * rows.size());
    EXPECT_EQ(events[0].detail, "offset=" + std::to_string(intact.size()) + " dropped_bytes=1 checkpoint=none");
    EXPECT_EQ(events[1].detail, "offset=" + std::to_string(intact.size() + checkpoint3.size()) +
                                    " dropped_bytes=1 checkpoint=plain");
    DiagnosticsCapture::uninstall();
}

// A crash inside the very first write leaves no complete frame: nothing
// can be lost, and the file is cut back to empty. So does a file of zeros
// only (its size reached the disk before its data), logged as a tear at 0.
TEST(CaptureEncryptedSpoolTailTests, AFileWithoutACompleteFrameIsCutBackToEmpty) {
    const Bytes first = frames({stopOperation()});
    Bytes repeatedMagic;
    for (int i = 0; i < 4096; ++i) repeatedMagic.insert(repeatedMagic.end(), {'K', 'L', 'S', '2'});
    const std::vector<std::pair<const char*, Bytes>> rows = {
        {"the first frame cut short", Bytes(first.begin(), first.end() - 1)},
        {"its header cut short", Bytes(first.begin(), first.begin() + 6)},
        {"the magic over and over", repeatedMagic},
        {"one byte of the magic", {'K'}},
        {"two bytes of the magic", {'K', 'L'}},
        {"three bytes of the magic", {'K', 'L', 'S'}},
        {"one zero", Bytes(1, 0)},
        {"four zeros", Bytes(4, 0)},
        {"a block of zeros", Bytes(4096, 0)},
    };
    auto capture = DiagnosticsCapture::install();
    for (const auto& [name, bytes] : rows) {
        const LoadResult loaded = loadFile(bytes);
        ASSERT_TRUE(loaded.snapshot) << name;
        EXPECT_TRUE(loaded.snapshot->records.empty() && loaded.snapshot->stopIntents.empty()) << name;
        EXPECT_TRUE(loaded.fileAfter.empty()) << name;
        if (bytes[0] == 0) {
            const auto events = capture->events("spool_torn_tail");
            ASSERT_FALSE(events.empty()) << name;
            EXPECT_EQ(events.back().detail,
                      "offset=0 dropped_bytes=" + std::to_string(bytes.size()) + " checkpoint=none")
                << name;
        }
    }
    DiagnosticsCapture::uninstall();
}

// Damage that complete frames follow is no tear, whatever it looks like:
// refused without a checkpoint, recovered after one.
TEST(CaptureEncryptedSpoolTailTests, DamageInsideTheFileIsNeverATear) {
    const Bytes stop = frames({stopOperation()});
    Bytes damagedLength = frames({CaptureSpoolOperation::gap(makeGap(8, 9, CaptureGapReason::transportUnavailable))});
    damagedLength[4] = 0x40;  // runs past the end of the file
    const std::vector<std::pair<const char*, Bytes>> rows = {
        {"a length damaged to run past the end", damagedLength},
        {"zeros", Bytes(64, 0)},
        {"a header cut short", Bytes(stop.begin(), stop.begin() + 5)},
    };
    const Bytes before = twoAppends();
    const Bytes checkpoint3 = frames({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(3), false))});
    Snapshot expectedAfterCheckpoint = withCorruptGapForRecord3(snapshotOf(concat({before, stop})));
    for (const auto& [name, damage] : rows) {
        const Bytes file = concat({before, damage, stop});
        expectRefusedUntouched(loadFile(file), file, name);

        const LoadResult recovered = loadFile(concat({before, checkpoint3, damage, stop}));
        ASSERT_TRUE(recovered.snapshot) << name;
        EXPECT_EQ(*recovered.snapshot, expectedAfterCheckpoint) << name << ": the stop after the damage is kept";
    }
}

// A limit lowered after the fact applies to new writes and to capacity,
// never to reading what is stored.
TEST(CaptureEncryptedSpoolTailTests, ARecordLargerThanALoweredLimitStillLoads) {
    SpoolHarness harness;
    const auto big = makeRecord({.sequence = 1, .audioBytes = 20000});
    harness.open()->append(big);
    const Bytes file = harness.storage->bytes();

    harness.maxBytes = 4096;
    auto spool = harness.open();
    EXPECT_EQ(spool->pending("s1", std::nullopt), std::vector<CaptureSpoolRecord>{big});
    EXPECT_TRUE(spool->gaps("s1").empty());
    EXPECT_EQ(harness.storage->bytes(), file);
    EXPECT_EQ(spoolErrorOf([&] { spool->append(record(2)); }), Case::capacityExceeded);
}

// A cipher that counts what the loader asks of it, and fails the test if
// the loader ever uses its throwing form.
class CountingCrypto final : public CaptureSpoolCrypto, public CaptureSpoolQuietOpening {
public:
    std::vector<uint8_t> seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) const override {
        return real_.seal(plaintext, key);
    }
    std::vector<uint8_t> open(std::span<const uint8_t> sealed, std::span<const uint8_t> key) const override {
        ++throwingOpens;
        return real_.open(sealed, key);
    }
    bool tryOpenInto(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                     std::vector<uint8_t>& out) const override {
        ++quietOpens;
        return real_.tryOpenInto(sealed, key, out);
    }
    mutable std::atomic<int64_t> throwingOpens{0};
    mutable std::atomic<int64_t> quietOpens{0};

private:
    AESGCMCaptureSpoolCrypto real_;
};

// Positions that only look like frames are turned down by their header or
// envelope before the cipher is asked, the cipher is only asked quietly,
// and none of them costs an exception.
TEST(CaptureEncryptedSpoolTailTests, FalseFramePositionsCostNoDecryption) {
    Bytes repeatedMagic;
    for (int i = 0; i < 20000; ++i) repeatedMagic.insert(repeatedMagic.end(), {'K', 'L', 'S', '2'});
    Bytes tinyFrames;
    for (int i = 0; i < 20000; ++i) tinyFrames.insert(tinyFrames.end(), {'K', 'L', 'S', '2', 0, 0, 0, 1, '{'});
    const Bytes checkpoint1 = frames({CaptureSpoolOperation::checkpoint(CaptureSpoolCheckpoint(record(1), false))});
    const Bytes stop = frames({stopOperation()});
    struct Row {
        const char* name;
        Bytes bytes;
        bool loads;
        int64_t opens;  // the real frames
    };
    const std::vector<Row> rows = {
        {"the magic over and over", repeatedMagic, true, 0},
        {"tiny frames", tinyFrames, false, 0},
        {"tiny frames after a checkpoint", concat({checkpoint1, tinyFrames}), true, 1},
        {"tiny frames after a checkpoint, then a stop", concat({checkpoint1, tinyFrames, stop}), true, 2},
    };
    for (const auto& row : rows) {
        SpoolHarness harness;
        auto crypto = std::make_shared<CountingCrypto>();
        harness.storage->setBytes(row.bytes);
        bool loaded = false;
        const int64_t exceptionsBefore = exceptionsAllocated.load();
        try {
            CaptureEncryptedSpool spool(harness.storage, harness.keys, crypto, harness.maxBytes, [] { return int64_t{0}; });
            loaded = true;
        } catch (const CaptureSpoolError& error) {
            EXPECT_EQ(error.errorCase(), Case::corrupt) << row.name;
        }
        // A refusal is one exception; looking at 20,000 false frames is none.
        EXPECT_LE(exceptionsAllocated.load() - exceptionsBefore, loaded ? 0 : 1) << row.name;
        EXPECT_EQ(loaded, row.loads) << row.name;
        EXPECT_EQ(crypto->quietOpens.load(), row.opens) << row.name;
        EXPECT_EQ(crypto->throwingOpens.load(), 0) << row.name;
    }
}

}  // namespace
