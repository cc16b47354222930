#pragma once

// Per-10 ms lane evidence of one 100 ms mixer window: for each lane and each
// of its ten blocks, how many samples were placed, how many of them were
// echo-cancellation verified or placed as explicit silence, whether they all
// came with one and the same lane offset, and the first reason given for
// unverified audio.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/EchoCancellationEvidenceRefusal.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// The blocks of one lane. Each list holds one entry per 10 ms block, entry i
// for samples 160*i ... 160*i + 159 of the window. The lists are fixed at ten
// entries, so a value of any other length cannot exist; the JSON reader
// refuses other lengths like any other out-of-range evidence.
struct MeetingMixLaneBlocks {
    static constexpr int64_t blockCount = 10;
    static constexpr int64_t samplesPerBlock = 160;
    static constexpr int64_t samplesPerWindow = blockCount * samplesPerBlock;

    // offsetState values.
    static constexpr int64_t offsetNone = 0;     // no offset recorded yet
    static constexpr int64_t offsetKnown = 1;    // every run so far came with the same known offset
    static constexpr int64_t offsetMixed = 2;    // a run without offset, or with a different one

    using Entries = std::array<int64_t, blockCount>;

    Entries fill{};                                 // samples placed, 0...160
    Entries verifiedFill{};                         // of those, echo-cancellation verified (microphone)
    std::optional<Entries> explicitlySilencedFill;  // of those, explicit silence (microphone); absent until the first
    Entries offsetState{};                          // offsetNone / offsetKnown / offsetMixed
    Entries offset{};                               // mixed time - raw time, ms, when offsetState is offsetKnown; else 0
    Entries refusal{};                              // 0, or the raw refusal of the first unverified run (10 without reason)

    bool operator==(const MeetingMixLaneBlocks&) const = default;

    // Every block: 0 <= fill <= 160, 0 <= verifiedFill <= fill,
    // 0 <= explicitlySilencedFill <= fill when present, 0 <= offsetState <= 2.
    // `refusal` and `offset` are not looked at.
    bool isValid() const;

    // Decoding requires "fill", "verifiedFill", "offsetState", "offset";
    // "explicitlySilencedFill" when present must be an integer array;
    // "refusal" is taken only when it is an integer array of ten, else ten
    // zeros. A value that is not valid (lengths included) fails with a
    // data-corrupted error "fill: mixer block evidence is out of range".
    static MeetingMixLaneBlocks fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct MeetingMixWindowEvidence {
    MeetingMixLaneBlocks microphone;
    MeetingMixLaneBlocks meetingAudio;

    bool operator==(const MeetingMixWindowEvidence&) const = default;

    const MeetingMixLaneBlocks& lane(CaptureSourceKind kind) const {
        return kind == CaptureSourceKind::microphone ? microphone : meetingAudio;
    }
    MeetingMixLaneBlocks& lane(CaptureSourceKind kind) {
        return kind == CaptureSourceKind::microphone ? microphone : meetingAudio;
    }

    // Books one run of `count` samples placed at sample index `from` of the
    // window into the lane `kind`. Samples outside 0...1599 are ignored;
    // counts saturate at 160 and at `fill`. `offset` is absent when the
    // lane's offset is not known; `explicitlySilenced` only counts on the
    // microphone lane, as do `verified` and `refusal`; on the meeting-audio
    // lane the refusal becomes 10 as soon as anything was placed.
    void record(CaptureSourceKind kind, int64_t from, int64_t count, std::optional<int64_t> offset, bool verified,
                std::optional<CaptureCapability::EchoCancellationEvidenceRefusal> refusal, bool explicitlySilenced);

    bool isValid() const { return microphone.isValid() && meetingAudio.isValid(); }

    // Both lanes required.
    static MeetingMixWindowEvidence fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

// The meeting-audio lane of a window that follows the one being judged.
// Built by the mixer for one render and never stored: `samples` views the
// window's lane, which must outlive the value.
struct MeetingMixFarLookahead {
    const MeetingMixLaneBlocks* blocks = nullptr;  // absent when that window has no evidence
    std::span<const int32_t> samples;              // that window's meeting-audio samples (1600)
};

}  // namespace CaptureClientCore
