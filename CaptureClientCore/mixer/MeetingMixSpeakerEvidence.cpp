/*
 * Keeps the far-end history and the counts that microphone blocks are judged with, and turns them
 * into JSON and one-line diagnostic text. Far blocks arrive one at a time through pushHistory,
 * which extends the last run, starts a new one or empties the ring after a hole, and then calls
 * trimHistory to bound the ring. When history is dropped, historyFloorRawMs can rise but does not
 * fall, so lost times are not taken for covered ones. fromJson takes the numbers as they stand;
 * isValidForRestoration tests their ranges separately.
 */
#include "CaptureClientCore/mixer/MeetingMixSpeakerEvidence.h"

#include <algorithm>

#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;
using CaptureCapability::allEchoCancellationEvidenceRefusals;

// ---- runs ---------------------------------------------------------------

int64_t MeetingMixHistoryRun::endMs() const {
    // The end is exclusive: a run from 1000 with 3 blocks ends at 1030, which is the raw start of
    // the block that would continue it. A decoded run can hold extreme numbers, and saturation
    // keeps them from causing signed overflow, which is undefined in C++.
    return saturatingAdd(rawStartMs, saturatingMul(blockCount, int64_t{10}));
}

// Ranges are not tested here, so a blockCount of 0 or less decodes without complaint and is
// refused by isValidForRestoration.
MeetingMixHistoryRun MeetingMixHistoryRun::fromJson(const JsonValue& json) {
    MeetingMixHistoryRun run;
    run.quiet = json::required<bool>(json, "quiet");
    run.offset = json::required<int64_t>(json, "offset");
    run.rawStartMs = json::required<int64_t>(json, "rawStartMs");
    run.blockCount = json::required<int64_t>(json, "blockCount");
    return run;
}

JsonValue MeetingMixHistoryRun::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "quiet", quiet);
    json::put(json, "offset", offset);
    json::put(json, "rawStartMs", rawStartMs);
    json::put(json, "blockCount", blockCount);
    return json;
}

// ---- counters -----------------------------------------------------------

bool SpeakerEvidenceCounters::isValid() const {
    // The list is a vector, so its type does not fix its length and a decoded or assigned one has
    // to be measured first.
    if (aecUnverifiedByRefusal.size() != refusalCount) return false;
    for (int64_t count : {blocks, evaluated, local, doubleTalk, laneUnfilled, offsetUnknown, aecUnverified,
                          historyIncomplete}) {
        if (count < 0) return false;
    }
    return std::all_of(aecUnverifiedByRefusal.begin(), aecUnverifiedByRefusal.end(),
                       [](int64_t count) { return count >= 0; });
}

std::string SpeakerEvidenceCounters::diagnosticDetail() const {
    std::string line;
    line.reserve(320);
    auto item = [&line](std::string_view key, int64_t value) {
        line += key;
        line += '=';
        line += std::to_string(value);
    };
    item("blocks", blocks);
    line += ' ';
    item("evaluated", evaluated);
    line += ' ';
    item("local", local);
    line += ' ';
    item("double_talk", doubleTalk);
    line += ' ';
    item("lane_unfilled", laneUnfilled);
    line += ' ';
    item("offset_unknown", offsetUnknown);
    line += ' ';
    item("aec_unverified", aecUnverified);
    line += ' ';
    item("history_incomplete", historyIncomplete);
    line += ' ';
    for (size_t i = 0; i < refusalCount; ++i) {
        if (i > 0) line += ' ';
        // The position in the list decides the reason, so counts must be stored in the declared
        // order. A list that is too short prints 0 for the remaining reasons instead of being read
        // past its end, which keeps the set of keys constant.
        item(CaptureCapability::token(allEchoCancellationEvidenceRefusals[i]),
             i < aecUnverifiedByRefusal.size() ? aecUnverifiedByRefusal[i] : 0);
    }
    return line;
}

