// The journaled form of the mixer: JSON, validity for restoration, and the
// window deltas between two mixers.

#include <algorithm>
#include <cmath>

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {

// Writes each sample as 16-bit two's complement, low byte first, the layout that audio chunks use
// too. A sample of -2 is 0xFFFE and becomes the bytes FE FF.
std::string encodeLane(const MeetingAudioMixer::Lane& lane) {
    std::array<uint8_t, MeetingAudioMixer::bytesPerChunk> bytes;
    for (size_t i = 0; i < lane.size(); ++i) {
        const auto bits = static_cast<uint16_t>(static_cast<int16_t>(lane[i]));
        bytes[2 * i] = static_cast<uint8_t>(bits & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    return base64::encode(std::span<const uint8_t>(bytes));
}

// The inverse of encodeLane, with two kinds of failure: text that is not base64 is a JSON decoding
// error, while a wrong byte count is the mixer's invalidFrame. The latter is not caught in
// fromJson, so it reaches the caller without the "windows: " prefix.
MeetingAudioMixer::Lane decodeLane(const JsonValue& json, std::string_view key) {
    const auto text = json::required<std::string>(json, key);
    auto bytes = base64::decode(text);
    if (!bytes) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, std::string(key) + ": invalid base64");
    }
    if (bytes->size() != static_cast<size_t>(MeetingAudioMixer::bytesPerChunk)) {
        throw MeetingAudioMixer::Failure::invalidFrame();
    }
    MeetingAudioMixer::Lane lane;
    for (size_t i = 0; i < lane.size(); ++i) {
        // The cast to int16_t restores the sign: FE FF joins to 0xFFFE and reads as -2.
        lane[i] = static_cast<int16_t>(static_cast<uint16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8)));
    }
    return lane;
}

// Alternating key/value arrays: an even number of elements.
const JsonValue& pairArray(const JsonValue& json, std::string_view key) {
    // The result refers into the given JSON, which must outlive its use. A missing key, a value
    // that is no array and an odd length are told apart, so the pair loops can read element i + 1
    // without a check.
    const JsonValue* value = json::member(json, key);
    if (value == nullptr) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, "missing key \"" + std::string(key) + "\"");
    }
    if (!value->is_array()) json::throwTypeMismatch("array", *value);
    if (value->size() % 2 != 0) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted,
                                std::string(key) + ": expected key-value pairs, found an odd-length array");
    }
    return *value;
}

}  // namespace

// ---- windows -------------------------------------------------------------

MeetingAudioMixer::Window MeetingAudioMixer::Window::fromJson(const JsonValue& json) {
    Window window;
    window.microphone = decodeLane(json, "microphone");
    window.meetingAudio = decodeLane(json, "meetingAudio");
    window.arrivedAtMs = json::required<int64_t>(json, "arrivedAtMs");
    // Windows written while speaker evidence was off have no such key, and stay without evidence.
    window.evidence = json::optional<MeetingMixWindowEvidence>(json, "evidence");
    return window;
}

JsonValue MeetingAudioMixer::Window::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "microphone", encodeLane(microphone));
    json::put(json, "meetingAudio", encodeLane(meetingAudio));
    json::put(json, "arrivedAtMs", arrivedAtMs);
    json::putIfPresent(json, "evidence", evidence);
    return json;
}

// ---- mixer ---------------------------------------------------------------

MeetingAudioMixer MeetingAudioMixer::fromJson(const JsonValue& json) {
    json::requireObject(json);
    // Starts with speaker evidence off; the optional field read at the end decides whether it is
    // on. Render results, ready marks and lookahead holds are not journaled, so a restored mixer
    // begins without them.
    MeetingAudioMixer mixer(false);

    const JsonValue& windows = pairArray(json, "windows");
    if (!windows.empty()) {
        WindowTable& table = mixer.mutableTable();
        table.reserve(windows.size() / 2);
        for (size_t i = 0; i < windows.size(); i += 2) {
            int64_t start = 0;
            std::shared_ptr<Window> window;
            try {
                start = json::decode<int64_t>(windows[i]);
                window = std::make_shared<Window>(Window::fromJson(windows[i + 1]));
            } catch (const JsonDecodingError& error) {
                throw JsonDecodingError(error.kind(), std::string("windows: ") + error.what());
            }
            // The pairs may come in any order, but lookups use binary search and rendering takes
            // the front entry as the oldest. Each window is therefore inserted at its sorted
            // place: starts 200, 0, 100 end up as 0, 100, 200.
            auto it = std::lower_bound(table.begin(), table.end(), start,
                                       [](const WindowEntry& entry, int64_t s) { return entry.startMs < s; });
            // A repeated start keeps the last window given for it.
            if (it != table.end() && it->startMs == start) {
                it->window = std::move(window);
            } else {
                table.insert(it, WindowEntry{start, std::move(window)});
            }
        }
    }

    const JsonValue& inputEnds = pairArray(json, "inputEnds");
    for (size_t i = 0; i < inputEnds.size(); i += 2) {
        try {
            const auto kind = json::decode<CaptureSourceKind>(inputEnds[i]);
            // A kind that is not listed keeps an empty lane end, meaning no input so far; for a
            // repeated kind the last value stays.
            mixer.inputEnds_[laneIndex(kind)] = json::decode<int64_t>(inputEnds[i + 1]);
        } catch (const JsonDecodingError& error) {
            throw JsonDecodingError(error.kind(), std::string("inputEnds: ") + error.what());
        }
    }

    // Ranges are not checked while decoding. Call isValidForRestoration before the mixer is put to
    // use, as CaptureMeetingMixState::validate does.
    mixer.committedEndMs_ = json::required<int64_t>(json, "committedEndMs");
    mixer.limiterGain_ = json::required<double>(json, "limiterGain");
    mixer.speakerEvidence_ = json::optional<MeetingMixSpeakerEvidence>(json, "speakerEvidence");
    return mixer;
}

