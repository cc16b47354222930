// The session's freshness over every source, read from the file spool's
// pending view (in source-id order, each source's run found by halving),
// agrees with the same read over a spool that hands out copies interleaved
// as they were spooled; each source's head counts, not its oldest record.

#include <gtest/gtest.h>

#include <filesystem>

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

// Hands out the same key on every call and stores nothing, so what the spool encrypts on append
// can be decrypted again when its pending view is read.
class FixedKey final : public CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        CaptureFoundation::SecureBytes key(32);
        for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i + 1);
        return key;
    }
};

// Only source, sequence and creation time vary between records; the tests express age purely
// through createdAtMs.
CaptureSpoolRecord pendingRecord(const std::string& sourceId, CaptureSourceKind kind, int64_t sequence,
                                 int64_t createdAtMs) {
    return pendingSpoolRecord(sourceId, kind, sequence, {.audioBytes = 320, .timestamped = true, .createdAtMs = createdAtMs});
}

// Values copied out while the sends are still held, so they stay valid after the bundle and its
// spool are gone.
struct Held {
    std::optional<CaptureFreshnessProjection> freshness;
    size_t pending = 0;
};

// Pending records of both sources, interleaved as they were spooled, the
// meeting audio's the oldest; every send is held, so nothing is accepted.
Held freshnessWithPending(bool fileSpool, const std::filesystem::path& directory, const std::vector<int64_t>& micAges,
                          const std::vector<int64_t>& meetingAges) {
    // Static storage outlives every spool that is given this provider.
    static FixedKey keys;
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
    std::shared_ptr<CaptureEncryptedSpool> encrypted;
    // Read once, so all ages count back from the same instant. Nothing here advances the bundle's
    // clocks, which lets the test expect exact ages.
    const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
    std::vector<CaptureSpoolRecord> records;
    // Runs to the longer list, and sequences start at 1 for each source. Two microphone ages and
    // three meeting ages spool as meeting 1, mic 1, meeting 2, mic 2, meeting 3.
    for (size_t at = 0; at < std::max(micAges.size(), meetingAges.size()); ++at) {
        const int64_t sequence = static_cast<int64_t>(at) + 1;
        if (at < meetingAges.size()) {
            records.push_back(pendingRecord("meeting-1", CaptureSourceKind::meetingAudio, sequence, now - meetingAges[at]));
        }
        if (at < micAges.size()) {
            records.push_back(pendingRecord("mic-1", CaptureSourceKind::microphone, sequence, now - micAges[at]));
        }
    }
    if (fileSpool) {
        // Every row reuses this directory. Records left by an earlier row would otherwise join
        // this row's pending count and could change its heads.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        encrypted = std::make_shared<CaptureEncryptedSpool>(
            std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool"), keys,
            std::make_shared<AESGCMCaptureSpoolCrypto>(), CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
        for (const CaptureSpoolRecord& record : records) encrypted->append(record);
        bundle.configuration.spool = encrypted;
    } else {
        for (const CaptureSpoolRecord& record : records) bundle.spool->records.push_back(record);
    }
    grantSourceFreshness(bundle, 60000, 60000);
    // Both held answers are queued before the controller starts, since an answered send could take
    // a record out of the pending set.
    auto micSend = bundle.transport->messages.enqueueSuspended();
    auto meetingSend = bundle.transport->messages.enqueueSuspended();
    auto controller = bundle.startedController();
    Held held;
    held.freshness = bundle.run([controller]() -> awaitable<CaptureClientSnapshot> {
                               co_return co_await controller->snapshot();
                           }).freshness;
    // Counted before the sends are failed below. No source is named, so the view covers both.
    held.pending = fileSpool ? encrypted->pendingView("session-1", std::nullopt).size() : bundle.spool->records.size();
    // The held sends must end before the controller is finished; the result has already been
    // copied.
    micSend.fail(CaptureClientError::invalidState());
    meetingSend.fail(CaptureClientError::invalidState());
    bundle.runtime().runUntilIdle();
    bundle.finish(controller);
    return held;
}

TEST(CaptureSessionFreshnessViewTests, EverySourceFromTheViewAgreesWithTheWalkedCopies) {
    struct Row {
        const char* name;
        std::vector<int64_t> micAges;
        std::vector<int64_t> meetingAges;
        // Age of the older of the two heads, a head being the first age listed for a source. In
        // the last row that is max(1000, 2000) = 2000; the 5000 sits behind the microphone's head.
        int64_t liveHeadAgeMs;
    };
    const Row rows[] = {
        {"the meeting audio holds the oldest head", {2000, 1900, 1800}, {4000, 3900, 3800, 3700}, 4000},
        {"the microphone holds the oldest head", {4500, 100}, {300, 200, 100}, 4500},
        {"one source only", {}, {2500, 2400}, 2500},
        {"a later record older than its source's head does not count", {1000, 5000}, {2000, 1500}, 2000},
    };
    const auto directory = std::filesystem::temp_directory_path() / "capture-session-freshness-view";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Held fromView = freshnessWithPending(true, directory, row.micAges, row.meetingAges);
        const Held fromCopies = freshnessWithPending(false, directory, row.micAges, row.meetingAges);
        EXPECT_EQ(fromView.pending, row.micAges.size() + row.meetingAges.size()) << "nothing was accepted";
        ASSERT_TRUE(fromView.freshness);
        ASSERT_TRUE(fromCopies.freshness);
        EXPECT_EQ(*fromView.freshness, *fromCopies.freshness);
        // Equality alone would also pass if both reads were wrong in the same way, so one is
        // pinned to the expected age.
        EXPECT_EQ(fromView.freshness->freshnessAgeMilliseconds, row.liveHeadAgeMs);
    }
    // A failed ASSERT returns before this line; the next file spool run clears whatever remains.
    std::filesystem::remove_all(directory);
}

}  // namespace
