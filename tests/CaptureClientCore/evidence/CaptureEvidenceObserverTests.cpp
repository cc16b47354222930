/*
 * Exercises CaptureNativeEvidenceObserver by feeding it calls under a hand-set clock and checking
 * the events that come out of its bounded buffer. A record, begin or finish call may add
 * envelopes; a drain hands them over in order, together with the number lost, and empties the
 * buffer. Between drains the observer keeps backlogs per source kind and epoch, open transport
 * waits and a reconnect count, so later steps of a test build on earlier ones. Tests drain after a
 * step to isolate the events of the next.
 */
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/CaptureClientCore/evidence/CaptureEvidenceTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace CaptureEvidenceTestSupport;
using Name = CaptureEvidenceEventName;
using State = CaptureEvidenceState;
using Code = CaptureEvidenceErrorCode;
using Range = CaptureEvidenceSequenceRange;

constexpr auto kMic = CaptureSourceKind::microphone;
constexpr auto kMeeting = CaptureSourceKind::meetingAudio;
// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of the clock readings.
constexpr double kDay = 86'400'000;

// GoogleTest constructs a new fixture for each test, so each starts with an empty observer, the
// clock at 1000.0 ms and room for 512 envelopes.
class CaptureEvidenceObserverTests : public ::testing::Test {
protected:
    std::shared_ptr<ManualEvidenceClock> clock = std::make_shared<ManualEvidenceClock>(1000.0);
    // Must stay declared after clock: members are initialised in declaration order, and
    // makeObserver reads clock.
    std::unique_ptr<CaptureNativeEvidenceObserver> observer = makeObserver(512);

    // Hands over the fixture's own clock, so clock->set also steers an observer that a test puts
    // in place later. Replacing the observer drops its buffer, backlogs, waits and counters.
    std::unique_ptr<CaptureNativeEvidenceObserver> makeObserver(int64_t capacity) {
        return std::make_unique<CaptureNativeEvidenceObserver>(processContext(), clock, capacity);
    }

    // Empties the buffer and keeps the events alone. Capacity, context and drop count are
    // discarded, so tests that check those call drainBufferedEvidence directly.
    std::vector<CaptureEvidenceEvent> drainEvents() {
        std::vector<CaptureEvidenceEvent> events;
        for (const auto& envelope : observer->drainBufferedEvidence().envelopes) events.push_back(envelope.event);
        return events;
    }

    // Drains and expects exactly one event, which also proves that the previous step emitted
    // nothing extra. ASSERT_EQ cannot be used in a function that returns a value, so a default
    // event is returned for an empty buffer instead of calling front() on it.
    CaptureEvidenceEvent onlyEvent() {
        auto events = drainEvents();
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? CaptureEvidenceEvent{} : events.front();
    }

    CaptureEvidenceCallbackArrival arrival(double timestampMs) { return CaptureEvidenceCallbackArrival{timestampMs}; }
};

TEST_F(CaptureEvidenceObserverTests, FullBufferLosesTheNewestAndCountsIt) {
    observer = makeObserver(2);
    observer->recordStopFence();
    // The clock moves between calls because the timestamp is what tells these otherwise identical
    // events apart: 1000 and 1001 fill the two places, and 1002 is the one lost.
    clock->set(1001.0);
    observer->recordStopFence();
    clock->set(1002.0);
    observer->recordStopFence();
    CaptureEvidenceDrain drain = observer->drainBufferedEvidence();
    ASSERT_EQ(drain.envelopes.size(), 2u);
    EXPECT_EQ(drain.envelopes[0].event.monotonicTimestampMs, 1000.0);
    EXPECT_EQ(drain.envelopes[1].event.monotonicTimestampMs, 1001.0);
    EXPECT_EQ(drain.capacity, 2);
    EXPECT_EQ(drain.droppedRecords, 1);
    EXPECT_EQ(drain.context, processContext());

    CaptureEvidenceDrain again = observer->drainBufferedEvidence();
    EXPECT_TRUE(again.envelopes.empty());
    // A drain also resets the drop count, so each loss is reported once and the counts of
    // successive drains can be added up.
    EXPECT_EQ(again.droppedRecords, 0);
    // The drain frees the room again.
    observer->recordStopFence();
    EXPECT_EQ(observer->drainBufferedEvidence().envelopes.size(), 1u);
}

