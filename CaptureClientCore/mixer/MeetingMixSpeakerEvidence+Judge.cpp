// The local-voice and double-talk judge: decides for each 10 ms microphone
// block of a rendered window whether it can be judged and, if so, whether
// the user spoke while the far end was quiet (local voice) or while it was
// not (double talk). Far-end quietness is judged on far blocks placed on the
// far lane's own raw time scale, because the two lanes sit on the mixed
// timeline with different offsets.

#include <algorithm>
#include <cmath>
#include <limits>

#include "CaptureClientCore/mixer/MeetingMixSpeakerEvidence.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;
using CaptureCapability::EchoCancellationEvidenceRefusal;

// One microphone block queued by `rendering` for `judge`. The verdict needs far audio from after
// the block, so the decision waits until that audio is in the judging history or the history is
// about to be cleared.
struct MeetingMixSpeakerEvidence::PendingBlock {
    enum class Kind { laneUnfilled, offsetUnknown, aecUnverified, judged };
    Kind kind = Kind::laneUnfilled;
    // Stays at `other` when the window's refusal code maps to no known reason.
    EchoCancellationEvidenceRefusal refusal = EchoCancellationEvidenceRefusal::other;  // aecUnverified
    int64_t bit = 0;                    // judged: 2^i
    int64_t targetMs = 0;               // judged: the microphone block's raw time
    double rmsDecibels = 0;             // judged: the microphone block's RMS level
    // Taken at the same mixed position, so its raw time can differ from `targetMs`. It is set even
    // when the far block's own offset is unknown.
    std::optional<BlockLevel> farLevel; // judged: the same-position far block, when filled
};

namespace {

constexpr int64_t kPerBlock = MeetingMixLaneBlocks::samplesPerBlock;
constexpr int64_t kBlocks = MeetingMixLaneBlocks::blockCount;
constexpr int64_t kBlockMs = CaptureVoiceEvidence::blockMilliseconds;
constexpr int64_t kWindowMs = kBlocks * kBlockMs;
constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();

// Counts never wrap, whatever a restored state started from.
void bump(int64_t& count) { count = saturatingAdd(count, int64_t{1}); }

// Raw time of block `i` of a lane whose mixed time is `mixedMs`: usable only
// with a known offset, without overflow and within +-2^50.
std::optional<int64_t> rawTime(const MeetingMixLaneBlocks& blocks, int64_t i, std::optional<int64_t> mixedMs) {
    // Raw time is mixed time minus the lane offset: mixed 1030 with offset 250 gives raw 780. The
    // state is tested first, so an offset that is not known is never used.
    if (!mixedMs || blocks.offsetState[i] != MeetingMixLaneBlocks::offsetKnown) return std::nullopt;
    auto raw = checkedSub(*mixedMs, blocks.offset[i]);
    constexpr int64_t limit = MeetingMixSpeakerEvidence::rawTimeLimit;
    // Bounding the result here lets later code add a block length to a raw time without overflow
    // checks.
    if (!raw || *raw < -limit || *raw > limit) return std::nullopt;
    return raw;
}

std::optional<int64_t> blockTime(int64_t windowStartMs, int64_t block) {
    return checkedAdd(windowStartMs, block * kBlockMs);
}

// Adds one far block to a judging history: extends the last run when the
// block continues it with the same verdict and offset, else appends a run.
void extend(JudgingHistory& history, bool quiet, int64_t offset, int64_t rawMs) {
    if (!history.runs.empty()) {
        MeetingMixHistoryRun& last = history.runs.back();
        // The start must match the end exactly. A block 1 ms late opens a new run, although
        // `holeBefore` does not count that as a hole.
        if (last.endMs() == rawMs && last.quiet == quiet && last.offset == offset) {
            last.blockCount = saturatingAdd(last.blockCount, int64_t{1});
            return;
        }
    }
    history.runs.push_back(MeetingMixHistoryRun{quiet, offset, rawMs, 1});
}

// Tolerates a gap of 1 ms: after a run ending at 810, a block at 811 follows on and one at 812
// leaves a hole. An empty history or a block that steps back in raw time gives no hole.
bool holeBefore(const JudgingHistory& history, int64_t rawMs) {
    return !history.runs.empty() && saturatingAdd(history.runs.back().endMs(), int64_t{1}) < rawMs;
}

// The far lane of the window being judged and of its first two lookahead
// windows, with each block's level computed at most once per render.
class FarLane {
public:
    // Keeps pointers and spans into the caller's data, so the evidence and samples must outlive
    // this object. Slot 0 is the judged window and slots 1 and 2 are the lookahead; further
    // lookahead entries are ignored.
    FarLane(const MeetingMixLaneBlocks& current, int64_t startMs, std::span<const int32_t> samples,
            std::span<const MeetingMixFarLookahead> lookahead) {
        windows_[0] = {&current, samples, startMs};
        count_ = 1;
        for (size_t k = 0; k < std::min<size_t>(lookahead.size(), 2); ++k) {
            // The first lookahead window starts one window after `startMs`, the second two. A
            // start that overflows stays empty, and `rawTime` then gives no time for any of its
            // blocks.
            auto start = checkedAdd(startMs, static_cast<int64_t>(k + 1) * kWindowMs);
            windows_[count_++] = {lookahead[k].blocks, lookahead[k].samples, start};
        }
    }

