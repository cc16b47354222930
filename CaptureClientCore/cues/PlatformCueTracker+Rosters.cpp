// The roster side of the tracker: verification, generation renewals and
// the roster states that frames carry.

#include <algorithm>

#include "CaptureClientCore/cues/PlatformCueTracker.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

namespace {

// A reference unseen for strictly longer than this counts as having an observation gap. ingest
// compares against the same 10000 when it refreshes sightings.
constexpr int64_t kRosterSeenLimitMs = 10000;

}  // namespace

// Settles identities first and builds the outgoing roster last, so the entries carry the
// generations and slots that result. Only a roster marked complete whose count equals its number
// of entries is verified and may end lifetimes.
void PlatformCueTracker::applyRoster(const PlatformRosterReport& roster, int64_t at) {
    if (!surface_) return;
    const PlatformSurface surface = *surface_;
    const bool verified = roster.complete && roster.count && *roster.count == static_cast<int64_t>(roster.entries.size());

    std::set<std::string> refs;
    for (const auto& entry : roster.entries) refs.insert(entry.ref);

    std::set<std::string> renewed;
    if (verified) {
        const bool unverifiedLong = unverifiedSinceMs_ && saturatingSub(at, *unverifiedSinceMs_) > unverifiedLimitMs;
        // An ended lifetime stays in the map so that startLifetime can continue from its
        // generation. The counts by reason cover one report, because ingest clears them at its
        // start.
        auto renew = [&](const LifetimeKey& key, Lifetime& lifetime, const char* reason) {
            lifetime.alive = false;
            renewed.insert(key.ref);
            auto& count = generationRenewals_[reason];
            count = saturatingAdd(count, 1);
        };
        for (auto& [key, lifetime] : lifetimes_) {
            if (!lifetime.alive || key.surface != surface) continue;
            if (!refs.contains(key.ref)) {
                renew(key, lifetime, "complete_omission");
                continue;
            }
            // Listed references keep their identity unless the unverified time exceeds the limit.
            // If it began at 5000, a verified roster at 15000 renews none of them, but one at
            // 15001 may. After a report boundary each is renewed; otherwise device references on
            // meetWeb survive unless stale.
            if (!unverifiedLong) continue;
            bool stale = lifetime.observationGap || !lifetime.lastSeenMs ||
                         saturatingSub(at, *lifetime.lastSeenMs) > kRosterSeenLimitMs;
            if (unverifiedReportBoundary_) {
                renew(key, lifetime, "report_boundary");
            } else if (surface != PlatformSurface::meetWeb || !isPlatformDeviceReference(key.ref)) {
                renew(key, lifetime, "name_derived");
            } else if (stale) {
                renew(key, lifetime, "observation_gap");
            }
        }
        unverifiedSinceMs_.reset();
        unverifiedReportBoundary_ = false;
        for (auto& [key, lifetime] : lifetimes_) lifetime.observationGap = false;
    } else if (!unverifiedSinceMs_) {
        // Only the first unverified roster sets the start, so later ones cannot postpone the
        // limit.
        unverifiedSinceMs_ = at;
    }

    observedRosterRefs_ = refs;

    for (const auto& entry : roster.entries) {
        auto it = lifetimes_.find(LifetimeKey{surface, entry.ref});
        // A reference renewed above is no longer alive, so it gets its next generation here.
        Lifetime* lifetime = it != lifetimes_.end() && it->second.alive ? &it->second : &startLifetime(entry.ref);
        // The gap is tested before lastSeenMs moves forward, or the old sighting time would be
        // lost.
        if (!verified && lifetime->lastSeenMs && saturatingSub(at, *lifetime->lastSeenMs) > kRosterSeenLimitMs) {
            lifetime->observationGap = true;
        }
        lifetime->lastSeenMs = lifetime->lastSeenMs ? std::max(*lifetime->lastSeenMs, at) : at;
    }

    std::set<std::string> speakingRenewed;
    for (const auto& ref : renewed) {
        // A renewed reference that is already speaking has no observed start in its new
        // generation, so it is suppressed until it leaves the active set.
        if (sourceActive_.contains(ref) && !suppressed_.contains(ref)) speakingRenewed.insert(ref);
    }
    if (!speakingRenewed.empty()) {
        suppressed_.insert(speakingRenewed.begin(), speakingRenewed.end());
        std::set<std::string> reported;
        std::set_difference(sourceActive_.begin(), sourceActive_.end(), suppressed_.begin(), suppressed_.end(),
                            std::inserter(reported, reported.end()));
        appendPoint(at, reported);
    }

    std::vector<CapturePlatformRosterEntry> entries;
    bool fullyRepresented = true;
    for (const auto& entry : roster.entries) {
        auto it = lifetimes_.find(LifetimeKey{surface, entry.ref});
        // A participant without a slot cannot be listed, so the roster is sent as incomplete even
        // if it was verified.
        if (it == lifetimes_.end() || !it->second.alive || !it->second.slot) {
            fullyRepresented = false;
            continue;
        }
        entries.push_back(CapturePlatformRosterEntry{*it->second.slot, entry.ref, it->second.gen, entry.name,
                                                     entry.isSelf, entry.shareOnly});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.slot < b.slot; });
    auto built = CapturePlatformRoster::make(surface, epoch_, verified && fullyRepresented, roster.count,
                                             std::move(entries));
    // When the entries fail validation, an empty incomplete roster is stored in their place.
    if (!built) built = CapturePlatformRoster::make(surface, epoch_, false, std::nullopt, {});
    if (!built) return;  // a negative epoch cannot occur; nothing to store

    if (rosterStates_.size() >= rosterStatesMax) {
        // The two oldest states become one, with the first's time and the second's roster, marked
        // incomplete because a state was lost. The list stays at 256 after the push.
        RosterState merged{rosterStates_[0].atMs, platformRosterNotComplete(rosterStates_[1].roster)};
        rosterStates_.erase(rosterStates_.begin());
        rosterStates_[0] = std::move(merged);
    }
    rosterStates_.push_back(RosterState{at, std::move(*built)});
}

}  // namespace CaptureClientCore
