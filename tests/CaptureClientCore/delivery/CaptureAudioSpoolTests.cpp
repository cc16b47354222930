/*
 * Checks what a conformer of CaptureAudioSpool inherits when it overrides only the required
 * members, and how optional capabilities are discovered. Two in-memory fakes stand in for real
 * spools: one holds records and can fail on demand, the other also implements a capacity
 * interface. The tests call through the base type, so the inherited defaults run and reach the
 * fakes by virtual dispatch. The fakes' public fields let a test set the byte count beforehand and
 * inspect side effects afterwards.
 */
#include "CaptureClientCore/delivery/CaptureAudioSpool.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureMeetingMixSpool.h"
#include "CaptureClientCore/delivery/CaptureSpoolCrypto.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/delivery/CaptureSpoolKeyProvider.h"
#include "CaptureClientCore/delivery/CaptureSpoolStorage.h"

namespace CaptureClientCore {
namespace {

// A conformer that supplies neither status() nor pruneExpired(now): only the
// required members, over a plain record list.
class MinimalSpool final : public CaptureAudioSpool {
public:
    void append(const CaptureSpoolRecord& record) override { records.push_back(record); }
    std::vector<CaptureSpoolRecord> pending(const std::string& sessionId,
                                            const std::optional<std::string>& sourceId) override {
        std::vector<CaptureSpoolRecord> result;
        for (const auto& r : records) {
            // An absent sourceId matches every source of the session; a present one must match
            // exactly. Order of appending is kept.
            if (r.sessionId == sessionId && (!sourceId || r.sourceId == *sourceId)) result.push_back(r);
        }
        return result;
    }
    void acknowledge(const CaptureSpoolAcknowledgement&) override {}
    void recordGap(const CaptureSessionGap&) override {}
    std::vector<CaptureSessionGap> gaps(const std::string&) override { return {}; }
    void markStop(const CaptureStopIntent&) override {}
    std::optional<CaptureStopIntent> stopIntent(const std::string&) override { return std::nullopt; }
    // Overriding this overload hides the one-argument pruneExpired in name lookup, so the
    // using-declaration below brings it back for calls made on the derived type.
    std::vector<CaptureSpoolRecord> pruneExpired(const std::string&, int64_t) override {
        // Counts calls so a test can prove that the default one-argument prune never delegates
        // here.
        ++sessionPrunes;
        return {};
    }
    using CaptureAudioSpool::pruneExpired;
    int64_t byteCount() override {
        // Thrown before bytes is read, so the failure wins whatever count a test has set.
        if (byteCountFails) throw CaptureSpoolError::storageUnavailable();
        return bytes;
    }

    std::vector<CaptureSpoolRecord> records;
    int64_t bytes = 0;
    bool byteCountFails = false;
    int sessionPrunes = 0;
};

// A conformer with a capability beside the spool.
class CapacitySpool final : public CaptureAudioSpool, public CaptureSpoolCapacityControl {
public:
    void append(const CaptureSpoolRecord&) override {}
    std::vector<CaptureSpoolRecord> pending(const std::string&, const std::optional<std::string>&) override {
        return {};
    }
    void acknowledge(const CaptureSpoolAcknowledgement&) override {}
    void recordGap(const CaptureSessionGap&) override {}
    std::vector<CaptureSessionGap> gaps(const std::string&) override { return {}; }
    void markStop(const CaptureStopIntent&) override {}
    std::optional<CaptureStopIntent> stopIntent(const std::string&) override { return std::nullopt; }
    std::vector<CaptureSpoolRecord> pruneExpired(const std::string&, int64_t) override { return {}; }
    using CaptureAudioSpool::pruneExpired;
    int64_t byteCount() override { return 0; }
    void setBoundedCapacityEnabled(bool enabled) noexcept override { bounded = enabled; }

