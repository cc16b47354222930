/*
 * Records, for each 10 ms block of a mixed window and for each lane, how many samples were placed,
 * how many of them were verified or explicitly silenced, and whether they share one time offset.
 * record spreads a run of samples over the blocks it touches and adds to what earlier calls left
 * there, so a window's evidence builds up over several calls. It keeps the partial counts within
 * the fill, the same rule that isValid tests when a lane is decoded from JSON.
 */
#include "CaptureClientCore/mixer/MeetingMixWindowEvidence.h"

#include <algorithm>
#include <vector>

#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;
using CaptureCapability::EchoCancellationEvidenceRefusal;

namespace {

constexpr std::string_view kOutOfRange = "fill: mixer block evidence is out of range";
constexpr int64_t kOtherRefusal = CaptureCapability::rawValue(EchoCancellationEvidenceRefusal::other);

[[noreturn]] void throwOutOfRange() {
    // A wrong list length and a value out of range give the same error, so the message does not
    // tell which list was at fault.
    throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, std::string(kOutOfRange));
}

MeetingMixLaneBlocks::Entries entries(const std::vector<int64_t>& values) {
    // The length is tested before the copy because the destination has a fixed size and a longer
    // list would be written past its end.
    if (values.size() != static_cast<size_t>(MeetingMixLaneBlocks::blockCount)) throwOutOfRange();
    MeetingMixLaneBlocks::Entries result{};
    std::copy(values.begin(), values.end(), result.begin());
    return result;
}

std::vector<int64_t> list(const MeetingMixLaneBlocks::Entries& values) {
    return std::vector<int64_t>(values.begin(), values.end());
}

}  // namespace

bool MeetingMixLaneBlocks::isValid() const {
    for (int64_t i = 0; i < blockCount; ++i) {
        const int64_t filled = fill[i];
        if (filled < 0 || filled > samplesPerBlock) return false;
        // Verified samples are a part of the filled ones: a fill of 100 with 120 verified is
        // refused, and an empty block must have 0 verified. Offset values and refusal numbers are
        // not tested here.
        if (verifiedFill[i] < 0 || verifiedFill[i] > filled) return false;
        if (explicitlySilencedFill) {
            const int64_t silenced = (*explicitlySilencedFill)[i];
            if (silenced < 0 || silenced > filled) return false;
        }
        if (offsetState[i] < offsetNone || offsetState[i] > offsetMixed) return false;
    }
    return true;
}

MeetingMixLaneBlocks MeetingMixLaneBlocks::fromJson(const JsonValue& json) {
    MeetingMixLaneBlocks blocks;
    // Read everything first: a missing or mistyped key is reported as such
    // before any length is looked at.
    auto fillValues = json::required<std::vector<int64_t>>(json, "fill");
    auto verifiedValues = json::required<std::vector<int64_t>>(json, "verifiedFill");
    auto silencedValues = json::optional<std::vector<int64_t>>(json, "explicitlySilencedFill");
    auto stateValues = json::required<std::vector<int64_t>>(json, "offsetState");
    auto offsetValues = json::required<std::vector<int64_t>>(json, "offset");
    auto refusalValues = json::lenient<std::vector<int64_t>>(json, "refusal");

    blocks.fill = entries(fillValues);
    blocks.verifiedFill = entries(verifiedValues);
    if (silencedValues) blocks.explicitlySilencedFill = entries(*silencedValues);
    blocks.offsetState = entries(stateValues);
    blocks.offset = entries(offsetValues);
    // A refusal list that is unusable or of the wrong length does not fail the decoding; the lane
    // keeps the refusals of a fresh object.
    if (refusalValues && refusalValues->size() == static_cast<size_t>(blockCount)) {
        blocks.refusal = entries(*refusalValues);
    }
    if (!blocks.isValid()) throwOutOfRange();
    return blocks;
}

JsonValue MeetingMixLaneBlocks::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "fill", list(fill));
    json::put(json, "verifiedFill", list(verifiedFill));
    if (explicitlySilencedFill) json::put(json, "explicitlySilencedFill", list(*explicitlySilencedFill));
    json::put(json, "offsetState", list(offsetState));
    json::put(json, "offset", list(offset));
    json::put(json, "refusal", list(refusal));
    return json;
}

