// Lanes, admission and placement of chunks, muting and read access.

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"

#include <algorithm>
#include <atomic>

#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {

// Largest multiple of 100 at or below `value`.
int64_t windowStartOf(int64_t value) {
    // The remainder in C++ takes the sign of the value, so negative values need one more step
    // down: 230 gives 200, and -30 gives -100 instead of 0.
    const int64_t remainder = value % MeetingAudioMixer::windowMs;
    return remainder < 0 ? value - remainder - MeetingAudioMixer::windowMs : value - remainder;
}

}  // namespace

// The base class is built before case_, so the text is worked out from the parameter by a lambda
// called on the spot.
MeetingAudioMixer::Failure::Failure(Case errorCase) : CaptureError([errorCase] {
      switch (errorCase) {
          case Case::invalidFrame: return "invalidFrame";
          case Case::lateFrame: return "lateFrame";
          case Case::overlappingFrame: return "overlappingFrame";
          case Case::capacityExceeded: return "capacityExceeded";
      }
      return "";
  }()),
  case_(errorCase) {}

MeetingAudioMixer::MeetingAudioMixer(bool speakerEvidenceEnabled) {
    // The presence of speakerEvidence_ is the switch itself: without it, new windows get no
    // evidence record and nothing is judged.
    if (speakerEvidenceEnabled) speakerEvidence_.emplace();
}

// ---- window table --------------------------------------------------------

const MeetingAudioMixer::WindowTable& MeetingAudioMixer::table() const {
    // One shared empty table lets readers go without a null check and without allocating.
    static const WindowTable kEmpty;
    return windows_ ? *windows_ : kEmpty;
}