TEST_F(CaptureEvidenceObserverTests, BufferCapacityIsClamped) {
    // Requests are clamped to 1 through 4096: 0 and -5 become 1, 10,000 becomes 4096, and both
    // limits pass unchanged.
    const std::pair<int64_t, int64_t> rows[] = {{0, 1}, {-5, 1}, {1, 1}, {512, 512}, {4096, 4096}, {10'000, 4096}};
    for (const auto& [requested, expected] : rows) {
        observer = makeObserver(requested);
        EXPECT_EQ(observer->drainBufferedEvidence().capacity, expected) << requested;
    }
}

TEST_F(CaptureEvidenceObserverTests, EnvelopesCarryTheContextIdentity) {
    observer->recordStopFence();
    CaptureEvidenceDrain drain = observer->drainBufferedEvidence();
    ASSERT_EQ(drain.envelopes.size(), 1u);
    EXPECT_EQ(drain.envelopes[0].recordType, "capture_evidence_event");
    EXPECT_EQ(drain.envelopes[0].schemaVersion, 1);
    EXPECT_EQ(drain.envelopes[0].sessionAlias, kSessionAlias);
    EXPECT_EQ(drain.envelopes[0].processIndex, 0);
}

// Inputs and expected outcome of one recordWorkerAdmission call. An empty arrival or now means
// that no reading was available; the remaining fields describe the arrival event and the admission
// event that follows it.
struct AdmissionRow {
    const char* name;
    std::optional<double> arrival;
    std::optional<double> now;
    double arrivedTimestamp;
    State arrivedState;
    double admittedTimestamp;
    std::optional<double> duration;
    State admittedState;
};

TEST_F(CaptureEvidenceObserverTests, WorkerAdmissionEmitsArrivalAndAdmission) {
    // An event needs a timestamp even when the reading behind it is missing; this value then takes
    // its place, and in these rows the event is marked unavailable.
    const double fallback = kClockSyncMonotonicMs;
    // The duration is now minus arrival, accepted from 0 up to and including seven days: 1000 -
    // 990 gives 10, while 1000 - 1010 is negative and yields none. The arrival event is judged by
    // its own reading alone, so it stays ok when the admission cannot be measured.
    const AdmissionRow rows[] = {
        {"measurable", 990.0, 1000.0, 990.0, State::ok, 1000.0, 10.0, State::ok},
        {"same instant", 1000.0, 1000.0, 1000.0, State::ok, 1000.0, 0.0, State::ok},
        {"no arrival time", std::nullopt, 1000.0, fallback, State::unavailable, 1000.0, std::nullopt,
         State::unavailable},
        {"no clock reading", 990.0, std::nullopt, 990.0, State::ok, fallback, std::nullopt, State::unavailable},
        {"arrival after now", 1010.0, 1000.0, 1010.0, State::ok, 1000.0, std::nullopt, State::unavailable},
        {"eight days old", 1000.0, 1000.0 + 8 * kDay, 1000.0, State::ok, 1000.0 + 8 * kDay, std::nullopt,
         State::unavailable},
        {"exactly seven days", 1000.0, 1000.0 + 7 * kDay, 1000.0, State::ok, 1000.0 + 7 * kDay, 7 * kDay, State::ok},
    };
    for (const AdmissionRow& row : rows) {
        clock->set(row.now);
        // The same observer serves all rows; draining after each call keeps the rows apart.
        observer->recordWorkerAdmission(CaptureEvidenceCallbackArrival{row.arrival}, kMeeting, 3);
        auto events = drainEvents();
        ASSERT_EQ(events.size(), 2u) << row.name;
        const CaptureEvidenceEvent& arrived = events[0];
        EXPECT_EQ(arrived.eventName, Name::nativeCallbackArrived) << row.name;
        EXPECT_EQ(arrived.component, CaptureEvidenceComponent::nativeCapture);
        EXPECT_EQ(arrived.sourceKind, kMeeting);
        EXPECT_EQ(arrived.sourceEpoch, 3);
        EXPECT_EQ(arrived.monotonicTimestampMs, row.arrivedTimestamp) << row.name;
        EXPECT_EQ(arrived.state, row.arrivedState) << row.name;
        EXPECT_EQ(arrived.errorCode, row.arrivedState == State::ok ? Code::none : Code::clockUnavailable);
        EXPECT_FALSE(arrived.durationMs);

        const CaptureEvidenceEvent& admitted = events[1];
        EXPECT_EQ(admitted.eventName, Name::nativeWorkerAdmitted) << row.name;
        EXPECT_EQ(admitted.monotonicTimestampMs, row.admittedTimestamp) << row.name;
        // Compares optionals, so the 0.0 of the "same instant" row is distinct from an empty
        // duration.
        EXPECT_EQ(admitted.durationMs, row.duration) << row.name;
        EXPECT_EQ(admitted.state, row.admittedState) << row.name;
        EXPECT_EQ(admitted.errorCode, row.admittedState == State::ok ? Code::none : Code::clockUnavailable)
            << row.name;
    }
}

// One source timing observation and the event expected from it. Observations carry nanoseconds and
// events milliseconds, so 1'250'000 becomes 1.25. An empty optional means that the event must
// leave the field unset, which differs from a reported 0.
struct TimingRow {
    const char* name;
    CaptureSourceTimingObservation observation;
    Name eventName;
    std::optional<double> duration;
    std::optional<double> age;
    std::optional<int64_t> count;
    std::optional<int64_t> accepted;
    std::optional<int64_t> dropped;
    std::optional<int64_t> droppedFrames;
    std::optional<int64_t> queued;
    State state;
    Code code;
};

TEST_F(CaptureEvidenceObserverTests, SourceTimingReportsHandOffAndGaps) {
    using Kind = CaptureSourceTimingObservation::Kind;
    // In an event this snapshot shows up as 2 queued, 100 accepted, 0 dropped packets, 0 dropped
    // frames and an age of 4.5 ms.
    CaptureCapability::CaptureAudioCallbackHandoffSnapshot clean{8, 2, 100, 0, 0, 4'500'000, false};
    // Four dropped packets with 1920 frames are enough to turn an otherwise ordinary admission
    // into degraded with queueSaturated.
    CaptureCapability::CaptureAudioCallbackHandoffSnapshot lossy{8, 3, 90, 4, 1920, 2'000'000, false};
    // An admission takes its duration from the second value of the observation, a gap from the
    // third: the row holding 3'000'000 and 7'000'000 reports 7.0. A gap's own loss figures win
    // over the snapshot's, so 5 and 960 replace 4 and 1920; without them the snapshot's are used.
    // A gap is degraded in each of these rows, but queueSaturated needs a packet count to be
    // present, and a count of 0 suffices.
    const TimingRow rows[] = {
        {"admission without snapshot", {Kind::workerAdmission, 1'250'000, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt},
         Name::nativeCallbackHandoff, 1.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, State::ok, Code::none},
        {"admission with clean snapshot", {Kind::workerAdmission, 1'000'000, std::nullopt, clean, std::nullopt,
                                           std::nullopt},
         Name::nativeCallbackHandoff, 1.0, 4.5, std::nullopt, 100, 0, 0, 2, State::ok, Code::none},
        {"admission with lossy snapshot", {Kind::workerAdmission, std::nullopt, std::nullopt, lossy, std::nullopt,
                                           std::nullopt},
         Name::nativeCallbackHandoff, std::nullopt, 2.0, std::nullopt, 90, 4, 1920, 3, State::degraded,
         Code::queueSaturated},
        {"gap with counts", {Kind::gap, std::nullopt, 20'000'000, lossy, 5, 960}, Name::nativeSourceGap, 20.0, 2.0, 5,
         90, 5, 960, 3, State::degraded, Code::queueSaturated},
        {"gap with zero dropped packets", {Kind::gap, 3'000'000, 7'000'000, std::nullopt, 0, std::nullopt},
         Name::nativeSourceGap, 7.0, std::nullopt, 0, std::nullopt, 0, std::nullopt, std::nullopt, State::degraded,
         Code::queueSaturated},
        {"gap without counts", {Kind::gap, std::nullopt, std::nullopt, clean, std::nullopt, std::nullopt},
         Name::nativeSourceGap, std::nullopt, 4.5, std::nullopt, 100, 0, 0, 2, State::degraded, Code::none},
    };
    for (const TimingRow& row : rows) {
        observer->recordSourceTiming(row.observation, kMic, 9);
        CaptureEvidenceEvent event = onlyEvent();
        EXPECT_EQ(event.eventName, row.eventName) << row.name;
        EXPECT_EQ(event.component, CaptureEvidenceComponent::nativeCapture);
        EXPECT_EQ(event.sourceKind, kMic);
        EXPECT_EQ(event.sourceEpoch, 9);
        EXPECT_EQ(event.monotonicTimestampMs, 1000.0);
        EXPECT_EQ(event.durationMs, row.duration) << row.name;
        EXPECT_EQ(event.ageMs, row.age) << row.name;
        EXPECT_EQ(event.count, row.count) << row.name;
        EXPECT_EQ(event.acceptedCount, row.accepted) << row.name;
        EXPECT_EQ(event.droppedCount, row.dropped) << row.name;
        EXPECT_EQ(event.droppedFrameCount, row.droppedFrames) << row.name;
        EXPECT_EQ(event.queuedCount, row.queued) << row.name;
        EXPECT_EQ(event.state, row.state) << row.name;
        EXPECT_EQ(event.errorCode, row.code) << row.name;
    }
}

// The duration comes with the observation and not from the clock, so a missing reading costs the
// timestamp and leaves the state ok. Worker admission differs here, as it needs the clock to
// measure.
TEST_F(CaptureEvidenceObserverTests, SourceTimingKeepsItsVerdictWithoutClock) {
    clock->set(std::nullopt);
    observer->recordSourceTiming({CaptureSourceTimingObservation::Kind::workerAdmission, 1'000'000}, kMic, 1);
    CaptureEvidenceEvent event = onlyEvent();
    EXPECT_EQ(event.monotonicTimestampMs, kClockSyncMonotonicMs);
    EXPECT_EQ(event.state, State::ok);
    EXPECT_EQ(event.errorCode, Code::none);
}

TEST_F(CaptureEvidenceObserverTests, AcknowledgementShrinksAndThenClearsTheBacklog) {
    clock->set(1000.0);
    // Each call emits the whole backlog of the instance as it then stands, so the third event
    // covers sequences 10 to 12 and its age is 1000 - 900 = 100.
    observer->recordUnsent(kMic, 1, 10, arrival(900.0));
    observer->recordUnsent(kMic, 1, 11, arrival(950.0));
    observer->recordUnsent(kMic, 1, 12, arrival(980.0));
    auto unsent = drainEvents();
    ASSERT_EQ(unsent.size(), 3u);
    EXPECT_EQ(unsent[2].eventName, Name::nativeSpoolState);
    EXPECT_EQ(unsent[2].component, CaptureEvidenceComponent::nativeTransport);
    EXPECT_EQ(unsent[2].count, 3);
    EXPECT_EQ(unsent[2].sequenceRange, (Range{10, 12}));
    EXPECT_EQ(unsent[2].ageMs, 100.0);  // from the oldest arrival
    EXPECT_EQ(unsent[2].state, State::queued);

    clock->set(1020.0);
    // Acknowledgement is cumulative: 11 also removes 10. What remains is sequence 12, whose
    // arrival at 980 gives an age of 1020 - 980 = 40.
    observer->recordAcknowledged(kMic, 1, 11);
    CaptureEvidenceEvent partial = onlyEvent();
    EXPECT_EQ(partial.count, 1);
    EXPECT_EQ(partial.sequenceRange, (Range{12, 12}));
    EXPECT_EQ(partial.ageMs, 40.0);  // sequence 12's arrival
    EXPECT_EQ(partial.state, State::queued);
    EXPECT_EQ(partial.errorCode, Code::none);

    // Removing the last frame still emits one event, with count 0 and neither range nor age, so a
    // reader sees the backlog end.
    observer->recordAcknowledged(kMic, 1, 12);
    CaptureEvidenceEvent cleared = onlyEvent();
    EXPECT_EQ(cleared.count, 0);
    EXPECT_FALSE(cleared.sequenceRange);
    EXPECT_FALSE(cleared.ageMs);
    EXPECT_EQ(cleared.state, State::ok);
    EXPECT_EQ(cleared.errorCode, Code::none);

    // The state is gone: a further acknowledgement says nothing.
    observer->recordAcknowledged(kMic, 1, 12);
    EXPECT_TRUE(drainEvents().empty());
}

TEST_F(CaptureEvidenceObserverTests, AcknowledgementOfUnknownInstanceEmitsNothing) {
    observer->recordUnsent(kMic, 1, 5, arrival(990.0));
    drainEvents();
    // A backlog belongs to source kind and epoch together. The first call differs from the stored
    // instance in the epoch, the second in the kind, and neither finds it.
    observer->recordAcknowledged(kMic, 2, 5);
    observer->recordAcknowledged(kMeeting, 1, 5);
    EXPECT_TRUE(drainEvents().empty());
}

TEST_F(CaptureEvidenceObserverTests, AcknowledgementBelowTheBacklogKeepsIt) {
    observer->recordUnsent(kMeeting, 4, 20, arrival(990.0));
    observer->recordUnsent(kMeeting, 4, 21, arrival(995.0));
    drainEvents();
    // Sequence 3 lies below the oldest unsent frame, so nothing is removed, yet the unchanged
    // backlog is reported again with an age of 1000 - 990 = 10.
    observer->recordAcknowledged(kMeeting, 4, 3);
    CaptureEvidenceEvent event = onlyEvent();
    EXPECT_EQ(event.count, 2);
    EXPECT_EQ(event.sequenceRange, (Range{20, 21}));
    EXPECT_EQ(event.ageMs, 10.0);
}

TEST_F(CaptureEvidenceObserverTests, RestoredFrameMakesTheAgeUnavailableUntilCleared) {
    // A restored frame joins the backlog silently and has no arrival time. Sequence 40 is the
    // oldest here, so no age can be given even though 41 has an arrival.
    observer->restoreUnsent(kMic, 2, 40);
    EXPECT_TRUE(drainEvents().empty());
    observer->recordUnsent(kMic, 2, 41, arrival(999.0));
    CaptureEvidenceEvent event = onlyEvent();
    EXPECT_EQ(event.count, 2);
    EXPECT_EQ(event.sequenceRange, (Range{40, 41}));
    EXPECT_FALSE(event.ageMs);
    EXPECT_EQ(event.state, State::unavailable);
    EXPECT_EQ(event.errorCode, Code::clockUnavailable);

    observer->recordAcknowledged(kMic, 2, 41);
    EXPECT_EQ(onlyEvent().state, State::ok);
    // A fresh backlog of the instance measures its age again.
    observer->recordUnsent(kMic, 2, 42, arrival(999.0));
    // Emptying the backlog also cleared the effect of the restored frame, so the age is measured
    // again: 1000 - 999 = 1.
    CaptureEvidenceEvent fresh = onlyEvent();
    EXPECT_EQ(fresh.ageMs, 1.0);
    EXPECT_EQ(fresh.state, State::queued);
}

TEST_F(CaptureEvidenceObserverTests, UnsentWithoutArrivalTimeIsUnavailable) {
    // Having no arrival object and having one without a reading must lead to the same result.
    const std::optional<CaptureEvidenceCallbackArrival> rows[] = {std::nullopt,
                                                                  CaptureEvidenceCallbackArrival{std::nullopt}};
    int64_t epoch = 0;
    for (const auto& row : rows) {
        // A new epoch for each row starts a new instance, so the count is 1 both times and the
        // first row's missing arrival cannot affect the second.
        observer->recordUnsent(kMic, ++epoch, 1, row);
        CaptureEvidenceEvent event = onlyEvent();
        EXPECT_EQ(event.count, 1);
        EXPECT_EQ(event.state, State::unavailable);
        EXPECT_EQ(event.errorCode, Code::clockUnavailable);
    }
}

TEST_F(CaptureEvidenceObserverTests, ArrivalTimesPerInstanceAreBounded) {
    for (int64_t sequence = 1; sequence <= 130; ++sequence) {
        // Arrivals run from 501 to 630, all before the clock's 1000, so a missing age further down
        // cannot stem from an arrival in the future.
        observer->recordUnsent(kMeeting, 1, sequence, arrival(500.0 + static_cast<double>(sequence)));
    }
    auto events = drainEvents();
    ASSERT_EQ(events.size(), 130u);
    EXPECT_EQ(events[127].state, State::queued);
    // Index 127 is sequence 128, the last one whose arrival is still kept. The oldest arrival is
    // 501, hence 1000 - 501 = 499.
    EXPECT_EQ(events[127].ageMs, 499.0);
    // From the 129th frame on the count keeps growing, but the age is withdrawn and the code names
    // saturation instead of a clock problem.
    for (std::size_t index = 128; index < 130; ++index) {
        EXPECT_EQ(events[index].count, static_cast<int64_t>(index + 1));
        EXPECT_FALSE(events[index].ageMs);
        EXPECT_EQ(events[index].state, State::unavailable) << index;
        EXPECT_EQ(events[index].errorCode, Code::queueSaturated) << index;
    }
}

TEST_F(CaptureEvidenceObserverTests, SourceInstancesAreBoundedAt32) {
    // restoreUnsent creates tracked instances without emitting, so all 32 places fill up while the
    // buffer stays empty for the onlyEvent check below.
    for (int64_t epoch = 0; epoch < 32; ++epoch) observer->restoreUnsent(kMic, epoch, 1);
    // The 33rd instance: restore is ignored, an unsent frame is reported once.
    observer->restoreUnsent(kMic, 32, 1);
    observer->recordUnsent(kMic, 32, 7, arrival(990.0));
    CaptureEvidenceEvent event = onlyEvent();
    EXPECT_EQ(event.sourceEpoch, 32);
    EXPECT_EQ(event.count, 1);
    EXPECT_EQ(event.sequenceRange, (Range{7, 7}));
    EXPECT_EQ(event.state, State::unavailable);
    EXPECT_EQ(event.errorCode, Code::queueSaturated);
    // Not stored: the next frame is again a one-off and acknowledgements say nothing.
    observer->recordUnsent(kMic, 32, 8, arrival(991.0));
    EXPECT_EQ(onlyEvent().count, 1);
    observer->recordAcknowledged(kMic, 32, 8);
    EXPECT_TRUE(drainEvents().empty());
    // Tracked instances still work.
    observer->recordUnsent(kMic, 5, 2, arrival(990.0));
    // Epoch 5 already held sequence 1 from the loop, so sequence 2 makes two.
    EXPECT_EQ(onlyEvent().count, 2);
}

TEST_F(CaptureEvidenceObserverTests, BacklogCountStopsAtTheCeiling) {
    // Restoring emits nothing; the same number of recordUnsent calls would overflow the
    // 512-envelope buffer and leave onlyEvent with far more than one event.
    for (int64_t sequence = 0; sequence < 1'000'005; ++sequence) observer->restoreUnsent(kMic, 1, sequence);
    // This frame is number 1,000,006, yet the reported count stays at 1,000,000.
    observer->recordUnsent(kMic, 1, 2'000'000, arrival(990.0));
    EXPECT_EQ(onlyEvent().count, 1'000'000);
}

TEST_F(CaptureEvidenceObserverTests, TransportWaitBeginsAndEnds) {
    clock->set(1000.0);
    // The returned value carries the identifier and the start time and has to be passed back to
    // finishTransportWait. No unsent frame was recorded, so the wait emits a single event with no
    // spool state ahead of it.
    CaptureEvidenceTransportWait first = observer->beginTransportWait(kMic, 1, Range{1, 4}, 4);
    EXPECT_EQ(first.identifier, 1);
    EXPECT_EQ(first.startedAtMs, 1000.0);
    CaptureEvidenceEvent begun = onlyEvent();
    EXPECT_EQ(begun.eventName, Name::nativeTransportWait);
    EXPECT_EQ(begun.component, CaptureEvidenceComponent::nativeTransport);
    EXPECT_EQ(begun.sequenceRange, (Range{1, 4}));
    EXPECT_EQ(begun.count, 4);
    EXPECT_EQ(begun.ageMs, 0.0);
    EXPECT_FALSE(begun.durationMs);
    EXPECT_EQ(begun.state, State::waiting);
    EXPECT_EQ(begun.errorCode, Code::none);

    clock->set(1010.0);
    CaptureEvidenceTransportWait second = observer->beginTransportWait(kMic, 1, Range{5, 6}, 2);
    EXPECT_EQ(second.identifier, 2);
    CaptureEvidenceEvent both = onlyEvent();
    EXPECT_EQ(both.count, 6);       // frames of both open waits
    EXPECT_EQ(both.ageMs, 10.0);    // from the oldest start
    // Another instance's waits do not count.
    observer->beginTransportWait(kMeeting, 1, Range{1, 1}, 1);
    EXPECT_EQ(onlyEvent().count, 1);

    clock->set(1030.0);
    // The duration is 1030 - 1000 = 30. The count already leaves out the finished wait, but the
    // age still runs from its start: the wait left open began at 1010 and would give 20.
    observer->finishTransportWait(first, true);
    CaptureEvidenceEvent answered = onlyEvent();
    EXPECT_EQ(answered.sequenceRange, (Range{1, 4}));
    EXPECT_EQ(answered.durationMs, 30.0);
    EXPECT_EQ(answered.ageMs, 30.0);
    EXPECT_EQ(answered.count, 2);  // the second wait is still open
    EXPECT_EQ(answered.state, State::ok);
    EXPECT_EQ(answered.errorCode, Code::none);

    // Started at 1010 and ended at 1030 without an answer: the duration of 20 is still measured,
    // while the result turns to degraded with transportUnavailable.
    observer->finishTransportWait(second, false);
    CaptureEvidenceEvent unanswered = onlyEvent();
    EXPECT_EQ(unanswered.durationMs, 20.0);
    EXPECT_EQ(unanswered.count, 0);
    EXPECT_EQ(unanswered.state, State::degraded);
    EXPECT_EQ(unanswered.errorCode, Code::transportUnavailable);
}

TEST_F(CaptureEvidenceObserverTests, TransportWaitWithoutClockIsUnavailable) {
    clock->set(std::nullopt);
    CaptureEvidenceTransportWait wait = observer->beginTransportWait(kMic, 1, Range{1, 1}, 1);
    EXPECT_FALSE(wait.startedAtMs);
    CaptureEvidenceEvent begun = onlyEvent();
    EXPECT_EQ(begun.monotonicTimestampMs, kClockSyncMonotonicMs);
    EXPECT_EQ(begun.count, 1);
    EXPECT_EQ(begun.state, State::unavailable);
    EXPECT_EQ(begun.errorCode, Code::clockUnavailable);

    // A clock that returns later does not help, since the wait has no start reading to subtract;
    // an answered wait is then still reported as unavailable.
    clock->set(1000.0);
    observer->finishTransportWait(wait, true);
    CaptureEvidenceEvent ended = onlyEvent();
    EXPECT_FALSE(ended.durationMs);
    EXPECT_EQ(ended.state, State::unavailable);
    EXPECT_EQ(ended.errorCode, Code::clockUnavailable);
}

TEST_F(CaptureEvidenceObserverTests, ThirtyThirdOpenWaitIsNotTracked) {
    std::vector<CaptureEvidenceTransportWait> open;
    // 32 waits of one frame each fill the table, which is why the count below is 32.
    for (int64_t i = 0; i < 32; ++i) open.push_back(observer->beginTransportWait(kMic, 1, Range{i, i}, 1));
    drainEvents();
    clock->set(1005.0);
    // The limit applies to tracking, not to the call: an identifier is still issued and the start
    // time returned.
    CaptureEvidenceTransportWait extra = observer->beginTransportWait(kMic, 1, Range{99, 99}, 10);
    EXPECT_EQ(extra.identifier, 33);
    CaptureEvidenceEvent begun = onlyEvent();
    EXPECT_EQ(begun.count, 32);  // the extra wait's frames are not counted
    EXPECT_EQ(begun.state, State::unavailable);
    EXPECT_EQ(begun.errorCode, Code::queueSaturated);

    clock->set(1012.0);
    observer->finishTransportWait(extra, true);
    CaptureEvidenceEvent ended = onlyEvent();
    // The returned value holds the start, so the duration 1012 - 1005 = 7 can be measured for an
    // untracked wait too.
    EXPECT_EQ(ended.durationMs, 7.0);
    EXPECT_EQ(ended.count, 32);
    EXPECT_EQ(ended.state, State::ok);

    // Finishing one frees a place for the next.
    observer->finishTransportWait(open.front(), true);
    drainEvents();
    observer->beginTransportWait(kMic, 1, Range{100, 100}, 1);
    EXPECT_EQ(onlyEvent().state, State::waiting);
}

// While an instance has unsent frames, beginning and finishing a wait each emit two events, the
// backlog first and the wait second. Code that counts events per call has to allow for this.
TEST_F(CaptureEvidenceObserverTests, TransportWaitReportsTheSpoolStateFirst) {
    observer->recordUnsent(kMeeting, 2, 8, arrival(995.0));
    drainEvents();
    CaptureEvidenceTransportWait wait = observer->beginTransportWait(kMeeting, 2, Range{8, 8}, 1);
    auto begun = drainEvents();
    ASSERT_EQ(begun.size(), 2u);
    EXPECT_EQ(begun[0].eventName, Name::nativeSpoolState);
    EXPECT_EQ(begun[0].count, 1);
    EXPECT_EQ(begun[1].eventName, Name::nativeTransportWait);
    observer->finishTransportWait(wait, true);
    auto ended = drainEvents();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].eventName, Name::nativeSpoolState);
    EXPECT_EQ(ended[1].eventName, Name::nativeTransportWait);
}

