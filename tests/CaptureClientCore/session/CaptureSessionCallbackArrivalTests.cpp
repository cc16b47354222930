// The callback-arrival time of a chunk: read on the source's delivery thread
// from the evidence observer's clock, carried with the chunk to per-source
// ingest and reported there as the callback's arrival and admission.

#include <gtest/gtest.h>

#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "tests/CaptureClientCore/evidence/CaptureEvidenceTestSupport.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Spool = CaptureSessionTestBundle::Options::Spool;
using Name = CaptureEvidenceEventName;

using CaptureEvidenceTestSupport::ManualEvidenceClock;

std::vector<CaptureEvidenceEvent> eventsNamed(const CaptureEvidenceDrain& drain, Name name) {
    std::vector<CaptureEvidenceEvent> found;
    for (const CaptureEvidenceEnvelope& envelope : drain.envelopes) {
        if (envelope.event.eventName == name) found.push_back(envelope.event);
    }
    return found;
}

struct ArrivalRow {
    const char* name;
    std::optional<double> atCallback;  // the evidence clock when the source calls back
    std::optional<double> atWorker;    // when the controller admits the chunk
    CaptureEvidenceState arrivedState;
    std::optional<double> admissionMs;
};

// The arrival is the clock's reading at the callback, not at the worker's
// admission: a chunk that waited 40 ms for the controller reports an
// admission of 40 ms; a clock without a reading reports the arrival as
// unavailable, and the chunk is still spooled.
TEST(CaptureSessionCallbackArrivalTests, TheArrivalIsTakenAtTheCallbackAndReportedAtAdmission) {
    const ArrivalRow rows[] = {
        {"clock reads", 1000.0, 1040.0, CaptureEvidenceState::ok, 40.0},
        {"clock without a reading", std::nullopt, 1040.0, CaptureEvidenceState::unavailable, std::nullopt},
    };
    for (const ArrivalRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto clock = std::make_shared<ManualEvidenceClock>(std::nullopt);
        CaptureEvidenceProcessContext context;
        context.sessionAlias = "ve1_AAAAAAAAAAAAAAAAAAAAAA";
        context.clockSyncMonotonicMs = 500;
        auto observer = std::make_shared<CaptureNativeEvidenceObserver>(context, clock, 256);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::plain});
        bundle.configuration.evidenceObserver = observer;
        auto controller = bundle.startedController();
        (void)observer->drainBufferedEvidence();

        clock->set(row.atCallback);
        ASSERT_TRUE(bundle.microphone->deliver(audioChunkAt(1000)));
        clock->set(row.atWorker);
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
        EXPECT_EQ(admitted[0].monotonicTimestampMs, *row.atWorker);
        EXPECT_EQ(admitted[0].durationMs, row.admissionMs);
        ASSERT_EQ(bundle.spool->appended.size(), 1u);
        EXPECT_FALSE(eventsNamed(drain, Name::nativeSpoolState).empty()) << "the spooled frame is counted unsent";
        bundle.finish(controller);
    }
}

}  // namespace