    bool bounded = false;
};

// Fills only the fields these tests rely on. Session "s1" with sequence 1 gives the event id
// "s1:mic:e1:s1", so ids stay distinct across sessions and sequences.
CaptureSpoolRecord record(const char* session, int64_t sequence) {
    CaptureSpoolRecord r;
    r.sessionId = session;
    r.meetingId = "m";
    r.sourceId = "mic";
    r.sourceEpoch = 1;
    r.sequence = sequence;
    r.eventId = std::string(session) + ":mic:e1:s" + std::to_string(sequence);
    r.audio = std::vector<uint8_t>{1};
    return r;
}

TEST(CaptureAudioSpoolTests, DefaultStatusReportsByteCountUnboundedAndNormal) {
    for (int64_t bytes : {int64_t{0}, int64_t{4096}, std::numeric_limits<int64_t>::max()}) {
        MinimalSpool spool;
        spool.bytes = bytes;
        spool.append(record("s1", 1));  // held records do not show in the default status
        CaptureAudioSpool& asSpool = spool;
        // The second value is the int64_t maximum, which means no limit. In the last round the
        // byte count equals it, and the state must still be normal.
        const CaptureSpoolStatus expected{bytes, 9223372036854775807, 0, 0, 0, CaptureSpoolCapacityState::normal};
        EXPECT_EQ(asSpool.status(), expected);
    }
}

TEST(CaptureAudioSpoolTests, DefaultStatusPassesOnTheByteCountFailure) {
    MinimalSpool spool;
    spool.byteCountFails = true;
    CaptureAudioSpool& asSpool = spool;
    try {
        asSpool.status();
        // Reached only if status() returns; without it a swallowed error would let the test pass.
        ADD_FAILURE() << "status() hid the failure";
    } catch (const CaptureSpoolError& error) {
        EXPECT_EQ(error, CaptureSpoolError::storageUnavailable());
    }
}

TEST(CaptureAudioSpoolTests, DefaultPruneOfEverySessionReturnsNothingAndChangesNothing) {
    MinimalSpool spool;
    spool.append(record("s1", 1));
    spool.append(record("s2", 1));
    CaptureAudioSpool& asSpool = spool;
    // Passing the largest int64_t as now gives a default that expired records by age every chance
    // to show it.
    EXPECT_TRUE(asSpool.pruneExpired(int64_t{9223372036854775807}).empty());
    EXPECT_EQ(spool.sessionPrunes, 0);  // it does not fall back on the per-session rule
    EXPECT_EQ(asSpool.pending("s1", std::nullopt).size(), 1u);
    // The record helper always uses source "mic", so this filter finds the record while "app"
    // below finds none.
    EXPECT_EQ(asSpool.pending("s2", std::string("mic")).size(), 1u);
    EXPECT_TRUE(asSpool.pending("s2", std::string("app")).empty());
}

TEST(CaptureAudioSpoolTests, CapabilitiesAreFoundBesideTheSpool) {
    std::unique_ptr<CaptureAudioSpool> minimal = std::make_unique<MinimalSpool>();
    std::unique_ptr<CaptureAudioSpool> capacity = std::make_unique<CapacitySpool>();
    // A cross-cast from the spool interface to an unrelated one yields null when the object's real
    // class does not implement it, which is how a caller detects a missing capability.
    EXPECT_EQ(dynamic_cast<CaptureSpoolCapacityControl*>(minimal.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CaptureAudioGapTracking*>(minimal.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CaptureMeetingMixSpool*>(minimal.get()), nullptr);
    auto* control = dynamic_cast<CaptureSpoolCapacityControl*>(capacity.get());
    // The fatal form ends the test here, so the call below never goes through a null pointer.
    ASSERT_NE(control, nullptr);
    control->setBoundedCapacityEnabled(true);
    // The static downcast is valid because the object was created as a CapacitySpool above.
    EXPECT_TRUE(static_cast<CapacitySpool*>(capacity.get())->bounded);
}

}  // namespace
}  // namespace CaptureClientCore
