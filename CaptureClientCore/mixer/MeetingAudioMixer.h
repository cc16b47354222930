#pragma once

// The meeting mixer: aligns the user's microphone and the meeting
// application's audio (16 kHz mono 16-bit) into 100 ms windows, sums each
// window under a peak limiter when it is rendered and, with speaker evidence
// on, keeps per-10 ms lane evidence and judges local voice and double talk.
//
// A plain copyable value without threads, locks or clocks: every time comes
// in as `nowMs`. Its owner renders the oldest ready window, commits it on a
// copy and adopts the copy once the spool accepted the frame, so copying is
// cheap: the pending windows are shared, immutable once shared, and copied
// only when a mixer changes a window that another copy still holds.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "CaptureClientCore/mixer/MeetingMixRender.h"
#include "CaptureClientCore/mixer/MeetingMixSpeakerEvidence.h"
#include "CaptureClientCore/mixer/MeetingMixWindowEvidence.h"
#include "CaptureClientCore/mixer/MixLaneProvenance.h"
#include "CaptureClientCore/model/CaptureAudioChunk.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "foundation/CaptureError.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

class MeetingAudioMixer {
public:
    // The error of `append` (and of decoding a window lane of the wrong
    // length). No case carries a message; callers name them.
    class Failure final : public CaptureFoundation::CaptureError {
    public:
        enum class Case : int64_t { invalidFrame, lateFrame, overlappingFrame, capacityExceeded };

        static Failure invalidFrame() { return Failure(Case::invalidFrame); }
        static Failure lateFrame() { return Failure(Case::lateFrame); }
        static Failure overlappingFrame() { return Failure(Case::overlappingFrame); }
        static Failure capacityExceeded() { return Failure(Case::capacityExceeded); }

        Case errorCase() const { return case_; }
        bool operator==(const Failure& other) const { return case_ == other.case_; }

        std::string qualifiedTypeName() const override { return "CaptureClientCore.MeetingAudioMixer.Failure"; }
        int64_t code() const override { return static_cast<int64_t>(case_); }

    private:
        explicit Failure(Case errorCase);
        Case case_;
    };

    // Fixed quantities; times are milliseconds on the lane timeline.
    static constexpr int64_t windowMs = 100;
    static constexpr int64_t samplesPerWindow = 1600;
    static constexpr int64_t bytesPerChunk = 3200;
    static constexpr int64_t samplesPerMillisecond = 16;
    static constexpr int64_t maximumWindows = 160;
    // The largest accepted chunk timestamp: the largest 64-bit value less 201.
    static constexpr int64_t maximumTimestampMs = INT64_MAX - 201;
    // The largest window start and lane end a restored mixer may hold.
    static constexpr int64_t maximumWindowStartMs = INT64_MAX - 201;
    static constexpr int64_t maximumInputEndMs = INT64_MAX - 101;

    // Limiter: no output sample exceeds +-32760; the gain drops at once to
    // what a sample needs and releases toward 1 with a time constant of 1600
    // samples (k = 1 - e^(-1/1600)).
    static constexpr int64_t outputCeiling = 32760;
    static constexpr double releaseCoefficient = 0.0006248047281837144;
    // A window renders on age once nowMs - arrivedAtMs exceeds 499 ms; a
    // far-lookahead hold lasts until nowMs - sinceMs exceeds 149 ms.
    static constexpr int64_t renderAgeLimitMs = 499;
    static constexpr int64_t lookaheadHoldLimitMs = 149;

    using Lane = std::array<int32_t, samplesPerWindow>;

    // One pending 100 ms window.
    struct Window {
        Lane microphone{};    // 16-bit values, zero where nothing was placed
        Lane meetingAudio{};  // 16-bit values, zero where nothing was placed
        int64_t arrivedAtMs = 0;  // nowMs of the append that created the window
        std::optional<MeetingMixWindowEvidence> evidence;  // present when speaker evidence was on at creation

        bool operator==(const Window&) const = default;

        const Lane& lane(CaptureSourceKind kind) const {
            return kind == CaptureSourceKind::microphone ? microphone : meetingAudio;
        }

        // "microphone" and "meetingAudio" (base64 of 3200 bytes of 16-bit
        // little-endian samples), "arrivedAtMs", "evidence" when present. A
        // lane that is not exactly 3200 bytes fails with Failure::invalidFrame.
        static Window fromJson(const CaptureFoundation::JsonValue& json);
        CaptureFoundation::JsonValue toJson() const;
    };

    // The gain of the last render, waiting for the matching commit.
    struct RenderedGain {
        int64_t timestampMs = 0;
        double gain = 1.0;
        bool operator==(const RenderedGain&) const = default;
    };
    // The window currently held back for far-end lookahead.
    struct LookaheadHold {
        int64_t timestampMs = 0;
        int64_t sinceMs = 0;
        bool operator==(const LookaheadHold&) const = default;
    };

    // With speaker evidence, a fresh speaker-evidence history; without,
    // none (and no window evidence, no readiness marks).
    explicit MeetingAudioMixer(bool speakerEvidenceEnabled);
    // Without speaker evidence.
    MeetingAudioMixer() : MeetingAudioMixer(false) {}

    // ---- lanes and windows ---------------------------------------------

    // Admits one 100 ms lane chunk (its 3200 bytes and sourceTimestampMs are
    // read; the timestamp is the placed one). A chunk starting within 1 ms
    // of the lane's previous end continues it seamlessly. Throws Failure and
    // leaves the mixer unchanged when the chunk is malformed, late,
    // overlapping or would make more than 160 windows pending.
    void append(const CaptureAudioChunk& chunk, CaptureSourceKind kind, int64_t nowMs, const MixLaneProvenance& lane);

