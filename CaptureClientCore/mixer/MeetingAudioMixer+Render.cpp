// Readiness, the peak limiter, voice evidence and commit.
//
// What a render produces depends only on journaled fields (the window, the
// two windows after it, limiterGain and the speaker-evidence history),
// never on the remembered render results or the clock; the clock and the
// lane ends only decide whether a window is ready.

#include <algorithm>
#include <cmath>

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

// Renders the oldest window if it is ready, or in any case when forced and one exists. The window
// stays in the table until commit is called with its start, so a repeated call offers the same
// window again.
std::optional<CaptureAudioChunk> MeetingAudioMixer::next(int64_t nowMs, bool force) {
    // Drops the judgement of an earlier render, even when nothing is ready now; renderNext stores
    // a new one after this call.
    renderedEvidence_.reset();
    if (table().empty()) return std::nullopt;
    const WindowEntry& oldest = table().front();
    const int64_t start = oldest.startMs;
    const Window& window = *oldest.window;
    const int64_t end = saturatingAdd(start, windowMs);
    const int64_t age = saturatingSub(nowMs, window.arrivedAtMs);
    // A lane without input counts as ending at 0, which is before the end of every window, so a
    // one-sided mix is rendered by age alone.
    const int64_t microphoneEnd = inputEnds_[laneIndex(CaptureSourceKind::microphone)].value_or(0);
    const int64_t meetingEnd = inputEnds_[laneIndex(CaptureSourceKind::meetingAudio)].value_or(0);

    if (!force) {
        if (microphoneEnd < end || meetingEnd < end) {
            // A lane has not yet passed the window: only age renders it.
            if (age <= renderAgeLimitMs) return std::nullopt;
        } else if (age > renderAgeLimitMs || !speakerEvidence_ || !awaitsFarLookahead(start, window)) {
            // Ready.
        } else {
            // Complete on both lanes, but the far audio the judge needs is
            // still expected: hold the window for a short while.
            if (!lookaheadHold_ || lookaheadHold_->timestampMs != start) {
                // The hold counts from the moment both lanes had passed the window, not from this
                // poll. Without a mark, as after a restoration, it starts now; the minimum keeps a
                // clock that stepped back from giving a start in the future.
                const int64_t since = std::min(readySinceMs(start).value_or(nowMs), nowMs);
                lookaheadHold_ = LookaheadHold{start, since};
                // Counts holds, not polls: later calls for the same start find the hold in place
                // and keep its start time.
                lookaheadHolds_ = saturatingAdd(lookaheadHolds_, int64_t{1});
            }
            if (saturatingSub(nowMs, lookaheadHold_->sinceMs) <= lookaheadHoldLimitMs) return std::nullopt;
        }
    }
    return render(start, window, nowMs);
}

