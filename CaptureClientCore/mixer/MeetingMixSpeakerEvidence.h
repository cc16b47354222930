#pragma once

// The speaker-evidence state a meeting mixer carries while speaker evidence
// is on: a bounded history of the far end (the meeting-audio lane) on its
// own raw time scale, the floor below which that history gives no verdict,
// the local-voice hangover, the running counts of judged and unjudged
// microphone blocks and diagnostic probe values; and the judge that turns
// one rendered window into voice evidence and the next state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureVoiceEvidence.h"
#include "CaptureClientCore/mixer/MeetingMixWindowEvidence.h"
#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Consecutive far blocks with the same verdict and offset. The run covers the
// raw times rawStartMs ... rawStartMs + 10 * blockCount (its end).
struct MeetingMixHistoryRun {
    bool quiet = false;       // RMS <= -70 dB and peak <= -50 dB
    int64_t offset = 0;       // the far lane's offset of these blocks (mixed time - raw time)
    int64_t rawStartMs = 0;   // raw time of the first block
    int64_t blockCount = 1;   // 10 ms blocks, at least 1

    bool operator==(const MeetingMixHistoryRun&) const = default;

    // rawStartMs + 10 * blockCount, saturated at the limits of 64 bits.
    int64_t endMs() const;

    // All four keys required.
    static MeetingMixHistoryRun fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// Running counts of microphone blocks, persisted with the mixer.
struct SpeakerEvidenceCounters {
    static constexpr size_t refusalCount = CaptureCapability::allEchoCancellationEvidenceRefusals.size();

    int64_t blocks = 0;             // of every judged window, ten per window
    int64_t evaluated = 0;          // judged (bit set in the evaluated mask)
    int64_t local = 0;              // judged as local voice
    int64_t doubleTalk = 0;         // judged as double talk
    int64_t laneUnfilled = 0;       // microphone lane held fewer than 160 samples
    int64_t offsetUnknown = 0;      // microphone raw time not usable
    int64_t aecUnverified = 0;      // not echo-cancellation verified
    int64_t historyIncomplete = 0;  // far-end history gave no verdict
    // One count per refusal reason, in the reasons' declared order.
    std::vector<int64_t> aecUnverifiedByRefusal = std::vector<int64_t>(refusalCount, 0);

    bool operator==(const SpeakerEvidenceCounters&) const = default;

    // Exactly one by-refusal entry per reason, and every count >= 0.
    bool isValid() const;

    // "blocks=... evaluated=... local=... double_talk=... lane_unfilled=...
    // offset_unknown=... aec_unverified=... history_incomplete=..." followed
    // by "<refusal token>=<count>" for the ten reasons, single spaces.
    std::string diagnosticDetail() const;

    // The eight counts are required. A missing by-refusal list, one that is
    // not an integer array, or one that is not ten long becomes ten zeros
    // with the last one (`other`) equal to aecUnverified.
    static SpeakerEvidenceCounters fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// Diagnostic values of the judge; never persisted and without equality.
struct SpeakerEvidenceProbe {
    static constexpr size_t bucketCount = 5;

    int64_t micSpeech = 0;                   // judged microphone blocks with speech (RMS >= -45 dB)
    int64_t micSpeechHistoryIncomplete = 0;  // of those, no far-end verdict
    int64_t micSpeechFarNotQuiet = 0;        // of those, far end not quiet
    int64_t micSpeechFarRms = 0;             // of the not-quiet ones, same-position far RMS above -70 dB
    int64_t micSpeechFarPeak = 0;            // of the not-quiet ones, far RMS at most -70 dB but peak above -50 dB
    std::array<int64_t, bucketCount> farRmsAll{};              // every filled far block by RMS bucket
    std::array<int64_t, bucketCount> farRmsDuringMicSpeech{};  // far blocks beside a speaking microphone block
    int64_t farMinusMicRawLagLastMs = 0;
    int64_t farMinusMicRawLagMaxAbsMs = 0;
    int64_t lookaheadCoverageFailures = 0;  // judged blocks without verdict whose history ended too early
    int64_t lookaheadHolds = 0;             // kept 0 here; the mixer reports its own
    int64_t lookaheadHoldMaxMs = 0;         // kept 0 here; the mixer reports its own

    // "mic_speech=... mic_speech_history_incomplete=... ... lookahead_hold_max_ms=...".
    std::string diagnosticDetail() const;
};

// The level of one 10 ms block, in dB relative to 16-bit full scale.
struct BlockLevel {
    double rmsDecibels = 0;
    double peakDecibels = 0;

    bool operator==(const BlockLevel&) const = default;
};

// The far-end history one judgement runs against.
struct JudgingHistory {
    std::vector<MeetingMixHistoryRun> runs;     // in the order they were added
    std::optional<int64_t> floorRawMs;          // raw time before which no verdict is given
    struct Span {
        int64_t startMs = 0;
        int64_t endMs = 0;
        bool operator==(const Span&) const = default;
    };
    std::vector<Span> loudSpans;                // raw-time spans [start, end) of loud far audio
};

struct MeetingMixJudgement;

class MeetingMixSpeakerEvidence {
public:
    // The ring keeps at most this many blocks (960 ms).
    static constexpr int64_t historyBlockLimit = 96;
    static constexpr int64_t hangoverLength = 15;