// Copy on write: copied mixers share one table, and the first to change it makes its own. The copy
// duplicates only the entries, whose windows stay shared, so a window must still go through
// mutableWindow before it is written. References taken from table() earlier may then point at the
// old table.
MeetingAudioMixer::WindowTable& MeetingAudioMixer::mutableTable() {
    if (!windows_) {
        windows_ = std::make_shared<WindowTable>();
    } else if (windows_.use_count() != 1) {
        windows_ = std::make_shared<WindowTable>(*windows_);
    } else {
        // The last other holder may have let go on another thread: see its
        // reads before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *windows_;
}

MeetingAudioMixer::Window& MeetingAudioMixer::mutableWindow(WindowEntry& entry) {
    if (entry.window.use_count() != 1) {
        entry.window = std::make_shared<Window>(*entry.window);
    } else {
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *entry.window;
}

// The pointer leads into the table's storage, so it must not be kept across an insertion or an
// erase.
const MeetingAudioMixer::WindowEntry* MeetingAudioMixer::findEntry(int64_t startMs) const {
    const WindowTable& windows = table();
    auto it = std::lower_bound(windows.begin(), windows.end(), startMs,
                               [](const WindowEntry& entry, int64_t start) { return entry.startMs < start; });
    return it != windows.end() && it->startMs == startMs ? &*it : nullptr;
}

MeetingAudioMixer::Window& MeetingAudioMixer::windowForWriting(WindowTable& windows, int64_t startMs, int64_t nowMs) {
    auto it = std::lower_bound(windows.begin(), windows.end(), startMs,
                               [](const WindowEntry& entry, int64_t start) { return entry.startMs < start; });
    // An existing window keeps its first arrival time, so its age in next counts from the first
    // chunk that touched it, whichever lane that came from.
    if (it != windows.end() && it->startMs == startMs) return mutableWindow(*it);
    auto window = std::make_shared<Window>();
    window->arrivedAtMs = nowMs;
    if (speakerEvidence_) window->evidence.emplace();
    // Inserting at the lower bound keeps the table sorted, as the binary searches require.
    it = windows.insert(it, WindowEntry{startMs, std::move(window)});
    return *it->window;
}

// ---- admission -----------------------------------------------------------

void MeetingAudioMixer::append(const CaptureAudioChunk& chunk, CaptureSourceKind kind, int64_t nowMs,
                               const MixLaneProvenance& lane) {
    // Shape.
    if (chunk.data.size() != static_cast<size_t>(bytesPerChunk) || !chunk.sourceTimestampMs) {
        throw Failure::invalidFrame();
    }
    // Every check that can refuse a chunk comes before the first change, so a refused chunk leaves
    // the windows and lane ends as they were.
    const int64_t ts = *chunk.sourceTimestampMs;
    if (ts < 0 || ts > maximumTimestampMs) throw Failure::invalidFrame();

    // Snapping: a chunk within 1 ms of the lane's end continues the lane.
    const std::optional<int64_t> laneEnd = inputEnds_[laneIndex(kind)];
    int64_t g = ts;
    // With a lane end of 200, timestamps 199 and 201 are both placed at 200, while 202 leaves a
    // gap and 198 overlaps. A lane end behind the committed end is not snapped to: with lane end
    // 299 and committed end 300, a chunk at 300 would otherwise be moved back and refused as late.
    if (laneEnd && *laneEnd >= committedEndMs_) {
        if (auto distance = checkedSub(ts, *laneEnd); distance && *distance >= -1 && *distance <= 1) g = *laneEnd;
    }

    if (g < committedEndMs_) throw Failure::lateFrame();
    if (laneEnd && g < *laneEnd) throw Failure::overlappingFrame();

    // Windows touched: one when aligned, else the window and the next.
    const int64_t first = windowStartOf(g);
    const bool touchesSecond = g != first;
    int64_t newWindows = findEntry(first) == nullptr ? 1 : 0;
    if (touchesSecond && findEntry(first + windowMs) == nullptr) ++newWindows;
    // Counts the missing windows beforehand, so a chunk that spans two is never left half placed
    // for lack of room.
    if (static_cast<int64_t>(windowCount()) + newWindows > maximumWindows) throw Failure::capacityExceeded();

    // The lane's placement offset (placed minus the source's own timestamp).
    std::optional<int64_t> offset;
    // Uses the timestamp before snapping, so a shift of 1 ms does not show in the offset. A
    // timestamp of 320 for a raw 300 gives 20; on overflow the offset stays empty.
    if (speakerEvidence_ && lane.rawSourceTimestampMs) offset = checkedSub(ts, *lane.rawSourceTimestampMs);
    const bool silenceCandidate = lane.microphoneSilenced && kind == CaptureSourceKind::microphone;

    // Placement: at most two runs, the tail of one window and the head of
    // the next.
    std::array<int32_t, samplesPerWindow> samples;
    const uint8_t* bytes = chunk.data.data();
    for (int64_t n = 0; n < samplesPerWindow; ++n) {
        samples[n] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * n] | (bytes[2 * n + 1] << 8)));
    }
    WindowTable& windows = mutableTable();
    // A chunk placed at 230 starts 30 ms into window 200. The first run fills the last 70 ms of
    // that window, the second the first 30 ms of window 300; an aligned chunk needs a single run.
    const int64_t d = (g - first) * samplesPerMillisecond;
    int64_t written = 0;
    int64_t start = first;
    while (written < samplesPerWindow) {
        const int64_t x = (d + written) % samplesPerWindow;
        const int64_t n = std::min(samplesPerWindow - written, samplesPerWindow - x);
        Window& window = windowForWriting(windows, start, nowMs);
        Lane& target = kind == CaptureSourceKind::microphone ? window.microphone : window.meetingAudio;
        const auto runBegin = samples.begin() + written;
        std::copy(runBegin, runBegin + n, target.begin() + x);
        // Both tests are needed, because a restored window may lack evidence even though the mixer
        // keeps it.
        if (speakerEvidence_ && window.evidence) {
            // The silenced flag is not taken on its own: every sample of this run must really be
            // zero.
            const bool silenced =
                silenceCandidate && std::all_of(runBegin, runBegin + n, [](int32_t sample) { return sample == 0; });
            window.evidence->record(kind, x, n, offset, lane.echoCancellationVerified, lane.echoCancellationRefusal,
                                    silenced);
        }
        written += n;
        start = first + (d + written) / samplesPerWindow * windowMs;
    }

    // The lane end follows the snapped position, so jitter of 1 ms does not pile up from chunk to
    // chunk.
    inputEnds_[laneIndex(kind)] = g + windowMs;
    if (speakerEvidence_) markReadyWindows(nowMs);
}

