// The callback-arrival time on the meeting-mix road: read at the callback
// as the evidence clock gives it (fractions kept), carried through the mix
// mailbox and reported at the worker's admission, before any gate; a
// two-lane frame carries it into its unsent count.

#include <gtest/gtest.h>

#include <mutex>

#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Name = CaptureEvidenceEventName;

// Lets the test choose what the evidence clock reads at each step, including no reading at all.
// The mutex allows the value to be set on one thread and read on another.
class SettableEvidenceClock final : public CaptureEvidenceMonotonicClock {
public:
    std::optional<double> evidenceMonotonicMilliseconds() const override {
        std::lock_guard guard(mutex_);
        return reading_;
    }
    void set(std::optional<double> reading) {
        std::lock_guard guard(mutex_);
        reading_ = reading;
    }

private:
    mutable std::mutex mutex_;
    std::optional<double> reading_;
};

// The audio content plays no part in these tests; only the size, one full 100 ms chunk, and the
// timestamp matter.
CaptureAudioChunk chunkAt(int64_t timestampMs) {
    CaptureAudioChunk value;
    value.data = std::vector<uint8_t>(3200, 7);
    value.sourceTimestampMs = timestampMs;
    return value;
}

std::vector<CaptureEvidenceEvent> eventsNamed(const CaptureEvidenceDrain& drain, Name name) {
    // Keeps the order of the drain and copies the events out, so the result does not depend on the
    // drain's lifetime.
    std::vector<CaptureEvidenceEvent> found;
    for (const CaptureEvidenceEnvelope& envelope : drain.envelopes) {
        if (envelope.event.eventName == name) found.push_back(envelope.event);
    }
    return found;
}

void scriptHandshake(CaptureSessionTestBundle& bundle, bool twoLane) { scriptMixLaneHandshakes(bundle, twoLane); }

// Separates the moment of the callback from the moment the worker takes the chunk by moving the
// clock between them. The arrival must keep the first reading, and the admission must report the
// second along with the difference, even for a chunk the epoch gate then drops.
TEST(CaptureSessionMixArrivalTests, TheArrivalCrossesTheMailboxAndIsReportedAtAdmission) {
    struct Row {
        const char* name;
        bool twoLane;
        std::optional<double> atCallback;
        bool staleEpoch;  // the chunk's epoch is older than the lane's: the gate drops it
        CaptureEvidenceState arrivedState;
        std::optional<double> admissionMs;
    };
    // The last column is 1040 minus the reading, so 1000.25 gives 39.75. These fractions are exact
    // in binary, which lets the doubles be compared for equality. Without a reading there is
    // nothing to subtract, so the duration is absent and the arrival is marked unavailable.
    const Row rows[] = {
        {"meeting mix, a fractional reading", false, 1000.25, false, CaptureEvidenceState::ok, 39.75},
        {"two lanes", true, 1000.5, false, CaptureEvidenceState::ok, 39.5},
        {"meeting mix, no reading", false, std::nullopt, false, CaptureEvidenceState::unavailable, std::nullopt},
        {"meeting mix, refused by the epoch gate", false, 1001.0, true, CaptureEvidenceState::ok, 39.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto clock = std::make_shared<SettableEvidenceClock>();
        CaptureEvidenceProcessContext context;
        context.sessionAlias = "ve1_AAAAAAAAAAAAAAAAAAAAAA";
        context.clockSyncMonotonicMs = 500;
        auto observer = std::make_shared<CaptureNativeEvidenceObserver>(context, clock, 256);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        if (row.twoLane) {
            bundle.configuration.twoLaneEnabled = true;
        } else {
            bundle.configuration.meetingMixEnabled = true;
        }
        bundle.configuration.evidenceObserver = observer;
        scriptHandshake(bundle, row.twoLane);
        // The restart of the microphone needs a handshake of its own, scripted before the
        // controller starts.
        if (row.staleEpoch) scriptHandshake(bundle, row.twoLane);
        auto controller = bundle.startedController();
        if (row.staleEpoch) {
            // A restart replaces the microphone's instance and epoch; a late
            // callback of the first instance then carries the older epoch.
            const int64_t epoch = bundle.run([controller]() -> boost::asio::awaitable<int64_t> {
                co_return co_await controller->restartSource(CaptureSourceKind::microphone);
            });
            ASSERT_EQ(epoch, 2);
        }
        (void)observer->drainBufferedEvidence();

        // The reading must be in place before the delivery, because the arrival time is taken
        // inside the callback. A clock set later would hide an implementation that reads the time
        // in the worker.
        clock->set(row.atCallback);
        if (row.staleEpoch) {
            // Delivers through the callback of the source's first start, whose epoch 1 is now
            // behind the lane's epoch 2.
            ASSERT_TRUE(bundle.microphone->deliverThroughStart(0, chunkAt(0)));
        } else {
            ASSERT_TRUE(bundle.microphone->deliver(chunkAt(0)));
        }
        // Set while the chunk still waits in the mailbox; only the next line lets the worker run,
        // so 1040 is the time of admission.
        clock->set(1040.0);
        bundle.runtime().runUntilIdle();

        const CaptureEvidenceDrain drain = observer->drainBufferedEvidence();
        const auto arrived = eventsNamed(drain, Name::nativeCallbackArrived);
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].state, row.arrivedState);
        EXPECT_EQ(arrived[0].sourceKind, CaptureSourceKind::microphone);
        if (row.atCallback) {
            EXPECT_EQ(arrived[0].monotonicTimestampMs, *row.atCallback);
        }
        const auto admitted = eventsNamed(drain, Name::nativeWorkerAdmitted);
        ASSERT_EQ(admitted.size(), 1u);
        EXPECT_EQ(admitted[0].monotonicTimestampMs, 1040.0);
        // Compares optionals, so the row without a reading requires the duration to be missing,
        // not zero.
        EXPECT_EQ(admitted[0].durationMs, row.admissionMs);
        if (row.staleEpoch) {
            // The admission event was already found above, so this counter shows that the drop
            // came after the report and did not suppress it.
            EXPECT_EQ(Probe::laneRepairCounters(bundle, controller, CaptureSourceKind::microphone).staleEpochDrops, 1)
                << "the gate refused the chunk";
        }
        if (row.twoLane) {
            ASSERT_EQ(bundle.spool->appended.size(), 1u) << "the two-lane frame is spooled";
            EXPECT_FALSE(eventsNamed(drain, Name::nativeSpoolState).empty()) << "and counted unsent";
        }
        bundle.finish(controller);
    }
}

}  // namespace
