// Replay equals memory: random runs of operations, reloaded after every
// one; and capacity eviction in one pass equals eviction one record at a
// time.

#include <gtest/gtest.h>

#include <random>

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "tests/CaptureClientCore/spool/SpoolTestSupport.h"

namespace {

using namespace CaptureSpoolTesting;
using Snapshot = CaptureEncryptedSpool::Snapshot;

// The script draws each operation and its arguments from one seeded generator, so with the same
// standard library a seed repeats its run exactly. Adding, removing or reordering a pick changes
// everything after it. Arguments are mostly taken from what the spool reports at that moment.
class RandomScript {
public:
    explicit RandomScript(uint32_t seed) : random_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, because the distribution is undefined when its upper
    // bound lies below its lower one; callers that pick from a list therefore return early when it
    // is empty.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // One operation on the spool; failures the spool reports are part of
    // the script.
    std::string step(CaptureEncryptedSpool& spool, std::atomic<int64_t>& now) {
        // About three steps in four go to s1. The kind follows from the source, so within this
        // script a source id never appears with two kinds.
        const std::string session = pick(4) == 0 ? "s2" : "s1";
        const std::string source = pick(2) == 0 ? "mic" : "app";
        const CaptureSourceKind kind = source == "mic" ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
        auto pending = spool.pending(session, source);
        // The clock moves 0 to 199 ms and never goes back, so neighbouring steps can share a time.
        now.fetch_add(pick(200));
        // The shares are set by the number of labels: append has four of fourteen, acknowledge
        // two, and the default branch is reached by 13 alone.
        switch (pick(14)) {
            case 0:
            case 1:
            case 2:
            case 3: {
                // An unseen stream reads as epoch 0 and starts at 1. One append in twenty moves to
                // the next epoch while sequences keep counting. The new epoch is stored before the
                // append, so it stays even if the spool refuses the record.
                int64_t epoch = epochs_[session + source];
                if (epoch == 0) epoch = 1;
                if (pick(20) == 0) ++epoch;
                epochs_[session + source] = epoch;
                // The next sequence of the source, from what the spool holds.
                const auto state = spool.snapshot();
                // The highest used sequence is the maximum over three places. With 4 acknowledged,
                // 6 held and a spoolFull gap ending at 9, the next record is 10. Looking at held
                // records alone would reuse numbers once they were acknowledged or evicted.
                int64_t highest = 0;
                if (auto a = state.acknowledgements.find({session, source}); a != state.acknowledgements.end()) {
                    highest = a->second;
                }
                for (const auto& [key, r] : state.records) {
                    if (key.sessionId == session && key.sourceId == source) highest = std::max(highest, key.sequence);
                }
                if (auto gaps = state.gapRecords.find(session); gaps != state.gapRecords.end()) {
                    for (const auto& g : gaps->second) {
                        // A gap whose reason does not consume sequences is passed over, so the
                        // next record may carry a number inside such a gap.
                        if (g.sourceId == source && CaptureEncryptedSpool::consumesSequences(g.reason)) {
                            highest = std::max(highest, g.endSequence);
                        }
                    }
                }
                spool.append(makeRecord({.session = session, .source = source, .sequence = highest + 1, .epoch = epoch,
                                         .kind = kind, .createdAtMs = now.load(),
                                         .audioBytes = static_cast<size_t>(20 + pick(200))}));
                return "append";
            }
            case 4:
            case 5:
                if (pending.empty()) return "nothing to acknowledge";
                // Any pending record may be chosen, not just the first, so acknowledgements also
                // arrive out of order.
                spool.acknowledge(ackOf(pending[static_cast<size_t>(pick(static_cast<int>(pending.size())))]));
                return "acknowledge";
            case 6: {
                // The range is made up without looking at the spool: it starts at 1 to 40 and
                // spans one to five sequences. It can overlap held records, acknowledged numbers
                // or earlier gaps, and the four reasons mix those that consume sequences with
                // those that do not.
                const int64_t start = 1 + pick(40);
                const CaptureGapReason reasons[] = {CaptureGapReason::sourceInterrupted, CaptureGapReason::spoolFull,
                                                    CaptureGapReason::transportUnavailable,
                                                    CaptureGapReason::liveAgeExceeded};
                spool.recordGap(makeGap(start, start + pick(5), reasons[pick(4)], source, session, 1 + pick(2), kind));
                return "gap";
            }
            case 7: {
                const CaptureTerminationReason reasons[] = {CaptureTerminationReason::crash,
                                                            CaptureTerminationReason::remoteStop,
                                                            CaptureTerminationReason::explicitStop};
                // Nothing keeps the script from stopping a session twice or from appending to it
                // after the stop.
                spool.markStop(stopOf(session, now.load(), reasons[pick(3)]));
                return "stop";
            }
            case 8: {
                if (pending.empty()) return "nothing to discard";
                // The range starts at a held record but may run up to two sequences past it, so it
                // can cover further records or numbers that the spool does not hold.
                const auto& first = pending[static_cast<size_t>(pick(static_cast<int>(pending.size())))];
                auto gap = makeGap(first.sequence, first.sequence + pick(3), CaptureGapReason::liveAgeExceeded, source,
                                   session, first.sourceEpoch, kind);
                if (pick(2) == 0) {
                    spool.discard(gap);
                    return "discard";
                }
                // The repair range repeats the gap's epoch, sequences and times, so both arguments
                // describe the same stretch of audio.
                spool.deferForRepair({session, source, kind, gap.sourceEpoch, gap.startSequence, gap.endSequence,
                                      gap.startedAtMs, gap.endedAtMs, CaptureAudioRepairReason::liveAgeExceeded},
                                     gap);
                return "defer";
            }
            case 9: {
                const auto gaps = spool.gaps(session);
                if (gaps.empty()) return "no gap to acknowledge";
                auto gap = gaps[static_cast<size_t>(pick(static_cast<int>(gaps.size())))];
                // Only a leading part is acknowledged, up to the whole gap. For 5-9 the pick is
                // from five values, giving an end of 5 to 9, never beyond the held end.
                gap.endSequence = gap.startSequence + pick(static_cast<int>(gap.endSequence - gap.startSequence + 1));
                spool.acknowledgeGap(gap);
                return "acknowledge gap";
            }
            case 10:
                // Half of the prunes look a full retention period ahead, without moving the
                // script's clock, so that stopped sessions can expire within a short run.
                spool.pruneExpired(now.load() + pick(2) * CaptureEncryptedSpool::retentionAfterStopMs);
                return "prune";
            case 11:
                spool.setBoundedCapacityEnabled(pick(3) != 0);
                return "bounded capacity";
            case 12:
                spool.scrubPlatformEvidence(session);
                return "scrub";
            default: {
                CaptureMeetingMixState state;
                state.sessionId = session;
                state.meetingId = "m-" + session;
                state.sourceId = "mix";
                state.sourceEpoch = 1;
                state.microphoneMuted = pick(2) == 0;
                // One save in four asks for compact, so both ways of saving occur in a run.
                spool.saveMixerState(state,
                                     pick(4) == 0 ? CaptureMixerStateSave::compact : CaptureMixerStateSave::append);
                return "save mixer state";
            }
        }
    }

private:
    std::mt19937 random_;
    // The last epoch tried for each stream, keyed by session and source joined together, such as
    // "s1mic".
    std::map<std::string, int64_t> epochs_;
};

// After each step the stored bytes are opened by a second spool and the two snapshots compared, so
// a failure names the first step at which file and memory part.
TEST(CaptureEncryptedSpoolReplayTests, ReplayEqualsMemoryAfterEveryOperation) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        SpoolHarness harness;
        harness.maxBytes = seed % 2 == 0 ? 60000 : 24000;  // small enough for rewrites and evictions
        auto spool = harness.open();
        RandomScript script(seed);
        std::map<std::string, int> done;
        for (int i = 0; i < 220; ++i) {
            std::string what;
            // A refusal does not end the step: the checks below still run, so a refused operation
            // must also leave file and memory equal. It is counted under its own text and does not
            // add to the counts required at the end.
            try {
                what = script.step(*spool, *harness.now);
                ++done[what];
            } catch (const CaptureSpoolError& error) {
                what = std::string("refused: ") + error.what();
                ++done[what];
            }
            // The reload has its own storage, so nothing it writes can reach the file of the
            // running script. It gets the same byte limit as the running spool.
            SpoolHarness relaunch;
            relaunch.maxBytes = harness.maxBytes;
            relaunch.storage->setBytes(harness.storage->bytes());
            std::optional<Snapshot> reloaded;
            try {
                reloaded = relaunch.open()->snapshot();
            } catch (const CaptureSpoolError& error) {
                FAIL() << "step " << i << " (" << what << ") left a file that does not load: " << error.what();
            }
            // The two flags belong to the spool object, not to the file.
            Snapshot memory = spool->snapshot();
            memory.mixerJournalWriteFailed = false;
            memory.mixerJournalActive = reloaded->mixerJournalActive;
            // Only one direction is required: if the reloaded spool has an active mixer journal,
            // the running one must too. The running one may be active while the reloaded one is
            // not, which is why the flag is copied before the comparison.
            ASSERT_TRUE(!reloaded->mixerJournalActive || spool->snapshot().mixerJournalActive);
            ASSERT_EQ(*reloaded, memory) << "step " << i << ": " << what;
            // The limit must hold after every step, including refused ones and those made while
            // bounded capacity is switched off.
            ASSERT_LE(spool->byteCount(), harness.maxBytes) << "step " << i;
        }
        // The run did exercise the spool.
        EXPECT_GE(done["append"], 40);
        // The keys must match the texts returned by step, since a misspelt key silently counts as
        // 0. Of 220 steps about 63 try an append, so the minimum of 40 above leaves room for
        // refusals.
        EXPECT_GE(done["acknowledge"] + done["discard"] + done["defer"], 10);
        EXPECT_GE(harness.storage->replacementCount(), 3);
    }
}