JsonValue MeetingAudioMixer::toJson() const {
    JsonValue windows = JsonValue::array();
    // Starts and windows alternate in one flat array: windows at 0 and 100 give the elements 0,
    // first window, 100, second window.
    for (const WindowEntry& entry : table()) {
        windows.push_back(entry.startMs);
        windows.push_back(entry.window->toJson());
    }
    JsonValue inputEnds = JsonValue::array();
    // The kinds are written in a fixed order, and a lane without an end is left out, which reading
    // turns back into an empty one.
    for (CaptureSourceKind kind : allCaptureSourceKinds) {
        if (auto end = inputEnd(kind)) {
            inputEnds.push_back(json::encodeValue(kind));
            inputEnds.push_back(*end);
        }
    }
    JsonValue json = JsonValue::object();
    json::put(json, "windows", windows);
    json::put(json, "inputEnds", inputEnds);
    json::put(json, "committedEndMs", committedEndMs_);
    json::put(json, "limiterGain", limiterGain_);
    json::putIfPresent(json, "speakerEvidence", speakerEvidence_);
    return json;
}

// Checks ranges only. The order and uniqueness of the starts are not tested here; fromJson and the
// insertions into the table establish them.
bool MeetingAudioMixer::isValidForRestoration() const {
    const WindowTable& windows = table();
    if (static_cast<int64_t>(windows.size()) > maximumWindows) return false;
    if (committedEndMs_ < 0 || committedEndMs_ % windowMs != 0) return false;
    // The gain is a scale factor above 0 and at most 1; the first test turns away NaN and
    // infinity.
    if (!std::isfinite(limiterGain_) || !(limiterGain_ > 0.0) || limiterGain_ > 1.0) return false;
    for (const WindowEntry& entry : windows) {
        // A window before the committed end belongs to time already handed on, where append would
        // refuse audio as late.
        if (entry.startMs < committedEndMs_ || entry.startMs > maximumWindowStartMs) return false;
        if (entry.startMs % windowMs != 0) return false;
        if (entry.window->arrivedAtMs < 0) return false;
        if (entry.window->evidence && !entry.window->evidence->isValid()) return false;
    }
    // Lane ends need not be multiples of the window length: a chunk placed at 130 leaves its lane
    // ending at 230.
    for (const auto& end : inputEnds_) {
        if (end && (*end < 0 || *end > maximumInputEndMs)) return false;
    }
    return !speakerEvidence_ || speakerEvidence_->isValidForRestoration();
}

// ---- deltas --------------------------------------------------------------

MeetingAudioMixer MeetingAudioMixer::journalDelta(const MeetingAudioMixer& previous) const {
    // Copies all other fields whole and keeps only windows that are new or differ. Removed windows
    // are not recorded; the merge infers them from the committed end. From windows 0, 100, 200 to
    // a mixer that committed 0, changed 200 and added 300, the delta holds 200 and 300 with
    // committed end 100.
    MeetingAudioMixer delta = *this;
    WindowTable changed;
    for (const WindowEntry& entry : table()) {
        const WindowEntry* before = previous.findEntry(entry.startMs);
        // Copied mixers share windows until one is written, so an equal pointer proves equality
        // without comparing the samples.
        const bool same = before != nullptr && (before->window == entry.window || *before->window == *entry.window);
        if (!same) changed.push_back(entry);
    }
    // The copy still shares its table with this mixer, so it gets a new table instead of having
    // the shared one edited.
    delta.windows_ = std::make_shared<WindowTable>(std::move(changed));
    return delta;
}

MeetingAudioMixer MeetingAudioMixer::restoringUnchangedWindows(const MeetingAudioMixer& previous) const {
    MeetingAudioMixer restored = *this;
    WindowTable merged;
    const WindowTable& own = table();
    merged.reserve(own.size() + previous.windowCount());
    // Both tables are in start order: merge them, this mixer winning.
    auto mine = own.begin();
    // With delta windows 200 and 300, committed end 100 and previous windows 0, 100, 200, this
    // drops 0, takes over 100, prefers the delta's 200, and appends 300 after the loop.
    for (const WindowEntry& theirs : previous.table()) {
        while (mine != own.end() && mine->startMs < theirs.startMs) merged.push_back(*mine++);
        if (mine != own.end() && mine->startMs == theirs.startMs) {
            merged.push_back(*mine++);
        } else if (theirs.startMs >= committedEndMs_) {
            // Only previous windows at or past the new committed end survive. A window that had
            // left the table without the end moving past it would reappear here.
            merged.push_back(theirs);
        }
    }
    while (mine != own.end()) merged.push_back(*mine++);
    // The merged entries share their windows with both sources. That is sound because
    // mutableWindow copies a shared window before it is changed.
    restored.windows_ = std::make_shared<WindowTable>(std::move(merged));
    return restored;
}

}  // namespace CaptureClientCore