void MeetingMixWindowEvidence::record(CaptureSourceKind kind, int64_t from, int64_t count,
                                      std::optional<int64_t> offset, bool verified,
                                      std::optional<EchoCancellationEvidenceRefusal> refusal,
                                      bool explicitlySilenced) {
    constexpr int64_t perBlock = MeetingMixLaneBlocks::samplesPerBlock;
    constexpr int64_t perWindow = MeetingMixLaneBlocks::samplesPerWindow;
    if (from >= perWindow) return;
    // Clips the run to the window: from -50 with 200 samples becomes 0 to 150. A count of 0 or
    // less leaves nothing and returns before any block is touched.
    const int64_t lo = std::max<int64_t>(from, 0);
    const int64_t hi = std::min<int64_t>(saturatingAdd(from, count), perWindow);
    if (lo >= hi) return;

    MeetingMixLaneBlocks& blocks = lane(kind);
    const bool isMicrophone = kind == CaptureSourceKind::microphone;
    const int64_t refusalRaw = refusal ? CaptureCapability::rawValue(*refusal) : kOtherRefusal;

    // The last block comes from hi - 1 because hi is exclusive; hi = 1600 must end at block 9, not
    // at a tenth index beyond the arrays.
    for (int64_t h = lo / perBlock; h <= (hi - 1) / perBlock; ++h) {
        // The overlap of the run with block h. A run from 100 to 300 gives 60 samples to block 0
        // and 140 to block 1.
        const int64_t n = std::min(hi, (h + 1) * perBlock) - std::max(lo, h * perBlock);
        int64_t& filled = blocks.fill[h];
        // Fill is a capped sum, not a union: two runs of 100 samples in one block give 160 even if
        // they overlap. It must be updated first, as the silenced and verified counts below are
        // capped by it.
        filled = std::min(saturatingAdd(filled, n), perBlock);

        if (isMicrophone) {
            if (explicitlySilenced) {
                // The list is created with zeros at the first silenced run, so its absence means
                // that no silence was recorded.
                if (!blocks.explicitlySilencedFill) blocks.explicitlySilencedFill = MeetingMixLaneBlocks::Entries{};
                int64_t& silenced = (*blocks.explicitlySilencedFill)[h];
                silenced = std::min(saturatingAdd(silenced, n), filled);
            }
            if (verified) {
                blocks.verifiedFill[h] = std::min(saturatingAdd(blocks.verifiedFill[h], n), filled);
            } else if (blocks.refusal[h] == 0) {
                // The first reason stays and later ones are ignored, with 0 standing for no reason
                // yet. A block with both verified and unverified runs has a verified count as well
                // as a reason.
                blocks.refusal[h] = refusalRaw;
            }
        } else if (blocks.refusal[h] == 0) {
            // For meeting audio the verified, refusal and explicitlySilenced arguments have no
            // effect; its blocks get the general reason.
            blocks.refusal[h] = kOtherRefusal;
        }

        int64_t& state = blocks.offsetState[h];
        if (state == MeetingMixLaneBlocks::offsetKnown && offset && *offset == blocks.offset[h]) {
            // Same offset as every run before: nothing changes.
        } else if (state == MeetingMixLaneBlocks::offsetNone && offset) {
            state = MeetingMixLaneBlocks::offsetKnown;
            blocks.offset[h] = *offset;
        } else {
            // Reached by a differing offset, a run without an offset, or a block already mixed.
            // Offsets 40 and 40 stay known as 40, a following 41 makes the block mixed with offset
            // 0, and another 40 does not bring it back.
            state = MeetingMixLaneBlocks::offsetMixed;
            blocks.offset[h] = 0;
        }
    }
}

MeetingMixWindowEvidence MeetingMixWindowEvidence::fromJson(const JsonValue& json) {
    MeetingMixWindowEvidence evidence;
    evidence.microphone = json::required<MeetingMixLaneBlocks>(json, "microphone");
    evidence.meetingAudio = json::required<MeetingMixLaneBlocks>(json, "meetingAudio");
    return evidence;
}

JsonValue MeetingMixWindowEvidence::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "microphone", microphone);
    json::put(json, "meetingAudio", meetingAudio);
    return json;
}

}  // namespace CaptureClientCore