    // Silences the microphone lane of every pending window; every block that
    // had microphone samples counts as explicitly silenced.
    void muteMicrophone();

    // ---- rendering and commit -----------------------------------------

    // The limited frame of the oldest window when it is ready (or `force`),
    // otherwise nothing. The window stays pending.
    std::optional<CaptureAudioChunk> next(int64_t nowMs, bool force);
    // `next` plus the window's voice evidence (speaker evidence on).
    std::optional<MeetingMixRender> renderNext(int64_t nowMs, bool force);
    // Retires the window starting at `startMs`: adopts the gain and the
    // evidence state of its render (recomputing the evidence when it was
    // not the last one rendered), removes it and moves committedEndMs to
    // its end.
    void commit(int64_t startMs);

    // ---- speaker evidence ----------------------------------------------

    bool isSpeakerEvidenceEnabled() const { return speakerEvidence_.has_value(); }
    // The history's counters, or zeros when speaker evidence is off.
    SpeakerEvidenceCounters speakerEvidenceCounters() const;
    // The history's probe, or zeros when speaker evidence is off, with the
    // mixer's own lookahead-hold count and longest hold.
    SpeakerEvidenceProbe speakerEvidenceProbe() const;

    // ---- journal --------------------------------------------------------

    // At most 160 windows; committedEndMs >= 0 and a multiple of 100;
    // 0 < limiterGain <= 1; window starts multiples of 100 within
    // committedEndMs ... 2^63 - 202; arrivedAtMs >= 0; lane ends within
    // 0 ... 2^63 - 102; valid speaker evidence and window evidence.
    bool isValidForRestoration() const;
    // This mixer with only the windows that are new or changed against
    // `previous`.
    MeetingAudioMixer journalDelta(const MeetingAudioMixer& previous) const;
    // This mixer with every window of `previous` added that starts at or
    // after committedEndMs and that it does not hold itself.
    MeetingAudioMixer restoringUnchangedWindows(const MeetingAudioMixer& previous) const;

    // "windows" (alternating start, window), "inputEnds" (alternating lane
    // name, end), "committedEndMs", "limiterGain", "speakerEvidence" (left
    // out when off). Fields that are not journaled start at their initial
    // values. Decoding checks shapes only (see isValidForRestoration).
    static MeetingAudioMixer fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;

    // ---- read access ----------------------------------------------------

    size_t windowCount() const { return table().size(); }
    std::vector<int64_t> windowStarts() const;
    // The pending window at `startMs`, or null.
    const Window* window(int64_t startMs) const;
    std::optional<int64_t> oldestWindowStartMs() const;
    // The exclusive end of the lane's last admitted chunk.
    std::optional<int64_t> inputEnd(CaptureSourceKind kind) const { return inputEnds_[laneIndex(kind)]; }
    int64_t committedEndMs() const { return committedEndMs_; }
    double limiterGain() const { return limiterGain_; }
    const std::optional<RenderedGain>& renderedGain() const { return renderedGain_; }
    const std::optional<MeetingMixSpeakerEvidence>& speakerEvidence() const { return speakerEvidence_; }
    const std::optional<LookaheadHold>& lookaheadHold() const { return lookaheadHold_; }
    // When both lanes had first passed the window's end (speaker evidence on).
    std::optional<int64_t> readySinceMs(int64_t startMs) const;
    int64_t lookaheadHolds() const { return lookaheadHolds_; }
    int64_t lookaheadHoldMaxMs() const { return lookaheadHoldMaxMs_; }

private:
    struct WindowEntry {
        int64_t startMs = 0;
        std::shared_ptr<Window> window;
    };
    // Pending windows in ascending start order.
    using WindowTable = std::vector<WindowEntry>;

    struct RenderedEvidence {
        int64_t timestampMs = 0;
        MeetingMixSpeakerEvidence state;
    };

    static size_t laneIndex(CaptureSourceKind kind) { return kind == CaptureSourceKind::microphone ? 0 : 1; }

    const WindowTable& table() const;
    // The table, unshared first when another copy holds it.
    WindowTable& mutableTable();
    // The entry's window, unshared first when another copy holds it.
    static Window& mutableWindow(WindowEntry& entry);
    const WindowEntry* findEntry(int64_t startMs) const;
    // The window at `startMs` for writing, created when absent.
    Window& windowForWriting(WindowTable& table, int64_t startMs, int64_t nowMs);

    void markReadyWindows(int64_t nowMs);
    CaptureAudioChunk render(int64_t startMs, const Window& window, int64_t nowMs);
    bool awaitsFarLookahead(int64_t startMs, const Window& window) const;
    // The meeting-audio lanes of the windows at start + 100 and start + 200,
    // stopping at the first that is not pending; `count` says how many.
    std::array<MeetingMixFarLookahead, 2> farLookahead(int64_t afterMs, size_t& count) const;
    MeetingMixSpeakerEvidence::Judgement judgeWindow(int64_t startMs, const Window& window) const;

    std::shared_ptr<WindowTable> windows_;
    std::array<std::optional<int64_t>, 2> inputEnds_{};  // by laneIndex
    int64_t committedEndMs_ = 0;
    double limiterGain_ = 1.0;
    std::optional<RenderedGain> renderedGain_;
    std::optional<MeetingMixSpeakerEvidence> speakerEvidence_;
    std::optional<RenderedEvidence> renderedEvidence_;
    std::optional<LookaheadHold> lookaheadHold_;
    std::vector<std::pair<int64_t, int64_t>> readySinceMs_;  // (window start, nowMs), ascending starts
    int64_t lookaheadHolds_ = 0;
    int64_t lookaheadHoldMaxMs_ = 0;
};

}  // namespace CaptureClientCore