    size_t count() const { return count_; }
    const MeetingMixLaneBlocks* blocks(size_t w) const { return windows_[w].blocks; }
    std::span<const int32_t> samples(size_t w) const { return windows_[w].samples; }
    std::optional<int64_t> startMs(size_t w) const { return windows_[w].startMs; }

    // Fills the cache on first use, so the scan in `loudSpans` and the later loops in `rendering`
    // share one computation. The returned reference points into this object.
    const BlockLevel& level(size_t w, int64_t j) {
        auto& cached = levels_[w][static_cast<size_t>(j)];
        if (!cached) cached = MeetingMixSpeakerEvidence::level(windows_[w].samples, j);
        return *cached;
    }

private:
    struct Window {
        const MeetingMixLaneBlocks* blocks = nullptr;
        std::span<const int32_t> samples;
        std::optional<int64_t> startMs;
    };
    std::array<Window, 3> windows_{};
    size_t count_ = 0;
    std::array<std::array<std::optional<BlockLevel>, kBlocks>, 3> levels_{};
};

// Collects the raw intervals of loud far blocks over all available windows. It skips unusable
// blocks instead of stopping at them, so it can hold loud audio from beyond a gap, which the runs
// of the judging history leave out.
std::vector<JudgingHistory::Span> loudSpans(FarLane& far) {
    std::vector<JudgingHistory::Span> spans;
    for (size_t w = 0; w < far.count(); ++w) {
        const MeetingMixLaneBlocks* blocks = far.blocks(w);
        if (blocks == nullptr) break;
        for (int64_t j = 0; j < kBlocks; ++j) {
            if (blocks->fill[j] < kPerBlock) continue;
            auto start = far.startMs(w);
            auto raw = rawTime(*blocks, j, start ? blockTime(*start, j) : std::nullopt);
            if (!raw) continue;
            if (far.samples(w).size() < static_cast<size_t>(kPerBlock * (j + 1))) continue;
            if (MeetingMixSpeakerEvidence::isFarBlockQuiet(far.level(w, j))) continue;
            // Half-open interval: a block at raw 780 covers 780 up to, but not including, 790.
            spans.push_back({*raw, *raw + kBlockMs});
        }
    }
    return spans;
}

// Requires every sample to be exactly zero; a low level is not enough. A block the span does not
// fully cover is not silent.
bool blockIsSilent(std::span<const int32_t> samples, int64_t block) {
    if (samples.size() < static_cast<size_t>(kPerBlock * (block + 1))) return false;
    auto first = samples.begin() + block * kPerBlock;
    return std::all_of(first, first + kPerBlock, [](int32_t x) { return x == 0; });
}

}  // namespace

// ---- levels -------------------------------------------------------------