CaptureAudioChunk MeetingAudioMixer::render(int64_t startMs, const Window& window, int64_t nowMs) {
    // Only a window that was really held adds to the longest hold; one rendered at once has no
    // hold of its own.
    if (lookaheadHold_ && lookaheadHold_->timestampMs == startMs) {
        lookaheadHoldMaxMs_ = std::max(lookaheadHoldMaxMs_, saturatingSub(nowMs, lookaheadHold_->sinceMs));
    }
    lookaheadHold_.reset();

    CaptureAudioChunk chunk;
    chunk.data.resize(static_cast<size_t>(bytesPerChunk));
    chunk.sourceTimestampMs = startMs;

    constexpr double ceilingLevel = static_cast<double>(outputCeiling);
    // The gain runs on in a local variable, and limiterGain_ changes only in commit, so rendering
    // a window again starts from the same gain.
    double gain = limiterGain_;
    uint8_t* out = chunk.data.data();
    for (int64_t i = 0; i < samplesPerWindow; ++i) {
        // Two 16-bit samples add up to as much as 65536 in magnitude, so the sum needs a wider
        // type.
        const int64_t sum = static_cast<int64_t>(window.meetingAudio[i]) + window.microphone[i];
        const int64_t magnitude = sum < 0 ? -sum : sum;
        // min(32760 / |s|, 1): exactly 1 for every |s| up to 32760.
        const double ceiling = magnitude <= outputCeiling ? 1.0 : ceilingLevel / static_cast<double>(magnitude);
        // The gain first recovers a fraction of its distance to 1 and is then cut to the ceiling.
        // The cut must come last to hold for this very sample: a sum of 40000 has the ceiling
        // 32760 / 40000 = 0.819, and so leaves as at most 32760.
        gain = gain + (1.0 - gain) * releaseCoefficient;
        gain = std::min(gain, ceiling);
        double value = static_cast<double>(sum) * gain;
        // Never reached by a valid state (the gain keeps |value| within the
        // ceiling); keeps a damaged one from producing undefined conversions.
        if (!(value >= -ceilingLevel)) value = std::isnan(value) ? 0.0 : -ceilingLevel;
        if (value > ceilingLevel) value = ceilingLevel;
        // Nearest integer, halves away from zero.
        const auto sample = static_cast<int16_t>(std::lround(value));
        const auto bits = static_cast<uint16_t>(sample);
        out[2 * i] = static_cast<uint8_t>(bits & 0xff);
        out[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    // The start is kept with the gain so that commit takes it over only for the window it was
    // computed from.
    renderedGain_ = RenderedGain{startMs, gain};
    return chunk;
}

// Tells whether waiting can still bring meeting audio that the judgement needs. It first finds the
// latest source time wanted by the usable microphone blocks, then walks the far lane's blocks
// through this window and the next two. Reaching that time, or meeting a block that cannot be
// used, ends the wait; a gap is worth waiting for only while the lane has not passed it.
bool MeetingAudioMixer::awaitsFarLookahead(int64_t startMs, const Window& window) const {
    if (!window.evidence) return false;
    constexpr int64_t perBlock = MeetingMixLaneBlocks::samplesPerBlock;
    constexpr int64_t blockMs = CaptureVoiceEvidence::blockMilliseconds;

    // How far on its own time line the far lane must reach for the
    // judgeable microphone blocks.
    const MeetingMixLaneBlocks& microphone = window.evidence->microphone;
    std::optional<int64_t> need;
    for (int64_t i = 0; i < MeetingMixLaneBlocks::blockCount; ++i) {
        // A microphone block counts only if it is full, vouched for along its whole length and has
        // a known offset; with no such block there is nothing to wait for.
        if (microphone.fill[i] < perBlock) continue;
        const bool vouched = microphone.verifiedFill[i] >= perBlock ||
                             (microphone.explicitlySilencedFill && (*microphone.explicitlySilencedFill)[i] >= perBlock);
        if (!vouched || microphone.offsetState[i] != MeetingMixLaneBlocks::offsetKnown) continue;
        auto blockStart = checkedAdd(startMs, blockMs * i);
        // Takes the placement offset off again to return to the source's own time: a block placed
        // at 320 with offset 20 began at 300.
        auto raw = blockStart ? checkedSub(*blockStart, microphone.offset[i]) : std::nullopt;
        auto rawEnd = raw ? checkedAdd(*raw, blockMs) : std::nullopt;
        if (!rawEnd) continue;
        need = need ? std::max(*need, *rawEnd) : *rawEnd;
    }
    if (!need) return false;

    const int64_t meetingEnd = inputEnds_[laneIndex(CaptureSourceKind::meetingAudio)].value_or(0);
    for (int64_t b = 0; b < 3 * MeetingMixLaneBlocks::blockCount; ++b) {
        const int64_t j = b % MeetingMixLaneBlocks::blockCount;
        auto windowStart = checkedAdd(startMs, b / MeetingMixLaneBlocks::blockCount * windowMs);
        auto blockTime = windowStart ? checkedAdd(*windowStart, blockMs * j) : std::nullopt;
        auto blockEnd = blockTime ? checkedAdd(*blockTime, blockMs) : std::nullopt;
        if (!blockEnd) return false;
        const Window* following = this->window(*windowStart);
        // Not arrived yet: wait while the far lane has not reached it.
        if (following == nullptr) return meetingEnd < *blockEnd;
        if (!following->evidence) return false;
        const MeetingMixLaneBlocks& far = following->evidence->meetingAudio;
        // Once the lane's end is past a partly filled block, append refuses audio for it as
        // overlapping, so the gap can no longer close.
        if (far.fill[j] < perBlock) return meetingEnd < *blockEnd;
        if (far.offsetState[j] != MeetingMixLaneBlocks::offsetKnown) return false;
        auto farRaw = checkedSub(*blockTime, far.offset[j]);
        auto farRawEnd = farRaw ? checkedAdd(*farRaw, blockMs) : std::nullopt;
        // The far lane already covers the need.
        if (!farRawEnd || *farRawEnd >= *need) return false;
    }
    // Three full windows still fall short of the need. The judgement looks no further than two
    // windows ahead, so more waiting would not help.
    return false;
}

std::array<MeetingMixFarLookahead, 2> MeetingAudioMixer::farLookahead(int64_t afterMs, size_t& count) const {
    std::array<MeetingMixFarLookahead, 2> lookahead{};
    count = 0;
    for (int64_t k = 1; k <= 2; ++k) {
        auto start = checkedAdd(afterMs, k * windowMs);
        const Window* following = start ? window(*start) : nullptr;
        // Stops at the first missing window, so the lookahead has no gaps and a window is never
        // passed off as the one before it.
        if (following == nullptr) break;
        lookahead[count].blocks = following->evidence ? &following->evidence->meetingAudio : nullptr;
        lookahead[count].samples = following->meetingAudio;
        ++count;
    }
    return lookahead;
}

// Requires speakerEvidence_ to be present, which both callers check. It changes nothing and
// returns the following state, so a judgement can be dropped or repeated until commit.
MeetingMixSpeakerEvidence::Judgement MeetingAudioMixer::judgeWindow(int64_t startMs, const Window& window) const {
    size_t count = 0;
    const auto lookahead = farLookahead(startMs, count);
    return speakerEvidence_->rendering(window.evidence, startMs, window.microphone, window.meetingAudio,
                                       std::span<const MeetingMixFarLookahead>(lookahead.data(), count));
}

std::optional<MeetingMixRender> MeetingAudioMixer::renderNext(int64_t nowMs, bool force) {
    auto chunk = next(nowMs, force);
    if (!chunk) return std::nullopt;
    if (!speakerEvidence_) return MeetingMixRender{std::move(*chunk), std::nullopt};
    const int64_t start = *chunk->sourceTimestampMs;
    // The entry is certain to exist, because next rendered it and leaves it in the table.
    auto judgement = judgeWindow(start, *findEntry(start)->window);
    renderedEvidence_ = RenderedEvidence{start, std::move(judgement.state)};
    return MeetingMixRender{std::move(*chunk), judgement.masks};
}

// Makes the outcome of a window permanent and removes it. The evidence has to be settled before
// the erase, since judging reads the window and the ones after it.
void MeetingAudioMixer::commit(int64_t startMs) {
    // If this mixer did not render the window last, the limiter gain stays as it was.
    if (renderedGain_ && renderedGain_->timestampMs == startMs) limiterGain_ = renderedGain_->gain;
    renderedGain_.reset();

    if (speakerEvidence_) {
        if (renderedEvidence_ && renderedEvidence_->timestampMs == startMs) {
            speakerEvidence_ = std::move(renderedEvidence_->state);
        } else if (const WindowEntry* entry = findEntry(startMs)) {
            // No matching judgement is at hand, for instance when the chunk came from next alone,
            // so the window is judged now to keep the evidence history complete.
            speakerEvidence_ = judgeWindow(startMs, *entry->window).state;
        }
    }
    renderedEvidence_.reset();

    // Looking first avoids copying a shared table when there is nothing to erase.
    if (findEntry(startMs) != nullptr) {
        WindowTable& windows = mutableTable();
        auto it = std::find_if(windows.begin(), windows.end(),
                               [startMs](const WindowEntry& entry) { return entry.startMs == startMs; });
        windows.erase(it);
    }
    // The end moves even if no window existed at this start. After a commit at 700 it is 800, and
    // append refuses anything placed before that as late.
    committedEndMs_ = saturatingAdd(startMs, windowMs);
    auto keep = std::lower_bound(readySinceMs_.begin(), readySinceMs_.end(), committedEndMs_,
                                 [](const auto& mark, int64_t end) { return mark.first < end; });
    readySinceMs_.erase(readySinceMs_.begin(), keep);
}

}  // namespace CaptureClientCore