    // Level thresholds, dB relative to full scale.
    static constexpr double farQuietRmsDecibels = -70;
    static constexpr double farQuietPeakDecibels = -50;
    static constexpr double speechRmsDecibels = -45;
    static constexpr double hangoverSpeechRmsDecibels = -55;
    // The far history a microphone block is judged on: raw far time from
    // target - 690 ms up to target + 10 ms.
    static constexpr int64_t quietWindowBeforeMs = 690;
    static constexpr int64_t quietWindowAfterMs = 10;
    // Raw times beyond +-2^50 ms are not used.
    static constexpr int64_t rawTimeLimit = int64_t{1} << 50;
    // Restored runs and floors beyond +-2^51 ms are refused.
    static constexpr int64_t restoredTimeLimit = int64_t{1} << 51;

    std::vector<MeetingMixHistoryRun> ring;       // far history in the order pushed, <= 96 blocks
    std::optional<int64_t> historyFloorRawMs;     // raw time before which the history gives no verdict
    int64_t hangoverBlocks = 0;                   // 0 ... 15
    SpeakerEvidenceCounters counters;
    SpeakerEvidenceProbe probe;

    MeetingMixSpeakerEvidence() = default;

    // Ring, floor, hangover and counters; the probe takes no part.
    bool operator==(const MeetingMixSpeakerEvidence& other) const;

    // ---- history --------------------------------------------------------

    // Adds one far block at raw time `rawStartMs`: a hole of more than 1 ms
    // after the last run empties the ring (raising the floor past its loud
    // runs); a block that continues the last run with the same verdict and
    // offset extends it; anything else starts a new run. Then trims.
    void pushHistory(bool quiet, int64_t offset, int64_t rawStartMs);
    // Drops the oldest blocks beyond 96, raising the floor to the start of
    // the oldest block kept.
    void trimHistory();
    // The floor to use when `runs` are thrown away: the latest end of a loud
    // run, or `floor` when that is later or there is none.
    static std::optional<int64_t> floor(std::span<const MeetingMixHistoryRun> afterResetting,
                                        std::optional<int64_t> floor);

    // Runs of 1...96 blocks, 96 blocks in all, starts and floor within
    // +-2^51, hangover 0...15, valid counters. Offsets, flags and the probe
    // are not checked.
    bool isValidForRestoration() const;

    // ---- the judge ------------------------------------------------------

    // The voice evidence of a judged window and the state after it.
    using Judgement = MeetingMixJudgement;

    // Judges the ten microphone blocks of one window and answers the voice
    // evidence together with the state after the window; this state is not
    // changed. `evidence` is the window's lane-block evidence (absent: the
    // default, nothing placed), `startMs` its start on the mixed timeline,
    // the arrays its two lanes (1600 samples each), `lookahead` the far lane
    // of the following windows in order (only the first two are used).
    Judgement rendering(const std::optional<MeetingMixWindowEvidence>& evidence, int64_t startMs,
                        std::span<const int32_t> microphoneSamples, std::span<const int32_t> meetingAudioSamples,
                        std::span<const MeetingMixFarLookahead> lookahead) const;

    // The level of block `block` of a sample array; both -infinity when the
    // array is too short, each -infinity when its value is 0.
    static BlockLevel level(std::span<const int32_t> samples, int64_t block);
    // RMS <= -70 dB and peak <= -50 dB.
    static bool isFarBlockQuiet(const BlockLevel& level);
    // Microphone speech: RMS >= -45 dB.
    static bool isMicrophoneSpeech(double rmsDecibels) { return rmsDecibels >= speechRmsDecibels; }
    // 0: <= -70, 1: <= -60, 2: <= -50, 3: <= -40, 4: above -40 dB.
    static size_t farRmsBucket(double rmsDecibels);
    // true / false, or nothing when the history does not cover [from, to)
    // without a hole of more than 1 ms (or reaches below its floor).
    static std::optional<bool> farEndIsQuiet(const JudgingHistory& history, int64_t from, int64_t to);
    // The spans [raw, raw + 10) of the loud, placed far blocks of the
    // window and its first two lookahead windows.
    static std::vector<JudgingHistory::Span> loudFarSpans(const MeetingMixWindowEvidence& evidence, int64_t startMs,
                                                          std::span<const int32_t> meetingAudioSamples,
                                                          std::span<const MeetingMixFarLookahead> lookahead);

    // ---- JSON -----------------------------------------------------------

    // "ring", "historyFloorRawMs" (left out when absent), "hangoverBlocks",
    // "counters". The probe is never written; a decoded state has a fresh
    // one. No range checks (see isValidForRestoration).
    static MeetingMixSpeakerEvidence fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;

    // One microphone block waiting for judgement (used by the judge).
    struct PendingBlock;

private:
    void judge(std::vector<PendingBlock>& pending, const JudgingHistory& history, CaptureVoiceEvidence& masks);
};

struct MeetingMixJudgement {
    CaptureVoiceEvidence masks;
    MeetingMixSpeakerEvidence state;
};

}  // namespace CaptureClientCore
