// The output side of the tracker: per-frame evidence, frame health, roster
// snapshots and pruning of what no later frame needs.

#include <algorithm>

#include "CaptureClientCore/cues/PlatformCueTracker.h"
#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

// With no bound source there is no alive time to wait for, so the answer is true. With one, its
// latest alive time must have reached the frame's end.
bool PlatformCueTracker::isVouched(int64_t frameEndMs) const {
    if (!source_) return true;
    return lastAliveMs_ && *lastAliveMs_ >= frameEndMs;
}

// Spans that overlap the frame are folded to the worst health. Both ranges are half-open: for a
// frame from 1000 to 1100, a span ending at 1000 or starting at 1100 does not count.
PlatformCueHealth PlatformCueTracker::health(int64_t s, int64_t e) const {
    if (!coveredFromMs_ || !lastAliveMs_ || s < *coveredFromMs_) return PlatformCueHealth::gap;
    PlatformCueHealth result = PlatformCueHealth::ok;
    for (const auto& span : spans_) {
        if (span.fromMs < e && s < span.toMs) result = worse(result, span.health);
    }
    if (*lastAliveMs_ < e) return PlatformCueHealth::gap;
    return result;
}

// The last point before the frame's end becomes base_, so the next frame still knows its starting
// state. With e at 200 and points at 100, 150 and 230, the point at 150 moves to base_ and the one
// at 230 stays.
void PlatformCueTracker::prune(int64_t e) {
    auto firstLater = std::find_if(points_.begin(), points_.end(), [&](const Point& p) { return p.atMs >= e; });
    if (firstLater != points_.begin()) {
        base_ = *(firstLater - 1);
        points_.erase(points_.begin(), firstLater);
    }
    int64_t limit = saturatingSub(e, PlatformSpeakerWire::frameMs);
    std::erase_if(spans_, [&](const Span& span) { return span.toMs < limit; });
}

std::optional<CapturePlatformRoster> PlatformCueTracker::rosterSnapshot(int64_t e) {
    bool due = !lastRosterEmittedAtMs_ || saturatingSub(e, *lastRosterEmittedAtMs_) >= PlatformSpeakerWire::rosterSnapshotMs;
    std::size_t k = 0;
    while (k < rosterStates_.size() && rosterStates_[k].atMs < e) ++k;
    std::optional<CapturePlatformRoster> candidate;
    if (k > 0) {
        currentRoster_ = rosterStates_[k - 1].roster;
        // One incomplete state among those folded into this frame makes the candidate incomplete,
        // while currentRoster_ keeps the latest roster as stored. If that one is complete, it
        // differs from what was emitted, so the next frame without new states sends it.
        bool anyIncomplete = std::any_of(rosterStates_.begin(), rosterStates_.begin() + static_cast<std::ptrdiff_t>(k),
                                         [](const RosterState& state) { return !state.roster.complete; });
        candidate = anyIncomplete ? platformRosterNotComplete(*currentRoster_) : *currentRoster_;
        rosterStates_.erase(rosterStates_.begin(), rosterStates_.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
        if (!currentRoster_) return std::nullopt;
        candidate = currentRoster_;
    }
    // An unchanged roster is repeated only once the snapshot interval has passed; a changed one
    // goes out at once.
    if (!due && lastEmittedRoster_ && *lastEmittedRoster_ == *candidate) return std::nullopt;
    lastEmittedRoster_ = candidate;
    lastRosterEmittedAtMs_ = e;
    return candidate;
}

std::optional<PlatformFrameEvidence> PlatformCueTracker::frame(std::optional<int64_t> wallStartMs, int64_t lagFrames,
                                                               int64_t /*nowMs*/) {
    if (!source_ || !surface_) return std::nullopt;
    const int64_t lag = std::clamp<int64_t>(lagFrames, 0, PlatformSpeakerWire::evidenceLagMaxFrames);
    auto gapEvidence = [&] {
        return CapturePlatformEvidence{PlatformSpeakerWire::evidenceVersion, lag, *surface_, PlatformCueHealth::gap, {}, {}};
    };
    // A frame without a start, or starting before the last described frame ended, gets gap
    // evidence and changes no state: the points it needs may already be pruned.
    if (!wallStartMs || *wallStartMs < emittedThroughMs_) return PlatformFrameEvidence{gapEvidence(), std::nullopt};

    const int64_t s = *wallStartMs;
    const int64_t e = saturatingAdd(s, PlatformSpeakerWire::frameMs);
    PlatformCueHealth h = health(s, e);

    const Point* state = &base_;
    // The starting state is strictly before s, so a point exactly at s becomes a transition with
    // offset 0.
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
        if (it->atMs < s) {
            state = &*it;
            break;
        }
    }
    if (state->unrepresentable) h = atLeastGap(h);

    std::vector<CapturePlatformTransition> transitions;
    for (const auto& point : points_) {
        if (point.atMs < s || point.atMs >= e) continue;
        int64_t offset = point.atMs - s;
        if (point.unrepresentable) h = atLeastGap(h);
        // binary_search needs ascending slots, which appendPoint ensures. Going from {1, 2} to {2,
        // 3} gives 1 off, then 3 on, at the same offset.
        for (int64_t slot : state->slots) {
            if (!std::binary_search(point.slots.begin(), point.slots.end(), slot)) {
                transitions.push_back(CapturePlatformTransition{slot, false, offset});
            }
        }
        for (int64_t slot : point.slots) {
            if (!std::binary_search(state->slots.begin(), state->slots.end(), slot)) {
                transitions.push_back(CapturePlatformTransition{slot, true, offset});
            }
        }
        state = &point;
    }
    std::vector<int64_t> active = state->slots;
    if (static_cast<int64_t>(transitions.size()) > PlatformSpeakerWire::transitionsMax) {
        // The cut list no longer leads to the end state in active, so the health drops to at least
        // gap.
        transitions.resize(PlatformSpeakerWire::transitionsMax);
        h = atLeastGap(h);
    }
    CapturePlatformEvidence evidence = gapEvidence();
    if (CapturePlatformEvidence::isValid(lag, active, transitions)) {
        evidence.health = h;
        evidence.active = std::move(active);
        evidence.transitions = std::move(transitions);
    }
    emittedThroughMs_ = e;
    // prune rewrites base_ and points_, which state points into, so it must run after the evidence
    // is built.
    prune(e);
    auto roster = rosterSnapshot(e);
    return PlatformFrameEvidence{std::move(evidence), std::move(roster)};
}

}  // namespace CaptureClientCore