BlockLevel MeetingMixSpeakerEvidence::level(std::span<const int32_t> samples, int64_t block) {
    // A block out of range or not fully covered reads as minus infinity, the same as digital
    // silence, so callers must check the fill themselves before trusting a quiet result.
    if (block < 0 || block >= kBlocks || samples.size() < static_cast<size_t>(kPerBlock * (block + 1))) {
        return {kNegativeInfinity, kNegativeInfinity};
    }
    const int32_t* x = samples.data() + block * kPerBlock;
    int64_t peak = 0;
    // Widened before `std::abs`, because the smallest 32-bit value has no positive 32-bit
    // counterpart.
    for (int64_t n = 0; n < kPerBlock; ++n) peak = std::max<int64_t>(peak, std::abs(static_cast<int64_t>(x[n])));

    // The mean square is defined over a double-precision sum. While every
    // square stays below 2^40 all partial sums are integers below 2^53, so
    // an integer sum gives the same value (and runs much faster); larger
    // values take the double sum itself.
    double sum = 0;
    if (peak <= (int64_t{1} << 20)) {
        int64_t exact = 0;
        for (int64_t n = 0; n < kPerBlock; ++n) exact += static_cast<int64_t>(x[n]) * x[n];
        sum = static_cast<double>(exact);
    } else {
        for (int64_t n = 0; n < kPerBlock; ++n) {
            const double value = static_cast<double>(x[n]);
            sum += value * value;
        }
    }
    const double meanSquare = sum / static_cast<double>(kPerBlock);
    BlockLevel result;
    // Decibels relative to full scale 32768: a block with a constant magnitude of 3277 gives about
    // -20 dB. A zero mean square is handled apart and compares below every finite threshold.
    result.rmsDecibels = meanSquare == 0 ? kNegativeInfinity : 20.0 * std::log10(std::sqrt(meanSquare) / 32768.0);
    result.peakDecibels =
        peak == 0 ? kNegativeInfinity : 20.0 * std::log10(static_cast<double>(peak) / 32768.0);
    return result;
}

// Both limits must hold, so a short click with a low RMS but a high peak is still not quiet.
// Values equal to a limit count as quiet.
bool MeetingMixSpeakerEvidence::isFarBlockQuiet(const BlockLevel& level) {
    return level.rmsDecibels <= farQuietRmsDecibels && level.peakDecibels <= farQuietPeakDecibels;
}

// Upper edges are inclusive: -60 falls in bucket 1 and -59.9 in bucket 2. Minus infinity falls in
// bucket 0.
size_t MeetingMixSpeakerEvidence::farRmsBucket(double rmsDecibels) {
    if (rmsDecibels <= -70) return 0;
    if (rmsDecibels <= -60) return 1;
    if (rmsDecibels <= -50) return 2;
    if (rmsDecibels <= -40) return 3;
    return 4;
}

// ---- far-end quiet test -------------------------------------------------

