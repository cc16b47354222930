/*
 * Drives a progress tracker with acknowledgements and checks how its accepted and durable
 * watermarks move. Each row of the main table starts a fresh tracker, applies one acknowledgement
 * together with an offered limit, and expects either the new pair of watermarks or an exception
 * that leaves the tracker as it was. The fixture installs a recorder as the unified-log backend
 * before each test, so a row can also compare the diagnostic line a refusal writes. The remaining
 * tests apply several acknowledgements in a row to one tracker and use values at the edge of the
 * 64-bit range.
 */
#include "CaptureClientCore/model/CaptureProgressWatermarkTracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "platform/unified_log/UnifiedLog.h"

namespace CaptureClientCore {
namespace {

using Phase = CaptureIngestAcknowledgementPhase;
using Mode = CaptureProgressWatermarkMode;

// The parts of a recorded mismatch entry that the tests compare, copied out of the recorder's
// longer argument list.
struct Logged {
    std::string function;
    std::string detail;
    CapturePlatform::OSLogType level;
};

// Captures the unified-log entries of the diagnostics facade.
class CaptureProgressWatermarkTrackerTests : public ::testing::Test {
protected:
    // Must run before a tracker is applied, because the mismatch line goes to whichever backend is
    // installed at that moment. A new recorder for each test keeps entries from leaking between
    // tests.
    void SetUp() override {
        recorder_ = std::make_shared<CapturePlatform::UnifiedLogRecorder>();
        CapturePlatform::installUnifiedLogBackend(recorder_);
    }
    // The backend is installed through a free function and not held by the fixture, so without
    // this step this test's recorder would stay installed after the fixture is gone.
    void TearDown() override { CapturePlatform::installUnifiedLogBackend(nullptr); }

    // Picks the mismatch entries out of everything recorded: argument 0 must be the event name, 1
    // is taken as the function and 3 as the detail text. An entry with another number of arguments
    // is skipped, so a changed log format shows up in the tests as a missing line.
    std::vector<Logged> mismatchLines() const {
        std::vector<Logged> lines;
        for (const auto& entry : recorder_->entries()) {
            // The size is tested first, which keeps the reads of arguments 0, 1 and 3 within
            // bounds.
            if (entry.arguments.size() == 4 && entry.arguments[0] == "acknowledgement_mismatch") {
                lines.push_back({entry.arguments[1], entry.arguments[3], entry.type});
            }
        }
        return lines;
    }