SpeakerEvidenceCounters SpeakerEvidenceCounters::fromJson(const JsonValue& json) {
    SpeakerEvidenceCounters counters;
    counters.blocks = json::required<int64_t>(json, "blocks");
    counters.evaluated = json::required<int64_t>(json, "evaluated");
    counters.local = json::required<int64_t>(json, "local");
    counters.doubleTalk = json::required<int64_t>(json, "doubleTalk");
    counters.laneUnfilled = json::required<int64_t>(json, "laneUnfilled");
    counters.offsetUnknown = json::required<int64_t>(json, "offsetUnknown");
    counters.aecUnverified = json::required<int64_t>(json, "aecUnverified");
    counters.historyIncomplete = json::required<int64_t>(json, "historyIncomplete");
    auto byRefusal = json::lenient<std::vector<int64_t>>(json, "aecUnverifiedByRefusal");
    if (byRefusal && byRefusal->size() == refusalCount) {
        counters.aecUnverifiedByRefusal = std::move(*byRefusal);
    } else {
        // An older or damaged list: everything unverified counts as `other`.
        counters.aecUnverifiedByRefusal.assign(refusalCount, 0);
        // With aecUnverified = 7 the list becomes zeros with a 7 in last place, so its sum still
        // matches the total. A negative total is copied as well and then fails isValid.
        counters.aecUnverifiedByRefusal.back() = counters.aecUnverified;
    }
    return counters;
}

JsonValue SpeakerEvidenceCounters::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "blocks", blocks);
    json::put(json, "evaluated", evaluated);
    json::put(json, "local", local);
    json::put(json, "doubleTalk", doubleTalk);
    json::put(json, "laneUnfilled", laneUnfilled);
    json::put(json, "offsetUnknown", offsetUnknown);
    json::put(json, "aecUnverified", aecUnverified);
    json::put(json, "historyIncomplete", historyIncomplete);
    json::put(json, "aecUnverifiedByRefusal", aecUnverifiedByRefusal);
    return json;
}

// ---- probe --------------------------------------------------------------

std::string SpeakerEvidenceProbe::diagnosticDetail() const {
    std::string line;
    line.reserve(480);
    auto item = [&line](std::string_view key, int64_t value) {
        line += key;
        line += '=';
        line += std::to_string(value);
    };
    item("mic_speech", micSpeech);
    line += ' ';
    item("mic_speech_history_incomplete", micSpeechHistoryIncomplete);
    line += ' ';
    item("mic_speech_far_not_quiet", micSpeechFarNotQuiet);
    line += ' ';
    item("mic_speech_far_rms", micSpeechFarRms);
    line += ' ';
    item("mic_speech_far_peak", micSpeechFarPeak);
    line += ' ';
    for (size_t k = 0; k < bucketCount; ++k) {
        if (k > 0) line += ' ';
        // The key is a temporary string viewed by item; it lives until the call returns, and by
        // then its characters have been copied into the line.
        item("far_rms_all_" + std::to_string(k), farRmsAll[k]);
    }
    line += ' ';
    for (size_t k = 0; k < bucketCount; ++k) {
        if (k > 0) line += ' ';
        item("far_rms_mic_speech_" + std::to_string(k), farRmsDuringMicSpeech[k]);
    }
    line += ' ';
    item("far_minus_mic_raw_lag_last_ms", farMinusMicRawLagLastMs);
    line += ' ';
    item("far_minus_mic_raw_lag_max_abs_ms", farMinusMicRawLagMaxAbsMs);
    line += ' ';
    item("lookahead_coverage_failures", lookaheadCoverageFailures);
    line += ' ';
    item("lookahead_holds", lookaheadHolds);
    line += ' ';
    item("lookahead_hold_max_ms", lookaheadHoldMaxMs);
    return line;
}

// ---- state --------------------------------------------------------------

bool MeetingMixSpeakerEvidence::operator==(const MeetingMixSpeakerEvidence& other) const {
    // Because the probe is left out, a state read back from its own JSON can equal the one written
    // although its probe starts afresh.
    return ring == other.ring && historyFloorRawMs == other.historyFloorRawMs &&
           hangoverBlocks == other.hangoverBlocks && counters == other.counters;
}

void MeetingMixSpeakerEvidence::pushHistory(bool quiet, int64_t offset, int64_t rawStartMs) {
    // Only the last run is compared. If it ends at 1000, a block at 1001 is still accepted and one
    // at 1002 empties the ring. A block that starts before that end is no hole and becomes a run
    // of its own.
    if (!ring.empty() && saturatingAdd(ring.back().endMs(), int64_t{1}) < rawStartMs) {
        // The floor has to be taken before the ring is cleared, since it is computed from the runs
        // about to go.
        historyFloorRawMs = floor(ring, historyFloorRawMs);
        ring.clear();
    }
    // Joining needs an exact match of times, because a run stores just its start and count and
    // could not express a 1 ms gap or an overlap inside it.
    if (!ring.empty() && ring.back().endMs() == rawStartMs && ring.back().quiet == quiet &&
        ring.back().offset == offset) {
        ring.back().blockCount = saturatingAdd(ring.back().blockCount, int64_t{1});
    } else {
        ring.push_back(MeetingMixHistoryRun{quiet, offset, rawStartMs, 1});
    }
    trimHistory();
}

