/*
 * Applies cue reports to the timeline that frames are later cut from. bind fixes the source and
 * surface, and ingest refuses reports that do not match them, then walks a report's spans, rosters
 * and changes in time order. Changes become points through appendPoint, unhealthy stretches become
 * spans through markSpan, and rosters go to applyRoster. Whenever continuity is in doubt, the
 * current speakers are suppressed and a new baseline is required, so that speech is reported only
 * when its start was seen. emittedThroughMs_, which frame advances, limits how far back a new
 * point can be placed.
 */
#include "CaptureClientCore/cues/PlatformCueTracker.h"

#include <algorithm>
#include <tuple>
#include <variant>

#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using CaptureFoundation::checkedAdd;
using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

// The length check comes first, so the digit scan starts inside the string. It allows 1 to 12
// digits: "devices/123" passes, while "devices/" and "devices/12a" fail.
bool isPlatformDeviceReference(const std::string& ref) {
    static constexpr std::string_view prefix = "devices/";
    if (ref.size() < 9 || ref.size() > 20) return false;
    if (ref.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(ref.begin() + 8, ref.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<CapturePlatformRoster> PlatformCueTracker::emptyRoster() const {
    if (!surface_) return std::nullopt;
    return CapturePlatformRoster::make(*surface_, epoch_, false, std::nullopt, {});
}

void PlatformCueTracker::bind(const PlatformCueSourceIdentity& source, PlatformSurface surface) {
    if (source_ && *source_ == source && surface_ && *surface_ == surface) return;
    source_ = source;
    surface_ = surface;
    epoch_ = saturatingAdd(epoch_, 1);
    // The reset clears currentRoster_, so the empty roster must be set after it, and after the
    // epoch it carries has been raised.
    resetTimeline();
    currentRoster_ = emptyRoster();
}

void PlatformCueTracker::unbind(const PlatformCueSourceIdentity& source) {
    // An unbind from a source that is no longer the bound one is ignored, so it cannot end a newer
    // binding.
    if (!source_ || !(*source_ == source)) return;
    source_.reset();
    surface_.reset();
    resetTimeline();
}

void PlatformCueTracker::resetTimeline() {
    // Lifetimes are ended but not erased, so a returning reference gets a higher generation.
    // nextSlot_, epoch_ and emittedThroughMs_ also survive: slots are not reused, and frames
    // already described stay closed.
    for (auto& [key, lifetime] : lifetimes_) lifetime.alive = false;
    unverifiedSinceMs_.reset();
    unverifiedReportBoundary_ = false;
    observedRosterRefs_.clear();
    lastSeq_.reset();
    coveredFromMs_.reset();
    lastAliveMs_.reset();
    lastHealth_ = PlatformCueHealth::gap;
    spans_.clear();
    base_ = Point{};
    points_.clear();
    sourceActive_.clear();
    activeKnown_ = false;
    suppressed_.clear();
    needBaseline_ = true;
    rosterStates_.clear();
    currentRoster_.reset();
    lastEmittedRoster_.reset();
    lastRosterEmittedAtMs_.reset();
}

// Reversed times are put in order. Past the limit, the spans collapse into one that covers them
// with the worst health: 0 to 10 and 50 to 60 become 0 to 60. Healthy time may then read as
// unhealthy, but not the reverse.
void PlatformCueTracker::markSpan(int64_t fromMs, int64_t toMs, PlatformCueHealth health) {
    if (health == PlatformCueHealth::ok) return;
    spans_.push_back(Span{std::min(fromMs, toMs), std::max(fromMs, toMs), health});
    if (spans_.size() <= spansMax) return;
    Span merged = spans_.front();
    for (const auto& span : spans_) {
        merged.fromMs = std::min(merged.fromMs, span.fromMs);
        merged.toMs = std::max(merged.toMs, span.toMs);
        merged.health = worse(merged.health, span.health);
    }
    spans_.assign(1, merged);
}

// Every active reference has just been suppressed, so the reported set is empty and the timeline
// falls silent from here. needBaseline_ makes the next healthy change a starting point, not a set
// of observed starts.
void PlatformCueTracker::suppressAll(int64_t atMs) {
    suppressed_.insert(sourceActive_.begin(), sourceActive_.end());
    needBaseline_ = true;
    std::set<std::string> reported;
    std::set_difference(sourceActive_.begin(), sourceActive_.end(), suppressed_.begin(), suppressed_.end(),
                        std::inserter(reported, reported.end()));
    appendPoint(atMs, reported);
}

// Needs a bound surface. The first lifetime of a reference has generation 0 and each later one
// adds 1. Past the largest generation, or once the slots run out, the lifetime lives without a
// slot; points that include it are then unrepresentable.
PlatformCueTracker::Lifetime& PlatformCueTracker::startLifetime(const std::string& ref) {
    LifetimeKey key{*surface_, ref};
    auto it = lifetimes_.find(key);
    int64_t gen = it == lifetimes_.end() ? 0 : saturatingAdd(it->second.gen, 1);
    Lifetime lifetime;
    lifetime.alive = true;
    if (gen > PlatformSpeakerWire::genMax) {
        lifetime.gen = PlatformSpeakerWire::genMax;
        slotExhaustions_ = saturatingAdd(slotExhaustions_, 1);
    } else {
        lifetime.gen = gen;
        if (nextSlot_ <= PlatformSpeakerWire::slotMax) {
            // Slots are handed out in ascending order and not returned, so a slot stands for one
            // lifetime across surfaces and epochs.
            lifetime.slot = nextSlot_++;
        } else {
            slotExhaustions_ = saturatingAdd(slotExhaustions_, 1);
        }
    }
    auto& stored = lifetimes_[key];
    stored = lifetime;
    return stored;
}

void PlatformCueTracker::appendPoint(int64_t at, const std::set<std::string>& refs) {
    // Points stay in ascending time and out of emitted frames. With frames emitted through 2000
    // and the last point at 2050, a change at 1990 is placed at 2050.
    int64_t pointAt = std::max(at, emittedThroughMs_);
    if (!points_.empty()) pointAt = std::max(pointAt, points_.back().atMs);
    Point point;
    point.atMs = pointAt;
    point.unrepresentable = static_cast<int64_t>(refs.size()) > PlatformSpeakerWire::activeMax;
    for (const auto& ref : refs) {  // ascending text order
        if (!surface_) {
            point.unrepresentable = true;
            continue;
        }
        auto it = lifetimes_.find(LifetimeKey{*surface_, ref});
        const Lifetime* lifetime = nullptr;
        if (it != lifetimes_.end() && it->second.alive) {
            lifetime = &it->second;
        } else {
            // A reference can speak before a roster lists it, so its lifetime may start here.
            lifetime = &startLifetime(ref);
        }
        if (lifetime->slot) {
            point.slots.push_back(*lifetime->slot);
        } else {
            point.unrepresentable = true;
        }
    }
    std::sort(point.slots.begin(), point.slots.end());
    if (static_cast<int64_t>(point.slots.size()) > PlatformSpeakerWire::activeMax) {
        point.slots.resize(PlatformSpeakerWire::activeMax);
        point.unrepresentable = true;
    }
    auto sameState = [&](const Point& other) {
        return other.slots == point.slots && other.unrepresentable == point.unrepresentable;
    };
    auto latest = [&]() -> const Point& { return points_.empty() ? base_ : points_.back(); };
    if (sameState(latest())) return;
    // A change that arrives too late for its frame makes the next one a gap as well. At 1950 with
    // frames emitted through 2000, the span runs from 1950 to 2100.
    if (at < emittedThroughMs_) {
        markSpan(at, saturatingAdd(emittedThroughMs_, PlatformSpeakerWire::frameMs), PlatformCueHealth::gap);
    }
    // A newer state at the same instant replaces the older one. With {1} at 100, {} at 200 and
    // then {1} at 200, only the point at 100 remains, because nothing changed overall.
    if (!points_.empty() && points_.back().atMs == pointAt) {
        points_.pop_back();
        if (sameState(latest())) return;
    }
    std::size_t n = points_.size();
    points_.push_back(std::move(point));
    if (n >= pointsMax) {
        // Keep the newest 2048 points; the one before them becomes the base.
        std::size_t firstKept = n - (pointsKept - 1);
        // With n at 4096, firstKept is 2049, which leaves 2048 of the 4097 points. The dropped
        // stretch is marked as a gap because its transitions are gone.
        markSpan(points_.front().atMs, points_[firstKept].atMs, PlatformCueHealth::gap);
        base_ = points_[firstKept - 1];
        points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(firstKept));
    }
}

bool PlatformCueTracker::isWithinClockWindow(const PlatformCueReport& report, int64_t receivedAtMs) {
    // Both directions are tested, with saturating subtraction so that extreme times do not
    // overflow. Exactly 60000 ms away still passes.
    auto near = [&](int64_t t) {
        return saturatingSub(t, receivedAtMs) <= clockWindowMs && saturatingSub(receivedAtMs, t) <= clockWindowMs;
    };
    if (!near(report.aliveAtMs)) return false;
    for (const auto& change : report.changes) {
        if (!near(change.atMs)) return false;
    }
    for (const auto& roster : report.rosters) {
        // A roster without a time passes, because ingest later gives it the report's end, which
        // comes from times checked here.
        if (roster.atMs && !near(*roster.atMs)) return false;
    }
    for (const auto& span : report.unhealthy) {
        if (!near(span.fromMs) || !near(span.toMs)) return false;
    }
    return true;
}

void PlatformCueTracker::markUnverified(int64_t atMs) {
    // The earliest doubt is kept, so repeated trouble does not restart the limit that applyRoster
    // measures.
    if (!unverifiedSinceMs_) unverifiedSinceMs_ = atMs;
    unverifiedReportBoundary_ = true;
}

// A report from another source or surface, or outside the clock window, is refused without
// touching the timeline. One that repeats a sequence number or runs backwards is refused too, but
// also leaves a gap and suppresses the current speakers.
bool PlatformCueTracker::ingest(const PlatformCueReport& report, const PlatformCueSourceIdentity& from,
                                int64_t receivedAtMs) {
    generationRenewals_.clear();
    if (!source_ || !(*source_ == from) || !surface_ || *surface_ != report.surface) {
        droppedReports_ = saturatingAdd(droppedReports_, 1);
        return false;
    }
    if (!isWithinClockWindow(report, receivedAtMs)) {
        droppedReports_ = saturatingAdd(droppedReports_, 1);
        return false;
    }

    int64_t startMs = report.aliveAtMs;
    int64_t endMs = report.aliveAtMs;
    if (!report.changes.empty()) {
        // Relies on the changes being in time order. With alive at 1000 and changes at 950 and
        // 1020, the report runs from 950 to 1020.
        startMs = std::min(report.aliveAtMs, report.changes.front().atMs);
        endMs = std::max(report.aliveAtMs, report.changes.back().atMs);
    }

    bool sequenceGap = false;
    if (report.seq) {
        if (lastSeq_ && *report.seq <= *lastSeq_) {
            droppedReports_ = saturatingAdd(droppedReports_, 1);
            activeKnown_ = false;
            markSpan(startMs, lastAliveMs_ ? std::max(*lastAliveMs_, endMs) : endMs, PlatformCueHealth::gap);
            suppressAll(startMs);
            markUnverified(startMs);
            return false;
        }
        if (lastSeq_) {
            auto expected = checkedAdd(*lastSeq_, 1);
            // After 7, number 8 is continuous and 9 means that a report was missed. Reports
            // without a number skip this test.
            sequenceGap = !expected || *expected != *report.seq;
        }
        // Stored before the time checks, so a report refused below for running backwards still
        // uses up its number.
        lastSeq_ = report.seq;
    }

    PlatformCueHealth h = report.health;
    if (saturatingAdd(receivedAtMs, futureSkewMs) < endMs) h = atLeastGap(h);

    PlatformCueHealth combined = h;
    if (!lastAliveMs_) {
        // Nothing is known before the first report, so coverage starts at its end and no span is
        // marked.
        coveredFromMs_ = endMs;
    } else {
        if (endMs < *lastAliveMs_) {
            droppedReports_ = saturatingAdd(droppedReports_, 1);
            activeKnown_ = false;
            markSpan(startMs, *lastAliveMs_, PlatformCueHealth::gap);
            suppressAll(startMs);
            markUnverified(startMs);
            return false;
        }
        int64_t advance = saturatingSub(endMs, *lastAliveMs_);
        bool native = source_->isNativeReader();
        // A native reader may be silent for 300 ms, other sources for 1000 ms: an advance of 400
        // is a gap only for the native one.
        if ((native && advance > nativeStallMs) || (!native && advance > stallMs)) h = atLeastGap(h);
        if (sequenceGap) {
            h = atLeastGap(h);
            markUnverified(*lastAliveMs_);
        }
        // The stretch between two reports is as bad as its worse end. lastHealth_ later stores h,
        // not combined, so one bad report affects the stretches on both sides of it but not those
        // beyond.
        combined = worse(h, lastHealth_);
        markSpan(*lastAliveMs_, endMs, combined);
    }

    if (combined != PlatformCueHealth::ok) {
        // lastAliveMs_ still holds the previous report's end, and the state up to that instant
        // stands, so silence starts 1 ms later.
        suppressAll(saturatingAdd(lastAliveMs_ ? *lastAliveMs_ : endMs, 1));
    } else if (needBaseline_ && lastAliveMs_ && activeKnown_) {
        bool earlyChange = std::any_of(report.changes.begin(), report.changes.end(),
                                       [&](const auto& change) { return change.atMs < *lastAliveMs_; });
        if (!earlyChange) needBaseline_ = false;
    }

    bool continuity = !sequenceGap && activeKnown_;

    // A healthy, timely, numbered report without a roster counts as a new sighting of the device
    // references in the latest roster. Name-derived references are not refreshed this way.
    if (*surface_ == PlatformSurface::meetWeb && report.seq && report.rosters.empty() && report.unhealthy.empty() &&
        !sequenceGap && combined == PlatformCueHealth::ok && saturatingSub(receivedAtMs, endMs) <= 1000 &&
        !source_->isNativeReader()) {
        for (const auto& ref : observedRosterRefs_) {
            if (!isPlatformDeviceReference(ref)) continue;
            auto it = lifetimes_.find(LifetimeKey{PlatformSurface::meetWeb, ref});
            if (it == lifetimes_.end() || !it->second.alive) continue;
            auto& lifetime = it->second;
            // Tested before the sighting time moves, so the gap is remembered for the next
            // verified roster.
            if (unverifiedSinceMs_ && lifetime.lastSeenMs && saturatingSub(endMs, *lifetime.lastSeenMs) > 10000) {
                lifetime.observationGap = true;
            }
            lifetime.lastSeenMs = lifetime.lastSeenMs ? std::max(*lifetime.lastSeenMs, endMs) : endMs;
        }
    }

    // Events: spans (rank 0), rosters (rank 1), changes (rank 2), by time,
    // rank and position.
    struct Event {
        int64_t atMs;
        int rank;
        std::size_t index;
    };
    std::vector<Event> events;
    events.reserve(report.unhealthy.size() + report.rosters.size() + report.changes.size());
    for (std::size_t i = 0; i < report.unhealthy.size(); ++i) events.push_back({report.unhealthy[i].fromMs, 0, i});
    for (std::size_t i = 0; i < report.rosters.size(); ++i) {
        events.push_back({report.rosters[i].atMs.value_or(endMs), 1, i});
    }
    for (std::size_t i = 0; i < report.changes.size(); ++i) events.push_back({report.changes[i].atMs, 2, i});
    // At the same instant a roster comes before a change, so the change uses the generations and
    // slots that the roster has just settled.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return std::tie(a.atMs, a.rank, a.index) < std::tie(b.atMs, b.rank, b.index);
    });

    bool lastWasSpan = false;
    for (const auto& event : events) {
        lastWasSpan = event.rank == 0;
        if (event.rank == 0) {
            const auto& span = report.unhealthy[event.index];
            // A listed span counts as at least a gap, whatever health it states.
            markSpan(span.fromMs, span.toMs, atLeastGap(span.health));
            suppressed_.insert(sourceActive_.begin(), sourceActive_.end());
            needBaseline_ = true;
            appendPoint(span.fromMs, {});
            continuity = false;
        } else if (event.rank == 1) {
            applyRoster(report.rosters[event.index], event.atMs);
        } else {
            const auto& change = report.changes[event.index];
            // The span's end is exclusive: for a span from 100 to 200, a change at 200 is outside
            // and can restore continuity.
            bool inside = std::any_of(report.unhealthy.begin(), report.unhealthy.end(), [&](const auto& span) {
                return span.fromMs <= change.atMs && change.atMs < span.toMs;
            });
            sourceActive_ = change.active;
            if (inside || combined != PlatformCueHealth::ok) {
                suppressed_.insert(change.active.begin(), change.active.end());
            } else if (needBaseline_) {
                // The first healthy change after doubt only shows who is already speaking. With a
                // baseline of {A, B}, a change to {A, B, C} reports C alone.
                suppressed_.insert(change.active.begin(), change.active.end());
                needBaseline_ = false;
            } else {
                // A reference leaves suppression once it stops. With {A, B} suppressed, a change
                // to {A, C} frees B, so a later {A, B, C} reports B and C.
                std::set<std::string> kept;
                std::set_intersection(suppressed_.begin(), suppressed_.end(), change.active.begin(),
                                      change.active.end(), std::inserter(kept, kept.end()));
                suppressed_ = std::move(kept);
            }
            std::set<std::string> reported;
            std::set_difference(change.active.begin(), change.active.end(), suppressed_.begin(), suppressed_.end(),
                                std::inserter(reported, reported.end()));
            appendPoint(change.atMs, reported);
            // A change carries the whole active set, so outside a span it restores continuity even
            // after a missed report.
            continuity = !inside;
        }
    }

    if (lastWasSpan) {
        // No change followed the last span, so who is speaking after it is unknown.
        activeKnown_ = false;
    } else {
        activeKnown_ = continuity && report.health == PlatformCueHealth::ok &&
                       !(saturatingAdd(receivedAtMs, futureSkewMs) < endMs);
    }
    // Written last, because the steps above compare against the previous report's end and health.
    lastAliveMs_ = endMs;
    lastHealth_ = h;
    return true;
}

// Ended lifetimes are returned too, with alive false; the result is empty only for a reference
// that never had one on this surface.
std::optional<PlatformCueTracker::LifetimeView> PlatformCueTracker::lifetime(PlatformSurface surface,
                                                                             const std::string& ref) const {
    auto it = lifetimes_.find(LifetimeKey{surface, ref});
    if (it == lifetimes_.end()) return std::nullopt;
    const auto& l = it->second;
    return LifetimeView{l.gen, l.slot, l.alive, l.lastSeenMs, l.observationGap};
}

}  // namespace CaptureClientCore