    std::shared_ptr<CapturePlatform::UnifiedLogRecorder> recorder_;
};

// Varies just the numbers and the phase; session, source and the other leading fields stay fixed.
// The text id follows the sequence, so sequence 12 gives "s1:mic:e1:s12".
CaptureIngestAck ack(int64_t sequence, int64_t acknowledged, std::optional<Phase> phase,
                     std::optional<int64_t> accepted, std::optional<int64_t> durable) {
    return CaptureIngestAck("ack", 1, "s1", "mic", sequence, acknowledged, "s1:mic:e1:s" + std::to_string(sequence),
                            phase, accepted, durable);
}

// One table row: the tracker's starting state, the input, and the expected outcome. The two
// optionals are separate because a refusal doesn't have to log: the legacy row with acknowledged 6
// below sequence 7 expects neither an advance nor a line.
struct Example {
    const char* name;
    Mode mode;
    int64_t trackerAccepted;
    int64_t trackerDurable;
    CaptureIngestAck acknowledgement;
    int64_t offered;
    std::optional<CaptureProgressWatermarkAdvance> advance;  // none: refused
    std::optional<std::string> logDetail;                    // the refusal's line, if any
};

// Dual rows fail the shape guard unless sequence <= accepted <= offered, durable <= accepted and
// acknowledged equals durable. With 15 offered, a declared 16 is refused; with acknowledged 10 and
// durable 9 it is refused too. A well-shaped acknowledgement can still fail the regression guard,
// as when a declared accepted of 18 meets a tracker at 20. Legacy rows move both watermarks to the
// acknowledged value and ignore the offered limit and the declared watermarks: sequence 8 with
// acknowledged 9 gives 9 and 9, although 1 and 2 are declared.
TEST_F(CaptureProgressWatermarkTrackerTests, WorkedExamples) {
    const std::vector<Example> examples = {
        {"dual accepted advances", Mode::dualV1, 10, 8, ack(12, 9, Phase::accepted, 12, 9), 15,
         CaptureProgressWatermarkAdvance{12, 9}, std::nullopt},
        {"dual accepted beyond offered", Mode::dualV1, 10, 8, ack(12, 9, Phase::accepted, 16, 9), 15, std::nullopt,
         "guard=dual_shape phase=accepted sequence=12 acknowledged=9 declared_accepted=16 declared_durable=9 "
         "offered=15 tracker_accepted=10 tracker_durable=8"},
        {"dual durable differs from acknowledged", Mode::dualV1, 10, 8, ack(12, 10, Phase::accepted, 12, 9), 15,
         std::nullopt,
         "guard=dual_shape phase=accepted sequence=12 acknowledged=10 declared_accepted=12 declared_durable=9 "
         "offered=15 tracker_accepted=10 tracker_durable=8"},
        {"dual durable keeps the larger accepted", Mode::dualV1, 20, 15, ack(16, 16, Phase::durable, 18, 16), 25,
         CaptureProgressWatermarkAdvance{20, 16}, std::nullopt},
        {"dual accepted regression", Mode::dualV1, 20, 15, ack(17, 16, Phase::accepted, 18, 16), 25, std::nullopt,
         "guard=watermark_regression phase=accepted sequence=17 acknowledged=16 declared_accepted=18 "
         "declared_durable=16 offered=25 tracker_accepted=20 tracker_durable=15"},
        {"dual no phase unchanged", Mode::dualV1, 20, 15, ack(20, 15, std::nullopt, 20, 15), 20,
         CaptureProgressWatermarkAdvance{20, 15}, std::nullopt},
        {"dual missing watermarks", Mode::dualV1, 3, 2, ack(4, 4, std::nullopt, std::nullopt, std::nullopt), 4,
         std::nullopt,
         "guard=dual_shape phase=none sequence=4 acknowledged=4 declared_accepted=nil declared_durable=nil "
         "offered=4 tracker_accepted=3 tracker_durable=2"},
        {"dual missing accepted only", Mode::dualV1, 3, 2, ack(4, 4, Phase::durable, std::nullopt, 4), 4,
         std::nullopt,
         "guard=dual_shape phase=durable sequence=4 acknowledged=4 declared_accepted=nil declared_durable=4 "
         "offered=4 tracker_accepted=3 tracker_durable=2"},
        {"dual durable above accepted", Mode::dualV1, 0, 0, ack(3, 5, Phase::accepted, 4, 5), 9, std::nullopt,
         "guard=dual_shape phase=accepted sequence=3 acknowledged=5 declared_accepted=4 declared_durable=5 "
         "offered=9 tracker_accepted=0 tracker_durable=0"},
        {"dual sequence above accepted", Mode::dualV1, 0, 0, ack(6, 4, Phase::accepted, 5, 4), 9, std::nullopt,
         "guard=dual_shape phase=accepted sequence=6 acknowledged=4 declared_accepted=5 declared_durable=4 "
         "offered=9 tracker_accepted=0 tracker_durable=0"},
        {"ingest example accepted", Mode::dualV1, 9, 8, ack(12, 10, Phase::accepted, 12, 10), 12,
         CaptureProgressWatermarkAdvance{12, 10}, std::nullopt},
        {"ingest example acknowledged 11", Mode::dualV1, 9, 8, ack(12, 11, Phase::accepted, 12, 10), 12,
         std::nullopt,
         "guard=dual_shape phase=accepted sequence=12 acknowledged=11 declared_accepted=12 declared_durable=10 "
         "offered=12 tracker_accepted=9 tracker_durable=8"},
        {"ingest example accepted 13", Mode::dualV1, 9, 8, ack(12, 10, Phase::accepted, 13, 10), 12, std::nullopt,
         "guard=dual_shape phase=accepted sequence=12 acknowledged=10 declared_accepted=13 declared_durable=10 "
         "offered=12 tracker_accepted=9 tracker_durable=8"},
        {"ingest example durable", Mode::dualV1, 12, 4, ack(5, 5, Phase::durable, 5, 5), 12,
         CaptureProgressWatermarkAdvance{12, 5}, std::nullopt},
        {"ingest example durable sent as accepted", Mode::dualV1, 12, 4, ack(5, 5, Phase::accepted, 5, 5), 12,
         std::nullopt,
         "guard=watermark_regression phase=accepted sequence=5 acknowledged=5 declared_accepted=5 "
         "declared_durable=5 offered=12 tracker_accepted=12 tracker_durable=4"},
        {"ingest example durable without phase", Mode::dualV1, 12, 4, ack(5, 5, std::nullopt, 5, 5), 12,
         std::nullopt,
         "guard=watermark_regression phase=none sequence=5 acknowledged=5 declared_accepted=5 declared_durable=5 "
         "offered=12 tracker_accepted=12 tracker_durable=4"},
        {"dual durable regression", Mode::dualV1, 10, 9, ack(8, 8, std::nullopt, 10, 8), 10, std::nullopt,
         "guard=watermark_regression phase=none sequence=8 acknowledged=8 declared_accepted=10 declared_durable=8 "
         "offered=10 tracker_accepted=10 tracker_durable=9"},
        {"legacy advances", Mode::legacy, 5, 5, ack(7, 7, std::nullopt, std::nullopt, std::nullopt), 0,
         CaptureProgressWatermarkAdvance{7, 7}, std::nullopt},
        {"legacy acknowledged below sequence", Mode::legacy, 5, 5, ack(7, 6, std::nullopt, std::nullopt, std::nullopt),
         0, std::nullopt, std::nullopt},
        {"legacy regression", Mode::legacy, 5, 5, ack(3, 4, std::nullopt, std::nullopt, std::nullopt), 9,
         std::nullopt,
         "guard=watermark_regression phase=none sequence=3 acknowledged=4 declared_accepted=nil "
         "declared_durable=nil offered=9 tracker_accepted=5 tracker_durable=5"},
        {"legacy ignores declared watermarks and offered", Mode::legacy, 5, 5, ack(8, 9, Phase::durable, 1, 2), 0,
         CaptureProgressWatermarkAdvance{9, 9}, std::nullopt},
    };

    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        // All rows share the fixture's recorder, so without clearing it a refusal in an earlier
        // row would be counted in this one.
        recorder_->clear();
        CaptureProgressWatermarkTracker tracker{example.mode, example.trackerAccepted, example.trackerDurable};
        // A copy taken before the call, against which a refused row is compared afterwards.
        const CaptureProgressWatermarkTracker before = tracker;
        if (example.advance) {
            EXPECT_EQ(tracker.apply(example.acknowledgement, example.offered), *example.advance);
            // The returned advance and the tracker's own fields are checked separately, since a
            // correct return value wouldn't prove that the state was stored.
            EXPECT_EQ(tracker.acceptedThrough, example.advance->acceptedThrough);
            EXPECT_EQ(tracker.durableThrough, example.advance->durableThrough);
        } else {
            // Written as try and catch because the error's value is compared as well as its type.
            try {
                tracker.apply(example.acknowledgement, example.offered);
                ADD_FAILURE() << "acknowledgement was applied";
            } catch (const CaptureClientError& error) {
                EXPECT_EQ(error, CaptureClientError::acknowledgementMismatch());
            }
            // A refusal must be all or nothing: neither watermark may have moved by the time the
            // exception leaves apply.
            EXPECT_EQ(tracker, before);
        }
        auto lines = mismatchLines();
        if (example.logDetail) {
            // Stops the test when the count is wrong, as reading lines[0] from an empty list would
            // be undefined behaviour. The rows after it are then not run.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].detail, *example.logDetail);
            EXPECT_EQ(lines[0].function, "apply(_:offeredThrough:)");
            EXPECT_EQ(lines[0].level, CapturePlatform::OSLogType::info);
        } else {
            // Covers successful rows as well as the refusal that is expected to stay silent.
            EXPECT_TRUE(lines.empty());
        }
    }
}

// The phase decides which watermark may lag. An accepted acknowledgement may declare an older
// durable value and a durable one an older accepted value; the tracker then keeps its own larger
// number.
TEST_F(CaptureProgressWatermarkTrackerTests, SequenceOfAcknowledgementsNeverLetsWatermarksFall) {
    CaptureProgressWatermarkTracker tracker{Mode::dualV1, 0, 0};
    EXPECT_EQ(tracker.apply(ack(3, 0, Phase::accepted, 3, 0), 3), (CaptureProgressWatermarkAdvance{3, 0}));
    // Declares accepted 2 while the tracker is at 3: the phase is durable, so 3 is kept and
    // durable rises from 0 to 2.
    EXPECT_EQ(tracker.apply(ack(2, 2, Phase::durable, 2, 2), 5), (CaptureProgressWatermarkAdvance{3, 2}));
    // The mirror case: accepted rises from 3 to 5, and the declared durable 1 doesn't pull the
    // tracker's 2 down.
    EXPECT_EQ(tracker.apply(ack(5, 1, Phase::accepted, 5, 1), 5), (CaptureProgressWatermarkAdvance{5, 2}));
    // Accepted 4 is below the tracker's 5 in the phase that reports acceptance, so this one is
    // refused and the state stays at 5 and 2.
    EXPECT_THROW(tracker.apply(ack(4, 1, Phase::accepted, 4, 1), 5), CaptureClientError);
    EXPECT_EQ(tracker, (CaptureProgressWatermarkTracker{Mode::dualV1, 5, 2}));
}

TEST_F(CaptureProgressWatermarkTrackerTests, ExtremeSequencesCompareWithoutArithmetic) {
    // The largest int64_t value. Adding one to it, as a check for the next expected sequence might
    // do, would be signed overflow.
    constexpr int64_t top = 9223372036854775807;
    CaptureProgressWatermarkTracker tracker{Mode::dualV1, top - 1, top - 2};
    EXPECT_EQ(tracker.apply(ack(top, top, std::nullopt, top, top), top), (CaptureProgressWatermarkAdvance{top, top}));
    CaptureProgressWatermarkTracker legacy{Mode::legacy, 0, 0};
    // The acknowledged value lies below the sequence, so it is refused. Subtracting the two to
    // compare them would overflow, which is why plain comparisons are needed.
    EXPECT_THROW(legacy.apply(ack(top, -top, std::nullopt, std::nullopt, std::nullopt), 0), CaptureClientError);
}

}  // namespace
}  // namespace CaptureClientCore