TEST_F(CaptureEvidenceObserverTests, ReconnectAttemptsAreCounted) {
    CaptureEvidenceReconnectAttempt first = observer->beginReconnect();
    EXPECT_EQ(first.count, 1);
    CaptureEvidenceEvent begun = onlyEvent();
    EXPECT_EQ(begun.eventName, Name::nativeReconnect);
    EXPECT_EQ(begun.component, CaptureEvidenceComponent::nativeTransport);
    EXPECT_FALSE(begun.sourceKind);
    EXPECT_EQ(begun.count, 1);
    EXPECT_EQ(begun.state, State::retrying);
    EXPECT_EQ(begun.errorCode, Code::none);

    // One way of finishing the same attempt, which began at the fixture's 1000.0 ms.
    struct Row {
        bool succeeded;
        std::optional<double> now;
        std::optional<double> duration;
        State state;
        Code code;
    };
    // 1250 - 1000 gives 250. An empty clock or a reading of 999, before the start, yields no
    // duration, and that outranks the outcome: the failed attempt at 999 reports clockUnavailable
    // and not transportUnavailable.
    const Row rows[] = {
        {true, 1250.0, 250.0, State::ok, Code::none},
        {false, 1250.0, 250.0, State::degraded, Code::transportUnavailable},
        {true, std::nullopt, std::nullopt, State::unavailable, Code::clockUnavailable},
        {false, 999.0, std::nullopt, State::unavailable, Code::clockUnavailable},
    };
    for (const Row& row : rows) {
        clock->set(row.now);
        // The same attempt is finished four times and each call emits an event, so the result
        // depends on the value passed in and the count stays 1.
        observer->finishReconnect(first, row.succeeded);
        CaptureEvidenceEvent ended = onlyEvent();
        EXPECT_EQ(ended.count, 1);
        EXPECT_EQ(ended.durationMs, row.duration);
        EXPECT_EQ(ended.state, row.state);
        EXPECT_EQ(ended.errorCode, row.code);
    }

    clock->set(std::nullopt);
    // The next attempt is number 2: counting happens on begin, and the four finishes above did not
    // advance it.
    CaptureEvidenceReconnectAttempt second = observer->beginReconnect();
    EXPECT_EQ(second.count, 2);
    EXPECT_FALSE(second.startedAtMs);
    CaptureEvidenceEvent blind = onlyEvent();
    EXPECT_EQ(blind.monotonicTimestampMs, kClockSyncMonotonicMs);
    EXPECT_EQ(blind.state, State::unavailable);
    EXPECT_EQ(blind.errorCode, Code::clockUnavailable);
}

