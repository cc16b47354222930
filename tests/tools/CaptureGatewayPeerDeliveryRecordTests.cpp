// The peer's frame-by-frame record (copies received, durable times) and its
// seeded reply chooser.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>

#include "CaptureClientCore/model/CaptureAudioFormat.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "tools/gateway_peer/CaptureGatewayPeerDeliveryRecord.h"
#include "tools/gateway_peer/CaptureGatewayPeerReplyChooser.h"

namespace {

using namespace CaptureTools;
using CaptureClientCore::CaptureIngestFrame;
using Kind = CaptureGatewayPeerReply::Kind;

// Checks the bookkeeping a gateway peer does, without any network. Reports of durable sequences go
// into a times table and frames into a delivery record, with times passed in as plain numbers, so
// the expected values can be worked out by hand. The reply chooser runs from a seed instead: two
// choosers with one seed are drawn in step, and long-run shares are compared with the configured
// rates. Audio here is one repeated byte value, and that value tells copies apart by digest.
std::vector<uint8_t> pcm(uint8_t value) { return std::vector<uint8_t>(3200, value); }

// An empty eventId stands for "e" plus the sequence, so two calls with the same arguments give
// equal copies, and changing the value, the event id or the epoch gives a copy that differs in
// that alone.
CaptureIngestFrame frame(int64_t sequence, uint8_t value, std::string eventId = {}, int64_t epoch = 1,
                         std::string session = "s-1") {
    CaptureIngestFrame f;
    f.sessionId = std::move(session);
    f.writerGeneration = 1;
    f.sourceId = "mic";
    f.sourceEpoch = epoch;
    f.sequence = sequence;
    f.eventId = eventId.empty() ? "e" + std::to_string(sequence) : std::move(eventId);
    f.audioBase64 = CaptureFoundation::base64::encode(pcm(value));
    f.audioFormat = CaptureClientCore::CaptureAudioFormat::engineFormat();
    return f;
}

struct DurableCase {
    const char* name;
    int64_t sequence;
    std::optional<int64_t> expected;
};

class DurableTimesTests : public ::testing::TestWithParam<DurableCase> {};

// Watermark 3 at t=100, 7 at t=200 (5 at t=150 is below nothing: it is
// kept); a repeat of 7 at t=300 changes nothing; a gap 9-12 at t=250 and the
// same run again at t=400; a watermark 10 at t=500.
TEST_P(DurableTimesTests, TheFirstReportReachingASequenceGivesItsTime) {
    CaptureGatewayPeerDurableTimes times;
    times.noteDurableThrough(3, 100);
    times.noteDurableThrough(5, 150);
    times.noteDurableThrough(7, 200);
    times.noteDurableThrough(7, 300);
    // A watermark below the current 7 must neither lower it nor give 1 and 2 a later time.
    times.noteDurableThrough(2, 350);
    // Starts at 9 while the watermark is 7, so 8 is left without a time until a later watermark
    // passes it.
    times.noteDurableRange(9, 12, 250);
    times.noteDurableRange(9, 12, 400);
    // Passing over 8, 9 and 10 fills in 8 alone, at 500; 9 and 10 keep 250 from the earlier run.
    times.noteDurableThrough(10, 500);
    EXPECT_EQ(times.durableAt(GetParam().sequence), GetParam().expected);
    // The run up to 12 does not raise the watermark, although 11 and 12 have a time of their own.
    EXPECT_EQ(times.durableThrough(), 10);
}

INSTANTIATE_TEST_SUITE_P(Table, DurableTimesTests,
                         ::testing::Values(DurableCase{"First", 1, 100}, DurableCase{"AtFirstWatermark", 3, 100},
                                           DurableCase{"JustAbove", 4, 150}, DurableCase{"Second", 7, 200},
                                           DurableCase{"AfterHole", 8, 500}, DurableCase{"GapStart", 9, 250},
                                           DurableCase{"GapInsideWatermark", 10, 250},
                                           DurableCase{"GapEnd", 12, 250}, DurableCase{"Beyond", 13, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryRecordTests, KeepsEachDistinctCopyWithItsDigestAndReceptions) {
    CaptureGatewayPeerDeliveryRecord record;
    record.noteFrame("s-1", frame(2, 20), 10);
    record.noteFrame("s-1", frame(1, 10), 11);
    record.noteFrame("s-1", frame(1, 10), 12);             // a repeat
    record.noteFrame("s-1", frame(1, 99), 13);             // other audio
    record.noteFrame("s-1", frame(1, 10, "other"), 14);    // other event id
    record.noteFrame("s-1", frame(1, 10, "e1", 2), 15);    // other epoch
    record.noteFrame("s-1", frame(3, 30, {}, 1, "s-2"), 16);  // another session on this stream: not kept
    auto broken = frame(4, 40);
    broken.audioBase64 = "not base64";
    record.noteFrame("s-1", broken, 17);

    const auto copies = record.receivedFrames();
    // Eight frames were noted; the repeat joins an earlier copy and the one for s-2 is dropped,
    // which leaves six.
    ASSERT_EQ(copies.size(), 6u);
    // The trailing 2 and 11 are the receptions and the time of the first of them; the repeat at 12
    // does not move it.
    EXPECT_EQ(copies[0], (CaptureGatewayPeerReceivedFrame{"s-1", "mic", 1, 1, "e1",
                                                          CaptureFoundation::crypto::sha256Hex(pcm(10)), 2, 11}));
    EXPECT_EQ(copies[1].sha256, CaptureFoundation::crypto::sha256Hex(pcm(99)));
    EXPECT_EQ(copies[1].receptions, 1);
    EXPECT_EQ(copies[2].eventId, "other");
    EXPECT_EQ(copies[3].sourceEpoch, 2);
    EXPECT_EQ(copies[4].sequence, 2);
    EXPECT_EQ(copies[5].sequence, 4);
    // Audio that cannot be decoded still leaves a copy, with an empty digest.
    EXPECT_EQ(copies[5].sha256, "");

    record.noteDurableThrough("s-1", "mic", 2, 40);
    // Watermark 2 and the run 4-4 leave 3 uncovered, so 3 has no time while 4 has its own, earlier
    // than that of 1.
    record.noteDurableRange("s-1", "mic", 4, 4, 30);
    EXPECT_EQ(record.durableAt("s-1", "mic", 1), 40);
    EXPECT_EQ(record.durableAt("s-1", "mic", 3), std::nullopt);
    EXPECT_EQ(record.durableAt("s-1", "mic", 4), 30);
    EXPECT_EQ(record.durableAt("s-1", "sys", 1), std::nullopt);
    EXPECT_EQ(record.durableAt("s-2", "mic", 1), std::nullopt);
}

TEST(ReplyChooserTests, TheSameSeedDrawsTheSameRepliesAndTheRatesHold) {
    CaptureGatewayPeerMisbehaviour rates;
    rates.seed = 42;
    rates.drop = 0.1;
    rates.duplicate = 0.1;
    rates.holdForReorder = 0.05;
    rates.closeConnection = 0.02;
    rates.abortConnection = 0.03;
    // A rate of its own, outside the sum of the five above: those add up to 0.3 and leave 0.7 for
    // plain acknowledgements.
    rates.delay = 0.2;
    rates.maximumDelayMilliseconds = 50;
    CaptureGatewayPeerReplyChooser one(rates), two(rates);
    rates.seed = 43;
    CaptureGatewayPeerReplyChooser other(rates);
    constexpr int draws = 20000;
    bool differs = false;
    std::map<Kind, int> kinds;
    for (int i = 0; i < draws; ++i) {
        const auto a = one.next();
        const auto b = two.next();
        const auto c = other.next();
        ASSERT_EQ(a.kind, b.kind);
        ASSERT_EQ(a.delayMilliseconds, b.delayMilliseconds);
        differs = differs || a.kind != c.kind || a.delayMilliseconds != c.delayMilliseconds;
        ++kinds[a.kind];
        ASSERT_GE(a.delayMilliseconds, 0);
        ASSERT_LE(a.delayMilliseconds, 50);
        if (a.delayMilliseconds > 0) {
            EXPECT_TRUE(a.kind == Kind::acknowledge || a.kind == Kind::duplicate);
        }
    }
    EXPECT_TRUE(differs);
    const auto expectShare = [&](Kind kind, double rate) {
        // With 20000 draws a share of 0.7 has a standard deviation near 0.003, so 0.01 leaves
        // about three of them.
        EXPECT_NEAR(kinds[kind] / double(draws), rate, 0.01) << static_cast<int>(kind);
    };
    expectShare(Kind::drop, 0.1);
    expectShare(Kind::duplicate, 0.1);
    expectShare(Kind::holdForReorder, 0.05);
    expectShare(Kind::closeConnection, 0.02);
    expectShare(Kind::abortConnection, 0.03);
    expectShare(Kind::acknowledge, 0.7);
    const auto& counts = one.counts();
    EXPECT_EQ(counts.dropped, kinds[Kind::drop]);
    EXPECT_EQ(counts.acknowledged, kinds[Kind::acknowledge]);
    // Each draw lands in exactly one of the six kinds; delayed is left out because it comes on top
    // of a kind.
    EXPECT_EQ(counts.acknowledged + counts.dropped + counts.duplicated + counts.heldForReorder + counts.closed +
                  counts.aborted,
              draws);
    // Delays only on answers that are sent: 80% of draws, a fifth of those.
    EXPECT_NEAR(counts.delayed / double(draws), 0.8 * 0.2, 0.01);
    // A delayed duplicate adds two here, once for its kind and once for the delay.
    EXPECT_EQ(counts.misbehaviours(), draws - counts.acknowledged + counts.delayed);
}

TEST(ReplyChooserTests, WithoutRatesEveryReplyIsAPromptAcknowledgement) {
    CaptureGatewayPeerReplyChooser chooser(CaptureGatewayPeerMisbehaviour{});
    for (int i = 0; i < 100; ++i) {
        const auto reply = chooser.next();
        EXPECT_EQ(reply.kind, Kind::acknowledge);
        EXPECT_EQ(reply.delayMilliseconds, 0);
    }
    EXPECT_EQ(chooser.counts().misbehaviours(), 0);
}

struct RefusedCase {
    const char* name;
    CaptureGatewayPeerMisbehaviour rates;
};

class ReplyChooserRefusalTests : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReplyChooserRefusalTests, RefusesRatesThatAreNotRates) {
    EXPECT_THROW(CaptureGatewayPeerReplyChooser{GetParam().rates}, std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyChooserRefusalTests,
    ::testing::Values(RefusedCase{"Negative", {.seed = 1, .drop = -0.1}},
                      RefusedCase{"AboveOne", {.seed = 1, .delay = 1.5, .maximumDelayMilliseconds = 5}},
                      RefusedCase{"NotANumber", {.seed = 1, .duplicate = std::numeric_limits<double>::quiet_NaN()}},
                      RefusedCase{"ExclusiveSumAboveOne", {.seed = 1, .drop = 0.6, .closeConnection = 0.6}},
                      RefusedCase{"DelayWithoutMaximum", {.seed = 1, .delay = 0.5}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