// What one-at-a-time eviction gives: evict the next record, recompute the
// gaps over the evicted set, encode the whole image, until it fits.
struct OneAtATime {
    CaptureEncryptedSpool::RecordMap records;
    CaptureEncryptedSpool::GapMap gaps;
    size_t imageBytes = 0;
};

// The slow reference model. It adds the new record to a copy of the held ones and returns at the
// first image that fits, so nothing is evicted if the record fits at once. It throws when no
// record other than the new one is left to evict.
OneAtATime evictOneAtATime(const Snapshot& before, const CaptureSpoolRecord& appended, int64_t capacity) {
    const AESGCMCaptureSpoolCrypto crypto;
    const auto key = testKey();
    CaptureSpoolFrameCodec codec(crypto, key);
    OneAtATime result;
    result.records = before.records;
    result.records.emplace(CaptureSpoolRecordKey::of(appended), appended);
    std::vector<CaptureSpoolRecord> evicted;
    // Left empty because the calling test saves no mixer state. If it did, the image built here
    // would come out without it.
    CaptureEncryptedSpool::MixerMap mixers;
    while (true) {
        // Computed each time from the original gaps and the full evicted set, not from the
        // previous result. Gaps take room in the image too, so an eviction need not free the
        // record's whole size, and the image has to be encoded again.
        result.gaps = CaptureEncryptedSpool::gapsByAddingEvictedRecords(evicted, before.gapRecords);
        // Records in session, source, sequence, epoch order, as the spool
        // keeps them (it decides which epoch an acknowledgement frame takes
        // when none is remembered).
        std::vector<const CaptureSpoolRecord*> ordered;
        // These pointers lead into the record map, so the list is rebuilt in each pass after a
        // record has been erased.
        for (const auto& [key, r] : result.records) ordered.push_back(&r);
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
            return std::tie(a->sessionId, a->sourceId, a->sequence, a->sourceEpoch) <
                   std::tie(b->sessionId, b->sourceId, b->sequence, b->sourceEpoch);
        });
        CaptureEncryptedSpool::JournalState state;
        state.records = ordered;
        state.gaps = &result.gaps;
        state.deferredRanges = &before.deferredAudioRanges;
        state.acknowledgements = &before.acknowledgements;
        state.acknowledgementEpochs = &before.acknowledgementEpochs;
        state.eventIds = &before.eventIds;
        state.stopIntents = &before.stopIntents;
        state.mixerStates = &mixers;
        result.imageBytes = CaptureEncryptedSpool::compactedJournal(codec, state).size();
        if (static_cast<int64_t>(result.imageBytes) <= capacity) return result;
        // The new record's key is passed as the spared one, so it can never be chosen to make room
        // for itself.
        auto victim = CaptureEncryptedSpool::oldestEvictableRecord(result.records, CaptureSpoolRecordKey::of(appended));
        if (!victim) throw CaptureSpoolError::capacityExceeded();
        result.records.erase(CaptureSpoolRecordKey::of(*victim));
        evicted.push_back(*victim);
    }
}