TEST_F(CaptureEvidenceObserverTests, ReconnectCountStopsAtTheCeiling) {
    // With one place the buffer is full after the first attempt and the others are merely counted
    // as lost. The check therefore reads the returned attempt and not an event.
    observer = makeObserver(1);
    CaptureEvidenceReconnectAttempt attempt;
    for (int64_t i = 0; i < 1'000'002; ++i) attempt = observer->beginReconnect();
    EXPECT_EQ(attempt.count, 1'000'000);
}

TEST_F(CaptureEvidenceObserverTests, StopFenceIsAlwaysFenced) {
    // Both elements are spelled as optionals because a braced list in a range-for needs a single
    // element type. The fence keeps its state and code with or without a reading; the timestamp
    // alone changes.
    for (std::optional<double> now : {std::optional<double>(1500.0), std::optional<double>()}) {
        clock->set(now);
        observer->recordStopFence();
        CaptureEvidenceEvent event = onlyEvent();
        EXPECT_EQ(event.eventName, Name::nativeStopFence);
        EXPECT_EQ(event.component, CaptureEvidenceComponent::nativeTransport);
        EXPECT_EQ(event.monotonicTimestampMs, now.value_or(kClockSyncMonotonicMs));
        EXPECT_EQ(event.state, State::fenced);
        EXPECT_EQ(event.errorCode, Code::fenced);
    }
}