std::optional<bool> MeetingMixSpeakerEvidence::farEndIsQuiet(const JudgingHistory& history, int64_t from,
                                                             int64_t to) {
    // The answer has three states: quiet, not quiet, or empty when the history cannot tell. Before
    // the floor, runs have been dropped, so a window reaching back past it cannot be answered.
    if (history.floorRawMs && from < *history.floorRawMs) return std::nullopt;
    if (history.runs.empty()) return std::nullopt;
    // Looks at the run added last, which after a backward step need not be the latest in raw time.
    // `judge` repeats this test to tell missing lookahead from other gaps.
    if (history.runs.back().endMs() < to) return std::nullopt;

    // Coverage is tested on the runs in raw-time order; the history is
    // nearly always in that order already, so a sorted copy is made only
    // when the far timeline stepped back.
    auto byStart = [](const MeetingMixHistoryRun& a, const MeetingMixHistoryRun& b) {
        return a.rawStartMs < b.rawStartMs;
    };
    std::vector<MeetingMixHistoryRun> sortedCopy;
    std::span<const MeetingMixHistoryRun> sorted = history.runs;
    // The history itself keeps its order of arrival, because `extend` and `holeBefore` work on the
    // run added last.
    if (!std::is_sorted(history.runs.begin(), history.runs.end(), byStart)) {
        sortedCopy = history.runs;
        std::stable_sort(sortedCopy.begin(), sortedCopy.end(), byStart);
        sorted = sortedCopy;
    }

    if (from < sorted[0].rawStartMs) return std::nullopt;
    size_t next = 1;
    int64_t covered = 0;
    // `from` itself must lie inside a run; the 1 ms tolerance applies only between runs. With runs
    // 0 to 100 and 101 to 200, a `from` of 100 is in neither and gives no answer.
    if (from < sorted[0].endMs()) {
        covered = sorted[0].endMs();
    } else {
        bool found = false;
        for (; next < sorted.size(); ++next) {
            // Starts ascend from here on, so no later run can contain `from` either.
            if (sorted[next].rawStartMs > from) return std::nullopt;
            if (sorted[next].endMs() > from) {
                covered = sorted[next].endMs();
                ++next;
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    for (; next < sorted.size() && covered < to; ++next) {
        const MeetingMixHistoryRun& run = sorted[next];
        // A run lying wholly inside the covered range adds nothing and must not pull `covered`
        // back.
        if (run.endMs() <= covered) continue;
        // With coverage up to 810, a run starting at 811 continues it, while one at 812 leaves the
        // window unanswered.
        if (saturatingAdd(covered, int64_t{1}) < run.rawStartMs) return std::nullopt;
        covered = run.endMs();
    }
    if (covered < to) return std::nullopt;

    // Loudness is tested only after coverage is proven, so a loud block in a partly known window
    // still gives no answer. A single overlapping millisecond is enough for "not quiet".
    for (const auto& run : history.runs) {
        if (!run.quiet && run.rawStartMs < to && run.endMs() > from) return false;
    }
    // Catches loud blocks that never entered the runs or were cleared from them by a history
    // break.
    for (const auto& span : history.loudSpans) {
        if (span.startMs < to && span.endMs > from) return false;
    }
    return true;
}

std::vector<JudgingHistory::Span> MeetingMixSpeakerEvidence::loudFarSpans(
    const MeetingMixWindowEvidence& evidence, int64_t startMs, std::span<const int32_t> meetingAudioSamples,
    std::span<const MeetingMixFarLookahead> lookahead) {
    // Builds its own level cache, so nothing is shared with a `rendering` call on the same window.
    FarLane far(evidence.meetingAudio, startMs, meetingAudioSamples, lookahead);
    return loudSpans(far);
}

// ---- judging pending blocks ----------------------------------------------

void MeetingMixSpeakerEvidence::judge(std::vector<PendingBlock>& pending, const JudgingHistory& history,
                                      CaptureVoiceEvidence& masks) {
    // Decides the queued blocks in order against the history as it stands now, then empties the
    // queue. Order matters because the hangover passes from block to block.
    if (pending.empty()) return;
    // Carried over from the previous call or window. Blocks that cannot be judged set it to zero,
    // so local voice is not extended across them.
    int64_t h = hangoverBlocks;
    for (const PendingBlock& block : pending) {
        switch (block.kind) {
            case PendingBlock::Kind::laneUnfilled:
                bump(counters.laneUnfilled);
                h = 0;
                continue;
            case PendingBlock::Kind::offsetUnknown:
                bump(counters.offsetUnknown);
                h = 0;
                continue;
            case PendingBlock::Kind::aecUnverified: {
                bump(counters.aecUnverified);
                const size_t position = CaptureCapability::index(block.refusal);
                // A refusal whose index lies outside the array still counts in the total above.
                if (position < counters.aecUnverifiedByRefusal.size()) bump(counters.aecUnverifiedByRefusal[position]);
                h = 0;
                continue;
            }
            case PendingBlock::Kind::judged:
                break;
        }

        const int64_t target = block.targetMs;
        const double mic = block.rmsDecibels;
        const std::optional<BlockLevel>& far = block.farLevel;
        std::optional<bool> verdict = farEndIsQuiet(history, target - quietWindowBeforeMs, target + quietWindowAfterMs);
        // Counts only blocks for which far audio does not yet reach the end of the quiet window.
        // Other gaps show up solely as `historyIncomplete`.
        if (!verdict && (history.runs.empty() || history.runs.back().endMs() < target + quietWindowAfterMs)) {
            bump(probe.lookaheadCoverageFailures);
        }
        // The history is asked in raw time, while this checks the far block mixed in at the same
        // position. It can only turn quiet into not quiet; an empty verdict does not equal true
        // and stays empty.
        if (verdict == true && far && !isFarBlockQuiet(*far)) verdict = false;

        const bool speech = isMicrophoneSpeech(mic);
        if (speech) {
            bump(probe.micSpeech);
            if (far) bump(probe.farRmsDuringMicSpeech[farRmsBucket(far->rmsDecibels)]);
            if (!verdict) {
                bump(probe.micSpeechHistoryIncomplete);
            } else if (!*verdict) {
                bump(probe.micSpeechFarNotQuiet);
                // RMS takes precedence when both limits are exceeded. Neither counter moves when
                // the loud audio lies only in neighbouring blocks, so the two need not add up to
                // `micSpeechFarNotQuiet`.
                if (far && far->rmsDecibels > farQuietRmsDecibels) {
                    bump(probe.micSpeechFarRms);
                } else if (far && far->peakDecibels > farQuietPeakDecibels) {
                    bump(probe.micSpeechFarPeak);
                }
            }
        }
        if (!verdict) {
            bump(counters.historyIncomplete);
            h = 0;
            continue;
        }

        // Set for every block with a verdict, speech or not, so local voice and double talk are
        // always subsets of this mask.
        masks.evaluatedMask |= block.bit;
        bump(counters.evaluated);
        if (speech && *verdict) {
            masks.localVoiceMask |= block.bit;
            bump(counters.local);
            h = hangoverLength;
        } else if (speech) {
            masks.doubleTalkMask |= block.bit;
            bump(counters.doubleTalk);
            h = 0;
        } else if (!*verdict) {
            // A far end that is not quiet ends the hangover, so softer microphone sound after it
            // is not taken for the user's voice.
            h = 0;
        } else if (h > 0 && mic >= hangoverSpeechRmsDecibels) {
            // A block that missed the speech test still counts as local voice while the hangover
            // runs, and it restarts the full length. A soft ending can thus continue for as long
            // as it reaches the hangover level.
            masks.localVoiceMask |= block.bit;
            bump(counters.local);
            h = hangoverLength;
        } else {
            // Each fainter block uses up one step: from 2, two in a row reach 0, and then only a
            // block passing the speech test can start local voice again.
            h = std::max<int64_t>(h - 1, 0);
        }
    }
    // Stored only here, after the loop, so the next call continues from the last block decided.
    // Clearing the queue keeps blocks from being counted twice.
    hangoverBlocks = h;
    pending.clear();
}

// ---- rendering a window -------------------------------------------------

MeetingMixSpeakerEvidence::Judgement MeetingMixSpeakerEvidence::rendering(
    const std::optional<MeetingMixWindowEvidence>& evidence, int64_t startMs,
    std::span<const int32_t> microphoneSamples, std::span<const int32_t> meetingAudioSamples,
    std::span<const MeetingMixFarLookahead> lookahead) const {
    // Stands in for absent evidence, so such a window passes through the same loop and counters as
    // any other.
    static const MeetingMixWindowEvidence kNothingPlaced{};
    const MeetingMixWindowEvidence& e = evidence ? *evidence : kNothingPlaced;
    const MeetingMixLaneBlocks& micBlocks = e.microphone;
    const MeetingMixLaneBlocks& farBlocks = e.meetingAudio;

    // All changes go to a copy of this state. Rendering a window again therefore starts from the
    // same history until the caller adopts the returned state.
    Judgement result{CaptureVoiceEvidence{}, *this};
    MeetingMixSpeakerEvidence& s = result.state;
    CaptureVoiceEvidence& masks = result.masks;

    FarLane far(farBlocks, startMs, meetingAudioSamples, lookahead);
    // Starts as a copy of the ring but lives only for this call, because it also takes in
    // lookahead audio. The loud spans are gathered up front and survive every reset below.
    JudgingHistory h{s.ring, s.historyFloorRawMs, loudSpans(far)};
    std::vector<PendingBlock> pending;
    pending.reserve(static_cast<size_t>(kBlocks));

    auto resetJudgingHistory = [&] {
        // The waiting blocks depend on the runs about to be cleared, so they are judged first. The
        // floor is also derived from those runs and must be taken before the clear.
        s.judge(pending, h, masks);
        h.floorRawMs = floor(h.runs, h.floorRawMs);
        h.runs.clear();
    };
    auto historyBreak = [&] {
        // Unlike a plain reset, a break also drops the carried ring, so later windows cannot look
        // back across it.
        s.historyFloorRawMs = floor(s.ring, s.historyFloorRawMs);
        s.ring.clear();
        resetJudgingHistory();
    };

    for (int64_t i = 0; i < kBlocks; ++i) {
        const std::optional<int64_t> mixedMs = blockTime(startMs, i);

        // The far block at the same mixed position.
        std::optional<BlockLevel> farLevel;
        // The far block comes before the microphone block of the same position. A break at block
        // `i` therefore judges only earlier microphone blocks, and block `i` is queued against the
        // new history.
        if (farBlocks.fill[i] < kPerBlock) {
            historyBreak();
        } else {
            farLevel = far.level(0, i);
            bump(s.probe.farRmsAll[farRmsBucket(farLevel->rmsDecibels)]);
            if (auto raw = rawTime(farBlocks, i, mixedMs)) {
                const bool quiet = isFarBlockQuiet(*farLevel);
                s.pushHistory(quiet, farBlocks.offset[i], *raw);
                // Must precede `extend`, which would move the end of the history. With a last end
                // of 810 and a block at 830, the waiting blocks are judged, the runs cleared, and
                // a new run starts at 830.
                if (holeBefore(h, *raw)) resetJudgingHistory();
                extend(h, quiet, farBlocks.offset[i], *raw);
            } else {
                historyBreak();
            }
        }

        bump(s.counters.blocks);

        // How far apart the two lanes' raw clocks are at this position.
        if (micBlocks.fill[i] >= kPerBlock && farBlocks.fill[i] >= kPerBlock &&
            micBlocks.offsetState[i] == MeetingMixLaneBlocks::offsetKnown &&
            farBlocks.offsetState[i] == MeetingMixLaneBlocks::offsetKnown) {
            // Mixed time cancels out, so far raw minus microphone raw equals microphone offset
            // minus far offset. At mixed 1030 with offsets 250 and 200, the raw times are 780 and
            // 830 and the lag is 50.
            if (auto lag = checkedSub(micBlocks.offset[i], farBlocks.offset[i])) {
                s.probe.farMinusMicRawLagLastMs = *lag;
                // The smallest 64-bit value has no positive counterpart, so its magnitude is
                // capped at the largest one.
                const int64_t magnitude =
                    *lag == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : std::abs(*lag);
                s.probe.farMinusMicRawLagMaxAbsMs = std::max(s.probe.farMinusMicRawLagMaxAbsMs, magnitude);
            }
        }

        // The microphone block, judged once the far history around it is known.
        PendingBlock block;
        // The tests run from fill to offset to verification, so a block with several problems is
        // counted under the first only.
        if (micBlocks.fill[i] < kPerBlock) {
            block.kind = PendingBlock::Kind::laneUnfilled;
        } else if (auto raw = rawTime(micBlocks, i, mixedMs); !raw) {
            block.kind = PendingBlock::Kind::offsetUnknown;
        } else {
            // A muted block needs no echo-cancellation proof, but only if it was explicitly
            // silenced throughout and its samples really are zero.
            const bool verified =
                micBlocks.verifiedFill[i] >= kPerBlock ||
                (micBlocks.explicitlySilencedFill && (*micBlocks.explicitlySilencedFill)[i] >= kPerBlock &&
                 blockIsSilent(microphoneSamples, i));
            if (verified) {
                block.kind = PendingBlock::Kind::judged;
                // Block 3 gets bit 8, the position it takes in all three masks.
                block.bit = int64_t{1} << i;
                block.targetMs = *raw;
                block.rmsDecibels = level(microphoneSamples, i).rmsDecibels;
                block.farLevel = farLevel;
            } else {
                block.kind = PendingBlock::Kind::aecUnverified;
                block.refusal = CaptureCapability::echoCancellationEvidenceRefusal(micBlocks.refusal[i])
                                    .value_or(EchoCancellationEvidenceRefusal::other);
            }
        }
        // Blocks that cannot be judged are queued too, since `judge` must meet them in sequence to
        // count them and end the hangover.
        pending.push_back(block);
    }

    // The far audio that followed the window reaches the judging history
    // only (the ring takes it when its own window is judged).
    for (size_t w = 1; w < far.count(); ++w) {
        const MeetingMixLaneBlocks* blocks = far.blocks(w);
        if (blocks == nullptr) break;
        const std::optional<int64_t> windowStart = far.startMs(w);
        bool stop = false;
        for (int64_t j = 0; j < kBlocks && !stop; ++j) {
            // Lookahead counts only while it is unbroken, so the first unfilled block ends it for
            // both windows.
            if (blocks->fill[j] < kPerBlock) {
                stop = true;
                break;
            }
            auto raw = rawTime(*blocks, j, windowStart ? blockTime(*windowStart, j) : std::nullopt);
            // A hole here stops the lookahead instead of resetting the history, because the blocks
            // still waiting need the runs before it.
            if (!raw || holeBefore(h, *raw)) {
                stop = true;
                break;
            }
            extend(h, isFarBlockQuiet(far.level(w, j)), blocks->offset[j], *raw);
        }
        if (stop) break;
    }

    // Judges what is still waiting, now with the lookahead in place, and stores the hangover in
    // the returned state. The judging history itself is then discarded.
    s.judge(pending, h, masks);
    return result;
}

}  // namespace CaptureClientCore