void MeetingMixSpeakerEvidence::trimHistory() {
    int64_t total = 0;
    for (const auto& run : ring) total = saturatingAdd(total, run.blockCount);
    // With 96 blocks or fewer the excess is 0 or negative, and the loop below does not run.
    int64_t excess = saturatingSub(total, historyBlockLimit);
    size_t removed = 0;
    while (excess > 0 && removed < ring.size()) {
        MeetingMixHistoryRun& first = ring[removed];
        const int64_t dropped = std::min(first.blockCount, excess);
        const int64_t newStart = saturatingAdd(first.rawStartMs, saturatingMul(dropped, int64_t{10}));
        // Runs stand in push order, not sorted by time, so a run dropped later may start earlier.
        // Taking the maximum keeps the floor from moving back. Unlike floor(), this counts quiet
        // runs too.
        historyFloorRawMs = historyFloorRawMs ? std::max(*historyFloorRawMs, newStart) : newStart;
        // A run longer than the excess is shortened from the front. With 97 blocks in all and a
        // first run of 40 blocks from 500, one block goes: the run becomes 39 blocks from 510 and
        // its end stays at 900. A run exactly as long as the excess is removed whole, as a run of
        // 0 blocks would fail isValidForRestoration.
        if (first.blockCount > excess) {
            first.blockCount -= dropped;
            first.rawStartMs = newStart;
        } else {
            ++removed;
        }
        excess -= dropped;
    }
    // Erasing once after the loop keeps the index and the reference used inside it valid.
    if (removed > 0) ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(removed));
}

// Works on its own copy of the floor, so the caller must store the result. For a loud run ending
// at 2000 and a quiet one ending at 2500, with no earlier floor, the answer is 2000: quiet runs do
// not raise it.
std::optional<int64_t> MeetingMixSpeakerEvidence::floor(std::span<const MeetingMixHistoryRun> afterResetting,
                                                        std::optional<int64_t> floor) {
    for (const auto& run : afterResetting) {
        if (run.quiet) continue;
        const int64_t end = run.endMs();
        floor = floor ? std::max(*floor, end) : end;
    }
    return floor;
}

bool MeetingMixSpeakerEvidence::isValidForRestoration() const {
    int64_t total = 0;
    for (const auto& run : ring) {
        if (run.blockCount < 1 || run.blockCount > historyBlockLimit) return false;
        // Starts within this limit leave ample room in 64 bits, so adding at most 960 ms for the
        // end cannot saturate.
        if (run.rawStartMs < -restoredTimeLimit || run.rawStartMs > restoredTimeLimit) return false;
        total += run.blockCount;  // each at most 96, and the loop stops once the sum passes 96
        if (total > historyBlockLimit) return false;
    }
    // A missing floor is valid and means that no time has been ruled out so far.
    if (historyFloorRawMs && (*historyFloorRawMs < -restoredTimeLimit || *historyFloorRawMs > restoredTimeLimit)) {
        return false;
    }
    if (hangoverBlocks < 0 || hangoverBlocks > hangoverLength) return false;
    return counters.isValid();
}

MeetingMixSpeakerEvidence MeetingMixSpeakerEvidence::fromJson(const JsonValue& json) {
    MeetingMixSpeakerEvidence state;
    state.ring = json::required<std::vector<MeetingMixHistoryRun>>(json, "ring");
    state.historyFloorRawMs = json::optional<int64_t>(json, "historyFloorRawMs");
    state.hangoverBlocks = json::required<int64_t>(json, "hangoverBlocks");
    state.counters = json::required<SpeakerEvidenceCounters>(json, "counters");
    return state;
}

JsonValue MeetingMixSpeakerEvidence::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "ring", ring);
    // An absent floor leaves the key out instead of writing a number such as 0, which would be a
    // real raw time.
    json::putIfPresent(json, "historyFloorRawMs", historyFloorRawMs);
    json::put(json, "hangoverBlocks", hangoverBlocks);
    json::put(json, "counters", counters);
    return json;
}

}  // namespace CaptureClientCore