// Notes when each window was first passed by both lanes, which next uses as the start of a
// lookahead hold. With lane ends 300 and 250, windows 0 and 100 are marked and 200 is not.
void MeetingAudioMixer::markReadyWindows(int64_t nowMs) {
    const int64_t floor = std::min(inputEnds_[0].value_or(0), inputEnds_[1].value_or(0));
    for (const WindowEntry& entry : table()) {
        if (saturatingAdd(entry.startMs, windowMs) > floor) break;
        auto it = std::lower_bound(readySinceMs_.begin(), readySinceMs_.end(), entry.startMs,
                                   [](const auto& mark, int64_t start) { return mark.first < start; });
        // An existing mark is never refreshed; otherwise each new chunk would restart the hold.
        if (it == readySinceMs_.end() || it->first != entry.startMs) readySinceMs_.insert(it, {entry.startMs, nowMs});
    }
}

// ---- muting --------------------------------------------------------------

void MeetingAudioMixer::muteMicrophone() {
    // Silences the microphone in all windows still waiting, while committed ones are out of reach.
    // Returning early avoids creating a table just to find it empty.
    if (table().empty()) return;
    for (WindowEntry& entry : mutableTable()) {
        Window& window = mutableWindow(entry);
        window.microphone.fill(0);
        if (window.evidence) {
            MeetingMixLaneBlocks& microphone = window.evidence->microphone;
            if (std::any_of(microphone.fill.begin(), microphone.fill.end(), [](int64_t f) { return f > 0; })) {
                // Records how much of each block was silenced on purpose, so awaitsFarLookahead
                // can accept full blocks whose verified fill falls short. Without any microphone
                // audio there is nothing to record.
                microphone.explicitlySilencedFill = microphone.fill;
            }
        }
    }
}

// ---- read access ---------------------------------------------------------

std::vector<int64_t> MeetingAudioMixer::windowStarts() const {
    std::vector<int64_t> starts;
    starts.reserve(windowCount());
    for (const WindowEntry& entry : table()) starts.push_back(entry.startMs);
    return starts;
}

const MeetingAudioMixer::Window* MeetingAudioMixer::window(int64_t startMs) const {
    const WindowEntry* entry = findEntry(startMs);
    // The pointer does not keep the window alive; use it only until the mixer is next changed.
    return entry ? entry->window.get() : nullptr;
}

std::optional<int64_t> MeetingAudioMixer::oldestWindowStartMs() const {
    if (table().empty()) return std::nullopt;
    return table().front().startMs;
}

std::optional<int64_t> MeetingAudioMixer::readySinceMs(int64_t startMs) const {
    auto it = std::lower_bound(readySinceMs_.begin(), readySinceMs_.end(), startMs,
                               [](const auto& mark, int64_t start) { return mark.first < start; });
    // No mark means that the window is not yet complete on both lanes, or that none was recorded,
    // as when evidence is off.
    if (it == readySinceMs_.end() || it->first != startMs) return std::nullopt;
    return it->second;
}

SpeakerEvidenceCounters MeetingAudioMixer::speakerEvidenceCounters() const {
    return speakerEvidence_ ? speakerEvidence_->counters : SpeakerEvidenceCounters{};
}

SpeakerEvidenceProbe MeetingAudioMixer::speakerEvidenceProbe() const {
    SpeakerEvidenceProbe probe = speakerEvidence_ ? speakerEvidence_->probe : SpeakerEvidenceProbe{};
    // The hold figures belong to the mixer and not to the evidence state, so they are filled in
    // here; they are not journaled and start afresh after a restoration.
    probe.lookaheadHolds = lookaheadHolds_;
    probe.lookaheadHoldMaxMs = lookaheadHoldMaxMs_;
    return probe;
}

}  // namespace CaptureClientCore