TEST(CaptureEncryptedSpoolReplayTests, EvictionInOnePassEqualsEvictionOneRecordAtATime) {
    CAPTURE_SPOOL_TABLE_OUTSIDE_THREAD_SANITIZER();
    // One generator serves all rounds, so the data of a round depends on the draws before it and a
    // round cannot be repeated alone by its number.
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        SpoolHarness harness;
        auto spool = harness.open();
        // Three sources of two sessions with interleaved creation times,
        // some acknowledgements, a few gaps and stops.
        std::map<std::string, int64_t> next;
        const int frames = 30 + static_cast<int>(random() % 40);
        for (int i = 0; i < frames; ++i) {
            const int which = static_cast<int>(random() % 3);
            const std::string session = which == 2 ? "s2" : "s1";
            const std::string source = which == 1 ? "app" : "mic";
            const int64_t sequence = ++next[session + source];
            // Each stream counts from 1 without holes and changes to epoch 2 at sequence 21.
            // Creation times are random, so the lowest sequence of a stream is often not its
            // oldest record.
            spool->append(makeRecord({.session = session, .source = source, .sequence = sequence,
                                      .epoch = sequence > 20 ? 2 : 1, .createdAtMs = static_cast<int64_t>(random() % 5000),
                                      .audioBytes = 50 + random() % 300}));
        }
        const auto mic = spool->pending("s1", std::string("mic"));
        if (mic.size() > 3) spool->acknowledge(ackOf(mic[2]));
        spool->recordGap(makeGap(200, 201, CaptureGapReason::sourceInterrupted));
        spool->recordGap(makeGap(500, 500, CaptureGapReason::spoolFull, "app"));
        spool->markStop(stopOf("s2", 3, CaptureTerminationReason::crash));

        const Snapshot before = spool->snapshot();
        // Sequence 501 follows the app gap at 500, whose reason consumes sequences. Its creation
        // time of 9999 is later than that of any record above, which stay below 5000.
        const auto appended = makeRecord({.session = "s1", .source = "app", .sequence = 501,
                                          .createdAtMs = 9999, .audioBytes = 200});
        // A capacity between a tenth and a half of what is held.
        const int64_t held = spool->byteCount();
        // With 10000 bytes held, the result lies between 1000 and 4999.
        const int64_t capacity = held / 10 + static_cast<int64_t>(random() % static_cast<uint32_t>(held * 4 / 10));
        // A first guess at the file limit whose audio capacity is the one wanted, for example 4000
        // for a capacity of 3000. The loops below then correct it one byte at a time, so a close
        // guess keeps them short.
        harness.maxBytes = capacity + std::min<int64_t>(capacity / 3, 16384);
        while (CaptureEncryptedSpool::audioCapacityFor(harness.maxBytes) < capacity) ++harness.maxBytes;
        while (CaptureEncryptedSpool::audioCapacityFor(harness.maxBytes) > capacity) --harness.maxBytes;
        spool = harness.open();
        spool->setBoundedCapacityEnabled(true);
        spool->setCapacityEvictionMarginBytes(0);  // exactly what the new record needs (the margin: scale tests)
        // The model is given the capacity the spool itself reports, so both work to the same limit
        // even if the search above did not hit the wanted value exactly.
        const int64_t audioCapacity = spool->audioCapacityBytes();

        std::optional<OneAtATime> expected;
        try {
            // If the model throws, expected stays empty, which stands for a refusal below.
            expected = evictOneAtATime(before, appended, audioCapacity);
        } catch (const CaptureSpoolError&) {
        }
        const auto result = spoolErrorOf([&] { spool->append(appended); });
        if (!expected) {
            EXPECT_EQ(result, CaptureSpoolError::Case::capacityExceeded);
            // A refused append must change nothing: no record evicted on the way may be missing
            // and no gap may have been added.
            EXPECT_EQ(spool->snapshot(), before);
            continue;
        }
        ASSERT_EQ(result, std::nullopt);
        const Snapshot after = spool->snapshot();
        EXPECT_EQ(after.records, expected->records);
        EXPECT_EQ(after.gapRecords, expected->gaps);
        EXPECT_EQ(static_cast<size_t>(spool->byteCount()), expected->imageBytes);
        // The count covers the harness from its creation, so filling the spool and reopening it
        // must not have replaced the file either.
        EXPECT_EQ(harness.storage->replacementCount(), 1) << "one rewrite";
        SpoolHarness relaunch;
        relaunch.storage->setBytes(harness.storage->bytes());
        EXPECT_EQ(relaunch.open()->snapshot(), after);
    }
}

}  // namespace