// Checks that no envelope vanishes or is counted twice while four writers and one drainer use the
// observer at once. The small buffer lets offers be lost, and the sum of drained and dropped must
// still come out exact.
TEST_F(CaptureEvidenceObserverTests, ConcurrentOffersAreEitherBufferedOrCounted) {
    observer = makeObserver(64);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<bool> done{false};
    // Plain integers suffice: the drainer alone changes them until it is joined, and the main
    // thread touches them afterwards.
    int64_t drained = 0;
    int64_t dropped = 0;
    std::thread drainer([&] {
        while (!done.load()) {
            CaptureEvidenceDrain drain = observer->drainBufferedEvidence();
            drained += static_cast<int64_t>(drain.envelopes.size());
            dropped += drain.droppedRecords;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (i % 2 == 0) {
                    observer->recordStopFence();
                } else {
                    // The thread index serves as the epoch, so each writer has its own instance
                    // and at most four waits are open at a time, well under the limit of 32. With
                    // no unsent frames recorded, no spool events join in.
                    auto wait = observer->beginTransportWait(kMic, t, Range{i, i}, 1);
                    observer->finishTransportWait(wait, true);
                }
            }
        });
    }
    // The order matters: the writers end first, then the drainer is told to stop and joined, and
    // the final drain picks up what arrived after its last pass.
    for (auto& writer : writers) writer.join();
    done.store(true);
    drainer.join();
    CaptureEvidenceDrain last = observer->drainBufferedEvidence();
    drained += static_cast<int64_t>(last.envelopes.size());
    dropped += last.droppedRecords;
    // Half the calls emit one envelope, the other half two each.
    EXPECT_EQ(drained + dropped, kThreads * (kPerThread / 2) * 3);
}

}  // namespace
}  // namespace CaptureClientCore
